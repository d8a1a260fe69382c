// A chain brought to rest plays exactly as a freshly built one with the same
// settings, whatever it played before and however long it ran: one case per
// kind, each with settings that keep state (long releases, slow LFOs, long
// lines, held samples), and the rest runs under the allocation guard.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "audio/engine/rt_guard.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "chain_rig.hpp"
#include "core/fxparams/fx_param_keys.hpp"

namespace kv::audio {
namespace {

using testing::kRate;
using testing::Stereo;

struct Setting {
  const char* key;
  double value;
};

struct RestCase {
  const char* name;
  std::vector<Setting> settings;
};

void PrintTo(const RestCase& c, std::ostream* os) { *os << c.name; }

core::FxParams params_of(const RestCase& c) {
  core::FxParams p = testing::all_off();
  for (const Setting& s : c.settings) core::set_fx_param(p, s.key, s.value);
  return clone_fx_params(p);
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

double worst_gap(const Stereo& a, const Stereo& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.l.size(); ++i) {
    worst = std::max({worst, static_cast<double>(std::fabs(a.l[i] - b.l[i])),
                      static_cast<double>(std::fabs(a.r[i] - b.r[i]))});
  }
  return worst;
}

class FxChainRest : public ::testing::TestWithParam<RestCase> {};

TEST_P(FxChainRest, ARestedChainPlaysAsAFreshlyBuiltOne) {
  const RestCase& c = GetParam();
  const core::FxParams p = params_of(c);
  // Silence first, as the fresh chain of an engine meets it before a render.
  const Stereo probe = burst(1.6, 0.25, 0.6, 7);

  auto fresh = build_fx_chain(kRate, p);
  const Stereo want = testing::run_chain(*fresh, probe);
  ASSERT_TRUE(testing::all_finite(want));

  auto used = build_fx_chain(kRate, p);
  // Played for a while, left ringing, then rested.
  (void)testing::run_chain(*used, burst(2.3, 0.0, 2.2, 99));
  {
    RtGuardScope guard;
    rest_fx_chain_rt(*used, nullptr);
  }
  EXPECT_EQ(worst_gap(want, testing::run_chain(*used, probe)), 0.0) << "the rested chain differs from a fresh one";
  // And rested once more right after a short while, as at a render's first
  // frame after its set-up.
  (void)testing::run_chain(*used, burst(0.2, 0.0, 0.1, 5));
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
        RestCase{"Harmonizer", {{"harm.on", 1}}},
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
        RestCase{"Amp", {{"guitar.on", 1}, {"guitar.drive", 0.8}, {"guitar.dual", 1}}}),
    [](const ::testing::TestParamInfo<RestCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv::audio
