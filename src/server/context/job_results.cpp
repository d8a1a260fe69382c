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

// Sends `item` numbered and remembers what a session that lost it is given
// instead. The lock is held across the send: a session that finds the item
// lost looks here only after the number is recorded.
void remember_job_end(const EventSender& events, JobResultLedger& ledger, EventText item, EventText stands_for) {
    std::lock_guard lock(ledger.mutex);
    const auto number = events.send_numbered(std::move(item));
    if (!number) return;
    ledger.recent.emplace_back(*number, std::move(stands_for));
    while (ledger.recent.size() > JobResultLedger::kRemembered) ledger.recent.pop_front();
}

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
    remember_job_end(app.event_tx, *app.job_results, std::move(item), std::move(failed));
}

void publish_job_end(const EventSender& events, JobResultLedger& ledger, std::string text) {
    EventText item = make_event_text(std::move(text));
    EventText stands_for = item;
    remember_job_end(events, ledger, std::move(item), std::move(stands_for));
}

void publish_job_end(const AppState& app, std::string text) {
    publish_job_end(app.event_tx, *app.job_results, std::move(text));
}

JobEndSender job_end_sender(const AppState& app) { return JobEndSender{app.event_tx, app.job_results}; }

std::vector<EventText> lost_job_outcomes(JobResultLedger& ledger, std::uint64_t first, std::uint64_t count) {
    std::vector<EventText> out;
    std::lock_guard lock(ledger.mutex);
    for (const auto& [number, stands_for] : ledger.recent) {
        if (number >= first && number - first < count) out.push_back(stands_for);
    }
    return out;
}

}  // namespace kv::server
