#include "audio/mixer/rt_worker_pool.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "audio/engine/rt_guard.hpp"
#include "platform/processors.hpp"
#include "platform/thread.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kv::audio {

namespace {

// Between jobs of a held pool: about a block's time of pauses on current
// processors (some 20 ns each), spent waiting for the publisher only.
constexpr int kHeldSpins = 200000;
// Between jobs of an idle pool, before a worker parks.
constexpr int kIdleSpins = 4000;
// Waiting for items another thread holds: some tens of microseconds, about
// the length of one item, before the waiter sleeps and gives the processor
// to whoever may hold the item.
constexpr int kDrainSpins = 2000;
// The same wait on a time-shared thread, whose spin gives the processor
// away every few dozen pauses: about a millisecond, so the thread it waits
// for rarely has to wake it (a wake that, in a virtual machine, may cost
// the waiter's processor a time slice to come back).
constexpr int kTimesharedDrainSpins = 50000;

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Whether the calling thread of the pool runs time-shared: its spins then
// give the processor away every few dozen pauses, since a thread it waits
// for (a worker holding an item, the feeder) may be queued on this very
// processor and, time-shared, would otherwise wait out a whole time slice.
// A real-time spinner is preempted by the feeder, which outranks it.
thread_local bool t_spins_yield = false;

// One pause of a spin loop counting `i`.
inline void spin_pause(int i) noexcept {
  if (t_spins_yield && (i & 63) == 63) {
    (void)sched_yield();
  } else {
    cpu_pause();
  }
}

// Pauses to spin before sleeping on items or a close.
inline int drain_spins() noexcept { return t_spins_yield ? kTimesharedDrainSpins : kDrainSpins; }

// A private futex on a 32-bit atomic: the wait returns at once when the word
// no longer holds `expected`, and on any wake or signal; callers re-check.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
                  nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) noexcept {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                  nullptr, 0);
}

// Wakes the sleepers of `word` after it changed; a system call only when
// someone may sleep. The sleeper raises its count before its last look at
// what it waits for, the waker changes that before reading the count
// (both sequentially consistent), so one of them always sees the other.
void wake_sleepers(std::atomic<std::uint32_t>& word, const std::atomic<std::uint32_t>& sleepers) noexcept {
  if (sleepers.load() != 0) futex_wake_all(word);
}

// Spins up to drain_spins() pauses, then sleeps on the slot's settled word
// until `count` reads 0. Yielding instead would never let a lower-priority
// real-time worker on this processor finish the item being waited for.
void wait_for_zero(const std::atomic<std::uint64_t>& count, RtJobSlot& slot) noexcept {
  for (int i = 0, spins = drain_spins(); i < spins; ++i) {
    if (count.load() == 0) return;
    spin_pause(i);
  }
  for (;;) {
    const std::uint32_t seen = slot.settled.load();
    slot.settled_sleepers.fetch_add(1);
    if (count.load() == 0) {
      slot.settled_sleepers.fetch_sub(1);
      return;
    }
    futex_wait(slot.settled, seen);
    slot.settled_sleepers.fetch_sub(1);
  }
}

void count_off(std::atomic<std::uint64_t>& count, std::uint64_t n, RtJobSlot& slot) noexcept {
  if (count.fetch_sub(n) == n) {
    slot.settled.fetch_add(1);
    wake_sleepers(slot.settled, slot.settled_sleepers);
  }
}

constexpr std::uint64_t pack_run(std::uint64_t front, std::uint64_t back) noexcept { return front | back << 32; }

// Claims the first item of `run` (its owner) or the last (a thief); false
// once the run is empty.
bool claim(RtJobRun& run, bool front_end, std::uint64_t& item) noexcept {
  std::uint64_t r = run.range.load();
  for (;;) {
    const std::uint64_t front = r & 0xFFFFFFFFU, back = r >> 32;
    if (front >= back) return false;
    const std::uint64_t next = front_end ? pack_run(front + 1, back) : pack_run(front, back - 1);
    if (run.range.compare_exchange_weak(r, next)) {
      item = front_end ? front : back - 1;
      return true;
    }
  }
}

void run_item(RtJobSlot& slot, std::uint64_t i) noexcept {
  // Every item: a plug-in in the last one may have reset the FPU mode.
  platform::enable_flush_to_zero();
  slot.job(slot.context, i);
}

