// The quantum-rhythm effect judged from outside: material uploaded and
// placed as a clip, the patch sent with SET_TRACK_QRHYTHM over /ws, the mix
// exported as 32-bit float at 120 bpm and measured against the engine's
// laws: crushed and clean steps on the beat grid, and a looped repeat slice.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

class QrhythmE2E : public EngineTest {};

constexpr std::size_t kStep = 6000;   // a sixteenth at 120 bpm
constexpr std::size_t kSlice = 24000;  // repeat division 4: one beat

// Parameter changes carry no answer; a second of rendered audio after
// they reached the stream lets them settle.
void qrhythm_settle(Client& ws) { await_rendered(ws, 1.0); }

// A lane of `length` steps at `rate` steps per beat whose first steps hold
// `first` (seven values each) and whose other steps are zeros.
Json lane(std::uint32_t length, double rate, const std::vector<std::vector<double>>& first) {
  std::vector<double> steps(224, 0.0);
  for (std::size_t k = 0; k < first.size(); ++k) {
    for (std::size_t i = 0; i < 7; ++i) steps[7 * k + i] = first[k][i];
  }
  return {{"enabled", true}, {"length", length}, {"stepsPerBeat", rate}, {"steps", steps}};
}

void send_patch(Client& ws, const std::string& track, const Json& one_lane) {
  ws.send_json({{"action", "SET_TRACK_QRHYTHM"},
                {"track_id", track},
                {"patch", {{"on", true}, {"lanes", Json::array({one_lane, one_lane, one_lane})}}}});
}

// The input through the two crossovers' all-passes (Linkwitz-Riley at 200
// and 2000 Hz), the crossover's coefficients designed in double and stored
// in single precision, run in double.
std::vector<double> through_allpasses(const std::vector<double>& x) {
  struct Section {
    double b0, b1, b2, a1, a2, s1 = 0.0, s2 = 0.0;
    double run(double v) {
      const double y = b0 * v + s1;
      s1 = b1 * v - a1 * y + s2;
      s2 = b2 * v - a2 * y;
      return y;
    }
  };
  const auto design = [](double f, bool high) {
    const double w = 2.0 * std::numbers::pi * f / kRate;
    const double cs = std::cos(w), al = std::sin(w) / std::sqrt(2.0), a0 = 1.0 + al;
    const auto f32 = [](double v) { return static_cast<double>(static_cast<float>(v)); };
    const double b = high ? (1.0 + cs) / 2.0 : (1.0 - cs) / 2.0;
    return Section{f32(b / a0), f32((high ? -(1.0 + cs) : 1.0 - cs) / a0), f32(b / a0), f32(-2.0 * cs / a0),
                   f32((1.0 - al) / a0)};
  };
  Section lo_lp[2] = {design(200.0, false), design(200.0, false)};
  Section lo_hp[2] = {design(200.0, true), design(200.0, true)};
  Section hi_lp[2] = {design(2000.0, false), design(2000.0, false)};
  Section hi_hp[2] = {design(2000.0, true), design(2000.0, true)};
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double a = lo_lp[1].run(lo_lp[0].run(x[i])) + lo_hp[1].run(lo_hp[0].run(x[i]));
    out[i] = hi_lp[1].run(hi_lp[0].run(a)) + hi_hp[1].run(hi_hp[0].run(a));
  }
  return out;
}

