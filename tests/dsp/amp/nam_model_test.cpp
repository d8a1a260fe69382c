// The amplifier model reader and the three networks against small hand-made
// model files whose output the tests compute on their own (in double, from
// the networks' textbook definitions), and the resampling bridge.
#include "dsp/amp/nam_reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <deque>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/channel/alloc_probe.hpp"
#include "dsp/amp/bridge_taps.hpp"

namespace kv::dsp {
namespace {

using nlohmann::json;

std::vector<float> nam_model_seeded(std::size_t n, unsigned seed, float scale = 0.5f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

std::vector<float> signal(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.6f * std::sin(0.05f * i) + 0.3f * std::sin(0.31f * i + 1.0f);
    return v;
}

double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }

std::unique_ptr<NamModel> read(const json& doc) { return read_nam_model(doc.dump()); }

std::vector<float> run_direct(NamModel& m, const std::vector<float>& in) {
    std::vector<float> out;
    for (const float x : in) out.push_back(nam_model_step(m, x));
    return out;
}

// ---- LSTM ------------------------------------------------------------------

// One LSTM layer (input 1, hidden H) from the flat NAM order, in double.
std::vector<double> lstm_reference(const std::vector<float>& w, std::size_t h, const std::vector<float>& in) {
    const std::size_t cols = 1 + h;
    std::size_t at = 4 * h * cols;
    const float* b = &w[at];
    at += 4 * h;
    std::vector<double> hs(w.begin() + at, w.begin() + at + h);
    at += h;
    std::vector<double> cs(w.begin() + at, w.begin() + at + h);
    at += h;
    const float* head = &w[at];
    const double head_b = w[at + h];
    std::vector<double> out;
    for (const float x : in) {
        std::vector<double> g(4 * h);
        for (std::size_t r = 0; r < 4 * h; ++r) {
            double acc = b[r] + w[r * cols] * double{x};
            for (std::size_t j = 0; j < h; ++j) acc += w[r * cols + 1 + j] * hs[j];
            g[r] = acc;
        }
        for (std::size_t k = 0; k < h; ++k) {
            cs[k] = sig(g[h + k]) * cs[k] + sig(g[k]) * std::tanh(g[2 * h + k]);
            hs[k] = sig(g[3 * h + k]) * std::tanh(cs[k]);
        }
        double y = head_b;
        for (std::size_t k = 0; k < h; ++k) y += head[k] * hs[k];
        out.push_back(y);
    }
    return out;
}

TEST(AmpModel, LstmNamDocumentMatchesAnIndependentLstm) {
    const std::size_t h = 3;
    const std::vector<float> w = nam_model_seeded(4 * h * (1 + h) + 7 * h + 1, 7);  // h0 and c0 non-zero too
    const json doc = {{"architecture", "LSTM"},
                      {"config", {{"input_size", 1}, {"hidden_size", h}, {"num_layers", 1}}},
                      {"weights", w},
                      {"sample_rate", 48000}};
    auto m = read(doc);
    ASSERT_TRUE(m);
    ASSERT_TRUE(std::holds_alternative<LstmModel>(m->network));
    const auto in = signal(400);
    const auto want = lstm_reference(w, h, in);
    const auto got = run_direct(*m, in);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-5) << i;
    // h0 and c0 are used from the first step: silence gives a non-zero output.
    auto again = read(doc);
    EXPECT_NE(nam_model_step(*again, 0.0f), 0.0f);
}

// A capture-sized LSTM (40 hidden units, the gate rows in several blocks
// of the step's layout) against the same reference over a longer signal.
TEST(AmpModel, FortyUnitLstmMatchesTheReference) {
    const std::size_t h = 40;
    const std::vector<float> w = nam_model_seeded(4 * h * (1 + h) + 7 * h + 1, 8, 0.2f);
    const json doc = {{"architecture", "LSTM"},
                      {"config", {{"input_size", 1}, {"hidden_size", h}, {"num_layers", 1}}},
                      {"weights", w},
                      {"sample_rate", 48000}};
    auto m = read(doc);
    ASSERT_TRUE(m);
    const auto in = signal(3000);
    const auto want = lstm_reference(w, h, in);
    const auto got = run_direct(*m, in);
    double worst = 0.0;
    for (std::size_t i = 0; i < in.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LT(worst, 2e-5);
}

TEST(AmpModel, LstmTwoLayersMatchesTheCountFormula) {
    for (const std::uint64_t layers : {2u, 3u}) {
        const RecurrentConfig c{.input_size = 1, .hidden_size = 4, .num_layers = layers, .skip = 0.0f};
        const std::uint64_t h = 4;
        EXPECT_EQ(*lstm_weight_count(c), h + h * ((8 * h + 6) * (layers - 2) + 12 * h + 4 + 12) + 1);
        EXPECT_EQ(*gru_weight_count(c), h + h * (3 + (layers - 2) * (6 * h + 6) + 9 * h + 12) + 1);
    }
}

// A keyed-state LSTM document: bias_ih + bias_hh, rows in stored order, and
// the layer-list form of the same network give the same output.
TEST(AmpModel, KeyedStateAndLayerListLstmMatchTheNamOrder) {
    const std::size_t h = 2;
    const auto wih = nam_model_seeded(4 * h, 11), whh = nam_model_seeded(4 * h * h, 12), bih = nam_model_seeded(4 * h, 13),
               bhh = nam_model_seeded(4 * h, 14), lin = nam_model_seeded(h, 15);
    const float lin_b = 0.125f;
    json sd;
    json ih = json::array(), hh = json::array(), rec = json::array(), dense = json::array();
    for (std::size_t r = 0; r < 4 * h; ++r) {
        ih.push_back({wih[r]});
        hh.push_back(std::vector<float>(whh.begin() + r * h, whh.begin() + (r + 1) * h));
    }
    sd["rec.weight_ih_l0"] = ih;
    sd["rec.weight_hh_l0"] = hh;
    sd["rec.bias_ih_l0"] = bih;
    sd["rec.bias_hh_l0"] = bhh;
    sd["lin.weight"] = {lin};
    sd["lin.bias"] = {lin_b};
    const json keyed = {{"model_data", {{"unit_type", "LsTm"}, {"hidden_size", h}, {"skip", 0.5}}}, {"state_dict", sd}};

    // The NAM order of the same network.
    std::vector<float> flat;
    for (std::size_t r = 0; r < 4 * h; ++r) {
        flat.push_back(wih[r]);
        for (std::size_t j = 0; j < h; ++j) flat.push_back(whh[r * h + j]);
    }
    for (std::size_t r = 0; r < 4 * h; ++r) flat.push_back(bih[r] + bhh[r]);
    flat.insert(flat.end(), 2 * h, 0.0f);
    flat.insert(flat.end(), lin.begin(), lin.end());
    flat.push_back(lin_b);
    const auto in = signal(300);
    const auto want = lstm_reference(flat, h, in);

    auto m = read(keyed);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sample_rate, 44100.0f);  // no rate in the document
    const auto got = run_direct(*m, in);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(got[i], want[i] + 0.5 * in[i], 2e-5) << i;

    // Layer list: kernel 1 × 4H, recurrent H × 4H (one column per gate row).
    json kernel = json::array({json::array()}), recurrent = json::array(), dense_w = json::array();
    for (std::size_t r = 0; r < 4 * h; ++r) kernel[0].push_back(wih[r]);
    for (std::size_t j = 0; j < h; ++j) {
        json row = json::array();
        for (std::size_t r = 0; r < 4 * h; ++r) row.push_back(whh[r * h + j]);
        recurrent.push_back(row);
        dense_w.push_back({lin[j]});
    }
    std::vector<float> bias(4 * h);
    for (std::size_t r = 0; r < 4 * h; ++r) bias[r] = bih[r] + bhh[r];
    const json list = {{"in_shape", {json(nullptr), 1}},
                       {"layers",
                        {{{"type", "LSTM"}, {"shape", {json(nullptr), h}}, {"weights", {kernel, recurrent, bias}}},
                         {{"type", "Dense"}, {"shape", {json(nullptr), 1}}, {"weights", {dense_w, {lin_b}}}}}}};
    auto l = read(list);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->sample_rate, 48000.0f);
    const auto got_list = run_direct(*l, in);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(got_list[i], want[i], 2e-5) << i;
}

