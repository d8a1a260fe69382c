#include "dsp/amp/guitar_rig.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/channel/alloc_probe.hpp"
#include "dsp/amp/nam_model.hpp"
#include "dsp/amp/nam_reader.hpp"

namespace kv::dsp {
namespace {

constexpr float kRate = 48000.0f;

GuitarParams on_params() {
    GuitarParams p;
    p.on = 1;
    return p;
}

float tone(int i, float amp = 0.1f);
float tone_at(int i) { return tone(i); }

float tone(int i, float amp) {
    return amp * (std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * i / kRate) +
                  std::sin(2.0f * std::numbers::pi_v<float> * 2000.0f * i / kRate));
}

std::unique_ptr<IrConvolver> impulse_at(std::size_t tap, float value, std::size_t length = 0) {
    std::vector<float> ir(std::max(length, tap + 1), 0.0f);
    ir[tap] = value;
    return std::make_unique<IrConvolver>(*new_convolver(ir, kCabIrBlock));
}

CabIrPair pair_of(std::unique_ptr<IrConvolver> left, std::unique_ptr<IrConvolver> right) {
    CabIrPair p;
    p.left = std::move(left);
    p.right = std::move(right);
    return p;
}

TEST(GuitarRig, OffPassesTheInputExactlyAndTouchesNothing) {
    GuitarState g = new_guitar_state(kRate);
    GuitarParams p;  // on = 0
    for (int i = 0; i < 256; ++i) {
        const float l = tone(i, 3.0f), r = -0.25f * l;
        const StereoSample y = process_guitar_rig_sample(g, p, l, r, kRate);
        ASSERT_EQ(y.left, l);
        ASSERT_EQ(y.right, r);
    }
    EXPECT_EQ(g.amp_a.amp.seen_model, 255);  // never configured
    EXPECT_EQ(g.pickup.pickup_seen, 255);
}

TEST(GuitarRig, SoftCeilingPassesUpTo097AndNeverReaches099) {
    EXPECT_EQ(guitar_soft_ceiling(0.97f), 0.97f);
    EXPECT_EQ(guitar_soft_ceiling(-0.5f), -0.5f);
    float previous = 0.97f;
    for (float v = 0.971f; v < 100.0f; v *= 1.01f) {
        const float y = guitar_soft_ceiling(v);
        ASSERT_LE(y, 0.99f);
        ASSERT_GE(y, previous);  // monotonic
        ASSERT_EQ(guitar_soft_ceiling(-v), -y);
        previous = y;
    }
    EXPECT_NEAR(guitar_soft_ceiling(0.975f), 0.97f + 0.02f * std::tanh(0.25f), 1e-7f);
}

// Hot input and maximum output gain over every model, pickup and factor.
TEST(GuitarRig, OutputNeverExceeds099) {
    for (std::uint8_t model = 0; model < 10; ++model) {
        for (const std::uint8_t os : {1, 2, 4}) {
            GuitarState g = new_guitar_state(kRate);
            GuitarParams p = on_params();
            p.output = 24.0f;
            p.oversample = os;
            p.pickup = model % 3;
            p.amp_a.model = model;
            p.amp_a.drive = 1.0f;
            p.amp_a.master = 1.5f;
            p.dual = model % 2;
            for (int i = 0; i < 3000; ++i) {
                const float x = tone(i, 4.0f);  // about +12 dBFS peaks
                const StereoSample y = process_guitar_rig_sample(g, p, x, x, kRate);
                ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right));
                ASSERT_LE(std::fabs(y.left), 0.99f) << int(model);
                ASSERT_LE(std::fabs(y.right), 0.99f) << int(model);
            }
        }
    }
}

TEST(GuitarRig, WithoutAnImpulseResponseBothChannelsMatch) {
    GuitarState g = new_guitar_state(kRate);
    const GuitarParams p = on_params();
    float peak = 0.0f;
    for (int i = 0; i < 4800; ++i) {
        const StereoSample y = process_guitar_rig_sample(g, p, tone(i), -tone(i, 0.05f), kRate);
        ASSERT_EQ(y.left, y.right);
        peak = std::max(peak, std::fabs(y.left));
    }
    EXPECT_GT(peak, 0.01f);
}

TEST(GuitarRig, NonFiniteInputNeverPoisonsTheAmp) {
    GuitarState g = new_guitar_state(kRate);
    const GuitarParams p = on_params();
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (int i = 0; i < 2000; ++i) {
        const float x = i % 97 == 0 ? bad[(i / 97) % 3] : tone(i);
        const StereoSample y = process_guitar_rig_sample(g, p, x, x, kRate);
        ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << i;
    }
}

