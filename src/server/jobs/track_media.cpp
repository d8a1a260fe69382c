#include "server/jobs/track_media.hpp"

#include "core/log/log.hpp"
#include "core/session/session_state.hpp"
#include "server/assets/asset_table.hpp"

namespace kv::server {

std::optional<AssetDuration> uploaded_asset_duration(const AppState& app, std::string_view hash) {
    const audio::SharedDecodedAudio audio = find_asset(*app.assets, hash);
    if (!audio) return std::nullopt;
    return AssetDuration{audio->frames, audio->sample_rate};
}

void forget_warped_clips(const AppState& app, std::span<const std::string> clip_ids) {
    std::lock_guard lock(app.clip_renders->mutex);
    for (const std::string& id : clip_ids) app.clip_renders->value.erase(id);
}

void mount_sampler_patch(const AppState& app, std::string_view track_id) {
    bool has_patch = false;
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (const core::Track* t = core::find_track(app.engine_state->state, track_id)) {
            has_patch = t->extra.contains("sampler");
        }
    }
    if (has_patch) {
        core::logger(core::LogTarget::ServerRoutes)
            .warn("Sampler patch of track '{}' not mounted: the sampler is not available in this engine yet",
                  track_id);
    }
}

}  // namespace kv::server
