// The phase-analyser tap of a track's EQ and the spatial analysis worker
// "kv-spatial". The EQ pushes each stereo frame into the tap's ring while
// phase alignment or the view is on; every 10 ms the worker feeds a
// CoherenceAnalyzer per tap, publishes all-pass phase corrections on a
// bounded channel (capacity 4) that the audio thread polls between blocks,
// and, while someone watches, CoherenceFrames on a second bounded channel
// (capacity 2) for the /viz side. Neither side ever waits for the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/taps/tap_buffers.hpp"
#include "core/channel/bounded.hpp"
#include "core/channel/unbounded.hpp"
#include "dsp/analysis/coherence.hpp"

namespace kv::audio {

inline constexpr std::size_t kSpatialRingSamples = 4096;
inline constexpr std::size_t kSpatialCorrectionCapacity = 4;
inline constexpr std::size_t kSpatialFrameCapacity = 2;
inline constexpr std::size_t kSpatialBatchFrames = 2048;

using CoherenceFramePtr = std::unique_ptr<kv::dsp::CoherenceFrame>;

// The spatial tap shared by the dispatcher, the audio thread, the worker
// and the /viz side.
struct PhaseAnalyzerTap {
    explicit PhaseAnalyzerTap(float engine_rate);

    kv::core::BoundedSender<kv::dsp::PhaseCorrection> correction_sender;
    kv::core::BoundedSender<CoherenceFramePtr> frame_sender;
    kv::core::BoundedReceiver<kv::dsp::PhaseCorrection> correction_receiver;  // audio thread
    kv::core::BoundedReceiver<CoherenceFramePtr> frame_receiver;             // /viz side
    SampleRing ring{kSpatialRingSamples};  // interleaved: first, second, first, ...
    std::atomic<float> sample_rate;
    std::atomic<float> coherence_threshold{0.5F};
    std::atomic<float> level_floor_db{-80.0F};
    std::atomic<std::uint8_t> enabled{0};  // written by the audio thread
    std::atomic<std::uint8_t> view{0};     // set by the dispatcher
};

// Audio thread, per block before the EQ runs: the enabled flag (phase
// alignment on or the view set) and the block's rate; then at most one
// waiting correction. Never blocks or allocates.
[[nodiscard]] std::optional<kv::dsp::PhaseCorrection> prepare_spatial_tap_rt(PhaseAnalyzerTap& tap,
                                                                             bool phase_align_on,
                                                                             float rate) noexcept;
// Audio thread (the EQ), per stereo frame while the tap is enabled: pushes
// the pair whole or drops it whole.
void push_spatial_frame_rt(PhaseAnalyzerTap& tap, float first, float second) noexcept;

// The worker's state for one tap.
struct SpatialAnalyzer {
    kv::dsp::CoherenceAnalyzer analyzer;
    std::vector<float> first;   // 2048
    std::vector<float> second;  // 2048
    std::vector<float> read;    // 4096
    std::weak_ptr<PhaseAnalyzerTap> tap;
    float rate_seen = 0.0F;
    std::uint32_t last_frame_generation = UINT32_MAX;  // so the first request is served
    std::uint32_t correction_generation = 0;
};

[[nodiscard]] SpatialAnalyzer new_spatial_analyzer(const std::shared_ptr<PhaseAnalyzerTap>& tap);
// One worker step; false once the tap is gone. Allocates only the frames it sends.
bool step_spatial_analyzer(SpatialAnalyzer& a);

struct SpatialWorker {
    kv::core::UnboundedReceiver<std::weak_ptr<PhaseAnalyzerTap>> registrations;
    std::vector<SpatialAnalyzer> analyzers;
};
// Registrations, then every step. False once the channel is closed and the
// list empty.
bool spatial_worker_pass(SpatialWorker& worker);

// Starts "kv-spatial" and returns its registration sender; a thread that
// cannot start stops the program with "spawn kv-spatial worker".
[[nodiscard]] kv::core::UnboundedSender<std::weak_ptr<PhaseAnalyzerTap>> spawn_spatial_worker();

// Registers a new tap, starting the worker on first use (once per process).
void register_spatial_tap(const std::shared_ptr<PhaseAnalyzerTap>& tap);

}  // namespace kv::audio
