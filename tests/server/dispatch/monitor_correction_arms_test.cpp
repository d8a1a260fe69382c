// SET_MONITOR_CORRECTION through the dispatcher: the stored room, the early
// answers, the design's event and command, and the owner's leave.
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dsp/roomcorrect/monitor_processor.hpp"
#include "dispatch_fixture.hpp"
#include "server/dispatch/monitor_correction.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using test_support::kClientA;
using test_support::kClientB;

// A short decaying response per side: quick to design.
nlohmann::json small_profile(const std::string& id, int schema = 1) {
    // 4096 samples at 48 kHz last about 85 ms. The envelope 0.997^i has fallen to roughly
    // 0.0000045 by the end, so the response dies away instead of being cut off. Both sides share
    // one response.
    nlohmann::json ir = nlohmann::json::array();
    for (int i = 0; i < 4096; ++i) ir.push_back(std::pow(0.997, i) * std::cos(0.05 * i));
    const nlohmann::json channel = {{"ir", ir}, {"usableLowHz", 40.0}, {"rolloffDbPerOct", 12.0}};
    return {{"schema", schema}, {"id", id}, {"name", "small room"}, {"sampleRate", 48000.0},
            {"timing", "sample-accurate"}, {"channels", {{"L", channel}, {"R", channel}}}};
}

// A null profile or profile_id leaves its key out of the frame altogether, so the defaults build a
// request that carries settings alone.
std::string frame(bool enabled, const nlohmann::json& profile = nullptr, const nlohmann::json& profile_id = nullptr) {
    nlohmann::json f = {{"action", "SET_MONITOR_CORRECTION"},
                        {"settings", {{"enabled", enabled}, {"mode", "zero-latency"}, {"amount", 1.0},
                                      {"latencyBudget", "low"}}}};
    if (!profile.is_null()) f["profile"] = profile;
    if (!profile_id.is_null()) f["profile_id"] = profile_id;
    return f.dump();
}

class MonitorCorrectionArm : public DispatchTest {};

// Turning the correction off with a profile attached does two things: the room is kept for a later
// request, and the engine gets a swap with no processor, which empties the slot.
TEST_F(MonitorCorrectionArm, OffStoresTheRoomAndRemovesTheCorrection) {
    send(frame(false, small_profile("a")));
    const auto sent = texts();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0],
              R"({"active":false,"error":null,"event":"MONITOR_CORRECTION_STATE","profile_id":null,"report":null})");
    auto swap = only_command<audio::AudioCommand::SwapPreviewSlot>();
    EXPECT_EQ(swap.processor, nullptr);
    // The stored room has its own mutex, so it is held while the optional and the profile behind
    // it are read.
    std::lock_guard lock(app().room_profile->mutex);
    ASSERT_TRUE(app().room_profile->value.has_value());
    EXPECT_EQ(app().room_profile->value->profile->id, "a");
    // No client id was passed to send, so the owner is the fixture's default client.
    EXPECT_TRUE(app().room_profile->value->owner == kClientA);
    // The generation rises by one for an accepted request, here from 0 to 1, even when that
    // request turns the correction off.
    EXPECT_EQ(app().correction_generation->load(), 1U);
}

TEST_F(MonitorCorrectionArm, EarlyAnswersLeaveTheCorrectionAlone) {
    // No room is held yet, so this is answered at once with an error that echoes the id asked for.
    send(frame(true, nullptr, "x"));
    send(frame(false, small_profile("a")));
    // The room now held is "a", so asking for "b" by id alone cannot be served, and the message
    // names both ids.
    send(frame(true, nullptr, "b"));
    // The explicit this-> is needed because the local variable hides the member function of the
    // same name from its own initialiser onwards.
    const auto events = this->events();
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0]["error"], "no room profile has been sent to the engine — send the measurement with the settings");
    EXPECT_EQ(events[0]["profile_id"], "x");
    EXPECT_EQ(events[2]["error"], "the engine holds profile \"a\" — re-send \"b\" to use it");
    EXPECT_EQ(events[2]["profile_id"], "b");
    EXPECT_EQ(events[2]["active"], false);
    EXPECT_EQ(commands().size(), 1U);  // only the removal of the request that was off
}

