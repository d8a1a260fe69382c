// The recorder's stage of the output block: the captured signal (the
// rendered master, a strip, or the armed inputs) pushed into the record ring
// while a take runs. A take begins at the first frame inside its window
// (the render window of an export or bounce; for a recording, the record
// start after a pre-roll and the punch range, tested against where its
// input was played) and ends before the first frame at or past the
// window's end, so a take's first sample is exactly the window's start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/engine/inline_str64.hpp"
#include "core/tempo/tempo_map.hpp"

namespace kv::audio {

struct RenderContext;
struct RecorderShared;

// Most sources one capture pushes per frame.
inline constexpr std::size_t kMaxCaptureSources = 64;

// One stereo source of the block; both channels hold at least `frames`.
struct CaptureSource {
    const float* left = nullptr;
    const float* right = nullptr;
    std::size_t frames = 0;
};

// The audio side's own take state.
struct CaptureTakeState {
    bool take_active = false;
    std::uint64_t frames = 0;  // frames the take has captured so far
    double last_secs = 0.0;    // transport seconds of the take's last frame
    core::TempoCursor played_cursor{};  // where the played positions are looked up
    // The rate of the stream whose blocks this state captures (0: not
    // known), stamped into the shared record when a take begins.
    std::uint32_t stream_rate = 0;
    // The take was carried into a stream of another rate: its next frame
    // begins a part of its own at this rate.
    bool rate_cut_due = false;
    // Fault totals as the last block left them: a render's take notes what
    // moved during its own blocks.
    std::uint64_t seen_dry_blocks = 0;
    std::uint64_t seen_underruns = 0;
    std::uint32_t seen_bypassed = 0;
    std::uint64_t seen_switched_off = 0;
    // A plug-in was switched off for good while the armed render settled:
    // the render would play without it from its first frame.
    bool bypassed_while_armed = false;
};

// What a render captures, as the last capture-target command left it, and
// the take state of that capture.
struct RenderCaptureSource {
    enum class Kind : std::uint8_t { None, Master, Track };
    Kind kind = Kind::None;
    InlineStr64 track_id;        // Kind::Track only
    bool strip_capture = false;  // the strip's copy before its inserts, else its pre-fader signal
    std::uint32_t render_id = 0;  // the render the target was set for
    CaptureTakeState take;
};

// One block: `frame_beats[k]` is the transport position of frame k. Each
// frame inside the take pushes 2 samples per source (left, right, in source
// order) as one unit, or is dropped and counted when the ring lacks room.
// `latency` is the captured path's latency, published when a take starts.
// With `frame_secs` (the frames' transport seconds at `sample_rate`), a
// frame that does not follow the take's last one (a seek, a loop's wrap)
// is published as a cut of the take before it is pushed, and with
// `tempo_map` too a recording's frame was played at the beat of its second
// less the played lag (without them, a recording is taken as played where
// it was rendered). Audio thread.
void capture_block_rt(CaptureTakeState& state, RecorderShared& shared, std::span<const double> frame_beats,
                      std::span<const CaptureSource> sources, std::uint32_t latency,
                      std::span<const double> frame_secs = {}, std::uint32_t sample_rate = 0,
                      const core::TempoMap* tempo_map = nullptr) noexcept;

// Whether a render (export or bounce) is capturing: its target is set and
// its window armed. Audio thread, once per block.
[[nodiscard]] bool render_capturing_rt(const RenderContext& ctx) noexcept;

// The render entry's call at the end of the master stage: the master bus as
// the master stage left it, or one track's strip (its capture copy, or its
// pre-fader signal), goes into the record ring while a take runs. Without a
// capture source a running take ends and nothing is pushed; a track that is
// not in the installed topology pushes nothing. Audio thread.
void capture_render_block_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

}  // namespace kv::audio
