#include "server/jobs/output_watchdog.hpp"

namespace kv::server {

void arm_output_watchdog(const AppState& /*app*/) {
    // No watch runs yet: the devices stay held, which is the safe side.
}

}  // namespace kv::server
