// The per-strip queue in which a plug-in instrument's notes for one block
// are collected, with the MPE channel assignment. The audio side's only way
// to hand a plug-in instrument a note. Real-time: no allocation, no lock.
#pragma once

#include <array>
#include <cstdint>

#include "plugins/plugin_seams.hpp"

namespace kv::plugins {

enum class InsertTuningMode : std::uint8_t { Auto = 0, Mpe = 1, Off = 2 };

struct PluginMidiQueue {
  bool has_instrument = false;     // a plug-in instrument is installed
  bool instrument_pending = false;  // one was asked for and has not arrived
  std::uint8_t handover_state = 0;  // non-zero while the strip gives one up or replaces it
  InsertTuningMode tuning_mode = InsertTuningMode::Auto;
  std::array<std::uint8_t, 128> mpe_channel{};  // channel held by a sounding note, 0 none
  std::uint8_t mpe_next = 1;                   // 1..15
  std::array<PluginMidiEvent, kMaxPluginEvents> events{};
  std::uint32_t count = 0;
};

// A different mode forgets the MPE assignments.
void set_plugin_tuning_mode(PluginMidiQueue& queue, InsertTuningMode mode) noexcept;

// Prepares and queues one note. False when the track has no plug-in
// instrument (the built-in instrument plays it instead); true when the note
// belongs to a plug-in instrument, queued or, when the queue is full,
// dropped and counted in `dropped`.
bool queue_plugin_midi_event_rt(PluginMidiQueue& queue, PluginMidiEvent event, std::uint64_t& dropped) noexcept;

}  // namespace kv::plugins