// The largest finite inputs must not overflow inside the rig: the mono sum,
// the pickup, the amp's gains and the cabinet all see them.
TEST(GuitarRig, HugeFiniteInputStaysFiniteAndBounded) {
    const float big = std::numeric_limits<float>::max();
    for (const std::uint8_t os : {1, 2, 4}) {
        for (const std::uint8_t pickup : {0, 1, 2}) {
            for (const std::uint8_t cab : {0, 1}) {
                GuitarState g = new_guitar_state(kRate);
                if (cab != 0) {
                    CabIrPair pr = pair_of(impulse_at(3, 1.0f), impulse_at(0, -1.0f));
                    install_cab_ir_rt(g, pr, 0);
                }
                GuitarParams p = on_params();
                p.oversample = os;
                p.pickup = pickup;
                p.output = 24.0f;
                p.amp_a.drive = 1.0f;
                p.amp_a.master = 1.5f;
                p.dual = 1;
                for (int i = 0; i < 1200; ++i) {
                    const float x = i < 600 ? (i % 2 == 0 ? big : -big) : (i % 7 == 0 ? 3e38f : tone(i));
                    const StereoSample y = process_guitar_rig_sample(g, p, x, i % 3 == 0 ? x : -x, kRate);
                    ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right))
                        << i << " os " << int(os) << " pickup " << int(pickup) << " cab " << int(cab);
                    ASSERT_LE(std::fabs(y.left), 0.99f);
                    ASSERT_LE(std::fabs(y.right), 0.99f);
                }
            }
        }
    }
}

// Finite but enormous cabinet samples and model weights: the convolver's
// sums and the networks' weighted sums overflow the float range long before
// the soft ceiling sees them. Loud and ordinary input alternate, so a state
// poisoned by the loud part would show in the ordinary part after it.
std::string number_list(std::size_t n, float value, bool alternate) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) s += ',';
        s += std::to_string(alternate && i % 2 == 1 ? -value : value);
    }
    return s + "]";
}

std::string lstm_text(std::size_t h, float w, bool alternate, int rate) {
    const std::size_t count = 4 * h * (1 + h) + 4 * h + 2 * h + h + 1;
    return R"({"architecture":"LSTM","sample_rate":)" + std::to_string(rate) +
           R"(,"config":{"input_size":1,"hidden_size":)" + std::to_string(h) +
           R"(,"num_layers":1},"weights":)" + number_list(count, w, alternate) + "}";
}

std::string gru_text(float w, int rate) {
    const std::string row = "[" + std::to_string(w) + "]", neg = "[" + std::to_string(-w) + "]";
    const std::string rows = "[" + row + "," + neg + "," + row + "]";
    return R"({"model_data":{"unit_type":"GRU","hidden_size":1,"num_layers":1,"sample_rate":)" + std::to_string(rate) +
           R"(},"state_dict":{"rec.weight_ih_l0":)" + rows + R"(,"rec.weight_hh_l0":)" + rows +
           R"(,"rec.bias_ih_l0":)" + number_list(3, w, true) + R"(,"rec.bias_hh_l0":)" + number_list(3, w, false) +
           R"(,"lin.weight":[)" + row + R"(],"lin.bias":[)" + std::to_string(w) + "]}}";
}

// Plain arrays of 2 channels, kernel 1, dilations 1 and 2, head 1.
std::string wavenet_text(float w, const char* activation) {
    const std::size_t c = 2, n = 2;
    const std::size_t count = c + n * (c * c + c + c + c * c + c) + c;
    return R"({"architecture":"WaveNet","config":{"layers":[{"input_size":1,"condition_size":1,"channels":2,)"
           R"("head_size":1,"kernel_size":1,"dilations":[1,2],"activation":")" +
           std::string(activation) + R"(","gated":false,"head_bias":false}]},"weights":)" +
           number_list(count, w, true) + "}";
}

