// The command kinds' fixed texts and reader groups as compile-time tables,
// for the envelope and for the code that declares readers (the schemas take
// their expectation names from here). Wider than engine_action.hpp: include
// it only where the texts are needed at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/wire/engine_action.hpp"

namespace kv::server {

// Which group of readers reads a kind (see engine_action_kinds.inc).
enum class ActionReaderGroup : std::uint8_t {
    None,     // no fields: the envelope reads the bare kind
    Transport,
    Track,
    Arrangement,
    Clip,
    Marker,
    Warp,
    Session,  // tempo, loop, track list, mixer and device commands
    DrumSynth,        // drum kit, synth engine and its wind input
    OrchestraDevice,  // orchestra, tuning, sample rate, plug-in quarantine
    PluginHost,       // hosted plug-in instances
    Send,             // sends and per-track settings
    TrackRouting,     // VCA, input sources, track documents, direct outputs
    TrackMidi,        // track instrument, outputs and MIDI settings
    // Monitoring, control room, monitor correction and session launch.
    Monitoring,
    PluginEditor,  // plug-in parameters and editor windows
    LiveNote,      // live notes, MIDI ownership and live input
    SoundParam,    // synth and effect parameters, EQ, rhythm patch, guitar rig
    Scene,         // scenes and session clips
    SwitchChain,   // session switches, effect settings and chain orders
    Trigger,       // instrument triggers and parameters, folder listing
    DeviceTap,     // MIDI ports, taps, measurement and assets
    AudioJob,      // clip analysis, stem and pitch jobs
    HostScan,      // plug-in scans
};

namespace detail {
inline constexpr std::string_view action_kind_tags[] = {
#define KV_ENGINE_ACTION_KIND(name, tag, group) tag,
#include "server/wire/engine_action_kinds.inc"
#undef KV_ENGINE_ACTION_KIND
    "",
};
inline constexpr std::string_view action_kind_names[] = {
#define KV_ENGINE_ACTION_KIND(name, tag, group) #name,
#include "server/wire/engine_action_kinds.inc"
#undef KV_ENGINE_ACTION_KIND
    "Unknown",
};
inline constexpr ActionReaderGroup action_kind_groups[] = {
#define KV_ENGINE_ACTION_KIND(name, tag, group) ActionReaderGroup::group,
#include "server/wire/engine_action_kinds.inc"
#undef KV_ENGINE_ACTION_KIND
    ActionReaderGroup::None,
};
static_assert(std::size(action_kind_tags) == engine_action_kind_count);
static_assert(std::size(action_kind_names) == engine_action_kind_count);
static_assert(std::size(action_kind_groups) == engine_action_kind_count);
}  // namespace detail

[[nodiscard]] constexpr std::string_view action_kind_tag(EngineActionKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < engine_action_kind_count ? detail::action_kind_tags[i] : std::string_view{};
}
[[nodiscard]] constexpr std::string_view action_kind_name(EngineActionKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < engine_action_kind_count ? detail::action_kind_names[i] : std::string_view{};
}
[[nodiscard]] constexpr ActionReaderGroup action_reader_group(EngineActionKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < engine_action_kind_count ? detail::action_kind_groups[i] : ActionReaderGroup::None;
}

}  // namespace kv::server