// ---- GRU ---------------------------------------------------------------------

TEST(AmpModel, GruKeyedStateMatchesAnIndependentGru) {
    const std::size_t h = 3;
    const auto wih = nam_model_seeded(3 * h, 21), whh = nam_model_seeded(3 * h * h, 22), bih = nam_model_seeded(3 * h, 23),
               bhh = nam_model_seeded(3 * h, 24), lin = nam_model_seeded(h, 25);
    json ih = json::array(), hh = json::array();
    for (std::size_t r = 0; r < 3 * h; ++r) {
        ih.push_back({wih[r]});
        hh.push_back(std::vector<float>(whh.begin() + r * h, whh.begin() + (r + 1) * h));
    }
    const json doc = {{"model_data", {{"unit_type", "GRU"}, {"hidden_size", h}, {"num_layers", 1},
                                      {"sample_rate", 48000}}},
                      {"state_dict", {{"rec.weight_ih_l0", ih}, {"rec.weight_hh_l0", hh}, {"rec.bias_ih_l0", bih},
                                      {"rec.bias_hh_l0", bhh}, {"lin.weight", {lin}}, {"lin.bias", {-0.25}}}}};
    auto m = read(doc);
    ASSERT_TRUE(m);
    ASSERT_TRUE(std::holds_alternative<GruModel>(m->network));
    // The textbook GRU: r and z from input and hidden terms, the new gate's
    // hidden term scaled by r, h' = (1 − z)·n + z·h; from a zero state.
    std::vector<double> hs(h, 0.0);
    for (const float x : signal(300)) {
        std::vector<double> hn(h);
        for (std::size_t k = 0; k < h; ++k) {
            const auto hterm = [&](std::size_t row) {
                double acc = bhh[row];
                for (std::size_t j = 0; j < h; ++j) acc += whh[row * h + j] * hs[j];
                return acc;
            };
            const double r = sig(wih[k] * x + bih[k] + hterm(k));
            const double z = sig(wih[h + k] * x + bih[h + k] + hterm(h + k));
            const double n = std::tanh(wih[2 * h + k] * x + bih[2 * h + k] + r * hterm(2 * h + k));
            hn[k] = (1.0 - z) * n + z * hs[k];
        }
        hs = hn;
        double want = -0.25;
        for (std::size_t k = 0; k < h; ++k) want += lin[k] * hs[k];
        ASSERT_NEAR(nam_model_step(*m, x), want, 2e-5);
    }
}

// ---- WaveNet -----------------------------------------------------------------

