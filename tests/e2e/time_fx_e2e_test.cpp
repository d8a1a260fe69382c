// The delay, reverb, limiter, expander and pitch kinds judged from outside:
// material uploaded and placed as a clip, the kinds set by dotted key over
// /ws, the mix exported as 32-bit float and measured, and the readouts of
// METERS "fx_gr" while playing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <thread>
#include <chrono>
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

void set_time_fx(Client& ws, const std::string& track, const std::vector<std::pair<std::string, double>>& values) {
  for (const auto& [key, value] : values) {
    ws.send_json({{"action", "SET_TRACK_FX_PARAM"}, {"track_id", track}, {"key", key}, {"value", value}});
  }
}

// Parameter changes carry no answer, and the delay time glides from its
// construction value with a 45 ms time constant: one second of rendered
// audio settles both.
void settle_time_fx(Client& ws) { await_rendered(ws, 1.0); }

TEST_F(TimeFxE2E, DelayEchoesAtTheExactTimeWithItsTapWeights) {
  Client ws;
  const Asset imp = impulse_asset();
  upload(ws, imp);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &imp, .clip_length_beats = 4.0});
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
    set_time_fx(ws, "trk-a",
           {{"delay.on", 1}, {"delay.type", 0}, {"delay.taps", c.taps}, {"delay.time", 0.25}, {"delay.feedback", 0},
            {"delay.mix", 1}});
    settle_time_fx(ws);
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

// T60 of one channel from its backward-integrated energy (Schroeder): the
// least-squares slope of the decay curve between -5 and -25 dB, times 3.
double t60_of(const std::vector<float>& x, std::size_t from) {
  std::vector<double> edc(x.size() - from);
  double tail = 0.0;
  for (std::size_t i = x.size(); i-- > from;) {
    tail += static_cast<double>(x[i]) * x[i];
    edc[i - from] = tail;
  }
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < edc.size(); ++i) {
    const double db = 10.0 * std::log10(edc[i] / edc[0]);
    if (db > -5.0) continue;
    if (db < -25.0) break;
    const double t = static_cast<double>(i) / kRate;
    sx += t;
    sy += db;
    sxx += t * t;
    sxy += t * db;
    ++n;
  }
  if (n < 2) return 0.0;
  const double slope = (static_cast<double>(n) * sxy - sx * sy) / (static_cast<double>(n) * sxx - sx * sx);
  return -60.0 / slope;
}

TEST_F(TimeFxE2E, ReverbDecayFollowsItsDecaySetting) {
  Client ws;
  const Asset imp = impulse_asset();
  upload(ws, imp);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &imp, .clip_length_beats = 4.0});
  claim_output(ws);
  // One export per decay setting: T60 = 0.2 * 60^decay for this type.
  std::vector<double> t60s;
  std::uint32_t request = 1;
  // Each export lasts until its tail is more than 85 dB down (T60 about
  // 1 s and 5.3 s, the impulse at 0.2 s): what is cut off then moves the
  // decay curve's -5 .. -25 dB stretch by far less than the tolerances.
  for (const auto& [decay, end_beats] : {std::pair{0.4, 4.0}, std::pair{0.8, 16.0}}) {
    set_time_fx(ws, "trk-a",
           {{"reverb.on", 1}, {"reverb.type", 0}, {"reverb.mix", 1}, {"reverb.damp", 0}, {"reverb.mod_depth", 0},
            {"reverb.low_cut", 0}, {"reverb.early", 0}, {"reverb.decay", decay}});
    settle_time_fx(ws);
    const auto wav = export_mix(ws, 0.0, end_beats, request++);
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    t60s.push_back(t60_of(wav->channel(0), 9600));
  }
  const double want_short = 0.2 * std::pow(60.0, 0.4);
  EXPECT_NEAR(t60s[0], want_short, 0.25 * want_short) << "T60 at decay 0.4: " << t60s[0];
  ASSERT_GT(t60s[0], 0.0);
  EXPECT_NEAR(t60s[1] / t60s[0], std::pow(60.0, 0.4), 0.1 * std::pow(60.0, 0.4))
      << "T60s " << t60s[0] << " " << t60s[1];
}

