// The records the render, recording and take-completion jobs share with the
// dispatcher and the rest of the server: the render request and the render
// slot, and the recording start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::server {

// How an export is written.
struct ExportOptions {
    std::uint16_t bit_depth = 24;
    bool normalize = false;
    bool dither = false;
};

// An export (path present) or a bounce (track id present).
struct RenderRequest {
    std::optional<std::string> track_id{};
    bool with_fx = true;
    std::optional<std::string> path{};
    ExportOptions export_options{};
    double start_beats = 0.0;
    double end_beats = 0.0;
    double tail_beats = 0.0;
    std::uint32_t request_id = 0;
};

// The one running render, in AppState.render_slot.
struct RenderSlot {
    std::string track_id{};  // the bounced track, or "master"
    std::optional<std::string> path{};
    ExportOptions export_options{};
    double start_beats = 0.0;  // the rendered range, tail included
    double end_beats = 0.0;
    std::uint32_t request_id = 0;
    std::uint32_t render_id = 0;
    bool cancelled = false;  // the render stopped before the end of its range
    bool settled = false;    // the render task has decided how the capture ended
    // Why a cancelled render failed when it was not a plain "cancelled"
    // (the audio output could not be started for it).
    std::optional<std::string> failure{};
    // The rate of the stream the render's set-up reached and that plays it
    // (0 until the render plays); a take at another rate is not its render.
    std::uint32_t sample_rate = 0;
};

struct PunchRange {
    double punch_in = 0.0;
    double punch_out = 0.0;
};

// What the dispatcher hands the recording start.
struct RecordingStartArgs {
    std::vector<std::string> track_ids{};  // armed audio tracks, in capture order
    double latency_offset_ms = 0.0;
    double position_beats = 0.0;
    std::optional<PunchRange> punch{};
    double post_roll_beats = 0.0;
    std::uint32_t take_no = 0;
    // The transport generation RECORD left; a transport command after it
    // keeps the start from playing.
    std::optional<std::uint32_t> transport_generation{};
};

}  // namespace kv::server
