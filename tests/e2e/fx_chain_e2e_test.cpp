// Effect chains judged from outside: material uploaded and placed as a clip,
// effect commands sent, the mix exported as 32-bit float and measured. Each
// wait takes the event it wants and lets others pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

// One side per vector, at the same index for the same frame. The code that reads a pair takes its
// length from `l`, so `r` must be at least as long.
struct Signal {
    std::vector<float> l;
    std::vector<float> r;
};

// The side functions receive time in seconds, not a frame index. The frame count is cut down to a
// whole number, and both sides are filled in the same pass, so they come out equally long.
Signal make_signal(double seconds, const std::function<float(double)>& left,
                   const std::function<float(double)>& right) {
    Signal s;
    const auto n = static_cast<std::size_t>(seconds * kRate);
    for (std::size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) / kRate;
        s.l.push_back(left(t));
        s.r.push_back(right(t));
    }
    return s;
}

// The phase is worked out in double and only the finished sample is narrowed to float, so rounding
// does not build up late in a long signal.
float cosine(double hz, double amp, double t) { return static_cast<float>(amp * std::cos(2.0 * std::numbers::pi * hz * t)); }

// Weaves the two sides into left, right, left, right order before the upload. The loop runs over
// the length of `l` and reads `r` at the same index.
void fx_chain_upload(Client& ws, const std::string& hash, const Signal& s) {
    std::vector<float> inter;
    inter.reserve(2 * s.l.size());
    for (std::size_t k = 0; k < s.l.size(); ++k) {
        inter.push_back(s.l[k]);
        inter.push_back(s.r[k]);
    }
    upload(ws, hash, inter);
}

// Mean square over [from_s, to_s) in dB re 1, so a sine of amplitude 0.563 reads -8.0 dB: -5.0 for
// its peak and -3.0 for peak to RMS. The end is clamped to the signal but the start is not, so
// from_s must lie inside it. A window of pure zeros gives minus infinity.
double rms_db(const std::vector<float>& x, double from_s, double to_s) {
    const auto a = static_cast<std::size_t>(from_s * kRate);
    const auto b = std::min(x.size(), static_cast<std::size_t>(to_s * kRate));
    double sum = 0.0;
    for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(x[i]) * x[i];
    return 10.0 * std::log10(sum / static_cast<double>(b - a));
}

// Level of one frequency over [from, to), dB re 1.
double tone_db(const std::vector<float>& x, double hz, double from_s, double to_s) {
    // Correlates the window with a cosine and a sine at `hz` and scales by 2/N, so a tone of
    // amplitude 0.1 reads -20 dB whatever its phase. The window should hold whole periods of every
    // tone present: over one second, tones at whole hertz do not leak into each other's reading.
    const auto a = static_cast<std::size_t>(from_s * kRate);
    const auto b = std::min(x.size(), static_cast<std::size_t>(to_s * kRate));
    double re = 0.0, im = 0.0;
    for (std::size_t i = a; i < b; ++i) {
        const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate;
        re += x[i] * std::cos(w);
        im -= x[i] * std::sin(w);
    }
    return 20.0 * std::log10(2.0 * std::hypot(re, im) / static_cast<double>(b - a));
}

// The summed response in dB of a bell (cookbook peaking filter) at f.
double bell_db(double f0, double gain_db, double q, double f) {
    // The gain is divided by 40, not 20, because `a` enters the numerator and the denominator. At
    // the centre frequency their ratio is a squared: 6 dB gives a = 1.413 and a ratio of 1.995,
    // which is 6 dB again.
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w0 = 2.0 * std::numbers::pi * f0 / kRate;
    const double al = std::sin(w0) / (2.0 * q);
    const double b0 = 1 + al * a, b1 = -2 * std::cos(w0), b2 = 1 - al * a;
    const double a0 = 1 + al / a, a1 = -2 * std::cos(w0), a2 = 1 - al / a;
    const double w = 2.0 * std::numbers::pi * f / kRate;
    // Magnitude of c0 + c1 z^-1 + c2 z^-2 on the unit circle at angle w. Since only the ratio of
    // two such magnitudes is used, the coefficients need no division by a0 first.
    auto mag = [&](double c0, double c1, double c2) {
        const double re = c0 + c1 * std::cos(w) + c2 * std::cos(2 * w);
        const double im = -c1 * std::sin(w) - c2 * std::sin(2 * w);
        return std::hypot(re, im);
    };
    return 20.0 * std::log10(mag(b0, b1, b2) / mag(a0, a1, a2));
}