TEST(GuitarRig, EnormousResponsesAndWeightsNeverGiveANonFiniteSample) {
    struct Case {
        const char* name;
        std::string model;      // empty: the built-in amp
        std::vector<float> ir;  // empty: the fixed cabinet filter
    };
    const float top = 3.0e38f;
    std::vector<float> ir_all(kCabIrMaxSamples, 1e30f), ir_alt(kCabIrMaxSamples), ir_one(200, 0.0f);
    for (std::size_t i = 0; i < ir_alt.size(); ++i) ir_alt[i] = i % 2 == 0 ? top : -top;
    ir_one[130] = top;
    const std::vector<Case> cases = {
        {"ir 1e30 everywhere", "", ir_all},
        {"ir +-3e38", "", ir_alt},
        {"ir one 3e38 tap", "", ir_one},
        {"lstm 1e30", lstm_text(1, 1e30f, false, 48000), {}},
        {"lstm +-3e38", lstm_text(2, top, true, 48000), {}},
        {"lstm +-3e38 bridged", lstm_text(2, top, true, 44100), {}},
        {"gru +-3e38", gru_text(top, 48000), {}},
        {"gru +-3e38 bridged", gru_text(top, 96000), {}},
        {"wavenet tanh +-3e38", wavenet_text(top, "Tanh"), {}},
        {"wavenet relu +-1e30", wavenet_text(1e30f, "ReLU"), {}},
        {"lstm 3e38 and ir 3e38", lstm_text(1, top, true, 48000), ir_alt},
    };
    for (const Case& c : cases) {
        GuitarState g = new_guitar_state(kRate);
        if (!c.model.empty()) {
            auto m = read_nam_model(c.model);
            ASSERT_TRUE(m) << c.name;  // finite weights: the reader keeps the model
            nam_set_host_rate(*m, kRate);
            install_nam_model_rt(g, m, 0);
        }
        if (!c.ir.empty()) {
            auto pair = load_cab_ir(c.ir, c.ir);
            ASSERT_TRUE(pair) << c.name;
            install_cab_ir_rt(g, *pair, 0);
        }
        GuitarParams p = on_params();
        p.amp_a.drive = 1.0f;
        p.amp_a.cab_mix = 1.0f;
        p.output = 24.0f;
        for (int i = 0; i < 3000; ++i) {
            const float x = (i / 500) % 2 == 0 ? 1e6f * tone(i) : tone(i);
            const StereoSample y = process_guitar_rig_sample(g, p, x, x, kRate);
            ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << c.name << " at " << i;
            ASSERT_LE(std::fabs(y.left), 0.99f) << c.name;
            ASSERT_LE(std::fabs(y.right), 0.99f) << c.name;
        }
    }
}

// The cabinet with a unit impulse at tap d delays the amp's signal by d.
TEST(GuitarRig, FirstImpulseResponseSwitchesAtOnceAndDelaysByItsTap) {
    GuitarState ref = new_guitar_state(kRate);
    GuitarState g = new_guitar_state(kRate);
    CabIrPair unit = pair_of(impulse_at(0, 1.0f), impulse_at(0, 1.0f));
    CabIrPair late = pair_of(impulse_at(0, 1.0f), impulse_at(1500, 1.0f));
    install_cab_ir_rt(ref, unit, 0);
    install_cab_ir_rt(g, late, 0);
    EXPECT_EQ(g.amp_a.cab_left.fade, 1.0f);  // nothing to fade from
    EXPECT_FALSE(late.left);                 // the empty previous slots come back
    const GuitarParams p = on_params();
    std::vector<float> direct, delayed;
    for (int i = 0; i < 6000; ++i) {
        direct.push_back(process_guitar_rig_sample(ref, p, tone(i), tone(i), kRate).left);
        delayed.push_back(process_guitar_rig_sample(g, p, tone(i), tone(i), kRate).right);
    }
    // The tail stage adds rounding noise of its transforms, nothing more.
    for (int i = 0; i < 1500; ++i) ASSERT_NEAR(delayed[i], 0.0f, 1e-6f) << i;
    for (int i = 1500; i < 6000; ++i) ASSERT_NEAR(delayed[i], direct[i - 1500], 1e-6f) << i;
}

TEST(GuitarRig, ReplacingAResponseCrossfadesLinearlyOver20ms) {
    CabSlot slot;
    slot.fade_step = 1.0f / std::max(0.02f * kRate, 1.0f);
    GuitarState g = new_guitar_state(kRate);
    CabIrPair first = pair_of(impulse_at(0, 1.0f), impulse_at(0, 1.0f));
    install_cab_ir_rt(g, first, 1);
    CabIrPair second = pair_of(impulse_at(0, -1.0f), impulse_at(0, -1.0f));
    install_cab_ir_rt(g, second, 1);
    EXPECT_EQ(g.amp_b.cab_left.fade, 0.0f);
    EXPECT_FALSE(second.left);  // the previous slot was empty
    CabSlot& cab = g.amp_b.cab_left;
    for (int k = 1; k <= 1000; ++k) {
        const float y = process_cab_sample(cab, 1.0f, g.amp_b.amp.filters, g.amp_b.fallback_left);
        const float fade = std::min(1.0f, k / 960.0f);
        ASSERT_NEAR(y, 1.0f - 2.0f * fade, 2e-4f) << k;
    }
    EXPECT_EQ(cab.fade, 1.0f);
    // A third response hands the first back for release.
    CabIrPair third = pair_of(impulse_at(0, 0.5f), impulse_at(0, 0.5f));
    install_cab_ir_rt(g, third, 1);
    ASSERT_TRUE(third.left);
    EXPECT_EQ(third.left->head_taps[0], 1.0f);
}

