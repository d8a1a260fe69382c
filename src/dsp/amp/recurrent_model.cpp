#include "dsp/amp/recurrent_model.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/amp/model_math.hpp"
#include "dsp/amp/model_sizes.hpp"

namespace kv::dsp {

namespace {

using detail::CheckedSize;
using detail::padded_rows;
using detail::sized;

std::vector<float> padded(std::span<const float> v, std::size_t rows) {
    std::vector<float> out(padded_rows(rows), 0.0f);
    std::copy(v.begin(), v.end(), out.begin());
    return out;
}

// Sum over layers of gates·H·(n_l + H) + per_layer·H, plus H + 1.
std::optional<std::uint64_t> recurrent_count(const RecurrentConfig& c, std::uint64_t gates,
                                             std::uint64_t per_layer) noexcept {
    if (c.num_layers == 0 || c.hidden_size == 0) return std::nullopt;
    const CheckedSize h = sized(c.hidden_size);
    const CheckedSize first = sized(gates) * h * (sized(c.input_size) + h) + sized(per_layer) * h;
    const CheckedSize later = sized(gates) * h * (h + h) + sized(per_layer) * h;
    const CheckedSize total = first + later * sized(c.num_layers - 1) + h + sized(1);
    if (total.overflow) return std::nullopt;
    return total.value;
}

// A cursor over the flat list; the count was checked before.
struct Cursor {
    std::span<const float> w;
    std::size_t at = 0;
    std::span<const float> take(std::size_t n) noexcept {
        auto s = w.subspan(at, n);
        at += n;
        return s;
    }
};

constexpr std::size_t padded4(std::size_t n) noexcept { return (n + 3) / 4 * 4; }

bool buildable(const RecurrentConfig& c, std::span<const float> weights, std::optional<std::uint64_t> count) noexcept {
    return count && c.input_size == 1 && *count == weights.size() && detail::all_finite(weights);
}

// The output head after the last layer (its weights and bias), the scratch
// the layers hand their outputs through, and the skip gain; the same for
// both cell kinds.
template <class Model>
void take_head(Model& m, Cursor& cur, const RecurrentConfig& config, std::size_t h) {
    auto head = cur.take(h);
    m.head_weights.assign(head.begin(), head.end());
    m.head_bias = cur.take(1)[0];
    m.scratch.assign(std::max<std::size_t>(h, config.input_size), 0.0f);
    m.skip = config.skip;
}

// The head over the last layer's output in the scratch, plus the skipped
// input.
template <class Model>
float head_output(const Model& m, float x) noexcept {
    float y = m.head_bias;
    for (std::size_t k = 0; k < m.head_weights.size(); ++k) y += m.head_weights[k] * m.scratch[k];
    return m.skip * x + y;
}

// The layers of either cell kind in the flat list's order: each layer's
// gate weights over its input and hidden state, then what `rest` takes for
// the cell kind (biases, initial states, scratch), then the head.
template <class Model, class Rest>
std::optional<Model> build_model(const RecurrentConfig& config, std::span<const float> weights,
                                 std::optional<std::uint64_t> count, std::size_t gates, Rest rest) {
    if (!buildable(config, weights, count)) return std::nullopt;
    const std::size_t h = config.hidden_size;
    Model m;
    Cursor cur{weights};
    m.layers.resize(config.num_layers);
    for (std::size_t l = 0; l < m.layers.size(); ++l) {
        auto& layer = m.layers[l];
        const std::size_t n = l == 0 ? config.input_size : h;
        layer.input_size = n;
        layer.hidden_size = h;
        layer.weights = detail::block_rows(cur.take(gates * h * (n + h)), gates * h, n + h);
        rest(layer, cur, n, h);
    }
    take_head(m, cur, config, h);
    return m;
}

}  // namespace

std::optional<std::uint64_t> lstm_weight_count(const RecurrentConfig& config) noexcept {
    return recurrent_count(config, 4, 4 + 2);
}

std::optional<std::uint64_t> gru_weight_count(const RecurrentConfig& config) noexcept {
    return recurrent_count(config, 3, 3 + 3);
}

std::optional<LstmModel> build_lstm_model(const RecurrentConfig& config, std::span<const float> weights) {
    return build_model<LstmModel>(config, weights, lstm_weight_count(config), 4,
                                  [](LstmLayer& layer, Cursor& cur, std::size_t n, std::size_t h) {
        layer.bias = padded(cur.take(4 * h), 4 * h);
        layer.xh.assign(n + padded4(h), 0.0f);
        auto h0 = cur.take(h);
        std::copy(h0.begin(), h0.end(), layer.xh.begin() + static_cast<std::ptrdiff_t>(n));
        layer.hidden0.assign(h0.begin(), h0.end());
        auto c0 = cur.take(h);
        layer.cell0.assign(c0.begin(), c0.end());
        layer.cell.assign(padded4(h), 0.0f);
        std::copy(c0.begin(), c0.end(), layer.cell.begin());
        // Room past the gates for the cell pass's last vector.
        layer.gates.assign(padded_rows(4 * h) + 4, 0.0f);
    });
}

std::optional<GruModel> build_gru_model(const RecurrentConfig& config, std::span<const float> weights) {
    return build_model<GruModel>(config, weights, gru_weight_count(config), 3,
                                 [](GruLayer& layer, Cursor& cur, std::size_t n, std::size_t h) {
        layer.bias_ih = padded(cur.take(3 * h), 3 * h);
        layer.bias_hh = padded(cur.take(3 * h), 3 * h);
        layer.layer_input.assign(n, 0.0f);
        layer.hidden.assign(h, 0.0f);
        layer.hidden_next.assign(h, 0.0f);
        // Room past the products for the padded runs over the new gate.
        layer.gi.assign(padded_rows(3 * h) + 4, 0.0f);
        layer.gh.assign(padded_rows(3 * h), 0.0f);
    });
}

float lstm_step(LstmModel& m, float x) noexcept {
    m.scratch[0] = x;
    std::size_t width = 1;
    for (LstmLayer& layer : m.layers) {
        const std::size_t n = layer.input_size;
        const std::size_t h = layer.hidden_size;
        float* g = layer.gates.data();
        std::copy_n(m.scratch.begin(), width, layer.xh.begin());
        // Every gate reads the previous hidden state before any of it changes.
        detail::blocked_product(layer.weights.data(), 4 * h, n + h, 0, n + h, layer.xh.data(), layer.bias.data(), g);
        detail::lstm_gate_run(g, h);
        detail::lstm_cell_run(g, layer.cell.data(), layer.xh.data() + n, h);
        std::copy_n(layer.xh.begin() + static_cast<std::ptrdiff_t>(n), h, m.scratch.begin());
        width = h;
    }
    return head_output(m, x);
}

float gru_step(GruModel& m, float x) noexcept {
    m.scratch[0] = x;
    std::size_t width = 1;
    for (GruLayer& layer : m.layers) {
        const std::size_t n = layer.input_size;
        const std::size_t h = layer.hidden_size;
        const std::size_t cols = n + h;
        std::copy_n(m.scratch.begin(), width, layer.layer_input.begin());
        float* gi = layer.gi.data();
        float* gh = layer.gh.data();
        detail::blocked_product(layer.weights.data(), 3 * h, cols, 0, n, layer.layer_input.data(),
                                layer.bias_ih.data(), gi);
        detail::blocked_product(layer.weights.data(), 3 * h, cols, n, cols, layer.hidden.data(), layer.bias_hh.data(),
                                gh);
        // Reset and update gates; the reset gate then scales the new gate's
        // hidden term before its tanh.
        for (std::size_t k = 0; k < 2 * h; ++k) gi[k] += gh[k];
        detail::sigmoid_run_padded(gi, 2 * h);
        for (std::size_t k = 0; k < h; ++k) gi[2 * h + k] += gi[k] * gh[2 * h + k];
        detail::tanh_run_padded(gi + 2 * h, h);
        for (std::size_t k = 0; k < h; ++k) {
            const float z = gi[h + k];
            layer.hidden_next[k] = z * layer.hidden[k] + (1.0f - z) * gi[2 * h + k];
        }
        std::copy(layer.hidden_next.begin(), layer.hidden_next.end(), layer.hidden.begin());
        std::copy(layer.hidden.begin(), layer.hidden.end(), m.scratch.begin());
        width = h;
    }
    return head_output(m, x);
}

void rest_lstm_model(LstmModel& m) noexcept {
    for (LstmLayer& layer : m.layers) {
        std::fill(layer.xh.begin(), layer.xh.end(), 0.0f);
        std::copy(layer.hidden0.begin(), layer.hidden0.end(),
                  layer.xh.begin() + static_cast<std::ptrdiff_t>(layer.input_size));
        std::fill(layer.cell.begin(), layer.cell.end(), 0.0f);
        std::copy(layer.cell0.begin(), layer.cell0.end(), layer.cell.begin());
        std::fill(layer.gates.begin(), layer.gates.end(), 0.0f);
    }
    std::fill(m.scratch.begin(), m.scratch.end(), 0.0f);
}

void rest_gru_model(GruModel& m) noexcept {
    for (GruLayer& layer : m.layers) {
        for (std::vector<float>* v : {&layer.layer_input, &layer.hidden, &layer.hidden_next, &layer.gi, &layer.gh}) {
            std::fill(v->begin(), v->end(), 0.0f);
        }
    }
    std::fill(m.scratch.begin(), m.scratch.end(), 0.0f);
}

}  // namespace kv::dsp
