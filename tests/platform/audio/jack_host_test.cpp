#include "platform/audio/jack_host.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "jack_server.hpp"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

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
    std::atomic<bool> gone{false};
    const pthread_t me = pthread_self();
    auto stream = dev->build_output_stream(
        StreamConfig{2, 48000, std::nullopt}, StreamSampleType::F32,
        [&](const StreamBuffer& b, const StreamTiming&) {
            samples.store(b.samples);
            other_thread.store(pthread_equal(pthread_self(), me) == 0);
            blocks.fetch_add(1);
        },
        [&](const StreamError& e) { gone.store(e.device_gone); });
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(blocks.load(), 20);
    EXPECT_EQ(samples.load(), 256U);
    EXPECT_TRUE(other_thread.load());

    server.kill();
    for (int i = 0; i < 200 && !gone.load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone.load());
    stream->reset();
    EXPECT_FALSE(low_latency_host_available());
}

TEST(JackHost, AbsentWithoutServer) {
    ::setenv("JACK_DEFAULT_SERVER", "kv-no-such-server", 1);
    EXPECT_EQ(make_jack_host_if_running(), nullptr);
    ::unsetenv("JACK_DEFAULT_SERVER");
}

}  // namespace
}  // namespace kv::platform
