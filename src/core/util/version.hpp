// The engine's version texts, in one place.
#pragma once

#include <string_view>

namespace kv::core {

// Announced at start-up, in /health, "CAPABILITIES" and quarantine entries.
inline constexpr std::string_view kEngineVersion = "0.5.1";

// What every "SNAPSHOT" reports as "engine_version"; the front end compares
// it with its own protocol version, so it does not follow the banner.
inline constexpr std::string_view kSnapshotEngineVersion = "0.5.0";

}  // namespace kv::core
