// JSON forms of a clip and of what it contains: notes, controller points, the
// warp object and its markers. The same clip object goes into the snapshot's
// "clips" and into the "clip" of every single-clip event; the note,
// controller-point and warp objects are also the forms the front end sends
// back in commands. Callers build these while holding the session lock; they
// never fail.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "core/session/records.hpp"

namespace kv::core {

[[nodiscard]] nlohmann::json clip_to_json_value(const Clip& clip);

// The text of a single-clip event, {"clip":<the clip>,"event":<event>}: the
// bytes of writing that object with core::write_json, written directly into
// one buffer instead of through a value tree. A clip may hold tens of
// thousands of notes, and the tree costs a map per note while the caller
// holds the session lock, which every other command and every new client's
// snapshot then wait for. `event` is a plain ASCII name.
[[nodiscard]] std::string clip_event_text(std::string_view event, const Clip& clip);
[[nodiscard]] nlohmann::json midi_note_to_json_value(const MidiNote& note);
[[nodiscard]] nlohmann::json midi_notes_to_json_value(std::span<const MidiNote> notes);
[[nodiscard]] nlohmann::json midi_cc_event_to_json_value(const MidiCcEvent& event);
[[nodiscard]] nlohmann::json midi_cc_events_to_json_value(std::span<const MidiCcEvent> events);
[[nodiscard]] nlohmann::json warp_marker_to_json_value(const WarpMarker& marker);
[[nodiscard]] nlohmann::json warp_info_to_json_value(const WarpInfo& warp);

}  // namespace kv::core
