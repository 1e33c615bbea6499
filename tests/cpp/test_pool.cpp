// The threads of a filter with threads (tavrin_pool.h): every block of a
// round once, whatever the threads and however the rounds follow each
// other; workers that wait cost no processor; a round given up leaves the
// blocks not taken undone and none running.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tavrin_pool.h"

namespace {

using tavrin::detail::Pool;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// About us microseconds of work that the compiler keeps.
double busy(int us) {
    volatile double s = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) s = s + 1;
    return s;
}

// Rounds back to back, of block counts below, equal to and above the
// threads: a worker late for one round must neither run its blocks again
// nor miss the next round's.
TEST(Pool, RunsEveryBlockOnceInEveryRound) {
    const std::vector<int> sizes = {1, 2, 3, 7, 64, 0, 5};
    for (int threads : {1, 2, 3, 8}) {
        Pool pool(threads);
        std::vector<std::atomic<int>> count(64);
        std::vector<int> mark(64, -1);
        for (int round = 0; round < 700; ++round) {
            const int blocks = sizes[round % sizes.size()];
            for (auto &c : count) c = 0;
            const bool whole = pool.run(blocks, [&](int b) {
                ++count[b];
                mark[b] = round;
            });
            ASSERT_TRUE(whole);
            for (int b = 0; b < 64; ++b) {
                ASSERT_EQ(count[b].load(), b < blocks ? 1 : 0) << "threads " << threads << ", round " << round;
                if (b < blocks) ASSERT_EQ(mark[b], round);
            }
        }
    }
}

// Between rounds (R's side of a filter step, the resampling) the workers
// sleep: spinning, they would take the processor from the one thread
// working whenever the threads outnumber the free processors.
TEST(Pool, WaitingWorkersCostNoProcessorTime) {
    Pool pool(4);
    std::vector<double> out(8);
    double idle_cpu = 0, idle_wall = 0;
    for (int round = 0; round < 200; ++round) {
        pool.run(8, [&](int b) { out[b] = busy(5); });
        const double cpu0 = cpu_seconds();
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        idle_cpu += cpu_seconds() - cpu0;
        idle_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    }
    // Three workers spinning through the pause would cost up to 3 s a second.
    EXPECT_LT(idle_cpu, 0.05 * idle_wall) << idle_cpu << " s of processor in " << idle_wall << " s asleep";
}

// A round given up after the first block of this thread, while each worker
// holds the block it took until then: the blocks no thread had taken are
// not run, none runs after run() has returned, and the pool serves the next
// round whole.
TEST(Pool, GivenUpRoundLeavesTheRestUndoneAndNoneRunning) {
    for (int threads : {1, 4}) {
        Pool pool(threads);
        const int blocks = 400;
        const std::thread::id self = std::this_thread::get_id();
        std::vector<std::atomic<int>> count(blocks);
        std::atomic<int> running{0};
        std::atomic<bool> given_up{false};
        auto f = [&](int b) {
            ++running;
            while (std::this_thread::get_id() != self && !given_up)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            ++count[b];
            --running;
        };
        EXPECT_FALSE(pool.run(blocks, f, [&] { return given_up = true; })) << threads;
        EXPECT_EQ(running.load(), 0) << threads;
        int ran = 0;
        for (auto &c : count) ran += c;
        EXPECT_GE(ran, 1) << threads;
        EXPECT_LE(ran, threads) << threads;  // this thread's one and a block a worker at most
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int later = 0;
        for (auto &c : count) later += c.exchange(0);
        EXPECT_EQ(later, ran) << threads;

        EXPECT_TRUE(pool.run(blocks, f, [] { return false; }));
        for (int b = 0; b < blocks; ++b) ASSERT_EQ(count[b].load(), 1) << threads << ", block " << b;
    }
}

// Runs of neighbouring blocks: every block once, whatever the block count
// against the threads (runs of one, runs of several with a short last one),
// each run's blocks in order on one thread, and a round given up leaving
// none running.
TEST(Pool, RunsOfBlocksCoverEveryBlockOnceInOrder) {
    for (int threads : {1, 2, 3, 8}) {
        Pool pool(threads);
        for (int blocks : {1, 7, 31, 97, 1001}) {
            const int per = pool.run_length(blocks);
            if (threads > 1 && blocks >= 8 * Pool::runs_per_thread * threads) EXPECT_GT(per, 1);
            std::vector<std::atomic<int>> count(blocks);
            std::vector<std::thread::id> by(blocks);
            std::vector<int> order(blocks);
            std::atomic<int> clock{0};
            ASSERT_TRUE(pool.run_runs(blocks, [&](int b) {
                ++count[b];
                by[b] = std::this_thread::get_id();
                order[b] = clock++;
            }));
            for (int b = 0; b < blocks; ++b) {
                ASSERT_EQ(count[b].load(), 1) << "threads " << threads << ", blocks " << blocks << ", block " << b;
                if (b % per != 0) {  // within a run: after its neighbour, on its thread
                    ASSERT_EQ(by[b], by[b - 1]) << threads << ", " << blocks << ", " << b;
                    ASSERT_GT(order[b], order[b - 1]) << threads << ", " << blocks << ", " << b;
                }
            }
        }
    }
    // The workers wait inside their first block until this thread has been
    // asked to give up, so that they cannot finish the round before it asks.
    Pool pool(4);
    std::atomic<int> ran{0};
    std::atomic<bool> asked{false};
    const std::thread::id caller = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);  // a pool that never asks fails, not hangs
    EXPECT_FALSE(pool.run_runs(
        1000,
        [&](int) {
            while (std::this_thread::get_id() != caller && !asked.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            ++ran;
        },
        [&] { return asked = true; }));
    const int seen = ran.load();
    EXPECT_LT(seen, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran.load(), seen);
}

}  // namespace
