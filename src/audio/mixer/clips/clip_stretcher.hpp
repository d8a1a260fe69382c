// ClipStretcher: the streaming time-stretcher a warped clip plays through on
// the audio thread, as the clip player drives it: two 4096-frame output
// buffers filled once per block, the source position it expects next, and
// its FFT configuration. The signal processing itself is the stretch
// library's; it plugs in through `StretchEngine`, whose callbacks run on the
// audio thread (or a real-time worker) and never allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::audio {

inline constexpr std::size_t kStretchOutputFrames = 4096;
inline constexpr std::size_t kStretchChunkFrames = 256;

// Configuration of the engine's start state, chosen by the clip player.
struct StretchStart {
  float rate = 1.0F;  // both rate states; pitch ratio clamped to [0.25, 4]
  std::uint32_t fft_size = 2048;
  std::uint32_t half_size = 1024;
  std::uint32_t hop = 256;
  std::uint8_t size_class = 1;  // 0 for 1024, 1 for 2048, 2 otherwise
  bool near_unity = false;
};

// The stretch library's processing behind one stretcher.
struct StretchEngine {
  void* state = nullptr;
  // Renders up to `frames` frames into `left` (and `right` with two
  // channels); returns the frames written, fewer once the material ends.
  std::size_t (*process)(void* state, float* left, float* right, std::size_t frames,
                         std::size_t channels) noexcept = nullptr;
  // Back to the start state: buffers, history and hop counters cleared.
  void (*reset)(void* state, const StretchStart& start) noexcept = nullptr;
  // Places the analysis so that the next frame rendered is the one heard
  // `position` engine frames into the clip's material; false when it cannot.
  // Lets a stretcher be primed anywhere in its clip, not only near its start.
  bool (*seek)(void* state, std::int64_t position) noexcept = nullptr;
  void (*destroy)(void* state) noexcept = nullptr;
};

// Block frames [first, end) the stretcher delivered into its output buffers.
struct StretchedRange {
  std::size_t first = 0;
  std::size_t end = 0;
};

// A pull at most this far from where the stream left off continues it: the
// block position is rounded from seconds, so one frame either way is the
// same place, not a jump.
inline constexpr std::int64_t kStretchStepTolerance = 1;

struct ClipStretcher {
  ClipStretcher();
  ClipStretcher(const ClipStretcher&) = delete;
  ClipStretcher& operator=(const ClipStretcher&) = delete;
  ~ClipStretcher();

  std::vector<float> out_left;   // kStretchOutputFrames, indexed by block frame
  std::vector<float> out_right;  // kStretchOutputFrames
  std::vector<float> scratch_left;   // kStretchChunkFrames: warm-up output that is discarded
  std::vector<float> scratch_right;  // kStretchChunkFrames
  std::size_t produced_frames = 0;  // frames delivered this block, over all ranges
  std::array<StretchedRange, 2> ranges{};  // before and after a loop wrap
  std::size_t range_count = 0;
  std::int64_t next_position = -1;  // -1: not primed
  std::int64_t warmup_left = 0;     // frames to render and discard before next_position is reached
  // Where the engine's material ran out (-1: not yet seen); requests at or
  // past it are not primed again, so an exhausted clip costs nothing.
  std::int64_t material_end = -1;
  bool stereo = false;
  double pitch_ratio = 1.0;
  float stretch_ratio = 1.0F;
  bool fft_fixed = false;
  std::uint32_t max_fft_size = 4096;
  StretchStart start;
  StretchEngine engine;
  // A second stream of the same clip, primed a slice per block ahead of a
  // known re-entry (the pass after a loop wrap) while `engine` still plays,
  // and swapped in there. Absent (no process callback) for test engines.
  StretchEngine standby;
  std::int64_t standby_position = -1;  // position its next frame plays once warm; -1: idle
  std::int64_t standby_warmup = 0;
};

// Frames the engine wrote into the output buffers from `offset` on (at most
// `frames`); 0 without an engine. Audio thread.
[[nodiscard]] std::size_t process_streaming_stretch_rt(ClipStretcher& s, std::size_t offset,
                                                       std::size_t frames) noexcept;

// The reset of a backward (or forward) jump: start state from the pitch
// ratio and, unless fixed, an FFT size chosen from the nominal stretch
// ratio; the standby stream is reset too. Audio thread.
void reset_clip_stretcher_rt(ClipStretcher& s) noexcept;

// Runs an unprimed stretcher forward to `position` (engine frames into the
// clip's material). Up to 4096 frames it renders its way there from the
// present state; further in it seeks its engine to 4096 frames before the
// position and renders those as warm-up. Audio thread.
[[nodiscard]] bool prime_clip_stretcher_rt(ClipStretcher& s, std::int64_t position) noexcept;

// Makes the stretcher deliver this block's `frames` frames for `position`
// into its output buffers from block frame 0 and records them as the one
// range. Audio thread or a real-time worker.
void pull_stretched_clip_audio_rt(ClipStretcher& s, std::int64_t position, std::size_t frames) noexcept;

// Delivers `frames` frames for `position` into the output buffers from
// block frame `offset`: the playing stream when it is there, else the
// standby when it was primed there, else a prime of the playing stream on
// the spot. Returns the frames delivered (fewer once the material ends).
// Audio thread or a real-time worker.
[[nodiscard]] std::size_t deliver_stretched_frames_rt(ClipStretcher& s, std::int64_t position, std::size_t offset,
                                                      std::size_t frames) noexcept;

// Priming ahead of a known entry at `position`, at most `budget` frames of
// warm-up in this call: `standby` false works on the playing stream (free
// while the clip is silent), true on the standby stream. A later call for
// the same position carries on where this one stopped. Audio thread or a
// real-time worker.
void prime_ahead_rt(ClipStretcher& s, bool standby, std::int64_t position, std::int64_t budget) noexcept;

}  // namespace kv::audio
