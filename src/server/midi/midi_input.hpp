// Live MIDI input: opening input ports, the port callback, and the
// "kv-midi-in" worker that plays what arrives on the session's tracks
// through the live-input targets (rules, expression maps, modifiers,
// tuning), the sustain pedal, and the bookkeeping that lets a note-off stop
// exactly what its note-on started.
//
// The port callback runs on the MIDI back end's thread (JACK's process
// thread): it only checks the message and copies it into a fixed record on
// a bounded channel (a full channel drops and counts it). Everything else,
// the session lock included, happens on the worker.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/instruments/live_input_targets.hpp"
#include "server/context/app_state.hpp"
#include "server/midi/midi_io.hpp"

namespace kv::server {

// What one open port remembers of its sounding notes.
struct MidiInputPortState {
    std::string name;
    std::uint32_t serial = 0;
    std::mutex mutex;
    // guarded by mutex:
    std::array<std::optional<std::vector<std::pair<std::string, std::uint8_t>>>, 128> note_targets{};
    std::bitset<128> held;               // released while the pedal was down
    std::array<std::uint8_t, 128> played{};  // the output note of the last note-on (0: none)
    // Notes this port keyed the MIDI-following harmonizers with and has not
    // released: closing the port releases these and no other key.
    std::bitset<128> harmonizer_keys;
    bool pedal = false;
};

// The message the callback passes on, or none for what the input path
// ignores: anything but note on, note off and controllers; a message shorter
// than its status needs; a data byte with the top bit set. Pure.
[[nodiscard]] std::optional<MidiInputMessage> accept_midi_input(std::span<const std::uint8_t> bytes,
                                                                std::uint32_t port_serial, double arrival_ms) noexcept;

// The port callback's whole work: check the message, copy it, try once to
// queue it for the worker; a full queue drops it and counts it. Never waits.
void queue_midi_input(const core::BoundedSender<MidiInputMessage>& tx, std::atomic<std::uint64_t>& dropped,
                      std::uint32_t port_serial, std::span<const std::uint8_t> bytes) noexcept;

// Handles one accepted message (the worker's step; tests call it directly).
void handle_midi_input(const AppState& app, MidiInputPortState& port, const MidiInputMessage& m);

// Opens one input port by name unless it is open or failed less than 15 s
// ago; the first failure of a name logs one WARN line. Any non-real-time
// thread.
void open_midi_input_port(const AppState& app, std::string_view name);

// Opens every listed input port that is not switched off.
void open_midi_inputs(const AppState& app);

// Closes the port and releases its sounding notes (note-offs to what they
// reached) and the harmonizer keys it holds; keys held by other ports or by
// note commands stay.
void close_midi_input_port(const AppState& app, std::string_view name);

// Replaces the live-input table (SET_LIVE_INPUT).
void set_live_input(const AppState& app, core::LiveInputRequest request);

// Lists the ports and broadcasts "MIDI_DEVICES"; one WARN line the first
// time no back end is found. Blocks briefly (call off the dispatcher).
void broadcast_midi_devices(const AppState& app);

}  // namespace kv::server
