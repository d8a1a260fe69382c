// Reading environment variables the way the engine treats them: a value that
// is not valid UTF-8 counts as unset.
#pragma once

#include <optional>
#include <string>

namespace kv::server {

// The variable's value; nullopt when unset or not valid UTF-8. Any thread.
// The same reading as core::env_text, which the libraries below the server
// use.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

}  // namespace kv::server
