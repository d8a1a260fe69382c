#include "server/automation/automation_playback.hpp"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/engine/owned.hpp"
#include "audio/recorder/recorder.hpp"
#include "core/fxparams/fx_param_keys.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "core/tempo/tempo_map.hpp"
#include "core/util/convert.hpp"
#include "server/automation/lane_values.hpp"
#include "server/dispatch/mixer_arms.hpp"
#include "server/dispatch/session_view_ops.hpp"
#include "server/publish/tick_runtime.hpp"

namespace kv::server {
namespace {

namespace asio = boost::asio;

constexpr double kMoveThreshold = 0.0001;
constexpr double kMinGainDb = -96.0;
constexpr double kMaxGainDb = 24.0;

bool moved(const std::map<std::string, double>& sent, const std::string& id, double value) {
    const auto it = sent.find(id);
    return it == sent.end() || std::abs(value - it->second) > kMoveThreshold;
}

bool same_value(double a, double b) noexcept { return a == b || (std::isnan(a) && std::isnan(b)); }

// Before automation writes a parameter: remember the value it replaces,
// unless automation wrote the current value itself. A value that differs
// from automation's last write came from a command, and is the one to put
// back.
template <class Key>
void remember_before_write(std::map<Key, AutomationPlayback::ParamMemory>& memory, const Key& key,
                           const core::FxParams& params, std::string_view engine_key) {
    const auto current = fx_param_value(params, engine_key);
    if (!current) return;
    const auto it = memory.find(key);
    if (it == memory.end()) {
        memory.emplace(key, AutomationPlayback::ParamMemory{*current, *current});
    } else if (!same_value(it->second.written, *current)) {
        it->second.before = *current;
    }
}

template <class Key>
void write_param(std::map<Key, AutomationPlayback::ParamMemory>& memory, const Key& key, core::FxParams& params,
                 std::string_view engine_key, double value) {
    remember_before_write(memory, key, params, engine_key);
    core::set_fx_param(params, engine_key, value);
    const auto it = memory.find(key);
    if (it == memory.end()) return;
    if (const auto now = fx_param_value(params, engine_key)) it->second.written = *now;
}

// Puts a parameter back unless a command changed it after automation's
// last write: then the command's value stays.
void restore_param(const AutomationPlayback::ParamMemory& memory, core::FxParams& params,
                   std::string_view engine_key) {
    const auto current = fx_param_value(params, engine_key);
    if (current && same_value(*current, memory.written)) core::set_fx_param(params, engine_key, memory.before);
}

audio::Owned<core::FxParams> owned_copy(const core::FxParams& params) {
    return audio::make_owned<core::FxParams>(params);
}

// Offers the commands in order; the first refusal keeps it and the rest.
void offer_in_order(std::vector<audio::AudioCommand>& commands, std::vector<audio::AudioCommand>& unsent,
                    const AutomationEnv& env) {
    std::size_t i = 0;
    if (unsent.empty()) {
        for (; i < commands.size(); ++i) {
            if (!env.offer(commands[i])) break;
        }
    }
    for (; i < commands.size(); ++i) unsent.push_back(std::move(commands[i]));
    commands.clear();
}

void offer_unsent(AutomationPlayback& pb, const AutomationEnv& env) {
    std::size_t queued = 0;
    while (queued < pb.unsent_restore.size() && env.offer(pb.unsent_restore[queued])) ++queued;
    pb.unsent_restore.erase(pb.unsent_restore.begin(), pb.unsent_restore.begin() + static_cast<std::ptrdiff_t>(queued));
}

void clear_sent(AutomationPlayback& pb) {
    pb.sent_gains.clear();
    pb.sent_pans.clear();
    pb.sent_mutes.clear();
    pb.applied_master.clear();
    pb.applied_track.clear();
}

void send_gains(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env, const LaneValues& values) {
    if (values.gain_db.empty()) return;
    std::vector<std::pair<const std::string*, float>> gains;
    gains.reserve(values.gain_db.size());
    {
        std::lock_guard lock(app.engine_state->mutex);
        const auto& tracks = app.engine_state->state.tracks;
        for (const auto& [id, db] : values.gain_db) {
            const double d = std::clamp(db, kMinGainDb, kMaxGainDb);
            const float linear = core::to_f32(std::pow(10.0, d / 20.0));
            gains.emplace_back(&id, linear * vca_gain_for_track(tracks, id));
        }
    }
    for (const auto& [id, gain] : gains) {
        pb.gain_targets.insert(*id);
        if (!moved(pb.sent_gains, *id, gain)) continue;
        audio::AudioCommand cmd{audio::AudioCommand::SetFader{*id, gain}};
        if (env.offer(cmd)) pb.sent_gains[*id] = gain;
    }
}

void send_pans_and_mutes(AutomationPlayback& pb, const AutomationEnv& env, const LaneValues& values) {
    for (const auto& [id, pan] : values.pan) {
        pb.pan_targets.insert(id);
        if (!moved(pb.sent_pans, id, pan)) continue;
        audio::AudioCommand cmd{audio::AudioCommand::SetPan{id, core::to_f32(pan)}};
        if (env.offer(cmd)) pb.sent_pans[id] = pan;
    }
    for (const auto& [id, muted] : values.mute) {
        pb.mute_targets.insert(id);
        const auto it = pb.sent_mutes.find(id);
        if (it != pb.sent_mutes.end() && it->second == muted) continue;
        audio::AudioCommand cmd{audio::AudioCommand::SetMute{id, muted}};
        if (env.offer(cmd)) pb.sent_mutes[id] = muted;
    }
}

void send_master(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env, const LaneValues& values) {
    std::vector<std::pair<const std::string*, double>> changed;
    for (const auto& [key, value] : values.master) {
        if (moved(pb.applied_master, key, value)) changed.emplace_back(&key, value);
    }
    if (changed.empty()) return;
    std::optional<core::FxParams> copy;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& params = app.engine_state->state.master_fx_params;
        for (const auto& [key, value] : changed) write_param(pb.master_memory, *key, params, *key, value);
        copy = params;
    }
    audio::AudioCommand cmd{audio::AudioCommand::SetMasterFxParams{owned_copy(*copy)}};
    // Not queued: the values stay "changed" and go again next tick.
    if (!env.offer(cmd)) return;
    for (const auto& [key, value] : changed) pb.applied_master[*key] = value;
}

void send_track_fx(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env,
                   const LaneValues& values) {
    for (const auto& [track_id, params_of_track] : values.track) {
        std::vector<std::pair<TrackParamKey, double>> changed;
        for (const auto& [key, value] : params_of_track) {
            TrackParamKey k{track_id, key};
            const auto it = pb.applied_track.find(k);
            if (it == pb.applied_track.end() || std::abs(value - it->second) > kMoveThreshold) {
                changed.emplace_back(std::move(k), value);
            }
        }
        if (changed.empty()) continue;
        std::optional<core::FxParams> copy;
        {
            std::lock_guard lock(app.engine_state->mutex);
            auto& st = app.engine_state->state;
            if (!env.fx_mounted || !env.fx_mounted(st, track_id)) continue;
            auto entry = st.track_fx_params.find(track_id);
            if (entry == st.track_fx_params.end()) {
                entry = st.track_fx_params.emplace(track_id, core::fx_params_all_off()).first;
            }
            for (const auto& [k, value] : changed) write_param(pb.track_memory, k, entry->second, k.second, value);
            copy = entry->second;
        }
        audio::AudioCommand cmd{audio::AudioCommand::SetTrackFxParams{track_id, owned_copy(*copy)}};
        if (!env.offer(cmd)) continue;
        for (auto& [k, value] : changed) pb.applied_track[std::move(k)] = value;
    }
}

void restore(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env) {
    std::vector<audio::AudioCommand> commands;
    std::optional<core::FxParams> master_copy;
    std::vector<std::pair<std::string, core::FxParams>> track_copies;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& st = app.engine_state->state;
        for (const auto& id : pb.gain_targets) {
            if (const core::Track* t = core::find_track(st, id)) {
                commands.push_back({audio::AudioCommand::SetFader{
                    id, vca_gain_for_track(st.tracks, id) * core::to_f32(t->fader)}});
            }
        }
        for (const auto& id : pb.pan_targets) {
            if (const core::Track* t = core::find_track(st, id)) {
                commands.push_back({audio::AudioCommand::SetPan{id, core::to_f32(t->pan)}});
            }
        }
        for (const auto& id : pb.mute_targets) {
            if (const core::Track* t = core::find_track(st, id)) {
                commands.push_back({audio::AudioCommand::SetMute{id, t->muted}});
            }
        }
        if (!pb.master_memory.empty()) {
            for (const auto& [key, memory] : pb.master_memory) restore_param(memory, st.master_fx_params, key);
            master_copy = st.master_fx_params;
        }
        for (auto it = pb.track_memory.begin(); it != pb.track_memory.end();) {
            const std::string& track_id = it->first.first;
            auto end = it;
            while (end != pb.track_memory.end() && end->first.first == track_id) ++end;
            const auto entry = st.track_fx_params.find(track_id);
            if (env.fx_mounted && env.fx_mounted(st, track_id) && entry != st.track_fx_params.end()) {
                for (auto p = it; p != end; ++p) restore_param(p->second, entry->second, p->first.second);
                track_copies.emplace_back(track_id, entry->second);
            }
            it = end;
        }
    }
    if (master_copy) commands.push_back({audio::AudioCommand::SetMasterFxParams{owned_copy(*master_copy)}});
    for (auto& [id, params] : track_copies) {
        commands.push_back({audio::AudioCommand::SetTrackFxParams{std::move(id), owned_copy(params)}});
    }
    offer_in_order(commands, pb.unsent_restore, env);
    clear_sent(pb);
    pb.gain_targets.clear();
    pb.pan_targets.clear();
    pb.mute_targets.clear();
    pb.master_memory.clear();
    pb.track_memory.clear();
    pb.active = false;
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
        r = RenderStamping{.render_id = render_id, .next_secs = start_secs, .sending = false};
        // The render's first frame gets every value: its strips may hold
        // whatever played before.
        clear_sent(pb);
    }
    std::shared_ptr<const std::vector<audio::AutomationLane>> lanes;
    {
        std::lock_guard lock(app.automation_lanes->mutex);
        lanes = app.automation_lanes->value;
    }
    const bool has_lanes = lanes && !lanes->empty();
    r.sending = r.sending || has_lanes;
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
        if (has_lanes) {
            const LaneValues values = evaluate_lanes(*lanes, beat);
            if (!values.empty()) {
                AutomationEnv stamped = env;
                stamped.offer = [&](audio::AudioCommand& cmd) {
                    audio::StampedAutomation record{.beat = beat, .render_id = render_id, .horizon = false,
                                                    .command = std::move(cmd)};
                    if (env.offer_stamped(record)) return true;
                    cmd = std::move(record.command);
                    full = true;
                    return false;
                };
                pb.active = true;
                send_gains(pb, app, stamped, values);
                send_pans_and_mutes(pb, stamped, values);
                send_master(pb, app, stamped, values);
                send_track_fx(pb, app, stamped, values);
            }
        }
        if (!full) r.next_secs += step;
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
    if (pb.active || !pb.unsent_restore.empty()) return false;
    const std::uint32_t render = armed_render(app);
    if (render != 0 && render != primed_render().load(std::memory_order_acquire)) return false;
    if (app.pending_safety_lock->load(std::memory_order_acquire) != 0) return false;
    std::lock_guard lock(app.automation_lanes->mutex);
    return !app.automation_lanes->value || app.automation_lanes->value->empty();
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
    offer_unsent(pb, env);
    const std::uint64_t generation = app.mixer_generation->load(std::memory_order_acquire);
    if (generation != pb.seen_mixer_generation) {
        pb.seen_mixer_generation = generation;
        clear_sent(pb);
    }
    // A render gets its values ahead of time, stamped with their beats;
    // live playback is played as the tick finds it.
    const std::uint32_t render = env.offer_stamped ? armed_render(app) : 0;
    if (render != 0) {
        stamp_render(pb, app, env, render);
    } else if (observer.playing_flag.load(std::memory_order_acquire) != 0) {
        const std::uint32_t transport = app.transport_generation ? app.transport_generation->load() : 0;
        if (pb.active && transport != pb.seen_transport_generation) restore(pb, app, env);
        pb.seen_transport_generation = transport;
        const double beat = core::read_transport(observer).position_beats;
        std::shared_ptr<const std::vector<audio::AutomationLane>> lanes;
        {
            std::lock_guard lock(app.automation_lanes->mutex);
            lanes = app.automation_lanes->value;
        }
        if (!lanes || lanes->empty()) return TickResult::Continue;
        const LaneValues values = evaluate_lanes(*lanes, beat);
        if (values.empty()) return TickResult::Continue;
        pb.active = true;
        send_gains(pb, app, env, values);
        send_pans_and_mutes(pb, env, values);
        send_master(pb, app, env, values);
        send_track_fx(pb, app, env, values);
    } else if (pb.active) {
        restore(pb, app, env);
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
