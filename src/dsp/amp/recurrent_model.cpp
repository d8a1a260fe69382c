#include "dsp/amp/recurrent_model.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/amp/model_sizes.hpp"

namespace kv::dsp {

namespace {

using detail::CheckedSize;
using detail::sized;

float sigmoid(float v) noexcept { return 1.0f / (1.0f + std::exp(-v)); }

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

bool buildable(const RecurrentConfig& c, std::span<const float> weights, std::optional<std::uint64_t> count) noexcept {
    return count && c.input_size == 1 && *count == weights.size() && detail::all_finite(weights);
}

}  // namespace

std::optional<std::uint64_t> lstm_weight_count(const RecurrentConfig& config) noexcept {
    return recurrent_count(config, 4, 4 + 2);
}

std::optional<std::uint64_t> gru_weight_count(const RecurrentConfig& config) noexcept {
    return recurrent_count(config, 3, 3 + 3);
}

std::optional<LstmModel> build_lstm_model(const RecurrentConfig& config, std::span<const float> weights) {
    if (!buildable(config, weights, lstm_weight_count(config))) return std::nullopt;
    const std::size_t h = config.hidden_size;
    LstmModel m;
    Cursor cur{weights};
    m.layers.resize(config.num_layers);
    for (std::size_t l = 0; l < m.layers.size(); ++l) {
        LstmLayer& layer = m.layers[l];
        const std::size_t n = l == 0 ? config.input_size : h;
        layer.input_size = n;
        layer.hidden_size = h;
        auto w = cur.take(4 * h * (n + h));
        layer.weights.assign(w.begin(), w.end());
        auto b = cur.take(4 * h);
        layer.bias.assign(b.begin(), b.end());
        layer.xh.assign(n + h, 0.0f);
        auto h0 = cur.take(h);
        std::copy(h0.begin(), h0.end(), layer.xh.begin() + static_cast<std::ptrdiff_t>(n));
        auto c0 = cur.take(h);
        layer.cell.assign(c0.begin(), c0.end());
        layer.gates.assign(4 * h, 0.0f);
    }
    auto head = cur.take(h);
    m.head_weights.assign(head.begin(), head.end());
    m.head_bias = cur.take(1)[0];
    m.scratch.assign(std::max<std::size_t>(h, config.input_size), 0.0f);
    m.skip = config.skip;
    return m;
}

std::optional<GruModel> build_gru_model(const RecurrentConfig& config, std::span<const float> weights) {
    if (!buildable(config, weights, gru_weight_count(config))) return std::nullopt;
    const std::size_t h = config.hidden_size;
    GruModel m;
    Cursor cur{weights};
    m.layers.resize(config.num_layers);
    for (std::size_t l = 0; l < m.layers.size(); ++l) {
        GruLayer& layer = m.layers[l];
        const std::size_t n = l == 0 ? config.input_size : h;
        layer.input_size = n;
        layer.hidden_size = h;
        auto w = cur.take(3 * h * (n + h));
        layer.weights.assign(w.begin(), w.end());
        auto bi = cur.take(3 * h);
        layer.bias_ih.assign(bi.begin(), bi.end());
        auto bh = cur.take(3 * h);
        layer.bias_hh.assign(bh.begin(), bh.end());
        layer.layer_input.assign(n, 0.0f);
        layer.hidden.assign(h, 0.0f);
        layer.hidden_next.assign(h, 0.0f);
        layer.gi.assign(3 * h, 0.0f);
        layer.gh.assign(3 * h, 0.0f);
    }
    auto head = cur.take(h);
    m.head_weights.assign(head.begin(), head.end());
    m.head_bias = cur.take(1)[0];
    m.scratch.assign(std::max<std::size_t>(h, config.input_size), 0.0f);
    m.skip = config.skip;
    return m;
}

float lstm_step(LstmModel& m, float x) noexcept {
    m.scratch[0] = x;
    std::size_t width = 1;
    for (LstmLayer& layer : m.layers) {
        const std::size_t n = layer.input_size;
        const std::size_t h = layer.hidden_size;
        const std::size_t cols = n + h;
        std::copy_n(m.scratch.begin(), width, layer.xh.begin());
        // Every gate reads the previous hidden state before any of it changes.
        for (std::size_t i = 0; i < 4 * h; ++i) {
            const float* row = layer.weights.data() + i * cols;
            float acc = layer.bias[i];
            for (std::size_t j = 0; j < cols; ++j) acc += row[j] * layer.xh[j];
            layer.gates[i] = acc;
        }
        for (std::size_t k = 0; k < h; ++k) {
            const float ig = sigmoid(layer.gates[k]);
            const float fg = sigmoid(layer.gates[h + k]);
            const float g = std::tanh(layer.gates[2 * h + k]);
            const float og = sigmoid(layer.gates[3 * h + k]);
            layer.cell[k] = fg * layer.cell[k] + ig * g;
            layer.xh[n + k] = og * std::tanh(layer.cell[k]);
        }
        std::copy_n(layer.xh.begin() + static_cast<std::ptrdiff_t>(n), h, m.scratch.begin());
        width = h;
    }
    float y = m.head_bias;
    for (std::size_t k = 0; k < m.head_weights.size(); ++k) y += m.head_weights[k] * m.scratch[k];
    return m.skip * x + y;
}

float gru_step(GruModel& m, float x) noexcept {
    m.scratch[0] = x;
    std::size_t width = 1;
    for (GruLayer& layer : m.layers) {
        const std::size_t n = layer.input_size;
        const std::size_t h = layer.hidden_size;
        const std::size_t cols = n + h;
        std::copy_n(m.scratch.begin(), width, layer.layer_input.begin());
        for (std::size_t i = 0; i < 3 * h; ++i) {
            const float* row = layer.weights.data() + i * cols;
            float gi = layer.bias_ih[i];
            for (std::size_t j = 0; j < n; ++j) gi += row[j] * layer.layer_input[j];
            float gh = layer.bias_hh[i];
            for (std::size_t j = 0; j < h; ++j) gh += row[n + j] * layer.hidden[j];
            layer.gi[i] = gi;
            layer.gh[i] = gh;
        }
        for (std::size_t k = 0; k < h; ++k) {
            const float r = sigmoid(layer.gi[k] + layer.gh[k]);
            const float z = sigmoid(layer.gi[h + k] + layer.gh[h + k]);
            const float c = std::tanh(layer.gi[2 * h + k] + r * layer.gh[2 * h + k]);
            layer.hidden_next[k] = z * layer.hidden[k] + (1.0f - z) * c;
        }
        std::copy(layer.hidden_next.begin(), layer.hidden_next.end(), layer.hidden.begin());
        std::copy(layer.hidden.begin(), layer.hidden.end(), m.scratch.begin());
        width = h;
    }
    float y = m.head_bias;
    for (std::size_t k = 0; k < m.head_weights.size(); ++k) y += m.head_weights[k] * m.scratch[k];
    return m.skip * x + y;
}

}  // namespace kv::dsp
