/*
 * Forwards to the core reader, so both layers treat variables alike.
 */
#include "server/caps/env_text.hpp"

#include "core/util/env_text.hpp"

namespace kv::server {

std::optional<std::string> env_text(const char* name) { return core::env_text(name); }

}  // namespace kv::server
