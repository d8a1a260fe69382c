// The engine's start-up routine: decides between engine and probe child,
// installs logging, recovers crash markers, builds the shared objects,
// starts the tasks and threads in their fixed order and runs the control
// server.
#pragma once

#include <span>
#include <string>

#include "core/util/result.hpp"
#include "core/util/version.hpp"

namespace boost::asio {
class io_context;
}

namespace kv::engine {

using kv::core::kEngineVersion;

// Runs start-up on the calling thread, with `io` (already run by its worker
// threads) as the runtime for the engine's tasks. `args` are the arguments
// after the program name. Never returns in probe-child mode; in engine mode
// returns only when start-up or the control server fails (an orderly
// shutdown ends the process from the exit task).
[[nodiscard]] kv::core::Status run_engine(boost::asio::io_context& io, std::span<const std::string> args);

}  // namespace kv::engine
