// A wavetable oscillator rendered a block at a time gives the samples and the
// end state of the same oscillator rendered one sample at a time, to the bit:
// plain, warped, asymmetric and bent phases (with and without oversampling),
// a frame position swept by the scan modes and by morph smoothing across frame
// pairs, a gliding frequency, a single-frame set and a set whose neighbouring
// frames have rows of different lengths.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "synth/osc/oscillator.hpp"
#include "synth/tables/shared_tables.hpp"

namespace kv::synth {
namespace {

constexpr float kWavetableBlockSr = 48000.0F;

bool same(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

std::vector<float> row(std::size_t len, double harmonic, double phase) {
  std::vector<float> r(len);
  for (std::size_t i = 0; i < len; ++i) {
    r[i] = static_cast<float>(std::sin(2.0 * 3.14159265358979 * harmonic * static_cast<double>(i) /
                                       static_cast<double>(len) + phase));
  }
  return r;
}

// Three frames; the middle one's rows are half as long, so the pairs around it
// take the per-frame reads.
std::shared_ptr<const WavetableSet> uneven_set() {
  auto set = std::make_shared<WavetableSet>();
  set->name = "uneven";
  for (std::size_t f = 0; f < 3; ++f) {
    WavetableFrame fr;
    const std::size_t len = f == 1 ? 128 : 256;
    for (std::size_t lv = 0; lv < 4; ++lv) fr.levels.push_back(row(len, 1.0 + static_cast<double>(f), 0.3 * static_cast<double>(lv)));
    set->frames.push_back(std::move(fr));
  }
  return set;
}

std::shared_ptr<const WavetableSet> single_frame_set() {
  auto set = std::make_shared<WavetableSet>();
  set->name = "single";
  WavetableFrame fr;
  for (std::size_t lv = 0; lv < 3; ++lv) fr.levels.push_back(row(64, 2.0, 0.1 * static_cast<double>(lv)));
  set->frames.push_back(std::move(fr));
  return set;
}

struct WaveBlockCase {
  std::string name;
  std::vector<std::pair<std::string, float>> params;
  std::shared_ptr<const WavetableSet> set;  // null: the preset's factory set
  bool glide;
  // Frequencies jumping between silence, the lowest pitch, above Nyquist and
  // infinity: band levels change inside runs.
  bool extreme = false;
};

Oscillator make_wavetable(const WaveBlockCase& c) {
  Oscillator o = new_oscillator(0, 0, 1);
  if (c.set) {
    EXPECT_TRUE(import_wavetable_set(o, c.set));
  }
  for (const auto& [name, value] : c.params) set_oscillator_param(o, name, value);
  reset_oscillator_for_note(o);
  return o;
}

std::string wavetable_block_state_differences(const Oscillator& a, const Oscillator& b) {
  const auto& x = std::get<WavetableOsc>(*a.state);
  const auto& y = std::get<WavetableOsc>(*b.state);
  std::string out;
  if (!same(x.phase, y.phase)) out += "phase; ";
  if (!same(x.smoothed_position, y.smoothed_position)) out += "position; ";
  if (!same(x.scan_phase, y.scan_phase)) out += "scan phase; ";
  if (!same(x.direction, y.direction)) out += "direction; ";
  if (x.one_shot != y.one_shot) out += "one shot; ";
  if (x.level != y.level) out += "level; ";
  for (std::size_t k = 0; k < 32; ++k) {
    if (!same(x.os.ring[(x.os.index + k) % 32], y.os.ring[(y.os.index + k) % 32])) out += "ring " + std::to_string(k) + "; ";
  }
  return out;
}

TEST(WavetableBlock, EqualsTheSampleBySampleRender) {
  const std::vector<WaveBlockCase> cases = {
      {"plain", {{"morph_smooth", 0.0F}, {"frame_position", 0.0F}}, nullptr, false},
      {"plain between frames", {{"preset", 2.0F}, {"morph_smooth", 0.0F}, {"frame_position", 0.37F}}, nullptr, true},
      {"warp", {{"warp", 0.6F}, {"frame_position", 0.8F}, {"morph_smooth", 0.3F}}, nullptr, false},
      {"asymmetry", {{"asym", -0.7F}, {"preset", 1.0F}, {"frame_position", 0.5F}}, nullptr, true},
      {"bend", {{"bend", 0.45F}, {"warp", 0.2F}, {"asym", 0.3F}, {"preset", 3.0F}}, nullptr, false},
      {"one-shot scan", {{"scan_mode", 1.0F}, {"scan_time", 0.1F}, {"preset", 4.0F}, {"morph_smooth", 0.05F}}, nullptr, false},
      {"looped scan", {{"scan_mode", 2.0F}, {"scan_time", 0.1F}, {"frame_position", 0.2F}, {"warp", 0.3F}}, nullptr, true},
      {"back and forth scan", {{"scan_mode", 3.0F}, {"scan_time", 0.1F}, {"preset", 2.0F}}, nullptr, false},
      {"uneven rows", {{"scan_mode", 2.0F}, {"scan_time", 0.1F}, {"morph_smooth", 0.0F}}, uneven_set(), true},
      {"single frame", {{"bend", -0.3F}, {"frame_position", 0.6F}}, single_frame_set(), true},
      {"extreme frequencies", {{"warp", 0.5F}, {"preset", 2.0F}, {"frame_position", 0.45F}}, nullptr, false, true},
      {"extreme frequencies, single frame", {{"asym", 0.4F}}, single_frame_set(), false, true},
  };
  constexpr std::size_t kFrames = 6000;
  for (const WaveBlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    Oscillator block = make_wavetable(c);
    Oscillator sample = make_wavetable(c);
    // The frame position settles from where the note starts toward its
    // setting, so the first blocks also cross frame pairs.
    std::vector<float> hz(kFrames);
    for (std::size_t j = 0; j < kFrames; ++j) {
      hz[j] = c.glide ? 110.0F * std::exp2(4.0F * static_cast<float>(j) / kFrames) : 523.25F;
      if (c.extreme) {
        constexpr float kJumps[] = {0.0F, -5.0F, 8.0F, 30000.0F, std::numeric_limits<float>::infinity(), 3000.0F, 17.0F};
        hz[j] = kJumps[(j / 7 + j / 93) % 7];
      }
    }
    std::vector<float> a(kFrames), b(kFrames);
    // Blocks of uneven length, including one sample.
    for (std::size_t j = 0, step = 1; j < kFrames; j += step, step = step % 97 + 13) {
      const std::size_t n = std::min(step, kFrames - j);
      render_oscillator_block(block, hz.data() + j, n, kWavetableBlockSr, a.data() + j, nullptr);
    }
    for (std::size_t j = 0; j < kFrames; ++j) {
      set_oscillator_frequency(sample, hz[j]);
      b[j] = render_oscillator_sample(sample, kWavetableBlockSr);
    }
    std::size_t first_difference = kFrames;
    for (std::size_t j = 0; j < kFrames && first_difference == kFrames; ++j) {
      if (!same(a[j], b[j])) first_difference = j;
    }
    EXPECT_EQ(first_difference, kFrames) << a[std::min(first_difference, kFrames - 1)] << " vs "
                                         << b[std::min(first_difference, kFrames - 1)];
    EXPECT_EQ(wavetable_block_state_differences(block, sample), "");
    float peak = 0.0F;
    for (float v : b) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.1F) << "the case renders sound";
  }
}

}  // namespace
}  // namespace kv::synth
