/*
 * Runs the virtual device with its real clock threads and checks pacing, injected faults,
 * loopback, timestamps and sample conversion, then the hosts that list devices. A typical test
 * builds a stream, calls play(), and polls atomics that the callbacks fill from other threads.
 * Callbacks capture test locals by reference, so those locals are declared before the stream and
 * outlive it. Waits have generous limits and end early, so a loaded machine slows a test rather
 * than failing it. The deadline arithmetic is tested alone, without threads or sleeping.
 */
#include "platform/audio/virtual_device.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/system_host.hpp"
#include "platform/thread.hpp"
#include "../../support/processor_masks.hpp"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

// Shared between the stream's threads, which write, and the test thread, which polls; hence the
// atomics. A default thread id means that the callback in question has not run.
struct Counter {
    std::atomic<int> blocks{0};
    std::atomic<std::size_t> samples{0};
    std::atomic<int> errors{0};
    std::atomic<bool> gone{false};
    std::atomic<std::thread::id> data_thread{};
    std::atomic<std::thread::id> error_thread{};
};

// The returned callback refers to the Counter without owning it, so the Counter must outlive the
// stream. Only F32 buffers are filled; blocks of another type are counted but left as they came.
DataCallback count_into(Counter& c, float fill = 0.25F) {
    return [&c, fill](const StreamBuffer& b, const StreamTiming&) {
        if (b.type == StreamSampleType::F32) {
            auto* f = static_cast<float*>(b.data);
            for (std::size_t i = 0; i < b.samples; ++i) f[i] = fill;
        }
        c.samples.store(b.samples);
        c.data_thread.store(std::this_thread::get_id());
        // Raised last, so a test that sees the new count also sees the sample count and thread id
        // of that block.
        c.blocks.fetch_add(1);
    };
}

ErrorCallback errors_into(Counter& c) {
    return [&c](const StreamError& e) {
        c.error_thread.store(std::this_thread::get_id());
        c.errors.fetch_add(1);
        c.gone.store(e.device_gone);
    };
}

// Polls every 2 ms and returns as soon as the condition holds, so a long limit costs time only on
// failure. The check after the loop counts a condition that came true during the last sleep.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

TEST(VirtualDevice, ClockCallsAtBlockRateOnlyAfterPlay) {
    auto dev = std::make_shared<VirtualDevice>();
    Counter c;
    auto stream = dev->build_output_stream(StreamConfig{2, 48000, 480}, StreamSampleType::F32, count_into(c),
                                           errors_into(c));
    ASSERT_TRUE(stream);
    // Five block periods: a clock that ran before play() would have called back by now.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.blocks.load(), 0);
    ASSERT_TRUE((*stream)->play());
    const auto started = std::chrono::steady_clock::now();
    // 480 frames at 48 kHz: one block every 10 ms, paced by the clock, never
    // ahead of it (a loaded machine may only make it late).
    ASSERT_TRUE(wait_until([&] { return c.blocks.load() >= 20; }, 30s));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    stream->reset();
    // If the first block comes at once, twenty blocks span nineteen periods, or 190 ms. The bound
    // leaves one more period of slack because the start is read only after play() has returned.
    EXPECT_GE(elapsed, 180ms) << "20 blocks of 10 ms came ahead of the clock";
    // Samples count over all channels: 480 frames times 2 channels.
    EXPECT_EQ(c.samples.load(), 960U);
    // Read after the stream is destroyed, so a block that finished during the reset is included.
    // Three more periods must add nothing, since a late callback would write through a reference
    // to a local.
    const int after_drop = c.blocks.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(c.blocks.load(), after_drop);
}