TEST(GuitarRig, RemovingAResponseFadesToTheFixedFilter) {
    GuitarState g = new_guitar_state(kRate);
    GuitarParams p = on_params();
    update_amp_stage(g.amp_a.amp, p.amp_a, 4, kRate);
    CabIrPair first = pair_of(impulse_at(0, 1.0f), impulse_at(0, 1.0f));
    install_cab_ir_rt(g, first, 0);
    CabIrPair none;
    install_cab_ir_rt(g, none, 0);
    EXPECT_TRUE(none.left == nullptr);
    EXPECT_EQ(g.amp_a.cab_left.fade, 0.0f);
    EXPECT_TRUE(g.amp_a.cab_left.previous);
    // Reference: the fixed filter alone.
    std::array<BiquadState, 3> ref_states{};
    CabSlot empty;
    for (int k = 1; k <= 1200; ++k) {
        const float x = tone(k);
        const float e = process_cab_sample(empty, x, g.amp_a.amp.filters, ref_states);
        const float y = process_cab_sample(g.amp_a.cab_left, x, g.amp_a.amp.filters, g.amp_a.fallback_left);
        const float fade = std::min(1.0f, k / 960.0f);
        ASSERT_NEAR(y, e * fade + (1.0f - fade) * x, 1e-5f) << k;
    }
}

TEST(GuitarRig, LoadUsesAtMost24576SamplesAndTheLeftForAnEmptyRight) {
    std::vector<float> beyond(30001, 0.0f);
    beyond[30000] = 1.0f;
    auto pair = load_cab_ir(beyond, beyond);
    ASSERT_TRUE(pair.has_value());
    float energy = 0.0f;
    for (int i = 0; i < 40000; ++i) energy += std::fabs(fir_process_sample(*pair->left, i == 0 ? 1.0f : 0.0f));
    EXPECT_EQ(energy, 0.0f);
    std::vector<float> last(24576, 0.0f);
    last[24575] = 1.0f;
    auto kept = load_cab_ir(last, {});
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(kept->right);
    // The tail stage's blocks of 1024: 23 partitions for 24576 - 1024 taps.
    ASSERT_TRUE(kept->left->tail.has_value());
    EXPECT_EQ(kept->left->tail->partitions, 23u);
    ASSERT_TRUE(kept->left->middle.has_value());
    EXPECT_EQ(kept->left->middle->partitions, 7u);
    float at = 0.0f;
    for (int i = 0; i < 24576; ++i) at = fir_process_sample(*kept->left, i == 0 ? 1.0f : 0.0f);
    EXPECT_NEAR(at, 1.0f, 1e-5f);
}

double pickup_gain(const PickupFilter& f, double freq) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * freq / kRate);
    const double b0 = f.b0, b1 = f.b1, b2 = f.b2, a1 = f.a1, a2 = f.a2;
    return std::abs((b0 + b1 * z1 + b2 * z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1));
}

TEST(GuitarRig, PickupModelResonatesAndDividesTheLevel) {
    PickupFilter f;
    update_pickup_filter(f, 1, 15.0f, 1000.0f, kRate);
    ASSERT_EQ(f.active, 1);
    EXPECT_FLOAT_EQ(f.gain, 1e6f / (6500.0f + 1e6f));
    // 2.5 H with 100 pF + 15 ft x 30 pF: about 4.29 kHz, Q about 2.1.
    const double f_res = 1.0 / (2.0 * std::numbers::pi * std::sqrt(2.5 * 5.5e-10));
    EXPECT_NEAR(pickup_gain(f, 1.0), 1.0, 1e-4);
    EXPECT_GT(pickup_gain(f, f_res), 1.8);
    EXPECT_LT(pickup_gain(f, 3.0 * f_res), 0.2);
    // Cable beyond 60 ft acts as 1.8 nF, i.e. as 60 ft.
    PickupFilter at60, at90;
    update_pickup_filter(at60, 2, 60.0f, 300.0f, kRate);
    update_pickup_filter(at90, 2, 90.0f, 300.0f, kRate);
    EXPECT_EQ(at60.b0, at90.b0);
    EXPECT_EQ(at60.a1, at90.a1);
    // 0 and 3 mean no pickup.
    for (const std::uint8_t none : {0, 3}) {
        PickupFilter n;
        update_pickup_filter(n, none, 15.0f, 1000.0f, kRate);
        EXPECT_EQ(n.active, 0);
    }
}