// The helpers take seconds and turn them into beats with a factor of 2, which is right at 120 bpm
// only. Two seconds of material become a clip of 4 beats, and an export of 2 seconds covers beats
// 0 to 4. Another tempo would shift every measuring window in these tests.
class FxChainE2E : public EngineTest {
  protected:
    // A track "trk-a" playing `s` from beat 0, the output claimed.
    void track_with(Client& ws, const std::string& hash, const Signal& s, const std::string& id = "trk-a") {
        fx_chain_upload(ws, hash, s);
        add_track(ws, id);
        add_clip(ws, id, hash, 0.0, static_cast<double>(s.l.size()) / kRate * 2.0);
    }

    // Seconds [0, secs) of the mix at 120 bpm, split into its channels.
    std::optional<Signal> export_signal(Client& ws, double secs, std::uint32_t request_id) {
        // A failed export passes through as nullopt, so each caller asserts has_value() before
        // measuring. The tests give every export on a connection its own request id.
        const auto wav = export_mix(ws, 0.0, secs * 2.0, request_id);
        if (!wav) return std::nullopt;
        return Signal{wav->channel(0), wav->channel(1)};
    }

    // The first METERS row of `track` whose block `key` satisfies `pred`.
    static Json wait_meter(Client& ws, const std::string& track, const std::string& key,
                           const std::function<bool(const Json&)>& pred, std::chrono::seconds limit) {
        // Returns the whole METERS event, not the matching row, so callers search its tracks again
        // by id. They detect a wait that ran out by is_object() being false.
        return ws.wait(
            [&](const Json& e) {
                if (e.value("event", "") != "METERS") return false;
                for (const Json& row : e["tracks"]) {
                    // The key must be present and hold an array before `pred` sees it, because the
                    // predicates index into it directly.
                    if (row.value("track_id", "") == track && row.contains(key) && row[key].is_array() &&
                        pred(row[key])) {
                        return true;
                    }
                }
                return false;
            },
            limit);
    }
};

// An array of one-key objects, so the settings go out in the order written. With the knee at 0 the
// gain curve is two straight lines: a level 12 dB above the -20 dB threshold leaves 3 dB above it
// at ratio 4, a reduction of 9 dB.
const Json kCompOn = Json::array({Json{{"comp.on", 1}}, Json{{"comp.threshold", -20}}, Json{{"comp.ratio", 4}},
                                  Json{{"comp.knee", 0}}, Json{{"comp.detector", 1}}, Json{{"comp.attack", 0.005}},
                                  Json{{"comp.release", 0.05}}});

// Sends one command per setting and waits for no event. The export request that follows goes out
// behind them on the same connection.
void set_comp(Client& ws, const std::string& track) {
    for (const Json& kv : kCompOn) {
        for (const auto& [key, value] : kv.items()) {
            ws.send_json({{"action", "SET_TRACK_FX_PARAM"}, {"track_id", track}, {"key", key}, {"value", value}});
        }
    }
}

// Cosine on the left and sine on the right at one amplitude: their squares add up to the same
// value at every sample, so the mean power of the two sides is a steady -8.0 dB without ripple.
// The compressor figures in these tests are worked out from that level.
Signal quadrature(double seconds) {
    return make_signal(
        seconds, [](double t) { return cosine(1000.0, 0.5630, t); },
        [](double t) { return static_cast<float>(0.5630 * std::sin(2.0 * std::numbers::pi * 1000.0 * t)); });
}

// Each tone goes in at 0.1, or -20 dB, and their sum peaks at 0.3 at most, which leaves headroom
// for the 6 dB lift. The window from 0.5 to 1.5 s keeps clear of the clip's edges and of the
// filter settling.
TEST_F(FxChainE2E, TrackBellShapesEachToneByItsResponse) {
    Client ws;
    const auto three = [](double t) {
        return cosine(100.0, 0.1, t) + cosine(1000.0, 0.1, t) + cosine(8000.0, 0.1, t);
    };
    track_with(ws, "fx-three", make_signal(2.0, three, three));
    claim_output(ws);
    ws.send_json(Json::parse(R"({"action":"SET_TRACK_FX_LIVE","track_id":"trk-a","params":{"eq":{"on":true,)"
                             R"("bands":[{"type":"bell","freq":1000,"gain":6,"q":1}]}}})"));
    const auto out = export_signal(ws, 2.0, 1);
    ASSERT_TRUE(out.has_value());
    // The bell should bring 1000 Hz to about -14 dB and leave 100 and 8000 Hz within 0.1 dB of
    // -20, so a plain gain change in place of a bell would fail here.
    for (const double f : {100.0, 1000.0, 8000.0}) {
        const double want = 20.0 * std::log10(0.1) + bell_db(1000.0, 6.0, 1.0, f);
        EXPECT_NEAR(tone_db(out->l, f, 0.5, 1.5), want, 0.1) << f;
        EXPECT_NEAR(tone_db(out->r, f, 0.5, 1.5), want, 0.1) << f;
    }
    // Checks the reference formula itself at the centre, where the answer is known exactly.
    EXPECT_NEAR(bell_db(1000.0, 6.0, 1.0, 1000.0), 6.0, 1e-9);
    // Nothing else: harmonics and products stay below -80 dB re 0.1.
    for (const double f : {200.0, 300.0, 900.0, 2000.0, 3000.0, 7000.0, 9000.0, 16000.0}) {
        EXPECT_LT(tone_db(out->l, f, 0.5, 1.5), 20.0 * std::log10(0.1) - 80.0) << f;
    }
}

