// The pitch-following kinds judged from outside: a tone uploaded and placed
// as a clip, the bass or harm kind set over /ws, the mix exported as 32-bit
// float and measured.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

class PitchFxE2E : public EngineTest {
  protected:
    // "trk-a" playing a sine of `hz` at `amp` for `seconds` from beat 0, the
    // output claimed and the kind's keys set.
    void tone_track(Client& ws, double hz, double amp, double seconds, const std::vector<std::pair<std::string, double>>& keys) {
        const Asset a = make_asset(
            "pitch-" + std::to_string(static_cast<int>(hz * 10)), seconds, [&](std::size_t k) { return tone(hz, amp, k); },
            [&](std::size_t k) { return tone(hz, amp, k); });
        upload(ws, a);
        add_track(ws, "trk-a");
        add_clip(ws, "trk-a", a.hash, 0.0, seconds * 2.0);
        claim_output(ws);
        for (const auto& [key, value] : keys) {
            ws.send_json({{"action", "SET_TRACK_FX_PARAM"}, {"track_id", "trk-a"}, {"key", key}, {"value", value}});
        }
    }

    // The strongest component of the left channel over [from, to) s between
    // lo and hi Hz, in 0.1 Hz steps around the best 1 Hz step.
    static double strongest(const Wav& w, double lo, double hi, double from, double to) {
        const std::size_t a = frame_at(from);
        const std::size_t b = frame_at(to);
        double best = lo;
        double best_a = -1.0;
        const auto scan = [&](double start, double end, double step) {
            for (double f = start; f <= end; f += step) {
                const double v = amplitude_at(w, f, a, b);
                if (v > best_a) {
                    best_a = v;
                    best = f;
                }
            }
        };
        scan(lo, hi, 1.0);
        scan(best - 1.0, best + 1.0, 0.1);
        return best;
    }
};

TEST_F(PitchFxE2E, BassSubOctaveAtHalfTheTrackedPitch) {
    Client ws;
    tone_track(ws, 110.0, std::pow(10.0, -12.0 / 20.0), 3.0,
               {{"bass.on", 1}, {"bass.sub", 0}, {"bass.fundamental", -120}});
    const auto wav = export_mix(ws, 0.0, 6.0, 1);
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    const double sub_hz = strongest(*wav, 45.0, 65.0, 1.0, 2.5);
    EXPECT_NEAR(sub_hz, 55.0, 0.3);
    const double sub = amplitude_at(*wav, sub_hz, frame_at(1.0), frame_at(2.5));
    const double fundamental = amplitude_at(*wav, 110.0, frame_at(1.0), frame_at(2.5));
    EXPECT_GT(db_of(sub / fundamental), -20.0);
}

TEST_F(PitchFxE2E, BassWithEveryAmountAtZeroLeavesTheInput) {
    Client ws;
    const double amp = std::pow(10.0, -12.0 / 20.0);
    tone_track(ws, 110.0, amp, 3.0, {{"bass.on", 1}, {"bass.sub", -120}});
    const auto wav = export_mix(ws, 0.0, 6.0, 2);
    ASSERT_TRUE(wav.has_value());
    // Whole-hertz probes over one second: the 110 Hz input leaks nothing
    // into them.
    for (double f = 40.0; f <= 80.0; f += 1.0) {
        EXPECT_LT(db_of(amplitude_at(*wav, f, frame_at(1.0), frame_at(2.0)) / amp), -80.0) << f;
    }
    EXPECT_NEAR(db_of(amplitude_at(*wav, 110.0, frame_at(1.0), frame_at(2.0)) / amp), 0.0, 0.1);
}

TEST_F(PitchFxE2E, HarmonizerVoiceThreeSemitonesUp) {
    Client ws;
    tone_track(ws, 220.0, 0.4, 3.0,
               {{"harm.on", 1}, {"harm.keySource", 0}, {"harm.scaleMask", 4095}, {"harm.dry", 0}, {"harm.mix", 1},
                {"harm.formant", 0}, {"harm.v1.amount", 3}, {"harm.v1.level", 0}});
    const auto wav = export_mix(ws, 0.0, 6.0, 3);
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    EXPECT_NEAR(strongest(*wav, 100.0, 600.0, 1.0, 2.5), 261.6, 1.0);
}

}  // namespace
}  // namespace kv::e2e
