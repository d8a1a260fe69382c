#include "server/jobs/schedule_builder.hpp"

#include "server/dispatch/fx_chain_mount.hpp"
#include "server/dispatch/monitor_correction.hpp"
#include "server/dispatch/tap_arms.hpp"

#include <mutex>
#include <utility>

#include "audio/engine/install_mailbox.hpp"
#include "audio/engine/monitor_routes.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "server/jobs/clip_players_job.hpp"
#include "server/jobs/clip_schedule_job.hpp"
#include "server/jobs/mixer_job.hpp"
#include "server/jobs/render_resync.hpp"
#include "server/jobs/sampler_mounts.hpp"

namespace kv::server {
namespace {

std::mutex g_jobs_mutex;
ScheduleJobs g_jobs;  // guarded by g_jobs_mutex

// Held while one slot's replacement is checked, sent and recorded, so two
// builds of the same slot can never pass each other on the channel.
std::array<std::mutex, kScheduleSlotCount> g_install_mutex;
// Per slot: whether the general channel holds a ticket that has not been
// drained yet, as far as the sender knows (guarded by the slot's mutex).
// Kept per mailbox, so a test's fresh channels start without one.
struct TicketState {
    const audio::InstallMailbox* mailbox = nullptr;
    bool sent = false;
};
std::array<TicketState, kScheduleSlotCount> g_ticket;

// Set by a pass that ran the render-state or the mixer job, cleared once
// the analysis taps went out behind a mixer the channel took (a refused
// mixer is built again by a later pass, and the taps follow it there). A
// tap switched on while its track's strip was still on its way to the audio
// thread found no strip there and was dropped; the mixer that brings the
// strip is followed by the tap's mount.
std::atomic<bool> g_taps_pending{false};

// Consecutive retry rounds before a replacement that keeps failing is left
// to the next request (a channel that stays full or closed).
constexpr int kMaxRetryRounds = 50;

std::size_t index_of(ScheduleSlot slot) noexcept { return static_cast<std::size_t>(slot); }

}  // namespace

std::uint8_t schedule_slot_bit(ScheduleSlot slot) noexcept {
    switch (slot) {
        case ScheduleSlot::MixerTopology:
            return kDirtyMixer;
        case ScheduleSlot::NoteSchedule:
        case ScheduleSlot::ControllerSchedule:
            return kDirtyClips;
        case ScheduleSlot::ClipPlayers:
            return kDirtyWarp;
        case ScheduleSlot::MonitorRoutes:
            return kDirtyArmedInputs;
    }
    return 0;
}

ScheduleGenerations& schedule_generations() noexcept {
    static ScheduleGenerations generations;
    return generations;
}

std::uint64_t begin_schedule_build(ScheduleSlot slot) noexcept {
    return schedule_generations().started[index_of(slot)].fetch_add(1) + 1;
}

InstallOutcome install_schedule(const AppState& app, ScheduleSlot slot, std::uint64_t generation,
                                audio::AudioCommand command) {
    ScheduleGenerations& g = schedule_generations();
    const std::size_t i = index_of(slot);
    std::lock_guard lock(g_install_mutex[i]);
    if (g.installed[i].load() > generation) return InstallOutcome::Stale;
    const auto mailbox_slot = audio::install_slot_of(command);
    audio::InstallMailbox* mailbox = app.commands->installs.get();
    if (mailbox == nullptr || !mailbox_slot) {
        if (!audio::try_send_general(*app.commands, std::move(command))) {
            g.retry_bits.fetch_or(schedule_slot_bit(slot));
            return InstallOutcome::Retry;
        }
        g.installed[i].store(generation);
        return InstallOutcome::Sent;
    }
    // The replacement waits in the mailbox, where a newer one retires it at
    // once; the channel carries only a ticket, and only when none of this
    // slot is waiting to be drained (that one will bring the newest).
    TicketState& ticket = g_ticket[i];
    if (ticket.mailbox != mailbox) ticket = TicketState{mailbox, false};
    const bool replaced_waiting = mailbox->publish(*mailbox_slot, std::move(command));
    g.installed[i].store(generation);
    if (replaced_waiting && ticket.sent) return InstallOutcome::Sent;
    if (!audio::try_send_general(*app.commands, audio::install_ticket(*mailbox_slot))) {
        ticket.sent = false;
        g.retry_bits.fetch_or(schedule_slot_bit(slot));
        return InstallOutcome::Retry;
    }
    ticket.sent = true;
    return InstallOutcome::Sent;
}

void set_schedule_jobs(ScheduleJobs jobs) {
    std::lock_guard lock(g_jobs_mutex);
    g_jobs = std::move(jobs);
}

ScheduleJobs schedule_jobs() {
    std::lock_guard lock(g_jobs_mutex);
    ScheduleJobs jobs = g_jobs;
    if (!jobs.mixer_topology) jobs.mixer_topology = build_mixer_topology_job;
    if (!jobs.clip_schedules) jobs.clip_schedules = rebuild_clip_schedules;
    if (!jobs.warp_schedules) jobs.warp_schedules = rebuild_clip_players;
    if (!jobs.armed_inputs) jobs.armed_inputs = push_armed_inputs;
    if (!jobs.client_taps) jobs.client_taps = remount_client_taps;
    if (!jobs.render_state) {
        // A new render context has no samplers and no strip chains: they are
        // mounted again, at the new rate. Done here, so a render or a play
        // waiting for the builder starts with the track's effects.
        jobs.render_state = [](const AppState& app) {
            resend_render_state(app);
            remount_fx_chains(*app.engine_state, *app.commands);
            remount_track_samplers(app);
            remount_drum_samples(app);
            // The new context's monitor path starts without a correction.
            repeat_monitor_correction(app);
        };
    }
    return jobs;
}

std::uint8_t run_schedule_pass(const AppState& app, const ScheduleJobs& jobs) {
    app.schedule_busy->store(1);
    // Read before the bits are taken: every request counted so far has set
    // its bits already, so this pass builds what they asked for.
    const std::uint64_t requested = app.schedule_progress ? app.schedule_progress->requested.load() : 0;
    const std::uint8_t bits = app.schedule_dirty->exchange(0);
    const auto run = [&](std::uint8_t bit, const ScheduleJob& job) {
        if ((bits & bit) != 0 && job) job(app);
    };
    if ((bits & (kDirtyRenderState | kDirtyMixer)) != 0) g_taps_pending.store(true);
    run(kDirtyRenderState, jobs.render_state);
    run(kDirtyMixer, jobs.mixer_topology);
    if (g_taps_pending.load() && (schedule_generations().retry_bits.load() & kDirtyMixer) == 0) {
        g_taps_pending.store(false);
        if (jobs.client_taps) jobs.client_taps(app);
    }
    run(kDirtyClips, jobs.clip_schedules);
    run(kDirtyWarp, jobs.warp_schedules);
    run(kDirtyArmedInputs, jobs.armed_inputs);
    // A replacement the channel refused is built again by a later pass,
    // which records its own count.
    if (app.schedule_progress && schedule_generations().retry_bits.load() == 0) {
        auto& built = app.schedule_progress->built;
        std::uint64_t seen = built.load();
        while (seen < requested && !built.compare_exchange_weak(seen, requested)) {
        }
    }
    app.schedule_busy->store(0);
    return bits;
}

void run_schedule_builder(AppState app, core::BoundedReceiver<ScheduleWake> wake) {
    int retry_rounds = 0;
    for (;;) {
        const std::uint8_t retry = schedule_generations().retry_bits.exchange(0);
        if (retry != 0 && retry_rounds < kMaxRetryRounds) {
            // A replacement the channel refused is built again shortly, so
            // the audio thread is not left on a stale schedule.
            ++retry_rounds;
            app.schedule_dirty->fetch_or(retry);
            auto r = wake.recv_timeout(kScheduleRetryDelay);
            if (!r && r.error() == core::TryRecvError::Disconnected) return;
        } else {
            if (retry == 0) retry_rounds = 0;
            auto r = wake.recv_timeout(std::chrono::hours(24));
            if (!r) {
                if (r.error() == core::TryRecvError::Disconnected) return;
                continue;
            }
        }
        const ScheduleJobs jobs = schedule_jobs();
        while (run_schedule_pass(app, jobs) != 0) {
        }
    }
}

void push_armed_inputs(const AppState& app) {
    const std::uint64_t generation = begin_schedule_build(ScheduleSlot::MonitorRoutes);
    auto list = audio::make_owned<audio::MonitorRouteList>();
    {
        std::lock_guard lock(app.engine_state->mutex);
        for (const core::Track& t : app.engine_state->state.tracks) {
            if (!t.armed || (t.kind != "audio" && t.kind != "voice")) continue;
            const auto mode = t.extra.find("monitor_mode");
            // The front end's SET_TRACK_MONITOR_MODE names input monitoring
            // "in"; sessions written with "on" monitor as well.
            const bool monitor = mode != t.extra.end() && mode->second.is_string() &&
                                 (mode->second == "in" || mode->second == "on");
            list->routes.push_back({t.id, t.input_id.value_or(""), monitor});
        }
    }
    // A recording of the inputs keeps them open; a render's capture takes
    // the mix, not the inputs, and opening a device under it would only
    // disturb the render.
    const bool capturing = app.engine_flags->capture_running.load() != 0 && app.engine_flags->render_armed.load() == 0;
    bool claimed = false;
    {
        std::lock_guard lock(app.capture_lock->mutex);
        claimed = app.capture_lock->value.claimed;
    }
    // The control room's talkback microphone and external source are read
    // from the input even while no track is armed.
    bool live_inputs = false;
    if (app.observer) {
        const core::ControlRoomParams room = app.observer->control_room.read();
        live_inputs = room.talkback_source >= 0 || room.external_source >= 0;
    }
    const bool wanted = !list->routes.empty() || capturing || claimed || live_inputs;
    app.engine_flags->capture_wanted.store(wanted ? 1 : 0);
    (void)install_schedule(app, ScheduleSlot::MonitorRoutes, generation,
                           audio::AudioCommand::SetMonitorRoutes{std::move(list)});
}

bool run_recording_schedule_jobs(const AppState& app) {
    const ScheduleJobs jobs = schedule_jobs();
    for (const ScheduleJob* job : {&jobs.clip_schedules, &jobs.mixer_topology, &jobs.warp_schedules, &jobs.armed_inputs}) {
        if (*job) (*job)(app);
    }
    return true;
}

}  // namespace kv::server