// Each scope hands over a freshly made fault set, so a fault of the previous scope does not leak
// into the next, and its stream is gone before the faults change.
TEST(VirtualDevice, InjectedFaults) {
    auto dev = std::make_shared<VirtualDevice>();
    {  // stall: exactly N blocks, then silence without an error
        VirtualDeviceFaults f;
        f.stall_after_blocks = 5;
        dev->set_faults(f);
        Counter c;
        auto s = dev->build_output_stream(StreamConfig{2, 48000, 64}, StreamSampleType::F32, count_into(c),
                                          errors_into(c));
        ASSERT_TRUE(s && (*s)->play());
        ASSERT_TRUE(wait_until([&] { return c.blocks.load() >= 5; }, 30s));
        // A few blocks' time more: none follows, and no error either.
        std::this_thread::sleep_for(10ms);
        // A block of 64 frames lasts 1.33 ms at 48 kHz, so the sleep above covers about seven
        // periods in which a sixth block could have come.
        EXPECT_EQ(c.blocks.load(), 5);
        EXPECT_EQ(c.errors.load(), 0);
    }
    {  // loss: the error callback says the device is gone
        VirtualDeviceFaults f;
        f.lose_after_blocks = 3;
        dev->set_faults(f);
        Counter c;
        auto s = dev->build_output_stream(StreamConfig{2, 48000, 64}, StreamSampleType::F32, count_into(c),
                                          errors_into(c));
        ASSERT_TRUE(s && (*s)->play());
        ASSERT_TRUE(wait_until([&] { return c.errors.load() == 1; }, 30s));
        EXPECT_TRUE(c.gone.load());
        EXPECT_EQ(c.blocks.load(), 3);
        // Reported off the clock's real-time thread.
        EXPECT_NE(c.error_thread.load(), c.data_thread.load());
        // A default id would also differ from the data thread's, so the check above needs this one
        // to prove that a real thread reported the loss.
        EXPECT_NE(c.error_thread.load(), std::thread::id{});
    }
    {  // refused configurations and failing input builds
        VirtualDeviceFaults f;
        // The hook returns nothing to accept a configuration, or a text to refuse it; that text
        // must reach the caller unchanged as the build error.
        f.refuse_output = [](const StreamConfig& cfg, StreamSampleType) -> std::optional<std::string> {
            if (cfg.sample_rate == 44100) return std::nullopt;
            return std::string("rate not supported");
        };
        f.failing_input_builds = 2;
        dev->set_faults(f);
        Counter c;
        auto refused = dev->build_output_stream(StreamConfig{2, 48000, std::nullopt}, StreamSampleType::F32,
                                                count_into(c), errors_into(c));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "rate not supported");
        EXPECT_TRUE(dev->build_output_stream(StreamConfig{2, 44100, std::nullopt}, StreamSampleType::F32,
                                             count_into(c), errors_into(c)));
        // Attempts 1 and 2 use up the two failures and attempt 3 succeeds. The output builds above
        // came first, so this also shows that they do not consume the input count.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            auto in = dev->build_input_stream(StreamConfig{2, 48000, std::nullopt}, StreamSampleType::F32,
                                              count_into(c), errors_into(c));
            EXPECT_EQ(static_cast<bool>(in), attempt == 3) << attempt;
        }
    }
}

TEST(VirtualDevice, LoopbackInputDeliversTheOutput) {
    VirtualDeviceOptions o;
    o.loopback_input = true;
    auto dev = std::make_shared<VirtualDevice>(o);
    Counter out;
    auto os = dev->build_output_stream(StreamConfig{2, 48000, 128}, StreamSampleType::F32, count_into(out, 0.5F),
                                       errors_into(out));
    ASSERT_TRUE(os && (*os)->play());
    std::atomic<float> seen{0.0F};
    std::atomic<int> in_blocks{0};
    auto is = dev->build_input_stream(
        StreamConfig{2, 48000, 128}, StreamSampleType::F32,
        [&](const StreamBuffer& b, const StreamTiming& t) {
            // The last sample of the block is enough, since the output fills whole blocks with one
            // value. Early input blocks may hold something else, so the test waits for 0.5 instead
            // of checking the first block.
            seen.store(static_cast<const float*>(b.data)[b.samples - 1]);
            // Captured one block before the callback.
            EXPECT_TRUE(t.io.secs < t.callback.secs ||
                        (t.io.secs == t.callback.secs && t.io.nanos <= t.callback.nanos));
            in_blocks.fetch_add(1);
        },
        nullptr);
    ASSERT_TRUE(is && (*is)->play());
    ASSERT_TRUE(wait_until([&] { return in_blocks.load() > 5 && seen.load() == 0.5F; }, 30s));
}

// Signed difference, positive when `to` is later. The cast keeps the nanosecond part from wrapping
// when it is negative: from 1 s 900'000'000 ns to 2 s 100'000'000 ns gives 1'000'000'000 -
// 800'000'000 = 200'000'000.
std::int64_t nanos_between(const StreamInstant& from, const StreamInstant& to) {
    return (to.secs - from.secs) * 1'000'000'000 + (static_cast<std::int64_t>(to.nanos) - from.nanos);
}

