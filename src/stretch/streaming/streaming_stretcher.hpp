// The streaming stretcher: plays a warped, transposed clip block by block on
// the audio thread. It follows a warp map (which source frame lands on which
// output frame) and a transposition ratio. Each block runs hops that write
// stretched audio at the source's rate into an overlap-add ring, either by
// splicing source chunks (effective ratio within about 3.5 % of 1) or by a
// phase vocoder of 1024, 2048 or 4096 points chosen from the ratio, and then
// resamples that ring by the transposition ratio through a windowed sinc.
//
// Threads: built off the audio thread (everything is allocated and zeroed
// there); afterwards owned by one thread at a time, normally the audio
// thread, which resets, seeks and renders without allocating or locking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "stretch/fft/stretch_fft.hpp"
#include "stretch/vocoder/frame_steps.hpp"

namespace kv::stretch {

// One piece of a warp map, in frames at the source's sample rate.
struct WarpSegment {
    double target_start = 0.0;  // output frame where the segment begins (from the clip start)
    double source_start = 0.0;  // source frame heard at target_start
    double ratio = 1.0;         // output frames per source frame inside the segment
};

// A stretcher holds at most this many warp segments.
inline constexpr std::size_t kMaxWarpSegments = 512;

// Options shared by the stretchers of this library.
struct StretchConfig {
    std::optional<std::uint64_t> fixed_fft_size;  // absent: chosen from the ratio
    std::optional<std::vector<std::uint64_t>> transient_positions;  // offline vocoder only
    float lock_width = 3.0F;  // bins; below 0.5 counts as 0.5
    bool soft_lock = true;
    bool phase_diffusion = true;
    bool shorten_windows = false;  // offline vocoder only
};

inline constexpr std::size_t kStretchMaxChannels = 2;
inline constexpr std::size_t kHistoryFrames = 580;
inline constexpr std::size_t kHistoryContext = 32;  // frames of left context kept for the resampler
inline constexpr std::size_t kTransferFrames = 512;
inline constexpr std::size_t kSincTableEntries = 1025;  // 8 zero crossings, 128 entries each
inline constexpr std::size_t kResampleTaps = 66;

struct StreamingStretcher {
    // Source: per channel, L samples then max_fft_size mirror frames. The
    // samples are shared by copies of the stretcher (a second stream of the
    // same clip costs its state, not another copy of the audio).
    std::shared_ptr<const std::array<std::vector<float>, kStretchMaxChannels>> source_store;
    std::array<std::span<const float>, kStretchMaxChannels> source;
    std::uint64_t source_len = 0;
    std::uint64_t channels = 1;

    // Resolutions: periodic Hann windows and real FFT plans per size.
    std::vector<std::uint64_t> sizes;  // 1024, 2048, 4096 (or the one fixed size)
    std::vector<std::vector<float>> windows;
    std::vector<StretchFftPlan> fft_plans;
    std::uint64_t max_fft_size = 4096;
    bool fixed_size = false;
    std::uint64_t fft_size = 2048;
    std::uint64_t half_size = 1024;
    std::uint64_t hop = 256;
    std::uint64_t resolution = 1;
    bool time_domain = true;

    // Spectral state (B = max_fft_size/2 + 1 bins).
    std::vector<float> prev_phase, synth_phase, prev_magnitude, expected_advance;
    std::vector<float> frame;  // max_fft_size
    std::array<std::vector<float>, kStretchMaxChannels> spectrum_re, spectrum_im;
    std::vector<float> reference_re, reference_im, magnitude, analysis_phase, true_advance, flux;
    std::vector<float> rotation_cos, rotation_sin;
    std::vector<std::size_t> peaks;
    PhaseDiffuser diffuser;
    float lock_sharpness = 1.0F / 9.0F;
    bool soft_lock = true;
    bool phase_diffusion = true;
    float transient_average = 0.0F;
    std::uint32_t hops_since_transient = 3;
    bool first_frame = true;
    bool first_chunk = true;

    // Source position.
    double source_pos = 0.0;  // used only without warp segments
    std::int64_t last_analysis_pos = 0;  // negative while a vocoder pre-rolls before the clip start
    bool finished = false;

    // Overlap-add output ring, indexed by absolute frame modulo ring_len.
    std::array<std::vector<float>, kStretchMaxChannels> ring;
    std::vector<float> norm;
    std::uint64_t ring_len = 16384;
    std::uint64_t write_pos = 0;
    std::uint64_t final_pos = 0;
    std::uint64_t read_pos = 0;
    float norm_floor = 0.45F;

    // Warp map.
    std::vector<WarpSegment> segments;  // kMaxWarpSegments slots
    std::uint64_t segment_count = 0;
    double produced = 0.0;  // output frames delivered since construction, reset or seek

    // Transposition (output pitch / source pitch).
    double pitch_target = 1.0;
    double pitch_current = 1.0;
    double pitch_start = 1.0;
    double pitch_step = 0.0;

    // Resampler.
    std::array<std::vector<float>, kStretchMaxChannels> transfer;  // kTransferFrames each
    std::uint64_t transfer_count = 0;
    std::uint64_t transfer_read = 0;
    std::array<std::vector<float>, kStretchMaxChannels> history;  // kHistoryFrames each
    std::uint64_t history_fill = kHistoryContext;
    double history_pos = static_cast<double>(kHistoryContext);
    std::vector<float> taps;        // kResampleTaps
    std::vector<float> sinc_table;  // kSincTableEntries
};

// Builds a stretcher over `channels` (1 or 2) sample lists; the first list's
// length is the source length. Any non-real-time thread; allocates. A fixed
// FFT size that is not a power of two of at least 2 aborts.
[[nodiscard]] StreamingStretcher new_streaming_stretcher(std::span<const std::vector<float>> channel_samples,
                                                         std::size_t channels, const StretchConfig& config);

// Copies a warp map into the fixed segment storage (sorted by target_start).
// More than kMaxWarpSegments aborts: callers refuse such maps first. Not on
// the audio thread.
void set_warp_segments(StreamingStretcher& s, std::span<const WarpSegment> segments);

// Back to the clip start without reallocating; the transposition jumps to
// its clamped target with no slew pending. Real-time safe.
void reset_streaming_stretcher(StreamingStretcher& s) noexcept;

// A reset that places the stream `output_frame` frames into the clip, so
// the next frame rendered is the one heard there. Real-time safe.
void seek_streaming_stretcher(StreamingStretcher& s, double output_frame) noexcept;

// The warp time map. Effective ratio (stretcher-output frames per source
// frame, transposition included) at the frames produced so far, and the
// source position heard at output time `t`. Real-time safe.
[[nodiscard]] double current_stretch_ratio(const StreamingStretcher& s) noexcept;
[[nodiscard]] double source_position_at(const StreamingStretcher& s, double t) noexcept;

// Advances the stream by one splice or one vocoder frame. Audio thread.
void streaming_stretch_hop(StreamingStretcher& s) noexcept;

// Renders left.size() frames into `left` (and `right` when channel_count is
// not 1; it must be as long). Returns the frames that carry source audio;
// fewer than asked once the source has ended, with silence after them.
// Audio thread; never allocates.
std::uint64_t process_streaming_stretch(StreamingStretcher& s, std::span<float> left, std::span<float> right,
                                        std::size_t channel_count) noexcept;

}  // namespace kv::stretch