// The input sits at -8 dB, 12 above the threshold. Ratio 4 lets 3 of those through, so the export
// should read -20 + 3 = -17 dB and the meter 12 - 3 = 9 dB of reduction.
TEST_F(FxChainE2E, CompressorHoldsTheLevelAndReportsItsReductionWhilePlaying) {
    Client ws;
    track_with(ws, "fx-quad", quadrature(2.0));
    claim_output(ws);
    set_comp(ws, "trk-a");
    const auto out = export_signal(ws, 2.0, 2);
    ASSERT_TRUE(out.has_value());
    EXPECT_NEAR(rms_db(out->l, 0.5, 1.5), -17.0, 0.1);
    EXPECT_NEAR(rms_db(out->r, 0.5, 1.5), -17.0, 0.1);

    // The export leaves the playhead at its end, past the clip: playing from
    // there is silence and the reduction falls back to 0.
    ws.send_json({{"action", "SEEK"}, {"position_beats", 0}});
    ws.send_json({{"action", "PLAY"}});
    // Keeps the latest reduction read, for the failure message. Still -1 after a timeout can mean
    // that no row of the expected size came.
    double last = -1.0;
    const Json row = wait_meter(
        ws, "trk-a", "fx_gr",
        [&](const Json& gr) {
            // The size is checked before entry 1 is read, which also pins the array's length at
            // 43.
            if (gr.size() != 43) return false;
            last = gr[1].get<double>();
            return std::abs(last - 9.0) < 0.1;
        },
        10s);
    ASSERT_TRUE(row.is_object()) << "fx_gr[1] never read 9 dB; last " << last;
    // With only the compressor on, the other 42 entries must read exactly -1, which tells them
    // from a running effect that reduces by 0 dB.
    for (const Json& r : row["tracks"]) {
        if (r.value("track_id", "") != "trk-a") continue;
        for (std::size_t k = 0; k < 43; ++k) {
            if (k != 1) {
                EXPECT_EQ(r["fx_gr"][k], -1.0) << k;
            }
        }
    }
}

// A side signal (L = -R) through a +12 dB EQ routed around the whole kind:
// mid only and a mix of 0 give the plain export sample for sample, side only
// lifts it by the bell's gain. The reference is the plain export (no
// effect), not the uploaded samples: the clip's 3 ms edge fades change its
// first and last 144 frames by up to the full amplitude.
TEST_F(FxChainE2E, KindRoutingActsOnItsPartOnly) {
    Client ws;
    // With L = -R the mid, L + R, is zero at every sample and the whole signal is side. An EQ on
    // the mid has nothing to act on, and one on the side lifts both channels alike.
    const Signal side = make_signal(
        2.0, [](double t) { return cosine(1000.0, 0.2, t); }, [](double t) { return -cosine(1000.0, 0.2, t); });
    track_with(ws, "fx-side", side);
    claim_output(ws);
    const auto plain = export_signal(ws, 2.0, 20);
    ASSERT_TRUE(plain.has_value());
    struct Case {
        const char* meta;
        double gain_db;  // NaN: sample-identical to the plain export
    };
    // NaN marks the cases that must match exactly. It compares unequal even to itself, so the
    // branch below has to use isnan().
    const double identical = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {{R"({"eq":{"ms":"mid"}})", identical},
                          {R"({"eq":{"ms":"side"}})", 12.0},
                          {R"({"eq":{"mix":0}})", identical}};
    std::uint32_t request = 21;
    for (const Case& c : cases) {
        // The band names neither type nor q and relies on the engine's defaults. A lift of 12 dB
        // takes the 0.2 tone to about 0.8, still below full scale.
        Json params = Json::parse(R"({"eqOn":true,"eq":{"on":true,"bands":[{"freq":1000,"gain":12}]}})");
        params["slotMeta"] = Json::parse(c.meta);
        ws.send_json({{"action", "SET_TRACK_FX"}, {"track_id", "trk-a"}, {"params", params}});
        // Takes this pass's event off the stream, so the next pass cannot mistake it for its own.
        ASSERT_TRUE(ws.wait_event("TRACK_FX_CHANGED").is_object()) << c.meta;
        const auto out = export_signal(ws, 2.0, request++);
        ASSERT_TRUE(out.has_value()) << c.meta;
        if (std::isnan(c.gain_db)) {
            EXPECT_EQ(out->l, plain->l) << c.meta;
            EXPECT_EQ(out->r, plain->r) << c.meta;
        } else {
            EXPECT_NEAR(rms_db(out->l, 0.5, 1.5) - rms_db(plain->l, 0.5, 1.5), c.gain_db, 0.1) << c.meta;
            EXPECT_NEAR(rms_db(out->r, 0.5, 1.5) - rms_db(plain->r, 0.5, 1.5), c.gain_db, 0.1) << c.meta;
        }
    }
}

