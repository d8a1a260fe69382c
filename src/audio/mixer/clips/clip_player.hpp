// AudioClipPlayer: one audio clip's playback on the audio thread. The
// schedule builder fills the records off the audio thread; the audio thread
// derives their times from the tempo map and mixes them, frame by frame,
// into their strips' input pairs with de-click fades. Nothing here
// allocates, locks or reports: a missing strip, an unconverted player or a
// position outside the source is silence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/mixer/clips/clip_stretcher.hpp"
#include "audio/mixer/decoded_audio.hpp"
#include "audio/mixer/clips/strip_access.hpp"

namespace kv::audio {

inline constexpr std::size_t kNoStripRow = std::numeric_limits<std::size_t>::max();

struct AudioClipPlayer {
  std::string track_id;
  // Which clip of the session the player plays (its id, hashed): an edit's
  // crossfade pairs a clip's player in the old list with its player in the
  // new one.
  std::uint64_t clip_key = 0;
  std::unique_ptr<ClipStretcher> stretcher;  // present for live-warped clips
  std::shared_ptr<const DecodedAudio> source;
  double start_beats = 0.0;
  double length_beats = 0.0;
  double rate = 1.0;                // source seconds per timeline second
  double source_offset_secs = 0.0;  // source position heard at the clip start
  std::size_t strip_row = kNoStripRow;
  double start_secs = 0.0;   // derived on the audio thread
  double length_secs = 0.0;  // derived on the audio thread, never negative
  double fade_in_secs = 0.0;
  double fade_out_secs = 0.0;
  float gain = 1.0F;
  float fade_in_bend = 0.0F;
  float fade_out_bend = 0.0F;
};

// The list the schedule builder installs whole.
struct ClipPlayerList {
  std::vector<AudioClipPlayer> players;
};

// Builder-side clean-up of one record: negative (or NaN) fade lengths
// raised to 0, bends clamped to [-1, 1] with a non-finite bend 0.
void normalise_clip_player(AudioClipPlayer& player) noexcept;

struct StereoFrame {
  float left = 0.0F;
  float right = 0.0F;
};

// One Catmull-Rom interpolated frame at a fractional frame position; (0, 0)
// outside the source; a mono source gives its sample on both sides. Also
// the preview player's read.
[[nodiscard]] StereoFrame read_clip_frame(const DecodedAudio& source, double position) noexcept;

// The fade shape: x in [0, 1] raised to 3^-bend, or a quarter sine for a
// bend of 0.
[[nodiscard]] double fade_shape(double x, float bend) noexcept;

// Effective fade lengths: at least min(3 ms, a quarter of the clip), at most
// the clip.
[[nodiscard]] double effective_fade_in(const AudioClipPlayer& player) noexcept;
[[nodiscard]] double effective_fade_out(const AudioClipPlayer& player) noexcept;

// Gain at clip time t (seconds from the clip start): clip gain times the
// fade-in and fade-out shapes.
[[nodiscard]] float fade_gain(const AudioClipPlayer& player, double t) noexcept;

// Adds the clip's audio for frames [first, end) of the block into
// `left`/`right`, reading the source at each frame's time with fades (every
// frame of the span is inside the clip and the source).
void render_clip_span_rt(const AudioClipPlayer& player, std::span<const double> sample_times, std::size_t first,
                         std::size_t end, std::span<float> left, std::span<float> right) noexcept;

// Adds read_clip_frame at each frame's source position, times the clip's
// own gain (no fades), for frames [first, end): the clip's body between its
// fades. Audio thread; never allocates.
void add_clip_body_rt(const AudioClipPlayer& player, std::span<const double> sample_times, std::size_t first,
                      std::size_t end, std::span<float> left, std::span<float> right) noexcept;

// The stretches of a block over which the sample times do not fall: run k
// covers frames [bounds[k], bounds[k + 1]). A block that wraps round the
// loop more often than kMaxTimeRuns - 1 times (or whose times are not
// numbers) has no runs (count 0) and is read frame by frame.
inline constexpr std::size_t kMaxTimeRuns = 8;
struct SampleTimeRuns {
  std::array<std::size_t, kMaxTimeRuns + 1> bounds{};
  std::size_t count = 0;
};

// Splits the first `frames` sample times at every backward step, once per
// block for all clips.
[[nodiscard]] SampleTimeRuns rising_time_runs(std::span<const double> sample_times, std::size_t frames) noexcept;

// Adds one clip's audio for the block into its strip's input pair: for a
// clip with a stretcher only the frames the stretcher delivered (silence
// where it delivered none), for any other the source read directly at
// `rate`. Within each run the clip is tested against the run's first and
// last time once, and its audible span found by binary search.
void render_track_audio_clips_rt(const AudioClipPlayer& player, const StripInputs& strips,
                                 std::span<const double> sample_times, std::size_t frames,
                                 const SampleTimeRuns& runs) noexcept;

// The same with `ascending` saying the sample times rise through the block
// (one run), else the runs are found here.
void render_track_audio_clips_rt(const AudioClipPlayer& player, const StripInputs& strips,
                                 std::span<const double> sample_times, std::size_t frames,
                                 bool ascending) noexcept;

}  // namespace kv::audio
