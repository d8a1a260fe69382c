/*
 * Checks a network configuration, loads its flat weight list into layer arrays, and runs the
 * network one sample at a time. The build vets the shape, totals the sizes, and only then reads
 * the weights through a cursor in one fixed order. A step feeds its sample to the first array as
 * input and condition; each array passes its last layer buffer on as the next input and its head
 * output as the start of the next head sum. Convolution histories and write indices carry state
 * between steps, so samples must arrive in order.
 */
#include "dsp/amp/wavenet_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/amp/model_math.hpp"
#include "dsp/amp/model_sizes.hpp"

namespace kv::dsp {

namespace {

using detail::CheckedSize;
using detail::sized;

// The shape checks of the build, and the limits of the step: it writes
// entry 0 of the first array's input and condition, reads a later array's
// input from the previous array's output and its condition from the first
// array's, so those widths must fit or the step would index out of bounds.
bool runnable(const WaveNetConfig& config) noexcept {
    // Must come first: the code below and sizes_of take front() of the list, which is undefined on
    // an empty vector.
    if (config.layer_arrays.empty()) return false;
    const LayerArrayConfig& first = config.layer_arrays.front();
    if (first.input_size == 0 || first.condition_size == 0) return false;
    for (std::size_t a = 0; a < config.layer_arrays.size(); ++a) {
        const LayerArrayConfig& la = config.layer_arrays[a];
        if (la.dilations.empty() || la.kernel_sizes.size() != la.dilations.size()) return false;
        if (la.channels == 0 || la.bottleneck == 0 || la.head_size == 0 || la.head_kernel_size == 0) return false;
        // With both widths equal, each activation has its own slot in the head buffer, which is
        // `channels` wide.
        if (la.bottleneck != la.channels) return false;
        // sizes_of and read_conv both compute kernel − 1 in unsigned arithmetic, which would wrap
        // for a kernel of 0.
        for (std::size_t i = 0; i < la.dilations.size(); ++i)
            if (la.kernel_sizes[i] == 0 || la.dilations[i] == 0) return false;
        if (a > 0) {
            const LayerArrayConfig& prev = config.layer_arrays[a - 1];
            // The previous head writes head_size values into the very buffer this array adds its
            // activations to, so the two widths must agree.
            if (la.channels != prev.head_size) return false;
            // Narrower is allowed, since an array reads just the leading entries: after an array
            // of 8 channels, an input_size of 4 uses entries 0 to 3.
            if (la.input_size > prev.channels || la.condition_size > first.condition_size) return false;
        }
    }
    return true;
}

// Weights of the flat list (without the head-scale value) and every float
// the model holds, both checked for overflow.
struct Sizes {
    CheckedSize weights;
    CheckedSize floats;
};

// Needs a configuration that passed runnable. The terms must mirror what the build reads and
// allocates, so a new buffer or weight there needs its term here. Example: one ungated layer with
// 4 channels, kernel 3, dilation 2, input, condition and head size 1, head kernel 1 and no head
// bias takes 4 for the rechannel, 48 + 4 + 4 + 16 + 4 for the layer and 4 for the head, 84 weights
// in all.
Sizes sizes_of(const WaveNetConfig& config) noexcept {
    Sizes s;
    const auto& first = config.layer_arrays.front();
    s.floats = sized(first.condition_size) + sized(first.input_size);
    for (const LayerArrayConfig& la : config.layer_arrays) {
        const CheckedSize c = sized(la.channels);
        // Gating doubles the convolution and mixin outputs: one half is the signal, the other its
        // gate.
        const CheckedSize g = sized(la.bottleneck) * sized(la.gated ? 2 : 1);
        const CheckedSize cond = sized(la.condition_size);
        CheckedSize w = c * sized(la.input_size);
        CheckedSize scratch = c * sized(la.dilations.size() + 1) + c + c;  // layer buffers, head in, array out
        for (std::size_t i = 0; i < la.dilations.size(); ++i) {
            const CheckedSize k = sized(la.kernel_sizes[i]);
            // In order: convolution weights and bias, mixin, 1x1 weights and bias.
            w = w + g * c * k + g + cond * g + c * sized(la.bottleneck) + c;
            // The frames a convolution keeps: kernel 3 with dilation 2 reaches 4 frames back, so
            // with the current one it holds 5.
            const CheckedSize history = sized(la.dilations[i]) * sized(la.kernel_sizes[i] - 1) + sized(1);
            scratch = scratch + history * c + g + sized(la.bottleneck) + c;
        }
        const CheckedSize hs = sized(la.head_size);
        w = w + hs * c * sized(la.head_kernel_size) + (la.head_bias ? hs : sized(0));
        // The head has dilation 1, so its history is head_kernel_size frames; hs is the buffer its
        // output lands in.
        scratch = scratch + sized(la.head_kernel_size) * c + hs;
        s.weights = s.weights + w;
        s.floats = s.floats + w + scratch;
    }
    return s;
}

// Reads the weight list front to back. next() does no bounds check; the build's exact comparison
// of the list length with the computed count is what keeps it inside the span.
struct WavenetModelCursor {
    std::span<const float> w;
    std::size_t at = 0;
    float next() noexcept { return w[at++]; }
};

// Arriving ordered by output then input: stored input-major.
void read_1x1(WavenetModelCursor& cur, std::vector<float>& dst, std::size_t inputs, std::size_t outputs) {
    dst.assign(inputs * outputs, 0.0f);
    for (std::size_t o = 0; o < outputs; ++o)
        for (std::size_t i = 0; i < inputs; ++i) dst[i * outputs + o] = cur.next();
}

// Replaces the contents of dst with the next n values of the list.
void read_bias(WavenetModelCursor& cur, std::vector<float>& dst, std::size_t n) {
    dst.resize(n);
    for (float& v : dst) v = cur.next();
}

// Arriving ordered by output, input, tap: tap t of k meets the frame
// (k − 1 − t)·dilation back, so it goes to block k − 1 − t.
Conv1d read_conv(WavenetModelCursor& cur, std::size_t inputs, std::size_t outputs, std::size_t k, std::size_t d, bool bias) {
    // Weights are consumed before the bias. Block 0 meets the newest frame: with k = 3, tap 0 is
    // stored in block 2 and tap 2 in block 0.
    Conv1d conv;
    conv.inputs = inputs;
    conv.outputs = outputs;
    conv.kernel_size = k;
    conv.dilation = d;
    conv.history_len = d * (k - 1) + 1;
    conv.weights.assign(k * inputs * outputs, 0.0f);
    for (std::size_t o = 0; o < outputs; ++o)
        for (std::size_t i = 0; i < inputs; ++i)
            for (std::size_t t = 0; t < k; ++t) conv.weights[(k - 1 - t) * inputs * outputs + i * outputs + o] = cur.next();
    if (bias) read_bias(cur, conv.bias, outputs);
    conv.history.assign(conv.history_len * inputs, 0.0f);
    return conv;
}

// Runs one sample through an array. head_in arrives already holding the running head sum (zeros
// for the first array, the previous head's output later) and each layer adds to it before the head
// convolution reads it. The residual path goes through layer_buffers, where layer i reads buffer i
// and writes buffer i + 1.
void process_layer_array(LayerArray& array, std::span<const float> input, std::span<const float> condition,
                         std::span<float> head_in, std::span<float> head_out, std::span<float> array_out) noexcept {
    std::vector<float>& first = array.layer_buffers[0];
    // matvec_accumulate adds to its output, so the buffer must be cleared or the previous sample
    // would leak in.
    std::fill(first.begin(), first.end(), 0.0f);
    matvec_accumulate(array.rechannel.weights, input.first(array.input_size), first);
    for (std::size_t i = 0; i < array.layers.size(); ++i) {
        WaveNetLayer& layer = array.layers[i];
        const std::vector<float>& src = array.layer_buffers[i];
        // This overwrites z with bias plus convolution, so the mixin has to be added after it.
        conv1d_step(layer.conv, src, layer.z);
        matvec_accumulate(layer.mixin, condition.first(layer.condition_size), layer.z);
        const std::size_t b = layer.bottleneck;
        float* act = layer.activated.data();
        // Just the first b entries are the signal; when gated, entries b to 2b − 1 stay in z as
        // the gate.
        std::copy_n(layer.z.begin(), b, act);
        // The two costly activations over the whole run at once.
        if (layer.activation == Activation::Tanh) {
            detail::tanh_run(act, b);
        } else if (layer.activation == Activation::Sigmoid) {
            detail::sigmoid_run(act, b);
        } else {
            for (std::size_t j = 0; j < b; ++j) act[j] = activate(layer.activation, act[j], layer.negative_slope);
        }
        if (layer.gated) {
            float* gate = layer.z.data() + b;
            // The gate goes through a sigmoid whatever the layer's activation is. Working in place
            // is fine because the next step rebuilds z.
            detail::sigmoid_run(gate, b);
            for (std::size_t j = 0; j < b; ++j) act[j] *= gate[j];
        }
        // The head takes the activation after gating but before the 1x1 projection.
        for (std::size_t j = 0; j < std::min(b, layer.channels); ++j) head_in[j] += layer.activated[j];
        // Copying the bias both resets the buffer and adds the bias; the build gives every 1x1 of
        // a layer a bias of `channels` values.
        std::copy(layer.conv1x1.bias.begin(), layer.conv1x1.bias.end(), layer.projected.begin());
        matvec_accumulate(layer.conv1x1.weights, layer.activated, layer.projected);
        std::vector<float>& dst = array.layer_buffers[i + 1];
        for (std::size_t j = 0; j < layer.channels; ++j) dst[j] = src[j] + layer.projected[j];
    }
    const std::vector<float>& last = array.layer_buffers.back();
    std::copy(last.begin(), last.end(), array_out.begin());
    // Runs after the layer loop, once head_in holds every layer's share.
    conv1d_step(array.head, head_in, head_out);
}

}  // namespace

// Returns the exact length the flat list must have, including the trailing head scale if the
// configuration asks for one. An overflow in the total float count also yields nothing, even if
// the weights alone would fit.
std::optional<std::uint64_t> wavenet_weight_count(const WaveNetConfig& config) noexcept {
    if (!runnable(config)) return std::nullopt;
    const Sizes s = sizes_of(config);
    const CheckedSize total = s.weights + sized(config.head_scale_in_weights ? 1 : 0);
    if (total.overflow || s.floats.overflow) return std::nullopt;
    return total.value;
}

std::optional<WaveNetModel> build_wavenet_model(const WaveNetConfig& config, std::span<const float> weights) {
    if (!runnable(config)) return std::nullopt;
    const Sizes s = sizes_of(config);
    const CheckedSize total = s.weights + sized(config.head_scale_in_weights ? 1 : 0);
    // The limit is tested before anything is allocated, so an oversized configuration costs no
    // memory.
    if (total.overflow || s.floats.overflow || s.floats.value > detail::kModelMaxFloats) return std::nullopt;
    // An exact match is required: a short list would run the cursor past its end, a long one would
    // mean the layout differs.
    if (total.value != weights.size() || !detail::all_finite(weights)) return std::nullopt;

    WaveNetModel m;
    // From here the order of the reads is the list format: per array the rechannel, then each
    // layer's convolution, mixin and 1x1, then the head, and last the optional head scale.
    // Swapping two reads would still pass the count check but load wrong weights.
    WavenetModelCursor cur{weights};
    const std::size_t arrays = config.layer_arrays.size();
    m.arrays.resize(arrays);
    m.head_buffers.resize(arrays + 1);
    m.array_outputs.resize(arrays);
    for (std::size_t a = 0; a < arrays; ++a) {
        const LayerArrayConfig& la = config.layer_arrays[a];
        LayerArray& array = m.arrays[a];
        const std::size_t c = la.channels;
        const std::size_t b = la.bottleneck;
        const std::size_t g = la.gated ? 2 * b : b;
        array.input_size = la.input_size;
        array.channels = c;
        array.rechannel.inputs = la.input_size;
        array.rechannel.outputs = c;
        read_1x1(cur, array.rechannel.weights, la.input_size, c);
        array.layers.resize(la.dilations.size());
        for (std::size_t i = 0; i < la.dilations.size(); ++i) {
            WaveNetLayer& layer = array.layers[i];
            layer.conv = read_conv(cur, c, g, la.kernel_sizes[i], la.dilations[i], true);
            read_1x1(cur, layer.mixin, la.condition_size, g);
            layer.conv1x1.inputs = b;
            layer.conv1x1.outputs = c;
            read_1x1(cur, layer.conv1x1.weights, b, c);
            read_bias(cur, layer.conv1x1.bias, c);
            layer.z.assign(g, 0.0f);
            layer.activated.assign(b, 0.0f);
            layer.projected.assign(c, 0.0f);
            layer.activation = la.activation;
            layer.negative_slope = la.negative_slope;
            layer.condition_size = la.condition_size;
            layer.channels = c;
            layer.bottleneck = b;
            layer.gated = la.gated;
        }
        array.layer_buffers.assign(la.dilations.size() + 1, std::vector<float>(c, 0.0f));
        array.head = read_conv(cur, c, la.head_size, la.head_kernel_size, 1, la.head_bias);
        // Buffer a is the head input of array a and, for a > 0, also the head output of array a −
        // 1.
        m.head_buffers[a].assign(c, 0.0f);
        m.array_outputs[a].assign(c, 0.0f);
    }
    // The extra buffer past the last array receives the final head output.
    m.head_buffers[arrays].assign(config.layer_arrays.back().head_size, 0.0f);
    m.condition.assign(config.layer_arrays.front().condition_size, 0.0f);
    m.model_input.assign(config.layer_arrays.front().input_size, 0.0f);
    m.head_scale = config.head_scale_in_weights ? cur.next() : config.head_scale;
    return m;
}

// The matrix stride is out.size(), so callers must pass a span of exactly the matrix's output
// count; a longer one would misread the weights. With 11 outputs, the first loop handles 0 to 7
// and the tail 8 to 10.
void matvec_accumulate(std::span<const float> matrix, std::span<const float> vector, std::span<float> out) noexcept {
    const std::size_t n = out.size();
    const std::size_t inputs = vector.size();
    const float* w = matrix.data();
    const float* v = vector.data();
    float* o = out.data();
    // Input by input: each input value scales one contiguous run of output
    // weights; eight outputs are summed in registers at a time, each in the
    // order of the inputs.
    using v4f = float __attribute__((vector_size(16)));
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        v4f a0, a1;
        // memcpy loads and stores the vectors without requiring 16-byte alignment of the floats.
        std::memcpy(&a0, o + k, sizeof a0);
        std::memcpy(&a1, o + k + 4, sizeof a1);
        for (std::size_t c = 0; c < inputs; ++c) {
            const float s = v[c];
            const v4f sv = {s, s, s, s};
            v4f w0, w1;
            std::memcpy(&w0, w + c * n + k, sizeof w0);
            std::memcpy(&w1, w + c * n + k + 4, sizeof w1);
            a0 += w0 * sv;
            a1 += w1 * sv;
        }
        std::memcpy(o + k, &a0, sizeof a0);
        std::memcpy(o + k + 4, &a1, sizeof a1);
    }
    for (; k < n; ++k) {
        float acc = o[k];
        for (std::size_t c = 0; c < inputs; ++c) acc += v[c] * w[c * n + k];
        o[k] = acc;
    }
}

