// The audio-side halves of a CLAP instance: `ClapInsert` (an effect the
// strip's insert slot runs in place) and `ClapInstrument` (a track's
// instrument), each built on the host thread from a loaded instance with
// every buffer and event list it will need, then moved to the audio side.
#pragma once

#include <array>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/clap_abi.hpp"
#include "plugins/clap_instance.hpp"
#include "plugins/plugin_call_runner.hpp"
#include "plugins/plugin_seams.hpp"

namespace kv::plugins {

// The engine kernels' sample bound: anything beyond it (or not finite) that
// a plug-in hands back becomes silence.
inline constexpr float kPluginSampleBound = 1e5F;

// The mark of a sample the plug-in did not write.
inline constexpr float kUnwrittenSample = -FLT_MAX;

// A sample the mix may take: finite, within the kernels' bound, written.
inline float checked_plugin_sample(float x) noexcept {
  return std::isfinite(x) && std::fabs(x) <= kPluginSampleBound ? x : 0.0F;
}

// Takes the plug-in's main stereo output into the block, each sample
// checked. False, with the block left as it was, when the plug-in wrote no
// left sample; a right side it did not write takes the left.
inline bool take_written_output(const float* out_l, const float* out_r, bool mono_out, float* left, float* right,
                                std::uint32_t n) noexcept {
  bool left_written = false;
  for (std::uint32_t i = 0; i < n && !left_written; ++i) left_written = !(out_l[i] == kUnwrittenSample);
  if (!left_written) return false;
  bool right_written = mono_out;
  for (std::uint32_t i = 0; i < n && !right_written; ++i) right_written = !(out_r[i] == kUnwrittenSample);
  if (!right_written) out_r = out_l;  // left only: it feeds both sides
  for (std::uint32_t i = 0; i < n; ++i) {
    left[i] = checked_plugin_sample(out_l[i]);
    right[i] = checked_plugin_sample(out_r[i]);
  }
  return true;
}

// A fixed-capacity CLAP event list: never grows on the audio thread, refuses
// events once full.
struct ClapEventList {
  struct alignas(8) Slot {
    unsigned char bytes[56];
  };
  explicit ClapEventList(std::size_t capacity);
  void clear() noexcept { count = 0; }
  // Keeps the events a withdrawn call never delivered for the next block,
  // at its first frame (their own frames belonged to the block they missed).
  void carry_to_block_start() noexcept;
  bool push(const clapabi::clap_event_header* event) noexcept;
  // Orders by time, equal times keeping their order (insertion sort over
  // the index list; no allocation).
  void sort_by_time() noexcept;

  clapabi::clap_input_events input{};
  std::vector<Slot> slots;
  std::vector<std::uint32_t> order;
  std::uint32_t count = 0;
};

// Output events: parameter values become edits for the host thread; all
// others are accepted and ignored.
struct ClapOutputList {
  ClapOutputList();
  clapabi::clap_output_events output{};
  std::array<PluginParamChange, 256> edits{};
  std::uint32_t edit_count = 0;
};

// Channel buffers for one direction's ports, as declared.
struct ClapPortBuffers {
  std::vector<std::vector<float>> channels;  // kClapMaxFrames each
  std::vector<std::vector<float*>> pointers;  // per port
  std::vector<clapabi::clap_audio_buffer> buffers;
  explicit ClapPortBuffers(const std::vector<std::uint32_t>& channel_counts);
  [[nodiscard]] std::uint32_t port_channels(std::size_t port) const noexcept {
    return buffers[port].channel_count;
  }
  [[nodiscard]] float* channel(std::size_t port, std::size_t c) noexcept { return pointers[port][c]; }
};

// What one `process` call reads and writes, kept apart from the object that
// makes it: a call cut off by its deadline may still be running, so on a
// hang this is leaked with the instance rather than freed under it.
struct ClapCallFrame {
  ClapCallFrame(const std::vector<std::uint32_t>& inputs, const std::vector<std::uint32_t>& outputs,
                std::size_t event_capacity);
  ClapPortBuffers in;
  ClapPortBuffers out;
  ClapEventList in_events;
  ClapOutputList out_events;
  clapabi::clap_event_transport transport{};
  clapabi::clap_process proc{};
  const clapabi::clap_plugin* plugin = nullptr;
  std::int32_t status = 0;
  // clap_plugin.reset() first, in the same call: the reset is an
  // audio-thread call like `process`, and never overlaps one.
  bool reset_first = false;
};

// Outcome of one deadline-bounded call: returned; still running at the
// block's deadline (its block goes without it; `pending` names the call);
// withdrawn before a runner took it, or not made while the host thread has
// the instance parked (never made: its block goes without it and the
// frame's input events are still to be delivered); or not made because the
// plug-in is inactive, having refused to come back from a reactivation (it
// is never called again, and the frame's events go with the block).
enum class ClapCallOutcome : std::uint8_t { Returned, Late, Skipped, Inactive };

// Makes the frame's prepared call through the plug-in call pool, waiting at
// most the block's duration (frames at `sample_rate`). Real-time.
// A returned call sets `inside` to its time inside the plug-in.
ClapCallOutcome call_clap_process_rt(ClapCallFrame& frame, const ClapInstance& instance, PluginCallTicket& pending,
                                     std::uint32_t frames, double sample_rate, const std::string& marker,
                                     std::chrono::nanoseconds& inside) noexcept;


struct ClapAudioShared {
  std::shared_ptr<ClapInstance> instance;
  std::shared_ptr<std::atomic<std::uint32_t>> latency;
  std::shared_ptr<ParamQueue> params;
  std::shared_ptr<FeedbackRing> feedback;
  std::string display_name;
  std::string marker;  // the rendering crash marker's text
  double sample_rate = 0.0;
};

// What an insert and an instrument hold alike on the audio side: their share
// of the instance, the frame their calls go through (its buffers and event
// lists by name), the late call, and whether a withdrawn call left its
// events to deliver.
struct ClapCallSide {
  ClapCallSide(const LoadedClap& loaded, const std::vector<ClapPortInfo>& outputs, std::size_t event_capacity);
  // Settles (or leaks) a late call, then stops processing where it ran.
  ~ClapCallSide();
  ClapCallSide(const ClapCallSide&) = delete;
  ClapCallSide& operator=(const ClapCallSide&) = delete;

