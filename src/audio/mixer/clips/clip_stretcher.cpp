#include "audio/mixer/clips/clip_stretcher.hpp"

#include <algorithm>
#include <cmath>

namespace kv::audio {

namespace {

// Warm-up rendered after a seek, so the engine's overlap history is full
// before the first frame that is heard.
constexpr std::int64_t kPrimeWarmupFrames = static_cast<std::int64_t>(kStretchOutputFrames);

// Renders `frames` frames in chunks of at most 256 from `offset`; returns
// the frames written (short when the engine ran out).
std::size_t render_chunks(ClipStretcher& s, std::size_t offset, std::size_t frames) noexcept {
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t ask = std::min(kStretchChunkFrames, frames - done);
    const std::size_t got = process_streaming_stretch_rt(s, offset + done, ask);
    done += got;
    if (got < ask) break;
  }
  return done;
}

// Renders `frames` frames whose output is discarded, reusing the start of
// the output buffers.
bool render_discarded(ClipStretcher& s, std::int64_t frames) noexcept {
  while (frames > 0) {
    const auto part = static_cast<std::size_t>(std::min<std::int64_t>(frames, kStretchOutputFrames));
    if (render_chunks(s, 0, part) < part) return false;
    frames -= static_cast<std::int64_t>(part);
  }
  return true;
}

}  // namespace

ClipStretcher::ClipStretcher() : out_left(kStretchOutputFrames, 0.0F), out_right(kStretchOutputFrames, 0.0F) {}

ClipStretcher::~ClipStretcher() {
  if (engine.destroy != nullptr) engine.destroy(engine.state);
}

std::size_t process_streaming_stretch_rt(ClipStretcher& s, std::size_t offset, std::size_t frames) noexcept {
  if (s.engine.process == nullptr || offset >= s.out_left.size()) return 0;
  frames = std::min({frames, s.out_left.size() - offset, s.out_right.size() - offset});
  if (s.stereo) {
    return std::min(frames, s.engine.process(s.engine.state, s.out_left.data() + offset,
                                             s.out_right.data() + offset, frames, 2));
  }
  const std::size_t got =
      std::min(frames, s.engine.process(s.engine.state, s.out_left.data() + offset, nullptr, frames, 1));
  std::copy_n(s.out_left.data() + offset, got, s.out_right.data() + offset);
  return got;
}

void reset_clip_stretcher_rt(ClipStretcher& s) noexcept {
  StretchStart& st = s.start;
  st.rate = std::isfinite(s.pitch_ratio) ? static_cast<float>(std::clamp(s.pitch_ratio, 0.25, 4.0)) : 1.0F;
  if (!s.fft_fixed) {
    const float r = s.stretch_ratio;
    std::uint32_t size = 2048;
    if (!(r > 0.0F) || !std::isfinite(r)) {
      size = 2048;
    } else if (r >= 1.5F) {
      size = 4096;
    } else if (r <= 0.7F) {
      size = 1024;
    }
    size = std::min(size, s.max_fft_size);
    st.fft_size = size;
    st.half_size = size / 2;
    st.hop = size / 8;
    st.size_class = size == 1024 ? 0 : (size == 2048 ? 1 : 2);
    st.near_unity = std::abs(r - 1.0F) <= 0.035F;
  }
  if (s.engine.reset != nullptr) s.engine.reset(s.engine.state, st);
  s.produced_frames = 0;
  s.next_position = -1;
  s.in_step = false;
}

bool prime_clip_stretcher_rt(ClipStretcher& s, std::int64_t position) noexcept {
  if (position < 0) return false;
  if (position <= static_cast<std::int64_t>(s.out_left.size())) {
    if (!render_discarded(s, position)) {
      s.material_end = position;
      return false;
    }
  } else {
    // Deep into the clip: rendering there from the start would take more
    // than a block's work, so the engine jumps close and warms up instead.
    if (s.engine.seek == nullptr) return false;
    if (!s.engine.seek(s.engine.state, position - kPrimeWarmupFrames)) return false;
    if (!render_discarded(s, kPrimeWarmupFrames)) {
      s.material_end = position;
      return false;
    }
  }
  s.next_position = position;
  s.in_step = true;
  return true;
}

void pull_stretched_clip_audio_rt(ClipStretcher& s, std::int64_t position, std::size_t frames) noexcept {
  s.produced_frames = 0;
  if (position < 0 || frames == 0 || frames > s.out_left.size()) return;
  if (s.material_end >= 0 && position >= s.material_end) return;
  if (s.next_position < 0) {
    if (!prime_clip_stretcher_rt(s, position)) return;
  } else if (position != s.next_position) {
    // A seek either way (or a loop pass): start again from the requested
    // position rather than falling back to the unwarped source.
    reset_clip_stretcher_rt(s);
    if (!prime_clip_stretcher_rt(s, position)) return;
  }
  if (!s.in_step) return;
  const std::size_t d = render_chunks(s, 0, frames);
  s.next_position += static_cast<std::int64_t>(d);
  s.produced_frames = d;
  if (d < frames) s.material_end = s.next_position;
}

}  // namespace kv::audio
