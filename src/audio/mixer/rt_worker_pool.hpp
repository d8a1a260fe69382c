// RtWorkerPool: resident real-time worker threads ("kv-mix-0", ...) for
// spreading the independent items of one job over several cores within a
// block. Publishing a job, waking the workers and waiting for the end take
// no lock and allocate nothing. No thread of the pool ever spins where the
// thread it waits for may need the processor:
// - the publisher takes items itself, spins briefly for the last ones, then
//   sleeps on a futex (a worker holding an item may share its processor);
// - a worker that finds the job's items all taken spins briefly, then
//   sleeps until the job closes (a fellow worker holding the last item may
//   share its processor);
// - only between jobs, while the publisher holds the pool warm for a block,
//   do workers spin longer, and then they wait for the publisher, which
//   they never outrank: workers follow the publisher's scheduling class, one
//   real-time level below it at most, batch threads under a time-shared one
//   (whose wake never preempts it); time-shared threads of the pool give the
//   processor away every few dozen pauses of a spin;
// - the pool starts at most one worker fewer than the processors the
//   process may use, so a processor is always left for the publisher;
// - the publisher never waits for a worker that holds no item: a worker
//   that wakes late, or stalls before its first claim, is not waited for.
// Only one thread at a time publishes (the audio callback).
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

// One thread's share of a job: the items [front, back) packed in one word
// (front in the low half), so its owner taking from the front and a thief
// taking from the back agree by compare-and-swap. A line of its own, so an
// owner's claims stay in its own cache.
struct alignas(64) RtJobRun {
  std::atomic<std::uint64_t> range{0};
};

// The single job slot shared by the publisher and every worker. The words
// written once per item (the runs, the count left) each have a cache line
// of their own, apart from the words the waiting workers spin on, so a
// claim or a completion does not pull the line from under every spinner.
struct RtJobSlot {
  static constexpr std::size_t kLine = 64;
  // Written by the publisher once per job, read by every worker.
  alignas(kLine) RtJobFunction job = nullptr;
  void* context = nullptr;
  std::atomic<std::uint32_t> epoch{0};  // odd while a job is open; a futex word
  std::atomic<std::uint8_t> stop{0};
  std::atomic<std::uint8_t> hold{0};  // set: workers spin a while between jobs before they park
  // The publisher's scheduling (policy and priority), which workers follow.
  std::atomic<std::int32_t> feeder_policy{0};
  std::atomic<std::int32_t> feeder_priority{0};
  // Workers not (yet) running under a real-time policy; each worker counts
  // itself out once it runs real-time, and in again if it drops back.
  std::atomic<std::uint32_t> timeshared_workers{0};
  // Workers asleep on `epoch` until the job they finished closes.
  std::atomic<std::uint32_t> epoch_sleepers{0};
  // One run per worker (by index) and a last one for the publisher: each
  // job is cut into contiguous runs in item order, so a thread takes the
  // same items (the same strips) block after block and keeps their state
  // in its cache; a thread whose run is done takes items from the back of
  // the others' runs. Sized before any worker starts.
  std::vector<RtJobRun> runs;
  // Each worker's parker, by index, so the workers woken for a held block
  // wake the rest: worker k wakes 2k + 1 and 2k + 2, and the publisher
  // pays one wake a block instead of one per worker. Set before any worker
  // starts; the pool owns them and outlives its threads.
  std::vector<RtParker*> parkers;
  alignas(kLine) std::atomic<std::uint64_t> remaining{0};
  // Raised (and waiters woken) whenever `remaining` reaches zero,
  // so the publisher can sleep on it once its short spin is over: a thread
  // it waits for may need the very processor it would spin on.
  alignas(kLine) std::atomic<std::uint32_t> settled{0};
  std::atomic<std::uint32_t> settled_sleepers{0};
};

