// Engine installs and the notes behind them on the audio thread.
//
// Notes normally take the priority channel, which the audio thread drains
// ahead of the general one in every block; a synth-engine or orchestra
// install travels on the general channel. A note sent right after an install
// could therefore be applied first and find no engine (or the old one). Until
// the audio thread has applied every install handed over (counted in the
// install mailbox), notes take the general channel too, behind the install. The /ws session keeps the order
// up to the install: a note for a track whose document is still being built
// waits in the connection's chain (see server/http/session_rules.hpp).
#pragma once

#include "audio/engine/audio_command.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

// Sends an InstallHyperEngine or InstallOrchestra on the general channel and
// counts it; false when the channel refused it. Any thread.
bool send_engine_install(const AppState& app, audio::AudioCommand install);

// Sends a note (HyperNoteOn/Off, OrchNoteOn/Off, LiveNoteOn/Off): on the
// priority channel, or on the general one while an install is still on its
// way; a note-off that finds no room waits for it (note_sends.hpp). Any
// thread; never waits.
void send_track_note(const AppState& app, audio::AudioCommand note);

}  // namespace kv::server
