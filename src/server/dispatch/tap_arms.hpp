// The analysis-tap commands' server side beyond their arms: the clean-up
// the last /ws client's departure runs.
#pragma once

#include "server/context/app_state.hpp"

namespace kv::server {

// Takes every viz, bass and harm tap out of the registry and sends their
// detach commands (a refused detach is counted and dropped: the registry
// no longer names the tap, and the strip keeps feeding nobody until the
// track's next mount replaces it). Any non-real-time thread; never waits.
void remove_client_taps(const AppState& app);

}  // namespace kv::server
