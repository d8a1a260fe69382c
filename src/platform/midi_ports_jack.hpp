// The JACK side of the MIDI ports, besides the outputs
// (midi_output_jack.hpp): listing the other clients' MIDI ports, and an
// input, a client of its own with one MIDI port connected from the chosen
// output port, whose complete messages reach the callback on the client's
// process thread. Each asks a running server again while it refuses the
// client under load (retry_jack_refusals), where a single refusal would
// leave a listing empty or an input deaf.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/midi_ports.hpp"

namespace kv::platform {

// The MIDI ports of every client but the engine's own ("kv-engine…"):
// `inputs` are the ports the engine can hear (other clients' outputs).
// False when no server answers.
[[nodiscard]] bool list_jack_midi_ports(std::vector<std::string>& inputs, std::vector<std::string>& outputs);

// Opens the input connected from the JACK MIDI output port `name` ("client:
// port"); "invalid port" when no such port exists. Blocks briefly.
[[nodiscard]] std::expected<std::unique_ptr<MidiInputConnection>, std::string> open_jack_midi_input(
    std::string_view name, MidiInputCallback callback);

}  // namespace kv::platform
