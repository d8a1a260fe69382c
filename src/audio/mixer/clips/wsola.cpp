/*
 * Stretches a mono signal in time by laying 1024-sample grains every 256 output samples and
 * choosing where in the input each one is read. Planning picks the grain starts from the
 * similarity of frames and from the onsets; a separate overlap-add pass blends the grains, so a
 * plan can be rendered whole or over a range of outputs. Both plan overloads run the same sparse
 * search, and wsola_stretch chains plan, window and overlap-add for a dense buffer.
 */
#include "audio/mixer/clips/wsola.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "core/util/convert.hpp"

namespace kv::audio {

namespace {

constexpr std::size_t kLanes = 8;

// Dot product over one frame with independent lanes, so it vectorises
// without the reassociation that fast-math would allow.
float dot(const float* a, const float* b) noexcept {
  static_assert(kWsolaFrame % kLanes == 0);
  std::array<float, kLanes> acc{};
  for (std::size_t i = 0; i < kWsolaFrame; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) acc[j] += a[i + j] * b[i + j];
  }
  float sum = 0.0F;
  for (std::size_t j = 0; j < kLanes; ++j) sum += acc[j];
  return sum;
}

// Exactly zero (either sign) over one frame; a tiny value whose square
// underflows is not silence.
bool is_silent(const float* a) noexcept {
  for (std::size_t i = 0; i < kWsolaFrame; ++i) {
    if (a[i] != 0.0F) return false;
  }
  return true;
}

std::int64_t round_half_away(double x) noexcept { return core::saturate_cast<std::int64_t>(std::round(x)); }

// Frames of a sparse signal: a pointer into the held samples when the frame
// lies inside them, else the frame copied (zeros outside) into scratch.
struct FrameReader {
  const SparseSignal& x;
  // A pointer into this buffer holds good only until the next copied frame, so two frames needed
  // at once take two readers.
  std::array<float, kWsolaFrame> scratch{};

  const float* at(std::int64_t start) noexcept {
    const auto held_from = static_cast<std::int64_t>(x.offset);
    const auto held_to = held_from + static_cast<std::int64_t>(x.held.size());
    // With 2000 samples held from 5000, starts 5000 to 5976 are read in place; any other start
    // goes through the copy.
    if (start >= held_from && start + static_cast<std::int64_t>(kWsolaFrame) <= held_to) {
      return x.held.data() + (start - held_from);
    }
    for (std::size_t i = 0; i < kWsolaFrame; ++i) {
      const std::int64_t j = start + static_cast<std::int64_t>(i);
      scratch[i] = j >= held_from && j < held_to ? x.held[static_cast<std::size_t>(j - held_from)] : 0.0F;
    }
    return scratch.data();
  }

  // A frame that misses the held samples is silent without looking.
  bool silent(std::int64_t start) noexcept {
    const auto held_from = static_cast<std::int64_t>(x.offset);
    const auto held_to = held_from + static_cast<std::int64_t>(x.held.size());
    if (start + static_cast<std::int64_t>(kWsolaFrame) <= held_from || start >= held_to) return true;
    return is_silent(at(start));
  }
};

// First onset X with position < X + guard.
const std::size_t* onset_after(std::span<const std::size_t> onsets, std::int64_t position, std::size_t guard) {
  // The onsets must ascend for this to be the first. With guard 100 and an onset at 1000, position
  // 1099 still returns it and 1100 moves on to the next.
  for (const std::size_t& x : onsets) {
    if (position < static_cast<std::int64_t>(x + guard)) return &x;
  }
  return nullptr;
}

}  // namespace

std::vector<float> hann_1024() {
  std::vector<float> w(kWsolaFrame);
  for (std::size_t i = 0; i < kWsolaFrame; ++i) {
    w[i] = 0.5F * (1.0F - std::cos(2.0F * std::numbers::pi_v<float> * static_cast<float>(i) / 1023.0F));
  }
  return w;
}

std::vector<std::size_t> detect_onsets(std::span<const float> x, float sample_rate) {
  std::vector<std::size_t> onsets;
  // At 48000 Hz this gives 240 samples and a hop of 120; at 8000 Hz the 40 samples are raised to
  // 64. The floor also keeps the hop above zero, which the loop needs to advance.
  const std::size_t frame = std::max<std::size_t>(core::saturate_cast<std::size_t>(std::round(0.005F * sample_rate)), 64);
  const std::size_t hop = frame / 2;
  if (x.size() < frame) return onsets;
  std::vector<float> e;
  for (std::size_t start = 0; start + frame <= x.size(); start += hop) {
    double sum = 0.0;
    for (std::size_t i = 0; i < frame; ++i) sum += static_cast<double>(x[start + i]) * x[start + i];
    e.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(frame))));
  }
  if (e.size() < 2) return onsets;
  const auto spacing = std::max<std::int64_t>(
      round_half_away(static_cast<double>(sample_rate) * 0.03 / static_cast<double>(hop)), 1);
  float mean = e[0];
  std::int64_t last = -spacing;
  for (std::size_t m = 1; m + 1 < e.size(); ++m) {
    const auto mi = static_cast<std::int64_t>(m);
    // Strict on the left and loose on the right, so a plateau is reported once, at its first
    // frame. With a running mean of 0.1 the level must exceed 0.18.
    if (e[m] > e[m - 1] && e[m] > 1e-4F && e[m] >= e[m + 1] && e[m] > 1.8F * mean && mi - last >= spacing) {
      onsets.push_back(m * hop);
      last = mi;
    }
    // Updated after the test, so a peak is compared with the levels before it and not with itself.
    mean = 0.08F * e[m] + 0.92F * mean;
  }
  return onsets;
}

