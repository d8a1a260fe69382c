#include "audio/instruments/midi_out.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/midi_ports.hpp"

namespace kv::audio {
namespace {

using Bytes = std::vector<int>;

// What the fake ports saw, by port name: every message, then "closed".
struct Wire {
    std::mutex mutex;
    std::map<std::string, std::vector<Bytes>> sent;  // guarded by mutex
    std::map<std::string, int> opens;                // guarded by mutex
    std::map<std::string, int> closes;               // guarded by mutex
};

class FakePort final : public platform::MidiOutputConnection {
public:
    FakePort(std::shared_ptr<Wire> wire, std::string name) : wire_(std::move(wire)), name_(std::move(name)) {}
    ~FakePort() override {
        std::lock_guard lock(wire_->mutex);
        ++wire_->closes[name_];
    }
    void send(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(wire_->mutex);
        wire_->sent[name_].emplace_back(bytes.begin(), bytes.end());
    }

private:
    std::shared_ptr<Wire> wire_;
    std::string name_;
};

// Runs the thread over fake ports "a", "b" and "c" ("missing" cannot be
// opened); `feed` sends on the two channels; the thread ends when both
// senders are dropped.
template <class Feed>
std::shared_ptr<Wire> run_with(Feed feed) {
    auto wire = std::make_shared<Wire>();
    auto [tx, rx] = core::bounded_channel<MidiOutMessage>(64);
    auto [ctl_tx, ctl_rx] = core::unbounded_channel<MidiOutControl>();
    std::thread thread([&, rx = std::move(rx), ctl_rx = std::move(ctl_rx)]() mutable {
        run_midi_out_thread(std::move(rx), std::move(ctl_rx),
                            [wire](std::string_view name) -> std::unique_ptr<platform::MidiOutputConnection> {
                                if (name == "missing") return nullptr;
                                std::lock_guard lock(wire->mutex);
                                ++wire->opens[std::string(name)];
                                return std::make_unique<FakePort>(wire, std::string(name));
                            });
    });
    if constexpr (std::is_invocable_v<Feed&, decltype(tx)&, decltype(ctl_tx)&, Wire&>) {
        feed(tx, ctl_tx, *wire);  // a feed that watches the ports while the senders live
    } else {
        feed(tx, ctl_tx);
    }
    { auto gone = std::move(ctl_tx); }
    { auto gone = std::move(tx); }
    thread.join();
    return wire;
}

MidiOutControl open(std::uint16_t port, std::string_view name) {
    return {MidiOutControl::Kind::Open, port, std::vector<std::uint8_t>(name.begin(), name.end())};
}
MidiOutControl sysex(std::uint16_t port, std::vector<std::uint8_t> bytes) {
    return {MidiOutControl::Kind::Sysex, port, std::move(bytes)};
}

TEST(MidiOut, ShortMessagesPackTheirLength) {
    struct Case {
        std::uint8_t status;
        int length;
    };
    for (const Case c : {Case{0xC3, 2}, Case{0xCF, 2}, Case{0xD3, 2}, Case{0xB3, 3}, Case{0x93, 3}, Case{0xE0, 3}}) {
        auto [tx, rx] = core::bounded_channel<MidiOutMessage>(4);
        ASSERT_TRUE(send_midi_bytes(tx, 7, c.status, 1, 2));
        const auto m = rx.try_recv();
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(midi_out_length(*m), c.length) << int{c.status};
        EXPECT_EQ(midi_out_port(*m), 7);
        EXPECT_EQ(midi_out_byte(*m, 0), c.status);
    }
}

TEST(MidiOut, FullOrClosedChannelRefusesWithoutWaiting) {
    auto [tx, rx] = core::bounded_channel<MidiOutMessage>(1);
    EXPECT_TRUE(send_midi_bytes(tx, 0, 0x90, 60, 1));
    EXPECT_FALSE(send_midi_bytes(tx, 0, 0x90, 60, 2));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(send_midi_bytes(tx, 0, 0x90, 60, 3));
}

TEST(MidiOut, SysexRuns) {
    using V = std::vector<std::uint8_t>;
    struct Case {
        V in;
        std::vector<V> runs;
    };
    const Case cases[] = {
        {{0xF0, 0x01, 0x02, 0xF7, 0x7F, 0xF0, 0x03, 0xF7}, {{0xF0, 0x01, 0x02, 0xF7}, {0xF0, 0x03, 0xF7}}},
        {{0xF0, 0x01, 0xF0, 0x02, 0xF7}, {{0xF0, 0x02, 0xF7}}},
        {{0x01, 0xF7, 0xF0}, {}},
        {{0xF0, 0xF7}, {{0xF0, 0xF7}}},
    };
    for (const Case& c : cases) EXPECT_EQ(sysex_runs(c.in), c.runs);
}

TEST(MidiOut, PortSlotsOpenOnceAndDropWhatHasNoPort) {
    const auto wire = run_with([](auto& tx, auto& ctl) {
        (void)ctl.send(open(0, "a"));
        (void)ctl.send(open(5, "b"));         // the slot list grows past the empty 1..4
        (void)ctl.send(open(0, "c"));         // slot 0 keeps "a"
        (void)ctl.send(open(3, "missing"));   // stays empty
        ASSERT_TRUE(send_midi_bytes(tx, 0, 0x92, 0x3C, 0x64));
        ASSERT_TRUE(send_midi_bytes(tx, 2, 0x90, 1, 1));  // empty slot: dropped
        ASSERT_TRUE(send_midi_bytes(tx, 3, 0x90, 1, 1));  // failed open: dropped
        ASSERT_TRUE(send_midi_bytes(tx, 9, 0x90, 1, 1));  // beyond the list: dropped
        ASSERT_TRUE(send_midi_bytes(tx, 5, 0xC2, 0x0A, 0x55));
        (void)ctl.send(sysex(5, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}));
        (void)ctl.send(sysex(4, {0xF0, 0xF7}));  // empty slot: dropped
        (void)ctl.send(sysex(0, {}));
    });
    std::lock_guard lock(wire->mutex);
    EXPECT_EQ(wire->opens, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
    EXPECT_EQ(wire->sent["a"], (std::vector<Bytes>{{0x92, 0x3C, 0x64}}));
    // Short messages and system exclusive travel on two channels, so only
    // what each port received is fixed here, not their order.
    auto b = wire->sent["b"];
    std::sort(b.begin(), b.end());
    EXPECT_EQ(b, (std::vector<Bytes>{{0xC2, 0x0A}, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}));
    // Both ports are reset and closed when the thread ends.
    EXPECT_EQ(wire->closes, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
}

// An open followed at once by a message to it: the message finds the port
// open, however the thread's wake-ups fall.
TEST(MidiOut, AMessageRightAfterItsOpenIsDelivered) {
    for (int round = 0; round < 50; ++round) {
        const std::string name = "a";
        const auto wire = run_with([&](auto& tx, auto& ctl) {
            (void)ctl.send(open(static_cast<std::uint16_t>(round % 3), name));
            ASSERT_TRUE(send_midi_bytes(tx, static_cast<std::uint16_t>(round % 3), 0xB0, 7, 64));
        });
        std::lock_guard lock(wire->mutex);
        EXPECT_EQ(wire->sent["a"], (std::vector<Bytes>{{0xB0, 7, 64}})) << round;
    }
}

// The thread sleeps on the message channel alone: a port command sent with
// its wake-up is served while both channels stay open and no message
// follows, and the wake-up itself reaches no port.
TEST(MidiOut, APortCommandWakesTheSleepingThread) {
    const auto wire = run_with([](auto& tx, auto& ctl, Wire& seen) {
        const auto wait_for_sent = [&](std::size_t count) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (;;) {
                {
                    std::lock_guard lock(seen.mutex);
                    if (seen.sent["a"].size() >= count) return true;
                }
                if (std::chrono::steady_clock::now() >= until) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        send_midi_out_control(ctl, tx, open(0, "a"));
        ASSERT_TRUE(send_midi_bytes(tx, 0, 0xB0, 7, 64));
        ASSERT_TRUE(wait_for_sent(1));
        // The thread has taken everything and sleeps again.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send_midi_out_control(ctl, tx, sysex(0, {0xF0, 0x01, 0xF7}));
        ASSERT_TRUE(wait_for_sent(2)) << "not sent while the senders lived";
    });
    std::lock_guard lock(wire->mutex);
    EXPECT_EQ(wire->sent["a"], (std::vector<Bytes>{{0xB0, 7, 64}, {0xF0, 0x01, 0xF7}}));
}

}  // namespace
}  // namespace kv::audio
