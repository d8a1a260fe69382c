// SET_MONITOR_CORRECTION from outside: a measured room sent as a command is
// designed and reported to every client in MONITOR_CORRECTION_STATE, with
// the same curves as the design run in-process; a stored room serves later
// requests; refusals arrive as "error"; only the newest request reports; a
// design of a room whose sender left reports nothing.
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acoustics/correction/monitor_design.hpp"
#include "acoustics/correction/target_curve.hpp"
#include "acoustics/correction/golden_room.hpp"
#include "core/util/base64.hpp"
#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

// The raw bytes of the floats are encoded, four per sample in the machine's own byte order. Bit
// patterns go over unchanged, so NaN and infinity can be sent this way although JSON numbers have
// no form for them; the refusals test relies on that.
std::string ir_base64(const std::vector<float>& ir) {
    std::vector<std::uint8_t> bytes(ir.size() * sizeof(float));
    std::memcpy(bytes.data(), ir.data(), bytes.size());
    return core::encode_base64(bytes);
}

// A measurement that has no value is left out of the object instead of being sent as null, so the
// engine sees the same gaps as the in-process profile.
Json channel_json(const core::RoomChannelProfile& ch) {
    Json j = {{"ir", ir_base64(ch.ir)}, {"originSamples", ch.origin_samples}};
    if (ch.arrival_s) j["arrivalS"] = *ch.arrival_s;
    if (ch.level_db) j["levelDb"] = *ch.level_db;
    if (ch.usable_low_hz) j["usableLowHz"] = *ch.usable_low_hz;
    if (ch.rolloff_db_per_oct) j["rolloffDbPerOct"] = *ch.rolloff_db_per_oct;
    return j;
}

// Only Estimated is written as "estimated"; whatever other timing the profile has goes out as
// "sample-accurate".
Json profile_json(const core::RoomProfile& p) {
    return {{"schema", p.schema},
            {"id", p.id},
            {"name", p.name},
            {"sampleRate", p.sample_rate},
            {"timing", p.timing == core::RoomTiming::Estimated ? "estimated" : "sample-accurate"},
            {"channels", {{"L", channel_json(p.channels.left)}, {"R", channel_json(p.channels.right)}}}};
}

// The latency budget is "low" unless the caller overwrites the key afterwards, as the last test
// does.
Json settings_json(bool enabled, const char* mode = "linear-phase", double amount = 1.0) {
    return {{"enabled", enabled}, {"mode", mode}, {"amount", amount}, {"latencyBudget", "low"}};
}

// A null argument leaves its key out altogether. With settings alone the request means "use the
// room you already hold"; with only an id it names the room it expects to be held.
Json request(const Json& settings, const Json& profile = nullptr, const Json& profile_id = nullptr) {
    Json r = {{"action", "SET_MONITOR_CORRECTION"}, {"settings", settings}};
    if (!profile.is_null()) r["profile"] = profile;
    if (!profile_id.is_null()) r["profile_id"] = profile_id;
    return r;
}

// Returns the next state event this client sees, whichever request caused it. States go to every
// client, so one caused by another client has to be taken first or it would be mistaken for the
// answer. A time-out gives a value that is not an object, which callers check.
Json state_after(Client& ws, const Json& frame) {
    ws.send_json(frame);
    return ws.wait_event("MONITOR_CORRECTION_STATE", 120s);
}

// The text is compared in full, so rewording a refusal in the engine breaks these tests. The
// ASSERT leaves only this helper: the calling test goes on after a failure here.
void expect_error(const Json& e, const std::string& text) {
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["active"], false);
    EXPECT_EQ(e["error"], text);
    EXPECT_TRUE(e["report"].is_null());
}

class MonitorCorrectionE2E : public EngineTest {};

