// The guitar kind judged from outside: material uploaded and placed as
// clips, the kind set by dotted key and its cabinet loaded by SET_GUITAR_IR
// over /ws, the mix exported as 32-bit float and measured.
#include <gtest/gtest.h>

#include <chrono>
#include <complex>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

class GuitarE2E : public EngineTest {};

float material(std::size_t k) { return tone(440.0, 0.1, k) + tone(2000.0, 0.1, k); }

void set_fx(Client& ws, const std::string& track, const std::vector<std::pair<std::string, double>>& values) {
  for (const auto& [key, value] : values) {
    ws.send_json({{"action", "SET_TRACK_FX_PARAM"}, {"track_id", track}, {"key", key}, {"value", value}});
  }
}

// A response at 48 kHz whose only non-zero sample is `value` at `tap`.
void send_impulse(Client& ws, const std::string& track, std::size_t tap, double value = 1.0) {
  std::vector<double> ir(tap + 1, 0.0);
  ir[tap] = value;
  ws.send_json({{"action", "SET_GUITAR_IR"}, {"track_id", track}, {"ir_pcm", ir}, {"sr", 48000}});
}

// Neither command answers; a quarter second of rendered audio after they
// reached the audio thread lets any crossfade (20 ms) finish long before
// the export starts.
void settle(Client& ws) { await_rendered(ws, 0.25); }

TEST_F(GuitarE2E, CabinetImpulseDelaysByItsTapAndLateTapsAreCut) {
  Client ws;
  const Asset a = make_asset("gtr-tone", 2.0, material, material);
  upload(ws, a);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0});
  claim_output(ws);
  set_fx(ws, "trk-a", {{"guitar.on", 1}});
  settle(ws);
  // The rig through a unit response, then through the same response 1500
  // samples late: the second export is the first, 1500 samples later.
  ws.send_json({{"action", "SET_GUITAR_IR"}, {"track_id", "trk-a"}, {"ir_pcm", {1}}, {"sr", 48000}});
  settle(ws);
  const auto unit = export_mix(ws, 0.0, 4.0, 1);
  ASSERT_TRUE(unit.has_value());
  send_impulse(ws, "trk-a", 1500);
  settle(ws);
  const auto late = export_mix(ws, 0.0, 4.0, 2);
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(all_finite(*unit) && all_finite(*late));
  const std::vector<float> left = unit->channel(0);
  const std::vector<float> right = late->channel(0);
  ASSERT_GT(left.size(), 20000U);
  ASSERT_EQ(left.size(), right.size());
  const double top = peak(*unit, 0, 0, unit->frames());
  ASSERT_GT(top, 0.01);
  double residual = 0.0;
  for (std::size_t i = 0; i < 1500; ++i) residual = std::max(residual, std::fabs(double(right[i])));
  for (std::size_t i = 1500; i < right.size(); ++i) {
    residual = std::max(residual, std::fabs(double(right[i]) - double(left[i - 1500])));
  }
  EXPECT_LT(db_of(residual / top), -80.0) << residual;

  // Only the first 24576 samples of a response are used.
  send_impulse(ws, "trk-a", 30000);
  settle(ws);
  const auto cut = export_mix(ws, 0.0, 4.0, 3);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(peak(*cut, 0, 0, cut->frames()), 0.0);
  EXPECT_EQ(peak(*cut, 1, 0, cut->frames()), 0.0);
}

TEST_F(GuitarE2E, SwitchedOffTheKindPassesTheMaterialUntouched) {
  Client ws;
  const Asset a = make_asset("gtr-off", 2.0, material, [](std::size_t k) { return -0.5F * material(k); });
  upload(ws, a);
  const TrackMix t{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0};
  add_track_with_clip(ws, t);
  claim_output(ws);
  set_fx(ws, "trk-a", {{"guitar.on", 1}, {"guitar.drive", 1}, {"guitar.output", 12}, {"guitar.on", 0}});
  settle(ws);
  const auto wav = export_mix(ws, 0.0, 4.0, 1);
  ASSERT_TRUE(wav.has_value());
  const std::vector<double> dry = expected_mix({t}, 1.0, 0.0, wav->frames());
  for (std::size_t i = 0; i < wav->samples.size(); ++i) ASSERT_NEAR(wav->samples[i], dry[i], 1e-6) << i;
}