struct RefLayer {
    std::size_t k, d;
    std::vector<float> conv{}, conv_b{}, mix{}, w1{}, b1{};  // file order
};
struct RefArray {
    std::size_t in, cond, c, head_size, head_k;
    bool gated, head_bias;
    Activation act;
    float slope;
    std::vector<float> rechannel{};
    std::vector<RefLayer> layers{};
    std::vector<float> head_w{}, head_b{};
    std::vector<std::deque<std::vector<double>>> past{};  // per layer: input frames, newest first
    std::deque<std::vector<double>> head_past{};
};

double ref_act(Activation a, double v, float slope) {
    switch (a) {
        case Activation::Tanh: return std::tanh(v);
        case Activation::LeakyReLU: return v >= 0 ? v : v * slope;
        case Activation::ReLU: return v > 0 ? v : 0;
        default: return v;
    }
}

// Causal dilated convolution in the file's weight order (output, input,
// tap), the last tap meeting the newest frame.
std::vector<double> ref_conv(const std::vector<float>& w, const std::vector<float>& b, std::size_t in,
                             std::size_t out, std::size_t k, std::size_t d,
                             const std::deque<std::vector<double>>& past) {
    std::vector<double> y(out, 0.0);
    for (std::size_t o = 0; o < out; ++o) {
        y[o] = b.empty() ? 0.0 : b[o];
        for (std::size_t i = 0; i < in; ++i)
            for (std::size_t t = 0; t < k; ++t) {
                const std::size_t back = (k - 1 - t) * d;
                if (back < past.size()) y[o] += w[(o * in + i) * k + t] * past[back][i];
            }
    }
    return y;
}

struct RefWaveNet {
    std::vector<RefArray> arrays;
    float head_scale = 1.0f;

    double step(float x) {
        std::vector<double> input{x};
        std::vector<double> head_in(arrays[0].c, 0.0);
        for (RefArray& a : arrays) {
            std::vector<double> cur(a.c, 0.0);
            for (std::size_t o = 0; o < a.c; ++o)
                for (std::size_t i = 0; i < a.in; ++i) cur[o] += a.rechannel[o * a.in + i] * input[i];
            for (std::size_t l = 0; l < a.layers.size(); ++l) {
                RefLayer& L = a.layers[l];
                const std::size_t g = a.gated ? 2 * a.c : a.c;
                a.past[l].push_front(cur);
                std::vector<double> z = ref_conv(L.conv, L.conv_b, a.c, g, L.k, L.d, a.past[l]);
                for (std::size_t o = 0; o < g; ++o) z[o] += L.mix[o * a.cond] * x;  // condition: x, then zeros
                std::vector<double> act(a.c);
                for (std::size_t j = 0; j < a.c; ++j) {
                    act[j] = ref_act(a.act, z[j], a.slope);
                    if (a.gated) act[j] *= sig(z[a.c + j]);
                    head_in[j] += act[j];
                }
                std::vector<double> next(a.c);
                for (std::size_t o = 0; o < a.c; ++o) {
                    next[o] = cur[o] + L.b1[o];
                    for (std::size_t i = 0; i < a.c; ++i) next[o] += L.w1[o * a.c + i] * act[i];
                }
                cur = next;
            }
            a.head_past.push_front(head_in);
            head_in = ref_conv(a.head_w, a.head_b, a.c, a.head_size, a.head_k, 1, a.head_past);
            input = cur;
        }
        return head_in[0] * head_scale;
    }
};

// Builds a document and its reference from one seeded weight stream.
struct WaveNetCase {
    json doc;
    RefWaveNet ref;
};

WaveNetCase wavenet_case(bool second_array) {
    std::mt19937 gen(99);
    std::uniform_real_distribution<float> dist(-0.4f, 0.4f);
    std::vector<float> weights;
    const auto take = [&](std::size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = dist(gen);
        weights.insert(weights.end(), v.begin(), v.end());
        return v;
    };
    WaveNetCase wc;
    json layers = json::array();
    // Array 0: 1 input, 2 channels, kernel 2, dilations 1 and 2, tanh,
    // head 1x1 to 3 outputs without bias (3 = the second array's channels).
    {
        RefArray a{.in = 1, .cond = 1, .c = 2, .head_size = second_array ? 3u : 1u, .head_k = 1, .gated = false,
                   .head_bias = false, .act = Activation::Tanh, .slope = 0.01f};
        a.rechannel = take(a.c * a.in);
        for (const std::size_t d : {1u, 2u}) {
            RefLayer L{.k = 2, .d = d};
            L.conv = take(a.c * a.c * 2);
            L.conv_b = take(a.c);
            L.mix = take(a.c);
            L.w1 = take(a.c * a.c);
            L.b1 = take(a.c);
            a.layers.push_back(L);
        }
        a.head_w = take(a.head_size * a.c);
        a.past.resize(2);
        wc.ref.arrays.push_back(a);
        layers.push_back({{"input_size", 1}, {"condition_size", 1}, {"channels", 2}, {"head_size", a.head_size},
                          {"kernel_size", 2}, {"dilations", {1, 2}}, {"activation", "Tanh"}, {"gated", false},
                          {"head_bias", false}});
    }
    if (second_array) {
        // Array 1: input 2 of the 3 channels before it, gated LeakyReLU,
        // kernel sizes 3 and 1 (flag form), a dilated head of kernel 2 with bias.
        RefArray a{.in = 2, .cond = 1, .c = 3, .head_size = 1, .head_k = 2, .gated = true, .head_bias = true,
                   .act = Activation::LeakyReLU, .slope = 0.2f};
        a.rechannel = take(a.c * a.in);
        const std::size_t ks[] = {3, 1}, ds[] = {4, 1};
        for (int i = 0; i < 2; ++i) {
            RefLayer L{.k = ks[i], .d = ds[i]};
            L.conv = take(2 * a.c * a.c * L.k);
            L.conv_b = take(2 * a.c);
            L.mix = take(2 * a.c);
            L.w1 = take(a.c * a.c);
            L.b1 = take(a.c);
            a.layers.push_back(L);
        }
        a.head_w = take(a.head_size * a.c * a.head_k);
        a.head_b = take(a.head_size);
        a.past.resize(2);
        wc.ref.arrays.push_back(a);
        layers.push_back({{"input_size", 2}, {"condition_size", 1}, {"channels", 3},
                          {"kernel_sizes", {3, 1}}, {"dilations", {4, 1}},
                          {"activation", {{{"type", "LeakyReLU"}, {"negative_slope", 0.2}},
                                          {{"type", "LeakyReLU"}, {"negative_slope", 0.2}}}},
                          {"gated", true}, {"head", {{"out_channels", 1}, {"kernel_size", 2}, {"bias", true}}}});
        wc.ref.head_scale = take(1)[0];
    } else {
        wc.ref.head_scale = 0.75f;
    }
    wc.doc = {{"architecture", "WaveNet"},
              {"config", {{"layers", layers}, {"head", nullptr}, {"head_scale", 0.75}}},
              {"weights", weights},
              {"metadata", {{"loudness", -12.5}}}};
    return wc;
}