TEST(GuitarRig, DualRigBlendPansAndInvert) {
    const auto run = [](GuitarParams p, int frames) {
        GuitarState g = new_guitar_state(kRate);
        std::vector<StereoSample> out;
        for (int i = 0; i < frames; ++i) out.push_back(process_guitar_rig_sample(g, p, tone(i), tone(i), kRate));
        return out;
    };
    GuitarParams a_only = on_params();
    a_only.output = -12.0f;
    // Pans, blend and invert do nothing with dual off.
    GuitarParams noisy = a_only;
    noisy.rig_pan_a = 1.0f;
    noisy.rig_blend = 1.0f;
    noisy.rig_invert_b = 1;
    const auto plain = run(a_only, 2000);
    const auto ignored = run(noisy, 2000);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(plain[i].left, ignored[i].left);

    // Blend 0: amp A only, through its balance (pan -1 puts both channels left).
    GuitarParams dual = a_only;
    dual.dual = 1;
    dual.rig_blend = 0.0f;
    dual.rig_pan_a = 0.0f;
    const auto blend0 = run(dual, 2000);
    for (int i = 0; i < 2000; ++i) ASSERT_NEAR(blend0[i].left, plain[i].left, 1e-6f) << i;

    // Blend 1: amp B only; inverting it flips the sign.
    dual.rig_blend = 1.0f;
    dual.rig_pan_b = 0.0f;
    GuitarParams b_settings = a_only;
    b_settings.amp_a = dual.amp_b;
    const auto b_only = run(b_settings, 2000);
    const auto blend1 = run(dual, 2000);
    dual.rig_invert_b = 1;
    const auto inverted = run(dual, 2000);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_NEAR(blend1[i].left, b_only[i].left, 2e-6f) << i;
        ASSERT_NEAR(inverted[i].left, -blend1[i].left, 2e-6f) << i;
    }
    // Pan -1 puts amp B's pair on the left alone.
    dual.rig_invert_b = 0;
    dual.rig_pan_b = -1.0f;
    const auto hard_left = run(dual, 2000);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_NEAR(hard_left[i].right, 0.0f, 1e-6f);
    }
}

TEST(GuitarRig, ProcessingAndInstallingNeverAllocate) {
    GuitarState g = new_guitar_state(kRate);
    CabIrPair first = pair_of(impulse_at(100, 1.0f, 24576), impulse_at(3, 1.0f, 24576));
    CabIrPair second = pair_of(impulse_at(0, -1.0f, 2000), impulse_at(0, -1.0f, 2000));
    GuitarParams p = on_params();
    p.dual = 1;
    p.pickup = 2;
    {
        kv::test::AllocProbe probe;
        for (const std::uint8_t os : {4, 2, 1}) {
            p.oversample = os;
            p.amp_a.drive = 0.1f * os;
            p.amp_b.model = os;
            for (int i = 0; i < 512; ++i) (void)process_guitar_rig_sample(g, p, tone(i), tone(i), kRate);
        }
        install_cab_ir_rt(g, first, 0);
        install_cab_ir_rt(g, second, 1);
        install_cab_ir_rt(g, second, 1);
        for (int i = 0; i < 2048; ++i) (void)process_guitar_rig_sample(g, p, tone(i), tone(i), kRate);
        EXPECT_EQ(probe.allocations(), 0u);
        EXPECT_EQ(probe.frees(), 0u);
    }
}

// y = x at the given training rate: a one-unit LSTM with every weight 0 and
// the dry input added once.
std::unique_ptr<NamModel> identity_model(float rate) {
    auto m = read_nam_model(R"({"model_data":{"hidden_size":1,"skip":1},"state_dict":{)"
                            R"("rec.weight_ih_l0":[[0],[0],[0],[0]],"rec.weight_hh_l0":[[0],[0],[0],[0]],)"
                            R"("rec.bias_ih_l0":[0,0,0,0],"rec.bias_hh_l0":[0,0,0,0],"lin.weight":[[0]],"lin.bias":[0]}})");
    if (m) m->sample_rate = rate;
    return m;
}

// A model replaces the built-in amp: with the identity network the slot is
// the tone stack alone (the drive and loudness terms are 0 dB here).
TEST(GuitarRig, IdentityModelLeavesOnlyTheToneStack) {
    GuitarState g = new_guitar_state(kRate);
    auto model = identity_model(kRate);
    ASSERT_TRUE(model);
    install_nam_model_rt(g, model, 0);
    EXPECT_FALSE(model);
    GuitarParams p = on_params();
    p.amp_a = AmpParams{0.5f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.8f, 0.0f, 0.0f, 1};
    p.output = 0.0f;
    p.pickup = 0;
    ToneStack tone = design_tone_stack(amp_model_row(1).tone_set, 0.5f, 0.5f, 0.5f, kRate);
    for (int i = 0; i < 4000; ++i) {
        const float l = tone_at(i), r = 0.5f * tone_at(i + 7);
        const float want = static_cast<float>(process_tone_stack(tone, static_cast<double>(l * 0.5f + r * 0.5f)));
        const StereoSample y = process_guitar_rig_sample(g, p, l, r, kRate);
        ASSERT_NEAR(y.left, want, 1e-6f) << i;
        ASSERT_EQ(y.left, y.right);
    }
}