WsolaPlan plan_wsola_grains(std::span<const float> x, double r, std::span<const std::size_t> onsets,
                            std::size_t guard) {
  return plan_wsola_grains(SparseSignal{x, 0, x.size()}, r, onsets, guard);
}

WsolaPlan plan_wsola_grains(const SparseSignal& x, double r, std::span<const std::size_t> onsets,
                            std::size_t guard) {
  const auto len = static_cast<std::int64_t>(x.length);
  const auto frame = static_cast<std::int64_t>(kWsolaFrame);
  const auto hop = static_cast<std::int64_t>(kWsolaHop);
  WsolaPlan plan;
  const double out_len = std::ceil(static_cast<double>(x.length) * r);
  plan.padded_length = core::saturate_cast<std::size_t>(out_len) + kWsolaFrame;
  // Input step per grain: 128 for a ratio of 2, 512 for 0.5. The floor of 1 keeps the read
  // position moving for ratios above 256.
  const double analysis_hop = std::max(256.0 / r, 1.0);
  // Outside the held samples the signal is zero, which is finite.
  const bool all_finite = std::ranges::all_of(x.held, [](float v) { return std::isfinite(v); });
  FrameReader target_frames{x};
  FrameReader candidate_frames{x};
  // Nominal read position, kept fractional and advanced by the analysis hop alone, so search
  // offsets do not add up into drift.
  double s = 0.0;
  std::int64_t hold_until = 0;
  bool holding = false;
  std::int64_t k = 0;

  for (std::size_t g = 0;; ++g) {
    std::int64_t grain = 0;
    if (holding) {
      const std::int64_t c = k + hop;
      if (c < 0 || k + frame + hop > len) break;
      if (const std::size_t* onset = onset_after(onsets, c, guard)) {
        if (static_cast<std::int64_t>(*onset) < k + frame + hop) {
          hold_until = std::max(hold_until, static_cast<std::int64_t>(*onset + guard));
        }
      }
      grain = c;
      if (c >= hold_until) {
        // This grain is still copied; stretching resumes one analysis hop beyond it, not from the
        // position where the hold began.
        s = static_cast<double>(c) + analysis_hop;
        holding = false;
      }
    } else {
      const std::int64_t w = round_half_away(s);
      const std::size_t* onset = (!onsets.empty() && w >= 0) ? onset_after(onsets, w, guard) : nullptr;
      if (onset != nullptr && static_cast<std::int64_t>(*onset) < w + frame) {
        // An attack inside this frame: copy from here without searching.
        if (w + frame > len) break;
        hold_until = static_cast<std::int64_t>(*onset + guard);
        grain = w;
        holding = true;
      } else {
        std::int64_t best_d = 0;
        // The shortcut needs all samples finite: a NaN score never wins in the search, so a
        // non-finite candidate there would shift the choice to a later one.
        if (g > 0 && k + frame + hop <= len && k + hop >= 0 && all_finite && target_frames.silent(k + hop)) {
          // Against a silent target every finite candidate scores exactly
          // +0, so the search would keep its first valid candidate: take it
          // without the 257 correlations (a bake's extracted note is silent
          // almost everywhere).
          const std::int64_t first = std::max<std::int64_t>(-kWsolaSearch, -w);
          if (w + first >= 0 && w + first + frame <= len) best_d = first;
        } else if (g > 0 && k + frame + hop <= len && k + hop >= 0) {
          const float* target = target_frames.at(k + hop);
          const float target_norm = std::sqrt(dot(target, target)) + 1e-9F;
          float best = -std::numeric_limits<float>::infinity();
          for (std::int64_t d = -kWsolaSearch; d <= kWsolaSearch; ++d) {
            const std::int64_t start = w + d;
            if (start < 0 || start + frame > len) continue;
            const float* cand = candidate_frames.at(start);
            // Normalised by the energy of both frames, so a loud candidate does not win by level
            // alone; the small terms keep silence from dividing by zero.
            const float score = dot(cand, target) /
                                ((std::sqrt(dot(cand, cand)) + 1e-9F) * target_norm);
            // Equal scores keep the earliest candidate, which the silent shortcut above relies on.
            if (score > best) {
              best = score;
              best_d = d;
            }
          }
        }
        grain = w + best_d;
        if (grain < 0 || grain + frame > len) break;
        s += analysis_hop;
      }
    }
    plan.grains.push_back(grain);
    k = grain;
    // During a hold s stands still, so the input test uses the position where the hold began. On
    // the output side, a length of 1000 is covered after four grains, as 4 × 256 = 1024.
    if (static_cast<double>(core::saturate_cast<std::int64_t>(s)) + static_cast<double>(frame) >=
            static_cast<double>(len) ||
        static_cast<double>(kWsolaHop * (g + 1)) >= out_len) {
      break;
    }
  }
  return plan;
}

