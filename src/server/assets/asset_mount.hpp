// Turning a finished upload into a live asset: into the asset table, onto
// the decoded-asset cache in the background (or, for a hash that cannot name
// a cache file, one INFO line saying it lives in memory only), lengths for
// the clips that waited for it, "CLIP_CHANGED" and "ASSET_READY" to every
// client, and a warp-schedule rebuild. Runs on the blocking thread of the
// frame that completed the upload; takes each lock briefly and never two at
// once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/context/app_state.hpp"

namespace kv::server {

// The first `count` characters (UTF-8 code points) of `text`, as log lines
// show asset hashes.
[[nodiscard]] std::string_view hash_prefix(std::string_view text, std::size_t count = 12) noexcept;

// Mounts the samples (moved in, never copied) under `hash`. The channel
// count and rate are logged as passed; the stored record turns 0 into 1.
// Never fails. Non-real-time thread; allocates, locks, sends events.
void mount_uploaded_asset(const AppState& app, std::string hash, std::uint16_t channels,
                          std::uint32_t sample_rate, std::vector<float> samples);

}  // namespace kv::server
