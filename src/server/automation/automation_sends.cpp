/*
 * Turns one tick's lane values into audio commands, and gives each target its own setting back
 * when its lane goes away or the transport stops. Sending compares each value with the last one
 * the channel accepted, so a refused command goes again on the next tick by itself. Strip values
 * go out only as commands, while effect values are also written into the session's records, with
 * the replaced value remembered so that it can return. Session state is read and changed under the
 * session lock, and commands are offered after it is released. AutomationPlayback carries
 * everything that must last between ticks: targets, sent values, parameter memories and resend
 * flags.
 */
#include "server/automation/automation_sends.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "audio/engine/owned.hpp"
#include "core/fxparams/fx_param_keys.hpp"
#include "core/session/session_state.hpp"
#include "core/util/convert.hpp"
#include "server/dispatch/mixer_arms.hpp"

namespace kv::server {
namespace {

// The change is measured from the last value sent, not from the last tick, so slow drift adds up
// until it goes out. With 0.5 sent, 0.50005 is held back and 0.50012 is sent.
constexpr double kLaneMoveThreshold = 0.0001;
constexpr double kLaneMinGainDb = -96.0;
constexpr double kLaneMaxGainDb = 24.0;

// An id with no entry counts as moved, which is why clearing a map of sent values is enough to
// make everything in it go again.
bool lane_value_moved(const std::map<std::string, double>& sent, const std::string& id, double value) {
    const auto it = sent.find(id);
    return it == sent.end() || std::abs(value - it->second) > kLaneMoveThreshold;
}

// NaN has to equal itself here: with plain == a parameter holding NaN would look overridden on
// each tick and would never be put back.
bool same_param_value(double a, double b) noexcept { return a == b || (std::isnan(a) && std::isnan(b)); }

// Before automation writes a parameter: remember the value it replaces,
// unless automation wrote the current value itself. A value that differs
// from automation's last write came from a command, and is the one to put
// back.
template <class Key>
void remember_param_before(std::map<Key, AutomationPlayback::ParamMemory>& memory, const Key& key,
                           const core::FxParams& params, std::string_view engine_key) {
    const auto current = fx_param_value(params, engine_key);
    // A key the record has no value for gets no memory, so nothing is put back for it later.
    if (!current) return;
    const auto it = memory.find(key);
    if (it == memory.end()) {
        // Both fields start as the current value; write_lane_param sets `written` once the lane's
        // value is in.
        memory.emplace(key, AutomationPlayback::ParamMemory{*current, *current});
    } else if (!same_param_value(it->second.written, *current)) {
        // With 0.3 in the session and 0.8 written by a lane, the memory is before 0.3, written
        // 0.8. While the session still reads 0.8, `before` stays 0.3; if a command sets 0.5, the
        // next lane write makes `before` 0.5.
        it->second.before = *current;
    }
}

// The old value must be remembered before the record is changed, since afterwards it can no longer
// be read from there.
template <class Key>
void write_lane_param(std::map<Key, AutomationPlayback::ParamMemory>& memory, const Key& key, core::FxParams& params,
                      std::string_view engine_key, double value) {
    remember_param_before(memory, key, params, engine_key);
    core::set_fx_param(params, engine_key, value);
    const auto it = memory.find(key);
    if (it == memory.end()) return;
    // Reads the value back instead of keeping `value`, so later comparisons use what the record
    // really holds even if it was stored in another form.
    if (const auto now = fx_param_value(params, engine_key)) it->second.written = *now;
}

// A command changed the parameter since automation last wrote it: the
// chain plays the command's value, and the lane's must go again.
template <class Key>
bool param_overridden(const std::map<Key, AutomationPlayback::ParamMemory>& memory, const Key& key,
                      const core::FxParams& params, std::string_view engine_key) {
    const auto it = memory.find(key);
    // No memory means automation has not written this parameter yet; the first send is then
    // triggered by the missing applied value instead.
    if (it == memory.end()) return false;
    const auto current = fx_param_value(params, engine_key);
    return current && !same_param_value(*current, it->second.written);
}

// Puts a parameter back unless a command changed it after automation's
// last write: then the command's value stays.
void put_param_back(const AutomationPlayback::ParamMemory& memory, core::FxParams& params,
                    std::string_view engine_key) {
    // With before 0.3 and written 0.8, a record that reads 0.8 goes back to 0.3, and one that
    // reads 0.5 is left alone.
    const auto current = fx_param_value(params, engine_key);
    if (current && same_param_value(*current, memory.written)) core::set_fx_param(params, engine_key, memory.before);
}

// Gives a command its own record. The callers make a plain copy under the session lock and call
// this after releasing it, so building the command does not lengthen the lock.
audio::Owned<core::FxParams> owned_params_copy(const core::FxParams& params) {
    return audio::make_owned<core::FxParams>(params);
}

// Offers the commands in order; the first refusal keeps it and the rest.
void offer_kept_in_order(std::vector<audio::AudioCommand>& commands, std::vector<audio::AudioCommand>& unsent,
                         const AutomationEnv& env) {
    std::size_t i = 0;
    // Commands left from an earlier put-back must go first, so while any wait, the new ones are
    // not offered but queued behind them.
    if (unsent.empty()) {
        for (; i < commands.size(); ++i) {
            // The refused command is moved to `unsent` below, so this relies on `offer` leaving a
            // command it refuses intact.
            if (!env.offer(commands[i])) break;
        }
    }
    for (; i < commands.size(); ++i) unsent.push_back(std::move(commands[i]));
    commands.clear();
}

// The applied values of one track's chain.
void forget_track_applied(std::map<TrackParamKey, double>& applied, const std::string& track_id) {
    // Keys sort by track and then by parameter, so the search starts at the smallest key this
    // track can have and the loop ends at the next track.
    auto it = applied.lower_bound(TrackParamKey{track_id, std::string()});
    while (it != applied.end() && it->first.first == track_id) it = applied.erase(it);
}

void send_lane_gains(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env,
                     const LaneValues& values) {
    if (values.gain_db.empty()) return;
    // Points at the ids inside `values.gain_db`, which stays unchanged for the whole call, so no
    // id is copied.
    std::vector<std::pair<const std::string*, float>> gains;
    gains.reserve(values.gain_db.size());
    {
        std::lock_guard lock(app.engine_state->mutex);
        const auto& tracks = app.engine_state->state.tracks;
        // The gain is worked out again on each tick, so a change of the track's VCA factor goes
        // out even while the lane's dB value stands still.
        for (const auto& [id, db] : values.gain_db) gains.emplace_back(&id, automated_strip_gain(tracks, id, db));
    }
    for (const auto& [id, gain] : gains) {
        // Noted before the offer and even when nothing moved: the target list decides what is
        // given back later, whether or not this tick sends.
        pb.gain_targets.insert(*id);
        if (!lane_value_moved(pb.sent_gains, *id, gain)) continue;
        audio::AudioCommand cmd{audio::AudioCommand::SetFader{.track_id = *id, .gain = gain, .lane = true}};
        // Recorded only once queued; after a refusal the old entry stays, and the value still
        // counts as moved on the next tick.
        if (env.offer(cmd)) pb.sent_gains[*id] = gain;
    }
}

// Needs no session lock, because pan and mute go out as the lanes give them, with no factor from
// the track.
void send_lane_pans_and_mutes(AutomationPlayback& pb, const AutomationEnv& env, const LaneValues& values) {
    for (const auto& [id, pan] : values.pan) {
        pb.pan_targets.insert(id);
        if (!lane_value_moved(pb.sent_pans, id, pan)) continue;
        audio::AudioCommand cmd{audio::AudioCommand::SetPan{.track_id = id, .pan = core::to_f32(pan), .lane = true}};
        if (env.offer(cmd)) pb.sent_pans[id] = pan;
    }
    for (const auto& [id, muted] : values.mute) {
        pb.mute_targets.insert(id);
        const auto it = pb.sent_mutes.find(id);
        // A mute is on or off, so it is compared exactly and has no threshold.
        if (it != pb.sent_mutes.end() && it->second == muted) continue;
        audio::AudioCommand cmd{audio::AudioCommand::SetMute{.track_id = id, .on = muted, .lane = true}};
        if (env.offer(cmd)) pb.sent_mutes[id] = muted;
    }
}

void send_lane_master_fx(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env,
                         const LaneValues& values) {
    if (values.master.empty()) return;
    std::vector<std::pair<const std::string*, double>> changed;
    std::optional<core::FxParams> copy;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& params = app.engine_state->state.master_fx_params;
        for (const auto& [key, value] : values.master) {
            // A lane that stands still must still send when a command has changed the parameter,
            // because the value last applied is then no longer the one playing.
            if (lane_value_moved(pb.applied_master, key, value) || param_overridden(pb.master_memory, key, params, key)) {
                changed.emplace_back(&key, value);
            }
        }
        if (changed.empty()) return;
        // The session takes the values before the command is offered. If the offer is refused, the
        // retry finds its own written value in the record, so the remembered `before` is not
        // replaced by a lane value.
        for (const auto& [key, value] : changed) write_lane_param(pb.master_memory, *key, params, *key, value);
        copy = params;
    }
    // The record is sent whole, but `lane_params` names each key the lanes drive on this chain,
    // not just those that changed.
    audio::AudioCommand cmd{audio::AudioCommand::SetMasterFxParams{
        .params = owned_params_copy(*copy), .lane_params = lane_param_set(values.master)}};
    // Not queued: the values stay "changed" and go again next tick.
    if (!env.offer(cmd)) return;
    for (const auto& [key, value] : changed) pb.applied_master[*key] = value;
}

void send_lane_track_fx(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env,
                        const LaneValues& values) {
    for (const auto& [track_id, params_of_track] : values.track) {
        std::vector<std::pair<TrackParamKey, double>> changed;
        std::optional<core::FxParams> copy;
        {
            std::lock_guard lock(app.engine_state->mutex);
            auto& st = app.engine_state->state;
            // Without a mounted chain the session's record is not touched either, so no memory
            // arises that would have to be put back. An unset `fx_mounted` counts as not mounted.
            if (!env.fx_mounted || !env.fx_mounted(st, track_id)) continue;
            auto entry = st.track_fx_params.find(track_id);
            for (const auto& [key, value] : params_of_track) {
                TrackParamKey k{track_id, key};
                const auto it = pb.applied_track.find(k);
                // A track with no record yet has nothing a command could have overridden, and the
                // iterator must not be read in that case.
                const bool overridden =
                    entry != st.track_fx_params.end() && param_overridden(pb.track_memory, k, entry->second, key);
                if (overridden || it == pb.applied_track.end() || std::abs(value - it->second) > kLaneMoveThreshold) {
                    changed.emplace_back(std::move(k), value);
                }
            }
            if (changed.empty()) continue;
            // The record is created only when there is something to write. It starts all off, so
            // the all-off values are what gets remembered and later put back.
            if (entry == st.track_fx_params.end()) {
                entry = st.track_fx_params.emplace(track_id, core::fx_params_all_off()).first;
            }
            for (const auto& [k, value] : changed) write_lane_param(pb.track_memory, k, entry->second, k.second, value);
            copy = entry->second;
        }
        audio::AudioCommand cmd{audio::AudioCommand::SetTrackFxParams{
            .track_id = track_id, .params = owned_params_copy(*copy), .lane_params = lane_param_set(params_of_track)}};
        // A refusal skips only this track; the chains after it still get their offer.
        if (!env.offer(cmd)) continue;
        for (auto& [k, value] : changed) pb.applied_track[std::move(k)] = value;
    }
}

enum class StripTarget : std::uint8_t { Gain, Pan, Mute };

// Planned under the session lock and carried out after it, so it holds its own copy of the id and
// the finished command.
struct StripRelease {
    StripTarget target;
    std::string id;
    std::optional<audio::AudioCommand> command;  // none: the track is gone, only forgotten
};

// The sent value has to go along with the target. If a sent gain of 0.5 stayed behind and a new
// lane later started at 0.5, it would look unmoved and not be sent, though the strip had returned
// to its fader.
void forget_strip_target(AutomationPlayback& pb, StripTarget target, const std::string& id) {
    switch (target) {
        case StripTarget::Gain:
            pb.gain_targets.erase(id);
            pb.sent_gains.erase(id);
            break;
        case StripTarget::Pan:
            pb.pan_targets.erase(id);
            pb.sent_pans.erase(id);
            break;
        case StripTarget::Mute:
            pb.mute_targets.erase(id);
            pb.sent_mutes.erase(id);
            break;
    }
}

// The strips whose lanes are gone, with the command that gives each its
// own setting back. Caller holds the session lock.
std::vector<StripRelease> strips_to_release(const AutomationPlayback& pb, const core::EngineState& st,
                                            const LaneValues& values) {
    std::vector<StripRelease> out;
    for (const auto& id : pb.gain_targets) {
        if (values.gain_db.contains(id)) continue;
        StripRelease r{StripTarget::Gain, id, std::nullopt};
        if (const core::Track* t = core::find_track(st, id)) {
            // The track's own gain is its fader times its VCA factor: fader 0.8 with factor 0.5
            // gives 0.4. Unlike the lane sends, these commands do not set the `lane` mark.
            r.command.emplace(audio::AudioCommand::SetFader{id, vca_gain_for_track(st.tracks, id) * core::to_f32(t->fader)});
        }
        out.push_back(std::move(r));
    }
    for (const auto& id : pb.pan_targets) {
        if (values.pan.contains(id)) continue;
        StripRelease r{StripTarget::Pan, id, std::nullopt};
        if (const core::Track* t = core::find_track(st, id)) {
            r.command.emplace(audio::AudioCommand::SetPan{id, core::to_f32(t->pan)});
        }
        out.push_back(std::move(r));
    }
    for (const auto& id : pb.mute_targets) {
        if (values.mute.contains(id)) continue;
        StripRelease r{StripTarget::Mute, id, std::nullopt};
        if (const core::Track* t = core::find_track(st, id)) r.command.emplace(audio::AudioCommand::SetMute{id, t->muted});
        out.push_back(std::move(r));
    }
    return out;
}

// Puts back the master parameters no lane drives any more; true when the
// chain's record must go out as the session now holds it. Caller holds
// the session lock.
bool release_master_params(AutomationPlayback& pb, core::FxParams& params, const LaneValues& values) {
    bool send = false;
    for (auto it = pb.master_memory.begin(); it != pb.master_memory.end();) {
        if (values.master.contains(it->first)) {
            ++it;
            continue;
        }
        // Uses the memory that the next line erases, so the two cannot change places.
        put_param_back(it->second, params, it->first);
        it = pb.master_memory.erase(it);
        // Set even when a command's value was kept, so the chain gets a record that no longer
        // names any lane parameters, or the send phase's own where lanes remain.
        send = true;
    }
    // Without this, a lane that returns to the same value later would look already applied and not
    // be sent.
    std::erase_if(pb.applied_master, [&](const auto& e) { return !values.master.contains(e.first); });
    if (pb.fx_resend_master) {
        // With lanes still on the chain, the send phase sends its whole
        // record: everything is sent again there.
        if (values.master.empty()) {
            // send_lane_master_fx returns at once when there are no master values, so the owed
            // record has to go out from here.
            send = true;
        } else {
            pb.applied_master.clear();
        }
        // The debt is taken over here; release_unautomated sets the flag again if the record is
        // refused.
        pb.fx_resend_master = false;
    }
    return send;
}

// Likewise for the tracks' chains: the tracks whose record must go out.
// Caller holds the session lock.
std::set<std::string> release_track_params(AutomationPlayback& pb, core::EngineState& st, const LaneValues& values) {
    // A parameter is driven only if its track has lane values and this very key is among them, so
    // one lane can go while others on the same chain stay.
    const auto driven = [&](const TrackParamKey& k) {
        const auto tv = values.track.find(k.first);
        return tv != values.track.end() && tv->second.contains(k.second);
    };
    std::set<std::string> send;
    for (auto it = pb.track_memory.begin(); it != pb.track_memory.end();) {
        if (driven(it->first)) {
            ++it;
            continue;
        }
        const auto entry = st.track_fx_params.find(it->first.first);
        // A track whose record is gone has nothing to restore, but its memory is still dropped
        // below so it does not linger.
        if (entry != st.track_fx_params.end()) put_param_back(it->second, entry->second, it->first.second);
        send.insert(it->first.first);
        it = pb.track_memory.erase(it);
    }
    std::erase_if(pb.applied_track, [&](const auto& e) { return !driven(e.first); });
    for (const auto& track_id : pb.fx_resend_tracks) {
        // With lanes left on the track, forgetting what was applied makes send_lane_track_fx send
        // all of them with the whole record; without lanes only this give-back can send it.
        if (values.track.contains(track_id)) {
            forget_track_applied(pb.applied_track, track_id);
        } else {
            send.insert(track_id);
        }
    }
    pb.fx_resend_tracks.clear();
    return send;
}

}  // namespace

