/*
 * Counts consecutive lines with one key in a window that restarts when the key changes or the time
 * runs out.
 */
#include "server/context/log_limit.hpp"

namespace kv::server {

RepeatLimiter::Admission RepeatLimiter::admit(std::string_view key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (key != last_key_ || now - window_start_ >= window_) {
        if (key != last_key_) last_key_.assign(key);
        window_start_ = now;
        in_window_ = 0;
    }
    if (in_window_ >= burst_) {
        ++held_;
        return {};
    }
    ++in_window_;
    // held_ outlives both resets, so after three held repeats the next admitted line reports 3,
    // whatever its key.
    const std::uint64_t held = held_;
    held_ = 0;
    return {.log = true, .suppressed = held};
}

}  // namespace kv::server