TEST_F(MonitorCorrectionE2E, MeasuredRoomIsDesignedAndReportedToEveryClient) {
    Client ws;
    Client other;
    (void)other.greeting();  // subscribed from here on
    const core::RoomProfile room = golden_room::profile();
    // The engine gets settings_json(true) while the in-process design below takes
    // golden_room::settings(). The curves can agree only while both describe the same design, so a
    // change to one needs the same change in the other.
    const Json e = state_after(ws, request(settings_json(true), profile_json(room)));
    ASSERT_TRUE(e.is_object());
    const std::vector<std::string> keys{"active", "error", "event", "profile_id", "report"};
    std::vector<std::string> got;
    for (const auto& [k, v] : e.items()) got.push_back(k);
    // The whole key list is compared, so an added field fails as well as a missing one.
    EXPECT_EQ(got, keys);
    EXPECT_EQ(e["active"], true);
    EXPECT_TRUE(e["error"].is_null());
    EXPECT_EQ(e["profile_id"], "fixture");
    const Json& r = e["report"];
    ASSERT_EQ(r.size(), 16U);
    EXPECT_EQ(r["firTaps"], 4096);
    EXPECT_EQ(r["biquadsL"], 4);
    EXPECT_EQ(r["biquadsR"], 3);
    EXPECT_EQ(r["latencySamples"], 1048);
    EXPECT_EQ(r["target"], "flat");
    EXPECT_EQ(r["meter"], true);
    EXPECT_EQ(r["excursionL"]["alignment"], "sealed");
    EXPECT_EQ(r["excursionL"]["hpStages"], 3);
    EXPECT_EQ(r["excursionR"]["source"], "magnitude");

    const auto local = acoustics::design_monitor_correction(golden_room::settings(), room, 48000.0);
    ASSERT_TRUE(local);
    const auto& want = local->report;
    const std::pair<const char*, const acoustics::DisplayCurve*> curves[] = {
        {"measuredL", &want.measured_l},     {"measuredR", &want.measured_r}, {"correctionL", &want.correction_l},
        {"correctionR", &want.correction_r}, {"target", &want.target_curve}};
    // Five curves are compared with the in-process design; the sixth is the frequency axis "hz",
    // checked against its formula further down.
    ASSERT_EQ(r["curves"].size(), 6U);
    for (const auto& [name, values] : curves) {
        const Json& c = r["curves"][name];
        ASSERT_EQ(c.size(), 192U) << name;
        for (std::size_t k = 0; k < 192; ++k) EXPECT_NEAR(c[k].get<double>(), (*values)[k], 1e-5) << name << k;
    }
    for (std::size_t k = 0; k < 192; ++k) {
        // The axis is logarithmic: k = 0 gives 20 Hz and k = 191 gives 20 * 1000 = 20000 Hz, each
        // point about 3.7 % above the one before. The tolerance is 0.1 % of the value, far less
        // than one step, so a shift by one point fails.
        EXPECT_NEAR(r["curves"]["hz"][k].get<double>(), 20.0 * std::pow(1000.0, static_cast<double>(k) / 191.0),
                    1e-3 * 20.0 * std::pow(1000.0, static_cast<double>(k) / 191.0));
    }
    EXPECT_EQ(r["warnings"], Json(want.warnings));
    // The other client hears it too.
    const Json seen = other.wait_event("MONITOR_CORRECTION_STATE", 60s);
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["report"]["firTaps"], 4096);
    // The expected text stops just before the design time, which differs from run to run.
    EXPECT_TRUE(engine_->wait_for_line(
        "monitor correction ON — room \"fixture room\" (fixture), LinearPhase, 4096 taps, 4 + 3 biquads, 1048 "
        "samples latency, designed in ",
        60s));
}

