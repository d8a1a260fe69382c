// SET_VIZ_TAP, SET_BASS_TAP, SET_HARM_TAP, SUBSCRIBE_EQ_ANALYSIS,
// SET_HARMONY_MAP and BYPASS_WARP: the analysis taps the front end switches
// on, the engine-wide harmony map and the warp bypass. A tap mount goes
// straight to the general channel; a refused mount registers nothing, so
// the client's next "on" builds a fresh tap, and a refused detach keeps the
// entry, so the next "off" tries again.
// None of these commands sends an event.

#include <memory>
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

spdlog::logger& log() { return core::logger(core::LogTarget::ServerRoutes); }

bool queued(const AppState& app, audio::AudioCommand command) {
    return audio::try_send_cmd(*app.commands, std::move(command)).has_value();
}

void set_viz_tap(const AppState& app, const action::SetVizTap& c) {
    std::uint32_t rate = 0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        rate = app.engine_state->state.sample_rate;
    }
    const auto scope = c.scope ? std::optional<std::string_view>(*c.scope) : std::nullopt;
    audio::VizTapMount m = audio::mount_viz_tap(*app.taps, c.track_id, c.node, scope, c.fft, rate);
    if (m.kind == audio::TapMountKind::Created) {
        audio::register_viz_tap(m.tap);  // the worker holds it weakly from now on
        if (!queued(app, audio::AudioCommand::TapMountViz{c.track_id, m.tap})) {
            log().warn("track {}: viz-tap mount dropped (command queue full) — retrying on next arm", c.track_id);
            return;
        }
        audio::register_viz_tap_entry(*app.taps, c.track_id, m.tap);
    } else if (m.kind == audio::TapMountKind::Removed) {
        if (queued(app, audio::AudioCommand::TapMountViz{c.track_id, nullptr})) {
            audio::forget_tap(*app.taps, audio::TapRegistryKind::Viz, c.track_id);
        }
    }
}

void set_analysis_tap(const AppState& app, audio::AnalysisTapKind kind, const std::string& track_id, bool on) {
    const bool bass = kind == audio::AnalysisTapKind::Bass;
    const auto command = [&](std::shared_ptr<audio::AnalysisTap> tap) {
        return bass ? audio::AudioCommand(audio::AudioCommand::TapMountBass{track_id, std::move(tap)})
                    : audio::AudioCommand(audio::AudioCommand::TapMountHarm{track_id, std::move(tap)});
    };
    audio::AnalysisTapMount m = audio::mount_analysis_tap(*app.taps, kind, track_id, on);
    if (m.kind == audio::TapMountKind::Created) {
        if (!queued(app, command(m.tap))) {
            log().warn("track {}: {}-tap mount dropped (command queue full) — retrying on next arm", track_id,
                       bass ? "bass" : "harm");
            return;
        }
        audio::register_analysis_tap(*app.taps, kind, track_id, m.tap);
    } else if (m.kind == audio::TapMountKind::Removed) {
        if (queued(app, command(nullptr))) {
            audio::forget_tap(*app.taps, bass ? audio::TapRegistryKind::Bass : audio::TapRegistryKind::Harm,
                              track_id);
        }
    }
}

// Harmonizer pedals live on a track's guitar board; the engine holds no
// board a pedal could be found on, so every pedal uid is unknown here.
void set_pedal_harm_tap(const action::SetHarmTap& c) {
    if (!c.on) return;
    log().warn(
        "SET_HARM_TAP refused — harmoniser pedal {} on track {}: no pedal with that uid is on the board              "
        "the engine holds. Either the amp has sent no board yet, or the board changed and              this surface "
        "is addressing a pedal that is gone.",
        *c.pedal, c.track_id);
}

// The session's rate for a new tap, and the track's own wish for the
// analyser (its EQ's phase alignment), read under the state lock.
struct PhaseInputs {
    float rate = 48000.0F;
    bool phase_align_on = false;
};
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
    audio::subscribe_eq_analysis(*app.taps, c.track_id, c.on);
    const PhaseInputs in = phase_inputs_of(app, c.track_id);
    bring_phase_analyzer(app, c.track_id, in.phase_align_on, in.rate);
}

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
    if (app.warp_bypass->exchange(c.bypass, std::memory_order_acq_rel) == c.bypass) return;
    log().info("AudioWarp bypass {}", c.bypass ? "ON" : "OFF");
    rebuild_clip_players(app);
}

}  // namespace

bool eq_phase_align_on(const core::FxParams& params) noexcept {
    return params.eq_state && params.eq_state->phase_align && params.eq_state->phase_align->on;
}

void bring_phase_analyzer(const AppState& app, const std::string& track_id, bool phase_align_on, float rate) {
    if (!app.taps) return;
    audio::PhaseTapMount m = audio::mount_phase_analyzer(*app.taps, track_id, phase_align_on, rate);
    if (m.kind == audio::TapMountKind::Created) {
        audio::register_spatial_tap(m.tap);  // the worker holds it weakly from now on
        if (!queued(app, audio::AudioCommand::TapMountPhaseAnalyzer{track_id, m.tap})) {
            log().warn("track {}: phase-analyzer mount dropped (command queue full) — retrying on next edit", track_id);
            return;
        }
        audio::register_phase_tap(*app.taps, track_id, m.tap);
    } else if (m.kind == audio::TapMountKind::Removed) {
        if (queued(app, audio::AudioCommand::TapMountPhaseAnalyzer{track_id, nullptr})) {
            audio::forget_tap(*app.taps, audio::TapRegistryKind::Phase, track_id);
        }
    }
}

void remove_client_taps(const AppState& app) {
    if (!app.taps) return;
    for (const std::string& id : audio::take_eq_subscriptions(*app.taps)) {
        const PhaseInputs in = phase_inputs_of(app, id);
        bring_phase_analyzer(app, id, in.phase_align_on, in.rate);
    }
    const audio::TakenTaps taken = audio::take_client_taps(*app.taps);
    for (const std::string& id : taken.viz) send_command(app, audio::AudioCommand::TapMountViz{id, nullptr});
    for (const std::string& id : taken.bass) send_command(app, audio::AudioCommand::TapMountBass{id, nullptr});
    for (const std::string& id : taken.harm) send_command(app, audio::AudioCommand::TapMountHarm{id, nullptr});
}

bool run_tap_arm(EngineAction& action, const ArmContext& ctx) {
    using K = EngineActionKind;
    const AppState& app = ctx.app;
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
                if (c.pedal) {
                    set_pedal_harm_tap(c);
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
