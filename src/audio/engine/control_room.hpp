// The control-room and device output stage: the finished master, the listen
// bus and the cue buses become the device's interleaved samples through a
// monitor controller (four speaker sets with trim, dim and mono, listen
// dimming, talkback, an external source, four cue outputs, a bass-managed
// subwoofer with a fourth-order crossover and alignment delays, and silence
// while no front end owns the native output). Every level change is
// smoothed over about 10 ms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/session/control_room.hpp"
#include "dsp/eq/biquad.hpp"

namespace kv::audio {

struct MonitorSlot;  // render_context.hpp

inline constexpr std::size_t kCueBusCount = 4;
inline constexpr std::size_t kAlignmentRingFrames = 4096;
inline constexpr std::size_t kRoutedPairs = 32;

// What the stage reads of the control room once per block.
struct ControlRoomSettings {
  core::ControlRoomParams params;
  float cue_level = 1.0F;
  bool native_output_owned = false;
  bool talkback_active = false;
};

struct SmoothedValue {
  float value = 0.0F;
  float target = 0.0F;
};

// The stage's own state; a stream build starts it afresh.
struct ControlRoomStage {
  SmoothedValue cue_level{1.0F, 1.0F};
  SmoothedValue main_level{1.0F, 1.0F};
  SmoothedValue talkback{};
  SmoothedValue external{};
  SmoothedValue monitor_gain{1.0F, 1.0F};
  SmoothedValue mono{};
  SmoothedValue native_gain{};
  SmoothedValue sub_gain{};
  SmoothedValue high_pass{};
  SmoothedValue mains_delay{};
  SmoothedValue sub_delay{};

  float cached_crossover_hz = 0.0F;
  float cached_sample_rate = 0.0F;
  dsp::BiquadCoeffs low_pass = dsp::kPassThroughBiquad;
  dsp::BiquadCoeffs high_pass_section = dsp::kPassThroughBiquad;
  // [channel][section]
  std::array<std::array<dsp::BiquadState, 2>, 2> low_state{};
  std::array<std::array<dsp::BiquadState, 2>, 2> high_state{};

  std::array<float, kAlignmentRingFrames * 2> mains_ring{};
  std::array<float, kAlignmentRingFrames * 2> sub_ring{};
  std::size_t ring_write = 0;
  // Frames in a row whose ring writes were all +0, up to the ring's length:
  // at the length both rings hold nothing but +0.
  std::size_t zero_run = kAlignmentRingFrames;
  // A settled block (silent inputs, levels at their targets, filters and
  // rings at rest) computes its first frame and copies it to the others:
  // every frame of it would come out the same. With this on, too, the
  // frames of a stereo device that monitors only the master (and listen)
  // bus, every level and delay at rest, skip the level steps and run the
  // crossover chains side by side. Off, every frame is computed in the
  // general form; the tests compare the two.
  bool settled_copies = true;
  // A crossover channel fed only zeros for a block, its memories all below
  // -180 dB, is set to exact zero (a limit cycle would keep it from
  // settling). Off, the memories are left as they are; the tests compare.
  bool silent_filter_flush = true;
};

// The buses and live inputs of one block; a null pointer is silence (for a
// cue bus: not sent to this block; for talkback and external: unavailable).
struct ControlRoomInputs {
  const float* master_l = nullptr;
  const float* master_r = nullptr;
  const float* listen_l = nullptr;
  const float* listen_r = nullptr;
  std::array<const float*, kCueBusCount> cue_l{};
  std::array<const float*, kCueBusCount> cue_r{};
  bool any_listen = false;  // a strip listens or still fades out of listening
  const float* talkback = nullptr;
  const float* external_l = nullptr;
  const float* external_r = nullptr;
};

// The 10 ms one-pole coefficient every control-room level moves by per
// frame (the external source into the master strip included).
[[nodiscard]] float control_room_smoothing_coef(float sample_rate) noexcept;

// One block into `output` (frames × channels interleaved, overwritten).
// `monitor` is the monitor processor slot the monitor signal passes through
// after its mono step, whose excursion model meters the delayed mains (none:
// the signal passes unchanged). Audio thread; allocates nothing.
void run_control_room_rt(ControlRoomStage& stage, const ControlRoomSettings& settings,
                         const ControlRoomInputs& in, float* output, std::uint32_t frames,
                         std::uint64_t channels, float sample_rate, MonitorSlot* monitor = nullptr) noexcept;

}  // namespace kv::audio
