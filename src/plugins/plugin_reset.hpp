// Hosted plug-ins start a render from rest: the reset a render asks of every
// loaded CLAP and VST3 instance, each through what its ABI offers and on the
// thread its ABI names. Parameters and stored state stay as they are.
//
// CLAP: clap_plugin.reset() is an audio-thread call, so the audio side makes
// it, in the same runner call as the instance's next `process`. The host
// thread raises a process-wide reset epoch and the audio thread puts it in
// force at the start of a device block, so every instance meets it in the
// same block: an instrument and the effects after it reset together, and no
// effect that has reset takes a tail from one that has not.
// VST3: back to rest is processing off, inactive, active, processing on
// (IAudioProcessor::setProcessing, IComponent::setActive), calls for the
// host's main thread that must never overlap `process`. The host thread parks
// each instance (its audio side then passes its blocks without calling it),
// cycles it, and lets it go only once the CLAP instances met the epoch, so a
// parked effect meets nothing but silence when it plays again.
//
// Threads: the reset itself on the plug-in host thread; the epoch's block
// start on the audio thread; the epoch's reading on every processing thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kv::plugins {

struct PluginHostRegistries;  // plugin_host_commands.hpp

// What the render that asked for a reset reads back. The host thread fills
// the counts and sets `done` last (release).
struct PluginResetTicket {
  std::atomic<std::uint32_t> reset{0};     // instances at rest (a CLAP one from its next call on)
  std::atomic<std::uint32_t> left_out{0};  // hung, or still inside a call when the park gave up
  std::atomic<bool> done{false};
};

// How long the host thread tries to park the VST3 instances (one deadline
// for all), and how long it waits for a block to run with a raised epoch.
// A render may hold a plug-in's call for as long as a runner takes to start
// it on a loaded machine, so both are seconds, not block times.
inline constexpr std::chrono::milliseconds kPluginParkLimit{5000};
inline constexpr std::chrono::milliseconds kPluginEpochLimit{5000};

// Resets every instance of `registries` as the file comment says and fills
// `ticket`. An instance that hangs or does not let go of its call in time is
// left out (logged with its name); a CLAP epoch no block took in time is
// logged, and its instances still reset before their next call. Host thread;
// blocks up to about kPluginParkLimit + kPluginEpochLimit plus the plug-ins'
// own activation calls.
void reset_hosted_plugins(PluginHostRegistries& registries, PluginResetTicket& ticket);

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
