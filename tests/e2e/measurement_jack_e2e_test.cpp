// Room measurements judged from outside through a private JACK server on the
// dummy backend. A JACK client of the test's own stands in for the room: it
// feeds the engine's first output through a known delay and filter into the
// engine's first input (the "microphone") and copies it unchanged into the
// second (the loopback reference). The capture must be sample-locked to the
// sweep: the reference is the sweep itself after a constant lag, and the
// microphone deconvolved against it gives back the client's filter.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../platform/audio/jack_server.hpp"
#include "../support/net_client.hpp"
#include "acoustics/sweep/measurement_sweep.hpp"
#include "dsp/fft/fft.hpp"
#include "engine_process.hpp"
#include "measurement_events.hpp"

namespace kv::e2e {
namespace measurement_jack_e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kLoopPort = 44322;
constexpr std::uint32_t kPeriod = 256;
constexpr double kLoopRate = 48000.0;

// The room the test's client plays: the microphone hears
// gain × (0.5 x[n − kDelay] + 0.25 x[n − kDelay − 1]).
constexpr std::size_t kDelay = 37;
constexpr float kTapNow = 0.5F;
constexpr float kTapLate = 0.25F;

double filter_db_at(double hz, double gain) {
    const double w = 2.0 * std::numbers::pi * hz / kLoopRate;
    const std::complex<double> h =
        static_cast<double>(kTapNow) + static_cast<double>(kTapLate) * std::polar(1.0, -w);
    return 20.0 * std::log10(gain * std::abs(h));
}

class LoopClient {
  public:
    LoopClient() {
        jack_status_t status{};
        client_ = jack_client_open("kv-room", JackNoStartServer, &status);
        if (client_ == nullptr) return;
        in_ = jack_port_register(client_, "from_engine", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        mic_ = jack_port_register(client_, "mic", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        ref_ = jack_port_register(client_, "ref", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &LoopClient::process, this);
        active_ = in_ != nullptr && mic_ != nullptr && ref_ != nullptr && jack_activate(client_) == 0;
    }
    ~LoopClient() {
        if (client_ == nullptr) return;
        if (active_) jack_deactivate(client_);
        jack_client_close(client_);
    }
    LoopClient(const LoopClient&) = delete;
    LoopClient& operator=(const LoopClient&) = delete;

    [[nodiscard]] bool active() const { return active_; }
    void set_gain(float g) { gain_.store(g); }

    // Takes the engine's first two inputs off the server's capture ports and
    // puts the room between its first output and them.
    [[nodiscard]] bool wire_to(const std::string& engine) {
        for (const char* pair : {"1", "2"}) {
            (void)jack_disconnect(client_, (std::string("system:capture_") + pair).c_str(),
                                  (engine + ":in_" + pair).c_str());
        }
        const std::string own = jack_get_client_name(client_);
        return connect(engine + ":out_1", own + ":from_engine") && connect(own + ":mic", engine + ":in_1") &&
               connect(own + ":ref", engine + ":in_2");
    }

    // Steady-clock nanoseconds of the last cycle that heard a sample from
    // the engine; 0 before any.
    [[nodiscard]] std::int64_t last_sound_ns() const { return last_sound_ns_.load(std::memory_order_acquire); }
    [[nodiscard]] std::uint64_t silent_cycles() const { return silent_cycles_.load(std::memory_order_acquire); }

  private:
    bool connect(const std::string& from, const std::string& to) {
        const int rc = jack_connect(client_, from.c_str(), to.c_str());
        return rc == 0 || rc == EEXIST;
    }

    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<LoopClient*>(arg);
        const auto* x = static_cast<const float*>(jack_port_get_buffer(self->in_, frames));
        auto* mic = static_cast<float*>(jack_port_get_buffer(self->mic_, frames));
        auto* ref = static_cast<float*>(jack_port_get_buffer(self->ref_, frames));
        const std::size_t n = std::min<std::size_t>(frames, kMaxFrames);
        auto& e = self->line_;
        std::copy_n(x, n, e.begin() + kHistory);
        const float g = self->gain_.load(std::memory_order_relaxed);
        bool sound = false;
        for (std::size_t i = 0; i < n; ++i) {
            // e[i + kHistory] is x[i]: e[i + 1] is x[i − kDelay], e[i] is x[i − kDelay − 1].
            mic[i] = g * (kTapNow * e[i + 1] + kTapLate * e[i]);
            ref[i] = x[i];
            sound = sound || x[i] != 0.0F;
        }
        std::copy_n(e.begin() + static_cast<std::ptrdiff_t>(n), kHistory, e.begin());
        if (sound) {
            self->last_sound_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count(),
                                       std::memory_order_release);
            self->silent_cycles_.store(0, std::memory_order_release);
        } else {
            self->silent_cycles_.fetch_add(1, std::memory_order_acq_rel);
        }
        return 0;
    }