TEST_F(TimeFxE2E, ChainLimiterHoldsItsCeilingAndKeepsQuietMaterialsLevel) {
  Client ws;
  const auto loud = [](std::size_t k) { return 2.0F * static_cast<float>(std::cos(2.0 * std::numbers::pi * 1000.0 * k / kRate)); };
  const auto quiet = [](std::size_t k) { return 0.1F * static_cast<float>(std::cos(2.0 * std::numbers::pi * 250.0 * k / kRate)); };
  const Asset a = make_asset("time-loud", 2.0, loud, loud);
  const Asset b = make_asset("time-quiet", 2.0, quiet, quiet);
  upload(ws, a);
  upload(ws, b);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0});
  claim_output(ws);
  set_time_fx(ws, "trk-a", {{"limiter.on", 1}, {"limiter.ceiling", -1}, {"limiter.threshold", -3}});
  const auto limited = export_mix(ws, 0.0, 4.0, 1);
  ASSERT_TRUE(limited.has_value());
  EXPECT_LE(peak(*limited, 0, 0, limited->frames()), 0.8913);
  EXPECT_LE(peak(*limited, 1, 0, limited->frames()), 0.8913);
  EXPECT_GT(peak(*limited, 0, 0, limited->frames()), 0.85);

  // -20 dBFS: level kept.
  ws.send_json({{"action", "REMOVE_TRACK"}, {"track_id", "trk-a"}});
  ASSERT_TRUE(ws.wait_event("TRACK_REMOVED").is_object());
  add_track_with_clip(ws, TrackMix{.id = "trk-b", .asset = &b, .clip_length_beats = 4.0});
  set_time_fx(ws, "trk-b", {{"limiter.on", 1}, {"limiter.ceiling", -1}, {"limiter.threshold", -3}});
  const auto kept = export_mix(ws, 0.0, 4.0, 2);
  ASSERT_TRUE(kept.has_value());
  const std::vector<double> dry = expected_mix({TrackMix{.id = "trk-b", .asset = &b, .clip_length_beats = 4.0}}, 1.0,
                                               0.0, kept->frames());
  const std::vector<float> got = kept->channel(0);
  const std::size_t from = frame_at(0.2);
  const std::size_t to = frame_at(1.8);
  double e_got = 0.0, e_dry = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    e_got += static_cast<double>(got[i]) * got[i];
    e_dry += dry[2 * i] * dry[2 * i];
  }
  EXPECT_NEAR(10.0 * std::log10(e_got / e_dry), 0.0, 0.01) << "level kept";
}

// Quadrature material holds the detector's level steady, so the expander
// sits exactly on its static curve: -50 dB per channel, threshold -40, ratio
// 2 gives -10 dB downward and +5 dB upward, and "fx_gr"[23] reads the same.
TEST_F(TimeFxE2E, ExpanderStaticPointsAndItsReadout) {
  Client ws;
  const double amp = std::sqrt(2.0) * std::pow(10.0, -50.0 / 20.0);
  const auto cosine = [&](std::size_t k) { return static_cast<float>(amp * std::cos(2.0 * std::numbers::pi * 1000.0 * k / kRate)); };
  const auto sine = [&](std::size_t k) { return static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * 1000.0 * k / kRate)); };
  const Asset a = make_asset("time-quad", 2.0, cosine, sine);
  upload(ws, a);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0});
  claim_output(ws);
  const auto level_db = [](const std::vector<float>& x) {
    double sum = 0.0;
    const std::size_t from = frame_at(0.5);
    const std::size_t to = frame_at(1.5);
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return 10.0 * std::log10(sum / static_cast<double>(to - from));
  };
  struct Case {
    int mode;
    double want_db;
  } const cases[] = {{0, -60.0}, {1, -45.0}};
  std::uint32_t request = 1;
  for (const Case& c : cases) {
    set_time_fx(ws, "trk-a",
           {{"expander.on", 1}, {"expander.threshold", -40}, {"expander.ratio", 2}, {"expander.range", 24},
            {"expander.mode", c.mode}});
    const auto wav = export_mix(ws, 0.0, 4.0, request++);
    ASSERT_TRUE(wav.has_value());
    EXPECT_NEAR(level_db(wav->channel(0)), c.want_db, 0.1) << "mode " << c.mode;
    EXPECT_NEAR(level_db(wav->channel(1)), c.want_db, 0.1) << "mode " << c.mode;
  }

  // Playing: the readout shows the upward boost of the last setting.
  ws.send_json({{"action", "SEEK"}, {"position_beats", 0}});
  ws.send_json({{"action", "PLAY"}});
  double last = -1.0;
  const Json row = ws.wait(
      [&](const Json& e) {
        if (e.value("event", "") != "METERS") return false;
        for (const Json& r : e["tracks"]) {
          if (r.value("track_id", "") != "trk-a" || !r.contains("fx_gr") || r["fx_gr"].size() != 43) continue;
          last = r["fx_gr"][23].get<double>();
          if (std::abs(last - 5.0) < 0.05) return true;
        }
        return false;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(row.is_object()) << "fx_gr[23] never read 5 dB; last " << last;
  ws.send_json({{"action", "STOP"}});
}

TEST_F(TimeFxE2E, PitchKindPlaysAnOctaveUp) {
  Client ws;
  const auto sine = [](std::size_t k) { return tone(200.0, 0.5, k); };
  const Asset a = make_asset("time-sine", 2.0, sine, sine);
  upload(ws, a);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0});
  claim_output(ws);
  set_time_fx(ws, "trk-a", {{"pitch.on", 1}, {"pitch.semitones", 12}, {"pitch.mix", 1}});
  settle_time_fx(ws);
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
