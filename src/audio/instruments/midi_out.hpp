// The MIDI output thread "kv-midi-out" and its two channels: short messages
// (bounded, filled by the audio thread and the server without blocking) and
// port control requests (unbounded, from the server).
#pragma once

#include <cstdint>

#include "core/channel/bounded.hpp"
#include "core/channel/unbounded.hpp"

namespace kv::audio {

inline constexpr std::size_t kMidiOutMessageCapacity = 8192;

// One short MIDI message, packed into one 64-bit word (8 bytes); the field
// layout comes with MIDI output.
struct MidiOutMessage {
    std::uint64_t packed = 0;
};

// One port control request (open a port, send system exclusive); its kinds
// come with MIDI output.
struct MidiOutControl {};

// Body of "kv-midi-out": waits on both channels until both senders are gone
// (in the engine: for the rest of the process's life). Own thread only.
void run_midi_out_thread(kv::core::BoundedReceiver<MidiOutMessage> messages,
                         kv::core::UnboundedReceiver<MidiOutControl> control);

}  // namespace kv::audio
