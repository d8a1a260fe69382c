// The streaming stretcher of the stretch library behind a ClipStretcher:
// builds the stretcher of one live-warped clip from its source audio and
// warp map, and plugs it into the clip player's StretchEngine callbacks.
#pragma once

#include <memory>
#include <span>

#include "audio/mixer/clips/clip_stretcher.hpp"
#include "audio/mixer/decoded_audio.hpp"
#include "stretch/streaming/streaming_stretcher.hpp"

namespace kv::audio {

// A source of fewer than two channels plays mono (copied to both sides);
// otherwise its first two channels are left and right. The segments are
// copied into the stretcher's fixed store: more than stretch::kMaxWarpSegments
// aborts, so callers refuse such maps first. Builds the playing stream and
// the standby stream (sharing one copy of the samples). Off the audio
// thread; allocates everything the stretcher will ever use.
[[nodiscard]] std::unique_ptr<ClipStretcher> build_clip_stretcher(const DecodedAudio& source,
                                                                  std::span<const stretch::WarpSegment> segments);

// Sets the transposition (output pitch / source pitch, clamped to
// [0.25, 4]; not finite counts as 1) before the stretcher is installed: it
// starts at that pitch as after a reset, without a slew from 1. Off the
// audio thread.
void set_clip_stretcher_pitch(ClipStretcher& s, double factor);

}  // namespace kv::audio
