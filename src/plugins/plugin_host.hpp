// The requests to the plug-in host thread "kv-plugin-host" (bounded, from
// the server and the audio thread); what leaves the thread is in
// plugin_install.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel/bounded.hpp"

namespace kv::plugins {

inline constexpr std::size_t kPluginHostCommandCapacity = 512;

// The kinds of request to the host thread. The numbers are the contract with
// the thread, which dispatches on them: insert loads come before instrument
// loads.
enum class PluginHostKind : std::uint8_t {
    LoadClapInsert = 0,      // sample_rate, track, instance_id, path, plugin_id
    LoadVst3Insert = 1,      // as LoadClapInsert
    UnloadInsert = 2,        // track, instance_id
    LoadClapInstrument = 3,  // sample_rate, track, path, plugin_id
    LoadVst3Instrument = 4,  // as LoadClapInstrument
    UnloadInstrument = 5,    // track
    GetParams = 6,           // track, instance_id
    SetParam = 7,            // param_id, value, track, instance_id
    SaveState = 8,           // track, instance_id
    LoadState = 9,           // track, instance_id, state
    OpenEditor = 10,         // track, instance_id, owner_window
    CloseEditor = 11,        // track, instance_id
    PinEditor = 12,          // pinned, track, instance_id
    CaptureEditor = 13,      // track, instance_id
    CheckSampleRate = 14,    // sample_rate
    ResetProcessing = 15,    // reset: every instance back to rest before a render (plugin_reset.hpp)
};

struct PluginResetTicket;  // plugin_reset.hpp

// One request to the host thread: its kind and the fields that kind uses
// (the others keep their defaults). Owns its texts and bytes; moved by value
// through the channel.
struct PluginHostCommand {
    PluginHostKind kind = PluginHostKind::CheckSampleRate;
    double sample_rate = 0.0;
    std::string track{};
    std::string instance_id{};
    std::string path{};
    std::string plugin_id{};
    std::uint32_t param_id = 0;
    double value = 0.0;
    std::vector<std::uint8_t> state{};
    std::optional<std::uint64_t> owner_window{};
    bool pinned = false;
    std::shared_ptr<PluginResetTicket> reset{};
};

}  // namespace kv::plugins
