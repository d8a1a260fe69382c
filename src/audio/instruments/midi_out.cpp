#include "audio/instruments/midi_out.hpp"

#include <chrono>

namespace kv::audio {

void run_midi_out_thread(kv::core::BoundedReceiver<MidiOutMessage> messages,
                         kv::core::UnboundedReceiver<MidiOutControl> control) {
    // Port handling joins with MIDI output; until then queued messages have no
    // port to go to and are taken off the channel so senders never see it full.
    using kv::core::TryRecvError;
    bool messages_open = true;
    bool control_open = true;
    while (messages_open || control_open) {
        if (messages_open) {
            for (;;) {
                auto m = messages.try_recv();
                if (m) continue;
                if (m.error() == TryRecvError::Disconnected) messages_open = false;
                break;
            }
        }
        if (control_open) {
            auto c = control.recv_timeout(std::chrono::milliseconds(50));
            if (!c && c.error() == TryRecvError::Disconnected) control_open = false;
        } else {
            auto m = messages.recv_timeout(std::chrono::milliseconds(50));
            if (!m && m.error() == TryRecvError::Disconnected) messages_open = false;
        }
    }
}

}  // namespace kv::audio