audio::LaneParamSet lane_param_set(const std::map<std::string, double>& values) {
    audio::LaneParamSet keys;
    for (const auto& entry : values) {
        // A key without an index is left out of the set.
        if (const auto i = audio::lane_param_index(entry.first)) keys.set(*i);
    }
    return keys;
}

// At factor 1, 0 dB gives 1.0 and -6 dB about 0.501; 30 dB is clamped to 24 and gives about 15.85.
// The clamp comes before the factor, so the product itself is not bounded by it.
float automated_strip_gain(const std::vector<core::Track>& tracks, const std::string& track_id, double db) {
    const double d = std::clamp(db, kLaneMinGainDb, kLaneMaxGainDb);
    return core::to_f32(std::pow(10.0, d / 20.0)) * vca_gain_for_track(tracks, track_id);
}

// Targets and parameter memories stay, so lanes that go away afterwards can still be given back.
void forget_sent_values(AutomationPlayback& pb) {
    pb.sent_gains.clear();
    pb.sent_pans.clear();
    pb.sent_mutes.clear();
    pb.applied_master.clear();
    pb.applied_track.clear();
}

// Three of the four phases take the session lock themselves, and none holds it while offering a
// command.
void send_lane_values(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env,
                      const LaneValues& values) {
    send_lane_gains(pb, app, env, values);
    send_lane_pans_and_mutes(pb, env, values);
    send_lane_master_fx(pb, app, env, values);
    send_lane_track_fx(pb, app, env, values);
}

