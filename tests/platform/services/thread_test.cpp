/*
 * Covers thread names, flush-to-zero, real-time priorities and per-thread processor time. The
 * priority rules are first checked as pure functions on tables, which need no privileges, and then
 * against the kernel, as far as the process may use SCHED_FIFO. Name, floating-point mode and
 * scheduling belong to a single thread, so the tests change them on short-lived threads and read
 * the results once those have finished or reported back.
 */
#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <thread>

namespace {

std::string os_name_of_this_thread() {
    // Linux limits a thread name to 15 bytes and a terminating zero; pthread_getname_np fails with
    // a smaller buffer.
    std::array<char, 16> buf{};
    pthread_getname_np(pthread_self(), buf.data(), buf.size());
    return buf.data();
}

TEST(OsThreadName, CutsAtFifteenBytesWithoutSplittingACharacter) {
    struct Case {
        std::string full;
        std::string os;
    };
    // In the last row the name takes 10 bytes and each arrow 3, 16 in all. A plain cut at 15 would
    // keep two bytes of the second arrow, so the whole arrow goes and 13 bytes remain.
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
    // On its own thread, so the test runner's thread keeps its name.
    std::thread([&] {
        kv::platform::set_current_thread_name("kv-schedule-builder");
        full = kv::platform::current_thread_name();
        os = os_name_of_this_thread();
    }).join();
    EXPECT_EQ(full, "kv-schedule-builder");
    EXPECT_EQ(os, "kv-schedule-bui");
}

TEST(SpawnDetachedThread, RunsTheBodyUnderItsName) {
    // A detached thread cannot be joined, so the promise both carries the two names back and
    // signals that the body ran.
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
    // volatile makes the multiplication happen at run time, in the mode of the thread that
    // executes it; a product folded by the compiler would ignore that mode.
    volatile float small = 1e-38F;
    volatile float scale = 1e-3F;
    // Starts at a value the product cannot have, so a result that was never written does not pass
    // for zero.
    float with_ftz = -1.0F;
    std::thread([&] {
        kv::platform::enable_flush_to_zero();
        with_ftz = small * scale;
    }).join();
    // About 1e-41, below the smallest normal float of about 1.2e-38 but still representable. It
    // must stay subnormal here, since the other thread's mode must not leak into this one.
    const float without = small * scale;
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(with_ftz, 0.0F);
#endif
    EXPECT_EQ(std::fpclassify(without), FP_SUBNORMAL);
}

TEST(RealtimePriority, DecisionTable) {
    using kv::platform::RtRank;
    struct Case {
        const char* what;
        int policy;
        int priority;
        RtRank rank;
        int allowed_max;
        bool change;
        int expected;
    };
    // The full levels are 64, 63 and 62. A limit of 40 moves all three down by 24, to 40, 39 and
    // 38, which keeps their order; merely capping each at 40 would make them equal. With a limit
    // of 1 the shifted worker level would be below zero, so 1 is the least given. Only SCHED_OTHER
    // threads are changed.
    const Case cases[] = {
        {"time-shared output thread", SCHED_OTHER, 0, RtRank::Output, 99, true, 64},
        {"time-shared capture thread", SCHED_OTHER, 0, RtRank::Capture, 99, true, 63},
        {"time-shared worker", SCHED_OTHER, 0, RtRank::Worker, 99, true, 62},
        {"JACK client thread at 65 is never lowered", SCHED_FIFO, 65, RtRank::Output, 99, false, 0},
        {"a low FIFO level is left alone too", SCHED_FIFO, 2, RtRank::Output, 99, false, 0},
        {"RtAudio's round-robin thread keeps its policy", SCHED_RR, 80, RtRank::Capture, 99, false, 0},
        {"batch threads are not ours to raise", SCHED_BATCH, 0, RtRank::Output, 99, false, 0},
        {"idle threads are not ours to raise", SCHED_IDLE, 0, RtRank::Worker, 99, false, 0},
        {"RLIMIT_RTPRIO 40 shifts output down", SCHED_OTHER, 0, RtRank::Output, 40, true, 40},
        {"RLIMIT_RTPRIO 40 keeps capture below output", SCHED_OTHER, 0, RtRank::Capture, 40, true, 39},
        {"RLIMIT_RTPRIO 40 keeps workers lowest", SCHED_OTHER, 0, RtRank::Worker, 40, true, 38},
        {"a limit of 1 still gives level 1", SCHED_OTHER, 0, RtRank::Worker, 1, true, 1},
        {"no real-time level permitted", SCHED_OTHER, 0, RtRank::Output, 0, false, 0},
    };
    for (const Case& c : cases) {
        const auto d = kv::platform::decide_realtime_priority({c.policy, c.priority}, c.rank, c.allowed_max);
        EXPECT_EQ(d.change, c.change) << c.what;
        // Rows without a change carry 0 as a filler, so the priority is compared only when one is
        // to be set.
        if (c.change) {
            EXPECT_EQ(d.priority, c.expected) << c.what;
        }
    }
}

// A pool worker never outranks the thread that feeds it: one level below a
// real-time feeder at most, time-shared under a time-shared one.
TEST(ThreadPriority, WorkersStayBelowTheirFeeder) {
    using kv::platform::SchedulingState;
    struct Case {
        const char* what;
        SchedulingState base, feeder, expected;
    };
    // The expected level is the lower of the worker's own and the feeder's minus one: 62 under 64,
    // but 61 under 62 and 9 under 10. Under a feeder at 1 that would leave 0, which is no
    // real-time level, so the worker falls back to SCHED_BATCH. A round-robin feeder still gives a
    // FIFO worker, and an idle-class feeder an idle-class one.
    const Case cases[] = {
        {"output thread feeds", {SCHED_FIFO, 62}, {SCHED_FIFO, 64}, {SCHED_FIFO, 62}},
        {"sound server's client thread feeds", {SCHED_FIFO, 62}, {SCHED_FIFO, 65}, {SCHED_FIFO, 62}},
        {"feeder at the workers' level", {SCHED_FIFO, 62}, {SCHED_FIFO, 62}, {SCHED_FIFO, 61}},
        {"low feeder", {SCHED_FIFO, 62}, {SCHED_RR, 10}, {SCHED_FIFO, 9}},
        {"feeder at the lowest level", {SCHED_FIFO, 62}, {SCHED_FIFO, 1}, {SCHED_BATCH, 0}},
        {"time-shared feeder", {SCHED_FIFO, 62}, {SCHED_OTHER, 0}, {SCHED_BATCH, 0}},
        {"batch feeder", {SCHED_FIFO, 62}, {SCHED_BATCH, 0}, {SCHED_BATCH, 0}},
        {"idle-class feeder", {SCHED_FIFO, 62}, {SCHED_IDLE, 0}, {SCHED_IDLE, 0}},
        {"worker refused real time", {SCHED_OTHER, 0}, {SCHED_FIFO, 64}, {SCHED_BATCH, 0}},
    };
    for (const Case& c : cases) {
        const SchedulingState s = kv::platform::worker_scheduling_under(c.base, c.feeder);
        EXPECT_EQ(s.policy, c.expected.policy) << c.what;
        EXPECT_EQ(s.priority, c.expected.priority) << c.what;
    }
}

// Runs `rank`'s raise on a fresh thread that starts under `policy` at
// `priority`; returns the outcome and the thread's scheduling afterwards.
struct RaiseResult {
    kv::platform::RtOutcome outcome{};
    // -1 is no Linux policy, so it shows that the starting schedule could not be set.
    int policy = -1;
    int priority = -1;
};
RaiseResult raise_on_thread(int policy, int priority, kv::platform::RtRank rank) {
    RaiseResult r;
    std::thread([&] {
        sched_param p{};
        p.sched_priority = priority;
        // If the starting schedule is refused, the raise is not tried and the defaults go back to
        // the caller.
        if (pthread_setschedparam(pthread_self(), policy, &p) != 0) return;
        r.outcome = kv::platform::raise_realtime_priority(rank);
        // Asks the system what is in force now, so the test does not rely on the returned outcome
        // alone.
        pthread_getschedparam(pthread_self(), &r.policy, &p);
        r.priority = p.sched_priority;
    }).join();
    return r;
}

// Finds out by trying the lowest FIFO level on a throwaway thread, which leaves the caller's own
// scheduling as it was.
bool may_use_fifo() {
    bool ok = false;
    std::thread([&] {
        sched_param p{};
        p.sched_priority = 1;
        ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    }).join();
    return ok;
}

TEST(RealtimePriority, RaisesTimeSharedThreadsAndNeverLowersRealtimeOnes) {
    using kv::platform::RtOutcome;
    using kv::platform::RtRank;
    if (!may_use_fifo()) {
        // Without the right the thread must carry on, time-shared.
        const RaiseResult r = raise_on_thread(SCHED_OTHER, 0, RtRank::Output);
        // A refusal must be reported and must leave the policy untouched; the skip then ends the
        // test before the checks that need the right.
        EXPECT_EQ(r.outcome, RtOutcome::Refused);
        EXPECT_EQ(r.policy, SCHED_OTHER);
        GTEST_SKIP() << "this process may not use SCHED_FIFO: only the refusal was checked";
    }
    RaiseResult r = raise_on_thread(SCHED_OTHER, 0, RtRank::Output);
    EXPECT_EQ(r.outcome, RtOutcome::Raised);
    EXPECT_EQ(r.policy, SCHED_FIFO);
    EXPECT_EQ(r.priority, kv::platform::kRtOutputLevel);

    r = raise_on_thread(SCHED_OTHER, 0, RtRank::Capture);
    EXPECT_EQ(r.policy, SCHED_FIFO);
    EXPECT_EQ(r.priority, kv::platform::kRtCaptureLevel);

    r = raise_on_thread(SCHED_FIFO, 65, RtRank::Output);  // JACK's client level under -P70
    EXPECT_EQ(r.outcome, RtOutcome::AlreadyRealtime);
    EXPECT_EQ(r.policy, SCHED_FIFO);
    EXPECT_EQ(r.priority, 65);

    // Already real-time, so even a level far below the output level stays.
    r = raise_on_thread(SCHED_FIFO, 3, RtRank::Output);
    EXPECT_EQ(r.priority, 3);

    // Neither the policy nor the level may change: a switch to FIFO would take away the thread's
    // round-robin time slices.
    r = raise_on_thread(SCHED_RR, 70, RtRank::Capture);
    EXPECT_EQ(r.policy, SCHED_RR);
    EXPECT_EQ(r.priority, 70);
}

}  // namespace

