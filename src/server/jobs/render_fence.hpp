// The fence before a render plays: the commands a client sent before its
// export or bounce (and the rebuilds they started) must all be in force
// from the render's first frame, whatever the machine's load.
//
// A render waits, in order, until the schedule builder has built and handed
// over everything requested so far, until the audio thread has taken every
// command sent on either channel up to then, and until it has rendered a
// few thousand frames after taking them (the settings' glides arrive, and
// the position it publishes is the render's start, not where the last one
// stopped). Requests and commands that come
// after the fence was read are not waited for: a client that keeps sending
// cannot hold a render back.
//
// Threads: the render task (any non-real-time thread); polls in 1 ms steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "server/context/app_state.hpp"

namespace kv::server {

// How long a render waits at its fence before it fails.
inline constexpr std::chrono::milliseconds kRenderFenceLimit{30000};

enum class RenderFenceOutcome : std::uint8_t {
    Reached,     // everything before the render is in force
    Superseded,  // a newer render or transport command took over meanwhile
    Failed,      // see RenderFenceResult::failure
};

struct RenderFenceResult {
    RenderFenceOutcome outcome = RenderFenceOutcome::Reached;
    std::string failure{};  // the reason a render gives when it fails here
};

// How often a waiting render hears that it still waits.
inline constexpr std::chrono::milliseconds kRenderFenceTick{100};

// Waits at the fence for render `render_id` (its capture generation), at
// most `limit`. `waiting`, when given, is called as the wait begins and
// then every kRenderFenceTick while it goes on (an export's progress at 0:
// the instruments' and chains' rest can take a second or more). Blocks.
[[nodiscard]] RenderFenceResult await_render_fence(const AppState& app, std::uint32_t render_id,
                                                   std::chrono::milliseconds limit = kRenderFenceLimit,
                                                   const std::function<void()>& waiting = {});

}  // namespace kv::server
