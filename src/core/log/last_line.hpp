// The exit path's last line of the log output.
#pragma once

#include <string_view>

#include "core/log/log.hpp"

namespace kv::core {

// Writes `text` at INFO for `target` (when its filter lets INFO through) as
// the process's last line: whatever any thread logs afterwards is dropped.
// For the exit path, whose line must end the output.
void log_last_line(LogTarget target, std::string_view text);

}  // namespace kv::core
