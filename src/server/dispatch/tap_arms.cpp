// SET_VIZ_TAP, SET_BASS_TAP, SET_HARM_TAP, SUBSCRIBE_EQ_ANALYSIS,
// SET_HARMONY_MAP and BYPASS_WARP: the analysis taps the front end switches
// on, the engine-wide harmony map and the warp bypass. A tap mount goes
// straight to the general channel; a refused mount registers nothing, so
// the client's next "on" builds a fresh tap, and a refused detach keeps the
// entry, so the next "off" tries again.
// None of these commands sends an event.

#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <utility>

#include "audio/engine/audio_command.hpp"
#include "audio/taps/spatial_tap.hpp"
#include "audio/taps/tap_registry.hpp"
#include "core/log/log.hpp"
#include "core/session/session_state.hpp"
#include "dsp/harm/harmony_map.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/tap_arms.hpp"
#include "server/jobs/clip_players_job.hpp"
#include "server/wire/device_tap_commands.hpp"
#include "server/wire/sound_param_commands.hpp"

namespace kv::server {

namespace {

// Switches analysis taps on and off by keeping two sides in step: the registry in app.taps, which
// records the taps, and the command channel, which carries mounts and detaches to the audio
// thread. For a single command the registry first decides whether a tap is to be created or
// removed, then the command is sent, and the entry is kept or dropped according to whether the
// channel accepted it. Three sweeps work on many taps at once: after a board change, after a new
// stream or mixer, and when the clients are gone. Where the pedal index and registry locks are
// held together, the index lock is taken first.
spdlog::logger& tap_arms_log() { return core::logger(core::LogTarget::ServerRoutes); }

// True means the channel took the command, not that the audio thread has carried it out. Callers
// use the answer to decide whether a registry entry may stay or go.
bool queued(const AppState& app, audio::AudioCommand command) {
    return audio::try_send_cmd(*app.commands, std::move(command)).has_value();
}

// Handles "on" and "off" alike: mount_viz_tap compares the wish with the registry, and only
// Created or Removed leads to a command. The sample rate is copied first so that the session lock
// is free again before the registry and the channel are used.
void set_viz_tap(const AppState& app, const action::SetVizTap& c) {
    std::uint32_t rate = 0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        rate = app.engine_state->state.sample_rate;
    }
    // The view refers to the text inside the command, which outlives the mount call.
    const auto scope = c.scope ? std::optional<std::string_view>(*c.scope) : std::nullopt;
    audio::VizTapMount m = audio::mount_viz_tap(*app.taps, c.track_id, c.node, scope, c.fft, rate);
    if (m.kind == audio::TapMountKind::Created) {
        audio::register_viz_tap(m.tap);  // the worker holds it weakly from now on
        // Registered before the mount is sent: a mixer installed in between
        // then mounts it again, should this mount find the strip not there yet.
        audio::register_viz_tap_entry(*app.taps, c.track_id, m.tap);
        if (!queued(app, audio::AudioCommand::TapMountViz{c.track_id, m.tap})) {
            // Takes back the entry made just above, because no mount is on its way for it.
            audio::forget_tap(*app.taps, audio::TapRegistryKind::Viz, c.track_id);
            tap_arms_log().warn("track {}: viz-tap mount dropped (command queue full) — retrying on next arm", c.track_id);
            return;
        }
    } else if (m.kind == audio::TapMountKind::Removed) {
        // A null tap in a mount command is the detach. The entry goes only once the detach is
        // queued, so that a refused one can still be repeated.
        if (queued(app, audio::AudioCommand::TapMountViz{c.track_id, nullptr})) {
            audio::forget_tap(*app.taps, audio::TapRegistryKind::Viz, c.track_id);
        }
    }
}

// Serves the bass tap and the track's harmonizer tap, which differ only in the command type and
// the registry kind; any kind other than Bass is treated as the latter.
void set_analysis_tap(const AppState& app, audio::AnalysisTapKind kind, const std::string& track_id, bool on) {
    const bool bass = kind == audio::AnalysisTapKind::Bass;
    // Builds the command for either direction: a tap mounts, null detaches. Both branches are
    // wrapped in AudioCommand because the two mount types differ and a conditional expression
    // needs one common type.
    const auto command = [&](std::shared_ptr<audio::AnalysisTap> tap) {
        return bass ? audio::AudioCommand(audio::AudioCommand::TapMountBass{track_id, std::move(tap)})
                    : audio::AudioCommand(audio::AudioCommand::TapMountHarm{track_id, std::move(tap)});
    };
    audio::AnalysisTapMount m = audio::mount_analysis_tap(*app.taps, kind, track_id, on);
    if (m.kind == audio::TapMountKind::Created) {
        // Registered first for the same reason as a viz tap.
        audio::register_analysis_tap(*app.taps, kind, track_id, m.tap);
        if (!queued(app, command(m.tap))) {
            audio::forget_tap(*app.taps, bass ? audio::TapRegistryKind::Bass : audio::TapRegistryKind::Harm, track_id);
            tap_arms_log().warn("track {}: {}-tap mount dropped (command queue full) — retrying on next arm", track_id,
                       bass ? "bass" : "harm");
            return;
        }
    } else if (m.kind == audio::TapMountKind::Removed) {
        if (queued(app, command(nullptr))) {
            audio::forget_tap(*app.taps, bass ? audio::TapRegistryKind::Bass : audio::TapRegistryKind::Harm,
                              track_id);
        }
    }
}

// A tap on a harmonizer pedal of the track's guitar board, found by its uid
// in the index the track's last board left. An unknown uid forgets any tap
// registered for it; "on" is then refused.
void set_pedal_harm_tap(const AppState& app, const action::SetHarmTap& c) {
    // Needs a command whose pedal is set; run_tap_arm calls this only in that case.
    const std::string& uid = *c.pedal;
    // The position is copied out so that the index lock is released before the registry and the
    // channel are used.
    std::optional<audio::PedalPosition> handle;
    {
        std::lock_guard lock(app.harm_pedal_index->mutex);
        const auto& index = app.harm_pedal_index->value;
        if (const auto track = index.find(c.track_id); track != index.end()) {
            if (const auto pedal = track->second.find(uid); pedal != track->second.end()) handle = pedal->second;
        }
    }
    if (!handle) {
        // Only the registry entry is dropped. Without a position there is no stage or slot that a
        // detach could be addressed to.
        audio::forget_pedal_tap(*app.taps, c.track_id, uid);
        if (!c.on) return;
        tap_arms_log().warn(
            "SET_HARM_TAP refused — harmoniser pedal {} on track {}: no pedal with that uid is on the board              "
            "the engine holds. Either the amp has sent no board yet, or the board changed and              this surface "
            "is addressing a pedal that is gone.",
            uid, c.track_id);
        return;
    }
    // Mount and detach both go to the stage and position just looked up, since the audio side is
    // addressed by place and not by uid.
    const auto command = [&](std::shared_ptr<audio::AnalysisTap> tap) {
        return audio::AudioCommand(
            audio::AudioCommand::TapMountHarmonizerPedal{c.track_id, handle->stage, handle->position, std::move(tap)});
    };
    audio::AnalysisTapMount m = audio::mount_pedal_tap(*app.taps, c.track_id, uid, c.on);
    if (m.kind == audio::TapMountKind::Created) {
        if (!queued(app, command(m.tap))) {
            tap_arms_log().warn("track {} pedal {}: harm-tap mount dropped (command queue full) —                  retrying on next arm",
                       c.track_id, uid);
            return;
        }
        // Entered only after the channel took the mount, so the refused case above has nothing to
        // take back. The stage and position are stored with the tap because reanchor_pedal_taps
        // later compares them with the index.
        audio::register_pedal_tap(*app.taps, c.track_id, uid, handle->stage, handle->position, m.tap);
    } else if (m.kind == audio::TapMountKind::Removed) {
        if (queued(app, command(nullptr))) audio::forget_pedal_tap(*app.taps, c.track_id, uid);
    }
}

// The session's rate for a new tap, and the track's own wish for the
// analyser (its EQ's phase alignment), read under the state lock.
struct PhaseInputs {
    // Stays in use when the session's rate is below 8000: a stored 0 gives 48000, while a stored
    // 44100 is taken as it is.
    float rate = 48000.0F;
    // Also the answer for a track that has no effect record.
    bool phase_align_on = false;
};
// Returns plain copies, so the session lock is already released when the caller goes on to
// bring_phase_analyzer, which must be called without a lock held.
PhaseInputs phase_inputs_of(const AppState& app, const std::string& track_id) {
    PhaseInputs in;
    std::lock_guard lock(app.engine_state->mutex);
    const auto& st = app.engine_state->state;
    if (st.sample_rate >= 8000) in.rate = static_cast<float>(st.sample_rate);
    if (const auto it = st.track_fx_params.find(track_id); it != st.track_fx_params.end()) {
        in.phase_align_on = eq_phase_align_on(it->second);
    }
    return in;
}

void subscribe_eq_analysis(const AppState& app, const action::SubscribeEqAnalysis& c) {
    // The subscription is recorded first because the mount decision in bring_phase_analyzer takes
    // it into account; the other way round it would act on the previous state.
    audio::subscribe_eq_analysis(*app.taps, c.track_id, c.on);
    const PhaseInputs in = phase_inputs_of(app, c.track_id);
    bring_phase_analyzer(app, c.track_id, in.phase_align_on, in.rate);
}

// An empty row list sends a null map. Otherwise the map is filled completely here and then handed
// over as a pointer to const, so the receiver gets a finished map that is not changed afterwards.
void set_harmony_map(const AppState& app, const action::SetHarmonyMap& c) {
    std::shared_ptr<const dsp::HarmonyMap> map;
    if (!c.rows.empty()) {
        auto built = std::make_shared<dsp::HarmonyMap>(dsp::new_harmony_map());
        dsp::load_harmony_map(*built, c.rows);
        map = std::move(built);
    }
    send_command(app, audio::AudioCommand::SetHarmonyMap{std::move(map)});
}

void bypass_warp(const AppState& app, const action::BypassWarp& c) {
    // exchange stores the new value and returns the old one in a single step. Going from off to on
    // returns false, which differs from true, so the players are rebuilt; a repeated "on" returns
    // true and stops here. Of two equal commands arriving at once, only one can cause a rebuild.
    if (app.warp_bypass->exchange(c.bypass, std::memory_order_acq_rel) == c.bypass) return;
    tap_arms_log().info("AudioWarp bypass {}", c.bypass ? "ON" : "OFF");
    rebuild_clip_players(app);
}

}  // namespace