// Amp A's model converts 44.1 kHz in a 48 kHz stream (35 samples late), so
// with the dual rig amp B is delayed by 35; amp A never waits for it.
TEST(GuitarRig, AlignmentDelaysTheAmpWithLessModelLatency) {
    GuitarState g = new_guitar_state(kRate);
    auto model = identity_model(44100.0f);
    install_nam_model_rt(g, model, 0);
    GuitarParams p = on_params();
    (void)process_guitar_rig_sample(g, p, 0.0f, 0.0f, kRate);
    EXPECT_EQ(g.amp_a.align_delay, 0u);  // amp A is never delayed behind a silent amp B
    p.dual = 1;
    (void)process_guitar_rig_sample(g, p, 0.0f, 0.0f, kRate);
    EXPECT_EQ(g.amp_a.align_delay, 0u);
    EXPECT_EQ(g.amp_b.align_delay, 35u);
    const auto rates = guitar_model_rates(g, true);
    EXPECT_EQ(rates[0], 44100.0f);
    EXPECT_EQ(rates[1], 0.0f);
    // The same model in both slots: equal latencies, no delay.
    auto other = identity_model(44100.0f);
    install_nam_model_rt(g, other, 1);
    (void)process_guitar_rig_sample(g, p, 0.0f, 0.0f, kRate);
    EXPECT_EQ(g.amp_b.align_delay, 0u);

    // The delay itself: amp B (built-in amp, no cabinet share) delayed by d
    // equals an undelayed run shifted by d.
    GuitarState ref = new_guitar_state(kRate);
    GuitarState del = new_guitar_state(kRate);
    del.amp_a.align_delay = 12;
    GuitarParams q = on_params();
    q.amp_a.cab_mix = 0.0f;
    q.output = -24.0f;
    std::vector<float> a, b;
    for (int i = 0; i < 600; ++i) {
        a.push_back(process_guitar_rig_sample(ref, q, tone_at(i), tone_at(i), kRate).left);
        b.push_back(process_guitar_rig_sample(del, q, tone_at(i), tone_at(i), kRate).left);
    }
    for (int i = 0; i < 12; ++i) ASSERT_EQ(b[i], 0.0f);
    for (int i = 12; i < 600; ++i) ASSERT_EQ(b[i], a[i - 12]) << i;
}

// Models at each rate, their install and the first block after it (the
// bridge re-tables in place) allocate and free nothing.
TEST(GuitarRig, ModelsRunAndInstallWithoutAllocating) {
    GuitarState g = new_guitar_state(kRate);
    auto first = identity_model(44100.0f);
    auto second = identity_model(96000.0f);
    auto none = std::unique_ptr<NamModel>{};
    GuitarParams p = on_params();
    p.dual = 1;
    {
        kv::test::AllocProbe probe;
        install_nam_model_rt(g, first, 0);
        install_nam_model_rt(g, second, 1);
        for (int i = 0; i < 1024; ++i) (void)process_guitar_rig_sample(g, p, tone(i), tone(i), kRate);
        for (int i = 0; i < 256; ++i) (void)process_guitar_rig_sample(g, p, tone(i), tone(i), 44100.0f);
        install_nam_model_rt(g, none, 1);
        for (int i = 0; i < 256; ++i) (void)process_guitar_rig_sample(g, p, tone(i), tone(i), kRate);
        EXPECT_EQ(probe.allocations(), 0u);
        EXPECT_EQ(probe.frees(), 0u);
    }
    EXPECT_TRUE(none);  // amp B's model came back for release
}

std::vector<float> small_weights(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-0.2f, 0.2f);
    std::vector<float> w(n);
    for (float& v : w) v = d(gen);
    return w;
}

// Each network family at a training rate, its bridge set for the stream
// rate off the audio thread, as the dispatcher hands it over.
std::unique_ptr<NamModel> family_model(char family, float model_rate, float stream_rate) {
    std::unique_ptr<NamModel> m;
    const RecurrentConfig rc{.input_size = 1, .hidden_size = 12, .num_layers = 2, .skip = 0.0f};
    if (family == 'L') {
        auto net = build_lstm_model(rc, small_weights(*lstm_weight_count(rc), 1));
        if (net) m = new_nam_model(std::move(*net), model_rate, -18.0f);
    } else if (family == 'G') {
        auto net = build_gru_model(rc, small_weights(*gru_weight_count(rc), 2));
        if (net) m = new_nam_model(std::move(*net), model_rate, -18.0f);
    } else {
        LayerArrayConfig a;
        a.dilations = {1, 2, 4, 8};
        a.kernel_sizes.assign(4, 3);
        a.channels = a.bottleneck = 8;
        a.head_size = 4;
        a.gated = true;
        LayerArrayConfig b = a;
        b.input_size = 8;
        b.channels = b.bottleneck = 4;
        b.head_size = 1;
        b.gated = false;
        b.head_bias = true;
        WaveNetConfig c;
        c.layer_arrays = {a, b};
        auto net = build_wavenet_model(c, small_weights(*wavenet_weight_count(c), 3));
        if (net) m = new_nam_model(std::move(*net), model_rate, -18.0f);
    }
    if (m) nam_set_host_rate(*m, stream_rate);
    return m;
}

