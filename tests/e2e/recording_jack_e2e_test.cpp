// Takes judged from outside through a private JACK server on the dummy
// backend (256-frame periods, synchronous, so every cycle waits for every
// client). Two JACK clients of the test's own stand in for the musician:
// one feeds the engine's inputs a counter (the cycle's frame time, so every
// recorded sample says when it was captured), the other listens to the
// engine's first output, where a reference track plays a ramp that names
// the timeline frame being rendered (so the test knows at which frame each
// beat was rendered, pass by pass). A sample of a take lies in place when
// its counter is the frame at which its position was rendered plus the
// round trip the engine reports on this server: in 256 + out 512 frames.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/net_client.hpp"
#include "jack_e2e_support.hpp"

namespace kv::e2e {
namespace recording_jack_e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kTakesPort = 44322;
constexpr std::uint32_t kTakesPeriod = 256;
constexpr double kUnit = 1.0 / 16777216.0;     // 2^-24: integers below 2^24 stay exact as floats
constexpr double kFramesPerBeat = 24000.0;     // 120 bpm at 48 kHz
constexpr std::int64_t kRoundTripBound = 48;   // 1 ms
constexpr double kRefBeats = 24.0;             // the reference ramp's length

// The session's tempo map as the test plays it: points {beat, bpm, ramp}
// (a ramp runs linearly in beats to the next point's tempo), 120 bpm before
// the first; positions before beat 0 carry on at the tempo there. Converts
// beats to seconds and timeline frames at 48 kHz, and back.
struct TestMap {
    struct Point {
        double beat = 0.0;
        double bpm = 120.0;
        bool ramp = false;
    };
    std::vector<Point> points;