// Works in two stages: under both locks it copies out the taps whose pedal moved or vanished, then
// it sends the commands with the locks released. Taps whose pedal stayed in place are not touched.
void reanchor_pedal_taps(const AppState& app, const std::string& track_id) {
    if (!app.taps) return;
    struct Moved {
        std::string uid;
        // A copy of the registry entry, holding the stage and position the tap was last mounted
        // at, which is where the detach must go.
        audio::PedalTapEntry old;
        // Empty when the pedal is no longer on the board.
        std::optional<audio::PedalPosition> now;
    };
    std::vector<Moved> moved;
    {
        // Same order as in remount_client_taps, index before registry. Taking them the other way
        // round in one place could deadlock the two.
        std::lock_guard index_lock(app.harm_pedal_index->mutex);
        const auto& index = app.harm_pedal_index->value;
        const auto track = index.find(track_id);
        std::lock_guard lock(app.taps->mutex);
        auto& taps = app.taps->harm_pedal_taps;
        // Keys sort by track and then uid, and the empty uid sorts before all others, so this
        // starts at the track's first tap and stops at the next track. With keys (t1,a), (t1,b),
        // (t2,a), a call for t1 visits the first two.
        for (auto it = taps.lower_bound(audio::PedalTapKey(track_id, std::string())); it != taps.end() && it->first.first == track_id;
             ++it) {
            std::optional<audio::PedalPosition> now;
            if (track != index.end()) {
                if (const auto pedal = track->second.find(it->first.second); pedal != track->second.end()) now = pedal->second;
            }
            // key_hi holds the stage and key_lo the position. A vanished pedal has no new
            // position, so it fails this test and is collected too.
            if (now && now->stage == it->second.key_hi && now->position == it->second.key_lo) continue;
            moved.push_back({it->first.second, it->second, now});
        }
    }
    // Every detach goes first: two pedals that trade places would otherwise
    // see the first one's attach land on the second one's slot, and the
    // second one's detach then empty it.
    for (const Moved& m : moved) {
        (void)audio::try_send_cmd(*app.commands, audio::AudioCommand::TapMountHarmonizerPedal{
                                                     track_id, m.old.key_hi, m.old.key_lo, nullptr});
    }
    // If x at position 0 and y at position 1 trade places, slots 0 and 1 have both been emptied by
    // now, and x is then attached at 1 and y at 0.
    for (Moved& m : moved) {
        // The registry holds the tap weakly, so it may be gone by now. In that case, or when the
        // pedal is gone, there is nothing to attach and the entry is dropped.
        std::shared_ptr<audio::AnalysisTap> tap = m.old.tap.lock();
        if (!m.now || !tap) {
            audio::forget_pedal_tap(*app.taps, track_id, m.uid);
            continue;
        }
        (void)audio::try_send_cmd(*app.commands, audio::AudioCommand::TapMountHarmonizerPedal{
                                                     track_id, m.now->stage, m.now->position, tap});
        audio::register_pedal_tap(*app.taps, track_id, m.uid, m.now->stage, m.now->position, tap);
    }
}

