// The event pump's plug-in host step: every report text of the host thread
// is forwarded to the clients; loads and unloads first bring the session in
// line (the track's plug-in list, its effect order and insert layout, its
// instrument) and announce the track.
#pragma once

#include <string>
#include <vector>

#include "audio/engine/audio_command.hpp"

namespace kv::core {
struct SessionState;
}

namespace kv::engine {

// What one report changes: the texts to send before the report itself, in
// order. Sends the insert layout or the instrument flag to the audio side;
// wakes the schedule builder after an instrument report. Takes the session
// lock briefly; never waits otherwise.
[[nodiscard]] std::vector<std::string> apply_plugin_host_report(kv::core::SessionState& session,
                                                                const kv::audio::AudioCommandSenders& commands,
                                                                const std::string& text);

}  // namespace kv::engine