TEST_F(MonitorCorrectionE2E, StoredRoomServesLaterRequestsAndRefusalsArriveAsErrors) {
    Client ws;
    core::RoomProfile room = golden_room::profile();
    // An id other than the fixture's own lets the later replies show which room they were designed
    // from.
    room.id = "a";
    // Correction is off here, yet the room that comes along is kept: the reply names no profile,
    // but the next request carries none and is answered with "a".
    const Json stored = state_after(ws, request(settings_json(false), profile_json(room)));
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored["active"], false);
    EXPECT_TRUE(stored["error"].is_null());
    EXPECT_TRUE(stored["profile_id"].is_null());

    Json car = settings_json(true, "zero-latency");
    car["target"] = "car";
    car["house"] = {{"tiltDbPerOct", -1.0}, {"lowShelfDb", 2.0}, {"lowShelfHz", 80.0}, {"highShelfDb", -1.0},
                    {"highShelfHz", 8000.0}};
    const Json e = state_after(ws, request(car));
    ASSERT_TRUE(e.is_object());
    ASSERT_EQ(e["active"], true) << e.dump().substr(0, 300);
    EXPECT_EQ(e["profile_id"], "a");
    EXPECT_EQ(e["report"]["target"], "car");
    acoustics::TargetCurve house;
    house.tilt_db_per_oct = -1.0;
    house.low_shelf_db = 2.0;
    house.low_shelf_hz = 80.0;
    house.high_shelf_db = -1.0;
    house.high_shelf_hz = 8000.0;
    const auto car_curve = acoustics::translation_target_curve(acoustics::TranslationTarget::Car);
    // Eleven points from k = 0 to 190 are enough to compare the curve's shape.
    for (std::size_t k = 0; k < 192; k += 19) {
        const double f = e["report"]["curves"]["hz"][k].get<double>();
        // Both curves are in dB, so the house curve and the translation target combine by
        // addition.
        const double want = acoustics::target_curve_db(house, f) + acoustics::target_curve_db(car_curve, f);
        EXPECT_NEAR(e["report"]["curves"]["target"][k].get<double>(), want, 1e-3) << k;
    }

    Json upper = settings_json(true, "zero-latency");
    // Target names are case-sensitive. An unknown one is no refusal: the design runs with the flat
    // target and says so in its second warning.
    upper["target"] = "Car";
    const Json unknown = state_after(ws, request(upper));
    ASSERT_TRUE(unknown.is_object());
    EXPECT_EQ(unknown["report"]["target"], "flat");
    EXPECT_EQ(unknown["report"]["warnings"][1], "unknown translation target \"Car\" — using the flat reference");

    struct TargetCase {
        const char* target;
        double amount;
        bool crossfeed;
        double mono;
    };
    for (const TargetCase& c : {TargetCase{"headphones", 1.0, true, 0.0}, TargetCase{"phone", 0.5, false, 0.5}}) {
        Json s = settings_json(true, "zero-latency", c.amount);
        s["target"] = c.target;
        const Json t = state_after(ws, request(s));
        ASSERT_TRUE(t.is_object());
        EXPECT_EQ(t["report"]["crossfeed"], c.crossfeed) << c.target;
        // The comparison is exact, which works because 0.0 and 0.5 have exact binary forms.
        EXPECT_EQ(t["report"]["monoAmount"], c.mono) << c.target;
    }
    // The held room is not used in place of another one: an id that does not match is refused, and
    // the message names both.
    expect_error(state_after(ws, request(settings_json(true), nullptr, "b")),
                 "the engine holds profile \"a\" — re-send \"b\" to use it");

    struct Refusal {
        void (*edit)(core::RoomProfile&);
        const char* text;
    };
    // Each edit breaks one property of the room. The last sets the arrival index to the length
    // itself, the first value past the end.
    const Refusal refusals[] = {
        {[](core::RoomProfile& p) { p.schema = 2; }, "profile schema 2 — this engine reads schema 1"},
        {[](core::RoomProfile& p) { p.sample_rate = 44100.0; },
         "profile was measured at 44100 Hz and the engine is running at 48000 Hz — re-measure at the device rate"},
        {[](core::RoomProfile& p) { p.channels.left.ir.resize(63); },
         "channel L: impulse response is 63 samples, too short to design from"},
        {[](core::RoomProfile& p) { std::fill(p.channels.right.ir.begin(), p.channels.right.ir.end(), 0.0f); },
         "channel R: the impulse response carries no energy"},
        {[](core::RoomProfile& p) { p.channels.left.origin_samples = p.channels.left.ir.size(); },
         "channel L: the arrival index is outside the impulse response"},
    };
    for (const Refusal& c : refusals) {
        // A fresh copy for each case keeps one edit from adding to the next.
        core::RoomProfile bad = golden_room::profile();
        c.edit(bad);
        const Json r = state_after(ws, request(settings_json(true), profile_json(bad)));
        expect_error(r, c.text);
        // The refusal carries the id of the room sent with it, not that of "a" from the start of
        // the test.
        EXPECT_EQ(r["profile_id"], "fixture");
    }
    // Samples that are not finite design as zeros.
    core::RoomProfile odd = golden_room::profile();
    // These indexes are not checked, so the fixture's right response has to stay longer than 6000
    // samples.
    odd.channels.right.ir[5000] = std::numeric_limits<float>::quiet_NaN();
    odd.channels.right.ir[6000] = std::numeric_limits<float>::infinity();
    const Json fine = state_after(ws, request(settings_json(true), profile_json(odd)));
    ASSERT_TRUE(fine.is_object());
    EXPECT_EQ(fine["active"], true);
}

