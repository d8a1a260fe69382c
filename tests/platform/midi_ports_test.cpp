// MIDI ports over a private dummy JACK server, with a sender and a receiver
// client of the test's own.
#include "platform/midi_ports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/jack_host.hpp"
#include "audio/jack_midi_peer.hpp"
#include "audio/jack_server.hpp"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<int>;

// Collects messages from any thread; wait_for blocks until `count` arrived.
struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Bytes> got;  // guarded by mutex
    void add(std::span<const std::uint8_t> bytes) {
        {
            std::lock_guard lock(mutex);
            got.emplace_back(bytes.begin(), bytes.end());
        }
        cv.notify_all();
    }
    std::vector<Bytes> wait_for(std::size_t count, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, limit, [&] { return got.size() >= count; });
        return got;
    }
};

class MidiPortsJack : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KV_MIDI_API", "jack", 1);
        if (!server_.running()) GTEST_SKIP() << "jackd did not start";
        std::lock_guard lock(jack_client_lifecycle_mutex());
        using testing::JackMidiPeer;
        sender_ = std::make_unique<JackMidiPeer>("kv-test-sender", "out", JackMidiPeer::Direction::Send);
        receiver_ = std::make_unique<JackMidiPeer>("kv-test-receiver", "in", JackMidiPeer::Direction::Receive,
                                                   [this](std::span<const std::uint8_t> m) { inbox_.add(m); });
        ASSERT_TRUE(sender_->ok() && receiver_->ok())
            << "the test's own JACK clients did not open: sender '" << sender_->failure() << "', receiver '"
            << receiver_->failure() << "'";
    }
    void TearDown() override {
        std::lock_guard lock(jack_client_lifecycle_mutex());
        sender_.reset();
        receiver_.reset();
        ::unsetenv("KV_MIDI_API");
    }

    // Synchronous, with a long client limit: a cycle waits for every client
    // to finish, so a receiver that the loaded machine runs late still reads
    // each cycle's messages instead of a later cycle's buffer.
    testing::JackServer server_{"kv-midi-ports", 128, 0, {"-S", "-t", "10000"}};
    std::unique_ptr<testing::JackMidiPeer> sender_;
    std::unique_ptr<testing::JackMidiPeer> receiver_;
    Inbox inbox_;
};

TEST_F(MidiPortsJack, ListsTheOtherClientsPortsByFullNameAndNotItsOwn) {
    const auto in = open_midi_input("kv-test-sender:out", [](auto) {});  // one of the engine's own ports
    ASSERT_TRUE(in.has_value()) << in.error();
    const MidiPortLists lists = list_midi_ports();
    EXPECT_EQ(lists.backend.api, MidiApi::Jack);
    EXPECT_EQ(lists.inputs, (std::vector<std::string>{"kv-test-sender:out"}));
    EXPECT_EQ(lists.outputs, (std::vector<std::string>{"kv-test-receiver:in"}));
}

TEST_F(MidiPortsJack, InputDeliversCompleteMessagesWithoutSysexOrClock) {
    Inbox seen;
    auto in = open_midi_input("kv-test-sender:out", [&](std::span<const std::uint8_t> b) { seen.add(b); });
    ASSERT_TRUE(in.has_value()) << in.error();
    const std::vector<std::vector<unsigned char>> messages = {
        {0xF0, 0x01, 0xF7}, {0xF8}, {0x90, 0x45, 0x64}, {0xFE}, {0x80, 0x45, 0x00}};
    for (const auto& m : messages) {
        ASSERT_TRUE(sender_->send(m));
        std::this_thread::sleep_for(5ms);  // one JACK period apart, so the order is kept
    }
    EXPECT_EQ(seen.wait_for(2), (std::vector<Bytes>{{0x90, 0x45, 0x64}, {0x80, 0x45, 0x00}}));
    EXPECT_FALSE(open_midi_input("kv-test-nobody:out", [](auto) {}).has_value());
}

