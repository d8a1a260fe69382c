// The modulation and pitch-correction kinds judged from outside: material
// uploaded and placed as a clip, the kinds set by dotted key over /ws, the
// mix exported as 32-bit float at 120 bpm and measured against their laws.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

class ModulationFxE2E : public EngineTest {};

void modulation_fx_set_fx(Client& ws, const std::string& track, const std::vector<std::pair<std::string, double>>& values) {
  for (const auto& [key, value] : values) {
    ws.send_json({{"action", "SET_TRACK_FX_PARAM"}, {"track_id", track}, {"key", key}, {"value", value}});
  }
}

// Parameter changes carry no answer; a second of rendered audio after
// they reached the stream lets them settle.
void modulation_fx_settle(Client& ws) { await_rendered(ws, 1.0); }

// A deterministic chirp from 100 Hz to 4 kHz over 2 s: every delay shows.
float chirp(std::size_t k) {
  const double t = static_cast<double>(k) / kRate;
  return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * (100.0 * t + 975.0 * t * t)));
}

// Flanger and vibrato without sweep are pure delays: the flanger's 1 ms
// centre is read after the write (the sample just written at delay 1), the
// vibrato's 7 ms with the sample just written at delay 0.
TEST_F(ModulationFxE2E, FlangerAndVibratoWithoutSweepArePureDelays) {
  Client ws;
  const Asset a = make_asset("mod-chirp", 2.0, chirp, [](std::size_t k) { return -chirp(k); });
  upload(ws, a);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0});
  claim_output(ws);
  struct Case {
    std::vector<std::pair<std::string, double>> on;
    std::vector<std::pair<std::string, double>> off;
    std::size_t delay;
  } const cases[] = {
      {{{"flanger.on", 1}, {"flanger.depth", 0}, {"flanger.feedback", 0}, {"flanger.mix", 1}, {"flanger.manual", 0},
        {"flanger.mode", 0}},
       {{"flanger.on", 0}},
       47},
      {{{"vibrato.on", 1}, {"vibrato.depth", 0}, {"vibrato.mix", 1}}, {{"vibrato.on", 0}}, 336},
  };
  const std::vector<double> dry =
      expected_mix({TrackMix{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0}}, 1.0, 0.0, frame_at(2.0));
  std::uint32_t request = 1;
  for (const Case& c : cases) {
    modulation_fx_set_fx(ws, "trk-a", c.on);
    modulation_fx_settle(ws);
    const auto wav = export_mix(ws, 0.0, 4.0, request++);
    ASSERT_TRUE(wav.has_value());
    for (int ch = 0; ch < 2; ++ch) {
      const std::vector<float> x = wav->channel(ch);
      ASSERT_GE(x.size(), frame_at(2.0));
      for (std::size_t i = c.delay; i < frame_at(2.0); ++i) {
        ASSERT_NEAR(x[i], dry[2 * (i - c.delay) + ch], 1e-6) << "delay " << c.delay << " channel " << ch << " frame " << i;
      }
    }
    modulation_fx_set_fx(ws, "trk-a", c.off);
  }
}

TEST_F(ModulationFxE2E, RingModulatorSquareFlipsTheSignEvery240Samples) {
  Client ws;
  const Asset a = make_asset("mod-ring", 2.0, chirp, chirp);
  upload(ws, a);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0});
  claim_output(ws);
  modulation_fx_set_fx(ws, "trk-a", {{"ringmod.on", 1}, {"ringmod.shape", 2}, {"ringmod.mix", 1}, {"ringmod.freq", 100}});
  modulation_fx_settle(ws);
  const auto wav = export_mix(ws, 0.0, 4.0, 1);
  ASSERT_TRUE(wav.has_value());
  const std::vector<double> dry =
      expected_mix({TrackMix{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0}}, 1.0, 0.0, wav->frames());
  const std::vector<float> x = wav->channel(0);
  // The carrier's phase at the export's start is the chain's business: find
  // the first flip, then every 240 samples from there the sign turns.
  std::vector<int> sign(x.size(), 0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_NEAR(std::fabs(x[i]), std::fabs(dry[2 * i]), 1e-7) << "frame " << i;
    if (std::fabs(dry[2 * i]) > 1e-3) sign[i] = (x[i] > 0.0F) == (dry[2 * i] > 0.0) ? 1 : -1;
  }
  std::size_t first = 0;
  int s0 = 0;
  for (std::size_t i = 0; i < x.size() && first == 0; ++i) {
    if (sign[i] == 0) continue;
    if (s0 == 0) s0 = sign[i];
    else if (sign[i] != s0) first = i;
  }
  ASSERT_GT(first, 0U);
  std::size_t checked = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (sign[i] == 0) continue;
    // Frames within a sample of a flip may sit on either side of it.
    const std::size_t rel = (i + 480 * 1000 - first) % 240;
    if (rel == 0 || rel == 239) continue;
    const bool flipped = ((i + 480 * 1000 - first) / 240) % 2 == 0;
    ASSERT_EQ(sign[i], flipped ? -s0 : s0) << "frame " << i;
    ++checked;
  }
  EXPECT_GT(checked, x.size() / 2);
}