// A set of flags threads of one job raise and wait on, so work can be
// handed along a chain of threads in a fixed order (a piece is done by one
// thread only after another did its part of it). A line of its own: only
// the neighbours of a chain touch it.
struct alignas(64) RtBaton {
  std::atomic<std::uint32_t> bits{0};
  std::atomic<std::uint32_t> sleepers{0};  // waiters asleep on `bits`
};

// Raises `bits` (everything the caller wrote before is seen by a waiter
// that returns for them) and wakes sleepers; a system call only when one
// sleeps. Any thread of a job; no allocation or lock.
void rt_baton_raise_rt(RtBaton& baton, std::uint32_t bits) noexcept;

// True once every flag of `bits` is raised, looking for a short spin only.
[[nodiscard]] bool rt_baton_spin_rt(const RtBaton& baton, std::uint32_t bits) noexcept;

// Returns once every flag of `bits` is raised: a short spin, then a futex
// sleep, since the thread to raise them may need this very processor. Any
// thread of a job; no allocation or lock.
void rt_baton_wait_rt(RtBaton& baton, std::uint32_t bits) noexcept;

// The most workers a pool may run on `allowed_processors` processors: one
// fewer, so the publisher always has a processor of its own. Pure.
[[nodiscard]] constexpr std::size_t rt_pool_worker_limit(unsigned allowed_processors) noexcept {
  return allowed_processors > 1 ? allowed_processors - 1 : 0;
}

class RtWorkerPool {
 public:
  // Starts `workers` threads named "kv-mix-<i>", at most
  // rt_pool_worker_limit of the processors this process may use (or of
  // `allowed_processors`); each first raises its priority and sets
  // flush-to-zero. Off the audio thread; allocates.
  explicit RtWorkerPool(std::size_t workers);
  RtWorkerPool(std::size_t workers, unsigned allowed_processors);
  // Stops and joins every worker. Off the audio thread.
  ~RtWorkerPool();
  RtWorkerPool(const RtWorkerPool&) = delete;
  RtWorkerPool& operator=(const RtWorkerPool&) = delete;

  [[nodiscard]] std::size_t worker_count() const noexcept { return workers_.size(); }

  // Runs job(context, i) for every i below n (n < 2^32) on the workers and
  // the calling thread; returns when all are done and no worker still reads
  // `context`. Worker k starts on the k-th of even contiguous runs of the
  // items, the caller on the last.
  // The publishing thread only; no allocation or lock; after a short spin
  // it sleeps on a futex until the last item is done.
  void run_rt(RtJobFunction job, void* context, std::uint64_t n) noexcept;

  // run_rt in two halves, so the publisher can do work of its own that
  // does not touch the job's data while the workers start on the items:
  // open_rt publishes the job and wakes the workers; finish_rt takes items
  // too, then waits as run_rt does. Every open_rt is followed by one
  // finish_rt before the next job. The publishing thread only; no
  // allocation or lock (finish_rt sleeps as run_rt does).
  void open_rt(RtJobFunction job, void* context, std::uint64_t n) noexcept;
  void finish_rt() noexcept;

  // Wakes parked workers (the first, which wakes the rest) and keeps every
  // worker spinning between jobs until release_warm_rt, so the jobs of one
  // block find them running (a bounded spin: they park after about a
  // block's time). The publishing thread only; no allocation, lock or
  // kernel wait.
  void hold_warm_rt() noexcept;
  void release_warm_rt() noexcept;
  [[nodiscard]] bool warm_held() const noexcept { return slot_->hold.load(std::memory_order_relaxed) != 0; }

  // True when every worker runs under a real-time policy (as the
  // publisher's real-time class lets them), so the kernel runs them as soon
  // as they wake rather than after other processes' time slices: work that
  // threads hand to each other in turn pays only there. Any thread.
  [[nodiscard]] bool workers_realtime() const noexcept {
    return slot_->timeshared_workers.load(std::memory_order_relaxed) == 0;
  }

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
