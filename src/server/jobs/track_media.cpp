/*
 * Looks up an uploaded asset's length and erases clips' finished warp renders, each under its own
 * store's lock.
 */
#include "server/jobs/track_media.hpp"

#include "server/assets/asset_table.hpp"

namespace kv::server {

std::optional<AssetDuration> uploaded_asset_duration(const AppState& app, std::string_view hash) {
    const audio::SharedDecodedAudio audio = find_asset(*app.assets, hash);
    if (!audio) return std::nullopt;
    return AssetDuration{audio->frames, audio->sample_rate};
}

void forget_warped_clips(const AppState& app, std::span<const std::string> clip_ids) {
    std::lock_guard lock(app.clip_renders->mutex);
    // Render audio is held by shared pointer, so erasing drops just the map's reference.
    for (const std::string& id : clip_ids) app.clip_renders->value.erase(id);
}

}  // namespace kv::server
