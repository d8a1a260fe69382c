/*
 * Drives the step that turns a render request into a running capture, and the checks that come
 * before it. A request passes the range and destination checks, claims the render slot, draws a
 * render id from capture_generation, asks the recorder for a take and sends the audio commands.
 * Each of these leaves a trace that the tests read back through the rig. A started render leaves a
 * task running behind it that shares the slot, so the tests lock the slot's mutex to look at it
 * and empty it to let that task end.
 */
#include "server/jobs/render_start.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "jobs_rig.hpp"

namespace kv::server {
namespace {

using test::JobsRig;

// The third case pins the order of the two steps: the end is first raised to the start and the
// tail added after, so 4, 2, 1 gives 4 + 1 = 5. Adding the tail first would give 3, raised to 4.
TEST(RenderRange, StartEndAndTail) {
    struct Case {
        double start, end, tail, want_start, want_end;
    };
    const Case cases[] = {
        {4.0, 4.0, 0.0, 4.0, 4.0},   // empty
        {4.0, 4.0, 2.0, 4.0, 6.0},   // only the tail
        {4.0, 2.0, 1.0, 4.0, 5.0},   // end before start: the tail after start
        {-3.0, 8.0, -1.0, 0.0, 8.0}, // negative start and tail
    };
    for (const Case& c : cases) {
        const RenderRange r = render_range(RenderRequest{.start_beats = c.start, .end_beats = c.end, .tail_beats = c.tail});
        EXPECT_EQ(r.start, c.want_start);
        EXPECT_EQ(r.end, c.want_end);
    }
}

// An empty result means the destination can be used; a value is the refusal's text. The probe has
// to find out whether it can write without truncating a file that is there or leaving a new one
// behind.
TEST(ExportDestination, ProbeNeverLosesAFile) {
    JobsRig rig("probe");
    const auto existing = rig.dir / "old.wav";
    { std::ofstream(existing) << "keep me"; }
    EXPECT_FALSE(check_export_destination(existing.string()).has_value());
    std::ifstream in(existing);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
    const auto fresh = rig.dir / "new.wav";
    EXPECT_FALSE(check_export_destination(fresh.string()).has_value());
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(check_export_destination((rig.dir / "none" / "x.wav").string()), "the export folder does not exist");
    // The NUL is appended as a one-character string because a literal would end at it. Passed on
    // as a C string, the path would name a.wav and not the .txt the caller gave.
    EXPECT_EQ(check_export_destination((rig.dir / "a.wav").string() + std::string(1, '\0') + ".txt"),
              "path contains a NUL character");
    const auto folder_there = rig.dir / "sub";
    std::filesystem::create_directories(folder_there);
    const auto refused = check_export_destination(folder_there.string());
    ASSERT_TRUE(refused.has_value());
    // The prefix alone is compared; the reason that follows it is left open.
    EXPECT_TRUE(refused->starts_with("cannot write there: "));
}

class RenderStart : public ::testing::Test {
protected:
    JobsRig rig{"render"};

    // Leaves track_id at its default, which makes the request an export of the master and not a
    // bounce of one track.
    RenderRequest export_request(std::string path, double start, double end, double tail = 0.0) {
        return RenderRequest{.path = std::move(path), .start_beats = start, .end_beats = end, .tail_beats = tail,
                             .request_id = 11};
    }