TEST(VirtualDevice, TimingCarriesTheBlockClocksLatency) {
    auto dev = std::make_shared<VirtualDevice>();
    // Both start at -1, meaning no block yet. The wait below asks for values of at least 0, so a
    // latency that stays negative fails there as a timeout.
    std::atomic<std::int64_t> out_ahead{-1};
    std::atomic<std::int64_t> in_behind{-1};
    auto os = dev->build_output_stream(StreamConfig{2, 48000, 480}, StreamSampleType::F32,
                                       [&](const StreamBuffer&, const StreamTiming& t) {
                                           out_ahead.store(nanos_between(t.callback, t.io));
                                       },
                                       nullptr);
    auto is = dev->build_input_stream(StreamConfig{2, 48000, 480}, StreamSampleType::F32,
                                      [&](const StreamBuffer&, const StreamTiming& t) {
                                          in_behind.store(nanos_between(t.io, t.callback));
                                      },
                                      nullptr);
    ASSERT_TRUE(os && is && (*os)->play() && (*is)->play());
    ASSERT_TRUE(wait_until([&] { return out_ahead.load() >= 0 && in_behind.load() >= 0; }, 30s));
    // Lets several more blocks overwrite the values, so the bounds are checked on a running clock
    // and not on its first block.
    std::this_thread::sleep_for(50ms);
    // 480 frames at 48 kHz: playback about one block after the callback,
    // capture at least one block before it.
    EXPECT_GT(out_ahead.load(), 0);
    // Two periods of 10 ms. The capture bounds below are one period, inclusive, and ten periods,
    // exclusive.
    EXPECT_LE(out_ahead.load(), 20'000'000);
    EXPECT_GE(in_behind.load(), 10'000'000);
    EXPECT_LT(in_behind.load(), 100'000'000);
}

// Calls the deadline function with made-up times, so each boundary can be hit to the nanosecond.
// With the last deadline at 50 ms, a clock read at 56 ms still gets 51 ms and works off its delay
// block by block; one read at 1050.33 ms gives up the missed blocks and gets 1051 ms.
TEST(VirtualDevice, ClockCatchesUpAShortDelayAndDropsALongOne) {
    constexpr std::int64_t p = 1'000'000;  // a 1 ms period
    constexpr std::int64_t last = 50 * p;
    struct Case {
        const char* what;
        std::int64_t now;
        std::int64_t next;
    };
    // With K catch-up periods, the bound lies K periods after the due time `last + p`. One
    // nanosecond beyond it, `now` is just past last + (K + 1) * p, so the next boundary is last +
    // (K + 2) * p.
    const Case cases[] = {
        {"early: the next period", last + p / 2, last + p},
        {"on time", last + p, last + p},
        {"late, within the catch-up: lockstep", last + p + 5 * p, last + p},
        {"exactly at the catch-up bound", last + p + kVirtualCatchUpPeriods * p, last + p},
        {"just past the bound: the next boundary", last + p + kVirtualCatchUpPeriods * p + 1,
         last + (kVirtualCatchUpPeriods + 2) * p},
        {"far behind, mid-period", last + 1000 * p + p / 3, last + 1001 * p},
        {"far behind, on a boundary: the one after", last + 1000 * p, last + 1001 * p},
    };
    for (const Case& c : cases) {
        const std::int64_t next = virtual_clock_next_deadline(last, p, c.now);
        EXPECT_EQ(next, c.next) << c.what;
        // Dropping blocks must skip whole periods; a remainder would shift every later block off
        // the original grid.
        EXPECT_EQ((next - last) % p, 0) << c.what << ": the clock keeps its phase";
    }
}

