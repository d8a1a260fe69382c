/*
 * Checks onset detection, grain planning, time stretching and pitch shifting on synthetic sines
 * and noise bursts. Some expectations are worked out from lengths and rates; others come from a
 * second computation, either a plain search over the grain candidates or a shift of the whole
 * signal. Those comparisons are exact, on integer grain positions or on sample bits, so a change
 * in rounding or summation order can fail them. The grain length of 1024, the hop of 256 and the
 * search reach of 128 are written out as numbers here and have to agree with the planner's.
 */
#include "audio/mixer/clips/wsola.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "audio/mixer/clips/offline_stretchers.hpp"
#include "audio/mixer/clips/warp_render.hpp"

namespace kv::audio {
namespace {

std::vector<float> wsola_sine(std::size_t n, double freq, double rate, float amp = 0.5F) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  }
  return out;
}

// Rising zero crossings per sample over [from, to).
double crossing_rate(const std::vector<float>& x, std::size_t from, std::size_t to) {
  int n = 0;
  // A sample of exactly zero counts as the end of a rise, never as the start of one, so a cycle is
  // counted once. A 440 Hz sine at 48000 Hz gives about 440 / 48000 crossings per sample.
  for (std::size_t i = from + 1; i < to; ++i) n += (x[i - 1] < 0.0F && x[i] >= 0.0F) ? 1 : 0;
  return static_cast<double>(n) / static_cast<double>(to - from);
}

// Silence with noise bursts starting at the given samples.
std::vector<float> bursts(std::size_t n, std::vector<std::size_t> starts, float level = 0.5F) {
  std::vector<float> x(n, 0.0F);
  // The fixed seed repeats the same noise from run to run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0F, 1.0F);
  for (std::size_t s : starts) {
    // A burst lasts 2400 samples and has decayed to about 2 percent by its end. Samples are
    // assigned, not added, so a later start overwrites the tail of an earlier burst.
    for (std::size_t i = s; i < std::min(n, s + 2400); ++i) x[i] = level * u(rng) * std::exp(-float(i - s) / 600.0F);
  }
  return x;
}

TEST(DetectOnsets, AttacksAndTheirLimits) {
  EXPECT_TRUE(detect_onsets(std::vector<float>(100, 1.0F), 48000.0F).empty());  // shorter than a frame
  EXPECT_TRUE(detect_onsets(std::vector<float>(300, 1.0F), 48000.0F).empty());  // fewer than two frames

  const auto one = detect_onsets(bursts(48000, {12000}), 48000.0F);
  ASSERT_EQ(one.size(), 1U);
  // 240 samples are 5 ms at this rate.
  EXPECT_NEAR(static_cast<double>(one[0]), 12000.0, 240.0);

  EXPECT_EQ(detect_onsets(bursts(48000, {12000, 12000 + 480}), 48000.0F).size(), 1U);  // 10 ms apart
  // 12000 samples are 250 ms, far enough apart to count as two attacks, unlike the pair above.
  EXPECT_EQ(detect_onsets(bursts(48000, {12000, 24000}), 48000.0F).size(), 2U);
  EXPECT_TRUE(detect_onsets(bursts(48000, {12000}, 5e-5F), 48000.0F).empty());  // below the floor
}

TEST(WsolaStretch, LengthAndUnityCases) {
  const std::vector<float> x = wsola_sine(10000, 440.0, 48000.0);
  for (double r : {1.25, 0.5, 2.0, 0.7, 3.3}) EXPECT_EQ(wsola_stretch(x, r, {}, 0).size(), stretched_length(10000, r)) << r;
  // A ratio too close to 1, or one that is zero, negative or not finite, returns the input itself.
  for (double r : {1.00005, 0.0, -1.0, double(INFINITY), double(NAN)}) EXPECT_EQ(wsola_stretch(x, r, {}, 0), x) << r;
}