namespace {

// The side text a mask came from.
std::optional<std::string_view> viz_side_text(std::uint8_t mask) noexcept {
    switch (mask) {
        case audio::kVizSideA: return "pre";
        case audio::kVizSideB: return "post";
        case audio::kVizSideA | audio::kVizSideB: return "both";
        // A mask with no side set ends here, so a viz tap whose scope mask is 0 is rebuilt with no
        // scope text.
        default: return std::nullopt;
    }
}

}  // namespace

void remount_client_taps(const AppState& app) {
    if (!app.taps) return;
    std::uint32_t rate = 0;
    {
        // Released before the next two locks are taken, so the session lock is never held together
        // with them here.
        std::lock_guard lock(app.engine_state->mutex);
        rate = app.engine_state->state.sample_rate;
    }
    std::lock_guard index_lock(app.harm_pedal_index->mutex);
    const auto& index = app.harm_pedal_index->value;
    audio::TapRegistry& reg = *app.taps;
    std::lock_guard lock(reg.mutex);
    // Becomes true once the channel accepts a mount, and decides whether the registry's hook is
    // called at the end.
    bool mounted = false;
    // A tap that is still alive is mounted as it is: the client already
    // reads it (an "on" the new stream took before this pass), and a fresh
    // one would restart its frame counter under the client's feet. The old
    // stream's callback has ended before the new stream is built, so only
    // the new one feeds it.
    const auto live_or = [](auto& map, const std::string& id) {
        // A missing entry and an expired tap both give null, so callers build a new tap in either
        // case. The caller holds the registry lock, since the map is read without taking it here.
        const auto it = map.find(id);
        return it == map.end() ? nullptr : it->second.lock();
    };
    // Walks the settings and not the taps, because the settings are still there when the tap
    // itself is gone.
    for (const auto& [id, s] : reg.viz_settings) {
        if (s.fft_side_mask == 0) continue;
        auto tap = live_or(reg.viz, id);
        if (!tap) {
            // The stored masks are turned back into the side texts that new_viz_tap expects.
            tap = audio::new_viz_tap(viz_side_text(s.fft_side_mask), viz_side_text(s.scope_side_mask), s.fft_size, rate);
            audio::register_viz_tap(tap);
        }
        if (!queued(app, audio::AudioCommand::TapMountViz{id, tap})) continue;  // the entry's settings stay
        // Written straight into the map because the registry lock is already held. The loop runs
        // over viz_settings, a different map, so the insertion does not disturb it.
        reg.viz.insert_or_assign(id, tap);
        mounted = true;
    }
    for (const audio::AnalysisTapKind kind : {audio::AnalysisTapKind::Bass, audio::AnalysisTapKind::Harmonizer}) {
        for (const auto& [id, on] : audio::analysis_on_map(reg, kind)) {
            if (!on) continue;
            auto tap = live_or(audio::analysis_map(reg, kind), id);
            if (!tap) tap = audio::new_analysis_tap(kind);
            // The mount gets its own share of the tap, so tap is still valid for the registry
            // entry below after the command has been moved away.
            audio::AudioCommand mount = kind == audio::AnalysisTapKind::Bass
                                            ? audio::AudioCommand(audio::AudioCommand::TapMountBass{id, tap})
                                            : audio::AudioCommand(audio::AudioCommand::TapMountHarm{id, tap});
            if (!queued(app, std::move(mount))) continue;
            audio::analysis_map(reg, kind).insert_or_assign(id, tap);
            mounted = true;
        }
    }
    // The loop head does not advance, since erasing returns the next entry; the other path
    // advances at the end of the body.
    for (auto it = reg.harm_pedal_taps.begin(); it != reg.harm_pedal_taps.end();) {
        const auto& [track_id, uid] = it->first;
        audio::PedalTapEntry& entry = it->second;
        std::optional<audio::PedalPosition> now;
        if (const auto track = index.find(track_id); track != index.end()) {
            if (const auto pedal = track->second.find(uid); pedal != track->second.end()) now = pedal->second;
        }
        if (!now) {
            // track_id and uid refer into the erased key, so they must not be used after this.
            it = reg.harm_pedal_taps.erase(it);
            continue;
        }
        // An entry that is switched off stays in the map unchanged as long as its pedal is on the
        // board.
        if (entry.on) {
            auto tap = entry.tap.lock();
            if (!tap) tap = audio::new_analysis_tap(audio::AnalysisTapKind::Harmonizer);
            if (queued(app, audio::AudioCommand::TapMountHarmonizerPedal{track_id, now->stage, now->position, tap})) {
                // Stores the place together with the tap, so that a later reanchor_pedal_taps
                // detaches where this mount went. After a refusal the old entry stays.
                entry = audio::PedalTapEntry{now->stage, now->position, tap, true};
                mounted = true;
            }
        }
        ++it;
    }
    // Called at most once per pass, however many taps were mounted, and with the index and
    // registry locks still held.
    if (mounted && reg.on_entry_added) reg.on_entry_added();
}