TEST(AmpModel, WaveNetMatchesAnIndependentConvolution) {
    for (const bool two : {false, true}) {
        WaveNetCase wc = wavenet_case(two);
        auto m = read(wc.doc);
        ASSERT_TRUE(m) << two;
        ASSERT_TRUE(std::holds_alternative<WaveNetModel>(m->network));
        EXPECT_EQ(m->loudness, -12.5f);
        EXPECT_EQ(m->sample_rate, 48000.0f);
        for (const float x : signal(200)) ASSERT_NEAR(nam_model_step(*m, x), wc.ref.step(x), 2e-5) << two;
    }
}

TEST(AmpModel, WaveNetConvolutionKeepsDilatedHistory) {
    // Kernel 3, dilation 4: 9 frames, taps on the frames 0, 4 and 8 back.
    Conv1d conv;
    conv.inputs = 1;
    conv.outputs = 1;
    conv.kernel_size = 3;
    conv.dilation = 4;
    conv.history_len = 9;
    conv.weights = {1.0f, 10.0f, 100.0f};  // block m: m·4 back
    conv.history.assign(9, 0.0f);
    float out = 0.0f;
    for (int n = 1; n <= 20; ++n) {
        conv1d_step(conv, std::span<const float>(std::vector<float>{float(n)}), std::span<float>(&out, 1));
        const float want = n + 10.0f * (n > 4 ? n - 4 : 0) + 100.0f * (n > 8 ? n - 8 : 0);
        ASSERT_EQ(out, want) << n;
    }
}

// ---- Reader rules --------------------------------------------------------------

json lstm_doc(std::size_t count) {
    return {{"architecture", "LSTM"},
            {"config", {{"input_size", 1}, {"hidden_size", 1}, {"num_layers", 1}}},
            {"weights", std::vector<float>(count, 0.0f)}};
}

json keyed_identity() {
    json sd = {{"rec.weight_ih_l0", json::array({{0}, {0}, {0}, {0}})},
               {"rec.weight_hh_l0", json::array({{0}, {0}, {0}, {0}})},
               {"rec.bias_ih_l0", {0, 0, 0, 0}},
               {"rec.bias_hh_l0", {0, 0, 0, 0}},
               {"lin.weight", {{0}}},
               {"lin.bias", {0}}};
    return {{"model_data", {{"unit_type", "lstm"}, {"input_size", 1}, {"hidden_size", 1}, {"num_layers", 1},
                            {"skip", 1}, {"sample_rate", 48000}}},
            {"state_dict", sd}};
}

json wavenet_doc(json array, std::size_t weights) {
    return {{"architecture", "WaveNet"}, {"config", {{"layers", {array}}}}, {"weights", std::vector<float>(weights, 0.1f)}};
}

// Weights of one plain array: 1 input, c channels, kernel 1, n layers, head 1.
std::size_t plain_count(std::size_t c, std::size_t n) { return c + n * (c * c + c + c + c * c + c) + c; }

