#include <chrono>
#include <new>
#include <utility>

#include "audio/engine/retired_object.hpp"
#include "core/log/log.hpp"

namespace kv::audio {

CollectorChannel new_collector_channel(std::size_t capacity) {
  auto [tx, rx] = core::bounded_channel<RetiredObject>(capacity);
  return CollectorChannel{
      CollectorLink{std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(0)},
      std::move(rx)};
}

namespace {

// Gives up ownership without running any destructor: whatever the object
// holds stays allocated for the rest of the process. The storage itself is
// a local union, so nothing is allocated or freed here.
void leak(RetiredObject&& object) noexcept {
  union Grave {
    Grave() {}
    ~Grave() {}
    RetiredObject body;
  } grave;
  ::new (static_cast<void*>(&grave.body)) RetiredObject(std::move(object));
  // The moved-from `object` owns nothing any more; `grave.body` is never
  // destroyed.
}

}  // namespace

void retire_to_gc_rt(const CollectorLink& link, RetiredObject object) noexcept {
  auto sent = link.sender.try_send(std::move(object));
  if (sent) return;
  leak(std::move(sent.error().value));
  if (link.gc_overflow_count) link.gc_overflow_count->fetch_add(1, std::memory_order_relaxed);
}

void retire_or_drop_rt(const CollectorLink* link, RetiredObject object) noexcept {
  if (link == nullptr) return;  // dropped here, on purpose
  retire_to_gc_rt(*link, std::move(object));
}

void retire_string_rt(const CollectorLink* link, std::string text) noexcept {
  if (link == nullptr || !owns_heap_memory(text)) return;  // inline: nothing to free
  retire_to_gc_rt(*link, RetiredObject(std::in_place_index<kRetiredText>, std::move(text)));
}

void audio_gc_thread(CollectorReceiver receiver,
                     std::shared_ptr<std::atomic<std::uint64_t>> gc_overflow_count) {
  std::uint64_t reported = 0;
  for (;;) {
    auto next = receiver.recv_timeout(std::chrono::hours(24));
    if (!next) {
      if (next.error() == core::TryRecvError::Disconnected) break;
      continue;  // time-out: keep waiting
    }
    { RetiredObject doomed = std::move(*next); }  // destroyed here, off the audio thread
    next = std::unexpected(core::TryRecvError::Empty);
    const std::uint64_t count =
        gc_overflow_count ? gc_overflow_count->load(std::memory_order_relaxed) : 0;
    if (count > reported) {
      core::logger(core::LogTarget::Audio)
          .error("audio GC queue overflowed {} time(s); RT safety was preserved but retired objects "
                 "were leaked",
                 count - reported);
      reported = count;
    }
  }
}

}  // namespace kv::audio
