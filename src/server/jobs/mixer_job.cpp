#include "server/jobs/mixer_job.hpp"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "audio/mixer/mixer_topology.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "server/jobs/schedule_builder.hpp"

namespace kv::server {
namespace {

// The views are published after the send, outside the install lock: the
// build number keeps a slower publisher of an older topology from
// overwriting the views of the one the audio thread got last.
std::mutex g_publish_mutex;
std::uint64_t g_published_build = 0;  // guarded by g_publish_mutex

}  // namespace

void build_mixer_topology_job(const AppState& app) {
    // Taken before the tracks are read, so a build that read older tracks
    // can never replace one that read newer ones.
    const std::uint64_t build = begin_schedule_build(ScheduleSlot::MixerTopology);
    std::vector<core::Track> tracks;
    std::uint32_t sample_rate = 0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        tracks = app.engine_state->state.tracks;
        sample_rate = app.engine_state->state.sample_rate;
    }
    audio::MixerBuild mixer = audio::build_mixer_topology(tracks, sample_rate);

    MixerView view;
    view.generation = mixer.topology->generation;
    view.vca_offsets_db.insert(mixer.vca_offsets_db.begin(), mixer.vca_offsets_db.end());
    for (const auto& [id, row] : mixer.topology->id_map) view.strip_rows.emplace(id, static_cast<std::uint32_t>(row));

    if (install_schedule(app, ScheduleSlot::MixerTopology, build,
                         audio::AudioCommand::InstallMixerTopology{std::move(mixer.topology)}) != InstallOutcome::Sent) {
        // Dropped (a newer build was installed) or waiting for a retry: the
        // views keep describing what the audio thread actually has.
        return;
    }
    std::lock_guard publish(g_publish_mutex);
    if (build < g_published_build) return;
    g_published_build = build;
    {
        std::lock_guard lock(app.mixer_view->mutex);
        app.mixer_view->value = std::move(view);
    }
    core::store_meter_track_ids(*app.observer, std::move(mixer.row_ids));
}

}  // namespace kv::server
