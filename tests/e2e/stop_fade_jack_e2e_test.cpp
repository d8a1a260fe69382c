// STOP and PAUSE heard from outside through a private JACK server on the
// dummy backend (synchronous, so every cycle waits for every client): a
// listener client of the test's own records the engine's left output while
// a clip of a 220 Hz sine at 0.25 plays. Nothing else sounds, so after each
// stop the output is silent; its last samples before that silence fall to
// zero smoothly, with no step larger than a few of the sine's own, instead
// of being cut in one sample.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <vector>

#include "../support/net_client.hpp"
#include "jack_e2e_support.hpp"

namespace kv::e2e {
namespace stop_fade_jack_e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kStopPort = 44322;
constexpr std::uint32_t kStopPeriod = 256;
constexpr double kHz = 220.0;
constexpr double kAmp = 0.25;
constexpr std::size_t kHeardFrames = 48000 * 60;

// The sine's own largest step from one sample to the next (0.0072).
double natural_step() { return 2.0 * kAmp * std::sin(std::numbers::pi * kHz / 48000.0); }

class StopClient : public test::WsClient {
  public:
    StopClient() : WsClient(kStopPort, "/ws", {}, 10s) { (void)greeting(); }
};

// The engine's left output, kept from its first sound on.
class Ear {
  public:
    Ear() : heard_(kHeardFrames, 0.0F) {
        jack_status_t status{};
        client_ = jack_client_open("kv-stop-ear", JackNoStartServer, &status);
        if (client_ == nullptr) return;
        port_ = jack_port_register(client_, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &Ear::listen, this);
        active_ = port_ != nullptr && jack_activate(client_) == 0;
    }
    ~Ear() {
        if (client_ == nullptr) return;
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    Ear(const Ear&) = delete;
    Ear& operator=(const Ear&) = delete;

    [[nodiscard]] bool active() const { return active_; }
    [[nodiscard]] bool wire_to(const std::string& engine) {
        return connect_ports(client_, engine + ":out_1", std::string(jack_get_client_name(client_)) + ":left");
    }
    [[nodiscard]] std::size_t frames() const { return kept_.load(std::memory_order_acquire); }
    [[nodiscard]] float at(std::size_t frame) const { return heard_[frame]; }
    // Every frame the client was run for, sound or not.
    [[nodiscard]] std::uint64_t cycled() const { return cycled_.load(std::memory_order_acquire); }

  private:
    static int listen(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Ear*>(arg);
        const auto* l = static_cast<const float*>(jack_port_get_buffer(self->port_, frames));
        std::size_t n = self->kept_.load(std::memory_order_relaxed);
        for (jack_nframes_t i = 0; i < frames && n < kHeardFrames; ++i) {
            if (n == 0 && l[i] == 0.0F) continue;  // before the first sound
            self->heard_[n++] = l[i];
        }
        self->kept_.store(n, std::memory_order_release);
        self->cycled_.fetch_add(frames, std::memory_order_release);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    bool active_ = false;
    std::vector<float> heard_;
    std::atomic<std::size_t> kept_{0};
    std::atomic<std::uint64_t> cycled_{0};
};

class StopFadeJackE2E : public JackEngineTest {
  protected:
    StopFadeJackE2E() : JackEngineTest("kv-stop-fade-jack", kStopPeriod) {}
    void SetUp() override {
        JackEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ear_ = std::make_unique<Ear>();
        ASSERT_TRUE(ear_->active()) << "the test's JACK client did not start";
        ws_ = std::make_unique<StopClient>();
    }
    void TearDown() override {
        ws_.reset();
        ear_.reset();
        JackEngineTest::TearDown();
    }

    // Waits until the transport has played to `secs`.
    bool played_to(double secs) {
        return ws_->wait(
                      [&](const Json& e) {
                          return e.value("event", "") == "PLAYHEAD" && e.value("playing", false) &&
                                 e.value("position_secs", 0.0) > secs;
                      },
                      120s)
            .is_object();
    }

    // Sends `action` and waits until the listener has been run for half a
    // second more; the frames heard up to then.
    std::size_t halt(const char* action) {
        ws_->send_json({{"action", action}});
        const std::uint64_t from = ear_->cycled();
        EXPECT_TRUE(poll_until(std::chrono::steady_clock::now() + 60s, [&] { return ear_->cycled() >= from + 24000; }))
            << "the JACK cycles stopped";
        return ear_->frames();
    }

    // Frames [from, to) hold the sound and then its end: the last sounding
    // sample, with silence after it, is reached without a step above a few
    // of the sine's own.
    void expect_smooth_end(std::size_t from, std::size_t to, const char* what) {
        std::size_t last = to;
        for (std::size_t i = to; i > from; --i) {
            if (ear_->at(i - 1) != 0.0F) {
                last = i - 1;
                break;
            }
        }
        ASSERT_LT(last, to) << what << ": nothing was heard";
        ASSERT_GT(last, from + 4800) << what << ": the clip did not sound long enough";
        EXPECT_GE(to - last, std::size_t{12000}) << what << ": the output did not stay silent after it";
        double step = std::fabs(static_cast<double>(ear_->at(last)));  // down to the silence after it
        for (std::size_t i = last - 2400; i < last; ++i) {
            step = std::max(step, std::fabs(static_cast<double>(ear_->at(i + 1)) - static_cast<double>(ear_->at(i))));
        }
        EXPECT_LE(step, 3.0 * natural_step()) << what << ": the sound was cut, not faded";
    }

    std::unique_ptr<Ear> ear_;
    std::unique_ptr<StopClient> ws_;
};

TEST_F(StopFadeJackE2E, StopAndPauseFadeTheOutputToSilence) {
    StopClient& ws = *ws_;
    ws.send_json({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
    ASSERT_NO_FATAL_FAILURE(upload_stereo_asset(ws, "stop-sine", 48000 * 20, [](std::uint32_t j) {
        return static_cast<float>(kAmp * std::sin(2.0 * std::numbers::pi * kHz * static_cast<double>(j) / 48000.0));
    }));
    ws.send_json({{"action", "ADD_TRACK"}, {"kind", "audio"}, {"name", "t"}, {"track_id", "t"}});
    ASSERT_TRUE(ws.wait([&](const Json& e) {
                      return e.value("event", "") == "TRACK_ADDED" && e["track"].value("id", "") == "t";
                  }).is_object());
    ws.send_json({{"action", "ADD_CLIP"}, {"track_id", "t"}, {"clip_id", "sine"}, {"name", "sine"}, {"kind", "audio"},
                  {"asset_hash", "stop-sine"}, {"start_beats", 0.0}, {"length_beats", 40.0}, {"gain", 1.0}});
    ASSERT_TRUE(ws.wait_event("CLIP_ADDED").is_object());
    const bool wired = poll_until(std::chrono::steady_clock::now() + 60s, [&] { return ear_->wire_to("korvel"); });
    ASSERT_TRUE(wired) << "the engine's JACK ports are missing\n" << output();

    ws.send_json({{"action", "PLAY"}});
    ASSERT_TRUE(played_to(1.0)) << output();
    const std::size_t stopped = halt("STOP");
    expect_smooth_end(0, stopped, "STOP");

    ws.send_json({{"action", "PLAY"}});
    ASSERT_TRUE(played_to(2.2)) << output();
    const std::size_t paused = halt("PAUSE");
    expect_smooth_end(stopped, paused, "PAUSE");
}

}  // namespace stop_fade_jack_e2e
}  // namespace kv::e2e
