#include "server/dispatch/fx_chain_mount.hpp"

#include <bitset>
#include <mutex>
#include <utility>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/owned.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_eq_kernel.hpp"
#include "core/log/log.hpp"
#include "core/session/session_state.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/dispatch/guitar_objects.hpp"

namespace kv::server {

namespace {

spdlog::logger& log() { return core::logger(core::LogTarget::ServerRoutes); }

float chain_rate_of(core::SessionState& session) {
    std::uint32_t sr = 0;
    {
        std::lock_guard lock(session.mutex);
        sr = session.state.sample_rate;
    }
    return sr >= 8000 ? static_cast<float>(sr) : 48000.0F;
}

struct HeldHarmonizerKeys {
    std::mutex mutex;
    std::bitset<128> keys;  // guarded by mutex
};

HeldHarmonizerKeys& held_harmonizer_keys() {
    static HeldHarmonizerKeys held;
    return held;
}

bool follows_midi_keys(const core::FxParams& params) { return params.harm_on != 0 && params.harm_keySource >= 3.0F; }

// Builds and offers a whole chain; a chain that follows MIDI keys hears the
// keys held now right after it. False when the channel refused it.
bool send_chain_mount(const audio::AudioCommandSenders& commands, const std::string& track_id,
                      const core::FxParams& params, float rate) {
    audio::Owned<audio::FxChain> chain = audio::build_fx_chain(rate, audio::clone_fx_params(params));
    auto sent = audio::try_send_cmd(commands, audio::AudioCommand::MountFxChain{track_id, std::move(chain)});
    if (!sent) {
        // The refused command (and its chain) is released here, off the audio thread.
        log().warn("track {}: FX mount dropped (command queue full) — retrying on next edit", track_id);
        return false;
    }
    if (follows_midi_keys(params)) {
        std::bitset<128> keys;
        {
            HeldHarmonizerKeys& held = held_harmonizer_keys();
            std::lock_guard lock(held.mutex);
            keys = held.keys;
        }
        for (std::size_t note = 0; note < keys.size(); ++note) {
            if (!keys.test(note)) continue;
            (void)audio::try_send_cmd(commands, audio::AudioCommand(audio::AudioCommand::HarmonizerNote{
                                                    true, audio::inline_str64(track_id), static_cast<std::uint8_t>(note)}));
        }
    }
    return true;
}

bool mount_chain(core::SessionState& session, const audio::AudioCommandSenders& commands,
                 const std::string& track_id, const core::FxParams& params, float rate) {
    if (!send_chain_mount(commands, track_id, params, rate)) return false;
    {
        std::lock_guard lock(session.mutex);
        session.state.mounted_fx_tracks.insert(track_id);
    }
    // The new chain's guitar kind starts without cabinet responses and
    // models; the track's last ones follow the mount.
    resend_guitar_objects(session, commands, track_id, rate);
    return true;
}

}  // namespace

void hold_harmonizer_key(std::uint8_t note, bool on) {
    if (note >= 128) return;
    HeldHarmonizerKeys& held = held_harmonizer_keys();
    std::lock_guard lock(held.mutex);
    held.keys.set(note, on);
}

void release_harmonizer_keys() {
    HeldHarmonizerKeys& held = held_harmonizer_keys();
    std::lock_guard lock(held.mutex);
    held.keys.reset();
}

float fx_chain_rate(const AppState& app) { return chain_rate_of(*app.engine_state); }

bool mount_track_fx_chain(const AppState& app, const std::string& track_id, const core::FxParams& params,
                          float rate) {
    return mount_chain(*app.engine_state, *app.commands, track_id, params, rate);
}

void update_or_mount_track_fx(const AppState& app, const std::string& track_id, bool mounted,
                              const core::FxParams& params) {
    if (mounted) {
        core::FxParams copy = audio::clone_fx_params(params);
        audio::Owned<audio::EqKernelDesign> kernel = audio::design_eq_kernel(copy, fx_chain_rate(app));
        send_command(app, audio::AudioCommand::SetTrackFxParams{
                              track_id, audio::make_owned<core::FxParams>(std::move(copy)), std::move(kernel)});
        return;
    }
    (void)mount_track_fx_chain(app, track_id, params, fx_chain_rate(app));
}

void remount_fx_chains(core::SessionState& session, const audio::AudioCommandSenders& commands) {
    // Read, built and sent under the session lock: an edit that reads the
    // records before is older than these chains, and one that reads them
    // after sends behind them, so a chain built from older records can
    // never replace a newer one.
    std::lock_guard lock(session.mutex);
    auto& state = session.state;
    const float rate = state.sample_rate >= 8000 ? static_cast<float>(state.sample_rate) : 48000.0F;
    state.mounted_fx_tracks.clear();
    core::FxParams master_copy = audio::clone_fx_params(state.master_fx_params);
    audio::Owned<audio::EqKernelDesign> kernel = audio::design_eq_kernel(master_copy, rate);
    (void)audio::try_send_cmd(commands, audio::AudioCommand::SetMasterFxParams{
                                            audio::make_owned<core::FxParams>(std::move(master_copy)), std::move(kernel)});
    for (const auto& [id, params] : state.track_fx_params) {
        if (!send_chain_mount(commands, id, params, rate)) continue;
        state.mounted_fx_tracks.insert(id);
        send_guitar_objects_locked(state, commands, id, rate);
    }
}

}  // namespace kv::server