TEST_F(MonitorCorrectionE2E, NoProfileAndOnlyTheNewestOfRacingRequestsReports) {
    Client a;
    Client b;
    Client observer;
    (void)b.greeting();  // both subscribed from here on
    (void)observer.greeting();
    expect_error(state_after(a, request(settings_json(true))),
                 "no room profile has been sent to the engine — send the measurement with the settings");
    // Stores the room without a design. The observer then takes two states, this one and the
    // refusal before it, so that the list below starts with none left over.
    ASSERT_TRUE(state_after(a, request(settings_json(false), profile_json(golden_room::profile()))).is_object());
    (void)b.wait_event("MONITOR_CORRECTION_STATE", 10s);
    (void)observer.wait_event("MONITOR_CORRECTION_STATE", 10s);
    (void)observer.wait_event("MONITOR_CORRECTION_STATE", 10s);

    // Each client's snapshot request waits behind its own design, so once
    // the observer has seen both snapshots every design has ended.
    Json car = settings_json(true);
    car["target"] = "car";
    Json tv = settings_json(true);
    tv["target"] = "tv";
    // The two requests come over separate connections, so either may be taken first; the checks at
    // the end accept both targets.
    a.send_json(request(car));
    a.send_json({{"action", "REQUEST_SNAPSHOT"}});
    b.send_json(request(tv));
    b.send_json({{"action", "REQUEST_SNAPSHOT"}});
    int snapshots = 0;
    std::vector<Json> states;
    while (snapshots < 2) {
        const Json e = observer.wait(
            [](const Json& j) {
                return j.value("event", "") == "SNAPSHOT" || j.value("event", "") == "MONITOR_CORRECTION_STATE";
            },
            120s);
        ASSERT_TRUE(e.is_object()) << "the designs did not end";
        if (e["event"] == "SNAPSHOT") {
            ++snapshots;
        } else {
            states.push_back(e);
        }
    }
    // Two designs were asked for and one state came: the request that was overtaken reports
    // neither a result nor an error.
    ASSERT_EQ(states.size(), 1U);
    EXPECT_EQ(states[0]["active"], true);
    const std::string target = states[0]["report"]["target"];
    EXPECT_TRUE(target == "car" || target == "tv") << target;
}

TEST_F(MonitorCorrectionE2E, DesignOfALeftOwnersRoomReportsNothing) {
    Client b;
    (void)b.greeting();  // subscribed from here on
    // A longer room: its design outlasts the owner's leave by far.
    core::RoomProfile room = golden_room::profile();
    // 1 << 18 is 262144 samples, about 5.5 s at 48 kHz. The added samples are zeros, so the room
    // keeps its energy and arrival while the design has much more to work through.
    room.channels.left.ir.resize(1 << 18, 0.0f);
    room.channels.right.ir.resize(1 << 18, 0.0f);
    {
        Client a;
        // A only stores the room and stays its owner. B takes the resulting state here, so that
        // the loop below meets only answers to B's own request.
        ASSERT_TRUE(state_after(a, request(settings_json(false), profile_json(room))).is_object());
        (void)b.wait_event("MONITOR_CORRECTION_STATE", 10s);
        Json medium = settings_json(true);
        medium["latencyBudget"] = "high";
        // B sends no profile, so its design rests on the room that A owns.
        b.send_json(request(medium));
        b.send_json({{"action", "REQUEST_SNAPSHOT"}});
        // A leaves while B's design is meant to be running; its room goes with it.
        a.close();
    }
    // The snapshot comes after B's design has ended. Before it, nothing is
    // reported active: the design was dropped (or, had the leave come
    // first, B was told that no room is held).
    for (;;) {
        const Json e = b.wait(
            [](const Json& j) {
                return j.value("event", "") == "SNAPSHOT" || j.value("event", "") == "MONITOR_CORRECTION_STATE";
            },
            120s);
        ASSERT_TRUE(e.is_object()) << "the design did not end";
        if (e["event"] == "SNAPSHOT") break;
        // A state before the snapshot is allowed only as the refusal for a missing room; an active
        // one fails here.
        expect_error(e, "no room profile has been sent to the engine — send the measurement with the settings");
    }
    // Whichever came first above, the room is gone by now, so a new request from B has nothing to
    // design from.
    expect_error(state_after(b, request(settings_json(true))),
                 "no room profile has been sent to the engine — send the measurement with the settings");
}

}  // namespace
}  // namespace kv::e2e