TEST_F(ModulationFxE2E, PitchCorrectionPulls452HzTo440Hz) {
  Client ws;
  const auto sine = [](std::size_t k) { return tone(452.0, 0.5, k); };
  const Asset a = make_asset("mod-452", 2.0, sine, sine);
  upload(ws, a);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0});
  claim_output(ws);
  modulation_fx_set_fx(ws, "trk-a",
         {{"pitchfix.on", 1}, {"pitchfix.scale", 1}, {"pitchfix.root", 0}, {"pitchfix.amount", 1},
          {"pitchfix.speed", 0}, {"pitchfix.mix", 1}});
  modulation_fx_settle(ws);
  const auto wav = export_mix(ws, 0.0, 4.0, 1);
  ASSERT_TRUE(wav.has_value());
  const std::size_t from = frame_at(1.0);
  const std::size_t to = frame_at(2.0) - 1000;  // clear of the clip's closing fade
  double best_f = 0.0, best = -1.0;
  for (double f = 420.0; f <= 470.0; f += 0.25) {
    const double amp = amplitude_at(*wav, f, from, to);
    if (amp > best) {
      best = amp;
      best_f = f;
    }
  }
  EXPECT_NEAR(best_f, 440.0, 1.0);
}

TEST_F(ModulationFxE2E, TremoloSwingsAt5HzWithTheRightAQuarterCycleAhead) {
  Client ws;
  const auto steady = [](std::size_t k) { return tone(1000.0, 0.5, k); };
  const Asset a = make_asset("mod-trem", 2.0, steady, steady);
  upload(ws, a);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0});
  claim_output(ws);
  modulation_fx_set_fx(ws, "trk-a", {{"tremolo.on", 1}, {"tremolo.depth", 1}, {"tremolo.rate", 5}, {"tremolo.shape", 0}});
  modulation_fx_settle(ws);
  const auto wav = export_mix(ws, 0.0, 4.0, 1);
  ASSERT_TRUE(wav.has_value());
  // Envelope: the peak of each 1 ms window (one period of the tone),
  // relative to the tone's amplitude.
  const auto envelope = [&](int ch) {
    const std::vector<float> x = wav->channel(ch);
    std::vector<double> env;
    for (std::size_t w = 0; (w + 1) * 48 <= frame_at(1.9); ++w) {
      double m = 0.0;
      for (std::size_t i = w * 48; i < (w + 1) * 48; ++i) m = std::max(m, std::fabs(static_cast<double>(x[i])));
      env.push_back(m / 0.5);
    }
    return env;
  };
  const std::vector<double> l = envelope(0);
  const std::vector<double> r = envelope(1);
  // Skip the clip's opening fade; look at whole 200 ms cycles.
  const std::size_t from = 10;
  double lo = 1e9, hi = -1e9;
  std::size_t peak_l = from, peak_r = from;
  for (std::size_t w = from; w < from + 200; ++w) {
    lo = std::min(lo, l[w]);
    hi = std::max(hi, l[w]);
    if (l[w] > l[peak_l]) peak_l = w;
    if (r[w] > r[peak_r]) peak_r = w;
  }
  EXPECT_LT(lo, 0.02);
  EXPECT_NEAR(hi, 1.0, 0.01);
  // 5 Hz: the envelope repeats every 200 windows.
  for (std::size_t w = from; w + 200 < l.size(); ++w) ASSERT_NEAR(l[w], l[w + 200], 0.02) << "window " << w;
  // The right peaks 50 windows (50 ms) before the left, modulo the cycle.
  const std::size_t lead = (peak_l + 200 - peak_r) % 200;
  EXPECT_NEAR(static_cast<double>(lead), 50.0, 2.0);
}

}  // namespace
}  // namespace kv::e2e
