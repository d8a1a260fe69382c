/*
 * Rebuilds the whole set of clip players and sends it off as one install command. A run reloads
 * audio from disk, copies the session state under its lock, and from then on works on that copy.
 * Each copied clip has its buffer chosen, is turned into a player and may get a live stretcher;
 * frozen tracks then add players of their own. Memory kept between runs holds the last asset each
 * clip played and the live-warp reason last announced for it.
 */
#include "server/jobs/clip_players_job.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/engine/owned.hpp"
#include "audio/mixer/clips/clip_playback.hpp"
#include "audio/mixer/clips/clip_stretch_engine.hpp"
#include "core/log/log.hpp"
#include "core/session/session_state.hpp"
#include "core/tempo/tempo_map.hpp"
#include "core/util/convert.hpp"
#include "server/assets/asset_cache.hpp"
#include "server/assets/asset_mount.hpp"
#include "server/assets/asset_table.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/schedule_builder.hpp"

namespace kv::server {
namespace {

spdlog::logger& clip_players_job_log() { return core::logger(core::LogTarget::Server); }

using RenderMap = std::unordered_map<std::string, audio::SharedDecodedAudio>;

struct FrozenTrack {
    std::string track_id;
    std::string render_id;
};

// What the job reads of the session in one critical section.
struct ClipSnapshot {
    std::uint32_t sample_rate = 48000;
    double tempo = 120.0;
    core::TempoMap map;
    std::vector<FrozenTrack> frozen;
    std::vector<WarpClipSource> clips;
};

// The caller must hold the session lock, because this walks the live tracks. The returned ids are
// copies and stay usable after the lock is released.
std::vector<FrozenTrack> frozen_tracks(const core::EngineState& st) {
    std::vector<FrozenTrack> out;
    for (const core::Track& t : st.tracks) {
        if (auto id = frozen_render_id(t)) out.push_back({t.id, std::move(*id)});
    }
    return out;
}

// Audio that a restart left on the disk cache only is read back into the
// asset store before the players are chosen. Disk reads hold no lock.
void reload_missing_assets(const AppState& app) {
    std::vector<std::string> hashes;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const core::EngineState& st = app.engine_state->state;
        // `at` is the position next_warp_clip continues from, so it has to live outside the loop.
        std::size_t at = 0;
        while (auto c = next_warp_clip(st.clips, at)) hashes.push_back(std::move(c->asset_hash));
        for (FrozenTrack& f : frozen_tracks(st)) hashes.push_back(std::move(f.render_id));
    }
    std::erase_if(hashes, [&](const std::string& h) { return find_asset(*app.assets, h) != nullptr; });
    // std::unique removes only neighbouring duplicates, so the sort must come first. Hashes {b, a,
    // b} become {a, b, b} and then {a, b}; unsorted, an asset shared by two clips could be loaded
    // twice.
    std::ranges::sort(hashes);
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    for (const std::string& h : hashes) {
        audio::SharedDecodedAudio audio = load_engine_asset(h);
        if (!audio) continue;
        clip_players_job_log().info("Asset {} reloaded from disk cache (survived restart)", hash_prefix(h));
        insert_asset(*app.assets, h, std::move(audio));
    }
}

ClipSnapshot take_snapshot(const AppState& app) {
    ClipSnapshot s;
    // This is a second, separate locking, so the session may have changed since the hashes were
    // gathered. A clip that arrived in between may still lack its audio in the store.
    std::lock_guard lock(app.engine_state->mutex);
    const core::EngineState& st = app.engine_state->state;
    // A rate below 8000, zero included, is replaced: 7999 becomes 48000, while 8000 is kept.
    // live_warp compares source rates with this corrected value.
    s.sample_rate = st.sample_rate < 8000 ? 48000U : st.sample_rate;
    s.tempo = core::played_tempo_bpm(st.transport.bpm);
    s.map = core::build_tempo_map(st.tempo_points, s.tempo);
    s.frozen = frozen_tracks(st);
    std::size_t at = 0;
    while (auto c = next_warp_clip(st.clips, at)) s.clips.push_back(std::move(*c));
    return s;
}

// The audio a clip plays: the engine's offline render of it, else its own
// asset, else its warp source, else the asset it played last (held until the
// replacement arrives). While warp is bypassed the warp source comes first.
// `live_ok` says whether live warping may follow the choice.
struct ChosenAudio {
    audio::SharedDecodedAudio audio;
    bool live_ok = false;
};

// The caller holds the lock on `memory`, which is both read and written here.
ChosenAudio choose_audio(const AppState& app, const WarpClipSource& clip, const RenderMap& renders, bool bypass,
                         ClipPlayerMemory& memory) {
    auto warp_source = [&]() -> audio::SharedDecodedAudio {
        if (!clip.source_asset_hash) return nullptr;
        return find_asset(*app.assets, *clip.source_asset_hash);
    };
    if (bypass) {
        if (auto source = warp_source()) return {std::move(source), false};
    }
    // An entry with a null buffer counts as no render, and the choice moves on to the clip's own
    // asset.
    if (const auto r = renders.find(clip.id); r != renders.end() && r->second) return {r->second, false};
    if (auto own = find_asset(*app.assets, clip.asset_hash)) {
        // Only the clip's own asset is remembered, not a render or a warp source, so the held
        // fallback below can only return to audio the clip itself once named.
        memory.last_asset[clip.id] = clip.asset_hash;
        return {std::move(own), true};
    }
    // Under bypass the warp source was already looked up at the top, so it isn't tried again.
    if (!bypass) {
        if (auto source = warp_source()) {
            clip_players_job_log().debug("Clip {} asset {} not uploaded yet — playing its warp source", clip.id,
                        hash_prefix(clip.asset_hash));
            return {std::move(source), true};
        }
    }
    const auto held = memory.last_asset.find(clip.id);
    // An entry equal to the current hash would only repeat the lookup that just failed. If a clip
    // played A and now names B, which isn't stored yet, the entry is still A and A keeps playing;
    // once B is found, the entry becomes B.
    if (held != memory.last_asset.end() && held->second != clip.asset_hash) {
        if (auto audio = find_asset(*app.assets, held->second)) {
            clip_players_job_log().debug("Clip {} asset {} not uploaded yet — holding {}", clip.id, hash_prefix(clip.asset_hash),
                        hash_prefix(held->second));
            return {std::move(audio), true};
        }
    }
    return {};
}

// A clip's live warp: the stretcher it plays through, or the reason it
// cannot have one (neither when the clip asks for none or has no usable map).
struct LiveWarp {
    std::unique_ptr<audio::ClipStretcher> stretcher;
    std::optional<std::string_view> reason;
};

LiveWarp live_warp(const AppState& app, const WarpClipSource& clip, const ClipSnapshot& snap) {
    if (!clip.source_asset_hash || !clip.warp_realtime) return {};
    const audio::SharedDecodedAudio source = find_asset(*app.assets, *clip.source_asset_hash);
    if (!source) return {nullptr, kWarpNoSource};
    if (source->sample_rate != snap.sample_rate) return {nullptr, kWarpRateMismatch};
    auto segments = live_warp_segments(clip, audio::decoded_duration_secs(*source), snap.map, snap.sample_rate);
    if (!segments) return {nullptr, segments.error()};
    // No segments is not a failure: the clip gets neither stretcher nor reason, which also clears
    // a reason stored earlier.
    if (segments->empty()) return {};
    auto stretcher = audio::build_clip_stretcher(*source, *segments);
    audio::set_clip_stretcher_pitch(*stretcher, live_warp_pitch(clip.semitones));
    return {std::move(stretcher), std::nullopt};
}

// Announces a reason only when it differs from the one stored for that clip, so repeated runs stay
// quiet. A status without a reason erases the entry, so the same reason is announced again if it
// comes back later. The caller holds the lock on `memory`.
void report_live_reasons(const AppState& app, ClipPlayerMemory& memory,
                         const std::vector<std::pair<std::string, std::optional<std::string_view>>>& statuses) {
    for (const auto& [clip_id, reason] : statuses) {
        const auto stored = memory.live_reasons.find(clip_id);
        if (!reason) {
            if (stored != memory.live_reasons.end()) memory.live_reasons.erase(stored);
            continue;
        }
        if (stored != memory.live_reasons.end() && stored->second == *reason) continue;
        memory.live_reasons[clip_id] = std::string(*reason);
        clip_players_job_log().warn("Live warp unavailable for clip {}: {}", clip_id, *reason);
        broadcast_event(app, nlohmann::json{{"event", "WARP_LIVE_UNAVAILABLE"},
                                            {"clip_id", clip_id},
                                            {"reason", std::string(*reason)}});
    }
}

}  // namespace