// The grain plan without onsets by the full correlation search over every
// candidate, whatever the target: what the planner must match exactly.
std::vector<std::int64_t> searched_grains(const std::vector<float>& x, double r) {
  // Eight partial sums are added up at the end. Float addition depends on its order, so a plain
  // running sum could differ in the last bits and pick another winner among close scores.
  const auto dot = [](const float* a, const float* b) {
    std::array<float, 8> acc{};
    for (std::size_t i = 0; i < 1024; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
    }
    float sum = 0.0F;
    for (const float v : acc) sum += v;
    return sum;
  };
  const auto len = static_cast<std::int64_t>(x.size());
  const double out_len = std::ceil(static_cast<double>(x.size()) * r);
  // Input read per grain while the output moves 256: at ratio 1.5 about 170.7 samples. The floor
  // of 1 keeps the position moving at huge ratios.
  const double analysis_hop = std::max(256.0 / r, 1.0);
  std::vector<std::int64_t> grains;
  double s = 0.0;
  std::int64_t k = 0;
  for (std::size_t g = 0;; ++g) {
    // Rounded afresh from the fractional position, so rounding errors do not add up over the
    // grains.
    const auto w = static_cast<std::int64_t>(std::round(s));
    std::int64_t best_d = 0;
    // The first grain has no predecessor to match, and near the end the target would run past the
    // input; both take the nominal position.
    if (g > 0 && k + 1024 + 256 <= len) {
      // The target is what would follow the previous grain if the input were simply copied on, so
      // the best match joins it most smoothly.
      const float* target = x.data() + k + 256;
      // The small addend keeps silence from dividing zero by zero; a finite candidate then scores
      // 0.
      const float target_norm = std::sqrt(dot(target, target)) + 1e-9F;
      float best = -std::numeric_limits<float>::infinity();
      for (std::int64_t d = -128; d <= 128; ++d) {
        if (w + d < 0 || w + d + 1024 > len) continue;
        const float* cand = x.data() + w + d;
        const float score = dot(cand, target) / ((std::sqrt(dot(cand, cand)) + 1e-9F) * target_norm);
        // Strictly greater, so ties go to the lowest offset: against a silent target that is -128
        // wherever it fits. A NaN score, as from zero times infinity, never wins.
        if (score > best) {
          best = score;
          best_d = d;
        }
      }
    }
    const std::int64_t grain = w + best_d;
    if (grain < 0 || grain + 1024 > len) break;
    // Advances from the nominal position, not from the chosen grain, so search offsets cannot
    // build up into drift.
    s += analysis_hop;
    grains.push_back(grain);
    k = grain;
    // Stops when the input or the needed output runs out. For 48000 samples at 1.5 the input ends
    // first: after 276 grains the next position is 47104, while 276 hops make 70656 of 72000
    // output samples.
    if (std::floor(s) + 1024.0 >= static_cast<double>(len) || 256.0 * static_cast<double>(g + 1) >= out_len) break;
  }
  return grains;
}

// Silent stretches take the search's first candidate without correlating;
// the plan must be the one the full search gives, for exact silence of
// either sign, for values too small to square, and for input holding an
// infinity (where silence is not scored +0).
TEST(WsolaStretch, SilentTargetsPlanAsTheFullSearchDoes) {
  const std::size_t n = 48000;
  const auto note = [&](float outside) {
    std::vector<float> x = wsola_sine(n, 330.0, 48000.0);
    for (std::size_t i = 0; i < n; ++i) {
      // The tone remains only in samples 20000 to 26999. With 1e-30 outside it, a square would be
      // 1e-60, which a float rounds to zero although the samples are not zero.
      if (i < 20000 || i >= 27000) x[i] = outside;
    }
    return x;
  };
  std::vector<float> with_inf = note(0.0F);
  with_inf[40000] = std::numeric_limits<float>::infinity();
  const std::vector<float> noise_after = [&] {
    std::vector<float> x = note(0.0F);
    const std::vector<float> b = bursts(n, {33000});
    for (std::size_t i = 30000; i < n; ++i) x[i] = b[i];
    return x;
  }();
  const struct {
    const char* name;
    std::vector<float> x;
  } cases[] = {
      {"note in silence", note(0.0F)},
      {"negative zeros", note(-0.0F)},
      {"underflowing squares", note(1e-30F)},
      {"an infinity", with_inf},
      {"silence between a note and a burst", noise_after},
      {"all silent", std::vector<float>(n, 0.0F)},
  };
  for (const auto& c : cases) {
    for (const double r : {std::exp2(3.0 / 12.0), std::exp2(-5.0 / 12.0), 1.5}) {
      EXPECT_EQ(plan_wsola_grains(c.x, r, {}, 0).grains, searched_grains(c.x, r)) << c.name << " at ratio " << r;
    }
  }
}

