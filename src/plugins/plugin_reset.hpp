// Hosted plug-ins start a render from rest: the reset a render asks of every
// loaded CLAP and VST3 instance, each through what its ABI offers and on the
// thread its ABI names. Parameters and stored state stay as they are.
//
// Both formats go back to rest the one way every plug-in honours: a full
// reactivation, as at load. Many clear nothing in a lighter reset (CLAP's
// reset(), VST3's setProcessing alone).
// VST3: processing off, inactive, active, processing on
// (IAudioProcessor::setProcessing, IComponent::setActive).
// CLAP: stop_processing, deactivate, activate at the instance's rate,
// start_processing, and the latency read again (a change is reported and
// re-aligns delay compensation). activate and deactivate are main-thread
// calls; the processing calls belong to whoever calls `process`, which the
// parked instance's audio side does not meanwhile.
// Neither may overlap `process`: the host thread parks every instance (its
// audio side then passes its blocks without calling it: an effect dry, an
// instrument silent, keeping the block's notes for its next call, the
// reactivation's blocks included), side by side, each as soon as its audio
// side's call is back, within a limit of its own; then it reactivates the
// parked ones and lets them all go together at the end, so a parked effect
// meets nothing but silence when it plays again. An audio side that makes
// no call (bypassed, or its slot switched off for overrunning) gives its
// instance back once its last call has come back, so the park takes it at
// once. One the plug-in refused to come back from is let go inactive, and
// its audio side, reading that once it holds the instance, never calls it.
// CLAP's reset() is made as well: the host thread raises a process-wide
// reset epoch, the audio thread puts it in force at the start of a device
// block, and each CLAP audio side resets its plug-in in the same runner
// call as its next `process`, for a plug-in that clears there only.
//
// Threads: the reset itself on the plug-in host thread; the epoch's block
// start on the audio thread; the epoch's reading on every processing thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kv::plugins {

struct PluginHostRegistries;  // plugin_host_commands.hpp
struct PluginHostOutputs;     // plugin_host_commands.hpp

// What the render that asked for a reset reads back. The host thread fills
// the counts and sets `done` last (release).
struct PluginResetTicket {
  std::atomic<std::uint32_t> reset{0};     // instances at rest (a CLAP one from its next call on)
  std::atomic<std::uint32_t> left_out{0};  // hung, or still inside a call when the park gave up
  std::atomic<bool> done{false};
};

// How long the host thread waits for each instance's audio side to let go
// (each instance its own limit from the park's start, all waited for side
// by side, so the park takes about this long at most), and how long it
// waits for a block to run with a raised epoch. A render may hold a
// plug-in's call for as long as a runner takes to start it on a loaded
// machine, so both are seconds, not block times.
inline constexpr std::chrono::milliseconds kPluginParkLimit{5000};
inline constexpr std::chrono::milliseconds kPluginEpochLimit{5000};

// Resets every instance of `registries` as the file comment says and fills
// `ticket`; a CLAP latency changed by the reactivation goes out through
// `outputs`. An instance that hangs, does not let go of its call within its
// limit or refuses to come back is left out (logged with its name); a CLAP
// epoch no block took in time is logged, and its instances still reset
// before their next call. Host thread; blocks up to about kPluginParkLimit +
// kPluginEpochLimit plus the plug-ins' own activation calls.
void reset_hosted_plugins(PluginHostRegistries& registries, PluginHostOutputs& outputs, PluginResetTicket& ticket);

// ---- The CLAP reset epoch ----

// Raises the epoch and returns it. Any non-real-time thread.
std::uint64_t raise_plugin_reset_epoch() noexcept;
// The audio thread, once at the start of each device block: the raised epoch
// is in force for the whole block. Real-time.
void begin_plugin_block_rt() noexcept;
// The epoch in force for the running block. Any processing thread; real-time.
[[nodiscard]] std::uint64_t plugin_reset_epoch_rt() noexcept;
// Waits until a whole block ran with `epoch` (or a later one) in force, at
// most `limit`: false on time-out. Not real-time; sleeps.
[[nodiscard]] bool await_plugin_reset_epoch(std::uint64_t epoch, std::chrono::milliseconds limit);

// ---- Audio sides alive ----

// The audio-side plug-in objects that exist (installed, on their way, or on
// their way out), so a render knows without asking the host thread whether
// there is anything to reset. Made and gone from their constructors and
// destructors (host thread, collector); read from any thread.
void note_plugin_audio_side_made() noexcept;
void note_plugin_audio_side_gone() noexcept;
[[nodiscard]] std::uint64_t plugin_audio_sides() noexcept;

}  // namespace kv::plugins