TEST(AmpModel, ReaderRefusesWhatDoesNotFit) {
    json gru = lstm_doc(16);
    gru["architecture"] = "GRU";
    json lower = lstm_doc(16);
    lower["architecture"] = "lstm";
    json two_inputs = lstm_doc(4 * 3 + 7 + 1 + 4);
    two_inputs["config"]["input_size"] = 2;
    json non_finite = lstm_doc(16);
    non_finite["weights"][3] = 1e39;  // beyond the float range: infinity
    json float_hidden = keyed_identity();
    float_hidden["model_data"]["hidden_size"] = 40.0;
    json unit = keyed_identity();
    unit["model_data"]["unit_type"] = "rnn";
    json keyed_two_in = keyed_identity();
    keyed_two_in["model_data"]["input_size"] = 2;
    json short_row = keyed_identity();
    short_row["state_dict"]["rec.weight_hh_l0"][2] = json::array();
    json missing = keyed_identity();
    missing["state_dict"].erase("lin.bias");
    json huge_layers = keyed_identity();
    huge_layers["model_data"]["num_layers"] = 18446744073709551615ULL;
    json huge_hidden = keyed_identity();
    huge_hidden["model_data"]["hidden_size"] = 4611686018427387904ULL;  // 4H wraps to 0

    const json plain = {{"dilations", {1}}, {"channels", 2}};
    json wrapped_kernel = plain;
    wrapped_kernel["kernel_size"] = 9223372036854775807ULL;
    json wrapped_dilation = plain;
    wrapped_dilation["kernel_size"] = 3;
    wrapped_dilation["dilations"] = {4611686018427387904ULL};
    json big_history = plain;
    big_history["kernel_size"] = 2;
    big_history["dilations"] = {1ULL << 40};
    json no_input = plain;
    no_input["input_size"] = 0;
    json no_condition = plain;
    no_condition["condition_size"] = 0;
    json narrow = plain;
    narrow["bottleneck"] = 1;
    json inactive = plain;
    inactive["layer1x1"] = {{"active", false}};
    json film = plain;
    film["conv_pre_film"] = {{"active", true}};
    json groups = plain;
    groups["groups_input"] = 2;
    json slim = plain;
    slim["slimmable"] = 0;
    json secondary = plain;
    secondary["secondary_activation"] = {nullptr, "Tanh"};
    json mixed = plain;
    mixed["activation"] = {{{"type", "ReLU"}}, {{"type", "Tanh"}}};
    json gating = plain;
    gating["gating_mode"] = {"none", "gated"};

    // Two arrays whose second reads more inputs than the first has channels
    // (exact weight counts, so only the shape refuses them).
    const json wide_second = {{"architecture", "WaveNet"},
                              {"config", {{"layers", {{{"dilations", {1}}, {"channels", 2}, {"head_size", 3}},
                                                      {{"dilations", {1}}, {"channels", 3}, {"input_size", 3}}}}}},
                              {"weights", std::vector<float>(22 + 39, 0.0f)}};
    json fitting_second = wide_second;
    fitting_second["config"]["layers"][1]["input_size"] = 2;
    fitting_second["weights"] = std::vector<float>(22 + 36, 0.0f);
    const json head_mismatch = {{"architecture", "WaveNet"},
                                {"config", {{"layers", {{{"dilations", {1}}, {"channels", 16}, {"head_size", 8}},
                                                        {{"dilations", {1}}, {"channels", 16}}}}}},
                                {"weights", std::vector<float>(704 + 592, 0.0f)}};

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"15 weights", lstm_doc(15).dump()},
        {"17 weights", lstm_doc(17).dump()},
        {"GRU architecture", gru.dump()},
        {"lower-case lstm", lower.dump()},
        {"LSTM with two inputs", two_inputs.dump()},
        {"infinite weight", non_finite.dump()},
        {"hidden_size 40.0", float_hidden.dump()},
        {"unit type rnn", unit.dump()},
        {"keyed input 2", keyed_two_in.dump()},
        {"short recurrent row", short_row.dump()},
        {"missing lin.bias", missing.dump()},
        {"2^64-1 layers", huge_layers.dump()},
        {"hidden 2^62", huge_hidden.dump()},
        {"kernel 2^63", wavenet_doc(wrapped_kernel, 64).dump()},
        {"dilation 2^62", wavenet_doc(wrapped_dilation, 64).dump()},
        {"history beyond 256 MiB", wavenet_doc(big_history, plain_count(2, 1) + 4).dump()},
        {"input size 0", wavenet_doc(no_input, plain_count(2, 1) - 2).dump()},
        {"condition size 0", wavenet_doc(no_condition, plain_count(2, 1) - 2).dump()},
        {"bottleneck below channels", wavenet_doc(narrow, 64).dump()},
        {"layer1x1 inactive", wavenet_doc(inactive, plain_count(2, 1)).dump()},
        {"film active", wavenet_doc(film, plain_count(2, 1)).dump()},
        {"groups 2", wavenet_doc(groups, plain_count(2, 1)).dump()},
        {"slimmable", wavenet_doc(slim, plain_count(2, 1)).dump()},
        {"secondary activation", wavenet_doc(secondary, plain_count(2, 1)).dump()},
        {"mixed activations", wavenet_doc(mixed, plain_count(2, 1) + 1).dump()},
        {"gating mode", wavenet_doc(gating, plain_count(2, 1) + 1).dump()},
        {"wide second array", wide_second.dump()},
        {"head 8 into channels 16", head_mismatch.dump()},
        {"not JSON", "{\"architecture\": "},
        {"trailing text", lstm_doc(16).dump() + " x"},
        {"array root", "[1, 2]"},
        {"deep nesting", std::string(1000000, '[') + std::string(1000000, ']')},
        {"no shape", R"({"foo": 1})"},
    };
    for (const auto& [name, text] : cases) EXPECT_FALSE(read_nam_model(text)) << name;
    // The counterparts that do load.
    EXPECT_TRUE(read(lstm_doc(16))) << "16 weights";
    EXPECT_TRUE(read(keyed_identity()));
    EXPECT_TRUE(read(wavenet_doc(plain, plain_count(2, 1))));
    EXPECT_TRUE(read(fitting_second));
    json small_history = big_history;
    small_history["dilations"] = {1000};
    EXPECT_TRUE(read(wavenet_doc(small_history, plain_count(2, 1) + 4)));
    json active = plain;
    active["layer1x1"] = {{"active", true}};
    EXPECT_TRUE(read(wavenet_doc(active, plain_count(2, 1))));
}