bool eq_phase_align_on(const core::FxParams& params) noexcept {
    // Tested from left to right, so a missing EQ state or phase alignment counts as off and is
    // never dereferenced.
    return params.eq_state && params.eq_state->phase_align && params.eq_state->phase_align->on;
}

void bring_phase_analyzer(const AppState& app, const std::string& track_id, bool phase_align_on, float rate) {
    if (!app.taps) return;
    audio::PhaseTapMount m = audio::mount_phase_analyzer(*app.taps, track_id, phase_align_on, rate);
    if (m.kind == audio::TapMountKind::Created) {
        // The weak hold does not keep the tap alive, so a tap whose mount is refused is not kept
        // by the worker.
        audio::register_spatial_tap(m.tap);  // the worker holds it weakly from now on
        if (!queued(app, audio::AudioCommand::TapMountPhaseAnalyzer{track_id, m.tap})) {
            tap_arms_log().warn("track {}: phase-analyzer mount dropped (command queue full) — retrying on next edit", track_id);
            return;
        }
        // Registered only after the channel took the mount, so the refused path returns with
        // nothing to undo.
        audio::register_phase_tap(*app.taps, track_id, m.tap);
    } else if (m.kind == audio::TapMountKind::Removed) {
        if (queued(app, audio::AudioCommand::TapMountPhaseAnalyzer{track_id, nullptr})) {
            audio::forget_tap(*app.taps, audio::TapRegistryKind::Phase, track_id);
        }
    }
}

