#include "server/jobs/render_resync.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "audio/engine/owned.hpp"
#include "audio/fxchain/fx_eq_kernel.hpp"
#include "core/session/session_state.hpp"
#include "core/tempo/tempo_map.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/dispatch/live_note_arms.hpp"

namespace kv::server {

std::uint16_t signature_word(std::uint32_t v) noexcept {
    return v == 0 ? std::uint16_t{1} : static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xFFFF));
}

void resend_render_state(const AppState& app) {
    std::lock_guard lock(app.engine_state->mutex);
    // Checked under the session lock: a render claimed after this check
    // reads the loop after this send and switches it off behind it.
    bool rendering = false;
    {
        std::lock_guard slot_lock(app.render_slot->mutex);
        rendering = app.render_slot->value.has_value();
    }
    const core::EngineState& st = app.engine_state->state;
    const core::TransportState& t = st.transport;
    auto map = std::make_shared<const core::TempoMap>(core::build_tempo_map(st.tempo_points, t.bpm));
    const double played = core::played_tempo_bpm(t.bpm);
    if (st.tempo_points.empty()) {
        send_command(app, audio::AudioCommand::SetBpm{std::move(map), played});
    } else {
        send_command(app, audio::AudioCommand::SetTempoMap{std::move(map), played});
    }
    send_command(app, audio::AudioCommand::SetTimeSignature{signature_word(t.time_signature_num),
                                                            signature_word(t.time_signature_den)});
    if (!rendering) {
        send_command(app, audio::AudioCommand::SetLooping{t.loop_start_beats, t.loop_end_beats, t.loop_enabled});
    }
    {
        // Sent under the setting's own lock, as SET_METRONOME sends it, so an
        // older setting can never follow a newer one.
        std::lock_guard metronome_lock(app.metronome->mutex);
        if (app.metronome->value) send_command(app, audio::AudioCommand{*app.metronome->value});
    }
    core::FxParams master = st.master_fx_params;
    core::resolve_fx_params(master, master.resolved);
    // The new stream's master chain starts from the pure delay: its kernel
    // is designed here for the stream's rate.
    const float rate = st.sample_rate >= 8000 ? static_cast<float>(st.sample_rate) : 48000.0F;
    audio::Owned<audio::EqKernelDesign> kernel = audio::design_eq_kernel(master, rate);
    send_command(app, audio::AudioCommand::SetMasterFxParams{audio::make_owned<core::FxParams>(std::move(master)),
                                                             std::move(kernel)});
    send_command(app, audio::AudioCommand::SetSafetyLock{st.safety_lock_enabled.value_or(false)});
    // A new stream starts the built-in synth from its defaults.
    send_command(app, audio::AudioCommand::SetSynthPatch{synth_params_of(st.synth_params)});
}

}  // namespace kv::server
