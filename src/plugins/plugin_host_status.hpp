// What the plug-in host thread publishes about itself for the event pump's
// watchdog: whether it waits for work, when it last came round its loop, the
// grace deadline of a running load, and two texts naming what it holds (open
// editor windows, the plug-in being loaded). The host thread is the only
// writer; the pump reads. Words are atomics; each text has its own lock,
// held only to copy it in or out. Neither side ever waits on the other for
// longer than one copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

namespace kv::plugins {

inline constexpr std::uint64_t kPluginLoadGraceMs = 45000;

struct PluginHostStatus {
    std::atomic<bool> idle{false};                    // blocked waiting for the next command
    std::atomic<std::uint64_t> heartbeat_ms{0};       // engine clock, ms; 0 before the first round
    std::atomic<std::uint64_t> grace_deadline_ms{0};  // load start + 45000 while a load runs, else 0

    std::mutex open_editors_mutex;
    std::string open_editors;  // guarded by open_editors_mutex; names of open editors, joined
    std::mutex current_work_mutex;
    std::string current_work;  // guarded by current_work_mutex; "loading <plug-in>" or empty
    std::mutex busy_mutex;
    std::optional<std::string> busy_path;  // guarded by busy_mutex; the plug-in file a running load opens
    double busy_started_ms = 0.0;          // guarded by busy_mutex; engine clock at the load's start
};

// The running load, for the dispatcher's "host_busy" answers.
struct PluginHostBusy {
    std::string path;
    double elapsed_ms = 0.0;  // at least 0
};
[[nodiscard]] inline std::optional<PluginHostBusy> plugin_host_busy_status(PluginHostStatus& status,
                                                                           double now_ms) {
    std::lock_guard lock(status.busy_mutex);
    if (!status.busy_path) return std::nullopt;
    return PluginHostBusy{*status.busy_path, std::max(0.0, now_ms - status.busy_started_ms)};
}
// The engine's one host status, published at start-up for readers that are
// not handed it (the dispatcher's busy answers); none in processes without
// a host thread. Any thread.
[[nodiscard]] inline std::atomic<std::shared_ptr<PluginHostStatus>>& plugin_host_status_slot() {
    static std::atomic<std::shared_ptr<PluginHostStatus>> slot;
    return slot;
}
inline void publish_plugin_host_status(std::shared_ptr<PluginHostStatus> status) {
    plugin_host_status_slot().store(std::move(status));
}
[[nodiscard]] inline std::shared_ptr<PluginHostStatus> published_plugin_host_status() {
    return plugin_host_status_slot().load();
}

inline void set_plugin_host_busy(PluginHostStatus& status, std::optional<std::string> path, double now_ms) {
    std::lock_guard lock(status.busy_mutex);
    status.busy_path = std::move(path);
    status.busy_started_ms = now_ms;
}

// Copies of the two texts, each taken under its own lock. Any non-real-time
// thread; allocates.
[[nodiscard]] inline std::string copy_open_editors(PluginHostStatus& status) {
    std::lock_guard lock(status.open_editors_mutex);
    return status.open_editors;
}
[[nodiscard]] inline std::string copy_current_work(PluginHostStatus& status) {
    std::lock_guard lock(status.current_work_mutex);
    return status.current_work;
}

// Writers for the host thread (not real-time; allocate).
inline void set_open_editors(PluginHostStatus& status, std::string text) {
    std::lock_guard lock(status.open_editors_mutex);
    status.open_editors = std::move(text);
}
inline void set_current_work(PluginHostStatus& status, std::string text) {
    std::lock_guard lock(status.current_work_mutex);
    status.current_work = std::move(text);
}

}  // namespace kv::plugins
