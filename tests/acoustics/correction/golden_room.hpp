// The measured room the correction tests design from: each channel an
// impulse at its origin times a gain, through a one-section Butterworth
// high-pass at 45 Hz, a resonant peak (the room mode) and a -4 dB high
// shelf at 6 kHz, cut to 65536 samples and stored as f32. The filters are
// computed here with their own f64 code, apart from the design under test.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/acoustics/room_wire.hpp"

namespace kv::golden_room {

struct Section {
    double b0, b1, b2, a1, a2;
};

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kRate = 48000.0;
inline constexpr std::size_t kLength = 65536;

inline Section highpass_q(double f, double q) {
    const double w = 2.0 * kPi * f / kRate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    return {(1.0 + std::cos(w)) / 2.0 / a0, -(1.0 + std::cos(w)) / a0, (1.0 + std::cos(w)) / 2.0 / a0,
            -2.0 * std::cos(w) / a0, (1.0 - alpha) / a0};
}

inline Section peaking(double f, double db, double q) {
    const double a = std::pow(10.0, db / 40.0);
    const double w = 2.0 * kPi * f / kRate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha / a;
    return {(1.0 + alpha * a) / a0, -2.0 * std::cos(w) / a0, (1.0 - alpha * a) / a0, -2.0 * std::cos(w) / a0,
            (1.0 - alpha / a) / a0};
}

// Cookbook high shelf with slope 1.
inline Section high_shelf(double f, double db) {
    const double a = std::pow(10.0, db / 40.0);
    const double w = 2.0 * kPi * f / kRate;
    const double c = std::cos(w);
    const double alpha = std::sin(w) / 2.0 * std::sqrt(2.0);
    const double sa = 2.0 * std::sqrt(a) * alpha;
    const double a0 = (a + 1.0) - (a - 1.0) * c + sa;
    return {a * ((a + 1.0) + (a - 1.0) * c + sa) / a0, -2.0 * a * ((a - 1.0) + (a + 1.0) * c) / a0,
            a * ((a + 1.0) + (a - 1.0) * c - sa) / a0, 2.0 * ((a - 1.0) - (a + 1.0) * c) / a0,
            ((a + 1.0) - (a - 1.0) * c - sa) / a0};
}

inline std::vector<float> channel_ir(std::size_t origin, double gain, const std::vector<Section>& chain) {
    std::vector<double> x(kLength, 0.0);
    x[origin] = gain;
    for (const Section& s : chain) {
        double s1 = 0.0;
        double s2 = 0.0;
        for (double& v : x) {
            const double in = v;
            const double y = s.b0 * in + s1;
            s1 = s.b1 * in - s.a1 * y + s2;
            s2 = s.b2 * in - s.a2 * y;
            v = y;
        }
    }
    return {x.begin(), x.end()};
}

inline core::RoomProfile profile() {
    core::RoomProfile p;
    p.schema = 1;
    p.id = "fixture";
    p.name = "fixture room";
    p.sample_rate = kRate;
    p.timing = core::RoomTiming::SampleAccurate;
    const Section hp = highpass_q(45.0, 1.0 / std::sqrt(2.0));
    const Section shelf = high_shelf(6000.0, -4.0);
    p.channels.left.ir = channel_ir(240, 0.5, {hp, peaking(70.0, 12.0, 6.0), shelf});
    p.channels.left.origin_samples = 240;
    p.channels.left.arrival_s = 0.005;
    p.channels.left.level_db = -6.0;
    p.channels.left.usable_low_hz = 28.0;
    p.channels.left.rolloff_db_per_oct = 12.0;
    p.channels.right.ir = channel_ir(264, 0.5 * std::pow(10.0, -0.5 / 20.0), {hp, peaking(110.0, 6.0, 3.0), shelf});
    p.channels.right.origin_samples = 264;
    p.channels.right.arrival_s = 0.0055;
    p.channels.right.level_db = -6.5;
    return p;
}

inline core::MonitorSettings settings() {
    core::MonitorSettings s;
    s.enabled = true;
    s.mode = core::CorrectionMode::LinearPhase;
    s.amount = 1.0;
    s.latency_budget = core::LatencyBudget::Low;
    s.max_boost_db = 6.0;
    s.excursion = true;
    s.separate_room = true;
    return s;
}

}  // namespace kv::golden_room