    static constexpr std::size_t kHistory = kDelay + 1;
    static constexpr std::size_t kMaxFrames = 8192;

    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_port_t* mic_ = nullptr;
    jack_port_t* ref_ = nullptr;
    bool active_ = false;
    std::atomic<float> gain_{1.0F};
    std::array<float, kHistory + kMaxFrames> line_{};  // process thread only
    std::atomic<std::int64_t> last_sound_ns_{0};
    std::atomic<std::uint64_t> silent_cycles_{0};
};

class RoomClient : public test::WsClient {
  public:
    RoomClient() : WsClient(kLoopPort, "/ws", {}, 10s) { (void)greeting(); }
};

using measurement::claim_measurement;
using measurement::is_capture_frame;
using measurement::is_state;

std::uint32_t u32_at(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A finished run as the holder received it.
struct Capture {
    Json result;
    std::string frame;  // the binary capture frame, header included
    std::string failure;
    bool frame_before_result = false;
    [[nodiscard]] std::uint8_t channels() const { return static_cast<std::uint8_t>(frame[2]); }
    [[nodiscard]] std::uint8_t flags() const { return static_cast<std::uint8_t>(frame[3]); }
    [[nodiscard]] std::size_t frames() const { return (frame.size() - 20) / 4 / std::max<std::size_t>(channels(), 1); }
    // Channel `c` of the interleaved samples.
    [[nodiscard]] std::vector<float> channel(std::size_t c) const {
        const std::size_t k = channels();
        std::vector<float> out(frames());
        for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], frame.data() + 20 + 4 * (i * k + c), 4);
        return out;
    }
};

// Follows run `id` to its "ready" after the result (or its failure).
Capture follow(RoomClient& ws, std::uint32_t id, std::chrono::milliseconds within = 60s) {
    Capture got;
    (void)ws.read_until(
        [&](const test::WsMessage& m) {
            if (is_capture_frame(m)) {
                if (u32_at(m.data, 4) == id) got.frame = m.data;
                return false;
            }
            if (!m.text) return false;
            const Json e = Json::parse(m.data, nullptr, false);
            if (!e.is_object()) return false;
            const std::string name = e.value("event", "");
            if (name == "MEASURE_RESULT" && e.value("request_id", 0U) == id) {
                got.result = e;
                got.frame_before_result = !got.frame.empty();
            }
            if (name == "MEASURE_FAILED" && e.value("request_id", 0U) == id) {
                got.failure = e.value("error", "?");
                return true;
            }
            return is_state(e, "ready") && got.result.is_object();
        },
        within);
    return got;
}

