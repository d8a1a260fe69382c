// The open-file limit the engine runs with. The control server holds one
// descriptor per connection besides the engine's own files, devices and
// plug-ins; the usual soft limit of 1024 is low enough that a burst of
// connections could starve the rest of the process.
#pragma once

#include <cstdint>
#include <optional>

namespace kv::engine {

// The soft limit the engine asks for; the hard limit caps it.
inline constexpr std::uint64_t kWantedDescriptorLimit = 65536;

// The soft limit to set given the current soft and hard limits: raised
// towards `wanted` but never above `hard`, and never lowered. nullopt when
// nothing changes.
[[nodiscard]] std::optional<std::uint64_t> raised_descriptor_limit(
    std::uint64_t soft, std::uint64_t hard, std::uint64_t wanted = kWantedDescriptorLimit);

// Raises this process's soft RLIMIT_NOFILE by that rule at start-up and logs
// the outcome. Start-up thread; a failure only logs.
void raise_descriptor_limit();

}  // namespace kv::engine
