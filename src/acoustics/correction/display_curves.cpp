/*
 * Produces the dB values drawn at the display frequencies. The measured side transforms the
 * impulse response, optionally swaps in a windowed magnitude, smooths it and interpolates it onto
 * the grid. The designed side evaluates sections, trim and taps at a single frequency, so a caller
 * has to loop over the grid itself.
 */
#include "acoustics/correction/display_curves.hpp"

#include <algorithm>
#include <cmath>

namespace kv::acoustics {

std::array<double, kDisplayPoints> display_grid() {
    std::array<double, kDisplayPoints> grid{};
    const double ln1000 = std::log(1000.0);
    for (std::size_t k = 0; k < kDisplayPoints; ++k) {
        // 191 is kDisplayPoints - 1, so k = 191 lands on 20 * 1000 = 20000 Hz; the two numbers
        // must change together.
        grid[k] = 20.0 * std::exp(static_cast<double>(k) * ln1000 / 191.0);
    }
    return grid;
}

std::vector<double> measure_monitor_response(const IrRecord& ir, const std::optional<std::vector<double>>& windowed_db,
                                             double schroeder_hz, double reference_db, std::span<const double> grid) {
    const FrequencyResponse plain = frequency_response(ir, analysis_fft_length(ir.samples.size()));
    // A windowed curve with a different bin count than this FFT is ignored and the plain response
    // is used.
    const FrequencyResponse response =
        windowed_db && windowed_db->size() == plain.magnitude_db.size() ? replace_magnitude(plain, *windowed_db) : plain;
    const std::vector<double> smoothed = smooth_variable_octave(response, schroeder_hz);
    std::vector<double> out(grid.size(), -reference_db);
    if (smoothed.empty()) return out;
    for (std::size_t g = 0; g < grid.size(); ++g) {
        const double e = grid[g] / response.bin_hz;
        const double fi = std::floor(e);
        // NaN and negative positions go to bin 0, and positions past the end become size(), which
        // leaves v at the last smoothed value.
        const std::size_t i = !(fi > 0.0) ? 0 : (fi >= static_cast<double>(smoothed.size()) ? smoothed.size() : static_cast<std::size_t>(fi));
        double v = smoothed.back();
        if (i + 1 < smoothed.size()) v = smoothed[i] + (e - static_cast<double>(i)) * (smoothed[i + 1] - smoothed[i]);
        out[g] = v - reference_db;
    }
    return out;
}

double correction_response_db(const ChannelDesign& design, double freq_hz, double fs) {
    const double w = 2.0 * kPi * freq_hz / fs;
    double db = 0.0;
    for (const BiquadSection& s : design.sections) db += section_response_db_at(s, w);
    db += design.trim_db;
    if (!design.fir_taps.empty()) {
        double re = 0.0;
        double im = 0.0;
        for (std::size_t k = 0; k < design.fir_taps.size(); ++k) {
            const double phase = w * static_cast<double>(k);
            re += design.fir_taps[k] * std::cos(phase);
            im -= design.fir_taps[k] * std::sin(phase);
        }
        // The floor turns a perfect null into -3000 dB instead of minus infinity.
        db += 10.0 * std::log10(std::max(re * re + im * im, 1e-300));
    }
    return db;
}

}  // namespace kv::acoustics
