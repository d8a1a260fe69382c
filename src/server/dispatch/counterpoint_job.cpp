/*
 * Runs counterpoint solves on a small fixed set of threads and reports each outcome as one
 * COUNTERPOINT_SOLVED event. A request enters through start_counterpoint_job, which wraps it in a
 * job and submits it; a worker then solves it and sends the reply or the refusal through the job's
 * sender. A full queue is answered straight away on the submitting thread. The queue, the running
 * count and the stop flag are shared between threads and change only under the mutex.
 */
#include "server/dispatch/counterpoint_job.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/util/json_writer.hpp"
#include "counterpoint/solver/search.hpp"
#include "server/context/event_text.hpp"
#include "server/context/log_excerpt.hpp"

namespace kv::server {
namespace {

spdlog::logger& counterpoint_job_log() { return core::logger(core::LogTarget::Server); }

constexpr std::string_view kTooManyRequests = "too many requests";

void send_refusal(const JobEndSender& sender, std::string_view token, std::string_view reason) {
    // Only the log line shortens the token; the event carries it whole, so the client can match
    // the answer to its request.
    counterpoint_job_log().warn("SOLVE_COUNTERPOINT refused: {} (token {})", reason, log_excerpt(token));
    sender.send(counterpoint_event_text("", token, reason));
}

}  // namespace

// The threads start running inside this body, which relies on the mutex, the queue and the flags
// being constructed already; threads_ is declared last for that order to hold.
CounterpointWorkers::CounterpointWorkers(std::size_t workers, std::size_t waiting) : waiting_limit_(waiting) {
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

// Jobs still queued are run before the threads end, so destruction blocks until the last of them
// is done.
CounterpointWorkers::~CounterpointWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

// With 2 workers and 16 waiting places, 18 unfinished jobs are accepted and the 19th gets false,
// even if no worker has woken yet.
bool CounterpointWorkers::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // Running jobs count too, so the limit does not depend on how soon
        // a worker has taken the jobs before this one.
        if (queue_.size() + running_ >= threads_.size() + waiting_limit_) return false;
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void CounterpointWorkers::run() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Reached with an empty queue only when stopping; while jobs remain, a stopping worker
            // keeps taking them.
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
        }
        // Runs without the lock, so other workers and submitters go on meanwhile. A job must not
        // throw: the exception would leave the thread's function and end the process.
        job();
        job = nullptr;  // its copies of the texts and the sender go now
        std::lock_guard lock(mutex_);
        --running_;
    }
}

std::string counterpoint_event_text(std::string_view solution, std::string_view token,
                                    std::optional<std::string_view> error) {
    nlohmann::json event = nlohmann::json::object();
    event["event"] = "COUNTERPOINT_SOLVED";
    event["solution"] = std::string(solution);
    event["token"] = std::string(token);
    if (error) event["error"] = std::string(*error);
    return core::write_json(event);
}

void solve_counterpoint_job(const std::string& request, const std::string& token, const JobEndSender& sender) {
    auto reply = counterpoint::solve_counterpoint(request);
    if (!reply) {
        send_refusal(sender, token, counterpoint::refusal_text(reply.error()));
        return;
    }
    sender.send(counterpoint_event_text(*reply, token, std::nullopt));
}

void start_counterpoint_job(std::string request, std::string token, JobEndSender sender,
                            CounterpointWorkers* workers) {
    if (workers == nullptr) {
        // Never destroyed: its threads may still be waiting when the process exits.
        static CounterpointWorkers* const shared = new CounterpointWorkers(kCounterpointSolvers, kCounterpointWaiting);
        workers = shared;
    }
    // The job holds its own copies; the refusal below needs the sender and the token still.
    const bool queued = workers->submit([request, token, sender] { solve_counterpoint_job(request, token, sender); });
    if (!queued) send_refusal(sender, token, kTooManyRequests);
}

}  // namespace kv::server