// Keys beyond their ranges (1e39 reads as infinity), impulse responses with
// infinite samples and a response declared at 1 Hz: the engine keeps
// running and every exported sample is finite and within the ceiling. The
// exports follow the edits at once: whenever an edit lands, before the
// export's first block or during it, that holds.
TEST_F(GuitarE2E, HostileSettingsAndResponsesLeaveTheOutputFiniteAndBounded) {
  Client ws;
  const Asset a = make_asset("gtr-loud", 2.0, [](std::size_t k) { return 40.0F * material(k); },
                             [](std::size_t k) { return 40.0F * material(k); });
  upload(ws, a);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0});
  claim_output(ws);
  const char* keys[] = {"guitar.model", "guitar.drive", "guitar.bass", "guitar.mid", "guitar.treble",
                        "guitar.presence", "guitar.depth", "guitar.master", "guitar.bias", "guitar.cab_mix",
                        "guitar.b_model", "guitar.b_drive", "guitar.b_bass", "guitar.b_mid", "guitar.b_treble",
                        "guitar.b_presence", "guitar.b_depth", "guitar.b_master", "guitar.b_bias",
                        "guitar.b_cab_mix", "guitar.dual", "guitar.rig_blend", "guitar.rig_pan_a",
                        "guitar.rig_pan_b", "guitar.rig_invert_b", "guitar.pickup", "guitar.cable_ft",
                        "guitar.load_kohm", "guitar.oversample", "guitar.output"};
  std::uint32_t request = 1;
  for (const double v : {1e39, -1e39, 1e6, -1e6}) {
    set_fx(ws, "trk-a", {{"guitar.on", 1}});
    for (const char* key : keys) set_fx(ws, "trk-a", {{key, v}});
    set_fx(ws, "trk-a", {{"guitar.output", 24}});
    ws.send_json({{"action", "SET_GUITAR_IR"}, {"track_id", "trk-a"}, {"ir_pcm", {1e39, 0.5, -1e39}}, {"sr", 44100}});
    ws.send_json({{"action", "SET_GUITAR_IR"}, {"track_id", "trk-a"}, {"rig", 1}, {"ir_pcm", {-1e39, 0.25}},
                  {"ir_pcm_r", {0.5, 1e39}}, {"sr", 0}});
    const auto wav = export_mix(ws, 0.0, 4.0, request++);
    ASSERT_TRUE(wav.has_value()) << v;
    ASSERT_TRUE(all_finite(*wav)) << v;
    // The ceiling is a float: 0.99F lies just above 0.99.
    EXPECT_LE(peak(*wav, 0, 0, wav->frames()), double{0.99F}) << v;
    EXPECT_LE(peak(*wav, 1, 0, wav->frames()), double{0.99F}) << v;
  }
  // 100 000 samples declared at 1 Hz would be 4.8e9 samples at 48 kHz;
  // only the 24576 the cabinet uses are made.
  std::vector<double> long_ir(100000, 0.0);
  long_ir[0] = 1.0;
  set_fx(ws, "trk-a", {{"guitar.on", 1}, {"guitar.dual", 0}, {"guitar.cab_mix", 1}});
  ws.send_json({{"action", "SET_GUITAR_IR"}, {"track_id", "trk-a"}, {"ir_pcm", long_ir}, {"sr", 1}});
  const auto after = export_mix(ws, 0.0, 4.0, request++);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(all_finite(*after));
}

