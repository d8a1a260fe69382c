#include "dsp/amp/nam_model.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>
#include <variant>

#include "core/util/convert.hpp"
#include "dsp/amp/bridge_taps.hpp"

namespace kv::dsp {

namespace {

// The conversion applies only between 1/16 and 16 times the host rate and
// beyond half a percent apart; the ratio d is taken in f64.
bool bridged(float model_rate, float h, double& d) noexcept {
    if (!(h > 0.0f) || !(model_rate > 0.0f) || !(std::fabs(model_rate - h) > 0.005f * h)) return false;
    d = static_cast<double>(model_rate) / static_cast<double>(h);
    return d >= 0.0625 && d <= 16.0;
}

std::int64_t warmup_of(double d) noexcept { return static_cast<std::int64_t>(std::ceil(17.0 / d + 16.0)); }

double bessel_i0(double v) noexcept {
    const double half = v / 2.0;
    double sum = 1.0;
    double term = 1.0;
    for (int m = 1; m <= 47; ++m) {
        const double f = half / m;
        term *= f * f;
        sum += term;
        if (term < 1e-16 * sum) break;
    }
    return sum;
}

float interpolate(const std::array<float, kNamTableSize>& table, const std::array<float, kNamRing>& ring,
                  double position) noexcept {
    const double base = std::floor(position);
    const float frac = static_cast<float>(position - base);
    const int phase = std::clamp(static_cast<int>(frac * 256.0f), 0, 255);
    const auto b = static_cast<std::int64_t>(base);
    const float* taps = table.data() + 32 * phase;
    float acc = 0.0f;
    for (std::int64_t k = 0; k < 32; ++k) {
        const std::int64_t n = b - 15 + k;
        if (n < 0) continue;
        acc += taps[k] * ring[static_cast<std::size_t>(n % static_cast<std::int64_t>(kNamRing))];
    }
    return acc;
}

// The table row and first sample of the interpolation at `position`, as
// interpolate takes them, the sample counted from `origin`.
// The clamp to the line's `last_start` never acts (the positions stay
// within the rings' reach); it only bounds the reads.
inline __attribute__((always_inline)) void tap_place(double position, std::int64_t origin, std::int64_t last_start, std::int32_t& phase,
               std::int32_t& start) noexcept {
    const double base = std::floor(position);
    const float frac = static_cast<float>(position - base);
    phase = std::clamp(static_cast<int>(frac * 256.0f), 0, 255);
    start = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(static_cast<std::int64_t>(base) - 15 - origin, 0, last_start));
}

constexpr std::int64_t kRingMask = static_cast<std::int64_t>(kNamRing) - 1;
static_assert((kNamRing & (kNamRing - 1)) == 0);

// The ring's values of indices first .. first + kNamRing − 1 into line[0..];
// indices below 0 hold the ring's zeros (interpolate skips them, and adding
// a zero product to a sum that started at +0 changes nothing).
void unroll(const std::array<float, kNamRing>& ring, std::int64_t first, float* line) noexcept {
    for (std::size_t j = 0; j < kNamRing; ++j) {
        const std::int64_t index = first + static_cast<std::int64_t>(j);
        line[j] = index < 0 ? 0.0f : ring[static_cast<std::size_t>(index & kRingMask)];
    }
}

// Writes the last kNamRing values of a line (index `first` at line[0],
// `end` one past its last) back into the ring.
void roll(std::array<float, kNamRing>& ring, const float* line, std::int64_t first, std::int64_t end) noexcept {
    for (std::int64_t index = end - static_cast<std::int64_t>(kNamRing); index < end; ++index) {
        if (index < 0) continue;
        ring[static_cast<std::size_t>(index & kRingMask)] = line[index - first];
    }
}

// Up to kNamChunk host samples through the bridge, in the per-sample
// order's values: every interpolation reads only samples that exist at that
// point of the per-sample order too (the warm-up keeps the output side 17
// model samples behind). The model inputs are interpolated eight at a time,
// a group ahead of the network; after each group of steps, the outputs whose
// windows are complete are interpolated. The network's step is one long
// dependent chain, so the interpolations run in its shadow.
void bridge_run(NamModel& nam, const float* x, float* y, std::size_t m) noexcept {
    constexpr std::size_t kGroup = 8;
    const std::int64_t n0 = nam.input_count;
    const std::int64_t in_origin = n0 - static_cast<std::int64_t>(kNamRing);
    float* in_line = nam.input_line.data();
    unroll(nam.input_ring, in_origin, in_line);
    std::copy_n(x, m, in_line + kNamRing);
    const auto in_last = static_cast<std::int64_t>(kNamRing + m - detail::kBridgeTaps);

    std::size_t steps = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const std::int64_t n = n0 + static_cast<std::int64_t>(i);
        for (std::size_t produced = 0;
             produced < 16 && static_cast<double>(n) >= nam.input_position + 16.0; ++produced, ++steps) {
            tap_place(nam.input_position, in_origin, in_last, nam.tap_phase[steps], nam.tap_start[steps]);
            nam.input_position += nam.inverse_ratio;
        }
    }

