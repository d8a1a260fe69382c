// The server side of live notes: the one way any thread of the server
// (the note commands, MIDI input) sends a played note to the audio thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/instruments/synth_patch.hpp"
#include "core/fxparams/fx_params.hpp"
#include "core/session/records.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

// The stamp of a note played `age_ms` ago on the engine clock: now − age
// (at least 0) for a finite age in (0, 1000], else −1 (play at once).
[[nodiscard]] double live_note_arrival_ms(double age_ms) noexcept;

// AudioCommand::LiveNoteOn / LiveNoteOff for the track (empty: the synth
// bus), sent on the priority channel (the general one when full). A note-off
// neither takes is held back and sent once there is room; a note-on neither
// takes is dropped and counted, and its note-off with it (note_sends.hpp).
// Never waits; takes only the held notes' short lock.
void send_live_note_on(const AppState& app, std::string_view track_id, std::uint8_t note, std::uint8_t velocity,
                       double pitch_offset, double arrival_ms, const std::optional<audio::SynthPatch>& patch);
void send_live_note_off(const AppState& app, std::string_view track_id, std::uint8_t note, double arrival_ms);

// The built-in synth's instrument-wide settings as the session keeps them,
// in the audio thread's form (what SetSynthPatch carries).
[[nodiscard]] audio::SynthParams synth_params_of(const core::SynthParams& session_block);

// True when a track's harmonizer follows the keys held ("harm.on" set,
// "harm.keySource" 3 or more).
[[nodiscard]] bool harmonizer_follows_keys(const core::FxParams& params) noexcept;

// AudioCommand::HarmonizerNote to every track whose harmonizer follows the
// keys held, and the key remembered for chains mounted while it is held.
// Takes the session lock.
void send_note_to_harmonizers(const AppState& app, std::uint8_t note, bool on);

// The same for the tracks given (MIDI input reads them from its snapshot,
// without the session lock). Never waits.
void send_note_to_harmonizer_tracks(const AppState& app, std::span<const std::string> tracks, std::uint8_t note,
                                    bool on);

}  // namespace kv::server
