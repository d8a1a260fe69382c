/*
 * Flattens the bass effect's state into one float array in a fixed order, single readings first,
 * then four history series and the note table, so a reader must use the same order.
 */
#include "dsp/bass/bass_tap.hpp"

#include <algorithm>
#include <cmath>

namespace kv::dsp {

// 25 single values plus five runs of 128: the four series and the note table, which is as long as
// one series.
static_assert(kBassTapValues == 665);
static_assert(kBassNoteTable * 4 == kBassHistory, "the note table fills one series");

namespace {

// The floor turns silence into -180 dB instead of minus infinity.
float bass_tap_level_db(float x) noexcept { return 20.0F * std::log10(std::max(x, 1e-9F)); }

}  // namespace

void bass_tap_values(const BassEffectState& s, std::span<float> out) noexcept {
    // A span that is too short is left untouched, so there is never a partial snapshot.
    if (out.size() < kBassTapValues) return;
    const bool voiced = s.seed.voiced != 0;
    std::size_t w = 0;
    out[w++] = voiced ? s.seed.pitch : 0.0F;
    out[w++] = s.seed.confidence;
    out[w++] = voiced ? 1.0F : 0.0F;
    out[w++] = s.seed.magnitude;
    out[w++] = bass_tap_level_db(s.seed.level);
    out[w++] = s.auto_gain.deficit_db;
    out[w++] = s.auto_gain_db;
    out[w++] = bass_tap_level_db(s.level.gain);
    out[w++] = s.shaper.gain_db;
    out[w++] = s.eq_largest;
    out[w++] = s.sustain.gain_db;
    for (const DyneqBand& b : s.dyneq.bands) out[w++] = b.centre;
    for (const DyneqBand& b : s.dyneq.bands) out[w++] = b.gain_db;
    out[w++] = s.dyneq.largest_db;
    out[w++] = s.comp.gain_reduction;
    out[w++] = s.sat_drive;
    out[w++] = s.synth.level;
    out[w++] = s.last_live != 0 ? 1.0F : 0.0F;
    out[w++] = static_cast<float>(s.last_mode);
    // Write positions go out as well, because the histories are copied in storage order.
    out[w++] = static_cast<float>(s.history_write);
    out[w++] = static_cast<float>(s.note_write);
    const auto series = [&](const std::array<float, kBassHistory>& r) {
        std::copy(r.begin(), r.end(), out.begin() + static_cast<std::ptrdiff_t>(w));
        w += r.size();
    };
    series(s.pitch_history);
    series(s.confidence_history);
    series(s.gain_history);
    series(s.level_history);
    for (const auto& note : s.notes) {
        for (float v : note) out[w++] = v;
    }
}

}  // namespace kv::dsp