TEST(WsolaStretch, KeepsPitchWhileChangingDuration) {
  const std::vector<float> x = wsola_sine(48000, 440.0, 48000.0);
  const std::vector<float> y = wsola_stretch(x, 1.5, {}, 0);
  ASSERT_EQ(y.size(), 72000U);
  // Plain resampling to this length would lower the tone to about 293 Hz, far outside the 2
  // percent allowed. The range keeps clear of both ends.
  EXPECT_NEAR(crossing_rate(y, 2000, 60000), 440.0 / 48000.0, 0.02 * 440.0 / 48000.0);
}

TEST(WsolaStretch, CopiesContiguouslyAroundAnOnsetThenResumes) {
  const std::vector<float> x = bursts(48000, {20000});
  const auto onsets = detect_onsets(x, 48000.0F);
  ASSERT_EQ(onsets.size(), 1U);
  const std::size_t guard = 864;  // 18 ms
  const WsolaPlan plan = plan_wsola_grains(x, 1.8, onsets, guard);
  // Find the grain that pins the onset; from there the grains follow on by
  // one hop until onset + guard has passed.
  std::size_t g = 0;
  while (g < plan.grains.size() && !(plan.grains[g] + 1024 > static_cast<std::int64_t>(onsets[0]))) ++g;
  ASSERT_LT(g + 1, plan.grains.size());
  std::size_t held = 0;
  while (g + 1 < plan.grains.size() && plan.grains[g] < static_cast<std::int64_t>(onsets[0] + guard)) {
    EXPECT_EQ(plan.grains[g + 1], plan.grains[g] + 256);
    ++g;
    ++held;
  }
  // The guard alone spans 864 / 256, about 3.4 hops, so fewer than three held steps would mean the
  // hold ended early.
  EXPECT_GE(held, 3U);
  // After the hold the stretch resumes: grains advance by less than a hop.
  ASSERT_LT(g + 4, plan.grains.size());
  // At ratio 1.8 a grain advances about 142 samples, so three steps make some 427. Even if the
  // search moves both ends apart by 128 each, that stays below the 768 of a contiguous copy.
  EXPECT_LT(plan.grains[g + 4] - plan.grains[g + 1], 3 * 256);
}

TEST(WsolaStretch, OutputBeyondThePlannedGrainsIsSilent) {
  const std::vector<float> x = wsola_sine(4096, 440.0, 48000.0);
  const WsolaPlan plan = plan_wsola_grains(x, 2.0, {}, 0);
  const std::vector<float> y = wsola_stretch(x, 2.0, {}, 0);
  ASSERT_EQ(y.size(), 8192U);
  // The last grain starts one hop per earlier grain into the output and lasts 1024 samples. Here
  // 24 grains reach 6912 of 8192.
  const std::size_t covered = 256 * (plan.grains.size() - 1) + 1024;
  ASSERT_LT(covered, y.size());
  for (std::size_t i = covered; i < y.size(); ++i) ASSERT_EQ(y[i], 0.0F);
}

