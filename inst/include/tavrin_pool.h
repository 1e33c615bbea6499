/*
 * tavrin_pool.h: the threads of a filter with threads (tavrin_model.h
 * includes it).  Nothing of R: the workers call none of it, and the header
 * compiles without it.
 */
#ifndef TAVRIN_POOL_H
#define TAVRIN_POOL_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#if defined(__linux__)
#include <sched.h>
#endif

namespace tavrin {
namespace detail {

// The processors this process may run on: its affinity mask's count where
// the system gives it (taskset, a container's cpuset), else the machine's.
// A thread more than those only waits for a turn on one of them.
inline int usable_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? static_cast<int>(all) : 1;
}

// This thread and threads - 1 workers, kept for the pool's life, which
// run(blocks, f) sets to call f(b) for every block b from 0 to blocks - 1,
// each thread taking the next block not yet taken, and waits for.  f must
// not throw.  Where a worker cannot be started, those started do the
// blocks: what a block gives does not depend on the thread that ran it.
//
// Every wait blocks (a worker for the next round, this thread for the
// blocks still running): a thread that spun instead would take the
// processor from the one it waits for whenever the threads are more than
// the free processors.  A round wakes only as many workers as it has blocks
// to share, and ends when its last block is done, whether or not every
// worker woken has come to it yet; such a latecomer finds nothing left, or
// the next round's blocks, never a round that has been set up only in part.
class Pool {
 public:
  explicit Pool(int threads) {
    try {
      workers_.reserve(threads > 1 ? threads - 1 : 0);
      for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { serve(); });
    } catch (...) {
    }
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &w : workers_) w.join();
  }
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // f(b) for every block; after each block it runs itself, this thread
  // asks give_up() whether to stop, and on a yes leaves undone the blocks
  // no thread has taken yet and waits for those under way.  Gives false
  // once give_up() has said yes (the blocks are then not all done), else
  // true.
  template <class F, class G>
  bool run(int blocks, const F &f, G &&give_up) {
    if (blocks <= 0) return true;
    if (workers_.empty()) {
      for (int b = 0; b < blocks; ++b) {
        f(b);
        if (give_up()) return false;
      }
      return true;
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A worker still in the last round reads its fields: wait for it to leave.
      idle_.wait(lock, [this] { return active_ == 0; });
      job_ = &f;
      call_ = [](const void *job, int b) { (*static_cast<const F *>(job))(b); };
      blocks_ = blocks;
      next_.store(0);
      left_.store(blocks);
      ++round_;
    }
    const int wake = std::min(static_cast<int>(workers_.size()), blocks - 1);
    for (int i = 0; i < wake; ++i) wake_.notify_one();
    bool whole = true;
    for (int b = next_++; b < blocks; b = next_++) {
      f(b);
      --left_;
      if (give_up()) {
        whole = false;
        break;
      }
    }
    if (!whole) {  // the blocks not yet taken, all at once, so that no worker takes one after
      const int taken = next_.exchange(blocks);
      if (taken < blocks) left_ -= blocks - taken;
    }
    if (left_.load() != 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return left_.load() == 0; });
    }
    return whole;
  }
  template <class F>
  bool run(int blocks, const F &f) {
    return run(blocks, f, [] { return false; });
  }

  // As run(), f(b) for every block, but handed out in runs of neighbouring
  // blocks, about runs_per_thread a thread: each thread keeps to memory of
  // its own, and the shared counters move once a run rather than once a
  // block, while a thread held up still leaves the runs it has not taken to
  // the others.  give_up() is asked after each run this thread does.
  template <class F, class G>
  bool run_runs(int blocks, const F &f, G &&give_up) {
    const int per = run_length(blocks);
    return run(
        (blocks + per - 1) / per,
        [&](int r) {
          const int end = std::min(blocks, (r + 1) * per);
          for (int b = r * per; b < end; ++b) f(b);
        },
        give_up);
  }
  template <class F>
  bool run_runs(int blocks, const F &f) {
    return run_runs(blocks, f, [] { return false; });
  }

  // The blocks of a run of run_runs(blocks, ...): one alone, where this
  // thread does them all and give_up() is best asked after each.
  int run_length(int blocks) const {
    return workers_.empty() ? 1 : std::max(1, blocks / (runs_per_thread * threads()));
  }
  static constexpr int runs_per_thread = 4;

 private:
  void serve() {
    unsigned long seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      ++active_;
      lock.unlock();
      for (int b = next_++; b < blocks_; b = next_++) {
        call_(job_, b);
        if (--left_ == 0) {
          std::lock_guard<std::mutex> done(mutex_);
          done_.notify_one();
        }
      }
      lock.lock();
      if (--active_ == 0) idle_.notify_one();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_, idle_;
  // Set by run() under the mutex, while no worker is active; read by the
  // workers active in the round.
  const void *job_ = nullptr;
  void (*call_)(const void *, int) = nullptr;
  int blocks_ = 0;
  std::atomic<int> next_{0};  // the next block to take
  std::atomic<int> left_{0};  // the blocks of the round not yet done
  // Under the mutex.
  unsigned long round_ = 0;
  int active_ = 0;  // workers in a round's loop
  bool stop_ = false;
};

}  // namespace detail
}  // namespace tavrin

#endif /* TAVRIN_POOL_H */
