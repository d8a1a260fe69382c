#include "server/jobs/mixer_job.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <mutex>
#include <utility>
#include <vector>

#include "audio/mixer/mixer_topology.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "core/util/convert.hpp"
#include "plugins/plugin_midi_queue.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/schedule_builder.hpp"

namespace kv::server {
namespace {

// The views are published after the send, outside the install lock: the
// build number keeps a slower publisher of an older topology from
// overwriting the views of the one the audio thread got last.
std::mutex g_publish_mutex;
std::uint64_t g_published_build = 0;  // guarded by g_publish_mutex

// The strip settings a strip command changes on the installed topology and
// in the session at once; a build that read them before such a command
// would otherwise install the older values over it.
//
// Builds made before the settings stand still; past these, the last one is
// installed and another requested (a fader dragged without pause).
constexpr int kSettledBuildAttempts = 4;
struct StripSettings {
    std::vector<std::tuple<std::string, double, double, bool, bool, bool, bool>> tracks;
    double master_fader = 1.0;
    friend bool operator==(const StripSettings&, const StripSettings&) = default;
};

StripSettings strip_settings(const core::EngineState& st) {
    StripSettings out;
    out.tracks.reserve(st.tracks.size());
    for (const core::Track& t : st.tracks) {
        out.tracks.emplace_back(t.id, t.fader, t.pan, t.muted, t.soloed, t.solo_safe, t.phase_invert);
    }
    out.master_fader = st.master_fader.value_or(1.0);
    return out;
}

// The master strip starts at the session's master fader (negative values
// are silence, as the fader command treats them).
void apply_master_fader(audio::MixerTopology& topology, double value) {
    if (topology.master_row >= topology.rows.size()) return;
    const float gain = core::to_f32(std::max(value, 0.0));
    if (!std::isfinite(gain)) return;
    audio::TrackStrip& master = topology.rows[topology.master_row];
    master.fader = gain;
    master.current.gain = gain;
    topology.master_fader_given = true;
}

// Each strip starts from its track's last insert tuning mode. Installed over
// a running topology, the strip then takes the live mode from the strip it
// replaces; a strip built for a new stream has only this.
void apply_insert_tuning_modes(audio::MixerTopology& topology, const AppState& app) {
    std::lock_guard lock(app.insert_tuning_modes->mutex);
    const auto& modes = app.insert_tuning_modes->value;
    if (modes.empty()) return;
    for (audio::TrackStrip& strip : topology.rows) {
        const auto it = modes.find(strip.id);
        if (it == modes.end() || it->second > static_cast<std::uint8_t>(plugins::InsertTuningMode::Off)) continue;
        plugins::set_plugin_tuning_mode(strip.midi, static_cast<plugins::InsertTuningMode>(it->second));
    }
}

}  // namespace

void build_mixer_topology_job(const AppState& app) {
    for (int attempt = 1;; ++attempt) {
        // Taken before the tracks are read, so a build that read older
        // tracks can never replace one that read newer ones.
        const std::uint64_t build = begin_schedule_build(ScheduleSlot::MixerTopology);
        std::vector<core::Track> tracks;
        std::uint32_t sample_rate = 0;
        StripSettings read;
        {
            std::lock_guard lock(app.engine_state->mutex);
            tracks = app.engine_state->state.tracks;
            sample_rate = app.engine_state->state.sample_rate;
            read = strip_settings(app.engine_state->state);
        }
        audio::MixerBuild mixer = audio::build_mixer_topology(tracks, sample_rate);
        apply_master_fader(*mixer.topology, read.master_fader);
        apply_insert_tuning_modes(*mixer.topology, app);

        MixerView view;
        view.generation = mixer.topology->generation;
        view.vca_offsets_db.insert(mixer.vca_offsets_db.begin(), mixer.vca_offsets_db.end());
        for (const auto& [id, row] : mixer.topology->id_map) view.strip_rows.emplace(id, static_cast<std::uint32_t>(row));

        {
            // Offered under the session lock: a fader, pan, mute or solo
            // command stores and sends under it too, so it either came
            // before, and this build must hold its value, or its command
            // follows the install on the channel and lands on the new
            // strips. The replaced topology took the command, and the new
            // strips would undo it: build again from the settings as they
            // are now.
            std::lock_guard lock(app.engine_state->mutex);
            const bool moved = strip_settings(app.engine_state->state) != read;
            if (moved && attempt < kSettledBuildAttempts) continue;
            if (install_schedule(app, ScheduleSlot::MixerTopology, build,
                                 audio::AudioCommand::InstallMixerTopology{std::move(mixer.topology)}) !=
                InstallOutcome::Sent) {
                // Dropped (a newer build was installed) or waiting for a
                // retry: the views keep describing what the audio thread
                // actually has.
                return;
            }
            // Settings that kept moving through every attempt: the next
            // build has them.
            if (moved) request_schedule_rebuild(app, kDirtyMixer);
        }
        // Automation playback sends its values again to the new strips.
        app.mixer_generation->fetch_add(1, std::memory_order_acq_rel);
        std::lock_guard publish(g_publish_mutex);
        if (build < g_published_build) return;
        g_published_build = build;
        {
            std::lock_guard lock(app.mixer_view->mutex);
            app.mixer_view->value = std::move(view);
        }
        core::store_meter_track_ids(*app.observer, std::move(mixer.row_ids));
        return;
    }
}

}  // namespace kv::server
