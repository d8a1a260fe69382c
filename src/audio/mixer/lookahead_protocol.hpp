// The messages between the audio thread and the lookahead worker
// "kv-lookahead", and the per-strip link to a guarded instrument. Kept apart
// from the worker so that a strip can hold its link without the worker's
// machinery.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine/owned.hpp"
#include "core/channel/bounded.hpp"
#include "plugins/plugin_seams.hpp"

namespace kv::audio {

inline constexpr std::size_t kLookaheadBlockFrames = 4096;
inline constexpr std::size_t kLookaheadControlCapacity = 64;
inline constexpr std::size_t kLookaheadReplyCapacity = 64;
inline constexpr std::size_t kLookaheadLinkCapacity = 8;

// The strip's track id as the key of a guarded instrument, shared by the
// strip, the messages to and from the worker and the worker's entry. It
// keeps its own count of owners so that the audio thread can give up its
// share only while another owner remains, decided in one atomic step: a
// use_count() read followed by a release could meet the collector dropping
// the other share in between and free the key on the audio thread.
class GuardKey {
 public:
  GuardKey() noexcept = default;
  [[nodiscard]] static GuardKey make(std::string id);  // allocates
  GuardKey(const GuardKey& other) noexcept : rec_(other.rec_) {
    if (rec_ != nullptr) rec_->owners.fetch_add(1, std::memory_order_relaxed);
  }
  GuardKey(GuardKey&& other) noexcept : rec_(std::exchange(other.rec_, nullptr)) {}
  GuardKey& operator=(const GuardKey& other) noexcept {
    GuardKey(other).swap(*this);
    return *this;
  }
  GuardKey& operator=(GuardKey&& other) noexcept {
    GuardKey(std::move(other)).swap(*this);
    return *this;
  }
  ~GuardKey() { reset(); }

  // Gives up this share; frees the key when it was the last. Off the audio
  // thread unless another share is known to remain.
  void reset() noexcept;
  // Gives up this share only while another owner remains (true); as the
  // last owner it keeps the key and returns false. Never frees. Any thread.
  [[nodiscard]] bool release_unless_last() noexcept;

  void swap(GuardKey& other) noexcept { std::swap(rec_, other.rec_); }
  explicit operator bool() const noexcept { return rec_ != nullptr; }
  const std::string& operator*() const noexcept { return rec_->id; }
  const std::string* operator->() const noexcept { return &rec_->id; }
  [[nodiscard]] std::uint32_t owners() const noexcept {
    return rec_ == nullptr ? 0 : rec_->owners.load(std::memory_order_acquire);
  }
  friend bool operator==(const GuardKey& a, const GuardKey& b) noexcept { return a.rec_ == b.rec_; }

 private:
  struct Record {
    std::string id;
    std::atomic<std::uint32_t> owners{1};
  };
  Record* rec_ = nullptr;
};

struct LookaheadRequest {
  std::uint64_t event_count = 0;  // at most kMaxPluginEvents
  std::uint64_t frames = 0;
  plugins::PluginTransport transport{};
  std::array<plugins::PluginMidiEvent, plugins::kMaxPluginEvents> events{};
  std::uint8_t resync = 0;
};

// One rendered block; circulates between the worker and the strip.
struct LookaheadBlock {
  std::vector<float> left;
  std::vector<float> right;
  std::uint64_t frames = 0;
};
using LookaheadBlockPtr = std::unique_ptr<LookaheadBlock>;

// The strip's side of a guarded instrument (retired whole when the strip
// leaves the guard).
struct GuardHandle {
  core::BoundedSender<LookaheadBlockPtr> recycle;
  core::BoundedSender<LookaheadRequest> requests;
  core::BoundedReceiver<LookaheadBlockPtr> results;
};

// Audio thread → worker: with an instrument, take it over (register);
// without, hand the instrument under the key back (release).
struct GuardControl {
  GuardKey key;
  Owned<plugins::PluginInstrument> instrument;
};

// Worker → audio thread.
struct GuardReply {
  enum class Kind : std::uint8_t { Registered, Returned };
  Kind kind = Kind::Registered;
  GuardKey key;
  Owned<GuardHandle> link;               // Registered
  Owned<plugins::PluginInstrument> instrument;    // Returned
};

// The audio thread's ends of the worker's channels.
struct LookaheadHandle {
  core::BoundedSender<GuardControl> control;
  core::BoundedReceiver<GuardReply> replies;
  // Keys the audio thread would otherwise drop as their last owner; sent
  // back to the worker (which frees them) when the control channel has room.
  std::vector<GuardKey> parked_keys;  // capacity reserved at start
};

}  // namespace kv::audio
