#include "audio/mixer/rt_worker_pool.hpp"

#include <string>

#include "audio/engine/rt_guard.hpp"
#include "platform/thread.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kv::audio {

namespace {

// About a block's time of pauses on current processors.
constexpr int kHeldSpins = 200000;

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Spins up to 2000 pauses, then sleeps on the slot's settled word until
// `word` reads 0. Yielding instead would never let a lower-priority
// real-time worker on this processor finish the item being waited for.
void wait_for_zero(const std::atomic<std::uint64_t>& word, std::atomic<std::uint32_t>& settled) noexcept {
  for (int i = 0; i < 2000; ++i) {
    if (word.load() == 0) return;
    cpu_pause();
  }
  for (;;) {
    const std::uint32_t seen = settled.load();
    if (word.load() == 0) return;
    settled.wait(seen);
  }
}

void count_off(std::atomic<std::uint64_t>& word, std::uint64_t n, std::atomic<std::uint32_t>& settled) noexcept {
  if (word.fetch_sub(n) == n) {
    settled.fetch_add(1);
    settled.notify_all();
  }
}

// The items a thread finished are counted off `remaining` once, when it
// finds none left to claim, rather than one contended write per item.
void take_items(RtJobSlot& slot) noexcept {
  std::uint64_t done = 0;
  for (std::uint64_t i = slot.next_item.fetch_add(1); i < slot.item_count; i = slot.next_item.fetch_add(1)) {
    // Every item: a plug-in in the last one may have reset the FPU mode.
    platform::enable_flush_to_zero();
    slot.job(slot.context, i);
    ++done;
  }
  if (done != 0) count_off(slot.remaining, done, slot.settled);
}

void worker_main(std::shared_ptr<RtJobSlot> slot, RtParker& parker) {
  (void)platform::raise_realtime_priority(platform::RtRank::Worker);
  platform::enable_flush_to_zero();
  // Items run strip processing: in guard builds any allocation aborts.
  const RtGuardScope realtime;
  std::uint32_t seen = slot->epoch.load();
  while (slot->stop.load() == 0) {
    std::uint32_t e = slot->epoch.load();
    if (e == seen) {
      int spins = 0;
      // A held pool spins longer (the next level of the block is near),
      // but never unboundedly: a processor shared with the audio thread
      // or the server must not be taken for good.
      while (e == seen && (spins < 4000 || (spins < kHeldSpins && slot->hold.load(std::memory_order_relaxed) != 0))) {
        cpu_pause();
        e = slot->epoch.load();
        ++spins;
      }
      if (e == seen && slot->stop.load() == 0) {
        parker.park();
      }
      continue;
    }
    slot->busy.fetch_add(1);
    const std::uint32_t now = slot->epoch.load();
    if ((now & 1U) != 0 && slot->job != nullptr) take_items(*slot);
    count_off(slot->busy, 1, slot->settled);
    seen = e;
  }
}

}  // namespace

void RtParker::park() noexcept {
  if (state_.exchange(0) == 1) return;
  state_.wait(0);
  state_.store(0);
}

void RtParker::unpark() noexcept {
  if (state_.exchange(1) == 0) state_.notify_one();
}

RtWorkerPool::RtWorkerPool(std::size_t workers) : slot_(std::make_shared<RtJobSlot>()) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    w->thread = std::thread([slot = slot_, raw, name = "kv-mix-" + std::to_string(i)] {
      platform::set_current_thread_name(name);
      worker_main(slot, raw->parker);
    });
    workers_.push_back(std::move(w));
  }
}

RtWorkerPool::~RtWorkerPool() {
  slot_->stop.store(1);
  slot_->epoch.fetch_add(2);  // parity unchanged, every waiter sees a change
  for (auto& w : workers_) w->parker.unpark();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void RtWorkerPool::hold_warm_rt() noexcept {
  slot_->hold.store(1);
  for (auto& w : workers_) w->parker.unpark();
}

void RtWorkerPool::release_warm_rt() noexcept { slot_->hold.store(0); }

void RtWorkerPool::run_rt(RtJobFunction job, void* context, std::uint64_t n) noexcept {
  open_rt(job, context, n);
  finish_rt();
}

void RtWorkerPool::open_rt(RtJobFunction job, void* context, std::uint64_t n) noexcept {
  RtJobSlot& slot = *slot_;
  slot.next_item.store(0);
  slot.item_count = n;
  slot.remaining.store(n);
  slot.job = job;
  slot.context = context;
  slot.epoch.fetch_add(1);  // odd: open
  for (auto& w : workers_) w->parker.unpark();
}

void RtWorkerPool::finish_rt() noexcept {
  RtJobSlot& slot = *slot_;
  take_items(slot);
  wait_for_zero(slot.remaining, slot.settled);
  slot.epoch.fetch_add(1);  // even: closed
  wait_for_zero(slot.busy, slot.settled);
}

}  // namespace kv::audio
