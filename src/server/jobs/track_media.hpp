// What the dispatcher's track and clip commands need from the server's media
// stores: the length of an uploaded asset, the removal of a clip's prepared
// warp data, and the remount of a copied track's sampler patch (the mounts
// themselves are in sampler_mounts.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/context/app_state.hpp"
#include "server/jobs/sampler_mounts.hpp"

namespace kv::server {

struct AssetDuration {
    std::uint64_t frames = 0;
    std::uint32_t sample_rate = 0;
};

// The decoded length of the uploaded asset with this hash, or none when it is
// not (yet) uploaded. Takes the asset store's lock only; the caller must not
// hold the session lock.
[[nodiscard]] std::optional<AssetDuration> uploaded_asset_duration(const AppState& app, std::string_view hash);

// Drops the offline warp renders of these clips, so a removed, re-added or
// relinked clip never plays a stale render. Takes the render map's lock only.
void forget_warped_clips(const AppState& app, std::span<const std::string> clip_ids);


}  // namespace kv::server
