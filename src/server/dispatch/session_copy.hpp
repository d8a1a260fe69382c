// The session as a "SNAPSHOT" shows it, copied under the session lock, so
// that the text is written after the lock is released, wherever the caller
// likes (for long clips the copy takes a tenth of the text's time).
#pragma once

#include <string>

#include "core/session/records.hpp"
#include "core/session/session_json.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

struct SessionCopy {
    core::EngineState state;
    core::PluginHostingFeatures hosting;
};

// The state after sync_transport_position, copied under the session lock;
// the lock is held for the copy only. A client subscribed to the events
// before the copy receives every change applied after it as an event. Any
// non-real-time thread.
[[nodiscard]] SessionCopy copy_session(const AppState& app);

// The full "SNAPSHOT" event of a copy as text; takes no lock.
[[nodiscard]] std::string snapshot_event_text(const SessionCopy& copy);

}  // namespace kv::server