double live_warp_pitch(double semitones) noexcept {
    // 12 semitones give 2, and 36 give 8, which is clamped to 4. A value so large that exp2
    // overflows, such as 20000, ends at 1 and not at 4; one that underflows to zero also gives 1.
    const double f = std::isfinite(semitones) ? std::exp2(semitones / 12.0) : 1.0;
    return std::isfinite(f) && f > 0.0 ? std::clamp(f, 0.25, 4.0) : 1.0;
}

audio::AudioClipPlayer clip_player_for(const WarpClipSource& clip, audio::SharedDecodedAudio audio,
                                       const core::TempoMap& map) {
    audio::AudioClipPlayer p;
    p.track_id = clip.track_id;
    p.clip_key = std::hash<std::string>{}(clip.id);
    p.source = std::move(audio);
    p.start_beats = clip.start_beats;
    p.length_beats = clip.length_beats;
    p.rate = 1.0;
    p.source_offset_secs = clip.source_offset_sec;
    p.start_secs = core::beats_to_seconds(map, clip.start_beats);
    // Both ends go through the map because the tempo may change inside the clip. At a constant 120
    // bpm, start 4 and length 8 run from 2 s to 6 s, so 4 s; if the tempo drops to 60 at beat 8,
    // the same clip lasts 6 s. A negative length becomes zero.
    p.length_secs = std::max(0.0, core::beats_to_seconds(map, clip.start_beats + clip.length_beats) - p.start_secs);
    p.fade_in_secs = clip.fade_in;
    p.fade_out_secs = clip.fade_out;
    // The session keeps a clip gain as sent; one past the 32-bit range
    // would make every sample of the clip, and of the master, non-finite.
    p.gain = core::to_f32(clip.gain);
    if (!std::isfinite(p.gain)) {
        clip_players_job_log().warn("Clip {} has a gain that is not finite as a 32-bit gain; it plays silent", clip.id);
        p.gain = 0.0F;
    }
    p.fade_in_bend = clip.fade_in_bend;
    p.fade_out_bend = clip.fade_out_bend;
    audio::normalise_clip_player(p);
    return p;
}