std::vector<float> overlap_add_grains(std::span<const float> x, std::span<const std::int64_t> grains,
                                      std::size_t padded, std::span<const float> window, std::size_t target) {
  std::vector<float> out(padded, 0.0F);
  std::vector<float> weight(padded, 0.0F);
  const std::size_t wlen = std::min(window.size(), kWsolaFrame);
  for (std::size_t g = 0; g < grains.size(); ++g) {
    const std::size_t base = kWsolaHop * g;
    const std::int64_t p = grains[g];
    for (std::size_t i = 0; i < wlen && base + i < padded; ++i) {
      const std::int64_t at = p + static_cast<std::int64_t>(i);
      const float sample = at >= 0 && at < static_cast<std::int64_t>(x.size()) ? x[static_cast<std::size_t>(at)] : 0.0F;
      out[base + i] += sample * window[i];
      weight[base + i] += window[i];
    }
  }
  for (std::size_t i = 0; i < padded; ++i) {
    // Dividing by the summed window evens out places with fewer overlapping grains. Output 0 lies
    // under the window's zero end alone, so its weight fails the test and it stays 0.
    if (weight[i] > 1e-6F) out[i] /= weight[i];
  }
  out.resize(std::min(padded, target));
  return out;
}

std::vector<float> overlap_add_grains_range(const SparseSignal& x, std::span<const std::int64_t> grains,
                                            std::size_t padded, std::span<const float> window, std::size_t from,
                                            std::size_t count) {
  // Each output sums its grains in grain order, as the whole pass does.
  const std::size_t to = std::min(from + count, padded);
  // The result is count samples long even when the range runs past the padded length; that part
  // stays zero.
  std::vector<float> out(count, 0.0F);
  if (from >= to) return out;
  std::vector<float> weight(to - from, 0.0F);
  const std::size_t wlen = std::min(window.size(), kWsolaFrame);
  const auto held_from = static_cast<std::int64_t>(x.offset);
  const auto held_to = held_from + static_cast<std::int64_t>(x.held.size());
  // Grains laid before from − wlen cannot reach it.
  const std::size_t first = from >= wlen ? (from - wlen) / kWsolaHop : 0;
  // With a full window and from = 5000 this starts at grain 15, laid at 3840, which ends before
  // the range and adds nothing; grain 16 is the first to overlap it.
  for (std::size_t g = first; g < grains.size(); ++g) {
    const std::size_t base = kWsolaHop * g;
    if (base >= to) break;
    const std::int64_t p = grains[g];
    const std::size_t i0 = base < from ? from - base : 0;
    for (std::size_t i = i0; i < wlen && base + i < to; ++i) {
      const std::int64_t at = p + static_cast<std::int64_t>(i);
      const float sample = at >= held_from && at < held_to ? x.held[static_cast<std::size_t>(at - held_from)] : 0.0F;
      out[base + i - from] += sample * window[i];
      weight[base + i - from] += window[i];
    }
  }
  for (std::size_t i = 0; i < to - from; ++i) {
    // Same threshold and division as the whole pass; the two must change together or their values
    // part.
    if (weight[i] > 1e-6F) out[i] /= weight[i];
  }
  return out;
}

std::size_t stretched_length(std::size_t length, double ratio) noexcept {
  return core::saturate_cast<std::size_t>(std::round(static_cast<double>(length) * ratio));
}

std::vector<float> wsola_stretch(std::span<const float> x, double r, std::span<const std::size_t> onsets,
                                 std::size_t guard) {
  // The negated comparison also turns away NaN. The plan divides by the ratio, so zero must not
  // reach it.
  if (!(r > 0.0) || !std::isfinite(r) || std::abs(r - 1.0) < 1e-4) return {x.begin(), x.end()};
  const WsolaPlan plan = plan_wsola_grains(x, r, onsets, guard);
  const std::vector<float> window = hann_1024();
  return overlap_add_grains(x, plan.grains, plan.padded_length, window, stretched_length(x.size(), r));
}

void apply_peak_guard(std::span<std::vector<float>* const> buffers) noexcept {
  float peak = 0.0F;
  for (const std::vector<float>* b : buffers) {
    for (float v : *b) peak = std::max(peak, std::abs(v));
  }
  if (!(peak > 0.999F) || !std::isfinite(peak)) return;
  // One scale for all buffers keeps their balance: a peak of 1.998 halves each of them.
  const float scale = 0.999F / peak;
  for (std::vector<float>* b : buffers) {
    for (float& v : *b) v *= scale;
  }
}

}  // namespace kv::audio