TEST_F(MonitorCorrectionArm, DesignInstallsAndReportsAndRefusalsDoNot) {
    send(frame(true, small_profile("room-1")));
    auto events = this->events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]["active"], true);
    EXPECT_EQ(events[0]["profile_id"], "room-1");
    // nlohmann::json keeps object keys sorted, so the expected list has to be in alphabetical
    // order. Comparing whole lists makes both a missing and an added report field fail.
    std::vector<std::string> keys;
    for (const auto& [k, v] : events[0]["report"].items()) keys.push_back(k);
    const std::vector<std::string> want{"biquadsL",   "biquadsR",       "crossfeed", "curves",    "designMs",
                                        "excursionL", "excursionR",     "firTaps",   "latencySamples",
                                        "makeupDb",   "meter",          "monoAmount", "peakBoostDb",
                                        "schroederHz", "target",        "warnings"};
    EXPECT_EQ(keys, want);
    for (const char* curve : {"correctionL", "correctionR", "hz", "measuredL", "measuredR", "target"}) {
        EXPECT_EQ(events[0]["report"]["curves"][curve].size(), 192U) << curve;
    }
    auto swap = only_command<audio::AudioCommand::SwapPreviewSlot>();
    ASSERT_NE(swap.processor, nullptr);
    // The frame asks for the zero-latency mode, so the installed processor must add no delay.
    EXPECT_EQ(swap.processor->latency_samples, 0U);

    // Only the schema differs from what the engine accepts. The refusal carries the new profile's
    // id and queues no swap.
    send(frame(true, small_profile("room-2", 2)));
    events = this->events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]["error"], "profile schema 2 — this engine reads schema 1");
    EXPECT_EQ(events[0]["profile_id"], "room-2");
    EXPECT_EQ(commands().size(), 0U);  // the installed correction stays
}

TEST_F(MonitorCorrectionArm, OwnersLeaveForgetsTheRoom) {
    send(frame(false, small_profile("a")), kClientA);
    (void)commands();
    (void)texts();
    // A client that does not own the room changes nothing when it leaves: the generation stays at
    // 1 and no command is queued.
    release_room_profile(app(), kClientB);
    EXPECT_EQ(app().correction_generation->load(), 1U);
    EXPECT_TRUE(commands().empty());
    // The owner's leave raises the generation to 2 and clears the slot with an empty swap.
    release_room_profile(app(), kClientA);
    EXPECT_EQ(app().correction_generation->load(), 2U);
    EXPECT_EQ(only_command<audio::AudioCommand::SwapPreviewSlot>().processor, nullptr);
    // Sent without a profile, so it could succeed only if the room were still held. The error is
    // the same one given when no room was ever sent.
    send(frame(true));
    const auto events = this->events();
    ASSERT_EQ(events.size(), 1U);  // the leave itself says nothing
    EXPECT_EQ(events[0]["error"],
              "no room profile has been sent to the engine — send the measurement with the settings");
}

// JSON has no way to write NaN or infinity, so such numbers have to become null for the event text
// to stay parseable.
TEST(MonitorCorrectionEvent, NonFiniteCurveValuesAreNull) {
    acoustics::MonitorCorrectionReport r;
    r.measured_l[3] = std::numeric_limits<float>::quiet_NaN();
    r.measured_l[4] = 0.25f;
    r.design_ms = std::numeric_limits<double>::infinity();
    const auto text = monitor_correction_event_text(std::nullopt, "p", &r);
    const auto j = nlohmann::json::parse(text);
    EXPECT_TRUE(j["report"]["curves"]["measuredL"][3].is_null());
    // 0.25 is exact in binary, so it survives the trip from float through text to double
    // unchanged.
    EXPECT_EQ(j["report"]["curves"]["measuredL"][4], 0.25);
    EXPECT_TRUE(j["report"]["designMs"].is_null());
    // Nothing was assigned to this report field, and an unset excursion is also written as null.
    EXPECT_TRUE(j["report"]["excursionL"].is_null());
    EXPECT_EQ(j["active"], true);
}

}  // namespace
}  // namespace kv::server