void rebuild_clip_players(const AppState& app) {
    // Taken before any state is read, so the number is never newer than the data built under it.
    // The same number goes to install_schedule at the end.
    const std::uint64_t build = begin_schedule_build(ScheduleSlot::ClipPlayers);
    reload_missing_assets(app);
    const ClipSnapshot snap = take_snapshot(app);

    auto list = audio::make_owned<audio::ClipPlayerList>();
    list->players.reserve(snap.clips.size() + snap.frozen.size());
    std::vector<std::pair<std::string, std::optional<std::string_view>>> statuses;

    RenderMap renders;
    {
        // The map is copied so that this lock is released before the memory lock is taken; the two
        // are never held together here.
        std::lock_guard lock(app.clip_renders->mutex);
        renders = app.clip_renders->value;
    }
    // Read once, so every clip of this run is chosen under the same setting.
    const bool bypass = app.warp_bypass->load(std::memory_order_acquire);
    std::lock_guard lock(app.clip_player_memory->mutex);
    ClipPlayerMemory& memory = app.clip_player_memory->value;
    for (const WarpClipSource& clip : snap.clips) {
        ChosenAudio chosen = choose_audio(app, clip, renders, bypass, memory);
        // A clip skipped here adds no status either, so a reason stored for it stays as it was.
        if (!chosen.audio) continue;
        audio::AudioClipPlayer player = clip_player_for(clip, std::move(chosen.audio), snap.map);
        // Under bypass the status carries no reason, so a stored one is erased and can be
        // announced again after bypass ends.
        LiveWarp live = chosen.live_ok && !bypass ? live_warp(app, clip, snap) : LiveWarp{};
        player.stretcher = std::move(live.stretcher);
        list->players.push_back(std::move(player));
        statuses.emplace_back(clip.id, live.reason);
    }
    for (const FrozenTrack& f : snap.frozen) {
        audio::SharedDecodedAudio render = find_asset(*app.assets, f.render_id);
        if (!render) continue;
        // A frozen track is treated as one clip spanning its render, so it shares clip_player_for
        // with the others. At a constant 120 bpm a 30 s render becomes 60 beats, which convert
        // back to 30 s.
        WarpClipSource whole;
        whole.track_id = f.track_id;
        // The render lasts its seconds whatever the tempo map does there.
        whole.length_beats = core::seconds_to_beats(snap.map, audio::decoded_duration_secs(*render));
        whole.gain = 1.0;
        list->players.push_back(clip_player_for(whole, std::move(render), snap.map));
    }
    report_live_reasons(app, memory, statuses);
    // Made from the finished list, so it must follow the last push_back and precede the move
    // below.
    auto indices = audio::make_active_clip_storage(*list);
    (void)install_schedule(app, ScheduleSlot::ClipPlayers, build,
                           audio::AudioCommand::InstallClipPlayers{std::move(list), std::move(indices)});
}

}  // namespace kv::server
