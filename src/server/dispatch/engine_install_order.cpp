#include "server/dispatch/engine_install_order.hpp"

#include "audio/engine/install_mailbox.hpp"
#include "server/dispatch/note_sends.hpp"

namespace kv::server {

bool send_engine_install(const AppState& app, audio::AudioCommand install) {
    audio::InstallMailbox* counts = app.commands->installs.get();
    // Counted first: a note sent by another thread as soon as the install is
    // in the channel must already find it pending.
    if (counts != nullptr) counts->engine_install_sent();
    if (audio::try_send_general(*app.commands, std::move(install))) return true;
    if (counts != nullptr) counts->engine_install_refused();
    return false;
}

void send_track_note(const AppState& app, audio::AudioCommand note) {
    // The channel is chosen there (behind a pending install: the general
    // one), and a note-off that finds no room is held back, never lost.
    send_note_command(app, std::move(note));
}

}  // namespace kv::server
