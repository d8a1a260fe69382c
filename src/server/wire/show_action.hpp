// An EngineAction as JSON for people: the kind, its wire tag and the record's
// fields (or, for a kind whose fields are not described yet, its payload).
// Used by the kv-wire-read tool and in test failure output; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "server/wire/engine_action.hpp"

namespace kv::server {

[[nodiscard]] nlohmann::json show_engine_action(const EngineAction& action);

}  // namespace kv::server