bool holds_automated_targets(const AutomationPlayback& pb) noexcept {
    // The resend flags count as well: after a refused record the memories are already gone, and
    // the flag alone remains to bring the next tick back here.
    return !pb.gain_targets.empty() || !pb.pan_targets.empty() || !pb.mute_targets.empty() ||
           !pb.master_memory.empty() || !pb.track_memory.empty() || pb.fx_resend_master ||
           !pb.fx_resend_tracks.empty();
}

void release_unautomated(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env,
                         const LaneValues& values) {
    if (!holds_automated_targets(pb)) return;
    std::vector<StripRelease> strips;
    std::optional<core::FxParams> master_copy;
    std::vector<std::pair<std::string, core::FxParams>> track_copies;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& st = app.engine_state->state;
        strips = strips_to_release(pb, st, values);
        // The copy is taken after the parameters were put back and under the same lock, so the
        // record sent matches what the session holds.
        if (release_master_params(pb, st.master_fx_params, values)) master_copy = st.master_fx_params;
        for (const auto& track_id : release_track_params(pb, st, values)) {
            const auto entry = st.track_fx_params.find(track_id);
            // An unmounted chain gets no command, yet its values in the session have already been
            // put back.
            if (env.fx_mounted && env.fx_mounted(st, track_id) && entry != st.track_fx_params.end()) {
                track_copies.emplace_back(track_id, entry->second);
            }
        }
    }
    for (auto& r : strips) {
        // A refused command keeps the target: the next tick offers it again.
        if (r.command && !env.offer(*r.command)) continue;
        // Reached when the command was queued or when the track no longer exists; in both cases
        // nothing is left to give back.
        forget_strip_target(pb, r.target, r.id);
    }
    if (master_copy) {
        audio::AudioCommand cmd{audio::AudioCommand::SetMasterFxParams{owned_params_copy(*master_copy)}};
        // The memory was erased under the lock, so a refusal is kept as a flag and the record is
        // built afresh from the session on the next tick.
        if (!env.offer(cmd)) pb.fx_resend_master = true;
    }
    for (auto& [track_id, params] : track_copies) {
        audio::AudioCommand cmd{audio::AudioCommand::SetTrackFxParams{track_id, owned_params_copy(params)}};
        if (!env.offer(cmd)) pb.fx_resend_tracks.insert(track_id);
    }
}

