/*
 * Feeds raw text frames to handle_action_text and observes the outcome in two places: the event
 * broadcast, through a receiver subscribed before the call, and the ServerRoutes log, through a
 * LogCapture alive during it. A well-formed frame with an unknown action gives an event and a log
 * line, an unusable one a single warning and no event. utf8_prefix is checked directly, without an
 * app.
 */
#include "server/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/test_app.hpp"

namespace kv::server {
namespace {

const ClientId kClient{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                        0x77}};

TEST(Dispatcher, UnknownActionIsAnsweredToTheRequesterOnly) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    handle_action_text(R"({"action":"NOPE"})", kClient, t->app());
    auto ev = rx.try_recv();
    ASSERT_TRUE(ev.has_value());
    // Compared as exact text, so key order counts; client_id is kClient's bytes in order as
    // lowercase hex, 0x12 0x34 0x56 0x78 giving 12345678.
    EXPECT_EQ(**ev, R"({"action":"NOPE","client_id":"12345678-9abc-4def-8011-223344556677",)"
                   R"("event":"ENGINE_UNSUPPORTED_ACTION","protocol_version":4})");
    EXPECT_EQ(logs.count_starting_with("Unsupported action 'NOPE' (engine protocol v4) — client notified"), 1u);
}

TEST(Dispatcher, MalformedFramesOnlyWarn) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    // In turn: text after a complete object, nothing at all, valid JSON that is no object (twice),
    // and an object without an action.
    const char* frames[] = {R"({"action":"PLAY"}x)", "", "42", R"("text")", R"({"no_action":1})"};
    for (const char* f : frames) {
        // A fresh capture for each frame keeps the count of one line per frame.
        test::LogCapture logs(core::LogTarget::ServerRoutes);
        handle_action_text(f, kClient, t->app());
        EXPECT_FALSE(rx.try_recv().has_value()) << f;
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u) << f;
        EXPECT_TRUE(lines[0].starts_with("warning Malformed action payload: ")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(std::string(" — raw: ") + f)) << lines[0];
    }
}

TEST(Dispatcher, TrailingWhiteSpaceIsAccepted) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    handle_action_text("{\"action\":\"NOPE\"} \t\r\n", kClient, t->app());
    EXPECT_TRUE(rx.try_recv().has_value());
}

TEST(Dispatcher, MalformedExcerptIsCutAtEightyCharacters) {
    auto t = test::make_test_app();
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    std::string frame = "{\"action\":";
    for (int i = 0; i < 100; ++i) frame += "é";
    handle_action_text(frame, kClient, t->app());
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string excerpt = "{\"action\":";
    // The opening is 10 characters, so 70 two-byte letters make 80; a cut at 80 bytes would keep
    // only 35.
    for (int i = 0; i < 70; ++i) excerpt += "é";
    EXPECT_TRUE(lines[0].ends_with(" — raw: " + excerpt)) << lines[0];
}

TEST(Dispatcher, Utf8Prefix) {
    EXPECT_EQ(utf8_prefix("abc", 2), "ab");
    EXPECT_EQ(utf8_prefix("abc", 5), "abc");
    // Three characters here are six bytes: 1 + 2 + 3.
    EXPECT_EQ(utf8_prefix("aé→b", 3), "aé→");
    EXPECT_EQ(utf8_prefix("", 3), "");
}

TEST(Dispatcher, EventsWithoutSubscribersAreDroppedSilently) {
    auto t = test::make_test_app();
    handle_action_text(R"({"action":"NOPE"})", kClient, t->app());  // must not block or fail
    // Subscribed after the send, so an empty receiver shows that the event was not kept for
    // latecomers.
    auto rx = t->app().event_tx.subscribe();
    EXPECT_FALSE(rx.try_recv().has_value());
}

}  // namespace
}  // namespace kv::server
