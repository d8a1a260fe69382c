// A client that stopped reading while its jobs ended is resynchronised with
// a snapshot, which carries no job outcomes: every job's last word it lost
// (a result, a refusal or a failure, of any kind) still reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "../support/server_client.hpp"
#include "server/context/event_text.hpp"
#include "server/context/job_results.hpp"
#include "server/dispatch/counterpoint_job.hpp"
#include "server/jobs/pitch_jobs.hpp"
#include "server/jobs/stem_job.hpp"
#include "server/jobs/take_completion.hpp"

namespace kv::server {
namespace {

using namespace std::chrono_literals;
using test::ServerTest;
using test::WsClient;

// One job's end: how it is brought about, and the event that says so
// (its name and the request id or token it answers).
struct JobEnd {
    const char* event;
    const char* key;
    nlohmann::json id;
    std::function<void(const AppState&)> run;
};

std::string end_label(const std::string& event, const nlohmann::json& id) {
    return event + " " + id.dump();
}

TEST_F(ServerTest, AClientThatLaggedPastItsJobsEndsIsStillGivenEachOfThem) {
    ServerLimits limits;
    // A session takes no event while a large one waits to be written.
    limits.session_outgoing_bytes = std::size_t{256} << 10;
    start({}, /*event_capacity=*/16, limits);
    WsClient stalled(port(), "/ws", test::HeaderList{}, 120s);
    stalled.greeting();
    // More than the loopback connection's buffers hold: the session takes
    // it, and then nothing more until its client reads.
    const EventText stopper = make_event_text(R"({"event":"STOPPER","pad":")" +
                                              std::string(std::size_t{32} << 20, 'x') + R"("})");
    const std::weak_ptr<const EventBody> stopper_alive = stopper.body();
    EventReceiver probe = app().event_tx.subscribe();
    (void)app().event_tx.send(stopper);
    // Held by the session, the probe's ring and this test.
    ASSERT_TRUE(test::wait_until([&] { return stopper_alive.use_count() == 3; }, 60s));

    PitchAnalysisInput analysis;
    analysis.request_id = 71;
    analysis.frames = 2;
    analysis.bins = 4;
    analysis.bin_hz = 10.0F;
    analysis.spectro.assign(8, 0.5F);
    PitchAnalysisInput refused_analysis = analysis;
    refused_analysis.request_id = 72;
    refused_analysis.bin_hz = 0.0F;
    const JobEnd ends[] = {
        {"PITCH_ANALYZE_RESULT", "request_id", 71,
         [&](const AppState& a) { start_pitch_analysis(a, analysis); }},
        {"PITCH_ANALYZE_FAILED", "request_id", 72,
         [&](const AppState& a) { start_pitch_analysis(a, refused_analysis); }},
        {"PITCH_BAKE_FAILED", "request_id", 73,
         [](const AppState& a) { run_pitch_bake(a, "absent", 73, {}, false); }},
        {"STEM_SEPARATE_FAILED", "request_id", 74,
         [](const AppState& a) {
             stem_failed_event(a, 74, "source asset not uploaded to engine");
         }},
        {"STEM_SEPARATE_CANCELLED", "request_id", 75,
         [](const AppState& a) { stem_cancelled_event(a, 75); }},
        {"COUNTERPOINT_SOLVED", "token", "cp-76",
         [](const AppState& a) { solve_counterpoint_job("AAAA\n", "cp-76", job_end_sender(a)); }},
        {"EXPORT_FAILED", "request_id", 77,
         [](const AppState& a) { broadcast_export_failed(a, 77, "cancelled"); }},
        {"BOUNCE_FAILED", "request_id", 78,
         [](const AppState& a) {
             broadcast_bounce_failed(a, 78, "vox", "the render was cancelled");
         }},
    };
    std::set<std::string> wanted;
    for (const JobEnd& end : ends) {
        end.run(app());
        wanted.insert(end_label(end.event, end.id));
    }
    // Every end is on the event stream (the analysis on a thread of its
    // own) before the stream laps the stalled session.
    std::set<std::string> sent;
    ASSERT_TRUE(test::wait_until(
        [&] {
            while (auto item = probe.try_recv()) {
                if (!*item || (*item)->size() > 4096) continue;  // the stopper
                const auto e = nlohmann::json::parse(**item, nullptr, false);
                if (!e.is_object()) continue;
                for (const JobEnd& end : ends) {
                    if (e.value("event", "") == end.event &&
                        e.value(end.key, nlohmann::json()) == end.id) {
                        sent.insert(end_label(end.event, end.id));
                    }
                }
            }
            return sent == wanted;
        },
        60s));
    for (int i = 0; i < 64; ++i) {
        (void)app().event_tx.send(
            make_event_text(R"({"event":"BULK","i":)" + std::to_string(i) + "}"));
    }

    std::set<std::string> seen;
    const auto all_seen = stalled.read_until(
        [&](const test::WsMessage& m) {
            if (!m.text) return false;
            const auto e = nlohmann::json::parse(m.data, nullptr, false);
            if (!e.is_object()) return false;
            for (const JobEnd& end : ends) {
                if (e.value("event", "") == end.event &&
                    e.value(end.key, nlohmann::json()) == end.id) {
                    seen.insert(end_label(end.event, end.id));
                }
            }
            return seen == wanted;
        },
        120s);
    for (const std::string& label : wanted)
        EXPECT_TRUE(seen.contains(label)) << label << " never reached the client";
    EXPECT_TRUE(all_seen.has_value());
}

}  // namespace
}  // namespace kv::server