// The impulse response that takes `x` to `y`: Y·X* / (|X|² + ε), with ε
// far below the sweep's band so only bins the sweep never reached are
// held down.
std::vector<double> deconvolve(const std::vector<float>& y, const std::vector<float>& x) {
    std::size_t n = 2;
    while (n < std::max(x.size(), y.size())) n *= 2;
    const dsp::FftPlan64 plan = dsp::new_fft_plan_f64(n);
    std::vector<double> yr(n, 0.0), yi(n, 0.0), xr(n, 0.0), xi(n, 0.0);
    std::copy(y.begin(), y.end(), yr.begin());
    std::copy(x.begin(), x.end(), xr.begin());
    dsp::fft_transform_f64(plan, yr, yi, false);
    dsp::fft_transform_f64(plan, xr, xi, false);
    double top = 0.0;
    for (std::size_t k = 0; k < n; ++k) top = std::max(top, xr[k] * xr[k] + xi[k] * xi[k]);
    const double eps = top * 1e-8;
    for (std::size_t k = 0; k < n; ++k) {
        const std::complex<double> h = std::complex<double>(yr[k], yi[k]) * std::complex<double>(xr[k], -xi[k]) /
                                       (xr[k] * xr[k] + xi[k] * xi[k] + eps);
        yr[k] = h.real();
        yi[k] = h.imag();
    }
    dsp::fft_transform_f64(plan, yr, yi, true);
    for (double& v : yr) v /= static_cast<double>(n);
    return yr;
}

std::size_t peak_index(const std::vector<double>& ir) {
    std::size_t at = 0;
    for (std::size_t i = 1; i < ir.size(); ++i) {
        if (std::fabs(ir[i]) > std::fabs(ir[at])) at = i;
    }
    return at;
}

// The response's level at `hz`, in dB, from the 4096 samples after `from`.
double level_db_at(const std::vector<double>& ir, std::size_t from, double hz) {
    const double w = 2.0 * std::numbers::pi * hz / kLoopRate;
    std::complex<double> sum;
    for (std::size_t i = 0; i < 4096 && from + i < ir.size(); ++i) sum += ir[from + i] * std::polar(1.0, -w * static_cast<double>(i));
    return 20.0 * std::log10(std::abs(sum));
}

acoustics::SweepParams sweep_of(double f1, double duration, double tail) {
    acoustics::SweepParams p;
    p.f1 = f1;
    p.duration_s = duration;
    p.tail_s = tail;
    p.sample_rate = kLoopRate;
    return p;
}

