// The messages between the audio thread and the lookahead worker
// "kv-lookahead", and the per-strip link to a guarded instrument. Kept apart
// from the worker so that a strip can hold its link without the worker's
// machinery.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/owned.hpp"
#include "audio/mixer/plugin_seams.hpp"
#include "core/channel/bounded.hpp"

namespace kv::audio {

inline constexpr std::size_t kLookaheadBlockFrames = 4096;
inline constexpr std::size_t kLookaheadControlCapacity = 64;
inline constexpr std::size_t kLookaheadReplyCapacity = 64;
inline constexpr std::size_t kLookaheadLinkCapacity = 8;

// The strip's track id as the key of a guarded instrument.
using GuardKey = std::shared_ptr<const std::string>;

struct LookaheadRequest {
  std::uint64_t event_count = 0;  // at most kMaxPluginEvents
  std::uint64_t frames = 0;
  PluginTransport transport{};
  std::array<PluginMidiEvent, kMaxPluginEvents> events{};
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
  Owned<PluginInstrument> instrument;
};

// Worker → audio thread.
struct GuardReply {
  enum class Kind : std::uint8_t { Registered, Returned };
  Kind kind = Kind::Registered;
  GuardKey key;
  Owned<GuardHandle> link;               // Registered
  Owned<PluginInstrument> instrument;    // Returned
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