    const std::int64_t o0 = nam.output_count;
    const std::int64_t out_origin = o0 - static_cast<std::int64_t>(kNamRing);
    float* out_line = nam.output_line.data();
    unroll(nam.output_ring, out_origin, out_line);
    const auto out_last = static_cast<std::int64_t>(kNamRing + steps) - static_cast<std::int64_t>(detail::kBridgeTaps);
    // The first host samples of the warm-up give 0 and leave the output
    // position where it is.
    std::size_t quiet = 0;
    while (quiet < m && n0 + static_cast<std::int64_t>(quiet) + 1 <= nam.warmup) y[quiet++] = 0.0f;
    const std::size_t outputs = m - quiet;
    for (std::size_t j = 0; j < outputs; ++j) {
        tap_place(nam.output_position, out_origin, out_last, nam.out_phase[j], nam.out_start[j]);
        nam.output_position += nam.ratio;
    }
    // Steps of this run that output j's window needs (its last sample is
    // line index start + 31).
    const auto needed = [&](std::size_t j) {
        return static_cast<std::int64_t>(nam.out_start[j]) + static_cast<std::int64_t>(detail::kBridgeTaps) -
               static_cast<std::int64_t>(kNamRing);
    };

    const float* in_table = nam.input_table.data();
    const float* out_table = nam.output_table.data();
    float* step_in = nam.step_inputs.data();
    float* out = y + quiet;
    detail::interpolate_taps(in_table, in_line, nam.tap_phase.data(), nam.tap_start.data(), std::min(kGroup, steps),
                             step_in);
    std::size_t next_out = 0;
    for (std::size_t s = 0; s < steps; s += kGroup) {
        const std::size_t e = std::min(s + kGroup, steps);
        if (e < steps) {
            detail::interpolate_taps(in_table, in_line, nam.tap_phase.data() + e, nam.tap_start.data() + e,
                                     std::min(kGroup, steps - e), step_in + e);
        }
        nam_model_steps(nam, step_in + s, out_line + kNamRing + s, e - s);
        while (next_out + kGroup <= outputs && needed(next_out + kGroup - 1) <= static_cast<std::int64_t>(e)) {
            detail::interpolate_taps(out_table, out_line, nam.out_phase.data() + next_out,
                                     nam.out_start.data() + next_out, kGroup, out + next_out);
            next_out += kGroup;
        }
    }
    detail::interpolate_taps(out_table, out_line, nam.out_phase.data() + next_out, nam.out_start.data() + next_out,
                             outputs - next_out, out + next_out);

    nam.output_count = o0 + static_cast<std::int64_t>(steps);
    nam.input_count = n0 + static_cast<std::int64_t>(m);
    roll(nam.input_ring, in_line, in_origin, nam.input_count);
    roll(nam.output_ring, out_line, out_origin, nam.output_count);
}

}  // namespace

std::unique_ptr<NamModel> new_nam_model(NamNetwork network, float sample_rate, float loudness) {
    auto nam = std::make_unique<NamModel>();
    nam->network = std::move(network);
    nam->sample_rate = sample_rate;
    nam->loudness = loudness;
    return nam;
}

float nam_model_step(NamModel& nam, float x) noexcept {
    switch (nam.network.index()) {
        case 0: return lstm_step(*std::get_if<LstmModel>(&nam.network), x);
        case 1: return gru_step(*std::get_if<GruModel>(&nam.network), x);
        default: return wavenet_step(*std::get_if<WaveNetModel>(&nam.network), x);
    }
}

void nam_model_steps(NamModel& nam, const float* x, float* y, std::size_t n) noexcept {
    switch (nam.network.index()) {
        case 0: {
            LstmModel& m = *std::get_if<LstmModel>(&nam.network);
            for (std::size_t i = 0; i < n; ++i) y[i] = lstm_step(m, x[i]);
            return;
        }
        case 1: {
            GruModel& m = *std::get_if<GruModel>(&nam.network);
            for (std::size_t i = 0; i < n; ++i) y[i] = gru_step(m, x[i]);
            return;
        }
        default: {
            WaveNetModel& m = *std::get_if<WaveNetModel>(&nam.network);
            for (std::size_t i = 0; i < n; ++i) y[i] = wavenet_step(m, x[i]);
            return;
        }
    }
}

