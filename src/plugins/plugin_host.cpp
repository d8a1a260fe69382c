/*
 * Runs the plug-in host thread: one loop that owns the plug-in registries and the open editors,
 * does upkeep, then takes at most one command per pass. Installs for the audio side go through a
 * backlog, which keeps their order when the channel is full. The loop sleeps in poll while editors
 * or descriptors exist, waits with a time-out while plug-ins or replies need care, and otherwise
 * blocks as idle. Around slow commands it writes a grace deadline and a description into the
 * shared status. When the command channel disconnects, editors are closed before plug-ins are
 * released.
 */
#include "plugins/plugin_install.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <thread>
#include <filesystem>

#include <poll.h>
#include <time.h>

#include "core/log/log.hpp"
#include "core/util/engine_clock.hpp"
#include "plugins/plugin_host_commands.hpp"
#include "plugins/plugin_host_inbox.hpp"
#include "plugins/plugin_host_loop.hpp"
#include "plugins/plugin_host_status.hpp"

namespace kv::plugins {

namespace {

// State restoring is not a load: it gets a grace deadline in run_watched_plugin_command but no
// busy mark.
bool is_load(PluginHostKind kind) {
    return kind == PluginHostKind::LoadClapInsert || kind == PluginHostKind::LoadVst3Insert ||
           kind == PluginHostKind::LoadClapInstrument || kind == PluginHostKind::LoadVst3Instrument;
}

// "loading " + the file's stem, or the whole path when it has none.
std::string loading_activity(const std::string& path) {
    std::string stem = std::filesystem::path(path).stem().string();
    return "loading " + (stem.empty() ? path : stem);
}

std::uint64_t to_ms_u64(double ms) {
    // Written as a negation so that NaN also gives 0. The upper bound lies just below 2^64, beyond
    // which the cast would be undefined; 1234.9 becomes 1234.
    if (!(ms > 0.0)) return 0;
    if (ms >= 1.8e19) return UINT64_MAX;
    return static_cast<std::uint64_t>(ms);
}

}  // namespace

bool PluginReplyBacklog::empty() const noexcept { return inserts.empty() && instruments.empty(); }

void offer_insert_reply(PluginReplyBacklog& backlog, const kv::core::BoundedSender<InsertInstall>& sender,
                        InsertInstall reply) {
    // Queued behind older replies even if the channel has room, so a new install cannot overtake a
    // removal still waiting.
    backlog.inserts.push_back(std::move(reply));
    flush_plugin_replies(backlog, &sender, nullptr);
}

void offer_instrument_reply(PluginReplyBacklog& backlog,
                            const kv::core::BoundedSender<InstrumentInstall>& sender, InstrumentInstall reply) {
    backlog.instruments.push_back(std::move(reply));
    flush_plugin_replies(backlog, nullptr, &sender);
}

// A null sender leaves its queue untouched, which lets each offer function flush its own kind
// alone. The two queues are independent: a full insert channel does not hold up instruments.
void flush_plugin_replies(PluginReplyBacklog& backlog, const kv::core::BoundedSender<InsertInstall>* inserts,
                          const kv::core::BoundedSender<InstrumentInstall>* instruments) {
    // Oldest first, so the audio side sees removals and installs in the
    // order they were made; a full ring keeps the rest for the next pass.
    if (inserts != nullptr) {
        while (!backlog.inserts.empty()) {
            auto sent = inserts->try_send(std::move(backlog.inserts.front()));
            if (!sent && sent.error().reason == kv::core::TrySendError::Full) {
                // The send took the object by move, and a full channel hands it back in the error.
                // It must return to the front, or the queue would keep an emptied reply in its
                // place.
                backlog.inserts.front() = std::move(sent.error().value);
                break;
            }
            // Sent, or the audio side is gone: then the object goes with it.
            backlog.inserts.pop_front();
        }
    }
    if (instruments != nullptr) {
        while (!backlog.instruments.empty()) {
            auto sent = instruments->try_send(std::move(backlog.instruments.front()));
            if (!sent && sent.error().reason == kv::core::TrySendError::Full) {
                backlog.instruments.front() = std::move(sent.error().value);
                break;
            }
            backlog.instruments.pop_front();
        }
    }
}

// The maximum value means "no need to wake" and sends the loop into its idle branch. Otherwise the
// wait is 1 to 100 ms: a timer of 10.7 gives 10, one of 0.4 gives 1, none gives 100. A backlog
// caps it at 5.
std::chrono::milliseconds plugin_host_wait(bool anything_loaded, double smallest_timer_ms, bool backlog) {
    if (!anything_loaded && !backlog) return std::chrono::milliseconds::max();
    double ms = 100.0;
    if (smallest_timer_ms > 0.0) ms = std::clamp(std::floor(smallest_timer_ms), 1.0, 100.0);
    // Replies the audio side has not taken yet are offered again soon.
    if (backlog) ms = std::min(ms, 5.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// A late timer gives a negative distance and so a time-out of 0: the poll looks and returns at
// once. A timer 40 ms away under a cap of 5 gives 5.
double plugin_host_poll_timeout_ms(std::optional<double> next_timer_in_ms, double cap_ms) {
    cap_ms = std::max(cap_ms, 0.0);
    if (!next_timer_in_ms) return cap_ms;
    return std::clamp(*next_timer_in_ms, 0.0, cap_ms);
}

// Without a descriptor for the inbox a command cannot end the poll, so the sleep is kept to 4 ms
// to notice it soon. With one, the cap is 100 ms, or 5 with a backlog.
double plugin_host_poll_cap_ms(bool commands_wake, bool backlog) {
    if (!commands_wake) return 4.0;
    return static_cast<double>(plugin_host_wait(true, 0.0, backlog).count());
}

int sleep_in_plugin_host_poll(PluginHostPollSet& polled, int wake_fd, double cap_ms,
                              std::optional<double> next_timer_in_ms) {
    if (wake_fd >= 0) polled.fds.push_back(pollfd{wake_fd, POLLIN, 0});
    // To the microsecond: a timer woken a millisecond late every period
    // would lose a tenth of a 10 ms timer's ticks.
    const double timeout_ms = plugin_host_poll_timeout_ms(next_timer_in_ms, cap_ms);
    // 2.5 ms becomes 2500000 ns, passed as 0 seconds and 2500000 ns.
    const auto ns = static_cast<long>(timeout_ms * 1e6);
    const timespec timeout{ns / 1000000000L, ns % 1000000000L};
    const int ready = ::ppoll(polled.fds.data(), polled.fds.size(), &timeout, nullptr);
    if (ready <= 0) {
        // Nothing to hand out: a signal or the time-out ended the sleep.
        for (pollfd& p : polled.fds) p.revents = 0;
    }
    return ready;
}

// Wraps a command in the status marks a watchdog reads. The description and deadline are set
// before any plug-in code runs, since a call that hangs does not come back to report itself.
// Ordinary commands pass through without marks.
void run_watched_plugin_command(PluginHostRegistries& registries, const PluginHostCommand& command,
                                PluginHostOutputs& outputs, PluginHostStatus& status, double now_ms,
                                PluginEditors* editors) {
    const bool load = is_load(command.kind);
    const bool opening = command.kind == PluginHostKind::OpenEditor;
    const bool resetting = command.kind == PluginHostKind::ResetProcessing;
    const bool watched = load || command.kind == PluginHostKind::LoadState || opening || resetting;
    if (load) set_plugin_host_busy(status, command.path, now_ms);
    if (watched) {
        const double budget = load ? static_cast<double>(kPluginLoadGraceMs) : 30000.0;
        set_current_work(status, load        ? loading_activity(command.path)
                                 : opening   ? "opening the editor on " + command.track
                                 : resetting ? std::string("resetting the plug-ins for a render")
                                             : "restoring plugin state on " + command.track);
        status.grace_deadline_ms.store(to_ms_u64(now_ms + budget), std::memory_order_release);
    }
    // The editors of a plug-in being replaced go while its instance is still registered; after the
    // command the teardown could no longer reach it.
    if (editors != nullptr) close_editors_before(*editors, registries, command, outputs);
    if (editors == nullptr || !handle_editor_command(*editors, registries, command, outputs)) {
        handle_plugin_host_command(registries, command, outputs);
    }
    if (editors != nullptr) publish_open_editor_names(*editors, registries, &status);
    if (watched) {
        // The heartbeat is renewed after the deadline is cleared because it dates from before the
        // command and could be many seconds old.
        status.grace_deadline_ms.store(0, std::memory_order_release);
        set_current_work(status, std::string{});
        status.heartbeat_ms.store(kv::core::engine_clock_ms_u64(), std::memory_order_release);
    }
    if (load) set_plugin_host_busy(status, std::nullopt, 0.0);
}

void close_plugin_rendering_marker() { close_render_marker(process_render_marker()); }

void run_plugin_host_thread(PluginHostThreadInputs in) {
    PluginHostStatus& status = *in.status;
    PluginHostRegistries registries;
    PluginReplyBacklog backlog;
    RenderMarker& render_marker = process_render_marker();
    PluginHostOutputs outputs;
    // The callbacks hold references to this function's locals, so outputs must not be used after
    // it returns.
    outputs.install_insert = [&](InsertInstall reply) {
        offer_insert_reply(backlog, in.inserts, std::move(reply));
    };
    outputs.install_instrument = [&](InstrumentInstall reply) {
        offer_instrument_reply(backlog, in.instruments, std::move(reply));
    };
    outputs.send_event = [&](std::string text) { (void)in.notifications.send(std::move(text)); };
    outputs.mark_latency_dirty = in.mark_latency_dirty;

    PluginEditors editors;
    PluginHostInbox inbox(std::move(in.commands));
    for (;;) {
        const double now = kv::core::engine_clock_ms();
        status.heartbeat_ms.store(kv::core::engine_clock_ms_u64(), std::memory_order_release);
        flush_plugin_replies(backlog, &in.inserts, &in.instruments);
        // A lost display is noticed before any plug-in timer runs on it.
        (void)close_editors_if_display_lost(editors, registries, outputs, &status);
        const double smallest = drain_plugin_reports(registries, outputs, now);
        pass_render_marker(registries, rendering_insert_word().load(std::memory_order_relaxed), render_marker);
        run_editor_upkeep(editors, registries, outputs, &status);
        const bool loaded = !registries.clap_inserts.empty() || !registries.clap_instruments.empty() ||
                            !registries.vst3_inserts.empty() || !registries.vst3_instruments.empty();
        const auto wait = plugin_host_wait(loaded, smallest, !backlog.empty());

        std::expected<PluginHostCommand, kv::core::TryRecvError> command =
            std::unexpected(kv::core::TryRecvError::Empty);
        // With editors open or descriptors registered the thread sleeps in
        // poll(): the X connection, the plug-ins' descriptors, the command
        // inbox and the nearest timer wake it.
        PluginHostPollSet polled = plugin_host_poll_set(editors, registries);
        // Inbox first: a command already waiting is taken without sleeping, and a disconnected
        // inbox falls through to the break below.
        if (!editors.open.empty() || !polled.empty()) {
            command = inbox.try_take();
            if (!command && command.error() == kv::core::TryRecvError::Empty) {
                const double clock = kv::core::engine_clock_ms();
                std::optional<double> next_timer = next_clap_timer_in_ms(registries, clock);
                // The nearer of the two timers decides; a missing one does not count. With a CLAP
                // timer in 12 ms and an editor timer in 7, the sleep lasts at most 7.
                if (auto editor_timer = next_editor_timer_in_ms(editors, clock);
                    editor_timer && (!next_timer || *editor_timer < *next_timer)) {
                    next_timer = editor_timer;
                }
                const int ready = sleep_in_plugin_host_poll(
                    polled, inbox.descriptor(), plugin_host_poll_cap_ms(inbox.descriptor() >= 0, !backlog.empty()),
                    next_timer);
                note_editor_display_sleep(editors, polled, ready, kv::core::engine_clock_ms());
                // The server's hang-up wakes the poll on every connection to
                // it: the editors close before a plug-in is handed its own.
                if (close_editors_if_display_lost(editors, registries, outputs, &status)) continue;
                dispatch_plugin_fds(registries, polled);
                dispatch_editor_fds(editors, polled);
                // A command that woke the poll is not read here; the next pass takes it after the
                // upkeep, so timers due meanwhile are served too.
                continue;
            }
        } else if (wait == std::chrono::milliseconds::max()) {
            status.idle.store(true, std::memory_order_release);
            // The hour is only a slice of an unlimited wait: time-outs repeat it, and a command or
            // a disconnect ends it.
            do {
                command = inbox.take_timeout(std::chrono::hours(1));
            } while (!command && command.error() == kv::core::TryRecvError::Empty);
            // The heartbeat is renewed before idle is cleared, so a reader that sees the thread
            // active does not find a heartbeat from before the long wait.
            status.heartbeat_ms.store(kv::core::engine_clock_ms_u64(), std::memory_order_release);
            status.idle.store(false, std::memory_order_release);
        } else {
            command = inbox.take_timeout(wait);
        }
        if (!command) {
            if (command.error() == kv::core::TryRecvError::Disconnected) break;
            continue;
        }
        // The command may open or close the display, so what the last sleep saw no longer stands
        // for it.
        forget_editor_display_sleep(editors);
        run_watched_plugin_command(registries, *command, outputs, status, kv::core::engine_clock_ms(), &editors);
    }
    // The order matters: editors need live instances to be detached, and the display must outlive
    // the editors that use it. Replies produced by the release are offered one last time at the
    // end.
    close_all_editors(editors, registries, outputs);
    editors.display.reset();
    release_all_plugins(registries, outputs);
    pass_render_marker(registries, 0, render_marker);
    flush_plugin_replies(backlog, &in.inserts, &in.instruments);
}

}  // namespace kv::plugins