// The tone stack of component set 0 with every knob at 0.5, normalised to
// the mean level over 80 Hz .. 8 kHz and discretised by the bilinear
// transform at 48 kHz, applied in double.
std::vector<double> tone_stack_mid_knobs(const std::vector<double>& x) {
  const double R1 = 250e3, R2 = 1e6, R3 = 25e3, R4 = 56e3, C1 = 250e-12, C2 = 20e-9, C3 = 20e-9;
  const double t = 0.5, m = 0.5, l = 0.5;
  const double b1 = t * C1 * R1 + m * C3 * R3 + l * (C1 + C2) * R2 + (C1 + C2) * R3;
  const double b2 = t * (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4) - m * m * (C1 * C3 + C2 * C3) * R3 * R3 +
                    m * (C1 * C3 * R1 * R3 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                    l * (C1 * C2 * R1 * R2 + C1 * C2 * R2 * R4 + C1 * C3 * R2 * R4) +
                    l * m * (C1 * C3 + C2 * C3) * R2 * R3 + (C1 * C2 * R1 * R3 + C1 * C2 * R3 * R4 + C1 * C3 * R3 * R4);
  const double b3 = C1 * C2 * C3 *
                    (l * m * (R1 * R2 * R3 + R2 * R3 * R4) - m * m * (R1 * R3 * R3 + R3 * R3 * R4) +
                     m * (R1 * R3 * R3 + R3 * R3 * R4) + t * R1 * R3 * R4 - t * m * R1 * R3 * R4 + t * l * R1 * R2 * R4);
  const double a1 = (C1 * R1 + C1 * R3 + C2 * R3 + C2 * R4 + C3 * R4) + m * C3 * R3 + l * (C1 + C2) * R2;
  const double a2 = m * (C1 * C3 * R1 * R3 - C2 * C3 * R3 * R4 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                    l * m * (C1 * C3 + C2 * C3) * R2 * R3 - m * m * (C1 * C3 + C2 * C3) * R3 * R3 +
                    l * (C1 * C2 * R2 * R4 + C1 * C2 * R1 * R2 + C1 * C3 * R2 * R4 + C2 * C3 * R2 * R4) +
                    (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4 + C1 * C2 * R3 * R4 + C1 * C2 * R1 * R3 + C1 * C3 * R3 * R4 +
                     C2 * C3 * R3 * R4);
  const double a3 = C1 * C2 * C3 *
                    (l * m * (R1 * R2 * R3 + R2 * R3 * R4) - m * m * (R1 * R3 * R3 + R3 * R3 * R4) +
                     m * (R3 * R3 * R4 + R1 * R3 * R3 - R1 * R3 * R4) + l * R1 * R2 * R4 + R1 * R3 * R4);
  const double num[4] = {0.0, b1, b2, b3};
  const double den[4] = {1.0, a1, a2, a3};
  double mean = 0.0;
  for (int i = 0; i < 48; ++i) {
    const std::complex<double> sv(0.0, 2.0 * 3.141592653589793 * 80.0 * std::exp(i * std::log(100.0) / 47.0));
    const auto poly = [&](const double* p) { return p[0] + p[1] * sv + p[2] * sv * sv + p[3] * sv * sv * sv; };
    mean += std::norm(poly(num) / poly(den));
  }
  const double g = 1.0 / std::sqrt(mean / 48.0);
  const double c = 2.0 * 48000.0;
  const auto terms = [&](const double* p, double* out) {
    out[0] = p[0] + p[1] * c + p[2] * c * c + p[3] * c * c * c;
    out[1] = 3 * p[0] + p[1] * c - p[2] * c * c - 3 * p[3] * c * c * c;
    out[2] = 3 * p[0] - p[1] * c - p[2] * c * c + 3 * p[3] * c * c * c;
    out[3] = p[0] - p[1] * c + p[2] * c * c - p[3] * c * c * c;
  };
  double pn[4], pd[4];
  terms(num, pn);
  terms(den, pd);
  std::vector<double> y(x.size(), 0.0);
  for (std::size_t n = 0; n < x.size(); ++n) {
    double acc = 0.0;
    for (std::size_t k = 0; k < 4 && k <= n; ++k) acc += g * pn[k] / pd[0] * x[n - k];
    for (std::size_t k = 1; k < 4 && k <= n; ++k) acc -= pd[k] / pd[0] * y[n - k];
    y[n] = acc;
  }
  return y;
}

// A keyed-state LSTM whose every tensor is zero and whose skip is 1: the
// model returns its input.
std::string identity_model_text() {
  return R"({"model_data":{"unit_type":"lstm","input_size":1,"hidden_size":1,"num_layers":1,"skip":1,)"
         R"("sample_rate":48000},"state_dict":{"rec.weight_ih_l0":[[0],[0],[0],[0]],)"
         R"("rec.weight_hh_l0":[[0],[0],[0],[0]],"rec.bias_ih_l0":[0,0,0,0],"rec.bias_hh_l0":[0,0,0,0],)"
         R"("lin.weight":[[0]],"lin.bias":[0]}})";
}

// The identity model replaces the built-in amp, so the rig is its tone
// stack alone; blank text brings the built-in amp back.
TEST_F(GuitarE2E, IdentityModelLeavesTheToneStackAndBlankTextRestoresTheAmp) {
  Client ws;
  const auto right = [](std::size_t k) { return 0.5F * material(k + 11); };
  const Asset a = make_asset("gtr-nam", 2.0, material, right);
  upload(ws, a);
  const TrackMix t{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0};
  add_track_with_clip(ws, t);
  claim_output(ws);
  set_fx(ws, "trk-a", {{"guitar.on", 1}, {"guitar.drive", 0.5}, {"guitar.master", 0.8}, {"guitar.output", 0},
                       {"guitar.cab_mix", 0}, {"guitar.bass", 0}, {"guitar.mid", 0}, {"guitar.treble", 0},
                       {"guitar.pickup", 0}});
  ws.send_json({{"action", "SET_GUITAR_NAM"}, {"track_id", "trk-a"}, {"nam_json", identity_model_text()}});
  settle(ws);
  // The model comes before any export: the tone stack's history is then
  // silent when the material starts.
  const auto wav = export_mix(ws, 0.0, 4.0, 1);
  ASSERT_TRUE(wav.has_value());
  // The expected export: the clip as it enters the track's chain (with its
  // 3 ms fades at both ends; fader and pan are at unity), summed to mono and
  // tone-stacked. The fades come before the tone stack, which rings on
  // after them: shaping the raw material and fading afterwards would be off
  // by up to 0.01 over the first tens of milliseconds.
  const std::vector<double> dry = expected_mix({t}, 1.0, 0.0, wav->frames());
  std::vector<double> mono(wav->frames());
  for (std::size_t k = 0; k < mono.size(); ++k) mono[k] = 0.5 * dry[2 * k] + 0.5 * dry[2 * k + 1];
  const std::vector<double> shaped = tone_stack_mid_knobs(mono);
  std::vector<double> want(2 * shaped.size());
  for (std::size_t k = 0; k < shaped.size(); ++k) want[2 * k] = want[2 * k + 1] = shaped[k];
  ASSERT_GT(peak(*wav, 0, 0, wav->frames()), 0.05);
  for (std::size_t i = 0; i < wav->samples.size(); ++i) ASSERT_NEAR(wav->samples[i], want[i], 1e-4) << i;

  // A new stream (the virtual device's block is 256 frames: 128 needs one)
  // builds every chain anew; the model comes back with the track's chain.
  ws.send_json({{"action", "SET_BUFFER_SIZE"}, {"buffer_size", 128}});
  ASSERT_TRUE(ws.wait([](const Json& e) {
                  return e.value("event", "") == "AUDIO_STREAM_CHANGED" && e.value("buffer_size", 0U) == 128U;
                }).is_object());
  settle(ws);
  const auto rebuilt = export_mix(ws, 0.0, 4.0, 3);
  ASSERT_TRUE(rebuilt.has_value());
  ASSERT_EQ(rebuilt->samples.size(), wav->samples.size());
  for (std::size_t i = 0; i < rebuilt->samples.size(); ++i) ASSERT_NEAR(rebuilt->samples[i], want[i], 1e-4) << i;

  // White space only: no model, the built-in amp plays again.
  ws.send_json({{"action", "SET_GUITAR_NAM"}, {"track_id", "trk-a"}, {"nam_json", "   "}});
  settle(ws);
  const auto back = export_mix(ws, 0.0, 4.0, 2);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(all_finite(*back));
  ASSERT_EQ(back->samples.size(), wav->samples.size());
  double diff_model = 0.0;
  for (std::size_t i = 0; i < back->samples.size(); ++i)
    diff_model = std::max(diff_model, std::fabs(double(back->samples[i]) - want[i]));
  EXPECT_GT(diff_model, 1e-2);  // the built-in amp's drive and cabinet filter
}

// Model documents that must be refused (a size that wraps, nesting far
// beyond the limit, 2^22 weights, an infinite weight) leave the slot empty
// and the engine running; the output stays finite and bounded, whenever
// the documents land (the exports follow them at once).
TEST_F(GuitarE2E, HostileModelDocumentsGiveNoModel) {
  Client ws;
  const Asset a = make_asset("gtr-hostile-nam", 2.0, material, material);
  upload(ws, a);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0});
  claim_output(ws);
  set_fx(ws, "trk-a", {{"guitar.on", 1}, {"guitar.output", 24}, {"guitar.dual", 1}});
  std::string many = R"({"architecture":"LSTM","config":{"hidden_size":1,"num_layers":1},"weights":[)";
  for (std::size_t i = 0; i < (std::size_t{1} << 22); ++i) many += i == 0 ? "0" : ",0";
  many += "]}";
  const std::vector<std::string> docs = {
      R"({"architecture":"WaveNet","config":{"layers":[{"dilations":[4611686018427387904],"kernel_size":3}]},"weights":[0]})",
      R"({"architecture":"WaveNet","config":{"layers":[{"dilations":[1],"kernel_size":9223372036854775807}]},"weights":[0]})",
      std::string(1000000, '[') + std::string(1000000, ']'),
      many,
      R"({"architecture":"LSTM","config":{"hidden_size":1,"num_layers":1},"weights":[1e39,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})",
  };
  std::uint32_t request = 1;
  for (const std::string& doc : docs) {
    ws.send_json({{"action", "SET_GUITAR_NAM"}, {"track_id", "trk-a"}, {"nam_json", doc}, {"rig", 1}});
    ws.send_json({{"action", "SET_GUITAR_NAM"}, {"track_id", "trk-a"}, {"nam_json", doc}});
    const auto wav = export_mix(ws, 0.0, 4.0, request++);
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    EXPECT_LE(peak(*wav, 0, 0, wav->frames()), double{0.99F});
  }
}

}  // namespace
}  // namespace kv::e2e
