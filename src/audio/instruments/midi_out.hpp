// The MIDI output thread "kv-midi-out" and its two channels: short messages
// (bounded, filled by the audio thread and the server without blocking) and
// port control requests (unbounded, from the server).
#pragma once

#include <cstdint>

#include "core/channel/bounded.hpp"
#include "core/channel/unbounded.hpp"

namespace kv::audio {

inline constexpr std::size_t kMidiOutMessageCapacity = 8192;

// One short MIDI message, packed into one 64-bit word (8 bytes): bits 0-15
// the output port, then one byte each for status, data 1, data 2 and the
// message length (1 to 3 bytes).
struct MidiOutMessage {
    std::uint64_t packed = 0;
};

[[nodiscard]] constexpr MidiOutMessage make_midi_out_message(std::uint16_t port, std::uint8_t status,
                                                             std::uint8_t data1, std::uint8_t data2,
                                                             std::uint8_t length) noexcept {
    return {static_cast<std::uint64_t>(port) | (static_cast<std::uint64_t>(status) << 16) |
            (static_cast<std::uint64_t>(data1) << 24) | (static_cast<std::uint64_t>(data2) << 32) |
            (static_cast<std::uint64_t>(length) << 40)};
}
[[nodiscard]] constexpr std::uint16_t midi_out_port(MidiOutMessage m) noexcept {
    return static_cast<std::uint16_t>(m.packed & 0xFFFFU);
}
[[nodiscard]] constexpr std::uint8_t midi_out_byte(MidiOutMessage m, int index) noexcept {
    return static_cast<std::uint8_t>((m.packed >> (16 + 8 * index)) & 0xFFU);
}
[[nodiscard]] constexpr std::uint8_t midi_out_length(MidiOutMessage m) noexcept {
    return static_cast<std::uint8_t>((m.packed >> 40) & 0xFFU);
}

// One port control request (open a port, send system exclusive); its kinds
// come with MIDI output.
struct MidiOutControl {};

// Body of "kv-midi-out": waits on both channels until both senders are gone
// (in the engine: for the rest of the process's life). Own thread only.
void run_midi_out_thread(kv::core::BoundedReceiver<MidiOutMessage> messages,
                         kv::core::UnboundedReceiver<MidiOutControl> control);

}  // namespace kv::audio
