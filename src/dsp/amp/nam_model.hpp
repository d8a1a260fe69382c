// The shell around a neural amplifier model: its training rate and loudness,
// and the resampling bridge that runs it inside a stream of another rate
// (host rate → model rate, one model step per model-rate sample, back to the
// host rate) with a fixed latency that the chain reports.
//
// Built by the model file reader off the audio thread; stepped, and its
// bridge reset or re-tabled for a new host rate, on the audio thread without
// allocation. Owned by one amplifier slot; released off the audio thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <variant>

#include "dsp/amp/recurrent_model.hpp"
#include "dsp/amp/wavenet_model.hpp"

namespace kv::dsp {

inline constexpr std::size_t kNamTableSize = 8192;  // 256 phases of 32 taps
inline constexpr std::size_t kNamRing = 64;
// Host samples the block entry converts at a time, and the model samples
// such a run can ask for (at most 16 per host sample).
inline constexpr std::size_t kNamChunk = 128;
inline constexpr std::size_t kNamChunkSteps = 16 * kNamChunk;

using NamNetwork = std::variant<LstmModel, GruModel, WaveNetModel>;

struct NamModel {
    std::array<float, kNamTableSize> input_table{};   // host rate → model rate
    std::array<float, kNamTableSize> output_table{};  // model rate → host rate
    double ratio = 1.0;          // model rate / host rate
    double inverse_ratio = 1.0;
    std::array<float, kNamRing> input_ring{};
    std::int64_t input_count = 0;
    std::array<float, kNamRing> output_ring{};
    std::int64_t output_count = 0;
    double input_position = 0.0;   // in host samples, of the next model-rate sample
    double output_position = 0.0;  // in model outputs, of the next host-rate output
    std::int64_t warmup = 0;       // host samples written before the bridge returns anything but 0
    std::uint32_t host_rate = 0;   // 0: the first call sets the bridge
    bool resampling = false;
    NamNetwork network;
    // Block-entry scratch: the rings' last kNamRing values unrolled ahead of
    // a run's new ones, the network's inputs, and each interpolation's
    // table row and first sample.
    std::array<float, kNamRing + kNamChunk> input_line{};
    std::array<float, kNamChunkSteps> step_inputs{};
    std::array<float, kNamRing + kNamChunkSteps> output_line{};
    std::array<std::int32_t, kNamChunkSteps> tap_phase{};
    std::array<std::int32_t, kNamChunkSteps> tap_start{};
    std::array<std::int32_t, kNamChunk> out_phase{};
    std::array<std::int32_t, kNamChunk> out_start{};
    float sample_rate = 48000.0f;
    float loudness = -18.0f;
};

// The shell with its bridge unset. Set-up threads; allocates.
[[nodiscard]] std::unique_ptr<NamModel> new_nam_model(NamNetwork network, float sample_rate, float loudness);

// One model-rate sample through the network. Audio thread.
[[nodiscard]] float nam_model_step(NamModel& nam, float x) noexcept;

// n model-rate samples through the network, in order. Audio thread.
void nam_model_steps(NamModel& nam, const float* x, float* y, std::size_t n) noexcept;

// Sets the bridge for a host rate (Hz); returns at once when it is the rate
// already set. A new rate resets the bridge and rebuilds both tables in
// place. Any thread that owns the model; allocates nothing.
void nam_set_host_rate(NamModel& nam, float host_rate) noexcept;

// The model as built and set for its host rate: the network's state as
// the file gives it, the bridge's rings, positions and warm-up from the
// start, its tables kept. Audio thread; allocates nothing.
void rest_nam_model(NamModel& nam) noexcept;

// One host-rate sample in, one out. Audio thread; allocates nothing.
[[nodiscard]] float nam_process_sample(NamModel& nam, float x, float host_rate) noexcept;

// n host-rate samples in, n out: exactly what n calls of
// nam_process_sample give (the two may be mixed on one model), with the
// interpolations of a run of samples computed side by side. Audio thread;
// allocates nothing.
void nam_process_block(NamModel& nam, const float* x, float* y, std::size_t n, float host_rate) noexcept;

// The bridge's latency in host samples from the rates alone; 0 without a
// model or when the model runs directly at the host rate.
[[nodiscard]] std::uint32_t nam_latency_samples(const NamModel* nam, float host_rate) noexcept;

// One windowed-sinc interpolation table (256 phases × 32 taps).
void build_sinc_table(std::array<float, kNamTableSize>& table, double cutoff) noexcept;

}  // namespace kv::dsp