void build_sinc_table(std::array<float, kNamTableSize>& table, double cutoff) noexcept {
    const double fc = std::clamp(0.88 * cutoff, 0.05, 1.0);
    const double i0_beta = bessel_i0(8.6);
    for (int p = 0; p < 256; ++p) {
        float* taps = table.data() + 32 * p;
        for (int k = 0; k < 32; ++k) {
            const double f = k - 15 - p / 256.0;
            const double u = std::clamp(f / 16.0, -1.0, 1.0);
            const double w = bessel_i0(8.6 * std::sqrt(std::max(0.0, 1.0 - u * u))) / i0_beta;
            const double arg = f * std::numbers::pi * fc;
            const double s = std::fabs(arg) < 1e-9 ? 1.0 : std::sin(arg) / arg;
            taps[k] = static_cast<float>(s * fc * w);
        }
        double sum = 0.0;
        for (int k = 0; k < 32; ++k) sum += taps[k];
        if (std::fabs(sum) > 1e-9) {
            const float inv = static_cast<float>(1.0 / sum);
            for (int k = 0; k < 32; ++k) taps[k] *= inv;
        }
    }
}

namespace {

// The resampling bridge's rings and read positions back at their start.
void clear_bridge(NamModel& nam) noexcept {
    nam.input_ring.fill(0.0f);
    nam.output_ring.fill(0.0f);
    nam.input_count = 0;
    nam.output_count = 0;
    nam.input_position = 0.0;
    nam.output_position = 0.0;
}

}  // namespace

void nam_set_host_rate(NamModel& nam, float h) noexcept {
    const std::uint32_t rate = h > 0.0f ? core::saturate_cast<std::uint32_t>(std::trunc(h)) : 0U;
    if (rate == nam.host_rate) return;
    nam.host_rate = rate;
    clear_bridge(nam);
    nam.warmup = 0;
    double d = 1.0;
    if (bridged(nam.sample_rate, h, d)) {
        nam.resampling = true;
        nam.ratio = d;
        nam.inverse_ratio = 1.0 / d;
        nam.warmup = warmup_of(d);
        build_sinc_table(nam.input_table, std::min(d, 1.0));
        build_sinc_table(nam.output_table, std::min(1.0 / d, 1.0));
        return;
    }
    nam.resampling = false;
    nam.ratio = 1.0;
    nam.inverse_ratio = 1.0;
}

void rest_nam_model(NamModel& nam) noexcept {
    clear_bridge(nam);
    nam.input_line.fill(0.0f);
    nam.step_inputs.fill(0.0f);
    nam.output_line.fill(0.0f);
    std::visit(
        [](auto& network) {
            using T = std::remove_cvref_t<decltype(network)>;
            if constexpr (std::is_same_v<T, LstmModel>) {
                rest_lstm_model(network);
            } else if constexpr (std::is_same_v<T, GruModel>) {
                rest_gru_model(network);
            } else {
                rest_wavenet_model(network);
            }
        },
        nam.network);
}

float nam_process_sample(NamModel& nam, float x, float h) noexcept {
    nam_set_host_rate(nam, h);
    if (!nam.resampling) return nam_model_step(nam, x);
    const std::int64_t n = nam.input_count;
    nam.input_ring[static_cast<std::size_t>(n % static_cast<std::int64_t>(kNamRing))] = x;
    nam.input_count = n + 1;
    std::array<float, 16> kept{};
    std::size_t produced = 0;
    while (produced < kept.size() && static_cast<double>(n) >= nam.input_position + 16.0) {
        kept[produced++] = interpolate(nam.input_table, nam.input_ring, nam.input_position);
        nam.input_position += nam.inverse_ratio;
    }
    for (std::size_t i = 0; i < produced; ++i) {
        nam.output_ring[static_cast<std::size_t>(nam.output_count % static_cast<std::int64_t>(kNamRing))] =
            nam_model_step(nam, kept[i]);
        ++nam.output_count;
    }
    if (nam.input_count <= nam.warmup) return 0.0f;
    const float y = interpolate(nam.output_table, nam.output_ring, nam.output_position);
    nam.output_position += nam.ratio;
    return y;
}

void nam_process_block(NamModel& nam, const float* x, float* y, std::size_t n, float h) noexcept {
    nam_set_host_rate(nam, h);
    if (!nam.resampling) {
        nam_model_steps(nam, x, y, n);
        return;
    }
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(n - done, kNamChunk);
        bridge_run(nam, x + done, y + done, m);
        done += m;
    }
}

std::uint32_t nam_latency_samples(const NamModel* nam, float h) noexcept {
    double d = 1.0;
    if (nam == nullptr || !bridged(nam->sample_rate, h, d)) return 0;
    return static_cast<std::uint32_t>(warmup_of(d));
}

}  // namespace kv::dsp