// The whole kind under the allocation probe, one row per configuration:
// the built-in amp at each oversampling with cabinets swapped in, each
// network family at the stream rate and at another (the first block after
// the install included), and the dual rig with a model in each amp. Every
// object is built before the probe; inside it only installs and samples.
TEST(GuitarRig, EveryConfigurationRunsWithoutAllocating) {
    struct Row {
        std::string name;
        std::uint8_t oversample;
        std::uint8_t dual;
        char model_a;  // 0: built-in amp; L, G, W: network family
        char model_b;
        float model_rate;
        float stream_rate;
    };
    const Row rows[] = {
        {"built-in x1", 1, 0, 0, 0, 0.0f, 48000.0f},        {"built-in x2", 2, 0, 0, 0, 0.0f, 48000.0f},
        {"built-in x4", 4, 0, 0, 0, 0.0f, 48000.0f},        {"dual built-in", 4, 1, 0, 0, 0.0f, 48000.0f},
        {"lstm direct", 4, 0, 'L', 0, 48000.0f, 48000.0f},  {"gru direct", 4, 0, 'G', 0, 48000.0f, 48000.0f},
        {"wavenet direct", 4, 0, 'W', 0, 48000.0f, 48000.0f}, {"lstm bridged", 4, 0, 'L', 0, 44100.0f, 48000.0f},
        {"gru bridged", 2, 0, 'G', 0, 96000.0f, 48000.0f},  {"wavenet bridged", 1, 0, 'W', 0, 48000.0f, 44100.0f},
        {"dual models", 4, 1, 'W', 'L', 44100.0f, 48000.0f}, {"dual model and amp", 2, 1, 0, 'G', 44100.0f, 96000.0f},
    };
    for (const Row& row : rows) {
        GuitarState g = new_guitar_state(row.stream_rate);
        GuitarParams p = on_params();
        p.oversample = row.oversample;
        p.dual = row.dual;
        p.pickup = 1;
        p.amp_a.cab_mix = p.amp_b.cab_mix = 0.7f;
        CabIrPair first = pair_of(impulse_at(100, 1.0f, 24576), impulse_at(3, 1.0f, 24576));
        CabIrPair second = pair_of(impulse_at(0, -1.0f, 2000), impulse_at(0, -1.0f, 2000));
        CabIrPair third = pair_of(impulse_at(7, 0.5f, 4000), impulse_at(9, 0.5f, 4000));
        auto a = row.model_a != 0 ? family_model(row.model_a, row.model_rate, row.stream_rate) : nullptr;
        auto b = row.model_b != 0 ? family_model(row.model_b, row.model_rate, row.stream_rate) : nullptr;
        ASSERT_EQ(a != nullptr, row.model_a != 0) << row.name;
        ASSERT_EQ(b != nullptr, row.model_b != 0) << row.name;
        auto none = std::unique_ptr<NamModel>{};
        float peak = 0.0f;
        {
            kv::test::AllocProbe probe;
            install_cab_ir_rt(g, first, 0);
            install_cab_ir_rt(g, second, 1);
            install_nam_model_rt(g, a, 0);
            install_nam_model_rt(g, b, 1);
            for (int i = 0; i < 1024; ++i) {
                const StereoSample y = process_guitar_rig_sample(g, p, tone(i), tone(i), row.stream_rate);
                peak = std::max({peak, std::fabs(y.left), std::fabs(y.right)});
            }
            // The block entry, with runs longer than its own.
            std::array<float, 300> bl{}, br{};
            for (int b = 0; b < 4; ++b) {
                for (std::size_t i = 0; i < bl.size(); ++i) bl[i] = br[i] = tone(static_cast<int>(i) + 300 * b);
                process_guitar_rig_block(g, p, bl, br, row.stream_rate);
            }
            // A second response fades in; the model leaves again.
            install_cab_ir_rt(g, third, 0);
            install_nam_model_rt(g, none, 0);
            for (int i = 0; i < 1024; ++i) (void)process_guitar_rig_sample(g, p, tone(i), tone(i), row.stream_rate);
            EXPECT_EQ(probe.allocations(), 0u) << row.name;
            EXPECT_EQ(probe.frees(), 0u) << row.name;
        }
        EXPECT_GT(peak, 0.0f) << row.name;
        EXPECT_EQ(none != nullptr, row.model_a != 0) << row.name;  // amp A's model came back for release
    }
}


