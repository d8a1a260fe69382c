// SOLVE_COUNTERPOINT's solves. They run on threads of their own, not on the
// command pool that carries every connection's command chain, so a burst of
// solves cannot hold up PLAY or STOP: at most `workers` solve at once, up to
// `waiting` more wait in arrival order, and any further request is refused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/context/app_state.hpp"

namespace kv::server {

class CounterpointWorkers {
public:
    CounterpointWorkers(std::size_t workers, std::size_t waiting);
    ~CounterpointWorkers();
    CounterpointWorkers(const CounterpointWorkers&) = delete;
    CounterpointWorkers& operator=(const CounterpointWorkers&) = delete;

    // Queues the job; false, and the job is dropped, when the queue is full.
    [[nodiscard]] bool submit(std::function<void()> job);

private:
    void run();

    std::size_t waiting_limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

inline constexpr std::size_t kCounterpointSolvers = 2;
inline constexpr std::size_t kCounterpointWaiting = 16;

// {"error"?, "event":"COUNTERPOINT_SOLVED", "solution", "token"} as text.
[[nodiscard]] std::string counterpoint_event_text(std::string_view solution, std::string_view token,
                                                  std::optional<std::string_view> error);

// Decodes, solves and answers one request on the calling thread: one event
// to every client, "solution" empty and an "error" when refused; sent as a
// job's last word, which a client that lagged past it is still given.
void solve_counterpoint_job(const std::string& request, const std::string& token, const JobEndSender& sender);

// Hands the job to `workers` (the engine's shared pair when null); a full
// queue answers at once with the "too many requests" refusal.
void start_counterpoint_job(std::string request, std::string token, JobEndSender sender,
                            CounterpointWorkers* workers = nullptr);

}  // namespace kv::server