// Unlike release_unautomated, this does not retry through the targets: it builds the commands
// once, keeps the refused ones themselves and then clears the state.
void restore_automated(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env) {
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
        // A pending resend is reason enough to send the record, even with no parameter left to put
        // back.
        if (!pb.master_memory.empty() || pb.fx_resend_master) {
            for (const auto& [key, memory] : pb.master_memory) put_param_back(memory, st.master_fx_params, key);
            master_copy = st.master_fx_params;
        }
        // The chains with parameters to put back, and those a start sent
        // lane values the session never held.
        std::set<std::string> chains = pb.fx_resend_tracks;
        for (const auto& [key, memory] : pb.track_memory) {
            const auto entry = st.track_fx_params.find(key.first);
            // The chain is listed even when a command's value stays, and even without a record;
            // the loop below drops chains that are unmounted or have none.
            chains.insert(key.first);
            if (entry != st.track_fx_params.end()) put_param_back(memory, entry->second, key.second);
        }
        for (const auto& track_id : chains) {
            const auto entry = st.track_fx_params.find(track_id);
            if (env.fx_mounted && env.fx_mounted(st, track_id) && entry != st.track_fx_params.end()) {
                track_copies.emplace_back(track_id, entry->second);
            }
        }
    }
    if (master_copy) commands.push_back({audio::AudioCommand::SetMasterFxParams{owned_params_copy(*master_copy)}});
    for (auto& [id, params] : track_copies) {
        commands.push_back({audio::AudioCommand::SetTrackFxParams{std::move(id), owned_params_copy(params)}});
    }
    // Runs after the lock is released. Whatever is refused waits in `unsent_restore`, which is why
    // the targets and memories can be cleared below without losing a put-back.
    offer_kept_in_order(commands, pb.unsent_restore, env);
    forget_sent_values(pb);
    pb.gain_targets.clear();
    pb.pan_targets.clear();
    pb.mute_targets.clear();
    pb.master_memory.clear();
    pb.track_memory.clear();
    pb.fx_resend_tracks.clear();
    pb.fx_resend_master = false;
    pb.start_generation = 0;
    pb.active = false;
}

}  // namespace kv::server