// The thread's own run first, front to back, then the rest of every other
// run from its back, nearest owner first. No run grows, so one pass leaves
// nothing unclaimed. Each item is counted off `remaining` as it ends: a
// thread stalled after its items (preempted, its processor taken by the
// host) must not hold the job open for work that is done.
void take_items(RtJobSlot& slot, std::size_t self) noexcept {
  const std::size_t runs = slot.runs.size();
  std::uint64_t i = 0;
  while (claim(slot.runs[self], true, i)) {
    run_item(slot, i);
    count_off(slot.remaining, 1, slot);
  }
  for (std::size_t k = 1; k < runs; ++k) {
    RtJobRun& victim = slot.runs[(self + k) % runs];
    while (claim(victim, false, i)) {
      run_item(slot, i);
      count_off(slot.remaining, 1, slot);
    }
  }
}

// A worker whose job still has items in other hands waits for the job to
// close: a short spin, then sleep, so a fellow worker holding the last item
// on this processor gets it.
void wait_for_close(RtJobSlot& slot, std::uint32_t open_epoch) noexcept {
  for (int i = 0, spins = drain_spins(); i < spins; ++i) {
    if (slot.epoch.load() != open_epoch) return;
    spin_pause(i);
  }
  slot.epoch_sleepers.fetch_add(1);
  while (slot.epoch.load() == open_epoch) futex_wait(slot.epoch, open_epoch);
  slot.epoch_sleepers.fetch_sub(1);
}

// A worker woken while the publisher holds the pool warm wakes the two
// after it in the tree of parkers.
void wake_next_workers(RtJobSlot& slot, std::size_t self) noexcept {
  for (std::size_t k = 2 * self + 1; k <= 2 * self + 2 && k < slot.parkers.size(); ++k) slot.parkers[k]->unpark();
}

// Between jobs: spins while the publisher holds the pool warm (bounded) or
// for a short while, then parks until the next job or a hold wakes it.
void wait_for_job(RtJobSlot& slot, RtParker& parker, std::uint32_t seen, std::size_t self) noexcept {
  int spins = 0;
  std::uint32_t e = slot.epoch.load();
  while (e == seen &&
         (spins < kIdleSpins || (spins < kHeldSpins && slot.hold.load(std::memory_order_relaxed) != 0))) {
    spin_pause(spins);
    e = slot.epoch.load();
    ++spins;
  }
  if (e == seen && slot.stop.load() == 0) {
    parker.park();
    if (slot.hold.load(std::memory_order_relaxed) != 0) wake_next_workers(slot, self);
  }
}

// Keeps the worker's scheduling at or below the publisher's (see the
// header); a system call only when the publisher's changed.
struct RankFollower {
  platform::SchedulingState base;
  platform::SchedulingState feeder{-1, -1};
  bool realtime = false;  // as counted in the slot's timeshared_workers

