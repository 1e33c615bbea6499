// The pool of tavrin_pool.h with one change, to measure it: each wait, a
// worker's for the next round and the caller's for the blocks still
// running, first spins for at most spin_us microseconds and only then
// blocks as tavrin_pool.h's does.  A round that starts, or ends, within
// that time costs no wake-up through the kernel; a thread that waits
// longer, as one more than the free processors does, takes at most
// spin_us from the one it waits for before it sleeps.
#ifndef TAVRIN_BENCH_SPIN_POOL_H
#define TAVRIN_BENCH_SPIN_POOL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace bench {

// Spins until done() or for spin_us; whether done() came true.
template <class D>
bool spin_for(const D &done, int spin_us) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us);
  for (int i = 0;; ++i) {
    if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return done();
  }
}

class SpinPool {
 public:
  SpinPool(int threads, int spin_us) : spin_us_(spin_us) {
    try {
      workers_.reserve(threads > 1 ? threads - 1 : 0);
      for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { serve(); });
    } catch (...) {
    }
  }
  ~SpinPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      published_.store(round_ + 1);
    }
    wake_.notify_all();
    for (std::thread &w : workers_) w.join();
  }
  SpinPool(const SpinPool &) = delete;
  SpinPool &operator=(const SpinPool &) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  template <class F>
  void run(int blocks, const F &f) {
    if (blocks <= 0) return;
    if (workers_.empty()) {
      for (int b = 0; b < blocks; ++b) f(b);
      return;
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait(lock, [this] { return active_ == 0; });
      job_ = &f;
      call_ = [](const void *job, int b) { (*static_cast<const F *>(job))(b); };
      blocks_ = blocks;
      next_.store(0);
      left_.store(blocks);
      ++round_;
      published_.store(round_);
    }
    const int wake = std::min(static_cast<int>(workers_.size()), blocks - 1);
    for (int i = 0; i < wake; ++i) wake_.notify_one();
    for (int b = next_++; b < blocks; b = next_++) {
      f(b);
      --left_;
    }
    if (!spin_for([this] { return left_.load() == 0; }, spin_us_)) {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return left_.load() == 0; });
    }
  }

 private:
  void serve() {
    unsigned long seen = 0;
    for (;;) {
      spin_for([&] { return published_.load() != seen; }, spin_us_);
      std::unique_lock<std::mutex> lock(mutex_);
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

  int spin_us_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_, idle_;
  const void *job_ = nullptr;
  void (*call_)(const void *, int) = nullptr;
  int blocks_ = 0;
  std::atomic<int> next_{0};
  std::atomic<int> left_{0};
  std::atomic<unsigned long> published_{0};  // round_, for the spinning workers to read without the lock
  unsigned long round_ = 0;
  int active_ = 0;
  bool stop_ = false;
};

}  // namespace bench

#endif
