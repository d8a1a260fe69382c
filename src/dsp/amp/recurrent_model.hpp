// The recurrent amplifier models: a stack of LSTM or GRU layers, a linear
// head on the last hidden state and a scaled copy of the dry input.
//
// Models are built from one flat weight list (its order is the model file
// reader's) on a set-up thread, which may allocate; a step runs on the audio
// thread and allocates nothing. The recurrent state lives as long as the
// model; a rest brings it back to the model file's initial state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kv::dsp {

struct RecurrentConfig {
    std::uint64_t input_size = 1;
    std::uint64_t hidden_size = 0;  // H
    std::uint64_t num_layers = 0;   // L
    float skip = 0.0f;              // weight of the dry input added to the output
};

// Gate row blocks of H rows: input, forget, cell candidate, output. The
// 4H rows of (n + H) weights (input weights first in each row) are stored
// in the blocked layout of detail::block_rows, so a step's products run
// over contiguous memory; bias and gates are padded to whole blocks.
struct LstmLayer {
    std::vector<float> weights;  // block_rows(4H rows, n + H columns)
    std::vector<float> bias;     // padded 4H
    std::vector<float> xh;       // layer input (n) then hidden state (H, padded to a multiple of 4)
    std::vector<float> cell;     // H, padded to a multiple of 4
    std::vector<float> gates;    // padded 4H scratch, 4 more
    std::vector<float> hidden0;  // H: the initial states from the file, for a rest
    std::vector<float> cell0;    // H
    std::size_t input_size = 0;  // n
    std::size_t hidden_size = 0;
};

struct LstmModel {
    std::vector<LstmLayer> layers;
    std::vector<float> head_weights;  // H
    std::vector<float> scratch;       // max(H, input_size)
    float head_bias = 0.0f;
    float skip = 0.0f;
};

// Gate row blocks of H rows: reset, update, new; weights, biases and
// scratch laid out as the LSTM's.
struct GruLayer {
    std::vector<float> weights;  // block_rows(3H rows, n + H columns)
    std::vector<float> bias_ih;  // padded 3H
    std::vector<float> bias_hh;  // padded 3H
    std::vector<float> layer_input;  // n
    std::vector<float> hidden;       // H, from zero
    std::vector<float> hidden_next;  // H
    std::vector<float> gi, gh;       // padded 3H scratch each (gi 4 more)
    std::size_t input_size = 0;
    std::size_t hidden_size = 0;
};

struct GruModel {
    std::vector<GruLayer> layers;
    std::vector<float> head_weights;
    std::vector<float> scratch;
    float head_bias = 0.0f;
    float skip = 0.0f;
};

// Weight counts of the flat lists; nothing when the arithmetic overflows.
[[nodiscard]] std::optional<std::uint64_t> lstm_weight_count(const RecurrentConfig& config) noexcept;
[[nodiscard]] std::optional<std::uint64_t> gru_weight_count(const RecurrentConfig& config) noexcept;

// Nothing when L or H is 0, the first layer expects other than one input
// (the step feeds one value), the count differs, or a weight is not finite
// (it would poison the never-reset state). Set-up threads; allocates.
[[nodiscard]] std::optional<LstmModel> build_lstm_model(const RecurrentConfig& config, std::span<const float> weights);
[[nodiscard]] std::optional<GruModel> build_gru_model(const RecurrentConfig& config, std::span<const float> weights);

// One model-rate sample. Audio thread; allocates nothing.
[[nodiscard]] float lstm_step(LstmModel& model, float x) noexcept;
[[nodiscard]] float gru_step(GruModel& model, float x) noexcept;

// The state of the model as built (the file's initial states; zero for the
// GRU). Audio thread; allocates nothing.
void rest_lstm_model(LstmModel& model) noexcept;
void rest_gru_model(GruModel& model) noexcept;

}  // namespace kv::dsp