TEST(AmpModel, ReaderRefusesTwoToThe22Weights) {
    std::string text = R"({"architecture":"LSTM","config":{"hidden_size":1,"num_layers":1},"weights":[)";
    for (std::size_t i = 0; i < (std::size_t{1} << 22); ++i) text += i == 0 ? "0" : ",0";
    text += "]}";
    EXPECT_FALSE(read_nam_model(text));
}

TEST(AmpModel, ReaderRatesLoudnessAndShapes) {
    json doc = lstm_doc(16);
    doc["sample_rate"] = 44100;
    doc["metadata"] = {{"sample_rate", 96000}, {"loudness", -12}};
    auto m = read(doc);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sample_rate, 44100.0f);
    EXPECT_EQ(m->loudness, -12.0f);
    doc.erase("sample_rate");
    EXPECT_EQ(read(doc)->sample_rate, 96000.0f);
    doc["sample_rate"] = 4000;
    EXPECT_EQ(read(doc)->sample_rate, 48000.0f);
    EXPECT_EQ(read(lstm_doc(16))->loudness, -18.0f);
    json keyed = keyed_identity();
    keyed["model_data"].erase("sample_rate");
    EXPECT_EQ(read(keyed)->sample_rate, 44100.0f);
    keyed["model_data"]["sample_rate"] = 4000;  // no lower limit here
    EXPECT_EQ(read(keyed)->sample_rate, 4000.0f);
}

const LayerArray& only_array(const NamModel& m) { return std::get<WaveNetModel>(m.network).arrays.front(); }

TEST(AmpModel, ReaderWaveNetSettings) {
    // Dilations [1, 0, 2.5] give 1, 1, 1.
    json three = {{"dilations", {1, 0, 2.5}}, {"channels", 1}};
    auto m = read(wavenet_doc(three, plain_count(1, 3)));
    ASSERT_TRUE(m);
    for (const WaveNetLayer& l : only_array(*m).layers) EXPECT_EQ(l.conv.dilation, 1u);

    // Activation: a plain "LeakyReLU" string runs Tanh, the array form LeakyReLU 0.01.
    json act = {{"dilations", {1}}, {"channels", 1}, {"activation", "LeakyReLU"}};
    EXPECT_EQ(only_array(*read(wavenet_doc(act, plain_count(1, 1)))).layers[0].activation, Activation::Tanh);
    act["activation"] = {{{"type", "LeakyReLU"}}};
    auto leaky = read(wavenet_doc(act, plain_count(1, 1) + 1));  // the array form moves the head scale in
    ASSERT_TRUE(leaky);
    EXPECT_EQ(only_array(*leaky).layers[0].activation, Activation::LeakyReLU);
    EXPECT_EQ(only_array(*leaky).layers[0].negative_slope, 0.01f);
    act["activation"] = "Fast Tanh";
    EXPECT_EQ(only_array(*read(wavenet_doc(act, plain_count(1, 1)))).layers[0].activation, Activation::FastTanh);

    // The head-scale flag: one extra weight is refused without a flag key and
    // becomes the head scale with "kernel_sizes".
    json plain = {{"dilations", {1}}, {"channels", 1}, {"kernel_size", 1}};
    json doc = wavenet_doc(plain, plain_count(1, 1) + 1);
    doc["weights"].back() = 2.5;
    EXPECT_FALSE(read(doc));
    doc["config"]["layers"][0].erase("kernel_size");
    doc["config"]["layers"][0]["kernel_sizes"] = {1};
    auto flagged = read(doc);
    ASSERT_TRUE(flagged);
    EXPECT_EQ(std::get<WaveNetModel>(flagged->network).head_scale, 2.5f);
    doc = wavenet_doc(plain, plain_count(1, 1));
    doc["config"]["head_scale"] = 0.5;
    EXPECT_EQ(std::get<WaveNetModel>(read(doc)->network).head_scale, 0.5f);
}

TEST(AmpModel, ContainerChoosesTheLastOfEqualMaxValues) {
    json a = lstm_doc(16);
    a["sample_rate"] = 44100;
    json b = lstm_doc(16);
    b["sample_rate"] = 96000;
    json c = lstm_doc(16);
    c["sample_rate"] = 32000;
    const json doc = {{"architecture", "SlimmableContainer"},
                      {"config", {{"submodels", {{{"max_value", 0.5}, {"model", a}},
                                                 {{"max_value", 0.5}, {"model", b}},
                                                 {{"max_value", 0.25}, {"model", c}}}}}}};
    auto m = read(doc);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sample_rate, 96000.0f);
    // Containers nest.
    const json outer = {{"architecture", "SlimmableContainer"}, {"config", {{"submodels", {{{"model", doc}}}}}}};
    EXPECT_EQ(read(outer)->sample_rate, 96000.0f);
}

// ---- Bridge ----------------------------------------------------------------------

