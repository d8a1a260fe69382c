// The whole-session JSON forms: the "SNAPSHOT" event, the transport object and
// "TRANSPORT_CHANGED", the plug-in hosting object, the tempo-point list and
// the marker object. Track and clip objects come from track_json.hpp and
// clip_json.hpp.
//
// Builders take the state read-only while the caller holds the session lock;
// every value is a copy, so the caller turns it into text (write_json) after
// releasing the lock. Nothing here fails. Keys come out in byte order, f64
// fields as floats even when whole (0.0), non-finite numbers as null.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "core/session/records.hpp"
#include "core/tempo/tempo_map.hpp"
#include "core/util/version.hpp"

namespace kv::core {

// Which plug-in formats and hosts this engine offers. `asio` says whether the
// low-latency audio host exists; the device layer reports it.
struct PluginHostingFeatures {
    bool asio = true;
    bool clap = true;
    bool vst3 = true;
};

[[nodiscard]] nlohmann::json plugin_hosting_features_json(PluginHostingFeatures features = {});

[[nodiscard]] nlohmann::json build_snapshot_json(const EngineState& state,
                                                 PluginHostingFeatures hosting = {});

// The same event written straight to text, byte for byte what
// write_json(build_snapshot_json(...)) gives, without building the value
// tree: for a large session this is many times faster, so a caller holds the
// session lock for less time by writing the text under the lock than by
// building the value there. Allocates; caller holds the session lock.
[[nodiscard]] std::string write_snapshot_text(const EngineState& state,
                                              PluginHostingFeatures hosting = {});
void append_snapshot_text(std::string& out, const EngineState& state,
                          PluginHostingFeatures hosting = {});

[[nodiscard]] nlohmann::json transport_to_json(const TransportState& transport);

[[nodiscard]] nlohmann::json build_transport_changed_event(const EngineState& state,
                                                           bool position_changed);

[[nodiscard]] nlohmann::json tempo_points_to_json_value(std::span<const NamedTempoPoint> points);

[[nodiscard]] nlohmann::json marker_to_json_value(const Marker& marker);

}  // namespace kv::core
