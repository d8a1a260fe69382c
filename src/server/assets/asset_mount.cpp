#include "server/assets/asset_mount.hpp"

#include <algorithm>
#include <cmath>

#include "core/log/log.hpp"
#include "core/session/clip_json.hpp"
#include "core/tempo/tempo_map.hpp"
#include "core/util/json_writer.hpp"
#include "server/assets/asset_cache.hpp"
#include "server/assets/asset_table.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/sampler_mounts.hpp"

namespace kv::server {
namespace {

spdlog::logger& asset_mount_log() { return core::logger(core::LogTarget::ServerRoutes); }

// A clip added before its audio arrived carries no length yet.
constexpr double kUnsetLengthBeats = 1e-6;

}  // namespace

std::string_view hash_prefix(std::string_view text, std::size_t count) noexcept {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U) ++i;
    }
    return text.substr(0, i);
}

void mount_uploaded_asset(const AppState& app, std::string hash, std::uint16_t channels, std::uint32_t sample_rate,
                          std::vector<float> samples) {
    // 1.-2. The shared record, into the table.
    audio::SharedDecodedAudio audio = audio::make_decoded_audio(std::move(samples), sample_rate, channels);
    const double duration_secs = audio::decoded_duration_secs(*audio);
    insert_asset(*app.assets, hash, audio);

    // 3. The disk copy, in the background; a write skipped while every
    // heavy-job slot is busy is silent, a hash that can name no file is
    // logged below.
    (void)persist_decoded_asset(hash, audio);

    // 4.
    asset_mount_log().info("Asset {} stored: {}ch {}Hz {}f ({:.2f}s)", hash_prefix(hash), channels, sample_rate, audio->frames,
               duration_secs);
    // Such an asset is gone after a restart, and the front end must upload
    // it again: say so once.
    if (!is_storable_asset_hash(hash)) {
        asset_mount_log().info(
            "Asset {}: kept in memory only — its hash cannot name a cache file (1 to 128 letters, digits, '-' and '_')",
            hash_prefix(hash));
    }

    // 5.-6. Lengths for clips that waited for this asset, and copies of
    // every clip that uses it, in one critical section.
    std::vector<core::Clip> copies;
    {
        std::lock_guard lock(app.engine_state->mutex);
        core::EngineState& state = app.engine_state->state;
        const double bpm = core::played_tempo_bpm(state.transport.bpm);
        const double beats = std::max(bpm * duration_secs / 60.0, 0.0);
        for (core::Clip& clip : state.clips) {
            if (!clip.asset_hash || *clip.asset_hash != hash) continue;
            if (clip.length_beats <= kUnsetLengthBeats) clip.length_beats = beats;
            copies.push_back(clip);
        }
    }

    // Sampler patches and drum samples whose zones may have waited for this
    // asset, mounted before the clients hear of it.
    remount_track_samplers(app);
    remount_drum_samples(app);

    // 7.-8. Announced to every client.
    for (const core::Clip& clip : copies) {
        (void)app.event_tx.send(make_event_text(
            core::write_json(nlohmann::json{{"event", "CLIP_CHANGED"}, {"clip", core::clip_to_json_value(clip)}})));
    }
    nlohmann::json ready{{"event", "ASSET_READY"}, {"asset_hash", hash}, {"detected_bpm", nullptr}};
    ready["duration_secs"] = std::isfinite(duration_secs) ? nlohmann::json(duration_secs) : nlohmann::json(nullptr);
    (void)app.event_tx.send(make_event_text(core::write_json(ready)));

    // 9. Warped clips that use the asset get their stretch schedules rebuilt.
    request_schedule_rebuild(app, kDirtyWarp);

}

}  // namespace kv::server
