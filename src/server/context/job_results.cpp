#include "server/context/job_results.hpp"

#include "server/context/app_state.hpp"

namespace kv::server {

namespace {

// What a result item's shared block holds: the completion event's body (its
// text moved out of the result) and the rest of the result.
struct ResultItem {
    explicit ResultItem(JobResult r) : body(std::move(r.complete)), result(std::move(r)) {}
    EventBody body;
    JobResult result;
};

// The deleter of a result item's shared block: it also names the result, so
// an item (which points at the completion event inside it) leads back to it.
struct JobResultOwner {
    const JobResult* result = nullptr;
    void operator()(ResultItem* r) const noexcept { delete r; }
};

}  // namespace

EventText job_result_item(JobResult result) {
    auto* raw = new ResultItem(std::move(result));
    std::shared_ptr<ResultItem> owner(raw, JobResultOwner{&raw->result});
    const EventBody* body = &owner->body;
    return EventText(std::shared_ptr<const EventBody>(std::move(owner), body));
}

const JobResult* job_result_of(const EventText& item) noexcept {
    const JobResultOwner* owner = std::get_deleter<JobResultOwner>(item.body());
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
