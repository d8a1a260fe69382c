// JSON forms of a clip and of what it contains: notes, controller points, the
// warp object and its markers. The same clip object goes into the snapshot's
// "clips" and into the "clip" of every single-clip event; the note,
// controller-point and warp objects are also the forms the front end sends
// back in commands. Callers build these while holding the session lock; they
// never fail.
#pragma once

#include <nlohmann/json.hpp>
#include <span>

#include "core/session/records.hpp"

namespace kv::core {

[[nodiscard]] nlohmann::json clip_to_json_value(const Clip& clip);
[[nodiscard]] nlohmann::json midi_note_to_json_value(const MidiNote& note);
[[nodiscard]] nlohmann::json midi_notes_to_json_value(std::span<const MidiNote> notes);
[[nodiscard]] nlohmann::json midi_cc_event_to_json_value(const MidiCcEvent& event);
[[nodiscard]] nlohmann::json midi_cc_events_to_json_value(std::span<const MidiCcEvent> events);
[[nodiscard]] nlohmann::json warp_marker_to_json_value(const WarpMarker& marker);
[[nodiscard]] nlohmann::json warp_info_to_json_value(const WarpInfo& warp);

}  // namespace kv::core
