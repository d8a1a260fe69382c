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
#include <mutex>
#include <string>

namespace kv::audio {

inline constexpr std::uint64_t kPluginLoadGraceMs = 45000;

struct PluginHostStatus {
    std::atomic<bool> idle{false};                    // blocked waiting for the next command
    std::atomic<std::uint64_t> heartbeat_ms{0};       // engine clock, ms; 0 before the first round
    std::atomic<std::uint64_t> grace_deadline_ms{0};  // load start + 45000 while a load runs, else 0

    std::mutex open_editors_mutex;
    std::string open_editors;  // guarded by open_editors_mutex; names of open editors, joined
    std::mutex current_work_mutex;
    std::string current_work;  // guarded by current_work_mutex; "loading <plug-in>" or empty
};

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

}  // namespace kv::audio