    struct Segment {
        double beat = 0.0;
        double end = 0.0;
        double bpm0 = 120.0;
        double bpm1 = 120.0;
    };
    [[nodiscard]] std::vector<Segment> segments() const {
        std::vector<Point> p = points;
        if (p.empty() || p.front().beat > 0.0) p.insert(p.begin(), Point{0.0, 120.0, false});
        std::vector<Segment> out;
        for (std::size_t i = 0; i < p.size(); ++i) {
            const bool next = i + 1 < p.size();
            out.push_back({p[i].beat, next ? p[i + 1].beat : 1e300, p[i].bpm, p[i].ramp && next ? p[i + 1].bpm : p[i].bpm});
        }
        return out;
    }
    // Seconds from a segment's start to `d` beats into it, and back.
    static double secs_in(const Segment& s, double d) {
        if (s.bpm1 == s.bpm0) return d * 60.0 / s.bpm0;
        const double k = (s.bpm1 - s.bpm0) / (s.end - s.beat);
        return 60.0 / k * std::log((s.bpm0 + k * d) / s.bpm0);
    }
    static double beats_in(const Segment& s, double t) {
        if (s.bpm1 == s.bpm0) return t * s.bpm0 / 60.0;
        const double k = (s.bpm1 - s.bpm0) / (s.end - s.beat);
        return (s.bpm0 * std::exp(t * k / 60.0) - s.bpm0) / k;
    }
    [[nodiscard]] double secs_of(double beats) const {
        const std::vector<Segment> segs = segments();
        if (beats < 0.0) return beats * 60.0 / segs.front().bpm0;
        double secs = 0.0;
        for (const Segment& s : segs) {
            if (beats < s.end) return secs + secs_in(s, beats - s.beat);
            secs += secs_in(s, s.end - s.beat);
        }
        return secs;
    }
    [[nodiscard]] double beats_at(double secs) const {
        const std::vector<Segment> segs = segments();
        if (secs < 0.0) return secs * segs.front().bpm0 / 60.0;
        double at = 0.0;
        for (const Segment& s : segs) {
            const double span = secs_in(s, s.end - s.beat);
            if (secs < at + span || s.end >= 1e300) return s.beat + beats_in(s, secs - at);
            at += span;
        }
        return 0.0;
    }
    [[nodiscard]] double frame_of(double beats) const { return secs_of(beats) * 48000.0; }
    [[nodiscard]] Json json() const {
        Json list = Json::array();
        for (const Point& p : points) {
            list.push_back({{"beat", p.beat}, {"bpm", p.bpm}, {"curve", p.ramp ? "linear" : "step"}});
        }
        return list;
    }
};

class TakesClient : public test::WsClient {
  public:
    TakesClient() : WsClient(kTakesPort, "/ws", {}, 10s) { (void)greeting(); }
};

// A run of output frames that rendered consecutive timeline frames: output
// frame `at` rendered timeline frame `timeline`, and so on until the next
// run begins.
struct Run {
    std::int64_t at = 0;
    std::int64_t timeline = 0;
};

// The musician: a counter into the engine's inputs, and the engine's first
// output read back as runs of the reference ramp. Counts are frames since
// the rig started.
class Musician {
  public:
    Musician() {
        jack_status_t status{};
        feed_ = jack_client_open("kv-feed", JackNoStartServer, &status);
        listen_ = jack_client_open("kv-listen", JackNoStartServer, &status);
        if (feed_ == nullptr || listen_ == nullptr) return;
        base_ = jack_frame_time(feed_);
        counter_ = jack_port_register(feed_, "counter", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        heard_ = jack_port_register(listen_, "from_engine", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(feed_, &Musician::feed, this);
        jack_set_process_callback(listen_, &Musician::listen, this);
        active_ = counter_ != nullptr && heard_ != nullptr && jack_activate(feed_) == 0 && jack_activate(listen_) == 0;
    }
    ~Musician() {
        for (jack_client_t* c : {feed_, listen_}) {
            if (c == nullptr) continue;
            jack_deactivate(c);
            jack_client_close(c);
        }
    }
    Musician(const Musician&) = delete;
    Musician& operator=(const Musician&) = delete;

    [[nodiscard]] bool active() const { return active_; }

    // The counter into the engine's first two inputs, the engine's first
    // output into the listener; two clients, so the graph has no cycle and
    // the engine reads the counter of the cycle it renders. The server's
    // silent capture ports stay connected too: the engine's inputs keep
    // their capture latency.
    [[nodiscard]] bool wire_to(const std::string& engine) {
        const std::string feed = jack_get_client_name(feed_);
        const std::string listen = jack_get_client_name(listen_);
        return connect_ports(feed_, feed + ":counter", engine + ":in_1") &&
               connect_ports(feed_, feed + ":counter", engine + ":in_2") &&
               connect_ports(feed_, engine + ":out_1", listen + ":from_engine");
    }

    // The round trip the engine reports on this server: the capture latency
    // of its first input plus the playback latency of its first output, as
    // JACK computes them from the connections (0 when a port is missing).
    [[nodiscard]] std::int64_t round_trip_of(const std::string& engine) const {
        std::int64_t total = 0;
        const std::pair<const char*, jack_latency_callback_mode_t> sides[] = {{":in_1", JackCaptureLatency},
                                                                             {":out_1", JackPlaybackLatency}};
        for (const auto& [port, mode] : sides) {
            jack_port_t* p = jack_port_by_name(feed_, (engine + port).c_str());
            if (p == nullptr) return 0;
            jack_latency_range_t range{};
            jack_port_get_latency_range(p, mode, &range);
            if (range.max == 0) return 0;
            total += range.max;
        }
        return total;
    }

    // What the listener heard around output frame `at`: the runs there.
    [[nodiscard]] std::string runs_around(std::int64_t at) const {
        const std::size_t n = std::min<std::size_t>(runs_written_.load(std::memory_order_acquire), kRuns);
        std::string text;
        for (std::size_t k = 0; k < n; ++k) {
            const Run& r = runs_[k];
            const std::int64_t end = k + 1 < n ? runs_[k + 1].at : heard_through_.load(std::memory_order_acquire);
            if (end < at - 600 || r.at > at + 600) continue;
            text += " [" + std::to_string(r.at) + "+" + std::to_string(end - r.at) + ": " + std::to_string(r.timeline) + "]";
        }
        return text;
    }

    [[nodiscard]] std::size_t runs() const { return runs_written_.load(std::memory_order_acquire); }

    // Whether output frame `at` lies in a clean stretch of the ramp: a run of
    // at least kCleanRun frames. The output fades in when the transport
    // starts, and a musician cannot play in time with what they could not
    // hear; such frames are not judged.
    [[nodiscard]] bool heard_clean(std::int64_t at) const {
        const std::size_t n = std::min<std::size_t>(runs_written_.load(std::memory_order_acquire), kRuns);
        const auto past = std::upper_bound(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(n), at,
                                           [](std::int64_t v, const Run& r) { return v < r.at; });
        if (past == runs_.begin()) return false;
        const Run& r = *(past - 1);
        const std::int64_t end = past != runs_.begin() + static_cast<std::ptrdiff_t>(n)
                                     ? past->at
                                     : heard_through_.load(std::memory_order_acquire);
        return r.timeline != kNoTimeline && end - r.at >= kCleanRun;
    }

    // The output frames at which timeline frame `timeline` was rendered.
    [[nodiscard]] std::vector<std::int64_t> rendered_at(std::int64_t timeline) const {
        const std::size_t n = std::min<std::size_t>(runs_written_.load(std::memory_order_acquire), kRuns);
        const std::int64_t heard = heard_through_.load(std::memory_order_acquire);
        std::vector<std::int64_t> at;
        for (std::size_t k = 0; k < n; ++k) {
            const Run& r = runs_[k];
            const std::int64_t end = k + 1 < n ? runs_[k + 1].at : heard;
            if (timeline >= r.timeline && timeline < r.timeline + (end - r.at)) at.push_back(r.at + timeline - r.timeline);
        }
        return at;
    }

  private:
    static int feed(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Musician*>(arg);
        auto* out = static_cast<float*>(jack_port_get_buffer(self->counter_, frames));
        const jack_nframes_t first = jack_last_frame_time(self->feed_) - self->base_;
        for (jack_nframes_t i = 0; i < frames; ++i) {
            out[i] = static_cast<float>(static_cast<double>((first + i) & 0xFFFFFFU) * kUnit);
        }
        return 0;
    }

    static int listen(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Musician*>(arg);
        const auto* in = static_cast<const float*>(jack_port_get_buffer(self->heard_, frames));
        const std::int64_t first = jack_last_frame_time(self->listen_) - self->base_;
        std::size_t n = self->runs_written_.load(std::memory_order_relaxed);
        for (jack_nframes_t i = 0; i < frames; ++i) {
            const std::int64_t at = first + i;
            // The ramp holds timeline frame j as (j + 1) units. Silence is
            // one run that no timeline frame finds, however long it lasts.
            const bool silent = in[i] == 0.0F;
            const std::int64_t timeline = silent ? kNoTimeline : std::llround(static_cast<double>(in[i]) / kUnit) - 1;
            const bool follows =
                self->last_at_ + 1 == at &&
                (silent ? self->last_timeline_ == kNoTimeline : self->last_timeline_ + 1 == timeline);
            if (!follows && n < kRuns) {
                self->runs_[n] = Run{at, timeline};
                self->runs_written_.store(++n, std::memory_order_release);
            }
            self->last_at_ = at;
            self->last_timeline_ = timeline;
        }
        self->heard_through_.store(first + frames, std::memory_order_release);
        return 0;
    }

    static constexpr std::size_t kRuns = 1 << 16;
    static constexpr std::int64_t kCleanRun = 1024;
    static constexpr std::int64_t kNoTimeline = -(std::int64_t{1} << 40);

    jack_client_t* feed_ = nullptr;
    jack_client_t* listen_ = nullptr;
    jack_port_t* counter_ = nullptr;
    jack_port_t* heard_ = nullptr;
    jack_nframes_t base_ = 0;
    bool active_ = false;
    std::array<Run, kRuns> runs_{};
    std::atomic<std::size_t> runs_written_{0};
    std::atomic<std::int64_t> heard_through_{0};
    std::int64_t last_at_ = -2;  // listener thread only
    std::int64_t last_timeline_ = -2;
};

// A recorded clip as the engine published it, with its audio's counters.
struct TakeClip {
    Json clip;
    std::vector<std::int64_t> counters;  // the left channel, frame by frame
    TestMap map{};                       // the tempo map it was recorded under
    std::size_t asset_frames = 0;        // the frames of the asset it plays a stretch of
    [[nodiscard]] double start() const { return clip["start_beats"].get<double>(); }
    [[nodiscard]] double end() const { return start() + clip["length_beats"].get<double>(); }
    // Its first and past-the-last timeline frames.
    [[nodiscard]] double start_frame() const { return map.frame_of(start()); }
    [[nodiscard]] double end_frame() const { return map.frame_of(end()); }
    [[nodiscard]] bool muted() const { return clip.value("muted", false); }
    [[nodiscard]] std::string group() const {
        return clip.contains("take_id") && clip["take_id"].is_string() ? clip["take_id"].get<std::string>() : "";
    }
};

// What a clip's samples say about where they lie: for each checked frame,
// its counter minus the frame at which its position was rendered (the
// rendering nearest to the round trip before it, so each pass of a loop is
// judged against its own).
struct Placement {
    std::int64_t round_trip = 0;
    std::vector<std::int64_t> offsets;
    std::size_t unrendered = 0;  // checked frames whose position was never rendered
    std::size_t unheard = 0;     // checked frames played against no clean output (a fade)
    std::string first_unheard;
    std::string misplaced;       // the first frames out of place, and what was heard then
    [[nodiscard]] std::int64_t median() const {
        std::vector<std::int64_t> v = offsets;
        if (v.empty()) return 0;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    }
    [[nodiscard]] std::int64_t worst() const {
        std::int64_t w = 0;
        for (const std::int64_t o : offsets) w = std::max(w, std::abs(o - round_trip));
        return w;
    }
};

Placement placement_of(const Musician& m, const TakeClip& c, std::int64_t round_trip) {
    Placement p;
    p.round_trip = round_trip;
    // Clip edges the take's first round trip (played before the transport
    // rolled there) and the ramp's fades leave out of every check.
    const std::int64_t edge = 2 * round_trip;
    const auto n = static_cast<std::int64_t>(c.counters.size());
    const double first = c.start_frame();
    for (std::int64_t k = edge; k + edge < n; k += 97) {
        const auto timeline = static_cast<std::int64_t>(std::llround(first + static_cast<double>(k)));
        const std::int64_t heard_at = c.counters[static_cast<std::size_t>(k)] - round_trip;
        if (!m.heard_clean(heard_at)) {
            if (p.unheard++ == 0) {
                p.first_unheard = "first unheard: clip frame " + std::to_string(k) + ", counter " +
                                  std::to_string(c.counters[static_cast<std::size_t>(k)]) + "; heard then:" +
                                  m.runs_around(heard_at).substr(0, 600) + " (" + std::to_string(m.runs()) + " runs)";
            }
            continue;
        }
        std::optional<std::int64_t> best;
        for (const std::int64_t at : m.rendered_at(timeline)) {
            if (!best || std::abs(at - heard_at) < std::abs(*best - heard_at)) best = at;
        }
        const std::int64_t offset = best ? c.counters[static_cast<std::size_t>(k)] - *best : 0;
        if ((!best || std::abs(offset - round_trip) > kRoundTripBound) && p.misplaced.size() < 1500) {
            p.misplaced += "\n  clip frame " + std::to_string(k) + " (timeline " + std::to_string(timeline) +
                           ") holds counter " + std::to_string(c.counters[static_cast<std::size_t>(k)]) +
                           (best ? ", rendered at " + std::to_string(*best) : std::string(", never rendered")) +
                           "; heard then:" + m.runs_around(heard_at).substr(0, 600);
        }
        if (!best) {
            ++p.unrendered;
            continue;
        }
        p.offsets.push_back(offset);
    }
    return p;
}

// One channel (the left by default) of a 32-bit float WAV, as counters.
std::vector<std::int64_t> counters_of_wav(const std::string& body, std::size_t channel = 0) {
    std::vector<std::int64_t> out;
    if (body.size() < 12) return out;
    std::uint16_t channels = 2;
    std::size_t at = 12;
    while (at + 8 <= body.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, body.data() + at + 4, 4);
        const std::string id = body.substr(at, 4);
        if (id == "fmt ") std::memcpy(&channels, body.data() + at + 10, 2);
        if (id == "data") {
            const std::size_t end = std::min(body.size(), at + 8 + size);
            for (std::size_t s = at + 8; s + 4 * channels <= end; s += 4U * channels) {
                float v = 0.0F;
                std::memcpy(&v, body.data() + s + 4 * std::min<std::size_t>(channel, channels - 1U), 4);
                out.push_back(std::llround(static_cast<double>(v) / kUnit));
            }
            break;
        }
        at += 8 + size + (size & 1U);
    }
    return out;
}

// The reference ramp, both channels: frame j holds j + 1 units.
void upload_ramp(TakesClient& ws, const std::string& hash) {
    upload_stereo_asset(ws, hash, static_cast<std::uint32_t>(kRefBeats * kFramesPerBeat), [](std::uint32_t j) {
        return static_cast<float>(static_cast<double>(j + 1) * kUnit);
    });
}

class RecordingJackE2E : public JackEngineTest {
  protected:
    explicit RecordingJackE2E(std::uint32_t period = kTakesPeriod) : JackEngineTest("kv-takes-jack", period) {}
    void SetUp() override {
        JackEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        musician_ = std::make_unique<Musician>();
        ASSERT_TRUE(musician_->active()) << "the test's JACK clients did not start";
        ws_ = std::make_unique<TakesClient>();
        set_up_session();
    }
    void TearDown() override {
        ws_.reset();
        musician_.reset();
        JackEngineTest::TearDown();
    }

