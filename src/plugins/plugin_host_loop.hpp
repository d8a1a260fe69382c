// The pieces of the host thread's loop, apart so they can be driven without
// the thread: the backlog of install replies the audio side has not taken
// yet, the wait chosen for a pass, and one command run under the published
// watch (busy load, activity, grace deadline).
#pragma once

#include <chrono>
#include <deque>

#include "plugins/plugin_editors.hpp"
#include "plugins/plugin_host_commands.hpp"
#include "plugins/plugin_host_status.hpp"

namespace kv::plugins {

// Replies a full ring refused, oldest first. Host thread only.
struct PluginReplyBacklog {
    std::deque<InsertInstall> inserts;
    std::deque<InstrumentInstall> instruments;
    [[nodiscard]] bool empty() const noexcept;
};

// Queues the reply behind any older one and offers what fits. A reply the
// audio side can never take (its end is gone) is dropped with its object.
void offer_insert_reply(PluginReplyBacklog& backlog, const kv::core::BoundedSender<InsertInstall>& sender,
                        InsertInstall reply);
void offer_instrument_reply(PluginReplyBacklog& backlog,
                            const kv::core::BoundedSender<InstrumentInstall>& sender, InstrumentInstall reply);
// Offers the backlog again (a null sender skips its list).
void flush_plugin_replies(PluginReplyBacklog& backlog, const kv::core::BoundedSender<InsertInstall>* inserts,
                          const kv::core::BoundedSender<InstrumentInstall>* instruments);

// The wait of one pass: untimed (max) with nothing loaded and no backlog;
// else 100 ms, or the smallest timer period cut to whole ms within 1..100;
// at most 5 ms while replies wait for room.
[[nodiscard]] std::chrono::milliseconds plugin_host_wait(bool anything_loaded, double smallest_timer_ms,
                                                         bool backlog);

// Handles one command; loads publish their path as busy and, with state
// restores and editor opens, an activity text and a grace deadline for the
// stall watchdog. With `editors`, the editor commands are served and loads
// and unloads close the editors of what they replace first.
void run_watched_plugin_command(PluginHostRegistries& registries, const PluginHostCommand& command,
                                PluginHostOutputs& outputs, PluginHostStatus& status, double now_ms,
                                PluginEditors* editors = nullptr);

// How long a pass that polls descriptors may sleep: until the nearest
// timer, and no longer than `cap_ms`.
[[nodiscard]] double plugin_host_poll_timeout_ms(std::optional<double> next_timer_in_ms, double cap_ms);
// That cap: the loop's own cadence (the reports plug-ins leave without a
// descriptor, the reply backlog) when commands wake the poll through the
// inbox's descriptor, else 4 ms, so a command never waits longer.
[[nodiscard]] double plugin_host_poll_cap_ms(bool commands_wake, bool backlog);
// One sleep of a polling pass: `polled` plus `wake_fd` (when >= 0, added to
// the set) until one is ready or the time-out; the set's revents say which
// (all zero when none). Returns ppoll's result.
int sleep_in_plugin_host_poll(PluginHostPollSet& polled, int wake_fd, double cap_ms,
                              std::optional<double> next_timer_in_ms);

}  // namespace kv::plugins