// Two clocks at the same real-time priority on one processor, one whose
// callback always takes two periods (a render slower than real time). The
// slow one is always behind; the other must still get its blocks, as it
// would beside a real device whose callback overruns.
TEST(VirtualDevice, AnOverrunningStreamLeavesItsProcessorToAnEqualPriorityStream) {
    const auto masks = kv::test::processor_masks();
    ASSERT_TRUE(masks);
    // Threads inherit the creator's processors: both clocks share this one.
    ASSERT_EQ(sched_setaffinity(0, sizeof(masks->first), &masks->first), 0);
    // A destructor restores the processors because ASSERT and GTEST_SKIP return from the middle of
    // the test, and later tests would otherwise stay pinned. It is declared before the device and
    // streams, so it runs after they are gone.
    struct RestoreAffinity {
        cpu_set_t set;
        ~RestoreAffinity() { (void)sched_setaffinity(0, sizeof(set), &set); }
    } restore{masks->allowed};

    auto dev = std::make_shared<VirtualDevice>();
    constexpr std::uint32_t kFrames = 64;  // 1.33 ms at 48 kHz
    // 64 * 1'000'000'000 / 48000 = 1'333'333 ns, rounded down by the integer division.
    const auto period = std::chrono::nanoseconds(std::int64_t{kFrames} * 1'000'000'000 / 48000);
    std::atomic<int> slow_blocks{0};
    std::atomic<int> slow_policy{-1};
    Counter quick;
    std::atomic<int> quick_policy{-1};
    auto quick_stream = dev->build_output_stream(
        StreamConfig{2, 48000, kFrames}, StreamSampleType::F32,
        [&](const StreamBuffer&, const StreamTiming&) {
            // The policy belongs to the calling thread, so each callback has to read its own; the
            // test thread cannot ask for it this way.
            quick_policy.store(current_thread_scheduling().policy);
            quick.blocks.fetch_add(1);
        },
        nullptr);
    auto slow_stream = dev->build_output_stream(
        StreamConfig{2, 48000, kFrames}, StreamSampleType::F32,
        [&](const StreamBuffer&, const StreamTiming&) {
            slow_policy.store(current_thread_scheduling().policy);
            // Spins on purpose. A sleeping callback would give up the processor by itself, and the
            // quick stream would run whatever the clock did.
            const auto until = std::chrono::steady_clock::now() + 2 * period;
            while (std::chrono::steady_clock::now() < until) {
            }
            slow_blocks.fetch_add(1);
        },
        nullptr);
    ASSERT_TRUE(quick_stream && slow_stream);
    // The quick stream must prove that it runs alone before the slow one starts, so a later
    // standstill can only come from sharing the processor.
    ASSERT_TRUE((*quick_stream)->play());
    ASSERT_TRUE(wait_until([&] { return quick.blocks.load() >= 5; }, 30s));
    ASSERT_TRUE((*slow_stream)->play());
    // Well behind by now: 40 blocks of two periods each.
    ASSERT_TRUE(wait_until([&] { return slow_blocks.load() >= 40; }, 30s));
    // Forty blocks of two periods take 80 periods, so the slow clock is at least about 40 periods
    // behind here.
    const int quick_then = quick.blocks.load();
    // Fifty blocks need about 67 ms on time, far below the limit. The result is kept rather than
    // asserted, because both streams must stop and the policies be checked before it means
    // anything.
    const bool quick_went_on = wait_until([&] { return quick.blocks.load() >= quick_then + 50; }, 5s);
    const int slow_then = slow_blocks.load();
    slow_stream->reset();
    quick_stream->reset();
    if (!is_realtime_policy(slow_policy.load()) || !is_realtime_policy(quick_policy.load())) {
        GTEST_SKIP() << "the clocks did not get a real-time policy here; time-sharing lets both run anyway";
    }
    EXPECT_TRUE(quick_went_on) << "the on-time stream got " << quick.blocks.load() - quick_then
                               << " blocks while the overrunning one ran " << slow_then;
}

// Full scale is 32768 for I16 and 2147483648 for I32, so 0.5 becomes 16384 or 1073741824. Values
// beyond the range stop at the type's limits, 2.0 giving 32767 and -2.0 giving -32768, and NaN
// gives 0.
TEST(VirtualDevice, IntegerInputSaturatesAndMapsNanToZero) {
    VirtualDeviceOptions o;
    o.loopback_input = true;
    auto dev = std::make_shared<VirtualDevice>(o);
    // Output frames repeat every 4: (2, -2), (NaN, 0.5), (-0.5, 1e30), (0, 0).
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Eight samples are four stereo frames. A block has 256 samples, exactly 32 repeats, so each
    // block starts at the first entry and the input's first eight samples can be compared
    // directly.
    const float pattern[8] = {2.0F, -2.0F, nan, 0.5F, -0.5F, 1e30F, 0.0F, 0.0F};
    auto os = dev->build_output_stream(StreamConfig{2, 48000, 128}, StreamSampleType::F32,
                                       [&](const StreamBuffer& b, const StreamTiming&) {
                                           auto* f = static_cast<float*>(b.data);
                                           for (std::size_t i = 0; i < b.samples; ++i) f[i] = pattern[i % 8];
                                       },
                                       nullptr);
    ASSERT_TRUE(os && (*os)->play());
    struct Case {
        StreamSampleType type;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {StreamSampleType::I16, {32767, -32768, 0, 16384, -16384, 32767, 0, 0}},
        {StreamSampleType::I32, {2147483647, -2147483648LL, 0, 1073741824, -1073741824, 2147483647, 0, 0}},
    };
    for (const Case& c : cases) {
        // A vector cannot be atomic, so the callback and the polling test share it under this
        // lock. Both are declared before the input stream, which may still be calling back when
        // the wait ends.
        std::mutex m;
        std::vector<std::int64_t> first8;
        auto is = dev->build_input_stream(StreamConfig{2, 48000, 128}, c.type,
                                          [&](const StreamBuffer& b, const StreamTiming&) {
                                              std::vector<std::int64_t> v;
                                              for (std::size_t i = 0; i < 8 && i < b.samples; ++i) {
                                                  v.push_back(b.type == StreamSampleType::I16
                                                                  ? static_cast<const std::int16_t*>(b.data)[i]
                                                                  : static_cast<const std::int32_t*>(b.data)[i]);
                                              }
                                              // Locked only for the handover; converting the
                                              // samples outside keeps the polling test from
                                              // holding up the clock thread for longer.
                                              std::lock_guard lock(m);
                                              first8 = std::move(v);
                                          },
                                          nullptr);
        ASSERT_TRUE(is && (*is)->play());
        // Polls for an exact match because blocks delivered before the output's data came through
        // may differ. A wrong conversion therefore shows up as a timeout.
        ASSERT_TRUE(wait_until(
            [&] {
                std::lock_guard lock(m);
                return first8 == c.expected;
            },
            30s));
    }
}

// The channel index counts from 0 but the name from 1: with four inputs, index 3 is "in 4" and
// index 4 is out of range, which gives no info.
TEST(VirtualDevice, VirtualHostDriverFacts) {
    VirtualDeviceOptions o;
    o.name = "Fake Driver";
    o.default_input.channels = 4;
    VirtualHostOptions h;
    h.id = "JACK";
    h.low_latency = true;
    h.control_panel_result = 0;
    VirtualHost host(h, {std::make_shared<VirtualDevice>(o)});
    EXPECT_EQ(host.driver_names(), std::vector<std::string>{"Fake Driver"});
    ASSERT_TRUE(host.channel_counts());
    EXPECT_EQ(host.channel_counts()->inputs, 4);
    EXPECT_EQ(host.channel_info(3, true)->name, "in 4");
    EXPECT_FALSE(host.channel_info(4, true));
}

TEST(SystemHost, AlwaysListsTheVirtualOutput) {
    auto host = make_system_host();
    EXPECT_EQ(host->id(), "ALSA");
    auto devices = host->devices();
    ASSERT_TRUE(devices);
    bool found = false;
    // A device that cannot tell its name counts as an empty name and does not stop the search.
    for (auto& d : *devices) found = found || d->name().value_or("") == kVirtualOutputName;
    EXPECT_TRUE(found);
    ASSERT_NE(host->default_output_device(), nullptr);
    // The list always ends with the system host; a low-latency host, when
    // present, comes first.
    auto hosts = audio_hosts();
    ASSERT_FALSE(hosts.empty());
    EXPECT_EQ(hosts.back()->id(), "ALSA");
    // With the system host alone, front and back are the same host, so the flag must be false
    // exactly when no low-latency host leads the list.
    EXPECT_EQ(low_latency_host_available(), hosts.front()->low_latency());
}

TEST(SystemHost, StableNamesDisambiguateDuplicates) {
    // The first holder of a name keeps it and later ones are numbered from 2 in list order. The
    // result has the same length and order as the input, so an index still finds its device.
    EXPECT_EQ(stable_device_names({"hw:USB Audio,0", "hw:HDA Intel,0", "hw:USB Audio,0", "hw:USB Audio,0"}),
              (std::vector<std::string>{"hw:USB Audio,0", "hw:HDA Intel,0", "hw:USB Audio,0 (2)",
                                        "hw:USB Audio,0 (3)"}));
}

}  // namespace
}  // namespace kv::platform
