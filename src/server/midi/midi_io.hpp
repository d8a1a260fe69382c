// What the server keeps of MIDI ports: the two channels to "kv-midi-out",
// the registry of output ports it has asked that thread to open (output id
// to port index; it only grows), and the input side's settings and open
// connections. Shared by every copy of AppState through one pointer.
//
// Lock order: never two of these locks together, and none of them together
// with the session lock, except where a function says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <string>
#include <string_view>

#include "audio/instruments/midi_out.hpp"
#include "core/channel/bounded.hpp"
#include "core/channel/unbounded.hpp"
#include "core/instruments/live_input_targets.hpp"
#include "platform/midi_ports.hpp"

namespace kv::server {

struct MidiInputPortState;  // server/midi/midi_input.hpp
struct LiveInputSnapshot;   // server/midi/live_input_snapshot.hpp

// One input message as the port callback hands it to the worker.
struct MidiInputMessage {
    double arrival_ms = 0.0;  // engine clock
    std::uint32_t port_serial = 0;
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
};

inline constexpr std::size_t kMidiInputQueueCapacity = 16384;

struct MidiIo {
    // Unconnected until the engine hands the thread's channels over: every
    // send is then refused and dropped.
    core::UnboundedSender<audio::MidiOutControl> control{};
    audio::MidiOutSender messages{};

    std::mutex out_ports_mutex;
    std::map<std::string, std::uint16_t, std::less<>> out_ports;  // guarded by out_ports_mutex

    // Input settings (SET_MIDI_OWNERSHIP, SET_MIDI_INPUT) and open-failure times.
    std::mutex settings_mutex;
    bool owned_by_engine = false;                       // guarded by settings_mutex
    std::set<std::string, std::less<>> disabled_inputs;  // guarded by settings_mutex
    std::map<std::string, std::uint64_t, std::less<>> input_failures;  // guarded by settings_mutex

    // Open inputs by port name; dropping a connection closes the port.
    std::mutex inputs_mutex;
    std::map<std::string, std::unique_ptr<platform::MidiInputConnection>, std::less<>> inputs;  // guarded
    std::map<std::string, std::shared_ptr<MidiInputPortState>, std::less<>> input_states;       // guarded

    std::uint32_t next_serial = 1;  // guarded by inputs_mutex

    // The callbacks' channel to the "kv-midi-in" worker, made when the
    // first input opens; the counter of messages and commands the input
    // path could not queue.
    std::once_flag worker_started;
    core::BoundedSender<MidiInputMessage> input_tx{};
    std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);

    // The live-input table, replaced whole; the current articulations.
    std::mutex live_mutex;
    std::shared_ptr<const std::vector<core::LiveInputTarget>> live_targets =
        std::make_shared<const std::vector<core::LiveInputTarget>>();  // guarded by live_mutex
    core::CurrentArticulations articulations;                          // guarded by live_mutex

    // What the worker reads instead of the session: replaced whole by one
    // publisher at a time (publish_mutex, taken before the session lock),
    // read under snapshot_mutex, which guards only the pointer.
    std::mutex publish_mutex;
    std::mutex snapshot_mutex;
    std::shared_ptr<const LiveInputSnapshot> live_snapshot;  // guarded by snapshot_mutex
    std::atomic<bool> live_input_running{false};             // set once the worker starts

    std::atomic<bool> warned_no_backend{false};
};

// The index of `output_id`, registering it (and asking the thread to open
// it) the first time. Takes out_ports_mutex.
std::uint16_t register_midi_output(MidiIo& io, std::string_view output_id);

// The index of a registered output id. Takes out_ports_mutex.
[[nodiscard]] std::optional<std::uint16_t> midi_output_index(MidiIo& io, std::string_view output_id);

}  // namespace kv::server