  void follow(RtJobSlot& slot) noexcept {
    const platform::SchedulingState now{slot.feeder_policy.load(std::memory_order_relaxed),
                                        slot.feeder_priority.load(std::memory_order_relaxed)};
    if (now.policy == feeder.policy && now.priority == feeder.priority) return;
    feeder = now;
    (void)platform::apply_thread_scheduling(platform::worker_scheduling_under(base, now));
    // What the kernel granted, which without privilege may be less.
    const bool rt = platform::is_realtime_policy(platform::current_thread_scheduling().policy);
    t_spins_yield = !rt;
    if (rt != realtime) {
      realtime = rt;
      if (rt) {
        slot.timeshared_workers.fetch_sub(1, std::memory_order_relaxed);
      } else {
        slot.timeshared_workers.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
};

void worker_main(std::shared_ptr<RtJobSlot> slot, RtParker& parker, std::size_t self) {
  (void)platform::raise_realtime_priority(platform::RtRank::Worker);
  RankFollower rank{platform::current_thread_scheduling()};
  rank.follow(*slot);
  platform::enable_flush_to_zero();
  // Items run strip processing: in guard builds any allocation aborts.
  const RtGuardScope realtime;
  std::uint32_t seen = slot->epoch.load();
  while (slot->stop.load() == 0) {
    const std::uint32_t e = slot->epoch.load();
    if (e == seen) {
      if ((e & 1U) != 0) {
        wait_for_close(*slot, e);
      } else {
        wait_for_job(*slot, parker, e, self);
      }
      continue;
    }
    seen = e;
    if ((e & 1U) == 0) continue;  // a job closed: wait for the next
    rank.follow(*slot);
    // The job may have closed, and the next opened, since: take_items only
    // claims items the runs hold now, and reads the record of the job they
    // belong to.
    take_items(*slot, self);
  }
}

// The calling thread's scheduling, read once per thread and again whenever
// it holds the pool warm (once a block), so a feeder's change of class is
// seen by its next block.
thread_local platform::SchedulingState t_feeder_state{-1, -1};

void publish_feeder_state(RtJobSlot& slot, bool refresh) noexcept {
  if (refresh || t_feeder_state.policy < 0) {
    t_feeder_state = platform::current_thread_scheduling();
    t_spins_yield = !platform::is_realtime_policy(t_feeder_state.policy);
  }
  slot.feeder_policy.store(t_feeder_state.policy, std::memory_order_relaxed);
  slot.feeder_priority.store(t_feeder_state.priority, std::memory_order_relaxed);
}

}  // namespace

void rt_baton_raise_rt(RtBaton& baton, std::uint32_t bits) noexcept {
  baton.bits.fetch_or(bits);
  wake_sleepers(baton.bits, baton.sleepers);
}

bool rt_baton_spin_rt(const RtBaton& baton, std::uint32_t bits) noexcept {
  for (int i = 0, spins = drain_spins(); i < spins; ++i) {
    if ((baton.bits.load(std::memory_order_acquire) & bits) == bits) return true;
    spin_pause(i);
  }
  return false;
}

void rt_baton_wait_rt(RtBaton& baton, std::uint32_t bits) noexcept {
  if (rt_baton_spin_rt(baton, bits)) return;
  for (;;) {
    const std::uint32_t seen = baton.bits.load();
    if ((seen & bits) == bits) return;
    baton.sleepers.fetch_add(1);
    // Raised between the look above and the count: the futex word no
    // longer holds `seen`, so the wait returns at once.
    futex_wait(baton.bits, seen);
    baton.sleepers.fetch_sub(1);
  }
}

void RtParker::park() noexcept {
  if (state_.exchange(0) == 1) return;
  state_.wait(0);
  state_.store(0);
}

void RtParker::unpark() noexcept {
  if (state_.exchange(1) == 0) state_.notify_one();
}

RtWorkerPool::RtWorkerPool(std::size_t workers) : RtWorkerPool(workers, platform::usable_processors()) {}

RtWorkerPool::RtWorkerPool(std::size_t workers, unsigned allowed_processors)
    : slot_(std::make_shared<RtJobSlot>()) {
  const std::size_t started = std::min(workers, rt_pool_worker_limit(allowed_processors));
  // Workers begin under the creating thread's class; the publisher's
  // replaces it at the first job.
  publish_feeder_state(*slot_, true);
  slot_->runs = std::vector<RtJobRun>(started + 1);
  slot_->timeshared_workers.store(static_cast<std::uint32_t>(started));
  workers_.reserve(started);
  for (std::size_t i = 0; i < started; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    slot_->parkers.push_back(&workers_.back()->parker);
  }
  for (std::size_t i = 0; i < started; ++i) {
    Worker* raw = workers_[i].get();
    raw->thread = std::thread([slot = slot_, raw, i, name = "kv-mix-" + std::to_string(i)] {
      platform::set_current_thread_name(name);
      worker_main(slot, raw->parker, i);
    });
  }
}

RtWorkerPool::~RtWorkerPool() {
  slot_->stop.store(1);
  slot_->epoch.fetch_add(2);  // parity unchanged, every waiter sees a change
  futex_wake_all(slot_->epoch);
  for (auto& w : workers_) w->parker.unpark();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void RtWorkerPool::hold_warm_rt() noexcept {
  publish_feeder_state(*slot_, true);
  slot_->hold.store(1);
  // The first worker wakes the rest (each woken worker two more); open_rt
  // still wakes any the tree missed.
  if (!workers_.empty()) workers_.front()->parker.unpark();
}

void RtWorkerPool::release_warm_rt() noexcept { slot_->hold.store(0); }

void RtWorkerPool::run_rt(RtJobFunction job, void* context, std::uint64_t n) noexcept {
  open_rt(job, context, n);
  finish_rt();
}

void RtWorkerPool::open_rt(RtJobFunction job, void* context, std::uint64_t n) noexcept {
  RtJobSlot& slot = *slot_;
  publish_feeder_state(slot, false);
  // The record first, then even runs in item order: a worker that saw an
  // earlier job open may claim from a run the moment it fills, and must
  // then find this job's function, context and count (the runs' release
  // orders them). A worker reads the record only while it holds an item
  // not yet counted off, so the job stays open while it does.
  slot.job = job;
  slot.context = context;
  slot.remaining.store(n);
  const std::uint64_t runs = slot.runs.size();
  for (std::uint64_t p = 0; p < runs; ++p) {
    slot.runs[p].range.store(pack_run(n * p / runs, n * (p + 1) / runs), std::memory_order_release);
  }
  slot.epoch.fetch_add(1);  // odd: open
  for (auto& w : workers_) w->parker.unpark();
}

void RtWorkerPool::finish_rt() noexcept {
  RtJobSlot& slot = *slot_;
  take_items(slot, slot.runs.size() - 1);
  wait_for_zero(slot.remaining, slot);
  slot.epoch.fetch_add(1);  // even: closed
  wake_sleepers(slot.epoch, slot.epoch_sleepers);
}

}  // namespace kv::audio
