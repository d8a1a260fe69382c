// How played notes (live notes, synth-engine and orchestra notes) reach the
// audio thread when its command channels are full, so that no note is left
// sounding for good:
// - a note-off that finds no room is held back, in order, and sent as soon
//   as there is room: by the next note sent, or by a retry every 16 ms;
// - a note-on that finds no room (or finds note-offs still held back, which
//   it must not overtake) is dropped and counted as a refused command, and
//   so is its end: the next note-off of its key that would otherwise be
//   sent is absorbed, since it has nothing to end;
// - a note whose key still has a note waiting in the general channel follows
//   it there: the audio thread drains the priority channel first, and a
//   note-off sent there could overtake the note-on it ends.
// Held-back note-offs of one key wait as one entry with a count, so what
// waits never outgrows the keys of the session's tracks.
//
// Any non-real-time thread; never waits (one short lock around the
// channel's non-blocking sends, which keeps the sends of all threads in
// one order).
#pragma once

#include <cstddef>

#include "audio/engine/audio_command.hpp"

namespace kv::server {

struct AppState;

// Sends a note command (LiveNoteOn/Off, HyperNoteOn/Off, OrchNoteOn/Off) as
// above: on the priority channel, or on the general one while an engine
// install is on its way (engine_install_order.hpp) or the priority channel
// is full. Any other command is sent once and dropped (counted) when
// refused.
void send_note_command(const AppState& app, audio::AudioCommand note);

// Sends what is held back while there is room. Called by every note sent
// and by the retry tick; tests call it directly.
void send_held_note_ends(const AppState& app);

// How many note-offs wait (tests and diagnostics).
[[nodiscard]] std::size_t held_note_end_count(const AppState& app);

}  // namespace kv::server