float activate(Activation a, float v, float negative_slope) noexcept {
    switch (a) {
        case Activation::Tanh: return detail::fast_tanh(v);
        case Activation::FastTanh: {
            // The clamp makes the rational curve meet its limits: at 3 it gives 3 · 36 / 108 = 1,
            // and beyond that it would keep growing.
            const float c = std::clamp(v, -3.0f, 3.0f);
            return c * (c * c + 27.0f) / (9.0f * c * c + 27.0f);
        }
        case Activation::ReLU: return v > 0.0f ? v : 0.0f;
        case Activation::Sigmoid: return detail::fast_sigmoid(v);
        case Activation::Hardtanh: return std::clamp(v, -1.0f, 1.0f);
        case Activation::Identity: return v;
        case Activation::LeakyReLU: return v >= 0.0f ? v : v * negative_slope;
    }
    // Reached just for a value outside the enumerators, which then passes through unchanged.
    return v;
}

void conv1d_step(Conv1d& conv, std::span<const float> frame, std::span<float> out) noexcept {
    const std::size_t hl = conv.history_len;
    // Advancing before the write leaves write_index on the newest frame, which the reads below
    // rely on.
    conv.write_index = (conv.write_index + 1) % hl;
    std::copy_n(frame.begin(), conv.inputs, conv.history.begin() + static_cast<std::ptrdiff_t>(conv.write_index * conv.inputs));
    if (conv.bias.empty()) {
        std::fill_n(out.begin(), conv.outputs, 0.0f);
    } else {
        std::copy(conv.bias.begin(), conv.bias.end(), out.begin());
    }
    const std::size_t block = conv.inputs * conv.outputs;
    for (std::size_t m = 0; m < conv.kernel_size; ++m) {
        // Adding hl before subtracting keeps the unsigned value from wrapping. With hl = 5,
        // dilation 2, kernel 3 and write_index 1, the blocks read slots 1, 4 and 2; slot 2 is the
        // oldest and the next to be overwritten.
        const std::size_t r = (conv.write_index + hl - (m * conv.dilation) % hl) % hl;
        matvec_accumulate(std::span<const float>(conv.weights).subspan(m * block, block),
                          std::span<const float>(conv.history).subspan(r * conv.inputs, conv.inputs),
                          out.first(conv.outputs));
    }
}