namespace {

// The calling thread's processor time, exact at the moment of the call.
std::chrono::nanoseconds own_processor_time() {
    timespec ts{};
    (void)::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A thread's own time on a processor grows while it works and not while it
// sleeps; a thread that is not ours has no figures.
TEST(ThreadRunTimes, OnCpuTimeFollowsWorkNotSleep) {
    // The statistics are looked up by the kernel's thread id, not by pthread_t.
    const int tid = kv::platform::current_thread_id();
    ASSERT_GT(tid, 0);
    const auto before = kv::platform::thread_run_times(tid);
    if (!before) GTEST_SKIP() << "the kernel keeps no scheduler statistics here";
    // 30 ms on a processor, however long a busy machine takes to grant them
    // (30 ms of wall time may hold far less work when other threads run).
    const auto work_until = own_processor_time() + std::chrono::milliseconds(30);
    // volatile keeps the compiler from dropping the loop's work.
    volatile double x = 1.0;
    while (own_processor_time() < work_until) x = std::sqrt(x + 1.0);
    // The statistics of a running thread leave out its current slice (they
    // are added when it leaves the processor): without a switch here, that
    // work would show up in the sleep below instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto worked = kv::platform::thread_run_times(tid);
    ASSERT_TRUE(worked);
    // A third of the work done is enough to pass, which leaves room for time not yet in the
    // statistics.
    EXPECT_GE(worked->on_cpu_ns - before->on_cpu_ns, 10'000'000U) << "30 ms of work";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto slept = kv::platform::thread_run_times(tid);
    ASSERT_TRUE(slept);
    // Below the 50 ms slept, so counting sleep as work would fail, yet with room for a late share
    // of the earlier work.
    EXPECT_LT(slept->on_cpu_ns - worked->on_cpu_ns, 20'000'000U) << "50 ms asleep";
    EXPECT_FALSE(kv::platform::thread_run_times(0).has_value());
    EXPECT_FALSE(kv::platform::thread_run_times(-5).has_value());
}

}  // namespace
