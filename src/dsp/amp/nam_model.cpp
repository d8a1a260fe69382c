#include "dsp/amp/nam_model.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/util/convert.hpp"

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

void nam_set_host_rate(NamModel& nam, float h) noexcept {
    const std::uint32_t rate = h > 0.0f ? core::saturate_cast<std::uint32_t>(std::trunc(h)) : 0U;
    if (rate == nam.host_rate) return;
    nam.host_rate = rate;
    nam.input_ring.fill(0.0f);
    nam.output_ring.fill(0.0f);
    nam.input_count = 0;
    nam.output_count = 0;
    nam.input_position = 0.0;
    nam.output_position = 0.0;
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

std::uint32_t nam_latency_samples(const NamModel* nam, float h) noexcept {
    double d = 1.0;
    if (nam == nullptr || !bridged(nam->sample_rate, h, d)) return 0;
    return static_cast<std::uint32_t>(warmup_of(d));
}

}  // namespace kv::dsp