TEST_F(MidiPortsJack, OutputSendsAndResetsOnClose) {
    {
        auto out = open_midi_output("kv-test-receiver:in");
        ASSERT_TRUE(out.has_value()) << out.error();
        const std::vector<std::uint8_t> on{0x92, 0x3C, 0x64};
        const std::vector<std::uint8_t> sysex{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
        // Sent at once after opening: held until the connection runs.
        (*out)->send(on);
        (*out)->send(sysex);
        const auto got = inbox_.wait_for(2);
        ASSERT_GE(got.size(), 2U);
        EXPECT_EQ(got[0], (Bytes{0x92, 0x3C, 0x64}));
        EXPECT_EQ(got[1], (Bytes{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}));
    }
    const auto got = inbox_.wait_for(18);
    ASSERT_EQ(got.size(), 18U);
    for (int ch = 0; ch < 16; ++ch) EXPECT_EQ(got[2 + ch], (Bytes{0xB0 | ch, 123, 0}));
    EXPECT_FALSE(open_midi_output("kv-test-nobody:in").has_value());
}

// Bursts sent as fast as the sender can, closed straight after the last
// send: every message and the whole reset arrive, in order, even when the
// burst outruns the cycles, fills a cycle's port buffer or outgrows the ring
// between two cycles.
TEST_F(MidiPortsJack, OutputDeliversABurstLargerThanACycleBeforeClosing) {
    struct Burst {
        const char* what;
        std::size_t messages;
        std::size_t sysex_bytes;  // 0: three-byte note-ons
    };
    const Burst bursts[] = {
        {"6000 notes", 6000, 0},
        {"300 system-exclusive messages of 1 kB", 300, 1000},
        {"10 system-exclusive dumps of 20 kB", 10, 20000},
    };
    std::size_t expected_total = 0;
    for (const Burst& b : bursts) {
        SCOPED_TRACE(b.what);
        std::vector<Bytes> sent;
        {
            auto out = open_midi_output("kv-test-receiver:in");
            ASSERT_TRUE(out.has_value()) << out.error();
            for (std::size_t i = 0; i < b.messages; ++i) {
                std::vector<std::uint8_t> m;
                if (b.sysex_bytes == 0) {
                    m = {static_cast<std::uint8_t>(0x90 | (i % 16)), static_cast<std::uint8_t>(i % 128),
                         static_cast<std::uint8_t>((i / 128) % 128)};
                } else {
                    m.assign(b.sysex_bytes, 0);
                    m.front() = 0xF0;
                    m.back() = 0xF7;
                    for (std::size_t k = 1; k + 1 < m.size(); ++k) m[k] = static_cast<std::uint8_t>((i + k) % 128);
                }
                (*out)->send(m);
                sent.emplace_back(m.begin(), m.end());
            }
        }
        for (int ch = 0; ch < 16; ++ch) sent.push_back(Bytes{0xB0 | ch, 123, 0});
        const std::size_t before = expected_total;
        expected_total += sent.size();
        const auto all = inbox_.wait_for(expected_total);
        ASSERT_EQ(all.size(), expected_total);
        const std::vector<Bytes> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            ASSERT_EQ(got[i], sent[i]) << "message " << i;
        }
    }
}

TEST(MidiPorts, NoBackEndGivesEmptyListsAndOneReason) {
    ::setenv("KV_MIDI_API", "jack", 1);
    ::setenv("JACK_DEFAULT_SERVER", "kv-midi-nobody-here", 1);
    const MidiPortLists lists = list_midi_ports();
    ::unsetenv("JACK_DEFAULT_SERVER");
    ::unsetenv("KV_MIDI_API");
    EXPECT_EQ(lists.backend.api, MidiApi::None);
    EXPECT_FALSE(lists.backend.problem.empty());
    EXPECT_TRUE(lists.inputs.empty());
    EXPECT_TRUE(lists.outputs.empty());
    EXPECT_FALSE(open_midi_output("x:y").has_value());
}

}  // namespace
}  // namespace kv::platform
