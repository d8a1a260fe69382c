// A job's binary results (the pitch bake's 0xB9 frame, the stems' 0xB8
// frames) travel on the event stream together with the job's completion
// event, as one item. Every /ws session then meets them in the order the
// job produced its events (its progress before, nothing of it after) and
// queues the frames, then the completion event, to its client. A client
// whose queue cannot take a frame is sent the job's failure event instead,
// and so is a client that lost the item to lag: no client is ever told a job
// completed without being given its data.
//
// Every other job's last word (its result or its failure: analyses, bakes
// refused, stems, counterpoint, bounces, exports, measurements) is
// remembered the same way, as itself: a client that lagged past it is still
// given it after its resync, so every job it asked for ends for it.
//
// Threads: publish_job_result and publish_job_end from any server thread
// (never wait); the rest from the sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/channel/broadcast.hpp"
#include "server/context/event_text.hpp"

namespace kv::server {

struct AppState;

using EventSender = core::BroadcastSender<EventText>;
using EventReceiver = core::BroadcastReceiver<EventText>;

// One job's result as it travels: the frames in sending order, the
// completion event's text (what the item reads as for anyone who only looks
// at texts) and the failure event sent in place of the whole result.
struct JobResult {
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> frames;
    std::string complete;
    EventText failed;
};

// What stands for the job ends published lately (a result's failure
// event, or a last word itself), by the sequence number of their item on
// the event broadcast, for sessions that lagged past an item. The oldest
// are forgotten beyond kRemembered.
struct JobResultLedger {
    static constexpr std::size_t kRemembered = 1024;
    std::mutex mutex;
    std::deque<std::pair<std::uint64_t, EventText>> recent;  // guarded by mutex; ascending numbers
};

// The event item of a result (its text is the completion event).
[[nodiscard]] EventText job_result_item(JobResult result);

// The result an event item carries; null for every other event.
[[nodiscard]] const JobResult* job_result_of(const EventText& item) noexcept;

// Sends the result's item on the event broadcast and remembers its failure
// event under the item's number. Frames with no client connected are lost,
// like any event.
void publish_job_result(const AppState& app, std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> frames,
                        std::string complete_text, std::string failed_text);

// Broadcasts a job's last word `text` (a completion without frames, or a
// failure) and remembers it under its item's number.
void publish_job_end(const EventSender& events, JobResultLedger& ledger, std::string text);
void publish_job_end(const AppState& app, std::string text);

// Where a job that runs apart from the AppState (the counterpoint workers)
// sends its last word.
struct JobEndSender {
    EventSender events;
    std::shared_ptr<JobResultLedger> ledger;
    void send(std::string text) const { publish_job_end(events, *ledger, std::move(text)); }
};
[[nodiscard]] JobEndSender job_end_sender(const AppState& app);

// What stands for the job ends among the `count` items numbered from
// `first` (what a Lagged error names), in publishing order: a result's
// failure event, or the last word itself.
[[nodiscard]] std::vector<EventText> lost_job_outcomes(JobResultLedger& ledger, std::uint64_t first,
                                                       std::uint64_t count);

}  // namespace kv::server
