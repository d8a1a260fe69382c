// Take completion: every finished take of the recorder becomes its end
// product. A render take is matched with the render slot, aligned to the
// render range and written as the export file (through a part file moved
// into place) or published as a bounce asset; a recording becomes an asset
// and a clip on its track. Every outcome is an event.
//
// Threads: the take completion worker (one take at a time); the failure
// reporters from any non-real-time thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recorder/recorder.hpp"
#include "core/channel/unbounded.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

// Logs and broadcasts "EXPORT_FAILED" {request_id, message}.
void broadcast_export_failed(const AppState& app, std::uint32_t request_id, std::string_view message);

// Logs and broadcasts "BOUNCE_FAILED" {request_id, track_id, message}.
void broadcast_bounce_failed(const AppState& app, std::uint32_t request_id, std::string_view track_id,
                             std::string_view message);

// Turns one take into its end product and reports it. Blocks on file I/O.
void finish_take(const AppState& app, audio::RecordedTake take);

// Calls finish_take for every take in arrival order until the channel is
// closed and empty. Blocks; its own thread.
void take_completion_worker(AppState app, core::UnboundedReceiver<audio::RecordedTake> takes);

// Starts take_completion_worker on a thread of its own.
void start_take_completion_worker(const AppState& app, core::UnboundedReceiver<audio::RecordedTake> takes);

// The capture shifted onto the render range: `offset` captured frames
// (tap latency minus gate lateness) are dropped from the front, or silent
// frames put there when negative; exactly `out_frames` frames result.
struct AlignedRender {
    std::vector<float> samples;
    std::int64_t offset = 0;
    std::uint64_t late = 0;
    std::uint64_t out_frames = 0;
};
[[nodiscard]] AlignedRender align_render(std::span<const float> samples, std::uint16_t channels,
                                         std::uint64_t frames, std::uint32_t sample_rate, double t_start,
                                         double t_end, double t_gate, std::uint32_t tap_latency);

// What a finished render take says about its own exactness.
struct RenderIntegrity {
    // The take's rate and the rate of the stream the render was set up on
    // (0: not known); a take at another rate was played by another stream.
    std::uint32_t take_rate = 0;
    std::uint32_t render_rate = 0;
    audio::RenderFault fault = audio::RenderFault::None;
    std::uint64_t fault_frame = 0;      // take frame of the faulty block
    // Take frame of the block where the render's automation came late.
    std::optional<std::uint64_t> automation_late_frame{};
    std::string dry_plugin_marker{};    // crash marker of the first plug-in that missed a block
    std::uint32_t tap_latency = 0;
    std::uint64_t gap_frames = 0;       // frames the recorder lost
    std::uint64_t late_frames = 0;      // frames the window opened after the range's start
    std::uint64_t covered_frames = 0;   // range frames the capture reaches
    std::uint64_t range_frames = 0;
};

// Why such a render is not exact (the failure message), or none. Pure.
[[nodiscard]] std::optional<std::string> render_inexact_reason(const RenderIntegrity& seen);

// Scales to a peak of -0.3 dBFS; silence and non-finite peaks stay as they
// are. Returns the gain applied (1 when none).
float normalize_samples(std::span<float> samples) noexcept;

// The part file an export is written to first: the extension replaced (or
// added) by "kv-part".
[[nodiscard]] std::filesystem::path export_part_path(const std::filesystem::path& path);

// Where the recorder stages an export's capture: beside the destination
// (so the temporary folder's space does not matter), under a part name of
// the render's own ("mix.take-7.kv-part" for mix.wav), so it never meets the
// part file of another export to the same path.
[[nodiscard]] std::filesystem::path export_capture_path(const std::filesystem::path& path, std::uint32_t render_id);

// Why a render failed whose capture could not be written to `folder` (the
// folder named, so the user knows which disk to look at).
[[nodiscard]] std::string captured_take_write_failure(const std::string& folder, std::string_view reason);

// How many seconds the per-render wait for a take gives the recorder.
inline constexpr int kRenderTakeWaitSecs = 60;

}  // namespace kv::server
