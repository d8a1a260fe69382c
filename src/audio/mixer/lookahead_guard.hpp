// The instrument lookahead guard: a resident worker, "kv-lookahead", that
// renders quiet, plainly routed plug-in instruments from the requests their
// strips send each block, so a slow instrument cannot make the whole mix
// miss its deadline; and the audio thread's engagement and release rules.
// Live playing takes an instrument back at once.
#pragma once

#include <memory>

#include "audio/mixer/lookahead_protocol.hpp"
#include "audio/mixer/mixer_topology.hpp"

namespace kv::audio {

struct RenderContext;

// An instrument is handed to the worker after this long without live notes.
inline constexpr double kGuardIdleMs = 1500.0;

// The worker's loop until the control channel closes. Blocks.
void run_lookahead_guard(core::BoundedReceiver<GuardControl> control, core::BoundedSender<GuardReply> replies);

// Creates the channels and starts "kv-lookahead" (detached; it ends when
// the returned handle is dropped). Logs "Lookahead guard: worker resident
// (feature off until enabled)". Off the audio thread; allocates.
[[nodiscard]] std::shared_ptr<LookaheadHandle> start_lookahead_guard();

// The channel ends without a thread, for driving the worker loop by hand.
struct LookaheadChannels {
  std::shared_ptr<LookaheadHandle> handle;
  core::BoundedReceiver<GuardControl> control_rx;
  core::BoundedSender<GuardReply> reply_tx;
};
[[nodiscard]] LookaheadChannels new_lookahead_channels();

// Drops the audio thread's share of `key`. As the last owner it does not
// free the key: it sends it to the worker (which frees it), parks it when
// the channel is full, or, with every parking place taken, leaks it.
void dispose_key_rt(LookaheadHandle& h, GuardKey& key) noexcept;

// Every block, before anything renders: drain the worker's replies, then
// engage or release each strip. No-op without a handle or topology. Audio
// callback thread.
void run_lookahead_steps_rt(RenderContext& ctx, double now_ms) noexcept;

// Takes the strip out of the guard: its link is retired, a release is
// queued (state 2 once queued, else it stays 1 and is retried). Audio
// callback thread.
void release_guard_link_rt(RenderContext& ctx, TrackStrip& strip) noexcept;

// A live note reached the strip's track: its arrival is stamped as the
// strip's latest live note, and a guarded instrument is asked back.
void note_live_activity_rt(RenderContext& ctx, TrackStrip& strip, double arrival_ms) noexcept;

}  // namespace kv::audio