// Even sixteenths crush (step 0: gate, probability 1, crush 1, level 1),
// odd ones play clean (step 1), over a pattern of two steps. The track has
// a record already, so the engine is handed to its running chain.
TEST_F(QrhythmE2E, EvenSixteenthsAreCrushedAndOddOnesPassTheCrossover) {
  Client ws;
  const auto cosine = [](std::size_t k) {
    return static_cast<float>(0.9 * std::cos(2.0 * std::numbers::pi * 440.0 * static_cast<double>(k) / kRate));
  };
  const Asset a = make_asset("qr-cosine", 4.0, cosine, cosine);
  upload(ws, a);
  const TrackMix mix{.id = "trk-a", .asset = &a, .clip_length_beats = 8.0};
  add_track_with_clip(ws, mix);
  claim_output(ws);
  ws.send_json({{"action", "SET_TRACK_FX_PARAM"}, {"track_id", "trk-a"}, {"key", "gain.on"}, {"value", 0}});
  qrhythm_settle(ws);
  send_patch(ws, "trk-a", lane(2, 4.0, {{1, 0, 1, 0, 0, 1, 1}, {1, 0, 1, 0, 0, 0, 1}}));
  qrhythm_settle(ws);
  const auto wav = export_mix(ws, 0.0, 4.0, 1);
  ASSERT_TRUE(wav.has_value());
  const std::size_t frames = frame_at(2.0);
  ASSERT_GE(wav->frames(), frames);
  const std::vector<double> dry = expected_mix({mix}, 1.0, 0.0, frames);
  for (int ch = 0; ch < 2; ++ch) {
    std::vector<double> in(frames);
    for (std::size_t i = 0; i < frames; ++i) in[i] = dry[2 * i + static_cast<std::size_t>(ch)];
    const std::vector<double> model = through_allpasses(in);
    const std::vector<float> x = wav->channel(ch);
    for (std::size_t step = 0; step * kStep < frames; ++step) {
      // The engine sums beats sample by sample, so a step may start one
      // sample after its exact frame: its first frame is left out.
      const std::size_t from = step * kStep + (step == 0 ? 0 : 1);
      const std::size_t to = std::min(frames, (step + 1) * kStep);
      if (step % 2 == 1) {
        for (std::size_t i = from; i < to; ++i) {
          ASSERT_NEAR(x[i], model[i], 1e-4) << "channel " << ch << " frame " << i;
        }
        continue;
      }
      std::size_t first_change = 0;
      std::size_t changes = 0;
      for (std::size_t i = from; i < to; ++i) {
        ASSERT_EQ(x[i] * 4.0F, std::round(x[i] * 4.0F)) << "channel " << ch << " frame " << i;
        if (i == from || x[i] == x[i - 1]) continue;
        if (changes++ == 0) first_change = i;
        ASSERT_EQ((i - first_change) % 32, 0U) << "channel " << ch << " frame " << i;
      }
      EXPECT_GT(changes, 20U) << "channel " << ch << " step " << step;
    }
  }
}

// One slice of a beat captured live at the step's start, then looped with
// 32-sample fades at its ends. The track had no record: a whole chain with
// its engine is mounted.
TEST_F(QrhythmE2E, ARepeatLoopsOneSliceOfABeat) {
  Client ws;
  const auto chirp = [](std::size_t k) {
    const double t = static_cast<double>(k) / kRate;
    return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * (100.0 * t + 975.0 * t * t)));
  };
  const Asset a = make_asset("qr-chirp", 2.0, chirp, [&](std::size_t k) { return -chirp(k); });
  upload(ws, a);
  add_track_with_clip(ws, TrackMix{.id = "trk-a", .asset = &a, .clip_length_beats = 4.0});
  claim_output(ws);
  send_patch(ws, "trk-a", lane(1, 0.25, {{1, 0, 1, 4, 0, 0, 1}}));
  qrhythm_settle(ws);
  const auto wav = export_mix(ws, 0.0, 4.0, 1);
  ASSERT_TRUE(wav.has_value());
  ASSERT_GE(wav->frames(), 96000U);
  for (int ch = 0; ch < 2; ++ch) {
    const std::vector<float> x = wav->channel(ch);
    double loud = 0.0;
    for (std::size_t n = 24032; n < 96000; ++n) {
      const std::size_t j = n % kSlice;
      if (j <= 32 || j >= kSlice - 32) continue;
      ASSERT_LT(std::fabs(x[n] - x[n - kSlice]), 1e-5) << "channel " << ch << " frame " << n;
      loud = std::max(loud, std::fabs(static_cast<double>(x[n])));
    }
    EXPECT_GT(loud, 0.1) << "channel " << ch;
  }
}

}  // namespace
}  // namespace kv::e2e
