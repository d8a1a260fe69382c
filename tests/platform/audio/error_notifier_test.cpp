/*
 * Exercises ErrorNotifier, which takes reports from one or more threads and hands them to a
 * callback on another. An inbox collects the deliveries under a mutex and wakes the waiting test,
 * which then checks text, device-loss flag and counts. The last test instead blocks a delivery on
 * purpose to see how destruction behaves with a second report behind it.
 */
#include "platform/audio/error_notifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<StreamError> errors;  // guarded by m
    std::thread::id thread;           // guarded by m

    // The callback captures this, so the inbox must outlive the notifier; the tests declare it
    // first, since locals are destroyed in reverse order.
    ErrorCallback callback() {
        return [this](const StreamError& e) {
            std::lock_guard lock(m);
            errors.push_back(e);
            thread = std::this_thread::get_id();
            cv.notify_all();
        };
    }
    // The predicate is checked before sleeping, so a delivery that came earlier still counts.
    // Returns false if fewer than n errors arrived within 2 s.
    bool wait_for_count(std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 2s, [&] { return errors.size() >= n; });
    }
};

TEST(ErrorNotifier, DeliversOnItsOwnThreadWithTheJoinedText) {
    Inbox inbox;
    ErrorNotifier notifier(inbox.callback());
    notifier.report_rt("the JACK server shut down: ", "zombified", true);
    ASSERT_TRUE(inbox.wait_for_count(1));
    std::lock_guard lock(inbox.m);
    EXPECT_EQ(inbox.errors[0].text, "the JACK server shut down: zombified");
    EXPECT_TRUE(inbox.errors[0].device_gone);
    EXPECT_NE(inbox.thread, std::this_thread::get_id());
}

TEST(ErrorNotifier, LongTextIsCutNotOverrun) {
    Inbox inbox;
    ErrorNotifier notifier(inbox.callback());
    const std::string head(400, 'a');
    const std::string tail(400, 'b');
    notifier.report_rt(head, tail, false);
    ASSERT_TRUE(inbox.wait_for_count(1));
    std::lock_guard lock(inbox.m);
    // 400 + 112 = 512 characters survive: the head whole, the tail cut.
    EXPECT_EQ(inbox.errors[0].text, head + std::string(112, 'b'));
    EXPECT_FALSE(inbox.errors[0].device_gone);
}

// Many threads report while deliveries run: every report is delivered or
// counted as dropped (a loss that arrives while its predecessor is being
// delivered comes as one more error), and a device loss is never lost.
TEST(ErrorNotifier, ConcurrentReportsKeepTheDeviceLoss) {
    for (int round = 0; round < 20; ++round) {
        Inbox inbox;
        std::uint64_t dropped = 0;
        {
            ErrorNotifier notifier(inbox.callback());
            std::vector<std::thread> reporters;
            for (int t = 0; t < 4; ++t) {
                reporters.emplace_back([&, t] {
                    // 4 threads of 50 reports make 200, and only the last one of thread 3 carries
                    // the device loss.
                    for (int i = 0; i < 50; ++i) notifier.report_rt("xrun", {}, t == 3 && i == 49);
                });
            }
            for (auto& r : reporters) r.join();
            std::unique_lock lock(inbox.m);
            ASSERT_TRUE(inbox.cv.wait_for(lock, 2s, [&] {
                return !inbox.errors.empty() && inbox.errors.size() + notifier.dropped() >= 200 &&
                       std::any_of(inbox.errors.begin(), inbox.errors.end(),
                                   [](const StreamError& e) { return e.device_gone; });
            })) << "round " << round;
            // Copied out while the notifier still exists; the sums below are checked after its
            // scope has closed.
            dropped = notifier.dropped();
        }
        EXPECT_GE(inbox.errors.size() + dropped, 200U);
        EXPECT_LE(inbox.errors.size() + dropped, 201U);
    }
}

TEST(ErrorNotifier, DestroyedWithAnErrorPendingReturnsPromptly) {
    std::atomic<int> calls{0};
    std::mutex gate;
    std::unique_lock hold(gate);
    {
        ErrorNotifier notifier([&](const StreamError&) {
            // Counted before blocking on the gate, so the polling loop below knows the first
            // delivery is under way when the second report is made.
            calls.fetch_add(1);
            std::lock_guard wait(gate);  // the first delivery blocks until released
        });
        notifier.report_rt("first", {}, false);
        while (calls.load() == 0) std::this_thread::sleep_for(1ms);
        notifier.report_rt("second", {}, true);
        // Must come before the closing brace: a destructor that waits for the running callback
        // would otherwise hang on the gate.
        hold.unlock();
    }
    // The second was either delivered before the stop or dropped with it.
    EXPECT_GE(calls.load(), 1);
    EXPECT_LE(calls.load(), 2);
}

}  // namespace
}  // namespace kv::platform
