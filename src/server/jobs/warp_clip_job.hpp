// WARP_CLIP: the offline render of a clip's time-stretch and pitch, stored
// under the clip id so the clip-player job plays it instead of the asset.
// The dispatcher runs it on a thread of its own; the requesting connection
// waits for it, the others do not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/session/records.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

// Largest output a render may make, in samples over all channels (the 2 GiB
// asset limit).
inline constexpr std::uint64_t kMaxWarpRenderSamples = std::uint64_t{1} << 29;
// Largest transposition a render or a bake note takes, in semitones either
// way: the live warp's pitch range of [0.25, 4].
inline constexpr double kMaxShiftSemitones = 24.0;

// The render's target duration in seconds: the clip's length at the session
// tempo when the clip exists with a length, else from the warp's own tempo
// fields. `clip` may be null; `bpm` is the transport's.
[[nodiscard]] double warp_target_seconds(const core::Clip* clip, const core::WarpInfo& warp, double bpm) noexcept;

// Runs WARP_CLIP to its end: renders and stores, or drops the clip's render
// for "none" and for clips without decoded audio. Refusals and failures are
// an ERROR event "WARP_CLIP <clip id>: <reason>" and leave the clip as it
// was. Blocks for the render; takes the session lock briefly.
void run_warp_clip(const AppState& app, const std::string& clip_id, const core::WarpInfo& warp);

}  // namespace kv::server