// The block entry against the per-sample entry on two rigs, bit for bit,
// for the built-in amp, each network family direct and bridged, and the
// dual rig with a model in either amp or both at different rates: blocks
// of several lengths (longer than the bridge's own runs too), pieces taken
// sample by sample in between, and a model installed in the middle (its
// first block sets the bridge).
TEST(GuitarRig, BlockEntryGivesThePerSampleOutputsBitForBit) {
    struct Row {
        std::string name;
        std::uint8_t dual;
        char model_a;  // 0: built-in amp; L, G, W: network family
        char model_b;
        float rate_a, rate_b;
        float stream_rate;
    };
    const Row rows[] = {
        {"built-in", 0, 0, 0, 0.0f, 0.0f, 48000.0f},
        {"lstm bridged", 0, 'L', 0, 44100.0f, 0.0f, 48000.0f},
        {"gru bridged", 0, 'G', 0, 96000.0f, 0.0f, 48000.0f},
        {"wavenet bridged", 0, 'W', 0, 48000.0f, 0.0f, 44100.0f},
        {"lstm direct", 0, 'L', 0, 48000.0f, 0.0f, 48000.0f},
        {"dual models", 1, 'W', 'L', 44100.0f, 96000.0f, 48000.0f},
        {"dual amp and model", 1, 0, 'G', 0.0f, 44100.0f, 48000.0f},
        {"dual model and amp", 1, 'L', 0, 22050.0f, 0.0f, 48000.0f},
        {"model in amp B only, dual off", 0, 0, 'L', 0.0f, 44100.0f, 48000.0f},
    };
    const std::size_t pieces[] = {128, 128, 37, 300, 1, 64, 5};
    constexpr std::size_t kLength = 4000;
    std::vector<float> left(kLength), right(kLength);
    for (std::size_t i = 0; i < kLength; ++i) {
        left[i] = tone(static_cast<int>(i), 0.3f);
        right[i] = tone(static_cast<int>(i) + 11, 0.2f);
    }
    for (const Row& row : rows) {
        GuitarParams p = on_params();
        p.dual = row.dual;
        p.pickup = 2;
        p.amp_a.cab_mix = 0.6f;
        p.amp_b.cab_mix = 0.4f;
        p.amp_a.drive = 0.7f;
        GuitarState single = new_guitar_state(row.stream_rate);
        GuitarState block = new_guitar_state(row.stream_rate);
        for (GuitarState* g : {&single, &block}) {
            CabIrPair a = pair_of(impulse_at(100, 1.0f, 3000), impulse_at(3, -0.5f, 3000));
            CabIrPair b = pair_of(impulse_at(0, 0.7f, 500), impulse_at(20, 1.0f, 500));
            install_cab_ir_rt(*g, a, 0);
            install_cab_ir_rt(*g, b, 1);
            auto ma = row.model_a != 0 ? family_model(row.model_a, row.rate_a, row.stream_rate) : nullptr;
            install_nam_model_rt(*g, ma, 0);
        }
        std::vector<float> got_l = left, got_r = right;
        std::vector<float> want_l(kLength), want_r(kLength);
        const std::size_t install_at = 1500;
        std::size_t done = 0;
        for (std::size_t k = 0; done < kLength; ++k) {
            if (done == install_at) {
                for (GuitarState* g : {&single, &block}) {
                    // Amp B's model arrives with its bridge unset: the first
                    // block sets it on the audio thread.
                    auto mb = row.model_b != 0 ? family_model(row.model_b, row.rate_b, row.stream_rate) : nullptr;
                    if (mb) mb->host_rate = 0;
                    install_nam_model_rt(*g, mb, 1);
                }
            }
            const std::size_t limit = done < install_at ? install_at : kLength;
            const std::size_t m = std::min(pieces[k % std::size(pieces)], limit - done);
            for (std::size_t i = done; i < done + m; ++i) {
                const StereoSample y = process_guitar_rig_sample(single, p, left[i], right[i], row.stream_rate);
                want_l[i] = y.left;
                want_r[i] = y.right;
            }
            if (k % 4 == 3) {
                for (std::size_t i = done; i < done + m; ++i) {
                    const StereoSample y = process_guitar_rig_sample(block, p, got_l[i], got_r[i], row.stream_rate);
                    got_l[i] = y.left;
                    got_r[i] = y.right;
                }
            } else {
                process_guitar_rig_block(block, p, std::span(got_l).subspan(done, m), std::span(got_r).subspan(done, m),
                                         row.stream_rate);
            }
            done += m;
        }
        float peak = 0.0f;
        for (std::size_t i = 0; i < kLength; ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got_l[i]), std::bit_cast<std::uint32_t>(want_l[i]))
                << row.name << " left at " << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got_r[i]), std::bit_cast<std::uint32_t>(want_r[i]))
                << row.name << " right at " << i;
            peak = std::max(peak, std::fabs(want_l[i]));
        }
        EXPECT_GT(peak, 0.01f) << row.name;
    }
}

// Switched off, the block entry leaves the block as it is.
TEST(GuitarRig, BlockEntryOffLeavesTheBlock) {
    GuitarState g = new_guitar_state(kRate);
    GuitarParams p;
    std::vector<float> l{0.5f, -0.25f, 3.0f}, r{1.0f, 0.0f, -2.0f};
    process_guitar_rig_block(g, p, l, r, kRate);
    EXPECT_EQ(l, (std::vector<float>{0.5f, -0.25f, 3.0f}));
    EXPECT_EQ(r, (std::vector<float>{1.0f, 0.0f, -2.0f}));
}

}  // namespace
}  // namespace kv::dsp
