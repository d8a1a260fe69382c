// MIDI ports of the system: list input and output ports by their back end's
// full names ("client:port"), open an output and send it short and
// system-exclusive messages, open an input whose complete messages arrive on
// a callback. The ALSA sequencer when /dev/snd/seq opens, otherwise JACK
// MIDI when a JACK server runs; KV_MIDI_API ("alsa" or "jack") forces one.
// Without a back end every list is empty. RtMidi underneath for ALSA; the
// JACK ports are our own (midi_output_jack.hpp, midi_ports_jack.hpp): RtMidi
// ignores a refused activation, which leaves an input deaf on a loaded
// machine, and its outputs drop what a cycle cannot take.
//
// Threads: listing and opening from any non-real-time thread (they may
// block briefly while the back end answers); a connection is used by one
// thread at a time. Input callbacks run on the back end's own thread (for
// JACK, its process thread): they must not block.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

enum class MidiApi : std::uint8_t { None, Alsa, Jack };

// The back end in use now, and when there is none, why (one line).
struct MidiBackend {
    MidiApi api = MidiApi::None;
    std::string problem;
};

// Chooses the back end afresh (a JACK server may start or stop while the
// engine runs). Blocks briefly.
[[nodiscard]] MidiBackend choose_midi_backend();

// Port names in the order the back end lists them; the engine's own ports
// (clients named "kv-engine…") are left out so it never hears itself.
struct MidiPortLists {
    MidiBackend backend;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};
[[nodiscard]] MidiPortLists list_midi_ports();

// One open output. Dropping it turns every note off (all-notes-off on the
// sixteen channels) and closes the port once everything sent before, the
// reset included, has gone out (on JACK: waited for, with a bound).
class MidiOutputConnection {
public:
    virtual ~MidiOutputConnection() = default;
    // One complete message; failures are swallowed.
    virtual void send(std::span<const std::uint8_t> bytes) = 0;
};

// Opens the first output port whose name equals `name` byte for byte.
[[nodiscard]] std::expected<std::unique_ptr<MidiOutputConnection>, std::string> open_midi_output(
    std::string_view name);

// One complete input message (system exclusive, timing clock and active
// sensing are dropped before it).
using MidiInputCallback = std::function<void(std::span<const std::uint8_t> bytes)>;

// One open input; dropping it closes the port and, once the destructor
// returns, the callback is never called again.
class MidiInputConnection {
public:
    virtual ~MidiInputConnection() = default;
};

// Opens the first input port whose name equals `name` byte for byte. The
// error text says why it could not ("invalid port" when no port has the name).
[[nodiscard]] std::expected<std::unique_ptr<MidiInputConnection>, std::string> open_midi_input(
    std::string_view name, MidiInputCallback callback);

}  // namespace kv::platform