// The trim needs time to settle, so only the last exported second is measured. The material runs a
// second longer than the export, which keeps the clip's closing fade out of the window and lets
// the generated input serve as the reference.
TEST_F(FxChainE2E, GainMatchTrimsAQuieterKindBackToItsInputLevel) {
    Client ws;
    const Signal in = make_signal(
        9.0, [](double t) { return cosine(1000.0, 0.3, t); }, [](double t) { return cosine(1000.0, 0.3, t); });
    track_with(ws, "fx-match", in);
    claim_output(ws);
    ws.send_json(Json::parse(R"({"action":"SET_TRACK_FX","track_id":"trk-a","params":{"gainOn":true,"gainDb":-12,)"
                             R"("autoGainStages":["gain"]}})"));
    ASSERT_TRUE(ws.wait_event("TRACK_FX_CHANGED").is_object());
    const auto out = export_signal(ws, 8.0, 6);
    ASSERT_TRUE(out.has_value());
    EXPECT_NEAR(rms_db(out->l, 7.0, 8.0), rms_db(in.l, 7.0, 8.0), 0.5);
    ws.send_json({{"action", "PLAY"}});
    // A stage at -12 dB needs a trim of +12 dB to return to its input level, and entry 34 must
    // come within 0.5 dB of that.
    const Json row = wait_meter(
        ws, "trk-a", "ag_trim",
        [](const Json& ag) { return ag.size() == 38 && std::abs(ag[34].get<double>() - 12.0) < 0.5; }, 20s);
    ASSERT_TRUE(row.is_object()) << "ag_trim[34] never reached 12 dB";
    // Only the gain stage is listed for matching, so the other 37 entries must hold exactly 999.
    for (const Json& r : row["tracks"]) {
        if (r.value("track_id", "") != "trk-a") continue;
        for (std::size_t k = 0; k < 38; ++k) {
            if (k != 34) {
                EXPECT_EQ(r["ag_trim"][k], 999.0) << k;
            }
        }
    }
}

TEST_F(FxChainE2E, MasterChainActsOnceSwitchedOnAndItsDocumentMerges) {
    Client ws;
    const Signal s = make_signal(
        2.0, [](double t) { return cosine(1000.0, 0.1, t); }, [](double t) { return cosine(1000.0, 0.1, t); });
    track_with(ws, "fx-master", s);
    claim_output(ws);
    const auto plain = export_signal(ws, 2.0, 7);
    ASSERT_TRUE(plain.has_value());
    // The stored state has its own "on" set to true and still must not be heard. Only the eq.on
    // parameter sent after the next export brings it in.
    ws.send_json(Json::parse(R"({"action":"SET_EQ_STATE","eq":{"on":true,"bands":[{"freq":1000,"gain":6}]}})"));
    const auto stored = export_signal(ws, 2.0, 8);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->l, plain->l) << "an EQ state alone does not switch the master EQ on";
    ws.send_json(Json::parse(R"({"action":"SET_FX_PARAM","key":"eq.on","value":1})"));
    const auto bell = export_signal(ws, 2.0, 9);
    ASSERT_TRUE(bell.has_value());
    EXPECT_NEAR(rms_db(bell->l, 0.5, 1.5) - rms_db(plain->l, 0.5, 1.5), 6.0, 0.1);

    // This event is awaited before the second command goes out, so the later wait picks up the
    // second document and not the first.
    ws.send_json(Json::parse(R"({"action":"SET_MASTER_FX","params":{"compOn":false}})"));
    ASSERT_TRUE(ws.wait_event("MASTER_FX_CHANGED").is_object());
    ws.send_json(Json::parse(R"({"action":"SET_MASTER_FX","params":{"gainDb":-3}})"));
    const Json second = ws.wait_event("MASTER_FX_CHANGED");
    ASSERT_TRUE(second.is_object());
    // The comparison is exact: the key from the first command survives the second, and nothing
    // from the EQ commands above shows up in these params.
    EXPECT_EQ(second["params"], Json::parse(R"({"compOn":false,"gainDb":-3})"));
}

