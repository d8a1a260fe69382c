#include "platform/audio/jack_host.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.hpp"
#include "platform/audio/jack_client_life.hpp"
#include "platform/thread.hpp"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds: on a loaded machine cycles come late, not never.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds within = 30s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// How a call that a running JACK server may refuse under load is retried:
// refusals are asked again until the bound, an answer that no server runs
// ends it after its allowance, a failure that asking cannot mend at once.
TEST(JackHost, RefusalsAreAskedAgainAndAbsenceOrFailureEndsIt) {
    using T = JackTry;
    struct Case {
        std::vector<T> answers;  // the last one repeats
        int absent_tries;
        bool done;
        std::size_t tries;
    };
    const std::vector<Case> cases = {
        {{T::Done}, 1, true, 1},
        {{T::Refused, T::Refused, T::Refused, T::Done}, 1, true, 4},
        {{T::Absent}, 1, false, 1},
        {{T::Absent, T::Absent, T::Done}, 3, true, 3},
        {{T::Absent}, 3, false, 3},
        {{T::Refused, T::Absent, T::Refused, T::Absent}, 2, false, 4},
        {{T::Refused, T::Failed, T::Done}, 3, false, 2},
    };
    for (const Case& c : cases) {
        std::size_t tries = 0;
        const bool done = retry_jack_refusals(
            [&] { return c.answers[std::min(tries++, c.answers.size() - 1)]; }, 20s, c.absent_tries);
        EXPECT_EQ(done, c.done) << "case ending after " << c.tries << " tries";
        EXPECT_EQ(tries, c.tries);
    }
    // A server that goes on refusing is given up on once the bound has
    // passed, having been asked several times in between.
    std::size_t tries = 0;
    EXPECT_FALSE(retry_jack_refusals([&] { return ++tries, JackTry::Refused; }, 700ms, 1));
    EXPECT_GE(tries, 4U);
}

// A request the server does not answer in time is left to go on alone:
// the caller is free at once, no second request is made while it lingers,
// and what it leaves is cleaned up on its own thread once it returns.
TEST(JackHost, ACallThatDoesNotEndInTimeIsLeftAndNoOtherIsMadeMeanwhile) {
    EXPECT_EQ(run_bounded_jack_call([] {}, [] { ADD_FAILURE() << "not late"; }, 60s), JackCallEnd::Done);

    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    std::promise<void> cleaned;
    auto cleaned_up = cleaned.get_future();
    auto cleanup = std::make_shared<std::promise<void>>(std::move(cleaned));
    EXPECT_EQ(run_bounded_jack_call([answered] { answered.wait(); }, [cleanup] { cleanup->set_value(); }, 10ms),
              JackCallEnd::Late);
    bool asked = false;
    EXPECT_EQ(run_bounded_jack_call([&] { asked = true; }, [] {}, 60s), JackCallEnd::Busy);
    EXPECT_FALSE(asked);
    EXPECT_EQ(jack_call_unanswered_text(JackCallEnd::Late), "the JACK server did not answer the engine within 10 s");
    EXPECT_EQ(jack_call_unanswered_text(JackCallEnd::Busy),
              "the JACK server has not answered the engine's last request yet");

    answer.set_value();
    ASSERT_EQ(cleaned_up.wait_for(60s), std::future_status::ready);
    // Once the late call has returned and cleaned up, requests are made again.
    EXPECT_TRUE(eventually([&] { return run_bounded_jack_call([&] { asked = true; }, [] {}, 60s) == JackCallEnd::Done; }));
    EXPECT_TRUE(asked);
}

