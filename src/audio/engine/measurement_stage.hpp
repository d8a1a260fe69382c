// The measurement stage of the output block: while a run plays, the device
// carries nothing but the sweep on one channel, and every output frame takes
// one frame of device input into the run's capture ring, so the capture is
// locked sample for sample to the playback. The stage itself is
// run_measurement_stage_rt (render_stages.hpp).
#pragma once

namespace kv::audio {

struct RenderContext;

// Whether an installed run is playing: the input stage then leaves the
// device input to the measurement (no monitoring, talkback, external source
// or backlog trim). Audio thread; never blocks.
[[nodiscard]] bool measurement_playing_rt(const RenderContext& ctx) noexcept;

}  // namespace kv::audio