// Needs a built model, since entry 0 of several buffers is used unchecked. Condition and input
// entries past 0 are not written here and keep the zeros of the build.
float wavenet_step(WaveNetModel& m, float x) noexcept {
    m.condition[0] = x;
    m.model_input[0] = x;
    // Only the first head sum needs clearing; later buffers are overwritten by the previous
    // array's head.
    std::fill(m.head_buffers[0].begin(), m.head_buffers[0].end(), 0.0f);
    for (std::size_t a = 0; a < m.arrays.size(); ++a) {
        std::span<const float> input = a == 0 ? std::span<const float>(m.model_input) : m.array_outputs[a - 1];
        process_layer_array(m.arrays[a], input, m.condition, m.head_buffers[a], m.head_buffers[a + 1],
                            m.array_outputs[a]);
    }
    // If the last head has several outputs, just the first is heard.
    return m.head_buffers.back()[0] * m.head_scale;
}

namespace {

void zero_floats(std::vector<float>& v) noexcept { std::fill(v.begin(), v.end(), 0.0f); }

void rest_conv1d(Conv1d& conv) noexcept {
    zero_floats(conv.history);
    conv.write_index = 0;
}

}  // namespace

// Clears signal state but leaves weights, biases and the head scale alone, so the model can run on
// without a rebuild. No vector changes size.
void rest_wavenet_model(WaveNetModel& m) noexcept {
    for (LayerArray& array : m.arrays) {
        for (WaveNetLayer& layer : array.layers) {
            rest_conv1d(layer.conv);
            zero_floats(layer.z);
            zero_floats(layer.activated);
            zero_floats(layer.projected);
        }
        for (std::vector<float>& b : array.layer_buffers) zero_floats(b);
        rest_conv1d(array.head);
    }
    for (std::vector<float>& b : m.head_buffers) zero_floats(b);
    for (std::vector<float>& b : m.array_outputs) zero_floats(b);
    zero_floats(m.condition);
    zero_floats(m.model_input);
}

}  // namespace kv::dsp
