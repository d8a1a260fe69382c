// Reading environment variables the way the engine treats them: a value that
// is not valid UTF-8 counts as unset.
#pragma once

#include <optional>
#include <string>

namespace kv::core {

// The variable's value; nullopt when unset or not valid UTF-8. Any thread.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

}  // namespace kv::core
