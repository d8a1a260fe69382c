// Wavetable oscillators of one setting side by side: their running state
// stepped in the lanes of a vector, their tables read and decimated each
// alone.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <string_view>

#include "synth/detail/wavetable_run.hpp"

#include "synth/detail/lanes.hpp"
#include "synth/detail/oscillator_families.hpp"
#include "synth/detail/oscillator_kernels.hpp"
#include "synth/osc/oscillator.hpp"
#include "synth/osc/param_values.hpp"

namespace kv::synth {

namespace {

using detail::F4;
using detail::I4;
using detail::splat4;
#if defined(__SSE2__)
using detail::abs4;
using detail::floor_small4;
using detail::fracf4;
using detail::trunc4;
#endif
using detail::kOsRunMax;
using detail::same_bits;
using detail::update_band_level;
using detail::update_morph;
using detail::oversampled;
using detail::WavetableRows;
using detail::WavetableRun;
using detail::read_wavetable_run;

#if defined(__SSE2__)
using detail::wrap01_4;

// ---- wavetable unison side by side ---------------------------------------
//
// Up to four wavetable oscillators of one setting step their running state
// (frequency, scan, band level, frame pair, phase) in the lanes of a vector,
// each lane the scalar steps in their order; each then reads its table and
// decimates its run alone, as render_wavetable_block does.

bool same_wavetable_setting(const WavetableOsc& a, const WavetableOsc& b) noexcept {
  // The group steps all its lanes with osc[0]'s table, scan mode, position, scan rate and warp
  // factor, so a copy that differs in one of these must not join it. Phase, scan and band level
  // may differ, since they are loaded lane by lane.
  return a.table == b.table && a.scan_mode == b.scan_mode && same_bits(a.frame_position, b.frame_position) &&
         same_bits(a.morph_smooth, b.morph_smooth) && same_bits(a.scan_rate, b.scan_rate) &&
         same_bits(a.asym, b.asym) && same_bits(a.asym_k, b.asym_k) && same_bits(a.bend, b.bend) &&
         same_bits(a.warp, b.warp) && same_bits(a.warp_factor, b.warp_factor);
}

// One group of lanes over n samples; lanes past `count` repeat lane 0 and
// are not written back.
void run_wavetable_lanes(std::span<WavetableOsc* const> osc, std::span<const float* const> hz, std::size_t n,
                         float sr, std::span<float* const> out) noexcept {
  // Needs one to four oscillators, because osc[0] supplies the shared setting. With three, lane 3
  // repeats oscillator 0: it takes part in the arithmetic but does not reach an output.
  const std::size_t count = osc.size();
  const auto lane = [&](std::size_t l) { return l < count ? l : 0; };
  if (n == 0) return;
  const WavetableOsc& s = *osc[0];
  const std::size_t frames = s.table ? s.table->frames.size() : 0;
  const bool oversample = oversampled(s);
  // An oversampled oscillator steps its phase twice per output sample, so the step is taken
  // against twice the rate and the pitch stays put: 480 Hz at 48000 gives 0.005 twice instead of
  // 0.01 once.
  const float rate = oversample ? 2.0F * sr : sr;
  // The morph coefficient's key (the setting and the rate) holds for the
  // block, so each lane's is brought up to date as its first sample would.
  for (std::size_t l = 0; l < count; ++l) update_morph(*osc[l], sr);
  F4 phase, smoothed, scan, direction, morph_k, level_key, step_hz, step_rate, step;
  I4 one_shot;
  std::array<std::size_t, 4> level{};
  for (std::size_t l = 0; l < 4; ++l) {
    const WavetableOsc& w = *osc[lane(l)];
    phase[l] = w.phase;
    smoothed[l] = w.smoothed_position;
    scan[l] = w.scan_phase;
    direction[l] = w.direction;
    // Read after the update_morph loop above; loading it earlier would smooth with a stale
    // coefficient.
    morph_k[l] = w.morph_k;
    level_key[l] = w.level_key;
    level[l] = w.level;
    step_hz[l] = w.step_hz;
    step_rate[l] = w.step_rate;
    step[l] = w.step;
    // A lane mask has all bits set or none, so it can select values and be cleared with bit
    // operations. It turns back into 1 or 0 at the end.
    one_shot[l] = w.one_shot != 0 ? -1 : 0;
  }
  const F4 zero = splat4(0.0F);
  const F4 one = splat4(1.0F);
  const F4 position = splat4(s.frame_position);
  const F4 scan_step = splat4(s.scan_rate / sr);
  // Five frames give pairs = 4 and last_pair = 3: position 1.0 scales to 4, is held at pair 3 and
  // keeps mix 1.0, so a pair does not start at the final frame.
  const F4 pairs = splat4(static_cast<float>(frames > 1 ? frames - 1 : 0));
  const auto last_pair = static_cast<std::int32_t>(frames > 1 ? frames - 2 : 0);
  F4 freq = zero;
  // Frequencies are held at zero or above, so -1 matches none and the first sample computes top.
  // The NaN in position_key does the same job, as it equals nothing.
  F4 top_key = splat4(-1.0F);
  F4 top = zero;
  F4 position_key = splat4(std::numeric_limits<float>::quiet_NaN());
  I4 pair{};
  F4 mix = zero;
  std::array<WavetableRun, 4> run;
  std::array<WavetableRows, 4> rows;
  for (std::size_t start = 0; start < n; start += kOsRunMax) {
    const std::size_t m = std::min(kOsRunMax, n - start);
    for (WavetableRun& r : run) r.uniform = true;
    for (std::size_t j = 0; j < m; ++j) {
      F4 f;
      for (std::size_t l = 0; l < 4; ++l) f[l] = hz[lane(l)][start + j];
      freq = detail::max4(f, zero);
      F4 target = position;
      switch (s.scan_mode) {
        case 1: {
          const F4 moved = scan + scan_step;
          // Lanes with the mask set move, the others hold. Reaching 1 pins the scan there and
          // clears the mask: 0.98 plus 0.03 becomes 1, and later samples keep it.
          scan = one_shot ? moved : scan;
          const I4 ended = one_shot & (scan >= one);
          scan = ended ? one : scan;
          one_shot &= ~ended;
          target = detail::min4(scan + position, one);
          break;
        }
        case 2:
          scan = fracf4(scan + scan_step);
          target = detail::min4(scan + position, one);
          break;
        case 3: {
          scan += direction * scan_step;
          const I4 over = scan > one;
          const I4 under = ~over & (scan <= zero);
          // The scan reflects at both ends and turns round: 0.99 + 0.03 = 1.02 comes back as 0.98
          // with direction -1, and -0.02 as 0.02 with direction 1.
          scan = over ? splat4(2.0F) - scan : (under ? -scan : scan);
          direction = over ? splat4(-1.0F) : (under ? one : direction);
          target = detail::min4(scan + position, one);
          break;
        }
        default: break;
      }
      smoothed += (target - smoothed) * morph_k;
      const I4 same_top = freq == top_key;
      if (!detail::all4(same_top)) {
        top_key = same_top ? top_key : freq;
        // Lanes whose frequency is unchanged keep their old value. The ratio uses sr, not the
        // oversampled rate, and stays at or below 0.5 after the warp factor, so x below is at most
        // 1024.
        top = same_top ? top : detail::min4(splat4(0.5F), detail::clamp4(freq / splat4(sr), 0.0F, 0.5F) *
                                                               splat4(s.warp_factor));
      }
      const F4 x = top * splat4(2048.0F);
      if (!detail::all4(x == level_key)) {
        for (std::size_t l = 0; l < 4; ++l) {
          // A vector element cannot bind to a float reference, so the key passes through a local
          // and is stored back afterwards.
          float key = level_key[l];
          update_band_level(x[l], key, level[l]);
          level_key[l] = key;
        }
      }
      if (frames > 1) {
        const I4 same_position = smoothed == position_key;
        if (!detail::all4(same_position)) {
          position_key = same_position ? position_key : smoothed;
          F4 c = smoothed < zero ? zero : (one < smoothed ? one : smoothed);
          // NaN fails both comparisons above and would slip through the clamp, so it becomes 0
          // here, before the conversion to an integer.
          c = smoothed != smoothed ? zero : c;
          const F4 v = c * pairs;
          I4 i = detail::int_part4_bits(v);
          i = i > last_pair ? I4{last_pair, last_pair, last_pair, last_pair} : i;
          pair = same_position ? pair : i;
          mix = same_position ? mix : v - detail::to_float4(i);
        }
      }
      // The step and its two keys live in the oscillator between blocks, so a held pitch at the
      // same rate skips the division even on a block's first sample.
      const I4 same_step = (freq == step_hz) & (splat4(rate) == step_rate);
      if (!detail::all4(same_step)) {
        step_hz = same_step ? step_hz : freq;
        step_rate = same_step ? step_rate : splat4(rate);
        step = same_step ? step : detail::clamp4(freq / splat4(rate), 0.0F, 0.5F);
      }
      const F4 first = phase;
      phase = wrap01_4(phase + step);
      // A sample is read at the phase before its step. When oversampled, the point half a sample
      // later is kept too, and the two go into slots 2j and 2j + 1.
      const F4 second = phase;
      if (oversample) phase = wrap01_4(phase + step);
      // Every lane is written (those past `count` into runs nobody reads),
      // so the loop unrolls.
      for (std::size_t l = 0; l < 4; ++l) {
        WavetableRun& r = run[l];
        r.level[j] = level[l];
        r.pair[j] = static_cast<std::size_t>(pair[l]);
        r.mix[j] = mix[l];
        // Cleared for the rest of the chunk once a level or pair differs from the chunk's first
        // sample.
        r.uniform = r.uniform && level[l] == r.level[0] && r.pair[j] == r.pair[0];
        if (oversample) {
          r.phase[2 * j] = first[l];
          r.phase[2 * j + 1] = second[l];
        } else {
          r.phase[j] = first[l];
        }
      }
    }
    // The vector state and rows carry on into the next chunk, while run is filled afresh.
    for (std::size_t l = 0; l < count; ++l) read_wavetable_run(*osc[l], rows[l], run[l], m, out[l] + start);
  }
  for (std::size_t l = 0; l < count; ++l) {
    WavetableOsc& w = *osc[l];
    w.phase = phase[l];
    // The last sample's frequency is what stays in the oscillator. top_key and position_key are
    // not stored, so the next block computes both again.
    w.freq_hz = freq[l];
    w.smoothed_position = smoothed[l];
    w.scan_phase = scan[l];
    w.direction = direction[l];
    w.one_shot = one_shot[l] != 0 ? 1 : 0;
    w.level_key = level_key[l];
    w.level = level[l];
    w.step_hz = step_hz[l];
    w.step_rate = step_rate[l];
    w.step = step[l];
  }
}
#endif

}  // namespace

bool render_wavetable_unison_block(Oscillator& main, std::span<Oscillator> copies, const float* hz,
                                   const float* const* copy_hz, std::size_t n, float sample_rate, float* out,
                                   float* const* copy_out) noexcept {
#if defined(__SSE2__)
  return detail::run_unison_lanes<WavetableOsc>(main, copies, hz, copy_hz, n, sample_rate, out, copy_out,
                                        same_wavetable_setting, run_wavetable_lanes);
#else
  (void)main, (void)copies, (void)hz, (void)copy_hz, (void)n, (void)sample_rate, (void)out, (void)copy_out;
  // Without the vector lanes nothing is rendered and no oscillator state moves; false reports
  // that.
  return false;
#endif
}

}  // namespace kv::synth