    // Locks the slot's mutex itself, so a test must not call it while holding that lock.
    bool slot_empty() {
        std::lock_guard lock(rig.app().render_slot->mutex);
        return !rig.app().render_slot->value.has_value();
    }
};

TEST_F(RenderStart, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        RenderRequest req;
        const char* event;
        const char* message;
    };
    const Case cases[] = {
        {"missing folder", export_request((rig.dir / "none" / "mix.wav").string(), 0, 4), "EXPORT_FAILED",
         "the export folder does not exist"},
        {"empty range", export_request((rig.dir / "mix.wav").string(), 4, 4), "EXPORT_FAILED", "empty range"},
        {"unknown track", RenderRequest{.track_id = "nope", .start_beats = 0, .end_beats = 4, .request_id = 3},
         "BOUNCE_FAILED", "track not found"},
        {"empty bounce", RenderRequest{.track_id = "t1", .start_beats = 2, .end_beats = 1, .request_id = 3},
         "BOUNCE_FAILED", "empty range"},
    };
    // The track has to exist for the empty bounce to get past the track lookup and be refused for
    // its range.
    rig.add_track("t1");
    for (const Case& c : cases) {
        start_render(rig.app(), c.req);
        auto e = rig.event(c.event);
        ASSERT_TRUE(e.has_value()) << c.name;
        EXPECT_EQ((*e)["message"], c.message) << c.name;
        EXPECT_TRUE(rig.commands().empty()) << c.name;
        EXPECT_TRUE(slot_empty()) << c.name;
        EXPECT_FALSE(rig.requests.try_recv().has_value()) << c.name;
        // The generation is still 0 after each case, so a refused request uses up no render id and
        // cannot end a capture that watches the number.
        EXPECT_EQ(rig.app().engine_flags->capture_generation.load(), 0U) << c.name;
    }
    // The empty-range case named a destination that could be written, so its refusal must leave no
    // file there either.
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "mix.wav"));
}

TEST_F(RenderStart, StartsTheCaptureInOrderAndRefusesASecondRender) {
    {
        std::lock_guard lock(rig.app().engine_state->mutex);
        auto& t = rig.app().engine_state->state.transport;
        t.loop_enabled = true;
        t.loop_start_beats = 4.0;
        t.loop_end_beats = 8.0;
    }
    const auto path = (rig.dir / "mix.wav").string();
    start_render(rig.app(), export_request(path, -1.0, 4.0));
    auto& flags = *rig.app().engine_flags;
    EXPECT_EQ(flags.capture_running.load(), 1U);
    EXPECT_EQ(flags.render_armed.load(), 1U);
    EXPECT_EQ(flags.render_start_beats.load(), 0.0);
    // The start of -1 was raised to 0. The stop is 4 + 2 = 6 beats, since a second at 120 bpm is
    // two beats.
    EXPECT_DOUBLE_EQ(flags.render_stop_beats.load(), 6.0);  // one second after the end at 120 bpm
    const std::uint32_t render_id = flags.capture_generation.load();
    EXPECT_EQ(render_id, 1U);
    auto request = rig.requests.try_recv();
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(request->tracks.size(), 1U);
    EXPECT_EQ(request->tracks[0].track_id, "master");
    EXPECT_EQ(request->render_request_id, 11U);
    // The take carries the render id as its number, which is what ties a finished take back to
    // this render.
    EXPECT_EQ(request->take_no, render_id);
    // The capture is staged beside the destination, under a part name of
    // its own render.
    EXPECT_EQ(request->stage_at, rig.dir / "mix.take-1.kv-part");
    {
        std::lock_guard lock(rig.app().render_slot->mutex);
        ASSERT_TRUE(rig.app().render_slot->value.has_value());
        EXPECT_EQ(rig.app().render_slot->value->render_id, render_id);
        // The slot keeps the range's own end, 4, without the extra second that the stop position
        // has.
        EXPECT_EQ(rig.app().render_slot->value->end_beats, 4.0);
    }
    {
        std::lock_guard lock(rig.app().engine_state->mutex);
        EXPECT_EQ(rig.app().engine_state->state.transport.status, "recording");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    using AC = audio::AudioCommand;
    const auto sent = rig.commands();
    // Commands are compared by their variant index, so this shows that a kind was sent and says
    // nothing of its values or its place in the order.
    const auto has = [&](std::size_t index) { return std::ranges::find(sent, index) != sent.end(); };
    EXPECT_TRUE(has(AC::Payload(AC::Stop{}).index()));
    EXPECT_TRUE(has(AC::Payload(AC::StopAudition{}).index()));
    EXPECT_TRUE(has(AC::Payload(AC::SetLooping{}).index()));
    EXPECT_TRUE(has(AC::Payload(AC::SetCaptureStrip{}).index()));
    EXPECT_TRUE(has(AC::Payload(AC::Seek{}).index()));

    start_render(rig.app(), export_request(path, 0.0, 4.0));
    auto again = rig.event("EXPORT_FAILED");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)["message"], "a render is already running");
    // The refused second request must leave the slot to the first render, which still owns it.
    EXPECT_FALSE(slot_empty());

    // A stop elsewhere ends the render: the task marks it cancelled; the
    // take that follows reports it and empties the slot.
    flags.capture_generation.fetch_add(1);
    for (int i = 0; i < 400; ++i) {
        std::lock_guard lock(rig.app().render_slot->mutex);
        if (rig.app().render_slot->value->settled) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(rig.app().render_slot->mutex);
    EXPECT_TRUE(rig.app().render_slot->value->cancelled);
    rig.app().render_slot->value.reset();  // lets the task end
}