TEST(AmpModel, BridgeWarmupsAndDirectCases) {
    struct Case {
        float model, host;
        bool resampling;
        std::uint32_t warmup;
    };
    const Case cases[] = {{48000, 44100, true, 32}, {48000, 96000, true, 50}, {44100, 48000, true, 35},
                          {48000, 48000, false, 0}, {48000, 48100, false, 0}, {48000, 2000, false, 0}};
    for (const Case& c : cases) {
        auto m = read(lstm_doc(16));
        m->sample_rate = c.model;
        EXPECT_EQ(nam_latency_samples(m.get(), c.host), c.warmup) << c.model << " in " << c.host;
        nam_set_host_rate(*m, c.host);
        EXPECT_EQ(m->resampling, c.resampling);
        EXPECT_EQ(m->warmup, c.warmup);
    }
    EXPECT_EQ(nam_latency_samples(nullptr, 48000), 0u);
}

// The identity network through the bridge: zeros for the warm-up, then the
// input back, delayed by the bridge's latency, as a band-limited copy.
TEST(AmpModel, BridgeReturnsTheSignalAfterItsLatency) {
    for (const float host : {44100.0f, 96000.0f, 32000.0f}) {
        auto m = read(keyed_identity());  // 48 kHz, y = x
        ASSERT_TRUE(m);
        const std::uint32_t lat = nam_latency_samples(m.get(), host);
        std::vector<float> in(4000), out(4000);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(2.0f * 3.14159265f * 441.0f * i / host);
        {
            kv::test::AllocProbe probe;
            for (std::size_t i = 0; i < in.size(); ++i) out[i] = nam_process_sample(*m, in[i], host);
            EXPECT_EQ(probe.allocations(), 0u);
        }
        for (std::uint32_t i = 0; i < lat; ++i) ASSERT_EQ(out[i], 0.0f) << host;
        double err = 0.0;
        for (std::size_t i = 1000; i < in.size(); ++i) err = std::max(err, double(std::fabs(out[i] - in[i - lat])));
        EXPECT_LT(err, 0.02) << host;
    }
}

TEST(AmpModel, DirectModelGivesTheFirstOutputForTheFirstInput) {
    auto m = read(keyed_identity());
    EXPECT_EQ(nam_process_sample(*m, 0.25f, 48000.0f), 0.25f);
    EXPECT_EQ(nam_latency_samples(m.get(), 48000.0f), 0u);
}


// The batched interpolations against the one-at-a-time loop, bit for bit:
// counts around the vector width, rows and windows anywhere, and data with
// signed zeros, infinities and NaN (whose products must land in the same
// lanes and order).
TEST(AmpModel, BatchedInterpolationsEqualTheScalarLoop) {
    std::array<float, kNamTableSize> table{};
    build_sinc_table(table, 44100.0 / 48000.0);
    std::vector<float> data = nam_model_seeded(400, 21);
    data[40] = -0.0f;
    data[41] = 0.0f;
    data[200] = std::numeric_limits<float>::infinity();
    data[300] = std::numeric_limits<float>::quiet_NaN();
    data[301] = 1e30f;
    data[302] = -1e30f;
    std::mt19937 gen(5);
    std::uniform_int_distribution<std::int32_t> row(0, 255), at(0, 400 - 32);
    for (const std::size_t count : {0u, 1u, 7u, 8u, 9u, 16u, 31u, 100u}) {
        std::vector<std::int32_t> phase(count), start(count);
        for (std::size_t i = 0; i < count; ++i) {
            phase[i] = row(gen);
            start[i] = i % 5 == 0 ? 30 : at(gen);  // some windows share the zeros at 40 and 41
        }
        std::vector<float> fast(count + 1, 7.0f), slow(count + 1, 7.0f);
        detail::interpolate_taps(table.data(), data.data(), phase.data(), start.data(), count, fast.data());
        detail::interpolate_taps_scalar(table.data(), data.data(), phase.data(), start.data(), count, slow.data());
        for (std::size_t i = 0; i <= count; ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(fast[i]), std::bit_cast<std::uint32_t>(slow[i]))
                << count << " at " << i;
        }
    }
}

// A network of each family, built from seeded weights.
std::unique_ptr<NamModel> family(char kind, float rate) {
    std::unique_ptr<NamModel> m;
    const RecurrentConfig rc{.input_size = 1, .hidden_size = 5, .num_layers = 2, .skip = 0.5f};
    if (kind == 'I') {
        m = read(keyed_identity());
    } else if (kind == 'L') {
        auto net = build_lstm_model(rc, nam_model_seeded(*lstm_weight_count(rc), 31, 0.4f));
        if (net) m = new_nam_model(std::move(*net), rate, -18.0f);
    } else if (kind == 'G') {
        auto net = build_gru_model(rc, nam_model_seeded(*gru_weight_count(rc), 32, 0.4f));
        if (net) m = new_nam_model(std::move(*net), rate, -18.0f);
    } else {
        m = read(wavenet_case(true).doc);
    }
    if (m) m->sample_rate = rate;
    return m;
}

