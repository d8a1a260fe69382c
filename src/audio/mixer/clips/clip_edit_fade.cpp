// An edit's crossfade between two clip lists (clip_playback.hpp): each
// clip's old and new player read into scratch planes and mixed into the
// strip as new + w × (old − new), w falling from 1 to 0. Where the two
// players give the same samples the difference is 0 and the strip gets
// exactly the new player's samples; where they differ (a moved, cut,
// trimmed or re-gained clip) the old sound gives way to the new.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/mixer/clips/clip_playback.hpp"

namespace kv::audio {

namespace edit_fade {

struct ScratchPair {
  float* left;
  float* right;
  std::size_t frames;
};

StripInput scratch_input(const void* owner, std::size_t) noexcept {
  const auto& pair = *static_cast<const ScratchPair*>(owner);
  return {std::span<float>(pair.left, pair.frames), std::span<float>(pair.right, pair.frames)};
}

// The player reads its strip's row alone: any row of the strip list reads
// into the pair, rows beyond it nowhere, as the strips themselves.
void read_into_rt(const AudioClipPlayer& p, ScratchPair& pair, std::size_t rows, std::span<const double> times,
                  std::size_t n, const SampleTimeRuns& runs) noexcept {
  std::fill_n(pair.left, n, 0.0F);
  std::fill_n(pair.right, n, 0.0F);
  const StripInputs into{&pair, rows, &scratch_input};
  render_track_audio_clips_rt(p, into, times, n, runs);
}

bool overlaps(const AudioClipPlayer& p, double first, double last) noexcept {
  return p.start_secs <= last && p.start_secs + p.length_secs >= first;
}

// The same clip on the same strip from the same audio, played the same way.
bool same_clip(const AudioClipPlayer& a, const AudioClipPlayer& b) noexcept {
  return a.clip_key == b.clip_key && a.strip_row == b.strip_row && a.source == b.source &&
         !a.stretcher == !b.stretcher;
}

}  // namespace edit_fade

bool render_clip_edit_fade_rt(ClipPlayback& pb, const StripInputs& strips, std::span<const double> sample_times,
                              std::size_t frames, float sample_rate, std::span<const float> gains) noexcept {
  const std::size_t n = std::min(frames, sample_times.size());
  const std::size_t plane = pb.edit_scratch.size() / kClipEditScratchPlanes;
  if (!pb.players || n == 0) return true;
  if (n > plane || (!gains.empty() && gains.size() < n)) {
    // No room to read the players apart: the new list alone, at its own gain.
    render_clip_players_rt(pb, strips, sample_times, frames);
    return true;
  }
  const std::vector<AudioClipPlayer>& now = pb.players->players;
  const std::vector<AudioClipPlayer>* old = pb.outgoing ? &pb.outgoing->players : nullptr;
  const double fade_frames = std::max(1.0, std::round(kClipEditFadeSecs * static_cast<double>(sample_rate)));
  const auto length = static_cast<std::size_t>(fade_frames);
  const std::size_t done = pb.edit_fade_done;
  // The old sound's share at frame i: a raised cosine from 1 to 0, then 0.
  auto w_at = [&](std::size_t i) -> float {
    const std::size_t k = done + i + 1;
    if (old == nullptr || k >= length) return 0.0F;
    const double c = std::cos(0.5 * std::numbers::pi * static_cast<double>(k) / fade_frames);
    return static_cast<float>(c * c);
  };
  // Adds frame i of a clip's sound to a strip side, times the pass's gain.
  auto add = [&](std::span<float> side, std::size_t i, float v) { side[i] += gains.empty() ? v : v * gains[i]; };

  double first = sample_times[0];
  double last = sample_times[0];
  for (std::size_t i = 1; i < n; ++i) {
    first = std::fmin(first, sample_times[i]);
    last = std::fmax(last, sample_times[i]);
  }
  const SampleTimeRuns runs = rising_time_runs(sample_times, n);
  edit_fade::ScratchPair o{pb.edit_scratch.data(), pb.edit_scratch.data() + plane, n};
  edit_fade::ScratchPair w{pb.edit_scratch.data() + 2 * plane, pb.edit_scratch.data() + 3 * plane, n};

  // The old list's players in this block, each marked once it is paired
  // (in its storage's two halves; without room every player is unpaired).
  std::uint32_t* sounding_old = nullptr;
  std::uint32_t* paired = nullptr;
  std::size_t old_count = 0;
  if (old != nullptr && pb.outgoing_storage && pb.outgoing_storage->size() >= 2 * old->size()) {
    sounding_old = pb.outgoing_storage->data();
    paired = sounding_old + old->size();
    for (std::size_t k = 0; k < old->size(); ++k) {
      if (edit_fade::overlaps((*old)[k], first, last)) {
        paired[old_count] = 0;
        sounding_old[old_count++] = static_cast<std::uint32_t>(k);
      }
    }
  }

  for (const AudioClipPlayer& p : now) {
    if (!edit_fade::overlaps(p, first, last)) continue;
    const StripInput strip = strip_input_rt(strips, p.strip_row);
    const std::size_t m = std::min({n, strip.left.size(), strip.right.size()});
    if (m == 0) continue;
    std::size_t match = old_count;
    for (std::size_t k = 0; k < old_count; ++k) {
      if (paired[k] == 0 && edit_fade::same_clip((*old)[sounding_old[k]], p)) {
        match = k;
        break;
      }
    }
    edit_fade::read_into_rt(p, w, strips.count, sample_times, n, runs);
    if (match == old_count) {
      for (std::size_t i = 0; i < m; ++i) {
        const float g = 1.0F - w_at(i);
        add(strip.left, i, w.left[i] * g);
        add(strip.right, i, w.right[i] * g);
      }
      continue;
    }
    paired[match] = 1;
    edit_fade::read_into_rt((*old)[sounding_old[match]], o, strips.count, sample_times, n, runs);
    for (std::size_t i = 0; i < m; ++i) {
      const float s = w_at(i);
      add(strip.left, i, s == 0.0F ? w.left[i] : w.left[i] + s * (o.left[i] - w.left[i]));
      add(strip.right, i, s == 0.0F ? w.right[i] : w.right[i] + s * (o.right[i] - w.right[i]));
    }
  }
  if (old == nullptr) return true;
  // Old players with no counterpart: their sound fades out.
  auto fade_out = [&](const AudioClipPlayer& p) {
    const StripInput strip = strip_input_rt(strips, p.strip_row);
    const std::size_t m = std::min({n, strip.left.size(), strip.right.size(), length > done ? length - done : 0});
    if (m == 0) return;
    edit_fade::read_into_rt(p, o, strips.count, sample_times, n, runs);
    for (std::size_t i = 0; i < m; ++i) {
      const float s = w_at(i);
      add(strip.left, i, o.left[i] * s);
      add(strip.right, i, o.right[i] * s);
    }
  };
  if (sounding_old != nullptr) {
    for (std::size_t k = 0; k < old_count; ++k) {
      if (paired[k] == 0) fade_out((*old)[sounding_old[k]]);
    }
  } else {
    for (const AudioClipPlayer& p : *old) {
      if (edit_fade::overlaps(p, first, last)) fade_out(p);
    }
  }
  pb.edit_fade_done = done + n;
  return pb.edit_fade_done >= length;
}

}  // namespace kv::audio
