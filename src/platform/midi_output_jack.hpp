// The MIDI output on JACK: a client of its own with one MIDI port connected
// to the chosen input port. Messages go through a lock-free ring into the
// client's process cycles, as many per cycle as the port's buffer takes; the
// rest wait for the next cycle, so nothing queued is dropped while the
// connection stands. Messages queued before the connection reaches the
// server's running graph wait for it instead of going out unheard.
//
// Closing sends all-notes-off on the sixteen channels and returns once
// every queued message has gone out in a completed cycle, or once the ring
// made no progress for a bound (a stalled server or a vanished peer).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/midi_ports.hpp"

namespace kv::platform {

// Opens the output connected to the JACK MIDI input port `name` ("client:
// port"); "invalid port" when no such port exists. Blocks briefly.
[[nodiscard]] std::expected<std::unique_ptr<MidiOutputConnection>, std::string> open_jack_midi_output(
    std::string_view name);

}  // namespace kv::platform
