#include "audio/instruments/sampler/sampler_ahead.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "audio/instruments/sampler/sampler_cubic.hpp"
#include "audio/instruments/sampler/sampler_sinc.hpp"
#include "audio/instruments/sampler/sampler_svf.hpp"

namespace kv::audio {

namespace {

constexpr std::size_t kWindow = kSamplerAheadFrames;
constexpr float kAheadHalfPi = std::numbers::pi_v<float> / 2.0F;

// What a run of frames reads and steps with, taken from the voice once:
// its sample, speed, region and loop, each converted as the frame-by-frame
// render converted it.
struct RunOf {
  const SamplerVoice* voice = nullptr;
  const float* data = nullptr;
  std::int64_t frames = 0;
  std::size_t stride = 1;
  double speed = 0.0;
  double region_start = 0.0;
  double region_end = 0.0;
  double loop_start = 0.0;
  double loop_end = 0.0;
  double fade_from = 0.0;    // where the loop's crossfade starts
  double fade_length = 0.0;  // its frames
  double loop_length = 0.0;
  bool reverse = false;
  bool loops = false;
  bool pingpong = false;
  bool fades = false;

  RunOf() = default;
  explicit RunOf(const SamplerVoice& v) noexcept
      : voice(&v),
        data(v.sample_data),
        frames(v.sample_frames),
        stride(v.sample_stride),
        speed(v.ratio),
        region_start(static_cast<double>(v.region_start)),
        region_end(static_cast<double>(v.region_end)),
        loop_start(static_cast<double>(v.loop_start)),
        loop_end(static_cast<double>(v.loop_end)),
        fade_from(0.0),
        fade_length(0.0),
        loop_length(0.0),
        reverse(v.reverse),
        loops(v.loop_end > v.loop_start),
        pingpong(v.pingpong),
        fades(false) {
    const std::uint64_t xf = v.loop_xfade_frames;
    if (xf > 0 && loops && !pingpong) {
      fades = true;
      fade_from = static_cast<double>(v.loop_end - xf);
      fade_length = static_cast<double>(xf);
      loop_length = static_cast<double>(v.loop_end - v.loop_start);
    }
  }
};

// One frame's step from `position` (and `direction`, for a ping-pong
// loop); true when it ends the voice.
[[gnu::always_inline]] inline bool step_position(const RunOf& run, double& position,
                                                 std::int8_t& direction) noexcept {
  bool done = false;
  if (run.reverse) {
    position -= run.speed;
    if (position < run.region_start) done = true;
  } else if (run.loops) {
    const double le = run.loop_end;
    if (run.pingpong) {
      const double ls = run.loop_start;
      position += run.speed * static_cast<double>(direction);
      // A bounce further than the loop is long lands on its far end.
      if (position >= le) {
        position = std::max(2.0 * le - position, ls);
        direction = -1;
      }
      if (direction < 0 && position <= ls) {
        position = std::min(2.0 * ls - position, le);
        direction = 1;
      }
    } else {
      position += run.speed;
      if (position >= le) {
        const double ls = run.loop_start;
        position = ls + std::fmod(position - ls, le - ls);
      }
    }
  } else {
    position += run.speed;
    if (position >= run.region_end) done = true;
  }
  return done || !std::isfinite(position);
}

// Both channels of the voice's sample at `position`: the four-point cubic
// (kCubic, no table) or the windowed sinc.
template <bool kCubic>
[[gnu::always_inline]] inline StereoRead sample_read(const RunOf& run, double position,
                                                     const float* table) noexcept {
  if constexpr (kCubic) {
    return detail::cubic_pair(run.data, run.stride, run.frames, position);
  } else {
    return read_sample_pair(*run.voice->sample, position, static_cast<float>(run.speed), table);
  }
}

// The frame's read at `position`, crossfaded near a forward loop's end
// with the read one loop length back.
template <bool kCubic>
[[gnu::always_inline]] inline StereoRead frame_read(const RunOf& run, double position,
                                                    const float* table) noexcept {
  StereoRead read = sample_read<kCubic>(run, position, table);
  if (run.fades && position > run.fade_from) {
    const auto t = static_cast<float>((position - run.fade_from) / run.fade_length);
    const StereoRead from = sample_read<kCubic>(run, position - run.loop_length, table);
    const float c = std::cos(t * kAheadHalfPi);
    const float sn = std::sin(t * kAheadHalfPi);
    read.left = read.left * c + from.left * sn;
    read.right = read.right * c + from.right * sn;
  }
  return read;
}

// How a voice's position steps.
enum class StepKind : std::uint8_t { Forward, Loop, PingPong, Reverse };

StepKind step_kind(const RunOf& run) noexcept {
  if (run.reverse) return StepKind::Reverse;
  if (!run.loops) return StepKind::Forward;
  return run.pingpong ? StepKind::PingPong : StepKind::Loop;
}

// The steps of frames [from, to) from `position` (and `direction`, which
// only a ping-pong loop turns), each frame's read position into `at`;
// returns one past the last frame: the frame whose step ends the voice, or
// `to`.
template <StepKind kKind>
std::size_t steps_as(const RunOf& run, SamplerAhead& w, double* at, std::size_t from, std::size_t to,
                     double& position_io, std::int8_t& direction_io) noexcept {
  // Locals, so that the loop carries them in registers: the stores into
  // the window could otherwise be the same memory.
  double position = position_io;
  std::int8_t direction = direction_io;
  const double speed = run.speed;
  const double bound = kKind == StepKind::Reverse ? run.region_start
                       : kKind == StepKind::Forward ? run.region_end
                                                    : run.loop_end;
  const double loop_start = run.loop_start;
  if constexpr (kKind != StepKind::PingPong) {
    std::fill(w.direction.begin() + static_cast<std::ptrdiff_t>(from), w.direction.end(), direction);
  }
  std::size_t end = to;
  for (std::size_t k = from; k < to; ++k) {
    at[k] = position;
    bool done = false;
    if constexpr (kKind == StepKind::Reverse) {
      position -= speed;
      done = position < bound;
    } else if constexpr (kKind == StepKind::Forward) {
      position += speed;
      done = position >= bound;
    } else if constexpr (kKind == StepKind::Loop) {
      position += speed;
      if (position >= bound) position = loop_start + std::fmod(position - loop_start, bound - loop_start);
    } else {
      (void)step_position(run, position, direction);
      w.direction[k] = direction;
    }
    w.position[k] = position;
    if (done || !std::isfinite(position)) {
      w.last = static_cast<std::uint8_t>(k);
      end = k + 1;
      break;
    }
  }
  position_io = position;
  direction_io = direction;
  return end;
}

std::size_t steps(const RunOf& run, SamplerAhead& w, double* at, std::size_t from, std::size_t to, double& position,
                  std::int8_t& direction) noexcept {
  switch (step_kind(run)) {
    case StepKind::Forward: return steps_as<StepKind::Forward>(run, w, at, from, to, position, direction);
    case StepKind::Loop: return steps_as<StepKind::Loop>(run, w, at, from, to, position, direction);
    case StepKind::PingPong: return steps_as<StepKind::PingPong>(run, w, at, from, to, position, direction);
    default: return steps_as<StepKind::Reverse>(run, w, at, from, to, position, direction);
  }
}

// Cubic reads of a mono or stereo sample without a loop crossfade at `at`
// for frames [from, end), four at a time where all four find their points
// inside the sample; returns the first frame it left to the one-by-one
// read.
std::size_t cubic_frames4(const RunOf& run, const double* at, SamplerAhead& w, std::size_t from,
                          std::size_t end) noexcept {
  const double limit = static_cast<double>(run.frames - 2);
  std::size_t k = from;
  for (; k + 4 <= end; k += 4) {
    const double p0 = at[k];
    const double p1 = at[k + 1];
    const double p2 = at[k + 2];
    const double p3 = at[k + 3];
    if (!detail::cubic_inside4(p0, p1, p2, p3, limit)) {
      for (std::size_t j = k; j < k + 4; ++j) {
        const StereoRead r = detail::cubic_pair(run.data, run.stride, run.frames, at[j]);
        w.left[j] = r.left;
        w.right[j] = r.right;
      }
      continue;
    }
    const detail::CubicSpots spots = detail::cubic_spots(p0, p1, p2, p3);
    if (run.stride == 1) {
      const detail::CubicPair y = detail::mono_cubic4(run.data, spots);
      std::memcpy(w.left.data() + k, &y, sizeof y);
      std::memcpy(w.right.data() + k, &y, sizeof y);
    } else {
      detail::CubicPair l;
      detail::CubicPair r;
      detail::stereo_cubic4(run.data, spots, l, r);
      std::memcpy(w.left.data() + k, &l, sizeof l);
      std::memcpy(w.right.data() + k, &r, sizeof r);
    }
  }
  return k;
}

// The common run in one pass: a forward or forward-looping voice of a mono
// (kStride 1) or stereo (2) sample without a loop crossfade, read by the
// cubic four frames at a time, each four's steps then its reads, for as
// long as no step ends the voice and every read finds its points inside
// the sample. Returns the first frame it left to the general run, with
// `position` the read position of that frame.
template <StepKind kKind, std::size_t kStride>
std::size_t cubic_run4(const RunOf& run, SamplerAhead& w, std::size_t from, std::size_t to,
                       double& position_io) noexcept {
  static_assert(kKind == StepKind::Forward || kKind == StepKind::Loop);
  const double speed = run.speed;
  const double bound = kKind == StepKind::Forward ? run.region_end : run.loop_end;
  const double loop_start = run.loop_start;
  const double limit = static_cast<double>(run.frames - 2);
  const float* data = run.data;
  double position = position_io;
  std::size_t k = from;
  for (; k + 4 <= to; k += 4) {
    // Each frame's read position, and where its step leaves it. The speed
    // is at least 0, and once not finite a position stays so: the last
    // step's end tells whether any of the four ends the voice.
    const double p0 = position;
    bool wrapped = false;
    auto settle = [&](double q) {
      if constexpr (kKind == StepKind::Loop) {
        if (q >= bound) {
          q = loop_start + std::fmod(q - loop_start, bound - loop_start);
          wrapped = true;
        }
      }
      return q;
    };
    const double p1 = settle(p0 + speed);
    const double p2 = settle(p1 + speed);
    const double p3 = settle(p2 + speed);
    const double p4 = settle(p3 + speed);
    if (!std::isfinite(p4)) break;
    if constexpr (kKind == StepKind::Forward) {
      if (p4 >= bound) break;
    }
    // Without a wrap the four rise, and the first and last bound them.
    const bool inside = wrapped ? detail::cubic_inside4(p0, p1, p2, p3, limit) : p0 >= 1.0 && p3 < limit;
    if (!inside) break;
    w.position[k] = p1;
    w.position[k + 1] = p2;
    w.position[k + 2] = p3;
    w.position[k + 3] = p4;
    const detail::CubicSpots spots = detail::cubic_spots(p0, p1, p2, p3);
    if constexpr (kStride == 1) {
      const detail::CubicPair y = detail::mono_cubic4(data, spots);
      std::memcpy(w.left.data() + k, &y, sizeof y);
      std::memcpy(w.right.data() + k, &y, sizeof y);
    } else {
      detail::CubicPair l;
      detail::CubicPair r;
      detail::stereo_cubic4(data, spots, l, r);
      std::memcpy(w.left.data() + k, &l, sizeof l);
      std::memcpy(w.right.data() + k, &r, sizeof r);
    }
    position = p4;
  }
  position_io = position;
  return k;
}

std::size_t cubic_run4(const RunOf& run, SamplerAhead& w, std::size_t from, std::size_t to,
                       double& position) noexcept {
  if (run.fades || run.reverse || run.pingpong || run.stride > 2) return from;
  if (run.loops) {
    return run.stride == 1 ? cubic_run4<StepKind::Loop, 1>(run, w, from, to, position)
                           : cubic_run4<StepKind::Loop, 2>(run, w, from, to, position);
  }
  return run.stride == 1 ? cubic_run4<StepKind::Forward, 1>(run, w, from, to, position)
                         : cubic_run4<StepKind::Forward, 2>(run, w, from, to, position);
}

// Reads and steps of frames [from, to) from `position` and `direction`,
// which move on with them: the common run four frames at a time where it
// can, then for the rest the steps first and the reads at the positions
// they passed. At the frame whose step ends the voice the run stops: that
// frame is the window's last, and the frames after it read 0.
template <bool kCubic>
void read_frames_as(SamplerVoice& v, std::size_t from, std::size_t to, const float* table, double& position,
                    std::int8_t& direction) noexcept {
  const RunOf run(v);
  SamplerAhead& w = v.ahead;
  std::size_t k = from;
  if constexpr (kCubic) {
    k = cubic_run4(run, w, from, to, position);
    // Neither a forward nor a forward-looping voice turns.
    if (k > from) std::fill(w.direction.begin() + static_cast<std::ptrdiff_t>(from), w.direction.begin() + static_cast<std::ptrdiff_t>(k), direction);
  }
  std::array<double, kWindow> at;  // each frame's read position
  const std::size_t end = steps(run, w, at.data(), k, to, position, direction);
  if constexpr (kCubic) {
    if (run.stride <= 2 && !run.fades) k = cubic_frames4(run, at.data(), w, k, end);
  }
  for (; k < end; ++k) {
    const StereoRead r = frame_read<kCubic>(run, at[k], table);
    w.left[k] = r.left;
    w.right[k] = r.right;
  }
  for (k = end; k < kWindow; ++k) {
    w.left[k] = 0.0F;
    w.right[k] = 0.0F;
  }
}

// Returns false when the voice ended within the run.
bool read_frames(SamplerVoice& v, std::size_t from, std::size_t to, const float* table, double& position,
                 std::int8_t& direction) noexcept {
  if (table == nullptr) {
    read_frames_as<true>(v, from, to, table, position, direction);
  } else {
    read_frames_as<false>(v, from, to, table, position, direction);
  }
  return v.ahead.last == kWindow;
}

// The window's bookkeeping from frame `from`: where it starts.
void begin_window(SamplerVoice& v, std::size_t from, const float* table) noexcept {
  SamplerAhead& w = v.ahead;
  w.first = static_cast<std::uint8_t>(from);
  w.last = static_cast<std::uint8_t>(kWindow);
  w.start_l = v.filter_l;
  w.start_r = v.filter_r;
  w.start_position = v.position;
  w.start_direction = v.direction;
  w.table = table;
  w.read = sampler_window_read(table);
}

// The window from frame `from`, its reads to the end.
void start_window(SamplerVoice& v, std::size_t from, const float* table) noexcept {
  begin_window(v, from, table);
  double position = v.position;
  std::int8_t direction = v.direction;
  (void)read_frames(v, from, kWindow, table, position, direction);
}

// The frames of a run the voice plays: to its last frame.
std::size_t played_end(const SamplerAhead& w) noexcept {
  return w.last < kWindow ? static_cast<std::size_t>(w.last) + 1 : kWindow;
}

// Every voice's window from its first frame read with the sinc: the steps
// voice by voice, then the reads frame by frame across the voices, the
// order the frame-by-frame render read in. Voices at nearby positions and
// speeds then meet the same kernel rows and sample frames while they are
// still in the cache; a window's frames of one voice would go through many
// rows before the next voice came back to them.
void sinc_windows(SamplerVoice* voices, std::size_t count, const float* table) noexcept {
  std::array<double, kWindow> at;
  std::array<RunOf, kSamplerVoices> runs;
  std::array<std::size_t, kSamplerVoices> ends{};  // frames each voice plays; 0 without a sample
  for (std::size_t i = 0; i < count; ++i) {
    SamplerVoice& v = voices[i];
    if (!v.sample) continue;
    runs[i] = RunOf(v);
    begin_window(v, 0, table);
    double position = v.position;
    std::int8_t direction = v.direction;
    ends[i] = steps(runs[i], v.ahead, at.data(), 0, kWindow, position, direction);
    for (std::size_t k = ends[i]; k < kWindow; ++k) {
      v.ahead.left[k] = 0.0F;
      v.ahead.right[k] = 0.0F;
    }
  }
  // Frame 0 reads where the window starts, every later frame where the
  // frame before it stepped to.
  for (std::size_t i = 0; i < count; ++i) {
    if (ends[i] == 0) continue;
    SamplerAhead& w = voices[i].ahead;
    const StereoRead r = frame_read<false>(runs[i], w.start_position, table);
    w.left[0] = r.left;
    w.right[0] = r.right;
  }
  for (std::size_t k = 1; k < kWindow; ++k) {
    for (std::size_t i = 0; i < count; ++i) {
      if (k >= ends[i]) continue;
      SamplerAhead& w = voices[i].ahead;
      const StereoRead r = frame_read<false>(runs[i], w.position[k - 1], table);
      w.left[k] = r.left;
      w.right[k] = r.right;
    }
  }
}

// One voice's filter over frames [from, to) of its window: each channel of
// a stereo voice through its own filter, a mono voice's one channel to both
// sides.
template <SamplerFilterType kType>
void filter_frames_as(SamplerVoice& v, std::size_t from, std::size_t to) noexcept {
  SamplerAhead& w = v.ahead;
  SamplerSvf fl = v.filter_l;
  if (v.filter_stereo) {
    SamplerSvf fr = v.filter_r;
    for (std::size_t k = from; k < to; ++k) {
      w.left[k] = detail::svf_step<kType>(fl, w.left[k]);
      w.right[k] = detail::svf_step<kType>(fr, w.right[k]);
    }
    v.filter_r = fr;
  } else {
    for (std::size_t k = from; k < to; ++k) {
      const float l = detail::svf_step<kType>(fl, w.left[k]);
      w.left[k] = l;
      w.right[k] = l;
    }
  }
  v.filter_l = fl;
}

void filter_frames(SamplerVoice& v, std::size_t from, std::size_t to) noexcept {
  if (!v.filter_on) return;
  switch (v.filter_type) {
    case SamplerFilterType::BandPass: filter_frames_as<SamplerFilterType::BandPass>(v, from, to); break;
    case SamplerFilterType::HighPass: filter_frames_as<SamplerFilterType::HighPass>(v, from, to); break;
    case SamplerFilterType::Notch: filter_frames_as<SamplerFilterType::Notch>(v, from, to); break;
    case SamplerFilterType::Peak: filter_frames_as<SamplerFilterType::Peak>(v, from, to); break;
    default: filter_frames_as<SamplerFilterType::LowPass>(v, from, to); break;
  }
}

// Four channels in the lanes of a vector: their filters and frames.
struct LaneSet {
  SamplerSvf* filter[4];
  float* frames[4];
};

LaneSet lane_set(SamplerVoice* v, bool right) noexcept {
  LaneSet set{};
  for (std::size_t i = 0; i < 4; ++i) {
    set.filter[i] = right ? &v[i].filter_r : &v[i].filter_l;
    set.frames[i] = right ? v[i].ahead.right.data() : v[i].ahead.left.data();
  }
  return set;
}

// At most every voice's two channels, four a set.
constexpr std::size_t kMaxLaneSets = kSamplerVoices * 2 / 4;

// `count` lane sets over the whole window, four frames at a time: for each
// four frames, every set in turn, so that the sets' recursions, each a chain
// of dependent steps, overlap. A voice that ends within the window runs on
// over zeros; its filter is never heard again.
template <SamplerFilterType kType>
void filter_lane_sets_as(const LaneSet* sets, std::size_t count) noexcept {
  detail::SvfLanes f[kMaxLaneSets];
  for (std::size_t n = 0; n < count; ++n) {
    const LaneSet& s = sets[n];
    f[n] = detail::load_svf_lanes(*s.filter[0], *s.filter[1], *s.filter[2], *s.filter[3]);
  }
  static_assert(kWindow % 4 == 0);
  for (std::size_t k = 0; k < kWindow; k += 4) {
    for (std::size_t n = 0; n < count; ++n) {
      float* const* p = sets[n].frames;
      // Rows: a channel's four frames; columns: a frame of the four channels.
      detail::SvfLane x0 = detail::load_lanes(p[0] + k);
      detail::SvfLane x1 = detail::load_lanes(p[1] + k);
      detail::SvfLane x2 = detail::load_lanes(p[2] + k);
      detail::SvfLane x3 = detail::load_lanes(p[3] + k);
      detail::transpose4(x0, x1, x2, x3);
      detail::SvfLanes state = f[n];
      x0 = detail::svf_step_lanes<kType>(state, x0);
      x1 = detail::svf_step_lanes<kType>(state, x1);
      x2 = detail::svf_step_lanes<kType>(state, x2);
      x3 = detail::svf_step_lanes<kType>(state, x3);
      f[n].ic1 = state.ic1;
      f[n].ic2 = state.ic2;
      detail::transpose4(x0, x1, x2, x3);
      detail::store_lanes(p[0] + k, x0);
      detail::store_lanes(p[1] + k, x1);
      detail::store_lanes(p[2] + k, x2);
      detail::store_lanes(p[3] + k, x3);
    }
  }
  for (std::size_t n = 0; n < count; ++n) {
    const LaneSet& s = sets[n];
    detail::store_svf_lanes(f[n], *s.filter[0], *s.filter[1], *s.filter[2], *s.filter[3]);
  }
}

void filter_lane_sets(SamplerFilterType type, const LaneSet* sets, std::size_t count) noexcept {
  if (count == 0) return;
  switch (type) {
    case SamplerFilterType::BandPass: filter_lane_sets_as<SamplerFilterType::BandPass>(sets, count); break;
    case SamplerFilterType::HighPass: filter_lane_sets_as<SamplerFilterType::HighPass>(sets, count); break;
    case SamplerFilterType::Notch: filter_lane_sets_as<SamplerFilterType::Notch>(sets, count); break;
    case SamplerFilterType::Peak: filter_lane_sets_as<SamplerFilterType::Peak>(sets, count); break;
    default: filter_lane_sets_as<SamplerFilterType::LowPass>(sets, count); break;
  }
}

// A mono voice's one channel goes to both sides.
void copy_to_right(SamplerVoice* v) noexcept {
  for (std::size_t i = 0; i < 4; ++i) v[i].ahead.right = v[i].ahead.left;
}

// Four voices whose filters can share the lanes: each sounding from the
// window's first frame, filtered alike (type, stereo or mono), no drive.
bool lanes_alike(const SamplerVoice* v) noexcept {
  for (std::size_t i = 0; i < 4; ++i) {
    const SamplerVoice& x = v[i];
    if (!x.sample || !x.filter_on || x.filter_type != v[0].filter_type || x.filter_stereo != v[0].filter_stereo ||
        x.filter_l.drive > 0.0F || (x.filter_stereo && x.filter_r.drive > 0.0F)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void fill_sampler_windows_rt(SamplerVoice* voices, std::size_t count, const float* table) noexcept {
  if (table != nullptr) {
    sinc_windows(voices, count, table);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      if (voices[i].sample) start_window(voices[i], 0, table);
    }
  }
  // Filters: four alike voices share the lanes of a vector (a stereo
  // group's left and right two such sets), and the sets of a filter type
  // run together; the other voices one by one.
  LaneSet sets[kMaxLaneSets];
  SamplerVoice* mono[kMaxLaneSets];
  std::size_t set_count = 0;
  std::size_t mono_count = 0;
  SamplerFilterType type = SamplerFilterType::None;
  std::size_t i = 0;
  while (i < count) {
    SamplerVoice* v = voices + i;
    if (i + 4 <= count && lanes_alike(v)) {
      if (set_count > 0 && v[0].filter_type != type) {
        filter_lane_sets(type, sets, set_count);
        set_count = 0;
      }
      type = v[0].filter_type;
      sets[set_count++] = lane_set(v, false);
      if (v[0].filter_stereo) {
        sets[set_count++] = lane_set(v, true);
      } else {
        mono[mono_count++] = v;
      }
      i += 4;
      continue;
    }
    if (v[0].sample) filter_frames(v[0], 0, played_end(v[0].ahead));
    ++i;
  }
  filter_lane_sets(type, sets, set_count);
  for (std::size_t m = 0; m < mono_count; ++m) copy_to_right(mono[m]);
}

void refresh_sampler_window_rt(SamplerVoice& v, std::size_t at, const float* table) noexcept {
  SamplerAhead& w = v.ahead;
  if (w.read == 0) {
    start_window(v, at, table);
    filter_frames(v, at, played_end(w));
    return;
  }
  v.filter_l = w.start_l;
  v.filter_r = w.start_r;
  w.last = static_cast<std::uint8_t>(kWindow);
  double position = w.start_position;
  std::int8_t direction = w.start_direction;
  if (read_frames(v, w.first, at, w.table, position, direction)) {
    (void)read_frames(v, at, kWindow, table, position, direction);
  }
  w.table = table;
  w.read = sampler_window_read(table);
  filter_frames(v, w.first, played_end(w));
}

}  // namespace kv::audio
