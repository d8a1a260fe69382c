// A limit on log lines that a client can repeat at will (the same unsupported
// or malformed command, frame after frame): a flood of identical frames must
// not become a flood of synchronous log writes on the command path. Lines
// that differ are never held back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kv::server {

class RepeatLimiter {
public:
    // The same line (same `key`) at most `burst` times in a row per `window`;
    // the repeats beyond are counted, not logged.
    RepeatLimiter(std::size_t burst, std::chrono::milliseconds window) : burst_(burst), window_(window) {}

    struct Admission {
        bool log = false;              // write this line
        std::uint64_t suppressed = 0;  // repeats held back since the last line written
    };

    // Any thread; a short lock.
    [[nodiscard]] Admission admit(std::string_view key,
                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    std::mutex mutex_;
    const std::size_t burst_;
    const std::chrono::milliseconds window_;
    std::string last_key_;                                   // guarded by mutex_
    std::chrono::steady_clock::time_point window_start_{};  // guarded by mutex_
    std::size_t in_window_ = 0;                              // guarded by mutex_
    std::uint64_t held_ = 0;                                 // guarded by mutex_
};

}  // namespace kv::server
