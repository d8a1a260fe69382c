#include "server/automation/automation_playback.hpp"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/engine/loop_wrap_values.hpp"
#include "audio/engine/owned.hpp"
#include "audio/recorder/recorder.hpp"
#include "core/fxparams/fx_param_keys.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "core/tempo/tempo_map.hpp"
#include "core/util/convert.hpp"
#include "server/automation/automation_sends.hpp"
#include "server/automation/lane_values.hpp"
#include "server/dispatch/mixer_arms.hpp"
#include "server/dispatch/session_view_ops.hpp"
#include "server/publish/tick_runtime.hpp"

namespace kv::server {
namespace {

namespace asio = boost::asio;

void offer_unsent_restore(AutomationPlayback& pb, const AutomationEnv& env) {
    std::size_t queued = 0;
    while (queued < pb.unsent_restore.size() && env.offer(pb.unsent_restore[queued])) ++queued;
    pb.unsent_restore.erase(pb.unsent_restore.begin(), pb.unsent_restore.begin() + static_cast<std::ptrdiff_t>(queued));
}

// A value that must land at once: a render's first frame plays it.
void mark_snap(audio::AudioCommand& cmd) noexcept {
    std::visit(
        [](auto& c) {
            using T = std::remove_cvref_t<decltype(c)>;
            if constexpr (std::is_same_v<T, audio::AudioCommand::SetFader> ||
                          std::is_same_v<T, audio::AudioCommand::SetPan> ||
                          std::is_same_v<T, audio::AudioCommand::SetMute> ||
                          std::is_same_v<T, audio::AudioCommand::SetTrackFxParams> ||
                          std::is_same_v<T, audio::AudioCommand::SetMasterFxParams>) {
                c.snap = true;
            }
        },
        cmd.payload);
}

// Values evaluated in timeline pass `pass` (the pass count plus one): the
// audio side drops them once a wrap, Seek or Play has begun another.
void mark_timeline_pass(audio::AudioCommand& cmd, std::uint32_t pass) noexcept {
    std::visit(
        [pass](auto& c) {
            if constexpr (requires { c.timeline_pass; }) c.timeline_pass = pass;
        },
        cmd.payload);
}

// While the session loops with lanes, the loop start's values go for the
// next wrap; once it no longer does, the set the audio side holds is taken
// back, so a wrap never brings back a lane that went. A refused set is
// offered again at the next tick.
void send_loop_start_values(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env,
                            const std::vector<audio::AutomationLane>* lanes) {
    std::optional<audio::AudioCommand> held;
    if (lanes != nullptr) {
        std::lock_guard lock(app.engine_state->mutex);
        held = loop_start_command(app.engine_state->state, *lanes);
    }
    if (held) {
        if (env.offer(*held)) pb.loop_values_held = true;
        return;
    }
    if (!pb.loop_values_held) return;
    audio::AudioCommand none{audio::AudioCommand::SetLoopStartValues{}};
    if (env.offer(none)) pb.loop_values_held = false;
}

// What the mixer commands and transport starts noted since the last tick:
// a strip a command set is sent its lane's value again; a start's targets,
// and those a command was held for, are the task's to put back from now on.
void take_inbox(AutomationPlayback& pb, const AppState& app) {
    AutomationInbox in;
    {
        std::lock_guard lock(app.automation_inbox->mutex);
        in = std::exchange(app.automation_inbox->value, AutomationInbox{});
    }
    for (const auto& id : in.faders) pb.sent_gains.erase(id);
    for (const auto& id : in.pans) pb.sent_pans.erase(id);
    for (const auto& id : in.mutes) pb.sent_mutes.erase(id);
    const bool held = !in.held_gains.empty() || !in.held_pans.empty() || !in.held_mutes.empty() ||
                      !in.held_fx_tracks.empty() || in.held_master_fx;
    if (held) {
        pb.gain_targets.merge(in.held_gains);
        pb.pan_targets.merge(in.held_pans);
        pb.mute_targets.merge(in.held_mutes);
        pb.fx_resend_tracks.merge(in.held_fx_tracks);
        if (in.held_master_fx) pb.fx_resend_master = true;
        pb.active = true;
    }
    if (in.start_generation == 0) return;
    pb.start_generation = in.start_generation;
    pb.loop_values_held = pb.loop_values_held || in.start_loop_values;
    for (const auto& id : in.start_gains) {
        pb.gain_targets.insert(id);
        pb.sent_gains.erase(id);
    }
    for (const auto& id : in.start_pans) {
        pb.pan_targets.insert(id);
        pb.sent_pans.erase(id);
    }
    for (const auto& id : in.start_mutes) {
        pb.mute_targets.insert(id);
        pb.sent_mutes.erase(id);
    }
    pb.fx_resend_tracks.merge(in.start_fx_tracks);
    if (in.start_master_fx) pb.fx_resend_master = true;
    pb.active = true;
}

// The render whose capture is armed (its capture generation), or 0.
std::uint32_t armed_render(const AppState& app) noexcept {
    const audio::RecorderShared& flags = *app.engine_flags;
    if (flags.render_armed.load(std::memory_order_acquire) == 0) return 0;
    return flags.capture_generation.load(std::memory_order_acquire);
}

std::atomic<std::uint32_t>& primed_render() noexcept {
    static std::atomic<std::uint32_t> primed{0};
    return primed;
}

// One send phase at every audio block of a render's timeline from where
// the last tick stopped to the look-ahead past its playhead, each value
// stamped with its beat; then a horizon record says how far that reaches.
// A full channel stops the walk at the value it refused, which the next
// tick offers again.
void stamp_render(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env, std::uint32_t render_id) {
    const audio::RecorderShared& flags = *app.engine_flags;
    core::TempoMap map;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const auto& st = app.engine_state->state;
        map = core::build_tempo_map(st.tempo_points, st.transport.bpm);
    }
    const double start_secs = core::beats_to_seconds(map, flags.render_start_beats.load(std::memory_order_acquire));
    RenderStamping& r = pb.render;
    if (r.render_id != render_id) {
        r = RenderStamping{.render_id = render_id, .next_secs = start_secs, .sending = false, .at_start = true};
        // The render's first frame gets every value: its strips may hold
        // whatever played before.
        forget_sent_values(pb);
    }
    std::shared_ptr<const std::vector<audio::AutomationLane>> lanes;
    {
        std::lock_guard lock(app.automation_lanes->mutex);
        lanes = app.automation_lanes->value;
    }
    const bool has_lanes = lanes && !lanes->empty();
    r.sending = r.sending || has_lanes || holds_automated_targets(pb);
    // Until the render's window opens, its playhead is its start (the
    // published position may still be where the last playback stopped).
    double playhead = start_secs;
    if (!std::isnan(flags.gate_open_beats.load(std::memory_order_acquire))) {
        playhead = std::max(start_secs, core::read_transport(*app.observer).position_secs);
    }
    const double target = playhead + kRenderLookaheadSecs;
    if (!r.sending) {
        // Lanes that come later start ahead of the playhead.
        r.next_secs = std::max(r.next_secs, target);
        primed_render().store(render_id, std::memory_order_release);
        return;
    }
    const std::uint32_t block = app.observer->block_frames.load(std::memory_order_relaxed);
    const std::uint32_t frames = block != 0 ? std::clamp<std::uint32_t>(block, 32, 4096) : kRenderStampFrames;
    const double step =
        static_cast<double>(frames) / static_cast<double>(std::max<std::uint32_t>(flags.output_sample_rate.load(), 1));
    bool full = false;
    while (r.next_secs < target && !full) {
        const double beat = core::seconds_to_beats(map, r.next_secs);
        const LaneValues values = has_lanes ? evaluate_lanes(*lanes, beat) : LaneValues{};
        if (!values.empty() || holds_automated_targets(pb)) {
            AutomationEnv stamped = env;
            stamped.offer = [&](audio::AudioCommand& cmd) {
                // The render's first frame plays its values from its first
                // sample, not after a ramp from what the strips held.
                if (r.at_start) mark_snap(cmd);
                audio::StampedAutomation record{.beat = beat, .render_id = render_id, .horizon = false,
                                                .command = std::move(cmd)};
                if (env.offer_stamped(record)) return true;
                cmd = std::move(record.command);
                full = true;
                return false;
            };
            // A target whose lane went gives its own value back at this
            // step, after every value already sent ahead for its lane.
            release_unautomated(pb, app, stamped, values);
            if (!values.empty()) {
                pb.active = true;
                send_lane_values(pb, app, stamped, values);
            }
        }
        if (!full) {
            r.next_secs += step;
            r.at_start = false;
        }
    }
    audio::StampedAutomation horizon{.beat = core::seconds_to_beats(map, r.next_secs), .render_id = render_id,
                                     .horizon = true, .command = {}};
    (void)env.offer_stamped(horizon);
    primed_render().store(render_id, std::memory_order_release);
}

// The bell: a ring count any thread raises, and the sleeping tasks' timers,
// which only the automation thread touches. Leaked, like the runtime.
struct AutomationBell {
    std::atomic<std::uint64_t> rings{0};
    std::atomic<bool> any_task{false};
    std::vector<std::weak_ptr<asio::steady_timer>> sleepers;  // automation thread only
};

AutomationBell& bell() {
    static AutomationBell* const b = new AutomationBell;
    return *b;
}

asio::awaitable<void> run_automation_playback(AppState app) {
    AutomationPlayback pb = start_automation_playback(app);
    const AutomationEnv env = engine_automation_env(app);
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    AutomationBell& b = bell();
    std::erase_if(b.sleepers, [](const auto& w) { return w.expired(); });
    b.sleepers.push_back(timer);
    b.any_task.store(true, std::memory_order_release);
    for (;;) {
        // With nothing to play, put back or retry, every tick would find
        // nothing: sleep until the bell rings (or the long look comes round,
        // which also notices the engine stopping). A ring after this check
        // cancels the wait: its cancel runs on this thread, after the wait
        // has begun.
        const std::uint64_t rings = b.rings.load(std::memory_order_acquire);
        const bool sleep = rings == pb.seen_rings && automation_idle(pb, app);
        pb.seen_rings = rings;
        // A fresh sleep after each tick's work, not a fixed rate.
        timer->expires_after(sleep ? kAutomationIdleLook : std::chrono::milliseconds(kAutomationTickMs));
        (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        retry_safety_lock(app);
        if (automation_tick(pb, app, env) == TickResult::Stop) co_return;
    }
}

}  // namespace

std::optional<double> fx_param_value(const core::FxParams& params, std::string_view key) noexcept {
    const core::FxParamSpec* spec = core::find_fx_param(key);
    if (spec == nullptr) return std::nullopt;
    if (spec->conversion == core::FxParamConversion::Macro) {
        if (!params.qr_state || params.qr_state->params.size() != core::kFxQrParamCount) return std::nullopt;
        return params.qr_state->params[spec->macro_index];
    }
    if (spec->real != nullptr) return params.*(spec->real);
    if (spec->byte != nullptr) return params.*(spec->byte);
    return std::nullopt;
}

std::uint32_t automation_primed_render() noexcept { return primed_render().load(std::memory_order_acquire); }

bool automation_task_running() noexcept { return bell().any_task.load(std::memory_order_acquire); }

bool automation_idle(const AutomationPlayback& pb, const AppState& app) {
    if (pb.active || pb.loop_values_held || !pb.unsent_restore.empty()) return false;
    const std::uint32_t render = armed_render(app);
    if (render != 0 && render != primed_render().load(std::memory_order_acquire)) return false;
    if (app.pending_safety_lock->load(std::memory_order_acquire) != 0) return false;
    std::lock_guard lock(app.automation_lanes->mutex);
    return !app.automation_lanes->value || app.automation_lanes->value->empty();
}

LaneValues lanes_reading_now(const AppState& app) {
    std::shared_ptr<const std::vector<audio::AutomationLane>> lanes;
    {
        std::lock_guard lock(app.automation_lanes->mutex);
        lanes = app.automation_lanes->value;
    }
    if (!lanes || lanes->empty()) return {};
    const core::ObserverState& observer = *app.observer;
    const bool rendering = armed_render(app) != 0;
    if (!rendering && observer.playing_flag.load(std::memory_order_acquire) == 0) return {};
    const audio::RecorderShared& flags = *app.engine_flags;
    double beat = core::read_transport(observer).position_beats;
    if (rendering) {
        // Until a render's window opens, its playhead is its start (the
        // published position may still be where the last playback stopped).
        const double start = flags.render_start_beats.load(std::memory_order_acquire);
        beat = std::isnan(flags.gate_open_beats.load(std::memory_order_acquire)) ? start : std::max(start, beat);
    }
    return evaluate_lanes(*lanes, beat);
}

bool hold_master_lane_params(const LaneValues& now, core::FxParams& params) {
    for (const auto& [key, value] : now.master) core::set_fx_param(params, key, value);
    return !now.master.empty();
}

bool hold_track_lane_params(const LaneValues& now, std::string_view track_id, core::FxParams& params) {
    const auto it = now.track.find(std::string(track_id));
    if (it == now.track.end() || it->second.empty()) return false;
    for (const auto& [key, value] : it->second) core::set_fx_param(params, key, value);
    return true;
}

AutomationPlayback start_automation_playback(const AppState& app) {
    AutomationPlayback pb;
    pb.seen_mixer_generation = app.mixer_generation->load(std::memory_order_acquire);
    return pb;
}

TickResult automation_tick(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env) {
    const core::ObserverState& observer = *app.observer;
    if (observer.stop_requested.load(std::memory_order_acquire) != 0) {
        pb = AutomationPlayback{};
        return TickResult::Stop;
    }
    offer_unsent_restore(pb, env);
    const std::uint64_t generation = app.mixer_generation->load(std::memory_order_acquire);
    if (generation != pb.seen_mixer_generation) {
        pb.seen_mixer_generation = generation;
        forget_sent_values(pb);
    }
    take_inbox(pb, app);
    // A render gets its values ahead of time, stamped with their beats;
    // live playback is played as the tick finds it.
    const std::uint32_t render = env.offer_stamped ? armed_render(app) : 0;
    if (render != 0) {
        stamp_render(pb, app, env, render);
        return TickResult::Continue;
    }
    const std::uint32_t transport = app.transport_generation ? app.transport_generation->load() : 0;
    if (observer.playing_flag.load(std::memory_order_acquire) != 0) {
        // A stop and a start between two ticks: every value goes again, for
        // the new position; targets whose lanes went are given back below.
        if (transport != pb.seen_transport_generation) forget_sent_values(pb);
        pb.seen_transport_generation = transport;
        pb.start_generation = 0;
        // Read before the position, which the audio side publishes first: a
        // wrap or jump counted here lies behind the position read next. After
        // one, every value goes again: those sent before it are dropped.
        const std::uint32_t passes = observer.timeline_passes.load(std::memory_order_acquire);
        if (passes != pb.seen_passes) forget_sent_values(pb);
        pb.seen_passes = passes;
        const double beat = core::read_transport(observer).position_beats;
        std::shared_ptr<const std::vector<audio::AutomationLane>> lanes;
        {
            std::lock_guard lock(app.automation_lanes->mutex);
            lanes = app.automation_lanes->value;
        }
        const bool has_lanes = lanes && !lanes->empty();
        send_loop_start_values(pb, app, env, has_lanes ? lanes.get() : nullptr);
        const LaneValues values = has_lanes ? evaluate_lanes(*lanes, beat) : LaneValues{};
        release_unautomated(pb, app, env, values);
        if (values.empty()) {
            if (!holds_automated_targets(pb) && !pb.loop_values_held) pb.active = false;
            return TickResult::Continue;
        }
        pb.active = true;
        AutomationEnv in_pass = env;
        in_pass.offer = [&env, pass = passes + 1](audio::AudioCommand& cmd) {
            mark_timeline_pass(cmd, pass);
            return env.offer(cmd);
        };
        send_lane_values(pb, app, in_pass, values);
    } else {
        // A start's values are on their way ahead of its Play: putting the
        // strips back, or the loop start's values away, now would land
        // after them.
        if (pb.start_generation != 0 && pb.start_generation == transport) return TickResult::Continue;
        send_loop_start_values(pb, app, env, nullptr);
        if (pb.active) restore_automated(pb, app, env);
    }
    return TickResult::Continue;
}

void ring_automation_bell() {
    AutomationBell& b = bell();
    b.rings.fetch_add(1, std::memory_order_acq_rel);
    if (!b.any_task.load(std::memory_order_acquire)) return;  // nothing sleeps; start no thread
    asio::post(automation_runtime(), [&b] {
        for (const auto& w : b.sleepers) {
            if (auto t = w.lock()) t->cancel();
        }
    });
}

AutomationEnv engine_automation_env(const AppState& app) {
    AutomationEnv env;
    env.offer = [commands = app.commands](audio::AudioCommand& cmd) {
        auto sent = audio::try_send_general(*commands, std::move(cmd));
        if (sent) return true;
        cmd = std::move(sent.error());
        return false;
    };
    env.offer_stamped = [](audio::StampedAutomation& record) {
        auto sent = audio::stamped_automation_link().sender.try_send(std::move(record));
        if (sent) return true;
        record = std::move(sent.error().value);
        return false;
    };
    // A track's effect lanes reach the audio thread only once its whole
    // chain is mounted; before that a parameter record would be refused.
    env.fx_mounted = [](const core::EngineState& st, std::string_view track_id) {
        return st.mounted_fx_tracks.find(std::string(track_id)) != st.mounted_fx_tracks.end();
    };
    return env;
}

void start_automation_playback_task(const AppState& app) {
    asio::co_spawn(automation_runtime(), run_automation_playback(app), asio::detached);
}

}  // namespace kv::server