    // The reference ramp on track "ref", heard on the left only; track
    // "vox" armed and kept off the left, so the output's left is the ramp.
    void set_up_session() {
        TakesClient& ws = *ws_;
        ws.send_json({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
        ASSERT_NO_FATAL_FAILURE(upload_ramp(ws, "ramp"));
        for (const char* id : {"ref", "vox"}) {
            ws.send_json({{"action", "ADD_TRACK"}, {"kind", "audio"}, {"name", id}, {"track_id", id}});
            ASSERT_TRUE(ws.wait([&](const Json& e) {
                              return e.value("event", "") == "TRACK_ADDED" && e["track"].value("id", "") == id;
                          }).is_object());
        }
        ws.send_json({{"action", "ADD_CLIP"},
                      {"track_id", "ref"},
                      {"clip_id", "ref-ramp"},
                      {"name", "ramp"},
                      {"kind", "audio"},
                      {"asset_hash", "ramp"},
                      {"start_beats", 0.0},
                      {"length_beats", kRefBeats},
                      {"gain", 1.0}});
        ASSERT_TRUE(ws.wait_event("CLIP_ADDED").is_object());
        ws.send_json({{"action", "SET_PAN"}, {"track_id", "ref"}, {"value", -1.0}});
        ws.send_json({{"action", "SET_PAN"}, {"track_id", "vox"}, {"value", 1.0}});
        ws.send_json({{"action", "ARM_TRACK"}, {"track_id", "vox"}, {"armed", true}});
        // The input ports exist once the capture side has opened; a loaded
        // machine may take the synchronous server long to let them in.
        const auto until = std::chrono::steady_clock::now() + 60s;
        const bool wired = poll_until(until, [&] { return musician_->wire_to("korvel"); });
        ASSERT_TRUE(wired) << "the engine's JACK ports are missing\n" << output();
        // JACK works the latencies out from the connections after they are
        // made; 768 frames on this server (in 256 + out 512).
        while (round_trip_ == 0 && std::chrono::steady_clock::now() < until) {
            round_trip_ = musician_->round_trip_of("korvel");
            if (round_trip_ == 0) std::this_thread::sleep_for(20ms);
        }
        ASSERT_GT(round_trip_, 0) << "no latency reported for the engine's ports";
        std::printf("round trip reported for the engine's ports: %lld frames\n", static_cast<long long>(round_trip_));
    }

    // Waits for a PLAYHEAD that `want` accepts.
    bool playhead(const std::function<bool(double)>& want, std::chrono::milliseconds within = 120s) {
        return ws_->wait([&](const Json& e) {
                      return e.value("event", "") == "PLAYHEAD" && e.value("playing", false) &&
                             want(e["position_beats"].get<double>());
                  },
                  within)
            .is_object();
    }

    // RECORD from beat 2; `during` runs once the recording has begun, then
    // STOP; the take's clips (all added at once) in the order the engine
    // made them, with their audio.
    // A take from beat 2 with one SEEK: from `at` to `to` once the playhead
    // passes `at`, stopped once it passes `until`.
    std::vector<TakeClip> take_with_seek(double at, double to, double until) {
        return take([&] {
            ASSERT_TRUE(playhead([&](double b) { return b >= at; }));
            ws_->send_json({{"action", "SEEK"}, {"position_beats", to}});
            ASSERT_TRUE(playhead([&](double b) { return b >= until; }));
        });
    }

    std::vector<TakeClip> take(const std::function<void()>& during, double from = 2.0, double latency_offset_ms = 0.0) {
        TakesClient& ws = *ws_;
        begin_take(from, latency_offset_ms);
        during();
        // The take's first clip (all of them are in the session by then),
        // and the stop's last word (stop_and_settle), in whichever order.
        ws.send_json({{"action", "STOP"}});
        bool added = false;
        int stopped = 0;
        const Json last = ws.wait(
            [&](const Json& e) {
                const std::string name = e.value("event", "");
                added = added || (name == "CLIP_ADDED" && e["clip"].value("track_id", "") == "vox");
                stopped += name == "TRANSPORT_CHANGED" && e["state"].value("status", "") == "stopped" ? 1 : 0;
                return added && stopped >= 2;
            },
            60s);
        EXPECT_TRUE(last.is_object()) << "clip " << added << ", stopped " << stopped << "\n" << output();
        if (!last.is_object()) return {};
        return new_clips();
    }

    // SEEK to `from` and RECORD, until the engine logs the recording's
    // start (and the compensation it took).
    void begin_take(double from, double latency_offset_ms = 0.0) {
        TakesClient& ws = *ws_;
        ws.send_json({{"action", "SEEK"}, {"position_beats", from}});
        Json record{{"action", "RECORD"}};
        if (latency_offset_ms != 0.0) record["latency_offset_ms"] = latency_offset_ms;
        ws.send_json(record);
        ++takes_;
        const std::string started = "RECORD: 1 armed track(s), latency-comp";
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (count_lines(started) < takes_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(count_lines(started), takes_) << output();
        for (const std::string& line : engine_->lines()) {
            const std::size_t at = line.find(started);
            if (at != std::string::npos) latency_ms_ = std::stod(line.substr(at + started.size()));
        }
    }

    // The recorded clips of "vox" no earlier call returned, in the order
    // the engine made them, each with the audio it plays: its stretch of
    // its asset, from its source offset for its length.
    std::vector<TakeClip> new_clips() {
        TakesClient& ws = *ws_;
        ws.send_json({{"action", "REQUEST_SNAPSHOT"}});
        const Json snap = ws.wait_event("SNAPSHOT", 30s);
        EXPECT_TRUE(snap.is_object());
        if (!snap.is_object()) return {};
        const Json& st = snap.contains("state") ? snap["state"] : snap;
        std::vector<TakeClip> clips;
        for (const Json& c : st["clips"]) {
            const std::string hash = c.value("asset_hash", "");
            if (c.value("track_id", "") != "vox" || !hash.starts_with("rec-")) continue;
            if (!seen_clips_.insert(c.value("id", "")).second) continue;  // an earlier take's
            const auto reply = test::request(kTakesPort, test::HttpMethod::Get, "/asset/" + hash, {});
            EXPECT_EQ(reply.status, 200U) << hash;
            std::vector<std::int64_t> counters = counters_of_wav(reply.body);
            const std::size_t asset_frames = counters.size();
            const double offset_secs =
                c.contains("source_offset_sec") && c["source_offset_sec"].is_number() ? c["source_offset_sec"].get<double>() : 0.0;
            const auto from = static_cast<std::size_t>(std::llround(offset_secs * 48000.0));
            const double start = c["start_beats"].get<double>();
            const auto frames = static_cast<std::size_t>(
                std::llround(map_.frame_of(start + c["length_beats"].get<double>()) - map_.frame_of(start)));
            // A clip longer than its audio would end in silence.
            EXPECT_LE(from + frames, counters.size()) << c.dump();
            const std::size_t end = std::min(counters.size(), from + frames);
            counters = std::vector<std::int64_t>(counters.begin() + static_cast<std::ptrdiff_t>(std::min(from, end)),
                                                 counters.begin() + static_cast<std::ptrdiff_t>(end));
            clips.push_back(TakeClip{c, std::move(counters), map_, asset_frames});
        }
        return clips;
    }

    // The stream opens with the input's arming, faded in and with its
    // start-up backlog in the capture ring, and its round trip is measured
    // once it plays: the transport plays a moment before a test's takes.
    void play_a_moment() {
        ws_->send_json({{"action", "SEEK"}, {"position_beats", 0.0}});
        ws_->send_json({{"action", "PLAY"}});
        ASSERT_TRUE(playhead([](double b) { return b >= 0.5; }));
        ASSERT_NO_FATAL_FAILURE(stop_and_settle());
    }

    // STOP, and the stop's last word: once the audio side has stopped, the
    // server takes the position it stopped at and announces it again. A
    // SEEK sent before that would be overwritten by it.
    void stop_and_settle() {
        ws_->send_json({{"action", "STOP"}});
        await_stopped(2);
    }
    void await_stopped(int announcements, const std::vector<Json>& already = {}) {
        int stopped = 0;
        const auto is_stopped = [](const Json& e) {
            return e.value("event", "") == "TRANSPORT_CHANGED" && e.contains("state") &&
                   e["state"].value("status", "") == "stopped";
        };
        for (const Json& e : already) stopped += is_stopped(e) ? 1 : 0;
        if (stopped >= announcements) return;
        ASSERT_TRUE(ws_->wait([&](const Json& e) { return is_stopped(e) && ++stopped >= announcements; }, 60s)
                        .is_object())
            << output();
    }

    std::size_t count_lines(const std::string& needle) {
        std::size_t n = 0;
        for (const std::string& line : engine_->lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }

    // The number of the last take the recorder wrote (transport starts
    // without a recording count too).
    std::size_t last_take_no() {
        const std::string wrote = "Recorded take #";
        std::size_t no = 0;
        for (const std::string& line : engine_->lines()) {
            const std::size_t at = line.find(wrote);
            if (at != std::string::npos) no = std::stoul(line.substr(at + wrote.size()));
        }
        return no;
    }

    // The frames the recorder wrote for take `no`.
    std::size_t take_file_frames(std::size_t no) const {
        const auto path = root_ / "tmp" / "kv-engine-recordings" / ("take-" + std::to_string(no) + "-0.wav");
        std::ifstream in(path, std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return counters_of_wav(body).size();
    }

    std::unique_ptr<Musician> musician_;
    std::unique_ptr<TakesClient> ws_;
    std::size_t takes_ = 0;
    std::int64_t round_trip_ = 0;
    double latency_ms_ = 0.0;  // the figure the last take's start logged
    std::set<std::string> seen_clips_;
    TestMap map_{};  // the tempo map the session plays
};

// A take in place: compensated for the round trip the engine reports, the
// same in a fresh engine, after an export and after a STOP and PLAY.
TEST_F(RecordingJackE2E, TakesLieOneRoundTripLateTheSameEveryTime) {
    struct Row {
        std::string when;
        std::int64_t median = 0;
    };
    std::vector<Row> rows;
    const auto record = [&](const std::string& when) {
        const std::vector<TakeClip> clips = take([&] { ASSERT_TRUE(playhead([](double b) { return b >= 5.0; })); });
        ASSERT_EQ(clips.size(), 1U) << when << "\n" << output();
        const Placement p = placement_of(*musician_, clips.front(), round_trip_);
        ASSERT_GT(p.offsets.size(), 100U) << when << ": " << p.unheard << " unheard; " << p.first_unheard;
        EXPECT_EQ(p.unrendered, 0U) << when << p.misplaced;
        EXPECT_LE(p.unheard * 10, p.offsets.size()) << when;
        EXPECT_LE(p.worst(), kRoundTripBound) << when << ": median offset " << p.median() << p.misplaced;
        // The log says the figure used: the round trip, and whatever waited
        // in the capture ring on top of it.
        EXPECT_GE(latency_ms_, static_cast<double>(round_trip_) / 48.0 - 0.1) << when;
        rows.push_back({when, p.median()});
    };
    record("fresh engine");
    ws_->send_json({{"action", "EXPORT_MIX"},
                    {"path", (root_ / "mix.wav").string()},
                    {"start_beats", 0.0},
                    {"end_beats", 2.0},
                    {"bit_depth", 32},
                    {"request_id", 5}});
    std::vector<Json> passed;
    const Json done = ws_->wait(
        [](const Json& e) {
            const std::string name = e.value("event", "");
            return (name == "EXPORT_DONE" || name == "EXPORT_FAILED") && e.value("request_id", 0) == 5;
        },
        120s, &passed);
    ASSERT_TRUE(done.is_object()) << output();
    ASSERT_EQ(done.value("event", ""), "EXPORT_DONE") << done.dump();
    // The render's end is a stop like any other.
    ASSERT_NO_FATAL_FAILURE(await_stopped(2, passed));
    record("after an export");
    ws_->send_json({{"action", "SEEK"}, {"position_beats", 8.0}});
    ws_->send_json({{"action", "PLAY"}});
    ASSERT_TRUE(playhead([](double b) { return b >= 9.0; }));
    ASSERT_NO_FATAL_FAILURE(stop_and_settle());
    record("after STOP and PLAY");
    ASSERT_EQ(rows.size(), 3U);
    std::string table;
    for (const Row& r : rows) table += r.when + ": " + std::to_string(r.median) + "\n";
    for (const Row& a : rows) {
        EXPECT_NEAR(static_cast<double>(a.median), static_cast<double>(round_trip_), kRoundTripBound) << table;
        for (const Row& b : rows) EXPECT_LE(std::abs(a.median - b.median), 8) << table;
    }
    std::printf("take offsets (frames):\n%s", table.c_str());
}

// An export or a bounce asked for during a take is refused at once, and the
// take goes on whole: one clip, its counter rising by one every frame.
TEST_F(RecordingJackE2E, AnExportOrBounceDuringATakeIsRefusedAndTheTakeStaysWhole) {
    const std::vector<TakeClip> clips = take([&] {
        ASSERT_TRUE(playhead([](double b) { return b >= 3.5; }));
        ws_->send_json({{"action", "EXPORT_MIX"},
                        {"path", (root_ / "mix.wav").string()},
                        {"start_beats", 0.0},
                        {"end_beats", 4.0},
                        {"bit_depth", 32},
                        {"request_id", 7}});
        std::vector<Json> passed;
        const Json failed = ws_->wait(
            [](const Json& e) { return e.value("event", "") == "EXPORT_FAILED" && e.value("request_id", 0) == 7; }, 30s,
            &passed);
        ASSERT_TRUE(failed.is_object()) << output();
        EXPECT_EQ(failed.value("message", ""), "a recording is running");
        for (const Json& e : passed) EXPECT_NE(e.value("event", ""), "EXPORT_PROGRESS") << e.dump();
        ws_->send_json({{"action", "BOUNCE_TRACK"}, {"track_id", "ref"}, {"start_beats", 0.0}, {"end_beats", 4.0},
                        {"request_id", 8}});
        const Json bounce = ws_->wait(
            [](const Json& e) { return e.value("event", "") == "BOUNCE_FAILED" && e.value("request_id", 0) == 8; }, 30s);
        ASSERT_TRUE(bounce.is_object()) << output();
        EXPECT_EQ(bounce.value("message", ""), "a recording is running");
        ASSERT_TRUE(playhead([](double b) { return b >= 6.5; }));
    });
    ASSERT_EQ(clips.size(), 1U) << output();
    const TakeClip& c = clips.front();
    EXPECT_FALSE(std::filesystem::exists(root_ / "mix.wav"));
    ASSERT_GT(c.counters.size(), 48000U * 3 / 2);
    std::size_t breaks = 0;
    for (std::size_t k = 1; k < c.counters.size(); ++k) breaks += c.counters[k] != c.counters[k - 1] + 1 ? 1 : 0;
    // The first frames come out of the capture's interpolation history.
    EXPECT_LE(breaks, 3U);
    const Placement p = placement_of(*musician_, c, round_trip_);
    EXPECT_EQ(p.unrendered, 0U) << p.misplaced;
    EXPECT_LE(p.unheard * 10, p.offsets.size());
    EXPECT_LE(p.worst(), kRoundTripBound) << "median offset " << p.median() << p.misplaced;
}

// The frames of the assets the clips play stretches of, each asset once.
std::size_t asset_frames_of(const std::vector<TakeClip>& clips) {
    std::set<std::string> seen;
    std::size_t frames = 0;
    for (const TakeClip& c : clips) {
        if (seen.insert(c.clip.value("asset_hash", "")).second) frames += c.asset_frames;
    }
    return frames;
}

// Every part of a take cut by the transport's jumps lies where it was
// played, and together they hold every frame captured.
void expect_parts_in_place(const Musician& m, const std::vector<TakeClip>& clips, std::size_t file_frames,
                           std::int64_t round_trip) {
    std::size_t frames = 0;
    for (const TakeClip& c : clips) {
        frames += c.counters.size();
        // A clip of a few round trips (what was played before a loop's
        // start, ahead of the transport) is all edge: nothing in it is judged.
        if (static_cast<std::int64_t>(c.counters.size()) < 4 * round_trip + 97 * 20) continue;
        const Placement p = placement_of(m, c, round_trip);
        EXPECT_GT(p.offsets.size(), 10U) << c.clip.dump() << ": " << p.unheard << " unheard; " << p.first_unheard;
        EXPECT_EQ(p.unrendered, 0U) << "part at " << c.start() << p.misplaced;
        EXPECT_LE(p.unheard * 10, p.offsets.size()) << "part at " << c.start() << ": " << p.first_unheard;
        EXPECT_LE(p.worst(), kRoundTripBound) << "part at " << c.start() << ": median offset " << p.median()
                                              << p.misplaced;
    }
    EXPECT_EQ(frames, file_frames);
}

TEST_F(RecordingJackE2E, ASeekDuringATakeCutsItWhereTheTransportJumped) {
    const std::vector<TakeClip> clips = take_with_seek(5.0, 10.0, 13.0);
    ASSERT_EQ(clips.size(), 2U) << output();
    // The first part starts the logged compensation before the take did.
    EXPECT_NEAR(clips[0].start(), 2.0 - latency_ms_ / 1000.0 * 2.0, 3e-4);
    EXPECT_NEAR(clips[1].start(), 10.0, 0.002);
    for (const TakeClip& c : clips) {
        EXPECT_FALSE(c.clip.contains("take_id") && c.clip["take_id"].is_string()) << "parts that do not overlap";
        EXPECT_FALSE(c.clip.value("muted", false));
    }
    expect_parts_in_place(*musician_, clips, take_file_frames(1), round_trip_);
}

// A take running while the engine's stream is rebuilt (the same device
// asked for again) goes on in the next stream: one clip, in place before
// and after the rebuild, holding every frame the recorder wrote. The new
// stream's ports are new, so the musician wires them again.
TEST_F(RecordingJackE2E, ATakeGoesOnInPlaceAcrossAStreamRebuild) {
    ws_->send_json({{"action", "REQUEST_SNAPSHOT"}});
    const Json snap = ws_->wait_event("SNAPSHOT", 30s);
    ASSERT_TRUE(snap.is_object());
    const Json& st = snap.contains("state") ? snap["state"] : snap;
    const std::string device = st.value("audio_device_id", "");
    ASSERT_FALSE(device.empty()) << snap.dump().substr(0, 600);
    const std::vector<TakeClip> clips = take([&] {
        ASSERT_TRUE(playhead([](double b) { return b >= 5.0; }));
        ws_->send_json({{"action", "SET_AUDIO_DEVICE"}, {"device_id", device}});
        ASSERT_TRUE(ws_->wait_event("AUDIO_STREAM_CHANGED", 60s).is_object()) << output();
        const auto until = std::chrono::steady_clock::now() + 60s;
        ASSERT_TRUE(poll_until(until, [&] { return musician_->wire_to("korvel"); })) << output();
        ASSERT_TRUE(playhead([](double b) { return b >= 16.0; }));
    });
    ASSERT_EQ(clips.size(), 1U) << output();
    EXPECT_NEAR(clips[0].start(), 2.0 - latency_ms_ / 1000.0 * 2.0, 3e-4);
    EXPECT_GT(clips[0].end(), 15.5) << "the take ends where the transport stopped";
    expect_parts_in_place(*musician_, clips, take_file_frames(last_take_no()), round_trip_);
}

// A note held on the built-in synth sounds again after the engine's stream
// is rebuilt while playing (the same device asked for again), without a
// STOP and PLAY: the engine's meters show it before and after.
TEST_F(RecordingJackE2E, AHeldNoteSoundsAgainAfterAStreamRebuild) {
    TakesClient& ws = *ws_;
    ws.send_json({{"action", "REQUEST_SNAPSHOT"}});
    const Json snap = ws.wait_event("SNAPSHOT", 30s);
    ASSERT_TRUE(snap.is_object());
    const std::string device = (snap.contains("state") ? snap["state"] : snap).value("audio_device_id", "");
    ws.send_json({{"action", "ADD_TRACK"}, {"kind", "instrument"}, {"name", "lead"}, {"track_id", "lead"}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRACK_ADDED" && e["track"].value("id", "") == "lead";
                  }).is_object());
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PRESET"},
                  {"track_id", "lead"},
                  {"preset", "synth"},
                  {"voice", {{"osc1_wave", 0}, {"osc2_level", 0}, {"cutoff", 20000}, {"resonance", 0.7071},
                             {"attack", 0.001}, {"decay", 0.001}, {"sustain", 1}, {"release", 0.05}}}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRACK_CHANGED" && e["track"].value("id", "") == "lead" &&
                             e["track"].contains("instrument_voice");
                  }).is_object());
    const Json note = {{"id", "n"}, {"start_beats", 0.5}, {"length_beats", 59.0}, {"note", 69},
                       {"velocity", 100}, {"channel", 0}};
    ws.send_json({{"action", "ADD_CLIP"}, {"track_id", "lead"}, {"clip_id", "held"}, {"name", "held"},
                  {"kind", "midi"}, {"start_beats", 0.0}, {"length_beats", 60.0},
                  {"midi_notes", Json::array({note})}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "CLIP_ADDED" && e["clip"].value("id", "") == "held";
                  }).is_object());
    const auto lead_sounds = [&](std::chrono::milliseconds within) {
        return ws.wait(
                     [](const Json& e) {
                         if (e.value("event", "") != "METERS" || !e.contains("tracks")) return false;
                         for (const Json& row : e["tracks"]) {
                             if (row.value("track_id", "") == "lead" && row.value("peak_l", 0.0) >= 0.01) return true;
                         }
                         return false;
                     },
                     within)
            .is_object();
    };
    ws.send_json({{"action", "SEEK"}, {"position_beats", 0.0}});
    ws.send_json({{"action", "PLAY"}});
    ASSERT_TRUE(lead_sounds(60s)) << "the note never sounded\n" << output();
    ws.send_json({{"action", "SET_AUDIO_DEVICE"}, {"device_id", device}});
    ASSERT_TRUE(ws.wait_event("AUDIO_STREAM_CHANGED", 60s).is_object()) << output();
    // Two beats of the new stream: the old stream's meters are long gone.
    double from = -1.0;
    ASSERT_TRUE(playhead([&](double b) {
        if (from < 0.0) from = b;
        return b >= from + 2.0;
    }));
    EXPECT_TRUE(lead_sounds(10s)) << "the held note is silent after the rebuild\n" << output();
}

// Every passage the clips hold is heard from one clip: the heard ones (not
// muted) follow one another without a gap or an overlap from the earliest
// clip's start to the latest clip's end, and each muted clip lies under
// the active clip of its take group.
void expect_heard_once(const std::vector<TakeClip>& clips) {
    constexpr double kFrame = 1.5;
    std::string list;
    double first = 1e18;
    double last = -1e18;
    std::vector<const TakeClip*> heard;
    for (const TakeClip& c : clips) {
        list += "\n  " + std::to_string(c.start()) + "–" + std::to_string(c.end()) + (c.muted() ? " muted" : "") +
                (c.group().empty() ? "" : " in " + c.group().substr(0, 8));
        first = std::min(first, c.start_frame());
        last = std::max(last, c.end_frame());
        if (!c.muted()) heard.push_back(&c);
    }
    for (const TakeClip& c : clips) {
        if (!c.muted()) continue;
        bool under = false;
        for (const TakeClip* o : heard) {
            under = under || (!c.group().empty() && o->group() == c.group() && o->clip.value("take_active", false) &&
                              o->start_frame() <= c.start_frame() + kFrame && c.end_frame() <= o->end_frame() + kFrame);
        }
        EXPECT_TRUE(under) << "a muted clip at " << c.start() << " under no active clip of its group" << list;
    }
    std::sort(heard.begin(), heard.end(), [](const TakeClip* a, const TakeClip* b) { return a->start() < b->start(); });
    ASSERT_FALSE(heard.empty()) << list;
    EXPECT_NEAR(heard.front()->start_frame(), first, kFrame) << list;
    for (std::size_t k = 1; k < heard.size(); ++k) {
        EXPECT_NEAR(heard[k]->start_frame(), heard[k - 1]->end_frame(), kFrame) << list;
    }
    EXPECT_NEAR(heard.back()->end_frame(), last, kFrame) << list;
}

// Three passes of a loop, the last one partial: the parts over the loop's
// start are takes of one another with the newest active and the others
// muted; what only the earlier passes hold (the loop's end after the last
// pass stopped, the round trip before the loop's start) stays heard.
TEST_F(RecordingJackE2E, LoopPassesBecomeTakesWithTheNewestActive) {
    ws_->send_json({{"action", "SET_LOOPING"}, {"enabled", true}, {"loop_start_beats", 2.0}, {"loop_end_beats", 6.0}});
    const std::vector<TakeClip> clips = take([&] {
        for (int wrap = 0; wrap < 2; ++wrap) {
            ASSERT_TRUE(playhead([](double b) { return b >= 5.0; }));
            ASSERT_TRUE(playhead([](double b) { return b < 4.0; }));
        }
        ASSERT_TRUE(playhead([](double b) { return b >= 4.0; }));
    });
    // The first pass split in three (before the loop's start, under the
    // last pass, under the second), the second in two, the last whole.
    ASSERT_EQ(clips.size(), 6U) << output();
    const TakeClip& newest = clips.back();
    const std::string group = newest.group();
    EXPECT_FALSE(group.empty());
    EXPECT_TRUE(newest.clip.value("take_active", false));
    EXPECT_FALSE(newest.muted());
    EXPECT_NEAR(newest.start(), 2.0, 1e-4);
    std::size_t at_start = 0;
    for (std::size_t k = 0; k < clips.size(); ++k) {
        if (std::abs(clips[k].start() - 2.0) > 1e-4) continue;
        ++at_start;
        EXPECT_EQ(clips[k].group(), group) << k;
        EXPECT_EQ(clips[k].muted(), k + 1 != clips.size()) << k;
    }
    EXPECT_EQ(at_start, 3U);
    EXPECT_NEAR(clips.front().start(), 2.0 - latency_ms_ / 1000.0 * 2.0, 3e-4);
    EXPECT_FALSE(clips.front().muted());
    expect_heard_once(clips);
    EXPECT_NEAR(std::max_element(clips.begin(), clips.end(), [](const TakeClip& a, const TakeClip& b) {
                    return a.end() < b.end();
                })->end(),
                6.0, 2.0 / kFramesPerBeat);
    expect_parts_in_place(*musician_, clips, take_file_frames(1), round_trip_);
}

// A SEEK back into what the take holds: the first part is split where the
// second begins; before that it stays heard on its own, the rest joins the
// second part's take group, muted under it.
TEST_F(RecordingJackE2E, ASeekBackKeepsWhatOnlyTheOlderPartHoldsHeard) {
    const std::vector<TakeClip> clips = take_with_seek(6.0, 4.0, 8.0);
    ASSERT_EQ(clips.size(), 3U) << output();
    EXPECT_NEAR(clips[0].start(), 2.0 - latency_ms_ / 1000.0 * 2.0, 3e-4);
    EXPECT_NEAR(clips[0].end(), 4.0, 2.0 / kFramesPerBeat);
    EXPECT_FALSE(clips[0].muted());
    EXPECT_TRUE(clips[0].group().empty());
    EXPECT_NEAR(clips[1].start(), 4.0, 2.0 / kFramesPerBeat);
    EXPECT_TRUE(clips[1].muted());
    EXPECT_NEAR(clips[2].start(), 4.0, 0.002);
    EXPECT_FALSE(clips[2].muted());
    EXPECT_TRUE(clips[2].clip.value("take_active", false));
    EXPECT_FALSE(clips[1].group().empty());
    EXPECT_EQ(clips[1].group(), clips[2].group());
    // The first part's two clips play one asset from two offsets.
    EXPECT_EQ(clips[0].clip.value("asset_hash", ""), clips[1].clip.value("asset_hash", ""));
    expect_heard_once(clips);
    expect_parts_in_place(*musician_, clips, take_file_frames(1), round_trip_);
}

// A take started at beat 0 (three passes of a loop 0–2 and part of a
// fourth): what was captured before the transport rolled from 0 lies
// before the timeline and is left out, so the first pass lies in place
// like the others, from beat 0.
TEST_F(RecordingJackE2E, ATakeStartedAtBeatZeroLiesInPlace) {
    ws_->send_json({{"action", "SET_LOOPING"}, {"enabled", true}, {"loop_start_beats", 0.0}, {"loop_end_beats", 2.0}});
    // The stream opens with the input's arming, faded in and with its
    // start-up backlog in the capture ring; a take from beat 0 sent at once
    // would start inside both. This test is about where such a take lies,
    // so the stream plays a moment first, as it would for a musician.
    ws_->send_json({{"action", "PLAY"}});
    ASSERT_TRUE(playhead([](double b) { return b >= 0.5; }));
    ASSERT_NO_FATAL_FAILURE(stop_and_settle());
    const std::vector<TakeClip> clips = take(
        [&] {
            for (int wrap = 0; wrap < 3; ++wrap) {
                ASSERT_TRUE(playhead([](double b) { return b >= 1.5; }));
                ASSERT_TRUE(playhead([](double b) { return b < 1.0; }));
            }
            ASSERT_TRUE(playhead([](double b) { return b >= 1.0; }));
        },
        0.0);
    ASSERT_GE(clips.size(), 4U) << output();
    for (const TakeClip& c : clips) EXPECT_GE(c.start(), 0.0) << c.clip.dump();
    const TakeClip& first = clips.front();
    EXPECT_EQ(first.start(), 0.0);
    const double skipped = first.clip.value("source_offset_sec", 0.0) * 48000.0;
    EXPECT_NEAR(skipped, latency_ms_ * 48.0, 3.0) << first.clip.dump();
    expect_heard_once(clips);
    expect_parts_in_place(*musician_, clips, take_file_frames(last_take_no()) - static_cast<std::size_t>(std::llround(skipped)),
                          round_trip_);
}

// A take's window is what was played inside it: a punch take holds what
// was played from the punch-in to the punch-out and lies there, with or
// without a pre- and post-roll; a pre-rolled take starts at the record
// position, the pre-roll heard but not recorded.
TEST_F(RecordingJackE2E, APunchedOrPreRolledTakeHoldsWhatWasPlayedInsideItsWindow) {
    struct Row {
        const char* name;
        bool punch;
        double pre_roll;
        double post_roll;
        double start;
        std::optional<double> end;
    };
    const Row rows[] = {
        {"punch 4–6", true, 0.0, 0.0, 4.0, 6.0},
        {"punch 4–6 with a pre- and post-roll of 1", true, 1.0, 1.0, 4.0, 6.0},
        {"a pre-roll of 1 without punch", false, 1.0, 0.0, 2.0, std::nullopt},
    };
    constexpr double kFrames2 = 2.0 / kFramesPerBeat;
    for (const Row& row : rows) {
        ws_->send_json({{"action", "SET_PUNCH"}, {"enabled", row.punch}, {"in", 4.0}, {"out", 6.0},
                        {"lock_to_locators", false}});
        ws_->send_json({{"action", "SET_PRE_ROLL"}, {"beats", row.pre_roll}});
        ws_->send_json({{"action", "SET_POST_ROLL"}, {"beats", row.post_roll}});
        std::vector<TakeClip> clips;
        if (row.punch) {
            // The punch-out ends the take and, after the post-roll, stops
            // the transport (the seek's own announcement says "stopped"
            // too, before the recording).
            begin_take(2.0);
            bool added = false;
            bool recording = false;
            bool stopped = false;
            const Json last = ws_->wait(
                [&](const Json& e) {
                    const std::string name = e.value("event", "");
                    added = added || (name == "CLIP_ADDED" && e["clip"].value("track_id", "") == "vox");
                    if (name == "TRANSPORT_CHANGED") {
                        const std::string status = e["state"].value("status", "");
                        recording = recording || status == "recording";
                        stopped = stopped || (recording && status == "stopped");
                    }
                    return added && stopped;
                },
                60s);
            ASSERT_TRUE(last.is_object()) << row.name << ": clip " << added << ", stopped " << stopped << "\n"
                                          << output();
            clips = new_clips();
        } else {
            // Past the pre-roll first: the playheads the last take sent
            // as it stopped near 7 may still be on their way.
            clips = take([&] {
                ASSERT_TRUE(playhead([](double b) { return b < 4.0; }));
                ASSERT_TRUE(playhead([](double b) { return b >= 5.0; }));
            });
        }
        ASSERT_EQ(clips.size(), 1U) << row.name << "\n" << output();
        const TakeClip& c = clips.front();
        EXPECT_NEAR(c.start(), row.start, kFrames2) << row.name;
        if (row.end) {
            EXPECT_NEAR(c.end(), *row.end, kFrames2) << row.name;
        }
        const Placement p = placement_of(*musician_, c, round_trip_);
        ASSERT_GT(p.offsets.size(), 100U) << row.name << ": " << p.unheard << " unheard; " << p.first_unheard;
        EXPECT_EQ(p.unrendered, 0U) << row.name << p.misplaced;
        EXPECT_LE(p.unheard * 10, p.offsets.size()) << row.name;
        EXPECT_LE(p.worst(), kRoundTripBound) << row.name << ": median offset " << p.median() << p.misplaced;
    }
}

// Exports what `clips` cover (the newest take's) and checks that the mix's
// right channel (the recording track's side) plays, frame by frame, what
// the heard clips of `session` (every take of the test, muted ones silent)
// hold there: no stretch silent, none doubled. Frames near a heard clip's
// edge, where the players ramp, are left out.
void expect_export_plays_each_passage_once(TakesClient& ws, const std::filesystem::path& root,
                                           const std::vector<TakeClip>& clips, const std::vector<TakeClip>& session,
                                           std::uint32_t request_id,
                                           const std::function<void(const std::vector<Json>&)>& await_stop) {
    ASSERT_FALSE(clips.empty());
    constexpr double kEdgeFrames = 200.0;
    double first = 1e18;
    double last = -1e18;
    for (const TakeClip& c : clips) {
        first = std::min(first, c.start_frame());
        last = std::max(last, c.end_frame());
    }
    std::vector<const TakeClip*> heard;
    for (const TakeClip& c : session) {
        if (!c.muted()) heard.push_back(&c);
    }
    // From a whole frame (120 bpm): export frame i is timeline frame from + i.
    const double from = std::ceil(first);
    const auto path = root / ("passages-" + std::to_string(request_id) + ".wav");
    ws.send_json({{"action", "EXPORT_MIX"},
                  {"path", path.string()},
                  {"start_beats", from / 24000.0},
                  {"end_beats", last / 24000.0},
                  {"bit_depth", 32},
                  {"request_id", request_id}});
    std::vector<Json> passed;
    const Json done = ws.wait(
        [&](const Json& e) {
            const std::string name = e.value("event", "");
            return (name == "EXPORT_DONE" || name == "EXPORT_FAILED") && e.value("request_id", 0U) == request_id;
        },
        120s, &passed);
    ASSERT_TRUE(done.is_object());
    ASSERT_EQ(done.value("event", ""), "EXPORT_DONE") << done.dump();
    await_stop(passed);
    std::ifstream in(path, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::int64_t> right = counters_of_wav(body, 1);
    ASSERT_GT(right.size(), 1000U);
    std::size_t silent = 0;
    std::size_t wrong = 0;
    std::size_t judged = 0;
    std::size_t runs = 0;
    bool last_off = false;
    std::string stretches;
    for (std::size_t i = 0; i < right.size(); ++i) {
        const double t = from + static_cast<double>(i);
        std::int64_t want = 0;
        bool near_edge = false;
        const TakeClip* at = nullptr;
        for (const TakeClip* c : heard) {
            near_edge = near_edge || std::abs(t - c->start_frame()) < kEdgeFrames || std::abs(t - c->end_frame()) < kEdgeFrames;
            if (t < c->start_frame() || t >= c->end_frame()) continue;
            const auto k = static_cast<std::size_t>(std::llround(t - c->start_frame()));
            if (k < c->counters.size()) want += c->counters[k];
            at = c;
        }
        if (near_edge || at == nullptr) continue;
        ++judged;
        if (right[i] == 0 && want != 0) ++silent;
        const bool off = std::abs(right[i] - want) > 2;
        // The stretches out of place, each by its first frame and length.
        if (off && !last_off && runs++ < 12) {
            stretches += "\n  from export frame " + std::to_string(i) + " (timeline beat " +
                         std::to_string(at->map.beats_at(t / 48000.0)) + "): plays " + std::to_string(right[i]) +
                         ", the heard clips hold " + std::to_string(want);
        }
        if (off) ++wrong;
        if (!off && last_off && runs <= 12) stretches += " … to " + std::to_string(i);
        last_off = off;
    }
    EXPECT_GT(judged, right.size() * 8 / 10);
    EXPECT_EQ(silent, 0U) << stretches;
    EXPECT_LE(wrong, heard.size()) << stretches;
}

// Every passage a take captured is heard once, whatever the timing: three
// wraps of a loop with the take's start between two frames (a compensation
// of a fraction of a frame more), and a punched take with a SEEK back into
// it. Each stretch of the timeline has one heard clip, its newest part's,
// and an export plays each passage once.
TEST_F(RecordingJackE2E, EveryPassageALoopedOrSeekedTakeCapturedIsHeardOnce) {
    struct Row {
        const char* name;
        bool loop;
        bool punch;
        double from;
        double latency_offset_ms;
    };
    const Row rows[] = {
        {"a loop 2–4 over three wraps", true, false, 2.0, 0.3},
        {"a punch 1–8 with a SEEK back to 2", false, true, 1.0, 0.0},
    };
    std::vector<TakeClip> session;  // every take's clips
    ASSERT_NO_FATAL_FAILURE(play_a_moment());
    for (const Row& row : rows) {
        ws_->send_json({{"action", "SET_LOOPING"}, {"enabled", row.loop}, {"loop_start_beats", 2.0}, {"loop_end_beats", 4.0}});
        ws_->send_json({{"action", "SET_PUNCH"}, {"enabled", row.punch}, {"in", 1.0}, {"out", 8.0},
                        {"lock_to_locators", false}});
        const std::vector<TakeClip> clips = take(
            [&] {
                if (row.loop) {
                    for (int wrap = 0; wrap < 3; ++wrap) {
                        ASSERT_TRUE(playhead([](double b) { return b >= 3.5; }));
                        ASSERT_TRUE(playhead([](double b) { return b < 3.0; }));
                    }
                    ASSERT_TRUE(playhead([](double b) { return b >= 2.5; }));
                } else {
                    ASSERT_TRUE(playhead([](double b) { return b >= 5.95; }));
                    ws_->send_json({{"action", "SEEK"}, {"position_beats", 2.0}});
                    ASSERT_TRUE(playhead([](double b) { return b < 3.0; }));
                    ASSERT_TRUE(playhead([](double b) { return b >= 4.5; }));
                }
            },
            row.from, row.latency_offset_ms);
        ASSERT_GE(clips.size(), row.loop ? 4U : 2U) << row.name << "\n" << output();
        {
            SCOPED_TRACE(row.name);
            expect_heard_once(clips);
            expect_parts_in_place(*musician_, clips, asset_frames_of(clips), round_trip_);
        }
        session.insert(session.end(), clips.begin(), clips.end());
    }
    // One export over both takes: every passage from one heard clip.
    ws_->send_json({{"action", "SET_LOOPING"}, {"enabled", false}, {"loop_start_beats", 2.0}, {"loop_end_beats", 4.0}});
    ws_->send_json({{"action", "SET_PUNCH"}, {"enabled", false}, {"in", 1.0}, {"out", 8.0}, {"lock_to_locators", false}});
    expect_export_plays_each_passage_once(*ws_, root_, session, session, 20,
                                          [&](const std::vector<Json>& passed) { await_stopped(2, passed); });
}

// The fixture at other periods.
class RecordingJackPeriods : public RecordingJackE2E, public ::testing::WithParamInterface<std::uint32_t> {
  protected:
    RecordingJackPeriods() : RecordingJackE2E(GetParam()) {}
};

// A take under a tempo map: compensated by the round trip's seconds where
// they fall, placed where the map plays it and as long, so every captured
// frame lies where it was played and the clip holds the whole take.
TEST_P(RecordingJackPeriods, ATakeUnderATempoMapLiesWhereItWasPlayedAndHoldsAllItCaptured) {
    struct Row {
        const char* name;
        TestMap map;
    };
    const Row rows[] = {
        {"240 bpm from beat 0", {{{0.0, 240.0, false}}}},
        {"60 bpm from beat 0", {{{0.0, 60.0, false}}}},
        {"a ramp 120 to 240 over beats 0–8", {{{0.0, 120.0, true}, {8.0, 240.0, false}}}},
    };
    ASSERT_NO_FATAL_FAILURE(play_a_moment());
    for (const Row& row : rows) {
        ws_->send_json({{"action", "SET_TEMPO_MAP"}, {"points", row.map.json()}});
        ASSERT_TRUE(ws_->wait_event("TEMPO_MAP_CHANGED").is_object()) << row.name;
        map_ = row.map;
        const double until = map_.beats_at(map_.secs_of(2.0) + 1.5);
        const std::vector<TakeClip> clips = take([&] { ASSERT_TRUE(playhead([&](double b) { return b >= until; })); });
        ASSERT_EQ(clips.size(), 1U) << row.name << "\n" << output();
        const TakeClip& c = clips.front();
        // It starts the logged compensation before beat 2, in seconds.
        EXPECT_NEAR(c.start_frame(), map_.frame_of(2.0) - latency_ms_ * 48.0, 2.0) << row.name;
        // Every frame captured is on the timeline, and nothing more.
        EXPECT_EQ(c.counters.size(), c.asset_frames) << row.name;
        const Placement p = placement_of(*musician_, c, round_trip_);
        ASSERT_GT(p.offsets.size(), 100U) << row.name << ": " << p.unheard << " unheard; " << p.first_unheard;
        EXPECT_EQ(p.unrendered, 0U) << row.name << p.misplaced;
        EXPECT_LE(p.unheard * 10, p.offsets.size()) << row.name;
        EXPECT_LE(p.worst(), kRoundTripBound) << row.name << ": median offset " << p.median() << p.misplaced;
    }
}

// A loop of one beat from 0 over four wraps, stopped in the fifth pass: its
// wraps fall anywhere in a device block (early in one too), and every pass
// lies where it was played.
TEST_P(RecordingJackPeriods, EveryPassOfALoopedTakeLiesInPlace) {
    ws_->send_json({{"action", "SET_LOOPING"}, {"enabled", true}, {"loop_start_beats", 0.0}, {"loop_end_beats", 1.0}});
    ASSERT_NO_FATAL_FAILURE(play_a_moment());
    const std::vector<TakeClip> clips = take(
        [&] {
            for (int wrap = 0; wrap < 4; ++wrap) {
                ASSERT_TRUE(playhead([](double b) { return b >= 0.7; }));
                ASSERT_TRUE(playhead([](double b) { return b < 0.3; }));
            }
            ASSERT_TRUE(playhead([](double b) { return b >= 0.6; }));
        },
        0.0);
    ASSERT_GE(clips.size(), 5U) << output();
    const double skipped = clips.front().clip.value("source_offset_sec", 0.0) * 48000.0;
    expect_heard_once(clips);
    expect_parts_in_place(*musician_, clips,
                          asset_frames_of(clips) - static_cast<std::size_t>(std::llround(skipped)), round_trip_);
}

INSTANTIATE_TEST_SUITE_P(Periods, RecordingJackPeriods, ::testing::Values(256U, 1024U),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                             return "period" + std::to_string(info.param);
                         });

}  // namespace recording_jack_e2e
}  // namespace kv::e2e