namespace kv::server {
namespace {

// A stream rebuild starts the monitor path empty: the last request that put
// a correction on it runs again as a new one, unless a later request or the
// room owner's leave took the correction off.
class MonitorCorrectionRebuild : public DispatchTest {
protected:
    // Waits for the repeated request's event (it designs on its own thread).
    std::vector<nlohmann::json> wait_for_event() {
        // Gathered outside the polling lambda because each events() call empties the queue; events
        // seen by one poll would otherwise be lost. On a timeout the list comes back empty and the
        // caller's size check stops the test.
        std::vector<nlohmann::json> got;
        EXPECT_TRUE(test_support::eventually(
            [&] {
                for (auto& e : events()) got.push_back(std::move(e));
                return !got.empty();
            },
            std::chrono::seconds(120)));
        return got;
    }
};

TEST_F(MonitorCorrectionRebuild, TheLastCorrectionOnIsDesignedAndInstalledAgain) {
    send(frame(true, small_profile("room-1"), "room-1"));
    // The first request is designed before send returns, so its event can be read without waiting.
    // The repeat below does need the wait.
    ASSERT_EQ(events().size(), 1U);
    ASSERT_NE(only_command<audio::AudioCommand::SwapPreviewSlot>().processor, nullptr);
    const std::uint64_t generation = app().correction_generation->load();

    repeat_monitor_correction(app());
    const auto got = wait_for_event();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0]["active"], true);
    EXPECT_EQ(got[0]["profile_id"], "room-1");
    EXPECT_EQ(app().correction_generation->load(), generation + 1) << "a new request";
    // Read straight after the event without waiting, so the swap must already be queued by the
    // time the event goes out.
    ASSERT_NE(only_command<audio::AudioCommand::SwapPreviewSlot>().processor, nullptr);
}

TEST_F(MonitorCorrectionRebuild, AtAnotherRateTheFrontEndHearsTheCorrectionIsOff) {
    send(frame(true, small_profile("room-1")));
    (void)events();
    (void)commands();
    {
        std::lock_guard lock(app().engine_state->mutex);
        // The room was measured at 48000 Hz. Changing the session rate makes the repeated design
        // fail, and clients must then be told that the correction is no longer active.
        state().sample_rate = 44100;
    }
    repeat_monitor_correction(app());
    const auto got = wait_for_event();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0]["active"], false);
    EXPECT_TRUE(got[0]["error"].is_string());
    // The rebuilt monitor path is already empty, so a failed repeat has nothing to remove and
    // sends no swap.
    EXPECT_TRUE(commands().empty());
}

TEST_F(MonitorCorrectionRebuild, NothingIsRepeatedOnceTheCorrectionWasTakenOff) {
    send(frame(true, small_profile("room-1")), kClientA);
    // The latest request is now one that turned the correction off, so there is nothing left to
    // repeat. The two requests account for the generation of 2 checked below.
    send(frame(false));
    (void)events();
    (void)commands();
    repeat_monitor_correction(app());  // returns without starting a design
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(app().correction_generation->load(), 2U);

    // Carries no profile and relies on room-1 still being held from the first frame.
    send(frame(true), kClientA);
    (void)events();
    (void)commands();
    release_room_profile(app(), kClientA);
    (void)commands();
    // Read after the leave, because the leave itself raises the generation; the check is that the
    // repeat adds nothing more.
    const std::uint64_t generation = app().correction_generation->load();
    repeat_monitor_correction(app());
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(app().correction_generation->load(), generation);
}

}  // namespace
}  // namespace kv::server
