// The convolutional amplifier model: layer arrays of dilated causal
// convolutions with plain or gated activations, residual connections and a
// head path that collects every layer's activation, ending in one output
// sample times the head scale.
//
// Built from the flat weight list on a set-up thread (allocates); a step
// runs on the audio thread and allocates nothing. Convolution histories live
// as long as the model; only a rest clears them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kv::dsp {

enum class Activation : std::uint8_t { Tanh, FastTanh, ReLU, Sigmoid, Hardtanh, Identity, LeakyReLU };

struct LayerArrayConfig {
    std::vector<std::uint64_t> kernel_sizes;  // one per layer
    std::vector<std::uint64_t> dilations;     // one per layer
    Activation activation = Activation::Tanh;
    float negative_slope = 0.01f;  // LeakyReLU only
    std::uint64_t input_size = 1;
    std::uint64_t condition_size = 1;
    std::uint64_t channels = 1;
    std::uint64_t bottleneck = 1;
    std::uint64_t head_size = 1;
    std::uint64_t head_kernel_size = 1;
    bool gated = false;
    bool head_bias = false;
};

struct WaveNetConfig {
    std::vector<LayerArrayConfig> layer_arrays;
    float head_scale = 1.0f;
    bool head_scale_in_weights = false;  // the list ends with the head scale
};

// A dilated causal convolution; kernel 1 is the 1x1 form. Weights are k
// blocks stored input-major; block m meets the frame m·dilation samples back.
struct Conv1d {
    std::vector<float> weights;
    std::vector<float> bias;     // outputs, or empty
    std::vector<float> history;  // history_len frames of `inputs`
    std::size_t inputs = 0;
    std::size_t outputs = 0;
    std::size_t kernel_size = 1;
    std::size_t dilation = 1;
    std::size_t history_len = 1;  // dilation·(kernel_size − 1) + 1
    std::size_t write_index = 0;
};

struct Conv1x1 {
    std::vector<float> weights;  // inputs × outputs, input-major
    std::vector<float> bias;     // outputs, or empty
    std::size_t inputs = 0;
    std::size_t outputs = 0;
};

struct WaveNetLayer {
    Conv1d conv;               // channels → g (2·bottleneck when gated)
    std::vector<float> mixin;  // condition_size × g, input-major
    Conv1x1 conv1x1;           // bottleneck → channels
    std::vector<float> z, activated, projected;
    Activation activation = Activation::Tanh;
    float negative_slope = 0.01f;
    std::size_t condition_size = 0;
    std::size_t channels = 0;
    std::size_t bottleneck = 0;
    bool gated = false;
};

struct LayerArray {
    Conv1x1 rechannel;  // input_size → channels, no bias
    std::vector<WaveNetLayer> layers;
    std::vector<std::vector<float>> layer_buffers;  // layers + 1 of `channels`
    Conv1d head;  // channels → head_size; kernel 1 when the head is 1x1
    std::size_t input_size = 0;
    std::size_t channels = 0;
};

struct WaveNetModel {
    std::vector<LayerArray> arrays;
    std::vector<std::vector<float>> head_buffers;   // arrays + 1
    std::vector<std::vector<float>> array_outputs;  // arrays
    std::vector<float> condition;
    std::vector<float> model_input;
    float head_scale = 1.0f;
};

// Floats the built model would hold (weights, histories, scratch); nothing
// when a size is 0 where it must not be or the arithmetic overflows.
[[nodiscard]] std::optional<std::uint64_t> wavenet_weight_count(const WaveNetConfig& config) noexcept;

// Nothing for configurations the step cannot run (see the .cpp), a count
// that differs, a non-finite weight, or a model beyond 256 MiB. Set-up
// threads; allocates.
[[nodiscard]] std::optional<WaveNetModel> build_wavenet_model(const WaveNetConfig& config,
                                                              std::span<const float> weights);

// out[o] += Σ_c vector[c]·matrix[c·out.size() + o], inputs in order.
void matvec_accumulate(std::span<const float> matrix, std::span<const float> vector, std::span<float> out) noexcept;

[[nodiscard]] float activate(Activation a, float v, float negative_slope) noexcept;

// Pushes one frame and writes the `outputs` values of out.
void conv1d_step(Conv1d& conv, std::span<const float> frame, std::span<float> out) noexcept;

// One model-rate sample. Audio thread; allocates nothing.
[[nodiscard]] float wavenet_step(WaveNetModel& model, float x) noexcept;

// Every convolution history and scratch buffer back to zero, as built.
// Audio thread; allocates nothing.
void rest_wavenet_model(WaveNetModel& model) noexcept;

}  // namespace kv::dsp
