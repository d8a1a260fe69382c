// The "CAPABILITIES" event: which version and protocol the engine speaks and
// which optional features it offers. Sent to each new /ws client right after
// the snapshot; the stem job re-announces it when the GPU verdict changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/util/version.hpp"

namespace kv::server {

inline constexpr int kProtocolVersion = 4;
using core::kEngineVersion;
// Largest WebSocket frame the server accepts (128 MiB).
inline constexpr std::uint64_t kMaxFrameBytes = 134'217'728;
// Largest WebSocket message the server accepts (192 MiB).
inline constexpr std::uint64_t kMaxMessageBytes = 201'326'592;

// What "stem_gpu" says. Where the inference runtime offers the GPU provider:
// "directml" unless the remembered GPU verdict's status is exactly
// "refused". Where it does not (the CPU library), null whatever the verdict:
// no session can ever run on a GPU there. Then KV_STEM_GPU, the user's
// explicit override, has the last word ("0"/"off" → null, "1"/"on" →
// "directml", anything else leaves it). `verdict_status` is the remembered
// verdict's status, nullopt while nothing is remembered; `env` is the
// variable's value, nullopt when unset or not valid UTF-8.
[[nodiscard]] std::optional<std::string> decide_stem_gpu(bool provider_offered,
                                                         std::optional<std::string_view> verdict_status,
                                                         std::optional<std::string_view> env);

// The event as a JSON object. Reads KV_STEM_GPU and the remembered GPU
// verdict (loading it from its file on the process's first use) on every
// call; whether the runtime offers the GPU provider is decided on the
// process's first call (it opens the runtime's library once) and kept.
[[nodiscard]] nlohmann::json capabilities_event();

// The event built with the given "stem_gpu" value.
[[nodiscard]] nlohmann::json capabilities_event_with(std::optional<std::string> stem_gpu);

}  // namespace kv::server
