/*
 * Flattens the harmonizer's state into one flat run of floats. A running index places each value,
 * so the order of the statements is the record's layout and readers depend on it. Values that do
 * not apply are written as 0 rather than skipped, which keeps later positions fixed.
 */
#include "dsp/harm/harm_telemetry.hpp"

#include <algorithm>

#include "dsp/scalar_math.hpp"

namespace kv::dsp {

// 12 + 4 * 8 + 11 * 128 + 2 + 32 = 1486; a changed count stops the build here.
static_assert(kHarmTelemetryValues == 1486);

void harm_telemetry(const Harmonizer& h, std::span<float> out) noexcept {
    if (out.size() < kHarmTelemetryValues) return;
    namespace hs = harm_setting;
    const bool enabled = h.settings[hs::enabled] > 0.5F;
    const bool voiced = enabled && h.estimator.voiced != 0;
    const float f = h.estimator.pitch;
    std::size_t w = 0;
    out[w++] = voiced ? f : 0.0F;
    out[w++] = voiced ? midi_note_of(f) : 0.0F;
    out[w++] = enabled ? h.estimator.confidence : 0.0F;
    out[w++] = voiced ? 1.0F : 0.0F;
    out[w++] = h.held_valid && voiced ? static_cast<float>(h.held) : 0.0F;
    out[w++] = static_cast<float>(h.viz.write);
    out[w++] = h.settings[hs::key_source];
    out[w++] = static_cast<float>(h.root);
    out[w++] = static_cast<float>(h.scale);
    out[w++] = static_cast<float>(h.chord);
    out[w++] = h.map_beat;
    out[w++] = enabled && h.map_active ? 1.0F : 0.0F;
    for (std::size_t i = 0; i < kHarmVoices; ++i) {
        const HarmonizerVoice& v = h.voices[i];
        const bool active = enabled && v.amp > 1e-4F;
        out[w++] = enabled ? h.voice_notes[i] : 0.0F;
        out[w++] = enabled ? v.amp : 0.0F;
        out[w++] = active ? v.latency : 0.0F;
        out[w++] = active ? 1.0F : 0.0F;
    }
    const auto ring = [&](const std::array<float, kHarmVizRing>& r) {
        std::copy(r.begin(), r.end(), out.begin() + static_cast<std::ptrdiff_t>(w));
        w += r.size();
    };
    ring(h.viz.input_notes);
    ring(h.viz.confidences);
    // Rings are copied in storage order, not rotated; the write index in the header values tells
    // where the oldest entry sits.
    for (const auto& notes : h.viz.voice_notes) ring(notes);
    ring(h.viz.peaks);
    out[w++] = enabled ? h.input_peak : 0.0F;
    out[w++] = enabled ? h.output_peak : 0.0F;
    const HarmonizerVocoder& v = h.vocoder;
    // A vocoder that was switched off still reports its bands until its fade has died away.
    const bool bank_running = enabled && !v.lpc_mode && (v.on || v.fade >= 1e-5F);
    for (std::size_t i = 0; i < kVocoderMaxBands; ++i) {
        out[w++] = bank_running && i < v.band_count ? v.bands[i].env : 0.0F;
    }
}

}  // namespace kv::dsp
