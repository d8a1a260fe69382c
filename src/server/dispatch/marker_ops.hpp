// The marker rules shared by the marker arms and their tests. Callers hold
// the session lock.
#pragma once

#include <vector>

#include "core/session/records.hpp"
#include "server/wire/marker_commands.hpp"

namespace kv::server {

// Appends the marker ADD_MARKER describes: a generated "mkr_<n>" id and
// "Marker <n>" name when none is given, a range end only for "cycle"
// markers, a colour only when it is not blank, the position raised to 0.
void add_marker(core::EngineState& state, action::AddMarker cmd);

// Orders markers by position; equal positions keep their order.
void sort_markers(std::vector<core::Marker>& markers);

}  // namespace kv::server
