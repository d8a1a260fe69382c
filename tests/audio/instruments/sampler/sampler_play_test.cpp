// The sampler's voices: note-on tables (layers, crossfades, round robin,
// stealing, choke), envelopes and loops through the render, the windowed
// sinc read against its source and a pure tone, and inputs that must stay
// finite.
#include "audio/instruments/sampler/sampler_play.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/instruments/sampler/sampler_build.hpp"
#include "audio/instruments/sampler/sampler_sinc.hpp"

namespace kv::audio {
namespace {

constexpr float kSamplerPlayRate = 48000.0F;

// One strip whose input pair the sampler adds into.
struct OneStrip {
  std::vector<float> left;
  std::vector<float> right;
  explicit OneStrip(std::size_t n) : left(n, 0.0F), right(n, 0.0F) {}
  StripInputs inputs() {
    return {this, 1, [](const void* owner, std::size_t) noexcept {
              auto* s = static_cast<OneStrip*>(const_cast<void*>(owner));
              return StripInput{std::span<float>(s->left), std::span<float>(s->right)};
            }};
  }
};

SharedDecodedAudio constant(std::size_t frames, float value = 0.5F, std::uint32_t rate = 48000,
                            std::uint16_t channels = 1) {
  return make_decoded_audio(std::vector<float>(frames * channels, value), rate, channels);
}

SamplerZone zone_of(SharedDecodedAudio s) {
  SamplerZone z;
  z.region_end = readable_frames(*s);
  z.sample = std::move(s);
  z.root_note = 60;
  z.low_note = 0;
  z.high_note = 127;
  return z;
}

Owned<SamplerInstrument> instrument_of(SamplerPatchData patch) {
  auto inst = build_sampler_instrument("t", std::make_shared<const SamplerPatchData>(std::move(patch)));
  EXPECT_TRUE(inst);
  (*inst)->strip_index = 0;
  return std::move(*inst);
}

void on(SamplerInstrument& s, std::uint8_t note, std::uint8_t vel = 127) {
  sampler_note_on_rt(s, note, vel, kSamplerPlayRate, nullptr, SampleRetirer{});
}

// Renders n frames into a fresh strip and returns it.
OneStrip render(SamplerInstrument& s, std::size_t n) {
  OneStrip strip(n);
  const StripInputs in = strip.inputs();
  for (std::size_t f = 0; f < n; ++f) render_sampler_rt(s, in, f, kSamplerPlayRate, SampleRetirer{});
  return strip;
}

TEST(SamplerPlay, VelocityCrossfadeWeights) {
  struct Row {
    const char* name;
    int low_vel, high_vel;
    float xfade;
    std::uint8_t velocity;
    float gain;  // 0: no voice
  };
  const Row rows[] = {
      {"xfade 10, 40..80 at 45", 40, 80, 10.0F, 45, 0.70710677F},
      {"low_vel 1 has no fade-in", 1, 127, 10.0F, 1, 1.0F},
      {"velocity equal to low_vel 2 drops the zone", 2, 127, 10.0F, 2, 0.0F},
      {"fading out at the top", 1, 100, 10.0F, 95, std::sin(0.5F * std::numbers::pi_v<float> / 2.0F)},
      {"outside the range", 40, 80, 10.0F, 90, 0.0F},
  };
  for (const Row& r : rows) {
    SamplerPatchData p;
    SamplerZone z = zone_of(constant(1000));
    z.low_vel = r.low_vel;
    z.high_vel = r.high_vel;
    z.xfade_vel = r.xfade;
    p.zones.push_back(z);
    p.vel_track = 0.0F;
    auto s = instrument_of(std::move(p));
    on(*s, 60, r.velocity);
    if (r.gain == 0.0F) {
      EXPECT_EQ(s->active, 0U) << r.name;
      continue;
    }
    ASSERT_EQ(s->active, 1U) << r.name;
    EXPECT_NEAR(s->voices[0].amplitude, r.gain * 0.95F, 1e-5F) << r.name;
  }
}

TEST(SamplerPlay, RoundRobinAlternatesAndRotatesWithinTheLargestGroup) {
  SamplerPatchData p;
  for (int i = 0; i < 2; ++i) p.zones.push_back(zone_of(constant(1000, 0.1F * static_cast<float>(i + 1))));
  auto two = instrument_of(p);
  std::vector<const DecodedAudio*> taken;
  for (int n = 0; n < 4; ++n) {
    on(*two, 60);
    taken.push_back(two->voices[two->active - 1].sample.get());
  }
  EXPECT_EQ(taken[0], p.zones[0].sample.get());
  EXPECT_EQ(taken[1], p.zones[1].sample.get());
  EXPECT_EQ(taken[2], p.zones[0].sample.get());
  EXPECT_EQ(taken[3], p.zones[1].sample.get());

  SamplerPatchData g;
  for (int i = 0; i < 4; ++i) {
    SamplerZone z = zone_of(constant(1000));
    z.group = i == 2 ? 2 : 1;  // zones 0, 1, 3 in group 1; zone 2 alone
    g.zones.push_back(z);
  }
  auto grouped = instrument_of(g);
  std::vector<const DecodedAudio*> order;
  for (int n = 0; n < 6; ++n) {
    on(*grouped, 60);
    order.push_back(grouped->voices[grouped->active - 1].sample.get());
  }
  const std::vector<const DecodedAudio*> expected{g.zones[0].sample.get(), g.zones[1].sample.get(),
                                                  g.zones[3].sample.get(), g.zones[0].sample.get(),
                                                  g.zones[1].sample.get(), g.zones[3].sample.get()};
  EXPECT_EQ(order, expected);
}

TEST(SamplerPlay, SixtyFifthNoteStealsTheQuietestVoice) {
  SamplerPatchData p;
  p.zones.push_back(zone_of(constant(48000)));
  p.vel_track = 1.0F;
  auto s = instrument_of(std::move(p));
  for (int n = 0; n < 64; ++n) on(*s, static_cast<std::uint8_t>(n), n == 17 ? 5 : 100);
  (void)render(*s, 10);  // envelopes start rising
  ASSERT_EQ(s->active, 64U);
  on(*s, 100, 100);
  EXPECT_EQ(s->active, 64U);
  EXPECT_EQ(s->voices[17].note, 100);
  EXPECT_EQ(s->voices[17].amp_env.level, 0.0F);
}

TEST(SamplerPlay, ChokeGroupsReleaseWithASixMillisecondCoefficient) {
  SamplerPatchData p;
  for (int i = 0; i < 2; ++i) {
    SamplerZone z = zone_of(constant(48000));
    z.exclusive_group = 3;
    z.xfade_vel = 1.0F;  // both crossfade layers of one note
    p.zones.push_back(z);
  }
  auto s = instrument_of(std::move(p));
  on(*s, 60);
  ASSERT_EQ(s->active, 2U);
  const float r = 1.0F - std::exp(-1.0F / (0.006F * kSamplerPlayRate));
  EXPECT_TRUE(s->voices[0].released);  // the later layer choked the earlier
  EXPECT_EQ(s->voices[0].amp_env.release_coef, r);
  EXPECT_EQ(s->voices[0].amp_env.stage, SamplerEnvStage::Release);
  EXPECT_FALSE(s->voices[1].released);
  on(*s, 62);
  EXPECT_TRUE(s->voices[1].released);
  EXPECT_EQ(s->active, 4U);
}

TEST(SamplerPlay, ReverseStartsAtRegionEndAndNeverLoops) {
  SamplerPatchData p;
  SamplerZone z = zone_of(constant(1000));
  z.region_start = 100;
  z.region_end = 300;
  z.loop_start = 150;
  z.loop_end = 250;
  z.reverse = true;
  p.zones.push_back(z);
  p.attack = 0.0F;
  auto s = instrument_of(std::move(p));
  on(*s, 60);
  EXPECT_EQ(s->voices[0].position, 299.0);
  EXPECT_EQ(s->voices[0].loop_end, 0U);
  (void)render(*s, 199);
  EXPECT_EQ(s->active, 1U);
  (void)render(*s, 2);  // below the region start
  EXPECT_EQ(s->active, 0U);
}

TEST(SamplerPlay, VelocityZeroPlaysAsOneAndNoStripFreezesVoices) {
  SamplerPatchData p;
  p.zones.push_back(zone_of(constant(1000)));
  auto s = instrument_of(std::move(p));
  on(*s, 60, 0);
  ASSERT_EQ(s->active, 1U);
  EXPECT_NEAR(s->voices[0].amplitude, std::max(1.0F / 127.0F, 0.0001F) * 0.95F, 1e-7F);
  s->strip_index = -1;
  const OneStrip out = render(*s, 300);
  EXPECT_EQ(s->voices[0].position, 0.0);
  EXPECT_EQ(s->voices[0].frames_played, 0U);
  EXPECT_EQ(s->control_countdown, 0U);
  for (float v : out.left) EXPECT_EQ(v, 0.0F);
}

TEST(SamplerPlay, NoteOffReleasesOnlyItsKeyAndLoopsHoldUntilThen) {
  SamplerPatchData p;
  SamplerZone z = zone_of(constant(1000));
  z.loop_start = 100;
  z.loop_end = 200;
  p.zones.push_back(z);
  p.release = 0.005F;
  auto s = instrument_of(std::move(p));
  on(*s, 60);
  on(*s, 60);
  on(*s, 61);
  sampler_note_off_rt(*s, 59);
  EXPECT_FALSE(s->voices[0].released);
  (void)render(*s, 5000);  // far past the sample's end: the loop holds
  EXPECT_EQ(s->active, 3U);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_LT(s->voices[i].position, 200.0);
  sampler_note_off_rt(*s, 60);
  EXPECT_TRUE(s->voices[0].released && s->voices[1].released);
  EXPECT_FALSE(s->voices[2].released);
  (void)render(*s, 4800);
  EXPECT_EQ(s->active, 1U);
  EXPECT_EQ(s->voices[0].note, 61);
}

TEST(SamplerPlay, PingPongPlaysTheLeadInThenBounces) {
  SamplerPatchData p;
  SamplerZone z = zone_of(constant(1000));
  z.loop_start = 100;
  z.loop_end = 110;
  z.pingpong = true;
  p.zones.push_back(z);
  auto s = instrument_of(std::move(p));
  on(*s, 60);
  double low = 1e9;
  double high = -1.0;
  for (int f = 0; f < 400; ++f) {
    (void)render(*s, 1);
    if (f > 150) {
      low = std::min(low, s->voices[0].position);
      high = std::max(high, s->voices[0].position);
    }
  }
  EXPECT_GE(low, 100.0);
  EXPECT_LE(high, 110.0);
  EXPECT_EQ(s->active, 1U);
}

TEST(SamplerPlay, EnvelopesGateAndRelease) {
  SamplerPatchData p;
  p.zones.push_back(zone_of(constant(96000)));
  p.attack = 0.0F;
  p.release = 0.01F;
  auto s = instrument_of(std::move(p));
  const SamplerHitOverride hit{2.0F, 480};
  sampler_note_on_rt(*s, 60, 127, kSamplerPlayRate, &hit, SampleRetirer{});
  EXPECT_NEAR(s->voices[0].amplitude, 2.0F * 0.95F, 1e-6F);
  const OneStrip out = render(*s, 480 + 48000);
  EXPECT_NEAR(out.left[100], 0.5F * 2.0F * 0.95F, 1e-4F);
  EXPECT_EQ(s->active, 0U);  // released after the gate, done long before the end
  EXPECT_GT(std::abs(out.left[480 + 400]), 0.1F);  // on its way down
  EXPECT_EQ(out.left[480 + 6000], 0.0F);
}

TEST(SamplerPlay, SincReadReproducesTheSourceAtIntegerPositions) {
  const std::vector<float> table = build_sinc_table();
  EXPECT_NEAR(table[0], 1.0F, 1e-6F);
  std::vector<float> src(4000);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = 0.5F * std::sin(0.05F * static_cast<float>(i)) + 0.1F;
  const SharedDecodedAudio s = make_decoded_audio(src, 48000, 1);
  for (std::size_t i = 0; i < src.size(); i += 7) {
    EXPECT_NEAR(read_sample_with_table(*s, static_cast<double>(i), 0, 1.0F, table.data()), src[i], 1e-6F) << i;
  }
}

TEST(SamplerPlay, SincReadOfASemitoneUpIsAPureTone) {
  const std::vector<float> table = build_sinc_table();
  const double f0 = 10000.0;
  std::vector<float> src(48000);
  for (std::size_t i = 0; i < src.size(); ++i) {
    src[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * f0 * static_cast<double>(i) / 48000.0));
  }
  const SharedDecodedAudio s = make_decoded_audio(src, 48000, 1);
  const float ratio = std::exp2(1.0F / 12.0F);
  // Away from the edges: fit amplitude and phase of the expected tone and
  // measure what is left.
  const double w = 2.0 * std::numbers::pi * f0 * static_cast<double>(ratio) / 48000.0;
  std::vector<double> y;
  double ss = 0.0, sc = 0.0, cc = 0.0, ys = 0.0, yc = 0.0;
  for (int n = 100; n < 40000; ++n) {
    const double pos = static_cast<double>(n) * static_cast<double>(ratio);
    const double v = read_sample_with_table(*s, pos, 0, ratio, table.data());
    const double sn = std::sin(w * n), cs = std::cos(w * n);
    ss += sn * sn;
    sc += sn * cs;
    cc += cs * cs;
    ys += v * sn;
    yc += v * cs;
    y.push_back(v);
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  double err = 0.0, sig = 0.0;
  for (int n = 100; n < 40000; ++n) {
    const double model = a * std::sin(w * n) + b * std::cos(w * n);
    const double e = y[static_cast<std::size_t>(n - 100)] - model;
    err += e * e;
    sig += model * model;
  }
  EXPECT_NEAR(std::hypot(a, b), 0.5, 0.01);
  EXPECT_LT(10.0 * std::log10(err / sig), -80.0);
}

TEST(SamplerPlay, CubicReadWithoutTheTable) {
  const std::vector<float> src{0.0F, 1.0F, 4.0F, 9.0F, 16.0F};
  const SharedDecodedAudio s = make_decoded_audio(src, 48000, 1);
  // Interior points of a quadratic: the cubic interpolant is exact there.
  EXPECT_NEAR(read_sample_with_table(*s, 2.5, 0, 1.0F, nullptr), 6.25F, 1e-5F);
  EXPECT_EQ(read_sample_with_table(*s, 2.0, 0, 1.0F, nullptr), 4.0F);
  EXPECT_EQ(read_sample_with_table(*s, -0.5, 0, 1.0F, nullptr), 0.0F);
  EXPECT_EQ(read_sample_with_table(*s, 5.0, 0, 1.0F, nullptr), 0.0F);
  // Formula at the edge: y-1 = 0 outside.
  const float x = 0.25F;
  const float ym1 = 0.0F, y0 = 0.0F, y1 = 1.0F, y2 = 4.0F;
  const float c1 = (y1 - ym1) / 2.0F;
  const float c2 = ym1 - 2.5F * y0 + 2.0F * y1 - y2 / 2.0F;
  const float c3 = 1.5F * (y0 - y1) + (y2 - ym1) / 2.0F;
  EXPECT_EQ(read_sample_with_table(*s, 0.25, 0, 1.0F, nullptr), ((c3 * x + c2) * x + c1) * x + y0);
}

// Runs `body` on each kernel path (the processor's widest and the four-wide
// one), then leaves the processor's choice in place again.
template <class Body>
void on_each_kernel_path(Body body) {
  for (SincKernelPath path : {SincKernelPath::Widest, SincKernelPath::FourWide}) {
    select_sinc_kernel_for_tests(path);
    SCOPED_TRACE(path == SincKernelPath::Widest ? "widest path" : "four-wide path");
    body(path);
  }
  select_sinc_kernel_for_tests(SincKernelPath::Widest);
}

// The vector read against the plain tap-by-tap sum: the same kernel
// weights, only the order of the additions differs, so the two agree to
// float rounding everywhere (edges, fractions, every tap count), and a
// single-channel read is the pair's channel to the bit. Both kernel paths
// run the table, and they agree with each other to the bit.
TEST(SamplerPlay, VectorSincReadMatchesThePlainSum) {
  const std::vector<float> table = build_sinc_table();
  struct Case {
    std::size_t channels;
    float speed;
  };
  const Case cases[] = {{1, 1.0F}, {2, 1.0F}, {4, 1.0F}, {1, 3.9F}, {2, 3.9F}, {4, 3.9F},
                        {2, 0.5F}, {2, 1.7F}, {2, 4.0F}, {2, 9.0F}, {1, 2.3F}, {3, 2.0F}};
  const std::size_t frames = 3000;
  const double positions[] = {0.0, 0.25, 3.999, 17.5, 64.0, 100.123456789, 1500.5, 1777.0001,
                              2935.9, 2999.0, 2999.75, 1e-9, 63.5 + 1e-7};
  // The widest path's reads, case by case, for the four-wide path to match.
  std::vector<StereoRead> widest;
  on_each_kernel_path([&](SincKernelPath path) {
    std::size_t at = 0;
    for (const Case& c : cases) {
      std::vector<float> src(frames * c.channels);
      for (std::size_t i = 0; i < src.size(); ++i) {
        src[i] = 0.9F * std::sin(0.37F * static_cast<float>(i)) * std::cos(0.011F * static_cast<float>(i));
      }
      const SharedDecodedAudio s = make_decoded_audio(src, 48000, c.channels);
      for (double pos : positions) {
        const StereoRead fast = read_sample_pair(*s, pos, c.speed, table.data());
        const StereoRead plain = read_sample_pair_scalar(*s, pos, c.speed, table.data());
        EXPECT_NEAR(fast.left, plain.left, 2e-6F) << c.channels << " " << c.speed << " " << pos;
        EXPECT_NEAR(fast.right, plain.right, 2e-6F) << c.channels << " " << c.speed << " " << pos;
        EXPECT_EQ(fast.left, read_sample_with_table(*s, pos, 0, c.speed, table.data()));
        EXPECT_EQ(fast.right, read_sample_with_table(*s, pos, 1, c.speed, table.data()));
        if (c.channels == 1) {
          EXPECT_EQ(fast.left, fast.right);
        }
        if (path == SincKernelPath::Widest) {
          widest.push_back(fast);
        } else {
          ASSERT_LT(at, widest.size());
          EXPECT_EQ(fast.left, widest[at].left) << c.channels << " " << c.speed << " " << pos;
          EXPECT_EQ(fast.right, widest[at].right) << c.channels << " " << c.speed << " " << pos;
          ++at;
        }
      }
      // The same positions against a scalar sum in double: the plain sum is
      // itself only a float sum, so both stay close to the exact value.
      for (double pos : positions) {
        const StereoRead fast = read_sample_pair(*s, pos, c.speed, table.data());
        const double cf = std::min(1.0, 1.0 / static_cast<double>(std::clamp(c.speed, 1e-6F, 4.0F)));
        const double half = 16.0 / cf;
        double exact = 0.0;
        for (auto i = static_cast<std::int64_t>(std::ceil(pos - half));
             i <= static_cast<std::int64_t>(std::floor(pos + half)); ++i) {
          if (i < 0 || i >= static_cast<std::int64_t>(frames)) continue;
          const double u = std::abs(pos - static_cast<double>(i)) * cf * 1024.0;
          const auto k = static_cast<std::size_t>(std::floor(u));
          if (k > 16383) continue;
          const auto frac = static_cast<float>(u - std::floor(u));
          const float w = table[k] + (table[k + 1] - table[k]) * frac;
          exact += static_cast<double>(src[static_cast<std::size_t>(i) * c.channels]) * static_cast<double>(w);
        }
        EXPECT_NEAR(fast.left, cf * exact, 2e-6) << c.channels << " " << c.speed << " " << pos;
      }
    }
  });
}

// The same sample not known to hold numbers only: every read takes all of
// its taps.
SharedDecodedAudio all_taps(const SharedDecodedAudio& s) {
  auto copy = std::make_shared<DecodedAudio>(*s);
  copy->samples_bounded = false;
  return copy;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A whole position at a speed of 1 or less reads the sample's own frame
// when it is well above the others' sum; the result must be exactly what
// all taps give. Signals with zeros, values near the bound (1e-7 of the
// peak and below), denormal-sized values, a lone loud frame and silence,
// at speeds 1, 0.5 and just above 1 (never the shortcut), on both paths.
TEST(SamplerPlay, WholePositionReadsEqualTheFullTapSumToTheBit) {
  const std::vector<float> table = build_sinc_table();
  const std::size_t frames = 600;
  struct Signal {
    const char* name;
    float (*at)(std::size_t);
  };
  const Signal signals[] = {
      {"sine", [](std::size_t i) { return 0.8F * std::sin(0.05F * static_cast<float>(i)); }},
      {"near the bound",
       [](std::size_t i) { return (i % 3 == 0 ? 1.0F : 1e-7F) * std::pow(0.7F, static_cast<float>(i % 40)); }},
      {"tiny and zero", [](std::size_t i) { return i % 4 == 0 ? 0.0F : (i % 4 == 1 ? 1e-39F : -3e-30F); }},
      {"one loud frame", [](std::size_t i) { return i == 300 ? 1e20F : 1e-6F * static_cast<float>(i % 5); }},
      {"silence", [](std::size_t) { return 0.0F; }},
  };
  on_each_kernel_path([&](SincKernelPath) {
    for (const Signal& sig : signals) {
      for (std::size_t channels : {std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
        std::vector<float> src(frames * channels);
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = sig.at(i);
        const SharedDecodedAudio s = make_decoded_audio(src, 48000, static_cast<std::uint16_t>(channels));
        const SharedDecodedAudio full = all_taps(s);
        std::size_t own = 0;
        for (float speed : {1.0F, 0.5F, 1.0001F}) {
          for (std::size_t f = 0; f < frames; ++f) {
            const auto pos = static_cast<double>(f);
            const StereoRead a = read_sample_pair(*s, pos, speed, table.data());
            const StereoRead b = read_sample_pair(*full, pos, speed, table.data());
            ASSERT_TRUE(same_bits(a.left, b.left)) << sig.name << " " << channels << " " << speed << " " << f;
            ASSERT_TRUE(same_bits(a.right, b.right)) << sig.name << " " << channels << " " << speed << " " << f;
            const float one = read_sample_with_table(*s, pos, 1, speed, table.data());
            ASSERT_TRUE(same_bits(one, b.right)) << sig.name << " " << channels << " " << speed << " " << f;
            own += speed <= 1.0F && a.left == src[f * channels] * table[0] ? 1 : 0;
          }
        }
        // A plain signal reads its own frames at whole positions.
        if (std::string_view(sig.name) == "sine") {
          EXPECT_GT(own, frames);
        }
      }
    }
  });
}

// The bound the shortcut relies on: the table's values at whole crossings,
// both sides, sum to less than kWholeReadTapBound.
TEST(SamplerPlay, WholeCrossingWeightsStayBelowTheirBound) {
  const std::vector<float> table = build_sinc_table();
  double sum = 0.0;
  for (std::size_t m = 1; m < 16; ++m) sum += 2.0 * std::abs(static_cast<double>(table[1024 * m]));
  EXPECT_LT(sum, static_cast<double>(kWholeReadTapBound));
  EXPECT_GT(sum * 100.0, static_cast<double>(kWholeReadTapBound)) << "the bound could be tighter: " << sum;
  EXPECT_EQ(table[0], 1.0F);
}

// The process-wide table takes another route to the same kernel points
// than any other copy of it: the two must read alike to the bit. Positions
// sit on, just off and between the table's points (where float rounding
// may put one tap's point beside where its neighbours' are), near the
// sample's edges, at fractions that round to 0 or 1, at speeds of 1 and
// below and a few above, for one, two and four channels, with and without
// the whole-position shortcut, on both kernel paths.
TEST(SamplerPlay, ProcessTableReadsEqualAnyCopyOfItToTheBit) {
  ensure_sinc_table();
  const float* shared = sampler_sinc_table();
  ASSERT_NE(shared, nullptr);
  const std::vector<float> copy(shared, shared + kSincTableSize);
  ASSERT_EQ(copy, build_sinc_table());
  const std::size_t frames = 700;
  std::vector<double> positions;
  for (std::size_t i : {std::size_t{0}, std::size_t{3}, std::size_t{15}, std::size_t{16}, std::size_t{40},
                        std::size_t{333}, frames - 17, frames - 2, frames - 1}) {
    const auto base = static_cast<double>(i);
    for (int p : {0, 1, 2, 511, 512, 700, 1022, 1023}) {
      for (double off : {0.0, 1e-9, -1e-9, 3e-7, -3e-7, 0.37 / 1024.0}) {
        positions.push_back(base + static_cast<double>(p) / 1024.0 + off);
      }
    }
    positions.push_back(base + 1.0 - 1e-12);  // a fraction that rounds to 1
    positions.push_back(base + 1e-12);
  }
  for (std::size_t i = 0; i < 400; ++i) positions.push_back(0.731 * static_cast<double>(i * i % 997) + 0.0123);
  const float speeds[] = {1.0F, 0.9F, 0.5F, 0.999F, 0.1F, 1e-7F, 1.0001F, 3.9F};
  int differing = 0;
  on_each_kernel_path([&](SincKernelPath) {
    for (std::size_t channels : {std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
      std::vector<float> src(frames * channels);
      for (std::size_t i = 0; i < src.size(); ++i) {
        src[i] = 0.9F * std::sin(0.37F * static_cast<float>(i)) * std::cos(0.011F * static_cast<float>(i));
      }
      const SharedDecodedAudio bounded = make_decoded_audio(src, 48000, static_cast<std::uint16_t>(channels));
      for (const SharedDecodedAudio& s : {bounded, all_taps(bounded)}) {
        for (float speed : speeds) {
          for (double pos : positions) {
            const StereoRead a = read_sample_pair(*s, pos, speed, shared);
            const StereoRead b = read_sample_pair(*s, pos, speed, copy.data());
            const float one = read_sample_with_table(*s, pos, 1, speed, shared);
            if (!same_bits(a.left, b.left) || !same_bits(a.right, b.right) || !same_bits(one, b.right)) {
              ADD_FAILURE() << channels << " channel(s), speed " << speed << ", position " << pos << ": "
                            << a.left << "/" << b.left << " " << a.right << "/" << b.right << " " << one;
              if (++differing > 20) return;
            }
          }
        }
      }
    }
  });
}

// The cubic's pair read takes both channels in one pass (away from the
// edges one load of four frames, of a stereo sample's two frames or a mono
// sample's four): each channel must be the one-channel read to the bit, at
// the sample's edges (points outside read 0), in its interior, for one to
// four channels, a frame count that claims fewer frames than are held or
// more (the lesser counts), and positions at and just off whole frames.
TEST(SamplerPlay, CubicPairReadsEqualTheOneChannelReadsToTheBit) {
  struct Case {
    std::size_t channels;
    std::size_t held;     // frames of samples
    std::uint64_t count;  // the record's frame count
  };
  const Case cases[] = {{1, 40, 40}, {2, 40, 40}, {3, 40, 40}, {4, 40, 40}, {2, 1, 1},   {2, 2, 2},
                        {2, 3, 3},   {2, 4, 4},   {2, 5, 5},   {2, 40, 25}, {2, 40, 90}, {1, 1, 1},
                        {1, 2, 2},   {1, 3, 3},   {1, 4, 4},   {1, 5, 5},   {1, 40, 25}, {1, 40, 90}};
  for (const Case& c : cases) {
    std::vector<float> src(c.held * c.channels);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = 0.8F * std::sin(1.3F * static_cast<float>(i)) + 0.01F;
    auto s = std::make_shared<DecodedAudio>(*make_decoded_audio(src, 48000, static_cast<std::uint16_t>(c.channels)));
    s->frames = c.count;
    std::vector<double> positions{-1.0, -1e-9, 0.0, 1e-9, 0.5, 1.0 - 1e-12, 1.0, 1.25, 2.0, 2.5};
    for (double f = 3.0; f < static_cast<double>(c.held) + 3.0; f += 0.37) positions.push_back(f);
    for (double back : {3.0, 2.5, 2.0, 1.5, 1.0, 0.5, 1e-9, 0.0, -0.5}) {
      positions.push_back(static_cast<double>(std::min<std::uint64_t>(c.count, c.held)) - back);
    }
    for (double pos : positions) {
      const StereoRead pair = read_sample_pair(*s, pos, 0.9F, nullptr);
      const float left = read_sample_with_table(*s, pos, 0, 0.9F, nullptr);
      const float right = read_sample_with_table(*s, pos, 1, 0.9F, nullptr);
      ASSERT_TRUE(same_bits(pair.left, left)) << c.channels << " " << c.held << " " << c.count << " " << pos;
      ASSERT_TRUE(same_bits(pair.right, right)) << c.channels << " " << c.held << " " << c.count << " " << pos;
    }
  }
}

// A sounding voice reads its sample through what it took from the sample
// at note-on: every frame of one plain voice (no filter, pan or drive) is
// the pair read at the voice's position times its gain, to the bit,
// through the loop's wrap and the sample's last frames, for one to four
// channels and a frame count below what is held.
TEST(SamplerPlay, VoiceFramesAreThePairReadAtTheirPositions) {
  struct Case {
    std::size_t channels;
    std::uint64_t count;  // the record's frame count, of 600 held
    float tune_cents;
    bool loop;
  };
  const Case cases[] = {{2, 600, -182.4F, true},  {2, 600, 2356.1F, false}, {1, 600, -182.4F, false},
                        {4, 600, 700.0F, true},   {2, 450, -182.4F, false}, {1, 450, 350.0F, false},
                        {2, 450, 0.0F, false}};
  for (const Case& c : cases) {
    std::vector<float> src(600 * c.channels);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = 0.6F * std::sin(0.21F * static_cast<float>(i));
    auto audio =
        std::make_shared<DecodedAudio>(*make_decoded_audio(src, 48000, static_cast<std::uint16_t>(c.channels)));
    audio->frames = c.count;
    SamplerPatchData p;
    SamplerZone z = zone_of(audio);
    if (c.loop) {
      z.loop_start = 100;
      z.loop_end = 300;
    }
    p.zones.push_back(z);
    p.tune_cents = c.tune_cents;
    auto s = instrument_of(std::move(p));
    on(*s, 60, 100);
    const float* table = sampler_sinc_table();
    int f = 0;
    for (; f < 1200 && s->active == 1; ++f) {
      const SamplerVoice& v = s->voices[0];
      const double pos = v.position;
      const float ratio = v.ratio;
      const OneStrip out = render(*s, 1);
      const float a = v.amp_env.level * v.amplitude * v.amp_mod;
      const StereoRead read = read_sample_pair(*audio, pos, ratio, table);
      // The strip starts at 0 and the frame's sum at 0, as the render adds.
      const float left = 0.0F + (0.0F + read.left * a * v.gain_left);
      const float right = 0.0F + (0.0F + read.right * a * v.gain_right);
      ASSERT_TRUE(same_bits(out.left[0], left)) << c.channels << " " << c.count << " " << f;
      ASSERT_TRUE(same_bits(out.right[0], right)) << c.channels << " " << c.count << " " << f;
    }
    EXPECT_GT(f, 100) << c.channels << " " << c.count;
  }
}

TEST(SamplerPlay, FourChannelSamplesPlayTheirFirstTwoChannels) {
  // Channels: 0.1, 0.2, 0.7, 0.9 in every frame.
  std::vector<float> four;
  for (int i = 0; i < 500; ++i) four.insert(four.end(), {0.1F, 0.2F, 0.7F, 0.9F});
  const SharedDecodedAudio s = make_decoded_audio(four, 48000, 4);
  const std::vector<float> table = build_sinc_table();
  EXPECT_NEAR(read_sample_with_table(*s, 100.0, 0, 1.0F, table.data()), 0.1F, 1e-6F);
  EXPECT_NEAR(read_sample_with_table(*s, 100.0, 1, 1.0F, table.data()), 0.2F, 1e-6F);
  EXPECT_NEAR(read_sample_with_table(*s, 100.5, 1, 1.0F, nullptr), 0.2F, 1e-6F);
  const StereoRead pair = read_sample_pair(*s, 100.25, 1.0F, table.data());
  EXPECT_NEAR(pair.left, 0.1F, 1e-4F);
  EXPECT_NEAR(pair.right, 0.2F, 1e-4F);
  EXPECT_EQ(pair.left, read_sample_with_table(*s, 100.25, 0, 1.0F, table.data()));
}

TEST(SamplerPlay, ExtremePatchesStayFiniteAndVoicesEnd) {
  SampleAssetMap assets{{"a", constant(4800, 0.9F)}};
  const char* patches[] = {
      R"({"asset_hash":"a","gain":1e39,"release":1e30,"tune_semitones":1e30,"lfo":{"rate":1e30,"depth":1e30,"target":"pitch"}})",
      R"({"asset_hash":"a","loop_mode":"forward","lfo":{"rate":1e30,"depth":1e30,"target":"amp"},"lfo2":{"depth":1e30,"target":"pan"}})",
      R"({"asset_hash":"a","root_note":-2147483648,"filter":{"type":"bp","cutoff":1e30,"resonance":0,"env_amount":1e30,"drive":9},"drive":1})",
      R"({"asset_hash":"a","pitch_env":{"amount":1e30,"decay":1e-30},"filter":{"cutoff":-5},"filter_env":{"amount":1e30,"sustain":7}})",
      R"({"asset_hash":"a","loop_mode":"pingpong","tune_semitones":-1e30,"region_start":-1e30,"region_end":1e30})",
  };
  for (const char* text : patches) {
    auto json = read_sampler_patch_json(nlohmann::json::parse(text));
    ASSERT_TRUE(json) << text;
    auto mount = build_sampler_mount(*json, assets, "t");
    ASSERT_TRUE(mount) << text;
    SamplerInstrument& s = *mount->instrument;
    s.strip_index = 0;
    for (int n = 0; n < 65; ++n) on(s, static_cast<std::uint8_t>(n), 127);
    EXPECT_LE(s.active, 64U);
    OneStrip out = render(s, 4800);
    for (std::uint8_t n = 0; n < 128; ++n) sampler_note_off_rt(s, n);
    // Release is at most 60 s: every voice ends within 61 s of it.
    for (int block = 0; block < 61 * 10 && s.active > 0; ++block) {
      OneStrip more = render(s, 4800);
      for (float v : more.left) ASSERT_TRUE(std::isfinite(v)) << text;
    }
    for (float v : out.left) ASSERT_TRUE(std::isfinite(v)) << text;
    for (float v : out.right) ASSERT_TRUE(std::isfinite(v)) << text;
    EXPECT_EQ(s.active, 0U) << text;
  }
}

TEST(SamplerPlay, HugeZoneCountsPlayAtMostTheirLayers) {
  SamplerPatchData p;
  const SharedDecodedAudio s = constant(1000);
  for (int i = 0; i < 20000; ++i) {
    SamplerZone z = zone_of(s);
    z.xfade_vel = i % 2 == 0 ? 5.0F : 0.0F;
    z.group = i % 40;
    p.zones.push_back(z);
  }
  auto inst = instrument_of(std::move(p));
  on(*inst, 60);
  // 16 crossfade layers leave no room for a round-robin choice.
  EXPECT_EQ(inst->active, 16U);
  EXPECT_EQ(inst->candidates.size(), 32U);
  EXPECT_TRUE(inst->round_robin.empty());
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(inst->voices[i].amplitude, 0.95F);
}


// A rest leaves the instrument as a mount builds it: the next note plays the
// first zone of its round robin, its LFO ticks from the modulation clock's
// start, and the released voice that still sounded is gone, its sample
// handed to the retirer. The patch stays.
TEST(SamplerPlay, AfterARestTheNextNotePlaysAsOnANewInstrument) {
  const auto patch = [] {
    SamplerPatchData p;
    SamplerZone a = zone_of(constant(48000, 0.5F));
    SamplerZone b = zone_of(constant(48000, 0.25F));
    a.group = 1;
    b.group = 1;
    p.zones = {a, b};
    p.release = 2.0F;
    p.lfo1 = SamplerLfo{5.0F, 0.5F, SamplerLfoWave::Sine, SamplerLfoTarget::Amplitude};
    return p;
  };
  Owned<SamplerInstrument> fresh = instrument_of(patch());
  on(*fresh, 60);
  const OneStrip want = render(*fresh, 2000);

  Owned<SamplerInstrument> used = instrument_of(patch());
  on(*used, 60);
  (void)render(*used, 333);
  sampler_release_all_rt(*used);
  (void)render(*used, 77);
  ASSERT_EQ(used->active, 1U) << "the released note no longer sounds";
  const SharedSamplerPatch kept = used->patch;
  int retired = 0;
  const SampleRetirer counting{&retired, [](void* n, SharedDecodedAudio&&) noexcept { ++*static_cast<int*>(n); }};
  sampler_rest_rt(*used, counting);
  EXPECT_EQ(used->active, 0U);
  EXPECT_EQ(retired, 1);
  EXPECT_EQ(used->patch, kept);
  on(*used, 60);
  const OneStrip got = render(*used, 2000);
  for (std::size_t f = 0; f < 2000; ++f) {
    ASSERT_EQ(got.left[f], want.left[f]) << "frame " << f;
    ASSERT_EQ(got.right[f], want.right[f]) << "frame " << f;
  }
}

}  // namespace
}  // namespace kv::audio