void remove_client_taps(const AppState& app) {
    if (!app.taps) return;
    // All subscriptions are taken out before the first track is looked at, so each decision below
    // rests on the track's own phase alignment. A track that has it on therefore does not lose its
    // analyser through this.
    for (const std::string& id : audio::take_eq_subscriptions(*app.taps)) {
        const PhaseInputs in = phase_inputs_of(app, id);
        bring_phase_analyzer(app, id, in.phase_align_on, in.rate);
    }
    // The taps leave the registry in one step before any detach is sent, and the lists returned
    // are what the loops below work from.
    const audio::TakenTaps taken = audio::take_client_taps(*app.taps);
    for (const std::string& id : taken.viz) send_command(app, audio::AudioCommand::TapMountViz{id, nullptr});
    for (const std::string& id : taken.bass) send_command(app, audio::AudioCommand::TapMountBass{id, nullptr});
    for (const std::string& id : taken.harm) send_command(app, audio::AudioCommand::TapMountHarm{id, nullptr});
    for (const auto& [id, entry] : taken.pedal) {
        // Uses the stage and position stored with the entry, so the pedal index is not needed
        // here.
        send_command(app, audio::AudioCommand::TapMountHarmonizerPedal{id, entry.key_hi, entry.key_lo, nullptr});
    }
}

