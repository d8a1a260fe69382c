// Automation lanes in live playback, heard from outside through a private
// JACK server on the dummy backend (256-frame periods, synchronous, so every
// cycle waits for every client): a listener client of the test's own
// records the engine's two outputs from the first sound on. A track plays
// a constant on the left under a gain lane falling from 0 dB at beat 0 to
// -40 dB at beat 4, in a loop over those four beats (96000 frames at 120
// bpm and 48 kHz), while a reference track on the right plays a ramp that
// names the timeline frame being rendered (so a cycle the engine missed
// does not move the wraps): right after every wrap the left is at the
// lane's loop-start level again, not at the loop end's for the player's
// next tick. A RECORD opens at the lanes' values as a PLAY does. A SEEK
// while playing never brings back the values of the position it left.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../support/net_client.hpp"
#include "jack_e2e_support.hpp"

namespace kv::e2e {
namespace lanes_jack_e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kLanesPort = 44322;
constexpr std::uint32_t kLanesPeriod = 256;
constexpr double kLaneFramesPerBeat = 24000.0;  // 120 bpm at 48 kHz
constexpr double kLoopBeats = 4.0;
constexpr auto kLoopFrames = static_cast<std::int64_t>(kLoopBeats * kLaneFramesPerBeat);
constexpr float kSource = 0.5F;
constexpr int kWraps = 4;

class LanesClient : public test::WsClient {
  public:
    LanesClient() : WsClient(kLanesPort, "/ws", {}, 10s) { (void)greeting(); }
};

// The engine's two outputs, kept from the first sound on either.
class Listener {
  public:
    explicit Listener(std::size_t capacity = kHeardFrames)
        : capacity_(capacity), left_(capacity, 0.0F), right_(capacity, 0.0F) {
        jack_status_t status{};
        client_ = jack_client_open("kv-lane-ear", JackNoStartServer, &status);
        if (client_ == nullptr) return;
        ports_[0] = jack_port_register(client_, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        ports_[1] = jack_port_register(client_, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &Listener::listen, this);
        active_ = ports_[0] != nullptr && ports_[1] != nullptr && jack_activate(client_) == 0;
    }
    ~Listener() {
        if (client_ == nullptr) return;
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    [[nodiscard]] bool active() const { return active_; }
    [[nodiscard]] bool wire_to(const std::string& engine) {
        const std::string me = jack_get_client_name(client_);
        return connect_ports(client_, engine + ":out_1", me + ":left") &&
               connect_ports(client_, engine + ":out_2", me + ":right");
    }
    // The frames heard since the first sound (the vectors are not resized
    // while the client runs; only the count moves).
    [[nodiscard]] std::size_t frames() const { return kept_.load(std::memory_order_acquire); }
    [[nodiscard]] float at(std::int64_t frame) const { return left_[static_cast<std::size_t>(frame)]; }
    [[nodiscard]] float right_at(std::int64_t frame) const { return right_[static_cast<std::size_t>(frame)]; }
    // Every frame the client was run for, sound or not.
    [[nodiscard]] std::uint64_t cycled() const { return cycled_.load(std::memory_order_acquire); }

  private:
    static constexpr std::size_t kHeardFrames = static_cast<std::size_t>(kLoopFrames) * (kWraps + 3);

    static int listen(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Listener*>(arg);
        const auto* l = static_cast<const float*>(jack_port_get_buffer(self->ports_[0], frames));
        const auto* r = static_cast<const float*>(jack_port_get_buffer(self->ports_[1], frames));
        std::size_t n = self->kept_.load(std::memory_order_relaxed);
        for (jack_nframes_t i = 0; i < frames && n < self->capacity_; ++i) {
            if (n == 0 && l[i] == 0.0F && r[i] == 0.0F) continue;  // before the first sound
            self->left_[n] = l[i];
            self->right_[n] = r[i];
            ++n;
        }
        self->kept_.store(n, std::memory_order_release);
        self->cycled_.fetch_add(frames, std::memory_order_release);
        return 0;
    }

    std::size_t capacity_;
    jack_client_t* client_ = nullptr;
    std::array<jack_port_t*, 2> ports_{};
    bool active_ = false;
    std::vector<float> left_;
    std::vector<float> right_;
    std::atomic<std::size_t> kept_{0};
    std::atomic<std::uint64_t> cycled_{0};
};

// Twelve beats of `value_of(frame)` on both channels.
void upload(LanesClient& ws, const std::string& hash, const std::function<float(std::uint32_t)>& value_of) {
    upload_stereo_asset(ws, hash, static_cast<std::uint32_t>(12.0 * kLaneFramesPerBeat), value_of);
}

// The reference ramp: frame j holds j + 1 units of 2^-24 (exact as floats).
constexpr double kRampUnit = 1.0 / 16777216.0;

// The lane's level `frames` after the loop's start.
double lane_level(std::int64_t frames) {
    const double beat = static_cast<double>(frames) / kLaneFramesPerBeat;
    return static_cast<double>(kSource) * std::pow(10.0, -40.0 * beat / kLoopBeats / 20.0);
}

double db_of(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

class LanesJackE2E : public JackEngineTest {
  protected:
    LanesJackE2E() : JackEngineTest("kv-lanes-jack", kLanesPeriod) {}
    void SetUp() override {
        JackEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        listener_ = heard_frames_ != 0 ? std::make_unique<Listener>(heard_frames_) : std::make_unique<Listener>();
        ASSERT_TRUE(listener_->active()) << "the test's JACK client did not start";
        ws_ = std::make_unique<LanesClient>();
    }
    void TearDown() override {
        ws_.reset();
        listener_.reset();
        JackEngineTest::TearDown();
    }

    // Track "t" plays the constant from beat 0 under a gain lane of
    // `points`, interpolated as `mode` says; the listener hears the
    // engine's first output.
    void session(const Json& points, const char* mode = "linear") {
        LanesClient& ws = *ws_;
        ws.send_json({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
        ASSERT_NO_FATAL_FAILURE(upload(ws, "lane-dc", [](std::uint32_t) { return kSource; }));
        ASSERT_NO_FATAL_FAILURE(upload(ws, "lane-ramp", [](std::uint32_t j) {
            return static_cast<float>(static_cast<double>(j + 1) * kRampUnit);
        }));
        // Longer than the loop: no clip edge (and its de-click fade) at the
        // loop's end. The lane's track on the left, the ramp on the right.
        for (const auto& [id, asset, pan] : {std::tuple{"t", "lane-dc", -1.0}, std::tuple{"ref", "lane-ramp", 1.0}}) {
            ws.send_json({{"action", "ADD_TRACK"}, {"kind", "audio"}, {"name", id}, {"track_id", id}});
            ASSERT_TRUE(ws.wait([&](const Json& e) {
                              return e.value("event", "") == "TRACK_ADDED" && e["track"].value("id", "") == id;
                          }).is_object());
            ws.send_json({{"action", "ADD_CLIP"},     {"track_id", id},        {"clip_id", std::string(id) + "-clip"},
                          {"name", asset},            {"kind", "audio"},       {"asset_hash", asset},
                          {"start_beats", 0.0},       {"length_beats", 12.0},  {"gain", 1.0}});
            ASSERT_TRUE(ws.wait_event("CLIP_ADDED").is_object());
            ws.send_json({{"action", "SET_PAN"}, {"track_id", id}, {"value", pan}});
        }
        const Json lane = {{"target", {{"kind", "trackGain"}, {"trackId", "t"}}}, {"mode", mode}, {"points", points}};
        ws.send_json({{"action", "SET_AUTOMATION"}, {"lanes", Json::array({lane})}});
        ASSERT_TRUE(ws.wait_event("AUTOMATION_CHANGED").is_object());
        // The engine's ports exist once its stream has opened.
        const bool wired = poll_until(std::chrono::steady_clock::now() + 60s, [&] { return listener_->wire_to("korvel"); });
        ASSERT_TRUE(wired) << "the engine's JACK ports are missing\n" << output();
    }

    std::unique_ptr<Listener> listener_;
    std::unique_ptr<LanesClient> ws_;
    std::size_t heard_frames_ = 0;  // 0: the listener's own default
};

TEST_F(LanesJackE2E, EveryLoopWrapStartsAtTheLanesLoopStartValue) {
    LanesClient& ws = *ws_;
    ASSERT_NO_FATAL_FAILURE(session(Json::array({{{"beat", 0.0}, {"value", 0.0}}, {{"beat", kLoopBeats}, {"value", -40.0}}})));
    ws.send_json({{"action", "SET_LOOPING"}, {"enabled", true}, {"loop_start_beats", 0.0}, {"loop_end_beats", kLoopBeats}});
    ws.send_json({{"action", "PLAY"}});
    // Past the last wrap by a fifth of the loop.
    int wraps = 0;
    double last = -1.0;
    const Json passed = ws.wait(
        [&](const Json& e) {
            if (e.value("event", "") != "PLAYHEAD" || !e.value("playing", false)) return false;
            const double beat = e["position_beats"].get<double>();
            if (beat < last - kLoopBeats / 2.0) ++wraps;
            last = beat;
            return wraps >= kWraps && beat >= 0.8;
        },
        120s);
    ASSERT_TRUE(passed.is_object()) << wraps << " wraps\n" << output();
    ws.send_json({{"action", "STOP"}});
    const auto heard = static_cast<std::int64_t>(listener_->frames());

    // The timeline frame each output frame rendered, where the ramp says so
    // (-1: silence, or a frame that does not follow its neighbour).
    std::vector<std::int64_t> timeline(static_cast<std::size_t>(heard), -1);
    for (std::int64_t i = 1; i < heard; ++i) {
        const float r = listener_->right_at(i);
        if (r == 0.0F) continue;
        const std::int64_t t = std::llround(static_cast<double>(r) / kRampUnit) - 1;
        const std::int64_t before = std::llround(static_cast<double>(listener_->right_at(i - 1)) / kRampUnit) - 1;
        if (before + 1 == t) timeline[static_cast<std::size_t>(i)] = t;
    }
    // From 4 ms after each wrap (past the clips' de-click fade at the loop's
    // start) to 10 ms: the fader's glide from a loop end's level would still
    // be far below. Just before it, the loop end's level: the lane plays.
    struct Pass {
        std::size_t judged = 0;
        double worst_db = 0.0;
        std::string first_off;
    };
    std::vector<Pass> passes;
    std::int64_t previous = -1;
    for (std::int64_t i = 0; i < heard; ++i) {
        const std::int64_t t = timeline[static_cast<std::size_t>(i)];
        if (t < 0) continue;
        if (t < previous - kLoopFrames / 2) passes.emplace_back();  // a wrap
        previous = t;
        if (passes.empty()) continue;
        Pass& p = passes.back();
        const double level = listener_->at(i);
        if (t >= 192 && t < 480) {
            ++p.judged;
            const double off = std::abs(db_of(level / lane_level(t)));
            if (off > p.worst_db) {
                p.worst_db = off;
                p.first_off = "at " + std::to_string(t) + " frames past the wrap: " + std::to_string(level) +
                              ", the lane: " + std::to_string(lane_level(t));
            }
        }
    }
    ASSERT_GE(passes.size(), static_cast<std::size_t>(kWraps)) << "wraps heard";
    std::size_t judged_wraps = 0;
    for (std::size_t k = 0; k < passes.size(); ++k) {
        SCOPED_TRACE("wrap " + std::to_string(k + 1));
        const Pass& p = passes[k];
        // A missed cycle may take a wrap's window; the others are judged.
        if (p.judged < 96) continue;
        ++judged_wraps;
        EXPECT_LE(p.worst_db, 1.0) << "dB off the lane's loop-start value, " << p.first_off;
    }
    EXPECT_GE(judged_wraps, static_cast<std::size_t>(kWraps - 1)) << "wraps heard whole";
    // Before each wrap, the loop end's level: the lane plays.
    double loudest_before = 0.0;
    std::size_t before = 0;
    for (std::int64_t i = 0; i < heard; ++i) {
        const std::int64_t t = timeline[static_cast<std::size_t>(i)];
        if (t < kLoopFrames - 480 || t >= kLoopFrames - 192) continue;
        ++before;
        loudest_before = std::max<double>(loudest_before, listener_->at(i));
    }
    EXPECT_GT(before, 0U);
    EXPECT_LE(db_of(loudest_before / kSource), -30.0) << "before the wraps";
}

// RECORD starts the transport with the lanes' values in place, as PLAY
// does: the take's first frames are heard at the lane's level, not at the
// track's own until the player's next tick.
TEST_F(LanesJackE2E, RecordStartsAtTheLanesValues) {
    LanesClient& ws = *ws_;
    ASSERT_NO_FATAL_FAILURE(session(Json::array({{{"beat", 0.0}, {"value", -20.0}}})));
    ws.send_json({{"action", "ADD_TRACK"}, {"kind", "audio"}, {"name", "vox"}, {"track_id", "vox"}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRACK_ADDED" && e["track"].value("id", "") == "vox";
                  }).is_object());
    ws.send_json({{"action", "ARM_TRACK"}, {"track_id", "vox"}, {"armed", true}});
    // The armed track reopens the stream with its input: the take is judged
    // once the new stream has played past its output's fade-in (the
    // synchronous server runs the listener in the engine's cycles).
    const auto until = std::chrono::steady_clock::now() + 60s;
    const auto reopened = [&] {
        for (const std::string& line : engine_->lines()) {
            if (line.find("ASIO duplex capture width") != std::string::npos) return true;
        }
        return false;
    };
    while (!reopened() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(reopened()) << output();
    const std::uint64_t from = listener_->cycled();
    while (listener_->cycled() < from + 9600 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(listener_->cycled(), from + 9600) << "the server stopped cycling";
    ws.send_json({{"action", "RECORD"}});
    ASSERT_TRUE(ws.wait(
                      [](const Json& e) {
                          return e.value("event", "") == "PLAYHEAD" && e.value("playing", false) &&
                                 e["position_beats"].get<double>() >= 0.5;
                      },
                      120s)
                    .is_object())
        << output();
    ws.send_json({{"action", "STOP"}});
    ASSERT_GE(listener_->frames(), 4800U) << "the listener heard too little";
    // From 4 ms (past the clip start's de-click fade) to 100 ms.
    double worst = 0.0;
    for (std::int64_t f = 192; f < 4800; ++f) worst = std::max(worst, std::abs(db_of(listener_->at(f) / (kSource * 0.1))));
    std::string heard;
    for (const std::int64_t f : {0, 48, 144, 240, 480, 960, 1920, 4799}) {
        heard += " " + std::to_string(f) + ": " + std::to_string(listener_->at(f));
    }
    EXPECT_LE(worst, 1.0) << "dB off the lane's value; heard at frames" << heard;
}

// A step lane on the left track's gain: -40 dB up to beat 2, -10 to beat
// 4, -25 to beat 8, 0 from there.
constexpr std::array<std::pair<double, double>, 4> kSteps{{{0.0, -40.0}, {2.0, -10.0}, {4.0, -25.0}, {8.0, 0.0}}};

double step_db_at(double beat) {
    double db = kSteps[0].second;
    for (const auto& [from, value] : kSteps) {
        if (beat >= from) db = value;
    }
    return db;
}

// The first step boundary after `beat` (infinity past the last).
double next_step_after(double beat) {
    for (const auto& step : kSteps) {
        if (step.first > beat) return step.first;
    }
    return std::numeric_limits<double>::infinity();
}

class LanesSeekJackE2E : public LanesJackE2E {
  protected:
    LanesSeekJackE2E() { heard_frames_ = static_cast<std::size_t>(48000 * 40); }
};

// A SEEK while playing never brings back the values of the position it
// left: thirty SEEKs every 0.35 s across a step lane, to positions before,
// inside and past the loop, with the loop on and then off. Judged by what
// was rendered, whatever the machine's speed: in every stretch of the
// timeline the reference ramp shows played without a jump, from past the
// clips' de-click fade for 100 ms (up to a step), every 2 ms window is
// within 1 dB of the lane's value there. The last period and a half before
// a jump is left out: the new position's values may land a block ahead of
// it.
TEST_F(LanesSeekJackE2E, ASeekWhilePlayingNeverBringsBackTheOldPositionsValues) {
    LanesClient& ws = *ws_;
    Json points = Json::array();
    for (const auto& [beat, db] : kSteps) points.push_back({{"beat", beat}, {"value", db}});
    ASSERT_NO_FATAL_FAILURE(session(points, "step"));
    const auto looping = [&](bool on) {
        ws.send_json({{"action", "SET_LOOPING"}, {"enabled", on}, {"loop_start_beats", 2.0}, {"loop_end_beats", 6.0}});
    };
    looping(true);
    ws.send_json({{"action", "PLAY"}});
    ASSERT_TRUE(ws.wait(
                      [](const Json& e) {
                          return e.value("event", "") == "PLAYHEAD" && e.value("playing", false) &&
                                 e["position_beats"].get<double>() >= 0.25;
                      },
                      120s)
                    .is_object())
        << output();
    // Before, inside and past the loop [2, 6), from every step's region
    // into every other's; 5.6 wraps before the next SEEK. The clips end at
    // beat 12.
    constexpr std::array<double, 15> kTargets{9.0, 0.5, 6.5, 3.0, 10.0, 4.5, 1.0, 8.5, 2.5, 5.6, 11.0, 0.2, 7.0, 3.5, 9.5};
    constexpr int kSeeks = 30;
    for (int k = 0; k < kSeeks; ++k) {
        if (k == kSeeks / 2) looping(false);
        // The pauses only spread the SEEKs over the playback; what each one
        // did is read from the audio.
        std::this_thread::sleep_for(350ms);
        ws.send_json({{"action", "SEEK"}, {"position_beats", kTargets[static_cast<std::size_t>(k) % kTargets.size()]}});
    }
    std::this_thread::sleep_for(350ms);
    ws.send_json({{"action", "STOP"}});
    const auto heard = static_cast<std::int64_t>(listener_->frames());
    ASSERT_GT(heard, 48000 * 5) << "the listener heard too little";

    // The timeline frame each output frame rendered, where the ramp says so
    // and its predecessor is the frame before (-1 otherwise: silence, a
    // clip's fade, a jump's first frame).
    const auto ramp_frame = [&](std::int64_t i) {
        const float r = listener_->right_at(i);
        return r == 0.0F ? std::int64_t{-1} : std::llround(static_cast<double>(r) / kRampUnit) - 1;
    };
    std::vector<std::int64_t> timeline(static_cast<std::size_t>(heard), -1);
    for (std::int64_t i = 1; i < heard; ++i) {
        const std::int64_t t = ramp_frame(i);
        if (t >= 0 && ramp_frame(i - 1) + 1 == t) timeline[static_cast<std::size_t>(i)] = t;
    }
    constexpr std::int64_t kWindow = 96;     // 2 ms
    constexpr std::int64_t kPastFade = 96;   // after the ramp runs on again
    constexpr std::int64_t kJudged = 4800;   // 100 ms after a jump: a stale value lands within a few blocks
    constexpr std::int64_t kBeforeJump = kLanesPeriod * 3 / 2;
    std::size_t judged_runs = 0;
    std::size_t windows = 0;
    std::size_t off = 0;
    std::string first_off;
    std::int64_t i = 0;
    while (i < heard) {
        if (timeline[static_cast<std::size_t>(i)] < 0) {
            ++i;
            continue;
        }
        // One run of the timeline played without a jump: [i, end).
        std::int64_t end = i + 1;
        while (end < heard && timeline[static_cast<std::size_t>(end)] == timeline[static_cast<std::size_t>(end - 1)] + 1) {
            ++end;
        }
        const std::int64_t first_t = timeline[static_cast<std::size_t>(i)];
        // Judged for its first 100 ms, up to the next step, and short of a
        // jump's lead.
        const double step = next_step_after(static_cast<double>(first_t) / kLaneFramesPerBeat);
        const std::int64_t to_step =
            static_cast<std::int64_t>(std::min(step * kLaneFramesPerBeat - static_cast<double>(first_t), 1e12));
        const std::int64_t until = std::min({end - (end < heard ? kBeforeJump : 0), i + to_step, i + kJudged});
        bool judged = false;
        for (std::int64_t w = i + kPastFade; w + kWindow <= until; w += kWindow) {
            const double want = static_cast<double>(kSource) *
                                std::pow(10.0, step_db_at(static_cast<double>(timeline[static_cast<std::size_t>(w)]) /
                                                          kLaneFramesPerBeat) /
                                                   20.0);
            double sum = 0.0;
            for (std::int64_t f = w; f < w + kWindow; ++f) sum += static_cast<double>(listener_->at(f)) * listener_->at(f);
            const double rms = std::sqrt(sum / static_cast<double>(kWindow));
            ++windows;
            judged = true;
            if (std::abs(db_of(rms / want)) <= 1.0) continue;
            if (off++ == 0) {
                first_off = "at timeline frame " + std::to_string(timeline[static_cast<std::size_t>(w)]) + ", " +
                            std::to_string(w - i) + " frames into its run: " + std::to_string(db_of(rms / kSource)) +
                            " dB, the lane " + std::to_string(db_of(want / kSource)) + " dB";
            }
        }
        if (judged) ++judged_runs;
        i = end;
    }
    // Most SEEKs (and the wraps) start a judged run; a missed cycle may cut
    // one short.
    EXPECT_GE(judged_runs, static_cast<std::size_t>(kSeeks * 2 / 3)) << "runs judged";
    EXPECT_EQ(off, 0U) << off << " of " << windows << " windows off the lane's value by more than 1 dB; the first "
                       << first_off;
}

}  // namespace lanes_jack_e2e
}  // namespace kv::e2e
