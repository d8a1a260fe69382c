#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <cmath>
#include <future>
#include <string>
#include <thread>

namespace {

std::string os_name_of_this_thread() {
    std::array<char, 16> buf{};
    pthread_getname_np(pthread_self(), buf.data(), buf.size());
    return buf.data();
}

TEST(OsThreadName, CutsAtFifteenBytesWithoutSplittingACharacter) {
    struct Case {
        std::string full;
        std::string os;
    };
    const Case cases[] = {
        {"kv-audio", "kv-audio"},
        {"kv-pitch-analyze", "kv-pitch-analyz"},     // 16 bytes -> 15
        {"exactly-15-byte", "exactly-15-byte"},      // no cut
        {"kv-mix-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x", "kv-mix-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},  // cut after é
        {"kv-mixers-\xE2\x86\x92\xE2\x86\x92", "kv-mixers-\xE2\x86\x92"},  // "→" would straddle byte 15
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kv::platform::os_thread_name(c.full), c.os) << c.full;
        EXPECT_LE(kv::platform::os_thread_name(c.full).size(), 15U);
    }
}

TEST(ThreadName, OsGetsTheCutNameOurRecordTheFullOne) {
    std::string full;
    std::string os;
    std::thread([&] {
        kv::platform::set_current_thread_name("kv-schedule-builder");
        full = kv::platform::current_thread_name();
        os = os_name_of_this_thread();
    }).join();
    EXPECT_EQ(full, "kv-schedule-builder");
    EXPECT_EQ(os, "kv-schedule-bui");
}

TEST(SpawnDetachedThread, RunsTheBodyUnderItsName) {
    std::promise<std::pair<std::string, std::string>> seen;
    auto fut = seen.get_future();
    auto err = kv::platform::spawn_detached_thread("kv-test-spawned-thread", [&seen] {
        seen.set_value({kv::platform::current_thread_name(), os_name_of_this_thread()});
    });
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [full, os] = fut.get();
    EXPECT_EQ(full, "kv-test-spawned-thread");
    EXPECT_EQ(os, "kv-test-spawned");
}

TEST(FlushToZero, DenormalResultsBecomeZeroOnThatThreadOnly) {
    volatile float small = 1e-38F;
    volatile float scale = 1e-3F;
    float with_ftz = -1.0F;
    std::thread([&] {
        kv::platform::enable_flush_to_zero();
        with_ftz = small * scale;
    }).join();
    const float without = small * scale;
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(with_ftz, 0.0F);
#endif
    EXPECT_EQ(std::fpclassify(without), FP_SUBNORMAL);
}

TEST(RealtimePriority, RefusalLeavesTheThreadUsable) {
    // Without the right to use SCHED_FIFO the call must fail cleanly; with it
    // the thread must really be running under SCHED_FIFO.
    std::thread([] {
        const bool ok = kv::platform::try_set_realtime_priority(10);
        int policy = -1;
        sched_param p{};
        pthread_getschedparam(pthread_self(), &policy, &p);
        EXPECT_EQ(policy == SCHED_FIFO, ok);
    }).join();
}

}  // namespace
