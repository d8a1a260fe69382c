// What the engine reads from its command line and lifetime variables:
// whether it runs as the probe child, and which lifetime watches to start.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv::engine {

// The probe child's job: one plug-in path and its format ("CLAP", "VST3" or
// the caller's text).
struct ProbeRequest {
    std::string path;
    std::string format;

    bool operator==(const ProbeRequest&) const = default;
};

// Reads the arguments after the program name. "--scan-plugin" takes the next
// argument as the plug-in path, "--format" the next as the format; an option
// that is last takes nothing; a later occurrence replaces an earlier one;
// everything else is ignored. nullopt: run as the engine.
[[nodiscard]] std::optional<ProbeRequest> parse_command_line(std::span<const std::string> args);

// The format for a probe: `given` when present and non-empty, else "CLAP"
// when the path ends in ".clap" (ASCII case ignored), else "VST3".
[[nodiscard]] std::string probe_format(std::string_view path, const std::optional<std::string>& given);

// KV_PARENT_PID: white space trimmed, optional leading '+', then decimal
// digits forming an unsigned 32-bit number. nullopt (no parent watch) for
// unset, empty, negative, non-decimal or too large values.
[[nodiscard]] std::optional<std::uint32_t> parse_parent_pid(const char* value);

// KV_LIFETIME_STDIN: the watch runs only for exactly "1".
[[nodiscard]] bool lifetime_stdin_requested(const char* value);

}  // namespace kv::engine