class MeasurementJackE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // Synchronous, with a generous client time-out: a cycle waits for
        // every client, however loaded the machine, instead of going on
        // without a late one (which would repeat or drop a period of the
        // loop the test measures).
        jack_ = std::make_unique<testing::JackServer>("kv-measure-jack", kPeriod, 0,
                                                      std::vector<std::string>{"-S", "-t", "10000"});
        if (!jack_->spawned()) GTEST_SKIP() << jack_->failure();
        ASSERT_TRUE(jack_->running()) << jack_->failure();
        root_ = std::filesystem::temp_directory_path() / ("kv-measure-jack-" + std::to_string(::getpid()));
        engine_ = start_engine_in_own_folder(root_);
        ASSERT_TRUE(engine_) << "the engine did not start listening";
        room_ = std::make_unique<LoopClient>();
        ASSERT_TRUE(room_->active()) << "the test's JACK client did not start";
    }
    void TearDown() override {
        // The room leaves first. An engine whose server was late at its end
        // leaves its client for the server to remove, and the synchronous
        // server then waits a client time-out per cycle for it before it
        // takes another request: a room closed after that waited minutes.
        room_.reset();
        if (engine_) shut_down_engine(engine_);
        jack_.reset();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    std::string output() { return engine_->output_text(); }
    // Claims for `ws`, waits for the capture stream the claim opens and puts
    // the room between the engine's output and its inputs.
    void claim_and_wire(RoomClient& ws) {
        ASSERT_TRUE(claim_measurement(ws).is_object()) << output();
        // On JACK the capture side may open with the output stream or with
        // the claim: wired once the engine's input ports exist. A loaded
        // machine without real-time scheduling may take the synchronous
        // server tens of seconds to let a client in.
        bool wired = false;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!wired && std::chrono::steady_clock::now() < until) {
            wired = room_->wire_to("korvel");
            if (!wired) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(wired) << "the engine's JACK ports are missing\n" << output();
        // A sweep asked for before the output stream runs plays from the
        // stream's first block, whose capture has not yet filled its
        // interpolation history: that block is rightly reported starved.
        // These tests measure on a running stream.
        ASSERT_TRUE(stream_ready(60s)) << "the engine's output stream did not start\n" << output();
    }
    // Whether /health reports the output stream running, asked until `within`.
    static bool stream_ready(std::chrono::seconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            const auto reply = test::request(kLoopPort, test::HttpMethod::Get, "/health");
            const Json health = Json::parse(reply.body, nullptr, false);
            if (reply.status == 200U && health.is_object() && health.contains("audio") &&
                health["audio"].value("ready", false)) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Waits until the engine's first output has been silent for a quarter
    // second; the steady-clock nanoseconds of the last sound heard.
    std::optional<std::int64_t> wait_for_silence(std::chrono::milliseconds within) {
        const std::uint64_t quarter = static_cast<std::uint64_t>(kLoopRate / 4.0 / kPeriod) + 1;
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            if (room_->silent_cycles() >= quarter) return room_->last_sound_ns();
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::unique_ptr<testing::JackServer> jack_;
    std::filesystem::path root_;
    std::unique_ptr<EngineProcess> engine_;
    std::unique_ptr<LoopClient> room_;
};

TEST_F(MeasurementJackE2E, TheCaptureIsSampleLockedToTheSweepAndGivesBackTheRoom) {
    RoomClient ws;
    claim_and_wire(ws);
    if (HasFatalFailure()) return;

    ws.send_json({{"action", "MEASURE_START"},
                  {"request_id", 1},
                  {"sweep", {{"f1", 10}, {"duration_s", 6}, {"tail_s", 2}}},
                  {"out_ch", 0},
                  {"mic_ch", 0},
                  {"ref_ch", 1}});
    const Capture run = follow(ws, 1);
    ASSERT_TRUE(run.result.is_object()) << run.failure << "\n" << output();
    ASSERT_FALSE(run.frame.empty()) << "no capture frame";
    EXPECT_TRUE(run.frame_before_result);
    EXPECT_EQ(run.result["channels"], 2);
    EXPECT_EQ(run.result["timing"], "loopback");
    EXPECT_EQ(run.result["frames"], 384000);
    EXPECT_EQ(run.result["underruns"], 0) << output();
    EXPECT_EQ(run.result["clipped"], false);
    EXPECT_EQ(run.channels(), 2);
    EXPECT_EQ(run.flags(), 0);
    EXPECT_EQ(u32_at(run.frame, 4), 1U);
    EXPECT_EQ(u32_at(run.frame, 8), 48000U);
    EXPECT_EQ(u32_at(run.frame, 12), 384000U);
    EXPECT_EQ(u32_at(run.frame, 16), 288000U);
    ASSERT_EQ(run.frames(), 384000U);

    // The reference is the sweep, sample for sample, after one lag.
    const std::vector<float> sweep = acoustics::generate_sweep(sweep_of(10, 6, 2));
    ASSERT_EQ(sweep.size(), 384000U);
    const std::vector<float> mic = run.channel(0);
    const std::vector<float> ref = run.channel(1);
    const auto first = std::find_if(ref.begin(), ref.end(), [](float v) { return v != 0.0F; });
    const auto sweep_first = std::find_if(sweep.begin(), sweep.end(), [](float v) { return v != 0.0F; });
    ASSERT_NE(first, ref.end()) << "the reference input heard nothing";
    const auto lag = static_cast<std::size_t>((first - ref.begin()) - (sweep_first - sweep.begin()));
    ASSERT_LT(lag, 8U * kPeriod) << "lag " << lag;
    std::size_t mismatches = 0;
    std::size_t first_mismatch = 0;
    for (std::size_t k = 0; k < ref.size(); ++k) {
        const float want = k < lag ? 0.0F : sweep[k - lag];
        if (ref[k] != want && mismatches++ == 0) first_mismatch = k;
    }
    EXPECT_EQ(mismatches, 0U) << "first at " << first_mismatch << " (lag " << lag << ")";

    // Deconvolved against it, the microphone gives back the room: the
    // client's delay to the sample and its level at 1 kHz.
    const std::vector<double> ir = deconvolve(mic, ref);
    EXPECT_EQ(peak_index(ir), kDelay);
    EXPECT_NEAR(level_db_at(ir, 0, 1000.0), filter_db_at(1000.0, 1.0), 0.1);

    // Without a reference: one channel, engine timing, and the microphone
    // lags the sweep by the same amount in every run -- also when a path
    // gain of 8 drives it past full scale, which is flagged as clipped.
    std::vector<std::size_t> lags;
    const float gains[] = {1.0F, 1.0F, 8.0F};
    for (std::uint32_t id = 2; id <= 4; ++id) {
        const float gain = gains[id - 2];
        room_->set_gain(gain);
        ws.send_json({{"action", "MEASURE_START"},
                      {"request_id", id},
                      {"sweep", {{"f1", 10}, {"duration_s", 2}, {"tail_s", 0.5}}},
                      {"out_ch", 0},
                      {"mic_ch", 0}});
        const Capture alone = follow(ws, id);
        ASSERT_TRUE(alone.result.is_object()) << alone.failure << "\n" << output();
        ASSERT_FALSE(alone.frame.empty());
        EXPECT_TRUE(alone.frame_before_result);
        EXPECT_EQ(alone.result["channels"], 1);
        EXPECT_EQ(alone.channels(), 1);
        EXPECT_EQ(alone.result["timing"], "engine");
        EXPECT_EQ(alone.result["underruns"], 0);
        const bool clips = gain > 1.0F;
        EXPECT_EQ(alone.result["clipped"], clips) << gain;
        EXPECT_EQ(alone.flags() & 1U, clips ? 1U : 0U) << gain;
        const std::vector<double> response =
            deconvolve(alone.channel(0), acoustics::generate_sweep(sweep_of(10, 2, 0.5)));
        const std::size_t at = peak_index(response);
        lags.push_back(at);
        ASSERT_GE(at, kDelay);
        EXPECT_NEAR(level_db_at(response, at - kDelay, 1000.0), filter_db_at(1000.0, gain), 0.1) << gain;
    }
    ASSERT_EQ(lags.size(), 3U);
    EXPECT_EQ(lags[0], lags[1]) << "the lag moved between runs";
    EXPECT_EQ(lags[2], lags[0]) << "the lag moved with the gain";
    EXPECT_EQ(lags[0], lag + kDelay) << "the microphone's lag differs from the reference run's";
    EXPECT_TRUE(engine_->wait_for_line("measurement 4: input clipped — the capture is distorted", 60s)) << output();
    for (const std::string& line : engine_->lines()) {
        EXPECT_EQ(line.find("measurement 2: input clipped"), std::string::npos) << line;
        EXPECT_EQ(line.find("measurement 3: input clipped"), std::string::npos) << line;
        EXPECT_EQ(line.find("starved block(s)"), std::string::npos) << line;
    }
}

TEST_F(MeasurementJackE2E, AbortAndTheHoldersLeaveStopTheSweepOnTheOutputs) {
    auto a = std::make_unique<RoomClient>();
    RoomClient b;
    claim_and_wire(*a);
    if (HasFatalFailure()) return;

    // MEASURE_ABORT 0 mid-run: "idle", the sweep stops, no frame and no
    // result follow, and the claim is kept.
    a->send_json({{"action", "MEASURE_START"}, {"request_id", 11}, {"sweep", {{"duration_s", 6}, {"tail_s", 0}}}});
    ASSERT_TRUE(a->wait([](const Json& e) { return is_state(e, "running"); }, 60s).is_object()) << output();
    ASSERT_TRUE(a->wait(
                     [](const Json& e) {
                         return e.value("event", "") == "MEASURE_LEVEL" && e.value("progress", 0.0) > 0.05;
                     },
                     60s)
                    .is_object())
        << output();
    a->send_json({{"action", "MEASURE_ABORT"}, {"request_id", 0}});
    ASSERT_TRUE(a->wait([](const Json& e) { return is_state(e, "idle"); }, 60s).is_object());
    ASSERT_TRUE(wait_for_silence(10s)) << "the sweep plays on after the abort";
    // The next run starts on the kept claim and is the only one to report.
    a->send_json({{"action", "MEASURE_START"}, {"request_id", 12}, {"sweep", {{"duration_s", 0.5}, {"tail_s", 0}}}});
    std::uint32_t foreign = 0;
    bool result = false;
    (void)a->read_until(
        [&](const test::WsMessage& m) {
            if (is_capture_frame(m)) {
                foreign += u32_at(m.data, 4) == 12 ? 0 : 1;
                return false;
            }
            const Json e = Json::parse(m.data, nullptr, false);
            if (!e.is_object()) return false;
            if (e.value("event", "") == "MEASURE_FAILED") return true;
            if (e.value("event", "") == "MEASURE_RESULT") {
                foreign += e.value("request_id", 0U) == 12 ? 0 : 1;
                result = result || e.value("request_id", 0U) == 12;
            }
            return result && is_state(e, "ready");
        },
        30s);
    EXPECT_TRUE(result) << "the claim was not kept\n" << output();
    EXPECT_EQ(foreign, 0U) << "the aborted run sent a frame or result";

    // The holder leaves mid-run: nobody is told, the sweep stops on the
    // outputs, and another window can claim.
    a->send_json({{"action", "MEASURE_START"}, {"request_id", 13}, {"sweep", {{"duration_s", 6}, {"tail_s", 0}}}});
    ASSERT_TRUE(b.wait(
                     [](const Json& e) {
                         return e.value("event", "") == "MEASURE_LEVEL" && e.value("request_id", 0U) == 13U &&
                                e.value("progress", 0.0) > 0.05;
                     },
                     60s)
                    .is_object())
        << output();
    const std::int64_t left_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    a->drop();
    a.reset();
    const std::optional<std::int64_t> last_sound = wait_for_silence(10s);
    ASSERT_TRUE(last_sound) << "the sweep plays on after its holder left";
    const double stop_ms = static_cast<double>(*last_sound - left_ns) / 1e6;
    // About 5 s of the sweep were left: a run that was not stopped by the
    // leave would be heard for seconds. The figure itself depends on the
    // scheduler and is reported, not judged.
    EXPECT_LT(stop_ms, 1000.0);
    RecordProperty("sweep_heard_after_leave_ms", std::to_string(stop_ms));
    std::printf("sweep heard %.1f ms after the holder left\n", stop_ms);

    // The leave finishes after its disconnect: claim until it has. Nothing
    // about the left run reaches B: no state, frame, result or failure.
    std::vector<std::string> unexpected;
    std::string state;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (state != "ready" && std::chrono::steady_clock::now() < until) {
        b.send_json({{"action", "MEASURE_CLAIM"}, {"on", true}});
        state.clear();
        (void)b.read_until(
            [&](const test::WsMessage& m) {
                if (is_capture_frame(m)) {
                    unexpected.emplace_back("a capture frame");
                    return false;
                }
                const Json e = Json::parse(m.data, nullptr, false);
                if (!e.is_object()) return false;
                const std::string name = e.value("event", "");
                if (name == "MEASURE_RESULT" || name == "MEASURE_FAILED") unexpected.push_back(e.dump());
                if (name != "MEASURE_STATE") return false;
                state = e.value("state", "");
                if (state == "denied" && e.value("reason", "") == "another window is already measuring") return true;
                if (state != "ready") unexpected.push_back(e.dump());
                return true;
            },
            10s);
        ASSERT_FALSE(state.empty()) << "no answer to the claim";
    }
    EXPECT_EQ(state, "ready") << "the leave did not free the claim";
    EXPECT_TRUE(unexpected.empty()) << (unexpected.empty() ? std::string() : unexpected.front());
}

}  // namespace measurement_jack_e2e
}  // namespace kv::e2e
