// Checks a path text before it reaches the file system. The operating system
// reads a path up to its first NUL, so a path that holds one (JSON can carry
// "\u0000") would silently name a different file: such paths are refused.
//
// Pure functions; any thread.
#pragma once

#include <string_view>

#include "core/util/result.hpp"

namespace kv::core {

// Error "path contains a NUL character" when `path` holds one.
[[nodiscard]] Status check_path_text(std::string_view path);

}  // namespace kv::core
