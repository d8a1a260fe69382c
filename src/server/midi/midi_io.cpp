/*
 * Hands out MIDI output port numbers: the first request for an id records it and queues an Open
 * message, later ones only look it up.
 */
#include "server/midi/midi_io.hpp"

#include <string>

namespace kv::server {

std::uint16_t register_midi_output(MidiIo& io, std::string_view output_id) {
    std::lock_guard lock(io.out_ports_mutex);
    if (const auto it = io.out_ports.find(output_id); it != io.out_ports.end()) return it->second;
    const auto index = static_cast<std::uint16_t>(io.out_ports.size());
    io.out_ports.emplace(std::string(output_id), index);
    audio::MidiOutControl open{audio::MidiOutControl::Kind::Open, index,
                               std::vector<std::uint8_t>(output_id.begin(), output_id.end())};
    // Still under the lock, so Open messages are queued in the same order as their indexes, 0,
    // then 1, and so on.
    audio::send_midi_out_control(io.control, io.messages, std::move(open));
    return index;
}

std::optional<std::uint16_t> midi_output_index(MidiIo& io, std::string_view output_id) {
    std::lock_guard lock(io.out_ports_mutex);
    if (const auto it = io.out_ports.find(output_id); it != io.out_ports.end()) return it->second;
    return std::nullopt;
}

}  // namespace kv::server
