// What the mixer calls on hosted plug-ins: the insert and instrument
// interfaces, the MIDI event and the transport snapshot handed to them each
// block. The plug-in host supplies the implementations (adapters around
// CLAP and VST3 instances); the mixer only ever holds them through these
// interfaces, so strips, the delay compensation and the lookahead guard work
// the same for every format.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/util/owned.hpp"

namespace kv::plugins {

// At most this many plug-in MIDI events are queued for one strip per block.
inline constexpr std::size_t kMaxPluginEvents = 256;

struct PluginMidiEvent {
  std::uint32_t frame_offset = 0;
  float tuning_cents = 0.0F;
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  std::uint8_t channel = 0;
  std::uint8_t note_on = 0;
};

// The block's transport as plug-ins see it.
struct PluginTransport {
  double tempo = 120.0;
  double position_beats = 0.0;
  double position_secs = 0.0;
  double bar_start_beats = 0.0;
  double loop_start_beats = 0.0;
  double loop_end_beats = 0.0;
  std::uint64_t position_samples = 0;
  std::uint16_t time_sig_num = 4;
  std::uint16_t time_sig_den = 4;
  std::uint8_t playing = 0;
  std::uint8_t loop_enabled = 0;
};

// One auxiliary stereo output of an instrument, at least the block long.
struct AuxOutput {
  const float* left = nullptr;
  const float* right = nullptr;
};

// What the last `process` of an insert knows of the plug-in's own time,
// for the over-budget streak: that must count what the plug-in needed, not
// the machine's scheduling (a runner woken late, or a calling thread held
// off its processor, is no fault of the plug-in).
enum class InsertCallTiming : std::uint8_t {
  Unmeasured,  // nothing measured: the caller times the whole `process`
  Returned,    // the call came back by the block's deadline; `inside` is its
               // time inside the plug-in
  Late,        // still inside the plug-in at the block's deadline
  NotMade,     // no call this block: withdrawn before a runner took it, or
               // the last block's call still inside the plug-in
};

struct InsertCallTime {
  InsertCallTiming timing = InsertCallTiming::Unmeasured;
  std::chrono::nanoseconds inside{0};
};

// A hosted insert. Every call comes from the thread that processes the
// strip (the audio callback or a mixer worker) and must not block or
// allocate.
struct PluginInsert {
  virtual ~PluginInsert() = default;
  virtual void process(float* left, float* right, std::uint32_t frames) noexcept = 0;
  virtual void set_bypassed(bool bypassed) noexcept = 0;
  // A block in which the strip does not call `process` at all (the slot is
  // switched off for overrunning or hanging): the insert gives its
  // instance's access back (plugin_access.hpp) once a call of its own that
  // is still out has come back, as a bypassed insert's `process` does, so a
  // render's reset does not wait on a plug-in nobody calls.
  virtual void let_go_rt() noexcept {}
  [[nodiscard]] virtual std::uint32_t latency_samples() const noexcept = 0;
  virtual void set_transport(const PluginTransport& transport) noexcept = 0;
  virtual void set_midi_events(const PluginMidiEvent* events, std::size_t count) noexcept = 0;
  // A call did not come back by its deadline: the insert passes dry from
  // now on and is never called again.
  [[nodiscard]] virtual bool hung() const noexcept { return false; }
  // The last `process` went over its block's time while the plug-in host
  // was inside one of the plug-in's editor calls (which may hold the lock
  // its `process` waits on): the time is the editor's, so the block counts
  // toward no over-budget streak.
  [[nodiscard]] virtual bool overrun_excused() const noexcept { return false; }
  // The last `process`'s call, as timed where it ran.
  [[nodiscard]] virtual InsertCallTime last_call_time() const noexcept { return {}; }
};

// A hosted instrument. Called by whichever thread owns it at the time: the
// strip's processing thread, or the lookahead worker while guarded.
struct PluginInstrument {
  virtual ~PluginInstrument() = default;
  // Renders `frames` samples into the two buffers (overwriting them).
  virtual void process(float* left, float* right, std::uint32_t frames, const PluginMidiEvent* events,
                       std::size_t count) noexcept = 0;
  [[nodiscard]] virtual std::uint32_t latency_samples() const noexcept = 0;
  // Ports 1 and up; nothing when the port has no output this block.
  [[nodiscard]] virtual std::optional<AuxOutput> aux_output(std::uint32_t port,
                                                            std::uint32_t frames) noexcept = 0;
  virtual void all_notes_off() noexcept = 0;
  virtual void set_transport(const PluginTransport& transport) noexcept = 0;
  // As PluginInsert::hung: the instrument adds nothing from now on.
  [[nodiscard]] virtual bool hung() const noexcept { return false; }
};

// The insert the audio side is inside: the identity of the slot whose
// `process` runs (set before the call, 0 after it), read by the plug-in host
// thread for the rendering crash marker. One word for the process; with
// mixer workers the last writer wins, so the per-thread fatal-signal marker
// is what names a crashing plug-in, and this word is its fallback.
[[nodiscard]] inline std::atomic<std::uint64_t>& rendering_insert_word() noexcept {
  static std::atomic<std::uint64_t> word{0};
  return word;
}

// An implementation held through its interface, deleted through the
// interface's virtual destructor. Off the audio thread; allocates.
template <class Interface, class Impl, class... Args>
[[nodiscard]] core::Owned<Interface> make_owned_as(Args&&... args) {
  return core::Owned<Interface>(new Impl(std::forward<Args>(args)...),
                          core::OwnedDeleter<Interface>{[](Interface* p) noexcept { delete p; }});
}

}  // namespace kv::plugins