TEST(PitchShiftBuffer, UnchangedCasesAndAnOctaveUp) {
  const OfflineStretchers none;
  const std::vector<float> short_one = wsola_sine(2047, 440.0, 48000.0);
  // Too short to shift, so even an octave returns the input unchanged.
  EXPECT_EQ(*pitch_shift_buffer(short_one, 12.0, false, 48000.0, none), short_one);
  const std::vector<float> x = wsola_sine(48000, 440.0, 48000.0, 1.0F);
  EXPECT_EQ(*pitch_shift_buffer(x, 0.00005, false, 48000.0, none), x);

  const auto up = pitch_shift_buffer(x, 12.0, false, 48000.0, none);
  ASSERT_TRUE(up.has_value());
  ASSERT_EQ(up->size(), x.size());
  // An octave up doubles the crossing rate while the length stays the same.
  EXPECT_NEAR(crossing_rate(*up, 2000, 44000), 880.0 / 48000.0, 0.02 * 880.0 / 48000.0);
  float peak = 0.0F;
  for (float v : *up) peak = std::max(peak, std::abs(v));
  EXPECT_LE(peak, 0.999F);

  EXPECT_FALSE(pitch_shift_buffer(x, 3.0, true, 48000.0, none).has_value());  // no formant routine
}


// Compares representations because == would accept -0 for +0 and reject a NaN that matches itself.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

// A signal silent outside a span: the grain plan read through the span alone
// is the plan of the whole signal, and the shift computed around the span
// is the whole shift, bit for bit, with +0 everywhere else.
TEST(PitchShiftSpan, EqualsTheWholeShift) {
  constexpr std::size_t kLength = 96000;
  struct Case {
    const char* name;
    std::size_t from, to;
    double semitones;
    bool formants;
  };
  const Case cases[] = {
      {"middle, up", 40000, 52000, 3.0, false},   {"middle, down", 40000, 52000, -7.0, false},
      {"start, up", 0, 9000, 5.0, false},         {"end, down", 90000, 96000, -2.0, false},
      {"two octaves up", 30000, 33000, 24.0, false}, {"two octaves down", 30000, 33000, -24.0, false},
      {"formants", 50000, 60000, 4.0, true},      {"tiny shift", 50000, 60000, 0.001, false},
      {"loud (peak guard)", 20000, 26000, 2.0, false},
  };
  for (const Case& c : cases) {
    std::vector<float> full(kLength, 0.0F);
    // At 3.0 the peak guard has to act, and the span must arrive at the same gain as the whole
    // signal.
    const float level = std::string_view(c.name).starts_with("loud") ? 3.0F : 0.4F;
    const std::vector<float> tone = wsola_sine(c.to - c.from, 330.0, 48000.0, level);
    std::copy(tone.begin(), tone.end(), full.begin() + static_cast<std::ptrdiff_t>(c.from));
    const OfflineStretchers& s = library_stretchers();
    const auto whole = pitch_shift_buffer(full, c.semitones, c.formants, 48000.0, s);
    ASSERT_TRUE(whole.has_value()) << c.name;

    // Only a view into full, which therefore has to stay alive and unchanged while sparse is used.
    const SparseSignal sparse{std::span<const float>(full).subspan(c.from, c.to - c.from), c.from, kLength};
    // Twelve semitones double the ratio, so the cases at 24 and -24 plan at 4 and 0.25.
    const double r = std::exp2(c.semitones / 12.0);
    EXPECT_EQ(plan_wsola_grains(sparse, r, {}, 0).grains, plan_wsola_grains(full, r, {}, 0).grains) << c.name;

    const auto span = pitch_shift_span(sparse, c.semitones, c.formants, 48000.0, s);
    ASSERT_TRUE(span.has_value()) << c.name;
    ASSERT_LE(span->offset + span->samples.size(), kLength) << c.name;
    // Guards against an answer that is right only because the whole signal was processed.
    EXPECT_LT(span->samples.size(), kLength / 2) << c.name;
    // Filled with +0, so a -0 or any residue the whole shift leaves outside the span fails the bit
    // comparison.
    std::vector<float> expanded(kLength, 0.0F);
    std::copy(span->samples.begin(), span->samples.end(), expanded.begin() + static_cast<std::ptrdiff_t>(span->offset));
    EXPECT_TRUE(same_bits(expanded, *whole)) << c.name;
  }
}

}  // namespace
}  // namespace kv::audio