bool run_tap_arm(EngineAction& action, const ArmContext& ctx) {
    using K = EngineActionKind;
    const AppState& app = ctx.app;
    // Without a registry these four kinds are turned down before their record is opened, which
    // lets the handlers dereference app.taps unchecked. The harmony map and the warp bypass do not
    // use the registry and go on.
    if (!app.taps && (action.kind == K::SetVizTap || action.kind == K::SetBassTap || action.kind == K::SetHarmTap ||
                      action.kind == K::SubscribeEqAnalysis)) {
        return false;
    }
    switch (action.kind) {
        case K::SetVizTap:
            return with_record<action::SetVizTap>(action, [&](auto& c) { set_viz_tap(app, c); });
        case K::SetBassTap:
            return with_record<action::SetBassTap>(
                action, [&](auto& c) { set_analysis_tap(app, audio::AnalysisTapKind::Bass, c.track_id, c.on); });
        case K::SetHarmTap:
            return with_record<action::SetHarmTap>(action, [&](auto& c) {
                // A pedal uid selects a tap on one pedal of the guitar board; without it the
                // command means the track's own harmonizer tap.
                if (c.pedal) {
                    set_pedal_harm_tap(app, c);
                } else {
                    set_analysis_tap(app, audio::AnalysisTapKind::Harmonizer, c.track_id, c.on);
                }
            });
        case K::SubscribeEqAnalysis:
            return with_record<action::SubscribeEqAnalysis>(action, [&](auto& c) { subscribe_eq_analysis(app, c); });
        case K::SetHarmonyMap:
            return with_record<action::SetHarmonyMap>(action, [&](auto& c) { set_harmony_map(app, c); });
        case K::BypassWarp:
            return with_record<action::BypassWarp>(action, [&](auto& c) { bypass_warp(app, c); });
        default: return false;
    }
}

}  // namespace kv::server