// A tempo change that comes while an export is still starting (its slot
// claimed, no render id drawn yet) cancels it, as one right after the start
// does: the start is held at the session lock it takes after the claim.
TEST_F(RenderStart, AChangeWhileTheRenderStartsCancelsIt) {
    auto& slot = rig.app().render_slot;
    std::thread start;
    {
        std::unique_lock held(rig.app().engine_state->mutex);
        start = std::thread([&] { start_render(rig.app(), export_request((rig.dir / "mix.wav").string(), 0.0, 4.0)); });
        // The guard ends with the loop body, before the yield, so the starting thread can take the
        // slot's mutex between two looks.
        for (bool claimed = false; !claimed; std::this_thread::yield()) {
            std::lock_guard lock(slot->mutex);
            claimed = slot->value.has_value();
            if (claimed) {
                // A render id of 0 marks a slot that is claimed but has no id yet.
                EXPECT_EQ(slot->value->render_id, 0U);
            }
        }
        // The session lock is still held here, so the start cannot move past its claim before the
        // cancel has been noted.
        cancel_render_for_change(rig.app(), "SET_BPM");
    }
    start.join();
    auto& flags = *rig.app().engine_flags;
    EXPECT_EQ(flags.render_armed.load(), 0U);
    {
        std::lock_guard lock(rig.app().engine_state->mutex);
        EXPECT_EQ(rig.app().engine_state->state.transport.status, "stopped");
    }
    // The task gives the render up at once, as cancelled (the take that
    // reports it needs a recorder, which this rig has not).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (bool settled = false; !settled && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(slot->mutex);
        ASSERT_TRUE(slot->value.has_value());
        settled = slot->value->settled;
    }
    std::lock_guard lock(slot->mutex);
    ASSERT_TRUE(slot->value.has_value());
    EXPECT_TRUE(slot->value->settled);
    EXPECT_TRUE(slot->value->cancelled);
    // The cancelled start still drew an id, so the take that reports it can be matched to the
    // slot.
    EXPECT_NE(slot->value->render_id, 0U);
    slot->value.reset();  // lets the task end
}

TEST_F(RenderStart, NoRecorderEmptiesTheSlotAtOnce) {
    // With no recorder there will be no take to empty the slot later, so start_render has to do it
    // before it returns.
    rig.app().recorder_tx = {};
    start_render(rig.app(), export_request((rig.dir / "mix.wav").string(), 0.0, 4.0));
    auto e = rig.event("EXPORT_FAILED");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)["message"], "the recorder is not running");
    EXPECT_TRUE(slot_empty());
    EXPECT_EQ(rig.app().engine_flags->capture_running.load(), 0U);
}

}  // namespace
}  // namespace kv::server