// The block entry against the per-sample entry on two copies of a model:
// every output bit for bit, over pieces of many lengths (longer than the
// block entry's own runs too), pieces taken sample by sample in between,
// and a change of the stream's rate halfway (the bridge starts again).
TEST(AmpModel, BlockEntryGivesThePerSampleOutputsBitForBit) {
    struct Rates {
        float model, host, later_host;
    };
    const Rates rates[] = {{44100, 48000, 96000}, {48000, 44100, 48000}, {48000, 96000, 22050},
                           {96000, 48000, 44100}, {48000, 3000, 48000},  {8000, 48000, 44100},
                           {48000, 48000, 44100}};
    const std::vector<std::size_t> pieces[] = {{1}, {128}, {7, 300, 1, 61, 128, 2}, {1000}};
    std::vector<float> in = signal(3000);
    std::vector<float> noise = nam_model_seeded(in.size(), 41, 0.05f);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] += noise[i];
    for (std::size_t i = 500; i < 540; ++i) in[i] = i % 2 == 0 ? 0.0f : -0.0f;
    for (const char kind : {'I', 'L', 'G', 'W'}) {
        for (const Rates& r : rates) {
            for (std::size_t pattern = 0; pattern < std::size(pieces); ++pattern) {
                auto block = family(kind, r.model);
                auto single = family(kind, r.model);
                ASSERT_TRUE(block && single) << kind;
                std::vector<float> got(in.size()), want(in.size());
                for (std::size_t i = 0; i < in.size(); ++i) {
                    want[i] = nam_process_sample(*single, in[i], i < in.size() / 2 ? r.host : r.later_host);
                }
                std::size_t done = 0;
                for (std::size_t p = 0; done < in.size(); ++p) {
                    const std::size_t len = pieces[pattern][p % pieces[pattern].size()];
                    // The second half starts at its own rate on a piece boundary.
                    const std::size_t half = in.size() / 2;
                    const std::size_t m = std::min(len, (done < half ? half : in.size()) - done);
                    const float host = done < half ? r.host : r.later_host;
                    if (p % 3 == 2) {
                        for (std::size_t i = done; i < done + m; ++i) got[i] = nam_process_sample(*block, in[i], host);
                    } else {
                        nam_process_block(*block, in.data() + done, got.data() + done, m, host);
                    }
                    done += m;
                }
                for (std::size_t i = 0; i < in.size(); ++i) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
                        << kind << " model " << r.model << " host " << r.host << "/" << r.later_host << " pattern "
                        << pattern << " at " << i;
                }
            }
        }
    }
}

TEST(AmpModel, BlockEntryAllocatesNothing) {
    auto m = read(keyed_identity());
    m->sample_rate = 44100.0f;
    nam_set_host_rate(*m, 48000.0f);
    std::vector<float> in = signal(512), out(512);
    kv::test::AllocProbe probe;
    nam_process_block(*m, in.data(), out.data(), in.size(), 48000.0f);
    nam_process_block(*m, in.data(), out.data(), in.size(), 96000.0f);
    EXPECT_EQ(probe.allocations(), 0u);
    EXPECT_EQ(probe.frees(), 0u);
}

}  // namespace
}  // namespace kv::dsp

namespace kv::dsp {
namespace {

// A rested model plays exactly as the same file just loaded, however long it
// ran before: the LSTM back at the file's initial states, the GRU at zero,
// every WaveNet history empty, and the bridge (at a host rate it converts
// from) at its start. The rest allocates nothing.
TEST(AmpModel, ARestedModelPlaysAsTheFileJustLoaded) {
    const std::size_t h = 3;
    const json lstm = {{"architecture", "LSTM"},
                       {"config", {{"input_size", 1}, {"hidden_size", h}, {"num_layers", 2}}},
                       {"weights", nam_model_seeded(4 * h * (1 + h) + 6 * h + 4 * h * (2 * h) + 6 * h + h + 1, 31)},
                       {"sample_rate", 48000}};
    // The GRU only comes as a keyed document.
    const auto wih = nam_model_seeded(3 * h, 41), whh = nam_model_seeded(3 * h * h, 42),
               bih = nam_model_seeded(3 * h, 43), bhh = nam_model_seeded(3 * h, 44), lin = nam_model_seeded(h, 45);
    json ih = json::array(), hh = json::array();
    for (std::size_t r = 0; r < 3 * h; ++r) {
        ih.push_back({wih[r]});
        hh.push_back(std::vector<float>(whh.begin() + r * h, whh.begin() + (r + 1) * h));
    }
    const json gru = {{"model_data", {{"unit_type", "GRU"}, {"hidden_size", h}, {"num_layers", 1},
                                      {"sample_rate", 48000}}},
                      {"state_dict", {{"rec.weight_ih_l0", ih}, {"rec.weight_hh_l0", hh}, {"rec.bias_ih_l0", bih},
                                      {"rec.bias_hh_l0", bhh}, {"lin.weight", {lin}}, {"lin.bias", {0.1}}}}};
    const json wavenet = wavenet_case(true).doc;
    const std::vector<float> probe = signal(3000);
    std::vector<float> noise = nam_model_seeded(7000, 33, 0.9f);
    for (const json* doc : std::initializer_list<const json*>{&lstm, &gru, &wavenet}) {
        SCOPED_TRACE(doc->dump().substr(0, 40));
        auto fresh = read(*doc);
        ASSERT_TRUE(fresh);
        std::vector<float> want(probe.size()), got(probe.size());
        nam_process_block(*fresh, probe.data(), want.data(), probe.size(), 44100.0f);
        auto used = read(*doc);
        std::vector<float> scratch(noise.size());
        nam_process_block(*used, noise.data(), scratch.data(), noise.size(), 44100.0f);
        {
            kv::test::AllocProbe guard;
            rest_nam_model(*used);
            EXPECT_EQ(guard.allocations(), 0u);
        }
        nam_process_block(*used, probe.data(), got.data(), probe.size(), 44100.0f);
        for (std::size_t i = 0; i < probe.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
    }
}

}  // namespace
}  // namespace kv::dsp
