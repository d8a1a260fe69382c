#include "audio/mixer/clips/clip_stretcher.hpp"

#include <algorithm>
#include <cmath>

namespace kv::audio {

namespace {

// Warm-up rendered after a seek, so the engine's overlap history is full
// before the first frame that is heard.
constexpr std::int64_t kPrimeWarmupFrames = static_cast<std::int64_t>(kStretchOutputFrames);

bool near_position(std::int64_t at, std::int64_t position) noexcept {
  return at >= 0 && at >= position - kStretchStepTolerance && at <= position + kStretchStepTolerance;
}

// At most `frames` frames of `e` into left/right (a mono engine's copied to
// the right); the frames written.
std::size_t process_engine(const ClipStretcher& s, StretchEngine& e, float* left, float* right,
                           std::size_t frames) noexcept {
  if (e.process == nullptr) return 0;
  if (s.stereo) return std::min(frames, e.process(e.state, left, right, frames, 2));
  const std::size_t got = std::min(frames, e.process(e.state, left, nullptr, frames, 1));
  std::copy_n(left, got, right);
  return got;
}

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

// Renders `frames` frames of `e` into the scratch buffers and drops them;
// false when the engine ran out first.
bool render_discarded(ClipStretcher& s, StretchEngine& e, std::int64_t frames) noexcept {
  while (frames > 0) {
    const auto ask = static_cast<std::size_t>(std::min<std::int64_t>(frames, kStretchChunkFrames));
    const std::size_t got = process_engine(s, e, s.scratch_left.data(), s.scratch_right.data(), ask);
    frames -= static_cast<std::int64_t>(got);
    if (got < ask) return false;
  }
  return true;
}

// Starts bringing `e` (in its start state) to `position`: near the clip
// start it renders its way there, deeper in it seeks 4096 frames short and
// warms up from there. `warmup` gets the frames to render and drop first.
bool begin_prime(StretchEngine& e, std::int64_t position, std::int64_t& warmup) noexcept {
  if (position < 0) return false;
  if (position <= kPrimeWarmupFrames) {
    warmup = position;
    return true;
  }
  // Rendering there from the start would take more than a block's work,
  // so the engine jumps close and warms up instead.
  if (e.seek == nullptr || !e.seek(e.state, position - kPrimeWarmupFrames)) return false;
  warmup = kPrimeWarmupFrames;
  return true;
}

void reset_engine(const ClipStretcher& s, StretchEngine& e) noexcept {
  if (e.reset != nullptr) e.reset(e.state, s.start);
}

// The playing stream back to its start state, unprimed.
void restart_playing_stream(ClipStretcher& s) noexcept {
  reset_engine(s, s.engine);
  s.next_position = -1;
  s.warmup_left = 0;
}

// Renders what is left of the playing stream's warm-up; on running out the
// material's end is noted and the stream restarted.
bool finish_warmup(ClipStretcher& s) noexcept {
  if (s.warmup_left <= 0) return true;
  if (!render_discarded(s, s.engine, s.warmup_left)) {
    s.material_end = s.next_position;
    restart_playing_stream(s);
    return false;
  }
  s.warmup_left = 0;
  return true;
}

}  // namespace

ClipStretcher::ClipStretcher()
    : out_left(kStretchOutputFrames, 0.0F),
      out_right(kStretchOutputFrames, 0.0F),
      scratch_left(kStretchChunkFrames, 0.0F),
      scratch_right(kStretchChunkFrames, 0.0F) {}

ClipStretcher::~ClipStretcher() {
  if (engine.destroy != nullptr) engine.destroy(engine.state);
  if (standby.destroy != nullptr) standby.destroy(standby.state);
}

std::size_t process_streaming_stretch_rt(ClipStretcher& s, std::size_t offset, std::size_t frames) noexcept {
  if (s.engine.process == nullptr || offset >= s.out_left.size()) return 0;
  frames = std::min({frames, s.out_left.size() - offset, s.out_right.size() - offset});
  return process_engine(s, s.engine, s.out_left.data() + offset, s.out_right.data() + offset, frames);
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
  restart_playing_stream(s);
  reset_engine(s, s.standby);
  s.standby_position = -1;
  s.standby_warmup = 0;
  s.produced_frames = 0;
  s.range_count = 0;
}

bool prime_clip_stretcher_rt(ClipStretcher& s, std::int64_t position) noexcept {
  std::int64_t warmup = 0;
  if (!begin_prime(s.engine, position, warmup)) return false;
  s.next_position = position;
  s.warmup_left = warmup;
  return finish_warmup(s);
}

std::size_t deliver_stretched_frames_rt(ClipStretcher& s, std::int64_t position, std::size_t offset,
                                        std::size_t frames) noexcept {
  if (position < 0 || frames == 0 || offset >= s.out_left.size()) return 0;
  frames = std::min(frames, s.out_left.size() - offset);
  if (s.material_end >= 0 && position >= s.material_end) return 0;
  if (!near_position(s.next_position, position)) {
    if (s.standby.process != nullptr && near_position(s.standby_position, position)) {
      // Primed ahead for this entry: the streams trade places.
      std::swap(s.engine, s.standby);
      std::swap(s.next_position, s.standby_position);
      std::swap(s.warmup_left, s.standby_warmup);
    } else {
      // A jump nobody saw coming (a seek while playing): start again from
      // the requested position rather than falling back to the unwarped
      // source.
      if (s.next_position >= 0) restart_playing_stream(s);
      std::int64_t warmup = 0;
      if (!begin_prime(s.engine, position, warmup)) return 0;
      s.next_position = position;
      s.warmup_left = warmup;
    }
  }
  if (!finish_warmup(s)) return 0;
  const std::size_t d = render_chunks(s, offset, frames);
  s.next_position += static_cast<std::int64_t>(d);
  if (d < frames) s.material_end = s.next_position;
  return d;
}

void pull_stretched_clip_audio_rt(ClipStretcher& s, std::int64_t position, std::size_t frames) noexcept {
  s.produced_frames = 0;
  s.range_count = 0;
  if (frames > s.out_left.size()) return;
  const std::size_t d = deliver_stretched_frames_rt(s, position, 0, frames);
  s.produced_frames = d;
  if (d > 0) s.ranges[s.range_count++] = StretchedRange{0, d};
}

void prime_ahead_rt(ClipStretcher& s, bool standby, std::int64_t position, std::int64_t budget) noexcept {
  if (position < 0 || budget <= 0) return;
  if (s.material_end >= 0 && position >= s.material_end) return;
  StretchEngine& e = standby ? s.standby : s.engine;
  if (e.process == nullptr) return;
  std::int64_t& at = standby ? s.standby_position : s.next_position;
  std::int64_t& warmup = standby ? s.standby_warmup : s.warmup_left;
  if (!near_position(at, position)) {
    if (standby || at >= 0) reset_engine(s, e);
    at = -1;
    warmup = 0;
    std::int64_t w = 0;
    if (!begin_prime(e, position, w)) return;
    at = position;
    warmup = w;
  }
  if (warmup <= 0) return;
  const std::int64_t slice = std::min(warmup, budget);
  if (!render_discarded(s, e, slice)) {
    s.material_end = at;
    reset_engine(s, e);
    at = -1;
    warmup = 0;
    return;
  }
  warmup -= slice;
}

}  // namespace kv::audio