  // At the top of every `process`, bypassed or not: a reset epoch met for
  // the first time (plugin_reset.hpp) makes the next call reset first.
  void note_reset_epoch_rt() noexcept;
  // Starts the block's input events: empty, or what a withdrawn call left.
  void begin_events() noexcept;
  // Prepares the frame for `n` frames and makes the call; the caller has
  // settled any late call first. While the host thread has the instance
  // parked (reactivating it, say) the call is not made (Skipped, its events
  // and reset kept for the next). Whether the plug-in is active is read
  // only once its access is this side's: a reactivation the plug-in refused
  // while this side was on its way here left it inactive, and it is not
  // called (Inactive). Real-time; also on the lookahead guard's worker,
  // outside device blocks.
  ClapCallOutcome call(std::uint32_t n, const PluginTransport& transport, std::uint64_t steady_time) noexcept;
  // A block that makes no call (bypassed, switched off, hung) gives the
  // instance's access back once no call of this side is out, so a reset
  // does not wait on a plug-in nobody calls; a hung instance keeps it.
  // Real-time.
  void let_go_once_settled_rt() noexcept;

  ClapAudioShared shared;
  std::unique_ptr<ClapCallFrame> frame;
  ClapPortBuffers& in;
  ClapPortBuffers& out;
  ClapEventList& in_events;
  ClapOutputList& out_events;
  PluginCallTicket pending;
  bool carry_events = false;  // the last call was withdrawn unmade
  std::chrono::nanoseconds inside{0};  // the last returned call's time in the plug-in
  std::uint64_t reset_epoch = 0;  // the last reset epoch met
  bool reset_owed = false;        // the next call resets first
  bool holding = false;           // the instance's access is this side's (ClapInstance::access)
};

class ClapInsert final : public PluginInsert {
 public:
  explicit ClapInsert(const LoadedClap& loaded);
  ~ClapInsert() override;
  void process(float* left, float* right, std::uint32_t frames) noexcept override;
  void set_bypassed(bool bypassed) noexcept override { bypassed_ = bypassed; }
  void let_go_rt() noexcept override { side_.let_go_once_settled_rt(); }
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return side_.shared.latency->load(); }
  void set_transport(const PluginTransport& transport) noexcept override { transport_ = transport; }
  void set_midi_events(const PluginMidiEvent* events, std::size_t count) noexcept override;
  [[nodiscard]] bool hung() const noexcept override {
    return side_.shared.instance->hung.load(std::memory_order_relaxed);
  }
  [[nodiscard]] bool overrun_excused() const noexcept override { return overrun_excused_; }
  [[nodiscard]] InsertCallTime last_call_time() const noexcept override { return last_call_; }

 private:
  ClapCallSide side_;
  // The block's call, noting whether an editor call ran meanwhile.
  ClapCallOutcome call_plugin(std::uint32_t n) noexcept;
  bool overrun_excused_ = false;  // an editor call ran during the last call
  InsertCallTime last_call_{};
  std::array<PluginMidiEvent, kMaxPluginEvents> midi_{};
  std::size_t midi_count_ = 0;
  PluginTransport transport_{};
  std::uint64_t steady_time_ = 0;
  bool bypassed_ = false;
};

class ClapInstrument final : public PluginInstrument {
 public:
  explicit ClapInstrument(const LoadedClap& loaded);
  ~ClapInstrument() override;
  // Adds the main output port's samples (sanitised) to the two buffers.
  void process(float* left, float* right, std::uint32_t frames, const PluginMidiEvent* events,
               std::size_t count) noexcept override;
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return side_.shared.latency->load(); }
  [[nodiscard]] std::optional<AuxOutput> aux_output(std::uint32_t port, std::uint32_t frames) noexcept override;
  void all_notes_off() noexcept override { all_notes_off_ = true; }
  void set_transport(const PluginTransport& transport) noexcept override { transport_ = transport; }
  void set_bypassed(bool bypassed) noexcept { bypassed_ = bypassed; }
  [[nodiscard]] bool hung() const noexcept override {
    return side_.shared.instance->hung.load(std::memory_order_relaxed);
  }

 private:
  ClapCallSide side_;
  PluginTransport transport_{};
  std::array<std::uint16_t, 128> held_{};
  std::uint64_t steady_time_ = 0;
  bool rendered_ = false;
  bool all_notes_off_ = false;
  bool bypassed_ = false;
};

// Builds the audio-side object for a loaded instance. Host thread; allocates.
[[nodiscard]] core::Owned<PluginInsert> make_clap_insert(const LoadedClap& loaded);
[[nodiscard]] core::Owned<PluginInstrument> make_clap_instrument(const LoadedClap& loaded);

// The CLAP transport event for a block (fixed-point times).
[[nodiscard]] clapabi::clap_event_transport clap_transport_event(const PluginTransport& t) noexcept;

}  // namespace kv::plugins
