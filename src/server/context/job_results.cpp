#include "server/context/job_results.hpp"

#include "server/context/app_state.hpp"

namespace kv::server {

namespace {

// The deleter of a result item's shared block: it also names the result, so
// an item (which points at the completion text inside it) leads back to it.
struct JobResultOwner {
    const JobResult* result = nullptr;
    void operator()(JobResult* r) const noexcept { delete r; }
};

}  // namespace

EventText job_result_item(JobResult result) {
    auto* raw = new JobResult(std::move(result));
    std::shared_ptr<JobResult> owner(raw, JobResultOwner{raw});
    const std::string* text = &owner->complete;
    return EventText(std::move(owner), text);
}

const JobResult* job_result_of(const EventText& item) noexcept {
    const JobResultOwner* owner = std::get_deleter<JobResultOwner>(item);
    return owner != nullptr ? owner->result : nullptr;
}

void publish_job_result(const AppState& app, std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> frames,
                        std::string complete_text, std::string failed_text) {
    EventText failed = make_event_text(std::move(failed_text));
    EventText item = job_result_item(JobResult{std::move(frames), std::move(complete_text), failed});
    JobResultLedger& ledger = *app.job_results;
    // Held across the send: a session that finds the item lost looks here
    // only after the number is recorded.
    std::lock_guard lock(ledger.mutex);
    const auto number = app.event_tx.send_numbered(std::move(item));
    if (!number) return;
    ledger.recent.emplace_back(*number, std::move(failed));
    while (ledger.recent.size() > JobResultLedger::kRemembered) ledger.recent.pop_front();
}

std::vector<EventText> lost_job_failures(JobResultLedger& ledger, std::uint64_t first, std::uint64_t count) {
    std::vector<EventText> out;
    std::lock_guard lock(ledger.mutex);
    for (const auto& [number, failed] : ledger.recent) {
        if (number >= first && number - first < count) out.push_back(failed);
    }
    return out;
}

}  // namespace kv::server
