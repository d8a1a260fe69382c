// The MIDI output thread "kv-midi-out" and its two channels: short messages
// (bounded, filled by the audio thread, the server and the MIDI input
// callback without blocking) and port commands (unbounded, from the server:
// open a named port on a numbered slot, send system-exclusive bytes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/channel/bounded.hpp"
#include "core/channel/unbounded.hpp"

namespace kv::platform {
class MidiOutputConnection;
}  // namespace kv::platform

namespace kv::audio {

inline constexpr std::size_t kMidiOutMessageCapacity = 8192;

// One short MIDI message, packed into one 64-bit word (8 bytes): bits 0-15
// the output port, then one byte each for status, data 1, data 2 and the
// message length (1 to 3 bytes). Length 0 carries no message: it only wakes
// the thread to take the port commands waiting for it.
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

// Program change (0xC0..0xCF) and channel pressure (0xD0..0xDF) carry one
// data byte; every other short message two.
[[nodiscard]] constexpr std::uint8_t midi_short_length(std::uint8_t status) noexcept {
    return (status >= 0xC0 && status <= 0xDF) ? 2 : 3;
}

using MidiOutSender = kv::core::BoundedSender<MidiOutMessage>;

// Packs one short message (length from the status) and offers it to the
// thread. False when the channel is full or the thread has gone: the
// message is dropped. Any thread; never blocks, never allocates.
bool send_midi_bytes(const MidiOutSender& tx, std::uint16_t port, std::uint8_t status, std::uint8_t data1,
                     std::uint8_t data2) noexcept;

// One port command.
struct MidiOutControl {
    enum class Kind : std::uint16_t { Open = 0, Sysex = 1 };
    Kind kind = Kind::Open;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> bytes;  // Open: the port name; Sysex: the message bytes
};

// Queues a port command and wakes the thread for it (the thread sleeps on
// the message channel alone). A wake-up refused by a full message channel is
// not needed: the thread is then awake and takes the command before its next
// message. Any thread but the audio thread (the command allocates).
void send_midi_out_control(const kv::core::UnboundedSender<MidiOutControl>& control,
                           const MidiOutSender& messages, MidiOutControl command);

// Opens the output port with exactly this name; null when none can be.
using MidiOutputOpener = std::function<std::unique_ptr<platform::MidiOutputConnection>(std::string_view name)>;

// The system's ports (the platform layer).
[[nodiscard]] MidiOutputOpener system_midi_output_opener();

// Every run from 0xF0 to the next 0xF7 (both included) of `bytes`, in
// order; a 0xF0 inside a run starts it anew, bytes outside runs are skipped.
// Pure.
[[nodiscard]] std::vector<std::vector<std::uint8_t>> sysex_runs(const std::vector<std::uint8_t>& bytes);

// Body of "kv-midi-out": port commands first, then short messages, until
// the message channel has no sender left; it sleeps until a message or a
// wake-up (send_midi_out_control) arrives; then every open port is reset and
// closed. A port slot is filled by its first successful open and kept;
// messages for an empty slot are dropped. Own thread only.
void run_midi_out_thread(kv::core::BoundedReceiver<MidiOutMessage> messages,
                         kv::core::UnboundedReceiver<MidiOutControl> control,
                         MidiOutputOpener opener = system_midi_output_opener());

}  // namespace kv::audio