TEST(JackHost, ListsTheServerRunsItsCallbackAndReportsItsLoss) {
    kv::testing::JackServer server("kv-test-platform");
    if (!server.running()) GTEST_SKIP() << "jackd could not start a dummy-backend server on this machine";

    auto hosts = audio_hosts();
    ASSERT_GE(hosts.size(), 2U);
    EXPECT_EQ(hosts.front()->id(), "JACK");
    EXPECT_TRUE(low_latency_host_available());
    auto& jack = *hosts.front();
    auto dev = jack.default_output_device();
    ASSERT_NE(dev, nullptr);
    auto cfg = dev->default_output_config();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->sample_rate, 48000U);
    EXPECT_EQ(cfg->channels, 2);
    ASSERT_TRUE(cfg->buffer_size);
    EXPECT_EQ(cfg->buffer_size->min, 128U);
    ASSERT_TRUE(jack.channel_counts());
    EXPECT_EQ(jack.channel_counts()->outputs, 2);
    EXPECT_EQ(jack.channel_info(0, false)->name, "system:playback_1");
    EXPECT_EQ(jack.channel_info(1, true)->name, "system:capture_2");

    std::atomic<int> blocks{0};
    std::atomic<std::size_t> samples{0};
    std::atomic<bool> other_thread{false};
    std::atomic<int> errors{0};
    const pthread_t me = pthread_self();
    auto stream = dev->build_output_stream(
        StreamConfig{2, 48000, std::nullopt}, StreamSampleType::F32,
        [&](const StreamBuffer& b, const StreamTiming&) {
            samples.store(b.samples);
            other_thread.store(pthread_equal(pthread_self(), me) == 0);
            blocks.fetch_add(1);
        },
        [&](const StreamError&) { errors.fetch_add(1); });
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    EXPECT_TRUE(eventually([&] { return blocks.load() > 20; }));
    EXPECT_EQ(samples.load(), 256U);
    EXPECT_TRUE(other_thread.load());

    // Asked while the stream plays, the latencies come through the stream's
    // own client: the buffer at least, on both sides.
    const auto latencies = jack.latencies();
    ASSERT_TRUE(latencies);
    EXPECT_GE(latencies->input, 128);
    EXPECT_GE(latencies->output, 128);

    EXPECT_FALSE((*stream)->lost());
    server.kill();
    // The loss is a flag the supervising thread polls: no callback of the
    // engine runs on JACK's shutdown, and the stream says why it is lost.
    (void)eventually([&] { return (*stream)->lost().has_value(); });
    EXPECT_EQ((*stream)->lost(), std::optional<std::string>("the JACK server shut down"));
    const int cycles = blocks.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(blocks.load(), cycles);
    EXPECT_EQ(errors.load(), 0);
    // The channels are still those the host was found with; no latency is
    // read from a dead server.
    EXPECT_EQ(jack.channel_counts()->outputs, 2);
    EXPECT_FALSE(jack.latencies());
    stream->reset();  // the close, on this (the supervising) thread
    EXPECT_FALSE(low_latency_host_available());
}

std::int64_t nanos_between(const StreamInstant& from, const StreamInstant& to) {
    return (to.secs - from.secs) * 1'000'000'000 + (static_cast<std::int64_t>(to.nanos) - from.nanos);
}

// The ports of JACK clients whose name starts with "korvel".
std::vector<std::string> korvel_ports() {
    std::vector<std::string> out;
    jack_status_t st{};
    jack_client_t* c = jack_client_open("kv-test-look", JackNoStartServer, &st);
    if (c == nullptr) return out;
    if (const char** ports = jack_get_ports(c, "^korvel", nullptr, 0)) {
        for (const char** p = ports; *p != nullptr; ++p) out.emplace_back(*p);
        jack_free(static_cast<void*>(ports));
    }
    jack_client_close(c);
    return out;
}

