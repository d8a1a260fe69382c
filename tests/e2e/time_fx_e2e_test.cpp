// The delay, reverb and pitch kinds judged from outside: material uploaded
// and placed as a clip, the kinds set by dotted key over /ws, the mix
// exported as 32-bit float and measured.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

class TimeFxE2E : public EngineTest {};

// 2 s stereo, 0.5 at frame 9600, zeros elsewhere.
Asset impulse_asset() {
  const auto imp = [](std::size_t k) { return k == 9600 ? 0.5F : 0.0F; };
  return make_asset("time-imp", 2.0, imp, imp);
}

void set_fx(Client& ws, const std::string& track, const std::vector<std::pair<std::string, double>>& values) {
  for (const auto& [key, value] : values) {
    ws.send_json({{"action", "SET_TRACK_FX_PARAM"}, {"track_id", track}, {"key", key}, {"value", value}});
  }
}

// Decay time of one channel from its backward-integrated energy between
// -5 and -25 dB.
double t60_of(const std::vector<float>& x, std::size_t from) {
  std::vector<double> edc(x.size() - from);
  double sum = 0.0;
  for (std::size_t i = x.size(); i-- > from;) {
    sum += static_cast<double>(x[i]) * x[i];
    edc[i - from] = sum;
  }
  std::size_t a = 0, b = 0;
  for (std::size_t i = 0; i < edc.size(); ++i) {
    const double db = 10.0 * std::log10(edc[i] / edc[0]);
    if (a == 0 && db <= -5.0) a = i;
    if (db <= -25.0) {
      b = i;
      break;
    }
  }
  return 3.0 * static_cast<double>(b - a) / kRate;
}

TEST_F(TimeFxE2E, DelayEchoesAtTheExactTimeWithItsTapWeights) {
  Client ws;
  const Asset imp = impulse_asset();
  upload(ws, imp);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &imp, .clip_length_beats = 8.0});
  claim_output(ws);
  struct Case {
    double taps;
    std::vector<std::pair<std::size_t, double>> echoes;
  } const cases[] = {
      {1, {{12000, 0.5}}},
      {3, {{4000, 0.5 * 6.0 / 11.0}, {8000, 0.5 * 3.0 / 11.0}, {12000, 0.5 * 2.0 / 11.0}}},
  };
  std::uint32_t request = 1;
  for (const Case& c : cases) {
    set_fx(ws, "trk-a",
           {{"delay.on", 1}, {"delay.type", 0}, {"delay.taps", c.taps}, {"delay.time", 0.25}, {"delay.feedback", 0},
            {"delay.mix", 1}});
    const auto wav = export_mix(ws, 0.0, 4.0, request++);
    ASSERT_TRUE(wav.has_value());
    for (int ch = 0; ch < 2; ++ch) {
      const std::vector<float> x = wav->channel(ch);
      ASSERT_GE(x.size(), 22000U);
      std::vector<double> want(x.size(), 0.0);
      for (const auto& [at, amp] : c.echoes) want[9600 + at] = amp;
      for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_NEAR(x[i], want[i], 1e-6) << "taps " << c.taps << " channel " << ch << " frame " << i;
      }
    }
  }
}

TEST_F(TimeFxE2E, ReverbDecayTimesFollowTheirDecayAmounts) {
  Client ws;
  const Asset imp = impulse_asset();
  upload(ws, imp);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &imp, .clip_length_beats = 16.0, .pan = -1.0});
  add_track_with_clip(ws, TrackMix{.id = "trk-b", .asset = &imp, .clip_length_beats = 16.0, .pan = 1.0});
  claim_output(ws);
  for (const auto& [track, decay] : {std::pair{"trk-a", 0.4}, std::pair{"trk-b", 0.8}}) {
    set_fx(ws, track,
           {{"reverb.on", 1}, {"reverb.type", 0}, {"reverb.mix", 1}, {"reverb.damp", 0}, {"reverb.mod_depth", 0},
            {"reverb.low_cut", 0}, {"reverb.early", 0}, {"reverb.decay", decay}});
  }
  const auto wav = export_mix(ws, 0.0, 16.0, 1);
  ASSERT_TRUE(wav.has_value());
  ASSERT_TRUE(all_finite(*wav));
  const double left = t60_of(wav->channel(0), 9600);
  const double right = t60_of(wav->channel(1), 9600);
  EXPECT_NEAR(left, 0.2 * std::pow(60.0, 0.4), 0.25 * 0.2 * std::pow(60.0, 0.4));
  EXPECT_NEAR(right / left, std::pow(60.0, 0.4), 0.1 * std::pow(60.0, 0.4));
}

TEST_F(TimeFxE2E, PitchKindPlaysAnOctaveUp) {
  Client ws;
  const auto sine = [](std::size_t k) { return tone(200.0, 0.5, k); };
  const Asset a = make_asset("time-sine", 2.0, sine, sine);
  upload(ws, a);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0});
  claim_output(ws);
  set_fx(ws, "trk-a", {{"pitch.on", 1}, {"pitch.semitones", 12}, {"pitch.mix", 1}});
  const auto wav = export_mix(ws, 0.0, 4.0, 1);
  ASSERT_TRUE(wav.has_value());
  const std::size_t from = frame_at(0.5);
  const std::size_t to = frame_at(1.5);
  const double at400 = amplitude_at(*wav, 400.0, from, to);
  EXPECT_GT(db_of(at400 / amplitude_at(*wav, 200.0, from, to)), 20.0);
  for (const double f : {300.0, 380.0, 399.0, 401.0, 420.0, 600.0, 800.0}) {
    EXPECT_GT(at400, amplitude_at(*wav, f, from, to)) << f;
  }
}

}  // namespace
}  // namespace kv::e2e
