// A chain brought to rest plays exactly as a freshly built one with the same
// settings, whatever it played before and however long it ran: one case per
// kind (the EQ in each of its forms), each with settings that keep state
// (long releases, slow LFOs, long lines, held samples, tracked pitch), under
// a tone that sounds from the first frame as from an export's request; the
// rest runs under the allocation guard.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine/rt_guard.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_chain_rest.hpp"
#include "audio/fxchain/fx_pedalboard.hpp"
#include "dsp/amp/nam_reader.hpp"
#include "chain_lines.hpp"
#include "chain_rig.hpp"
#include "core/fxparams/fx_param_keys.hpp"

namespace kv::audio {
namespace {

using testing::kRate;
using testing::Stereo;
using testing::written;

struct Setting {
  const char* key;
  double value;
};

// What a case adds beyond its settings, to both chains alike.
enum class Extra : std::uint8_t { none, rhythm, board, model };

struct RestCase {
  std::string name;
  std::vector<Setting> settings;
  Extra extra = Extra::none;
  dsp::PedalKind pedal = dsp::PedalKind::boost;  // Extra::board
  std::optional<core::EqState> eq{};              // the EQ's own settings, on
  std::vector<std::pair<std::size_t, float>> pedal_values{};  // Extra::board: values other than the defaults
};

void PrintTo(const RestCase& c, std::ostream* os) { *os << c.name; }

core::QrLaneState rest_lane(std::array<float, 7> step, float steps_per_beat) {
  core::QrLaneState l;
  l.enabled = true;
  l.length = 3;
  l.steps_per_beat = steps_per_beat;
  for (std::size_t k = 0; k < 32; ++k) l.steps.insert(l.steps.end(), step.begin(), step.end());
  return l;
}

// Voice 0 granular with jitter and spreads, voice 1 a resonator of eight
// lines with modulated delays, voice 2 passed through; lanes that gate at
// random, repeat and crush.
core::QrState rhythm_state() {
  core::QrState st;
  st.seed = 77;
  st.params.assign(125, 0.0F);
  float* x = st.params.data();
  x[0] = 200.0F;
  x[1] = 2000.0F;
  x[2] = 1.0F;
  for (std::size_t v = 0; v < 3; ++v) {
    float* b = x + 3 + 26 * v;
    b[0] = 1.0F;
    b[2] = 1.0F;
    b[5] = v == 0 ? 1.0F : v == 1 ? 2.0F : 0.0F;
    b[6] = 120.0F;
    b[7] = 60.0F;
    b[8] = 0.7F;
    b[10] = 0.5F;
    b[11] = 0.5F;
    b[12] = 1.0F;
    b[15] = 1.0F;
    b[16] = 110.0F;
    b[17] = 8.0F;
    b[20] = 0.95F;
    b[23] = 1.0F;
    b[24] = 1.0F;
    b[25] = 1.0F;
  }
  // gate, value, probability, repeat division, reverse, crush, level
  st.lanes.push_back(rest_lane({1, 3, 0.6F, 8, 1, 0.5F, 1}, 4.0F));
  st.lanes.push_back(rest_lane({1, -5, 0.5F, 0, 0, 0, 0.8F}, 2.0F));
  st.lanes.push_back(rest_lane({1, 0, 1, 16, 0, 0.9F, 1}, 8.0F));
  return st;
}

core::FxParams params_of(const RestCase& c) {
  core::FxParams p = testing::all_off();
  for (const Setting& s : c.settings) core::set_fx_param(p, s.key, s.value);
  if (c.extra == Extra::rhythm) {
    p.qr_on = 1;
    p.qr_state = rhythm_state();
  }
  if (c.eq) {
    p.eq_on = 1;
    p.eq_state = *c.eq;
  }
  return clone_fx_params(p);
}

// A two-layer LSTM trained at 44.1 kHz with non-zero initial states: its
// recurrent state and the resampling bridge both keep memory.
std::unique_ptr<dsp::NamModel> rest_model() {
  constexpr std::size_t h = 3;
  std::vector<float> w;
  std::uint32_t x = 11;
  const auto next = [&x] {
    x = x * 1664525U + 1013904223U;
    return static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / static_cast<float>(1 << 23) * 0.6F;
  };
  // Layer 0 (input 1), layer 1 (input h): gate weights, bias, h0, c0; then the head.
  for (std::size_t n : {std::size_t{1}, h}) {
    for (std::size_t i = 0; i < 4 * h * (n + h) + 4 * h + 2 * h; ++i) w.push_back(next());
  }
  for (std::size_t i = 0; i < h + 1; ++i) w.push_back(next());
  std::string doc = R"({"architecture":"LSTM","config":{"input_size":1,"hidden_size":3,"num_layers":2},"sample_rate":44100,"weights":[)";
  for (std::size_t i = 0; i < w.size(); ++i) doc += (i == 0 ? "" : ",") + std::to_string(w[i]);
  doc += "]}";
  return dsp::read_nam_model(doc);
}

// The extras a case needs, given to a chain just built.
void equip(FxChain& chain, const RestCase& c) {
  chain.playing = true;
  chain.tempo = 120.0;
  if (c.extra == Extra::board) {
    dsp::BoardLayout layout;
    dsp::BoardParams values;
    // The pedal before the amplifier and again after it, where circuit
    // pedals run a stage per side.
    for (const std::size_t stage : {std::size_t{0}, std::size_t{2}}) {
      layout.kinds[stage][0] = c.pedal;
      layout.counts[stage] = 1;
      values.counts[stage] = 1;
      values.slots[stage][0].values = dsp::pedal_kind_info(c.pedal).defaults;
      for (const auto& [index, value] : c.pedal_values) values.slots[stage][0].values[index] = value;
      values.slots[stage][0].on = 1;
    }
    values.gate_on = 1;
    values.gate_threshold = -40.0F;
    chain.pedal_board = make_owned<PedalBoard>(PedalBoard{dsp::build_pedalboard(layout, kRate)});
    dsp::set_pedal_params(chain.pedal_board->board, values);
  } else if (c.extra == Extra::model) {
    auto model = rest_model();
    ASSERT_TRUE(model);
    dsp::install_nam_model_rt(chain.guitar, model, 0);
  }
}

// A decaying noise burst of `burst` seconds from `at`, in `seconds`.
Stereo burst(double seconds, double at, double length, std::uint32_t seed) {
  const auto n = static_cast<std::size_t>(seconds * kRate);
  Stereo s{std::vector<float>(n), std::vector<float>(n)};
  std::uint32_t x = seed;
  const auto from = static_cast<std::size_t>(at * kRate);
  const auto to = std::min(n, from + static_cast<std::size_t>(length * kRate));
  for (std::size_t i = from; i < to; ++i) {
    x = x * 1664525U + 1013904223U;
    const float v = static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
    const float env = 0.5F * static_cast<float>(to - i) / static_cast<float>(to - from);
    s.l[i] = v * env;
    s.r[i] = 0.7F * v * env + 0.3F * std::sin(0.05F * static_cast<float>(i)) * env;
  }
  return s;
}

// `s` under a 220 Hz tone at -12 dBFS sounding from its first frame.
Stereo under_tone(Stereo s) {
  for (std::size_t i = 0; i < s.l.size(); ++i) {
    const auto t = 0.25F * static_cast<float>(std::cos(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / kRate));
    s.l[i] += t;
    s.r[i] += t;
  }
  return s;
}

// The EQ's own settings: `bands` on the path the phase mode and the
// oversampling choose.
core::EqState eq_form(const char* phase_mode, std::uint8_t oversample, std::vector<core::EqBand> bands) {
  core::EqState eq;
  eq.on = true;
  eq.phase_mode = phase_mode;
  eq.oversample = oversample;
  eq.bands = std::move(bands);
  return eq;
}

core::EqBand eq_band(const char* type, float freq, float gain) {
  core::EqBand b;
  b.type = type;
  b.freq = freq;
  b.gain = gain;
  return b;
}

// A bell that cuts 12 dB once the tone passes -30 dB, its envelope slow.
core::EqBand dynamic_bell() {
  core::EqBand b = eq_band("bell", 220.0F, 0.0F);
  b.dyn = "down";
  b.dyn_threshold = -30.0F;
  b.dyn_range = -12.0F;
  b.dyn_release = 500.0F;
  return b;
}

double worst_gap(const Stereo& a, const Stereo& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.l.size(); ++i) {
    worst = std::max({worst, static_cast<double>(std::fabs(a.l[i] - b.l[i])),
                      static_cast<double>(std::fabs(a.r[i] - b.r[i]))});
  }
  return worst;
}

// A board case: the amp on, the pedal before and after it.
RestCase BoardCase(const char* pedal, dsp::PedalKind kind) {
  return RestCase{std::string("Board") + pedal, {{"guitar.on", 1}, {"guitar.drive", 0.5}}, Extra::board, kind};
}

class FxChainRest : public ::testing::TestWithParam<RestCase> {};

TEST_P(FxChainRest, ARestedChainPlaysAsAFreshlyBuiltOne) {
  const RestCase& c = GetParam();
  const core::FxParams p = params_of(c);
  // The tone from the first frame, a burst over it later.
  const Stereo probe = under_tone(burst(1.6, 0.25, 0.6, 7));

  auto fresh = build_fx_chain(kRate, p);
  equip(*fresh, c);
  if (HasFatalFailure()) return;
  const Stereo want = testing::run_chain(*fresh, probe);
  ASSERT_TRUE(testing::all_finite(want));

  auto used = build_fx_chain(kRate, p);
  equip(*used, c);
  // Played for a while, left ringing, then rested.
  (void)testing::run_chain(*used, under_tone(burst(2.3, 0.0, 2.2, 99)));
  {
    RtGuardScope guard;
    rest_fx_chain_rt(*used, nullptr);
  }
  EXPECT_EQ(worst_gap(want, testing::run_chain(*used, probe)), 0.0) << "the rested chain differs from a fresh one";
  // And rested once more right after a short while, as at a render's first
  // frame after its set-up.
  (void)testing::run_chain(*used, under_tone(burst(0.2, 0.0, 0.1, 5)));
  {
    RtGuardScope guard;
    rest_fx_chain_rt(*used, nullptr);
  }
  EXPECT_EQ(worst_gap(want, testing::run_chain(*used, probe)), 0.0) << "the second rest differs from a fresh chain";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FxChainRest,
    ::testing::Values(
        RestCase{"Compressor", {{"comp.on", 1}, {"comp.threshold", -40}, {"comp.release", 1}, {"comp.adaptive", 1}}},
        RestCase{"Gate", {{"gate.on", 1}, {"gate.threshold", -30}, {"gate.hold", 0.5}, {"gate.release", 2}}},
        RestCase{"Expander", {{"expander.on", 1}, {"expander.threshold", -20}, {"expander.release", 2}}},
        RestCase{"Maximizer", {{"maximizer.on", 1}, {"maximizer.loudness", 12}, {"maximizer.release", 1}}},
        RestCase{"Leveler", {{"leveler.on", 1}, {"leveler.speed", 10}}},
        RestCase{"Multiband", {{"multiband.on", 1}, {"multiband.ratio", 8}}},
        RestCase{"Chorus", {{"chorus.on", 1}, {"chorus.rate", 0.1}, {"chorus.mix", 0.5}}},
        RestCase{"Flanger", {{"flanger.on", 1}, {"flanger.rate", 0.1}}},
        RestCase{"Phaser", {{"phaser.on", 1}, {"phaser.rate", 0.1}}},
        RestCase{"Rotary", {{"rotary.on", 1}, {"rotary.rate", 0.3}}},
        RestCase{"Tremolo", {{"tremolo.on", 1}, {"tremolo.rate", 0.1}, {"tremolo.depth", 1}}},
        RestCase{"Autopan", {{"autopan.on", 1}, {"autopan.rate", 0.1}, {"autopan.depth", 1}}},
        RestCase{"Vibrato", {{"vibrato.on", 1}, {"vibrato.rate", 0.1}, {"vibrato.depth", 1}}},
        RestCase{"Ringmod", {{"ringmod.on", 1}, {"ringmod.freq", 3.3}, {"ringmod.mix", 1}}},
        RestCase{"Autofilter", {{"autofilter.on", 1}, {"autofilter.rate", 0.1}}},
        RestCase{"Resonator", {{"resonator.on", 1}, {"resonator.feedback", 0.99}, {"resonator.mix", 1}}},
        RestCase{"Pitch", {{"pitch.on", 1}, {"pitch.semitones", 7}}},
        RestCase{"PitchFix", {{"pitchfix.on", 1}}},
        RestCase{"PitchFixSlow", {{"pitchfix.on", 1}, {"pitchfix.speed", 500}, {"pitchfix.amount", 1},
                                  {"pitchfix.root", 1}, {"pitchfix.scale", 1}}},
        RestCase{"Harmonizer", {{"harm.on", 1}}},
        RestCase{"HarmonizerGlide", {{"harm.on", 1}, {"harm.mix", 1}, {"harm.dry", 0.5}, {"harm.glide", 300},
                                     {"harm.v1.level", 0}, {"harm.v1.delay", 40}, {"harm.tune", 1},
                                     {"harm.keySource", 0}, {"harm.scaleMask", 2741}}},
        RestCase{"HarmonizerVocoder", {{"harm.on", 1}, {"harm.vocOn", 1}, {"harm.vocRel", 400}, {"harm.glide", 300}}},
        RestCase{"Eq", {{"eq.on", 1}, {"eq.low_gain", 9}, {"eq.mid_gain", -9}, {"eq.mid_freq", 300},
                        {"eq.high_gain", 9}}},
        RestCase{"EqBell", {}, Extra::none, {}, eq_form("minimum", 1, {eq_band("bell", 1000.0F, 6.0F)})},
        RestCase{"EqOversampled", {}, Extra::none, {},
                 eq_form("minimum", 4, {eq_band("highshelf", 12000.0F, 6.0F), eq_band("bell", 300.0F, -9.0F)})},
        RestCase{"EqLinear", {}, Extra::none, {}, eq_form("linear", 1, {eq_band("lowshelf", 200.0F, 9.0F)})},
        RestCase{"EqDynamic", {}, Extra::none, {}, eq_form("minimum", 1, {dynamic_bell()})},
        RestCase{"SubBoost", {{"subboost.on", 1}, {"subboost.amount", 1}, {"subboost.harmonics", 1}}},
        RestCase{"Bitcrush", {{"bitcrush.on", 1}, {"bitcrush.rate", 7.3}}},
        RestCase{"Lofi", {{"lofi.on", 1}, {"lofi.bits", 4}}},
        RestCase{"Reverb", {{"reverb.on", 1}, {"reverb.mod_depth", 1}, {"reverb.shimmer", 0.5}, {"reverb.bloom", 1},
                            {"reverb.decay", 0.9}}},
        RestCase{"Delay", {{"delay.on", 1}, {"delay.wow", 1}, {"delay.flutter", 1}, {"delay.feedback", 0.8},
                           {"delay.time", 0.7}}},
        RestCase{"Distortion", {{"dist.on", 1}, {"dist.drive", 8}}},
        RestCase{"DeEsser", {{"deesser.on", 1}, {"deesser.threshold", -50}}},
        RestCase{"Transient", {{"transient.on", 1}, {"transient.attack", 12}, {"transient.sustain", -12}}},
        RestCase{"SubEnhancer", {{"subenh.on", 1}, {"subenh.amount", 6}}},
        RestCase{"Limiter", {{"limiter.on", 1}, {"limiter.threshold", -20}, {"limiter.release", 1}}},
        RestCase{"Exciter", {{"exciter.on", 1}, {"exciter.amount", 1}}},
        RestCase{"InputAndGain", {{"input.on", 1}, {"input.gain", 9}, {"gain.on", 1}, {"gain.gain", -9}}},
        RestCase{"Notch", {{"notch.on", 1}, {"notch.freq", 300}, {"notch.gain", -20}}},
        RestCase{"Imager", {{"imager.on", 1}, {"imager.width", 2}, {"imager.bassMono", 200}}},
        RestCase{"Preamp", {{"preamp.on", 1}, {"preamp.drive", 0.9}}},
        RestCase{"Amp", {{"guitar.on", 1}, {"guitar.drive", 0.8}, {"guitar.dual", 1}}},
        RestCase{"AmpModel", {{"guitar.on", 1}, {"guitar.drive", 0.8}}, Extra::model},
        RestCase{"ReverbNoise", {{"reverb.on", 1}, {"reverb.type", 4}, {"reverb.mod_depth", 1}, {"reverb.decay", 0.9}}},
        RestCase{"Rhythm", {}, Extra::rhythm},
        BoardCase("Boost", dsp::PedalKind::boost), BoardCase("Overdrive", dsp::PedalKind::overdrive),
        BoardCase("Distortion", dsp::PedalKind::distortion), BoardCase("Fuzz", dsp::PedalKind::fuzz),
        BoardCase("Ts9", dsp::PedalKind::ts9), BoardCase("Klon", dsp::PedalKind::klon),
        BoardCase("Bigmuff", dsp::PedalKind::bigmuff), BoardCase("Fuzzface", dsp::PedalKind::fuzzface),
        BoardCase("Rat", dsp::PedalKind::rat), BoardCase("Compressor", dsp::PedalKind::compressor),
        BoardCase("NoiseGate", dsp::PedalKind::noiseGate), BoardCase("Eq", dsp::PedalKind::eq),
        BoardCase("Chorus", dsp::PedalKind::chorus), BoardCase("Flanger", dsp::PedalKind::flanger),
        BoardCase("Phaser", dsp::PedalKind::phaser), BoardCase("Tremolo", dsp::PedalKind::tremolo),
        BoardCase("Vibrato", dsp::PedalKind::vibrato), BoardCase("Autowah", dsp::PedalKind::autowah),
        BoardCase("Wah", dsp::PedalKind::wah), BoardCase("Delay", dsp::PedalKind::delay),
        BoardCase("Spring", dsp::PedalKind::spring), BoardCase("Reverb", dsp::PedalKind::reverb),
        BoardCase("Harmonizer", dsp::PedalKind::harmonizer),
        // Four semitones up at full level, mixed at 0.7.
        RestCase{"BoardHarmonizerUp", {{"guitar.on", 1}, {"guitar.drive", 0.5}}, Extra::board,
                 dsp::PedalKind::harmonizer, std::nullopt, {{0, 4.0F}, {2, 1.0F}, {7, 0.7F}}}),
    [](const ::testing::TestParamInfo<RestCase>& info) { return info.param.name; });

// The kinds that step on while switched off: one that stayed off since its
// rest costs the rest nothing, and switched on later it plays as in a
// chain that never ran it.
class FxChainOffRest : public ::testing::TestWithParam<RestCase> {};

void install_record(FxChain& chain, const core::FxParams& p) {
  Owned<core::FxParams> record = make_owned<core::FxParams>(clone_fx_params(p));
  install_fx_params_in_chain(chain, record);
}

TEST_P(FxChainOffRest, AKindOffSinceItsRestIsLeftAndRestedWhenSwitchedOn) {
  const RestCase& c = GetParam();
  const core::FxParams on = params_of(c);
  const core::FxParams off = params_of(RestCase{"off", {{"delay.on", 1}, {"delay.time", 0.3}}});
  const Stereo probe = burst(1.2, 0.1, 0.5, 7);

  // Mounted off; switched on after a while.
  auto fresh = build_fx_chain(kRate, off);
  equip(*fresh, c);
  if (HasFatalFailure()) return;
  (void)testing::run_chain(*fresh, burst(0.3, 0.0, 0.0, 1));
  install_record(*fresh, on);
  const Stereo want = testing::run_chain(*fresh, probe);
  ASSERT_TRUE(testing::all_finite(want));

  // Played on, switched off, rested, stepped off for longer, rested again.
  auto used = build_fx_chain(kRate, on);
  equip(*used, c);
  (void)testing::run_chain(*used, burst(1.5, 0.0, 1.4, 99));
  install_record(*used, off);
  (void)testing::run_chain(*used, burst(0.4, 0.0, 0.2, 3));
  std::size_t rested = 0;
  {
    RtGuardScope guard;
    rested = rest_fx_chain_rt(*used, nullptr);
  }
  EXPECT_GE(rested, 2U) << "the kind that ran and the delay are rested";
  (void)testing::run_chain(*used, burst(0.7, 0.0, 0.0, 1));
  {
    RtGuardScope guard;
    rested = rest_fx_chain_rt(*used, nullptr);
  }
  EXPECT_EQ(rested, 1U) << "only the delay ran since the last rest";
  install_record(*used, on);
  EXPECT_EQ(worst_gap(want, testing::run_chain(*used, probe)), 0.0)
      << "switched on after a rest it skipped, the kind differs from a chain that never ran it";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FxChainOffRest,
    ::testing::Values(
        RestCase{"Amp", {{"guitar.on", 1}, {"guitar.drive", 0.8}, {"guitar.dual", 1}}},
        RestCase{"AmpModel", {{"guitar.on", 1}, {"guitar.drive", 0.8}}, Extra::model},
        BoardCase("Chorus", dsp::PedalKind::chorus), BoardCase("Delay", dsp::PedalKind::delay),
        RestCase{"Bass", {{"bass.on", 1}}},
        RestCase{"Harmonizer", {{"harm.on", 1}}},
        RestCase{"Gate", {{"gate.on", 1}, {"gate.threshold", -30}, {"gate.hold", 0.5}, {"gate.release", 2}}},
        RestCase{"Expander", {{"expander.on", 1}, {"expander.threshold", -20}, {"expander.release", 2}}},
        RestCase{"Maximizer", {{"maximizer.on", 1}, {"maximizer.loudness", 12}, {"maximizer.release", 1}}},
        RestCase{"Distortion", {{"dist.on", 1}, {"dist.drive", 8}}},
        RestCase{"DeEsser", {{"deesser.on", 1}, {"deesser.threshold", -50}}},
        RestCase{"Transient", {{"transient.on", 1}, {"transient.attack", 12}, {"transient.sustain", -12}}},
        RestCase{"SubEnhancer", {{"subenh.on", 1}, {"subenh.amount", 6}}}),
    [](const ::testing::TestParamInfo<RestCase>& info) { return info.param.name; });

// Pays the chains' owed rest block by block, `budget` units a block, under
// the allocation guard; each block clears at most its budget of the long
// lines. Returns the chains paid in each block.
std::vector<std::size_t> pay_owed_rests(std::vector<Owned<FxChain>>& chains, std::uint32_t budget) {
  std::vector<std::size_t> paid_per_block;
  for (std::size_t block = 0; block < 1000; ++block) {
    std::size_t before = 0;
    for (const Owned<FxChain>& c : chains) before += written(*c);
    std::uint32_t left = budget;
    std::size_t paid = 0;
    bool done = true;
    {
      RtGuardScope guard;
      for (Owned<FxChain>& c : chains) {
        const bool was_owed = c->rest_owed;
        done = settle_owed_fx_chain_rt(*c, nullptr, left) && done;
        if (was_owed && !c->rest_owed) ++paid;
      }
    }
    std::size_t after = 0;
    for (const Owned<FxChain>& c : chains) after += written(*c);
    EXPECT_LE(before - after, budget) << "block " << block << " cleared more than its share";
    paid_per_block.push_back(paid);
    if (done) break;
  }
  return paid_per_block;
}

// A render's set-up owes the rest of the chains that ran; each block pays
// a bounded share, counted in rest units, and a paid chain plays as a fresh
// one. Chains that did not run owe nothing.
TEST(FxChainOwedRest, EachBlockPaysABoundedShareOfWhatRan) {
  const core::FxParams p = params_of(RestCase{
      "heavy", {{"delay.on", 1}, {"delay.time", 0.7}, {"delay.feedback", 0.8}, {"reverb.on", 1}, {"reverb.decay", 0.9},
                {"reverb.mod_depth", 1}, {"reverb.shimmer", 0.5}}});
  const Stereo probe = burst(1.0, 0.1, 0.4, 7);
  auto fresh = build_fx_chain(kRate, p);
  const Stereo want = testing::run_chain(*fresh, probe);

  constexpr std::size_t kChains = 7;
  std::vector<Owned<FxChain>> chains;
  for (std::size_t i = 0; i < kChains; ++i) chains.push_back(build_fx_chain(kRate, p));
  // The even ones ran; the odd ones stayed as mounted.
  for (std::size_t i = 0; i < kChains; i += 2) (void)testing::run_chain(*chains[i], burst(0.8, 0.0, 0.7, 11U + i));
  // Once its lines are clear, a chain whose delay and reverb ran costs the
  // base and a share for each of those two kinds; the amp, off all along,
  // costs nothing.
  EXPECT_EQ(fx_chain_rest_units(*chains[0]), kChainRestBaseUnits + 2 * kHeavyKindRestUnits);
  EXPECT_EQ(fx_chain_rest_units(*chains[1]), kChainRestBaseUnits);
  {
    RtGuardScope guard;
    for (Owned<FxChain>& c : chains) owe_fx_chain_rest_rt(*c);
  }
  for (std::size_t i = 0; i < kChains; ++i) EXPECT_EQ(chains[i]->rest_owed, i % 2 == 0) << "chain " << i;

  // A budget of two chains' lines and rests: a block pays at most two and
  // the one that may overrun what is left, so four take two blocks or more.
  std::size_t one = 0;
  for (std::size_t i = 0; i < kChains; i += 2) one = std::max(one, written(*chains[i]) + fx_chain_rest_units(*chains[i]));
  const std::vector<std::size_t> paid = pay_owed_rests(chains, static_cast<std::uint32_t>(2 * one));
  std::size_t total = 0;
  for (const std::size_t n : paid) {
    EXPECT_LE(n, 3U) << "a block paid more than its share";
    total += n;
  }
  EXPECT_EQ(total, 4U);
  EXPECT_GE(paid.size(), 2U);
  for (std::size_t i = 0; i < kChains; i += 2) {
    EXPECT_FALSE(chains[i]->rest_owed);
    EXPECT_EQ(worst_gap(want, testing::run_chain(*chains[i], probe)), 0.0) << "paid chain " << i;
  }
}

// A chain with the amplifier, a delay and a reverb pedal before and after
// it, its own delay and reverb and the rhythm engine holds megabytes of
// lines: its rest is spread over blocks, each clearing at most a block's
// share, the chain silent meanwhile, and it then plays as a fresh one.
TEST(FxChainOwedRest, ALongChainsRestIsSpreadOverBlocks) {
  RestCase c{"amp",
             {{"guitar.on", 1}, {"guitar.drive", 0.7}, {"delay.on", 1}, {"delay.time", 2}, {"delay.feedback", 0.7},
              {"delay.wow", 0.5}, {"reverb.on", 1}, {"reverb.decay", 0.9}, {"reverb.shimmer", 0.3}},
             Extra::rhythm};
  const core::FxParams p = params_of(c);
  const auto equip_board = [](FxChain& chain) {
    dsp::BoardLayout layout;
    dsp::BoardParams values;
    for (const std::size_t stage : {std::size_t{0}, std::size_t{2}}) {
      layout.kinds[stage][0] = dsp::PedalKind::delay;
      layout.kinds[stage][1] = dsp::PedalKind::reverb;
      layout.counts[stage] = 2;
      values.counts[stage] = 2;
      for (std::size_t i = 0; i < 2; ++i) {
        values.slots[stage][i].values = dsp::pedal_kind_info(layout.kinds[stage][i]).defaults;
        values.slots[stage][i].on = 1;
      }
    }
    chain.pedal_board = make_owned<PedalBoard>(PedalBoard{dsp::build_pedalboard(layout, kRate)});
    dsp::set_pedal_params(chain.pedal_board->board, values);
  };
  const Stereo probe = under_tone(burst(1.5, 0.2, 0.5, 7));
  auto fresh = build_fx_chain(kRate, p);
  equip(*fresh, c);
  equip_board(*fresh);
  const Stereo want = testing::run_chain(*fresh, probe);
  ASSERT_TRUE(testing::all_finite(want));

  std::vector<Owned<FxChain>> chains;
  chains.push_back(build_fx_chain(kRate, p));
  equip(*chains[0], c);
  equip_board(*chains[0]);
  // Three seconds: the 2.5 s lines written all round.
  (void)testing::run_chain(*chains[0], under_tone(burst(3.0, 0.0, 3.0, 99)));
  const std::size_t full = written(*chains[0]);
  ASSERT_GT(full, 2 * std::size_t{kChainRestUnitsPerBlock}) << "the lines are not full";
  owe_fx_chain_rest_rt(*chains[0]);

  const std::vector<std::size_t> paid = pay_owed_rests(chains, kChainRestUnitsPerBlock);
  EXPECT_GT(paid.size(), full / kChainRestUnitsPerBlock) << "one chain's rest was paid in " << paid.size() << " blocks";
  ASSERT_FALSE(chains[0]->rest_owed);
  EXPECT_EQ(written(*chains[0]), 0U);
  release_fx_chain_hold_rt(*chains[0]);
  EXPECT_EQ(worst_gap(want, testing::run_chain(*chains[0], probe)), 0.0) << "the chain rested over blocks differs";
}

// A block's share also ends once its time has passed: with that time
// already gone, a chain whose tails are owed is cleared by one chunk and
// no more, and nothing while the block stays out of time; with time left
// the units budget bounds it.
TEST(FxChainOwedRest, AShareEndsOnceItsTimeHasPassed) {
  auto chain = build_fx_chain(kRate, core::fx_params_all_off());
  testing::fill_tail_lines(*chain, 0.5F);
  const std::size_t full = written(*chain);
  ASSERT_GT(full, std::size_t{kChainRestUnitsPerBlock} + kChainRestChunkUnits);
  owe_fx_chain_tail_clear_rt(*chain);
  bool out_of_time = false;
  std::uint32_t budget = kChainRestUnitsPerBlock;
  EXPECT_FALSE(settle_owed_fx_chain_until_rt(*chain, nullptr, budget, std::chrono::steady_clock::time_point{}, out_of_time));
  EXPECT_TRUE(out_of_time);
  EXPECT_EQ(full - written(*chain), kChainRestChunkUnits);
  EXPECT_FALSE(settle_owed_fx_chain_until_rt(*chain, nullptr, budget, std::chrono::steady_clock::time_point{}, out_of_time));
  EXPECT_EQ(full - written(*chain), kChainRestChunkUnits) << "paid while out of time";

  out_of_time = false;
  budget = kChainRestUnitsPerBlock;
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const std::size_t before = written(*chain);
  EXPECT_FALSE(settle_owed_fx_chain_until_rt(*chain, nullptr, budget, later, out_of_time));
  EXPECT_EQ(before - written(*chain), kChainRestUnitsPerBlock);
  EXPECT_EQ(budget, 0U);
  EXPECT_TRUE(fx_chain_silenced(*chain));
}

}  // namespace
}  // namespace kv::audio