// A new stream starts with empty chains; the engine mounts them again at
// the new rate, with no effect command from the client.
TEST_F(FxChainE2E, ChainsComeBackAfterAStreamRebuildRemoveAndDuplicate) {
    // Every export in this test should read -11 dB: the track's compressor holds -17 and the
    // master EQ then adds 6. The order shows in the figure, since a 6 dB lift ahead of the
    // compressor would give -2 dB in and -15.5 dB out.
    Client ws;
    track_with(ws, "fx-quad-2", quadrature(2.0));
    claim_output(ws);
    set_comp(ws, "trk-a");
    ws.send_json(Json::parse(R"({"action":"SET_EQ_STATE","eq":{"on":true,"bands":[{"freq":1000,"gain":6}]}})"));
    ws.send_json(Json::parse(R"({"action":"SET_FX_PARAM","key":"eq.on","value":1})"));
    const auto before = export_signal(ws, 2.0, 10);
    ASSERT_TRUE(before.has_value());
    EXPECT_NEAR(rms_db(before->l, 0.5, 1.5), -17.0 + 6.0, 0.1);

    ws.send_json({{"action", "SET_BUFFER_SIZE"}, {"buffer_size", 128}});
    // Waits for the event that carries the new size, so the next export is sent only after the
    // stream has changed.
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "AUDIO_STREAM_CHANGED" && e.value("buffer_size", 0U) == 128U;
                  }).is_object());
    const auto after = export_signal(ws, 2.0, 11);
    ASSERT_TRUE(after.has_value());
    EXPECT_NEAR(rms_db(after->l, 0.5, 1.5), -17.0 + 6.0, 0.1) << "after the stream rebuild";

    ws.send_json({{"action", "DUPLICATE_TRACK"}, {"track_id", "trk-a"}, {"new_track_id", "trk-b"}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRACK_ADDED" && e["track"].value("id", "") == "trk-b";
                  }).is_object());
    // The original has to go before the export. Two equal tracks would sum 6 dB higher and read -5
    // dB, hiding whether the copy has a chain of its own.
    ws.send_json({{"action", "REMOVE_TRACK"}, {"track_id", "trk-a"}});
    ASSERT_TRUE(ws.wait_event("TRACK_REMOVED").is_object());
    const auto copy = export_signal(ws, 2.0, 12);
    ASSERT_TRUE(copy.has_value());
    EXPECT_NEAR(rms_db(copy->l, 0.5, 1.5), -17.0 + 6.0, 0.1) << "the duplicate plays its own chain";

    // The removed id comes back as a new track; one edit mounts its chain.
    add_track(ws, "trk-a");
    // The clip refers to the material by the hash uploaded at the start, so nothing is uploaded
    // again.
    add_clip(ws, "trk-a", "fx-quad-2", 0.0, 4.0);
    ws.send_json({{"action", "REMOVE_TRACK"}, {"track_id", "trk-b"}});
    ASSERT_TRUE(ws.wait_event("TRACK_REMOVED").is_object());
    // Only the switch is sent for the new track, yet the expected level still takes 9 dB of
    // reduction. The threshold and ratio must therefore be in force without being sent again.
    ws.send_json({{"action", "SET_TRACK_FX_PARAM"}, {"track_id", "trk-a"}, {"key", "comp.on"}, {"value", 1}});
    const auto again = export_signal(ws, 2.0, 13);
    ASSERT_TRUE(again.has_value());
    EXPECT_NEAR(rms_db(again->l, 0.5, 1.5), -17.0 + 6.0, 0.1) << "a re-added track gets a whole chain";
}

}  // namespace
}  // namespace kv::e2e
