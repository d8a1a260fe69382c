// RtWorkerPool: resident real-time worker threads ("kv-mix-0", ...) for
// spreading the independent items of one job over several cores within a
// block. Publishing a job, waking the workers and waiting for the end take
// no lock and allocate nothing; the publisher works on the job too and
// waits by spinning and yielding, never by sleeping. Workers spin 4000
// pauses before they park, or as long as the publisher holds them warm (for
// the length of a block). Only one thread (the audio callback) publishes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace kv::audio {

using RtJobFunction = void (*)(void* context, std::uint64_t item) noexcept;

// A wake token for one thread: an unpark that comes before the park is not
// lost. unpark never locks (a futex wake only when the thread sleeps).
class RtParker {
 public:
  void park() noexcept;
  void unpark() noexcept;

 private:
  std::atomic<std::uint32_t> state_{0};  // 1: notified
};

// The single job slot shared by the publisher and every worker. The words
// written once per item (the next item, the count left) each have a cache
// line of their own, apart from the words the waiting workers spin on, so a
// claim or a completion does not pull the line from under every spinner.
struct RtJobSlot {
  static constexpr std::size_t kLine = 64;
  // Written by the publisher once per job, read by every worker.
  alignas(kLine) RtJobFunction job = nullptr;
  void* context = nullptr;
  std::uint64_t item_count = 0;
  std::atomic<std::uint32_t> epoch{0};  // odd while a job is open
  std::atomic<std::uint8_t> stop{0};
  std::atomic<std::uint8_t> hold{0};  // set: workers spin a while between jobs before they park
  alignas(kLine) std::atomic<std::uint64_t> next_item{0};
  alignas(kLine) std::atomic<std::uint64_t> remaining{0};
  alignas(kLine) std::atomic<std::uint64_t> busy{0};
  // Raised (and waiters woken) whenever `remaining` or `busy` reaches zero,
  // so the publisher can sleep on it once its short spin is over: a thread
  // it waits for may need the very processor it would spin on.
  alignas(kLine) std::atomic<std::uint32_t> settled{0};
};

class RtWorkerPool {
 public:
  // Starts `workers` threads named "kv-mix-<i>"; each first raises its
  // priority and sets flush-to-zero. Off the audio thread; allocates.
  explicit RtWorkerPool(std::size_t workers);
  // Stops and joins every worker. Off the audio thread.
  ~RtWorkerPool();
  RtWorkerPool(const RtWorkerPool&) = delete;
  RtWorkerPool& operator=(const RtWorkerPool&) = delete;

  [[nodiscard]] std::size_t worker_count() const noexcept { return workers_.size(); }

  // Runs job(context, i) for every i below n on the workers and the calling
  // thread; returns when all are done and no worker still reads `context`.
  // The publishing thread only; no allocation, lock or kernel wait.
  void run_rt(RtJobFunction job, void* context, std::uint64_t n) noexcept;

  // run_rt in two halves, so the publisher can do work of its own that
  // does not touch the job's data while the workers start on the items:
  // open_rt publishes the job and wakes the workers; finish_rt takes items
  // too, then waits as run_rt does. Every open_rt is followed by one
  // finish_rt before the next job. The publishing thread only; no
  // allocation, lock or kernel wait.
  void open_rt(RtJobFunction job, void* context, std::uint64_t n) noexcept;
  void finish_rt() noexcept;

  // Wakes parked workers and keeps every worker spinning between jobs until
  // release_warm_rt, so the jobs of one block find them running. The
  // publishing thread only; no allocation, lock or kernel wait.
  void hold_warm_rt() noexcept;
  void release_warm_rt() noexcept;

 private:
  struct Worker {
    std::thread thread;
    RtParker parker;
  };
  std::shared_ptr<RtJobSlot> slot_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// Runs job(i) for i in 0..n on the pool and the caller (serially without a
// pool). Counts the dispatch in `dispatches`, also when n is 0. Publishing
// thread only.
template <class F>
void rt_pool_parallel_for(RtWorkerPool* pool, std::uint64_t& dispatches, std::uint64_t n, F& job) noexcept {
  ++dispatches;
  if (n == 0) return;
  if (pool == nullptr) {
    for (std::uint64_t i = 0; i < n; ++i) job(i);
    return;
  }
  pool->run_rt([](void* ctx, std::uint64_t i) noexcept { (*static_cast<F*>(ctx))(i); }, &job, n);
}

}  // namespace kv::audio
