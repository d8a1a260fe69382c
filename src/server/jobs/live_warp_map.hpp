// The warp map of a live-warped clip: which source second the stretcher
// plays at each second from the clip's start. Warp markers and the
// "musical" source tempo pin source seconds to the clip's beats; the
// session's tempo map turns those beats into seconds, so the clip follows
// every tempo the session plays, ramps included.
//
// Threads: any non-real-time thread; pure.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "core/tempo/tempo_map.hpp"
#include "server/jobs/session_helpers.hpp"
#include "stretch/streaming/streaming_stretcher.hpp"

namespace kv::server {

// Why a clip asking for live warping plays without it.
inline constexpr std::string_view kWarpNoSource = "pristine source not uploaded";
inline constexpr std::string_view kWarpRateMismatch = "sample-rate mismatch";
inline constexpr std::string_view kWarpTooDense = "map too dense";

// The stretcher's warp map: segments in engine frames, at most
// kMaxWarpSegments of them.
using stretch::kMaxWarpSegments;
using stretch::WarpSegment;

// Largest distance, in source seconds, between the source position the
// segments give along a tempo ramp and the one the beats give there. A map
// that would need more segments than a stretcher holds follows its ramps
// more coarsely.
inline constexpr double kLiveWarpRampToleranceSecs = 2e-4;

// The stretch segments of a live-warped clip from its markers (or its
// source tempo in "musical" mode), the clip's beats placed through `map`;
// empty when the clip has no usable map. `source_secs` is the pristine
// source's length. Fails with kWarpTooDense when the markers and the tempo
// changes inside the clip need more than kMaxWarpSegments segments.
[[nodiscard]] std::expected<std::vector<WarpSegment>, std::string_view> live_warp_segments(
    const WarpClipSource& clip, double source_secs, const core::TempoMap& map, double sample_rate);

}  // namespace kv::server