// Under `jackd -P70 -p 256`: capture and playback share one client and one
// process cycle (capture first), the timing carries JACK's port latencies,
// and the server's real-time level on the callback thread is kept.
TEST(JackHost, DuplexIsOneClientWithPortLatenciesAndTheServersPriority) {
    kv::testing::JackServer server("kv-test-platform-duplex", 256, 70);
    if (!server.running()) GTEST_SKIP() << "jackd could not start a dummy-backend server on this machine";
    auto host = make_jack_host_if_running();
    ASSERT_NE(host, nullptr);
    auto dev = host->default_output_device();

    std::atomic<std::uint64_t> in_cycles{0};
    std::atomic<std::uint64_t> out_cycles{0};
    std::atomic<int> out_without_capture{0};
    std::atomic<std::int64_t> capture_behind{-1};
    std::atomic<std::int64_t> playback_ahead{-1};
    std::atomic<int> policy_before{-1}, priority_before{-1}, policy_after{-1}, priority_after{-1};
    std::atomic<int> in_gone{0}, out_gone{0};
    std::uint64_t last_in = 0;  // output thread only

    auto in = dev->build_input_stream(
        StreamConfig{2, 48000, std::nullopt}, StreamSampleType::F32,
        [&](const StreamBuffer&, const StreamTiming& t) {
            capture_behind.store(nanos_between(t.io, t.callback));
            in_cycles.fetch_add(1);
        },
        [&](const StreamError& e) { in_gone.fetch_add(e.device_gone ? 1 : 0); });
    ASSERT_TRUE(in) << in.error();
    auto out = dev->build_output_stream(
        StreamConfig{2, 48000, std::nullopt}, StreamSampleType::F32,
        [&](const StreamBuffer&, const StreamTiming& t) {
            if (out_cycles.load() == 0) {
                int policy = -1;
                sched_param p{};
                pthread_getschedparam(pthread_self(), &policy, &p);
                policy_before.store(policy);
                priority_before.store(p.sched_priority);
                (void)raise_realtime_priority(RtRank::Output);
                pthread_getschedparam(pthread_self(), &policy, &p);
                policy_after.store(policy);
                priority_after.store(p.sched_priority);
            }
            const std::uint64_t now_in = in_cycles.load();
            if (now_in == last_in) out_without_capture.fetch_add(1);
            last_in = now_in;
            playback_ahead.store(nanos_between(t.callback, t.io));
            out_cycles.fetch_add(1);
        },
        [&](const StreamError& e) { out_gone.fetch_add(e.device_gone ? 1 : 0); });
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE((*in)->play());
    ASSERT_TRUE((*out)->play());
    EXPECT_TRUE(eventually([&] { return out_cycles.load() > 20; }));

    const std::vector<std::string> ports = korvel_ports();
    ASSERT_EQ(ports.size(), 4U);
    const std::string client = ports[0].substr(0, ports[0].find(':'));
    for (const auto& p : ports) EXPECT_EQ(p.substr(0, p.find(':')), client) << p;

    EXPECT_EQ(out_without_capture.load(), 0);
    // One period is 256 / 48000 s = 5333333 ns.
    EXPECT_GE(capture_behind.load(), 5'333'333);
    EXPECT_LT(capture_behind.load(), 1'000'000'000);
    EXPECT_GE(playback_ahead.load(), 5'333'333);
    EXPECT_LT(playback_ahead.load(), 1'000'000'000);
    if (policy_before.load() == SCHED_FIFO) {
        EXPECT_EQ(policy_after.load(), SCHED_FIFO);
        EXPECT_EQ(priority_after.load(), priority_before.load());
        EXPECT_GE(priority_after.load(), 60);
    }

    // Dropping the capture leaves the output running on the same client.
    in->reset();
    EXPECT_EQ(korvel_ports().size(), 2U);
    const std::uint64_t cycles = out_cycles.load();
    EXPECT_TRUE(eventually([&] { return out_cycles.load() > cycles + 5; }));

    server.kill();
    (void)eventually([&] { return (*out)->lost().has_value(); });
    EXPECT_TRUE((*out)->lost());
    EXPECT_EQ(out_gone.load(), 0);  // a flag, not a callback
    EXPECT_EQ(in_gone.load(), 0);
    out->reset();
}

// A server too busy to run (stopped for longer than the engine waits for
// a cycle) is judged gone, and the stream is dropped and built again, as
// the engine's stall rebuild does. The old client cannot be closed then,
// but its server comes back and calls it again: what those calls reach
// must still be there (AddressSanitizer reports it otherwise), the new
// stream runs, and the old client is closed once its cycles resume.
TEST(JackHost, AClientJudgedGoneWhileItsServerIsOnlyLateIsClosedWhenCyclesResume) {
    kv::testing::JackServer server("kv-test-platform-late");
    if (!server.running()) GTEST_SKIP() << server.failure();
    auto host = make_jack_host_if_running();
    ASSERT_NE(host, nullptr);
    auto dev = host->default_output_device();
    ASSERT_NE(dev, nullptr);
    const std::size_t watched_before = jack_clients_watched();

    std::atomic<int> old_blocks{0};
    auto old_stream = dev->build_output_stream(
        StreamConfig{2, 48000, std::nullopt}, StreamSampleType::F32,
        [&](const StreamBuffer&, const StreamTiming&) { old_blocks.fetch_add(1); }, [](const StreamError&) {});
    ASSERT_TRUE(old_stream) << old_stream.error();
    ASSERT_TRUE((*old_stream)->play());
    ASSERT_TRUE(eventually([&] { return old_blocks.load() > 10; }));

    server.pause();
    // The supervising thread polls lost(): cycles stopped for seconds count
    // as the server gone.
    ASSERT_TRUE(eventually([&] { return (*old_stream)->lost().has_value(); }));
    old_stream->reset();
    EXPECT_EQ(jack_clients_watched(), watched_before + 1);
    server.resume();

    std::atomic<int> new_blocks{0};
    auto new_stream = dev->build_output_stream(
        StreamConfig{2, 48000, std::nullopt}, StreamSampleType::F32,
        [&](const StreamBuffer&, const StreamTiming&) { new_blocks.fetch_add(1); }, [](const StreamError&) {});
    ASSERT_TRUE(new_stream) << new_stream.error();
    ASSERT_TRUE((*new_stream)->play());
    EXPECT_TRUE(eventually([&] { return new_blocks.load() > 20; }));
    // The old client, called again by its server, is closed: only the new
    // stream's two ports are left.
    EXPECT_TRUE(eventually([&] { return jack_clients_watched() == watched_before; }));
    EXPECT_EQ(korvel_ports().size(), 2U);
    const int old_total = old_blocks.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(old_blocks.load(), old_total);  // the dropped stream's callback is never called again
    EXPECT_FALSE((*new_stream)->lost());
    new_stream->reset();
}

TEST(JackHost, AbsentWithoutServer) {
    ::setenv("JACK_DEFAULT_SERVER", "kv-no-such-server", 1);
    EXPECT_EQ(make_jack_host_if_running(), nullptr);
    ::unsetenv("JACK_DEFAULT_SERVER");
}

}  // namespace
}  // namespace kv::platform
