// What the dispatcher's track and clip commands need from the server's media
// stores: the length of an uploaded asset, the removal of a clip's prepared
// warp data, and the remount of a copied track's sampler patch.
//
// The sampler mount is filled in by its own subsystem; until it is wired
// into the server context it reports that there is no sampler to mount.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/context/app_state.hpp"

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

// Builds and mounts the sampler patch held in the track's "sampler" property
// on that track's sampler, if it holds one. Dispatcher tasks; takes the
// session lock briefly.
void mount_sampler_patch(const AppState& app, std::string_view track_id);

}  // namespace kv::server
