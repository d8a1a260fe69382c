// The harmonizer's control update: key, held note, voice targets, vocoder
// and tuned voice, every 64 samples.
#include <algorithm>
#include <cmath>

#include "dsp/harm/harmonizer.hpp"
#include "dsp/scalar_math.hpp"

namespace kv::dsp {

namespace {

namespace hs = harm_setting;


// A setting clamped to lo..hi; NaN takes lo.
float clamped(float v, float lo, float hi) noexcept { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

// Truncates rather than rounds, so 2.9 selects 2; NaN gives 0, and the clamp keeps the conversion
// within a byte.
std::uint8_t byte_of(float v) noexcept { return static_cast<std::uint8_t>(clamped(v, 0.0F, 255.0F)); }

// Bit 0 of the mask is pitch class C. The second modulo matters for negative notes, where % gives
// a negative remainder: -1 becomes 11 instead of a negative shift count.
bool in_mask(std::int32_t note, std::uint16_t mask) noexcept {
    const std::int32_t pc = ((note % 12) + 12) % 12;
    return ((mask >> pc) & 1U) != 0;
}

// The clamp comes before the cast because converting a float outside the integer's range is
// undefined.
std::int32_t round_note(float v) noexcept {
    return static_cast<std::int32_t>(std::clamp(std::round(v), -100000.0F, 100000.0F));
}

}  // namespace

// Works in two stages: snap `held` into the mask, then walk semitone by semitone, counting mask
// notes. With mask 0x0AB5 (C major), held 61 and amount 2, the snap gives 62, and the walk passes
// 64 and 65 and returns 65.
std::int32_t harm_scale_note(std::int32_t held, std::int32_t amount, std::uint16_t mask) noexcept {
    if (mask == 0 || mask == 4095) return held + amount;
    std::int32_t c = held;
    if (!in_mask(c, mask)) {
        // Six semitones each way reach all twelve pitch classes. The upper note is tested first,
        // so it wins a tie.
        for (std::int32_t d = 1; d <= 6; ++d) {
            if (in_mask(held + d, mask)) {
                c = held + d;
                break;
            }
            if (in_mask(held - d, mask)) {
                c = held - d;
                break;
            }
        }
    }
    if (amount == 0) return c;
    const std::int32_t dir = amount > 0 ? 1 : -1;
    const std::int32_t want = std::abs(amount);
    // One mask note per octave is the sparsest case, so `want` notes lie within 12 * want
    // semitones and the walk ends before this bound for any mask with one of its low twelve bits
    // set.
    const std::int32_t limit = 12 * want + 12;
    std::int32_t n = c;
    std::int32_t found = 0;
    for (std::int32_t step = 1; step <= limit; ++step) {
        n += dir;
        if (in_mask(n, mask) && ++found == want) return n;
    }
    return c + limit * dir;
}

// Binary search, so rows must be in ascending beat order. Each row holds until the next one's
// beat; a beat before the first row still gives row 0.
std::size_t harmony_row_at(const HarmonyMap& map, double beat) noexcept {
    const std::size_t n = std::min(map.count, kHarmonyMapRows);
    const auto pos = static_cast<float>(beat);
    // Settles the last row first, so the loop can keep rows[hi] later than `pos` throughout.
    if (map.rows[n - 1].beat <= pos) return n - 1;
    std::size_t lo = 0;
    std::size_t hi = n - 1;
    while (lo + 1 < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (pos >= map.rows[mid].beat) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Runs in dependency order: the key first, then the held note, which the voices build on, then the
// vocoder and tuned voice. Settings are clamped on each pass, so out-of-range or NaN values never
// have to be rejected when stored.
void update_harmonizer_control(Harmonizer& h, const HarmonyMap* map) noexcept {
    const HarmonizerSettings& s = h.settings;
    const float sr = h.sample_rate;

    const std::uint8_t range = byte_of(s[hs::range]);
    h.range = range >= 4 ? 0 : range;

    const std::uint8_t key_source = byte_of(s[hs::key_source]);
    const auto settings_scale = static_cast<std::uint16_t>(static_cast<std::uint32_t>(clamped(s[hs::scale_mask], 0.0F, 4095.0F)) & 0xFFFU);
    const auto settings_root = static_cast<std::uint8_t>(clamped(s[hs::root], 0.0F, 11.0F));
    // Sources 1 and 2 read the map and fall back to the settings' key without one; 3 and above
    // take the voices' notes from held MIDI keys.
    if (map != nullptr && (key_source == 1 || key_source == 2) && map->count > 0) {
        const HarmonyRow& row = map->rows[harmony_row_at(*map, h.beat)];
        h.map_active = true;
        h.map_beat = row.beat;
        h.root = row.root;
        if (key_source == 1) {
            h.scale = row.scale_mask;
            h.chord = 0;
        } else {
            h.scale = row.second_scale_mask;
            h.chord = row.chord_mask;
        }
        // A row without a scale borrows the settings' scale but keeps its own root and chord.
        if (h.scale == 0) h.scale = settings_scale;
    } else {
        h.map_active = false;
        h.scale = settings_scale;
        h.chord = 0;
        h.root = settings_root;
    }

    const bool voiced = h.estimator.voiced != 0;
    const float f = h.estimator.pitch;
    bool onset = false;
    // With no confident pitch the last held note stays, so voices keep their harmony through
    // breaths and consonants.
    if (voiced && h.estimator.confidence > 0.2F) {
        const float u = midi_note_of(f);
        const float hyst = clamped(s[hs::hyst], 0.0F, 200.0F);
        // Hysteresis in cents around the held note. With hyst 60 and held 60, a pitch of 60.5
        // changes nothing, while 60.7 moves the note to 61 and counts as an onset. With hyst 30,
        // 60.4 passes the test but rounds back to 60, so no onset is raised.
        if (!h.held_valid || std::fabs(u - static_cast<float>(h.held)) > hyst / 100.0F) {
            const std::int32_t next = round_note(u);
            onset = !h.held_valid || next != h.held;
            h.held = next;
            h.held_valid = true;
        }
    }

    const float glide = clamped(s[hs::glide], 0.0F, 500.0F);
    // One-pole coefficient for a 64-sample step; the 64 must match the control interval or glide
    // times drift. At 48 kHz, 100 ms gives 1 - exp(-64/4800), about 0.013 per update.
    const float q_glide = glide <= 0.0F ? 1.0F : 1.0F - std::exp(-64.0F / (glide * 0.001F * sr));
    const float m = clamped(s[hs::mix], 0.0F, 1.0F);
    const float duck = clamped(s[hs::duck], 1.0F, 500.0F);
    h.snap = clamped(s[hs::snap], 0.0F, 1.0F);
    // 0 stands for "no pitch"; the shift calculations below test for it.
    h.live = voiced && f > 0.0F ? midi_note_of(f) : 0.0F;
    const auto held = static_cast<float>(h.held);

    for (std::size_t i = 0; i < kHarmVoices; ++i) {
        const float* v = s.data() + hs::voices + i * kHarmVoiceSettings;
        float w = 0.0F;
        if (key_source < 3) {
            const std::int32_t a = round_note(clamped(v[hs::amount], -24.0F, 24.0F));
            const std::uint8_t kind = byte_of(v[hs::kind]);
            std::uint16_t mask = 0;
            if (kind == 1) mask = h.scale;
            // A chord voice without a chord in force follows the scale instead.
            if (kind == 2) mask = h.chord != 0 ? h.chord : h.scale;
            if (mask == 4095) mask = 0;
            w = static_cast<float>(mask == 0 ? h.held + a : harm_scale_note(h.held, a, mask));
        } else {
            w = i < h.held_midi.count ? static_cast<float>(h.held_midi.notes[i]) : held;
        }
        // Glide smooths changes of key, interval or MIDI note under a steady input note. An onset,
        // or a voice with no earlier note, goes straight to its target.
        if (!onset && h.glided[i] > 0.0F) w = h.glided[i] + (w - h.glided[i]) * q_glide;
        h.glided[i] = w;

        const float detune = clamped(v[hs::detune], -100.0F, 100.0F) / 100.0F;
        float shift = 0.0F;
        if (key_source < 3) {
            // The interval is taken from the held note, and snap decides how much of the input's
            // deviation is removed. For held 60, live 60.3 and w 64, snap 1 shifts by 3.7
            // semitones and lands on 64, while snap 0 shifts by 4 and keeps the 0.3.
            shift = detune + (w - held) + (h.live > 0.0F ? h.snap * (held - h.live) : 0.0F);
        } else {
            // MIDI notes are absolute targets, so the full distance from the live pitch is used
            // and snap plays no part. Without a pitch there is nothing to measure from, which
            // leaves only the detune.
            shift = h.live > 0.0F ? detune + (w - h.live) : detune;
        }
        const float level = std::isnan(v[hs::level]) ? -60.0F : v[hs::level];
        // -60 dB and below means silence, not a tiny gain. Mix 0.5 at -6 dB gives about 0.25.
        float amp = m > 0.0F && level > -60.0F ? m * std::pow(10.0F, std::min(level, 6.0F) / 20.0F) : 0.0F;
        // Voices beyond the number of held keys are muted.
        if (key_source >= 3 && i >= h.held_midi.count) amp = 0.0F;

        HarmonizerVoice& voice = h.voices[i];
        // Glide time is 0 because `w` has already been glided above; a second glide here would add
        // to it.
        set_harm_voice(voice,
                       HarmVoiceTargets{.ratio = std::exp2(shift / 12.0F),
                                        .glide_ms = 0.0F,
                                        .duck_ms = duck,
                                        .delay_ms = clamped(v[hs::delay], 0.0F, 40.0F),
                                        .amplitude = amp,
                                        .pan = clamped(v[hs::pan], -1.0F, 1.0F),
                                        .attack_ms = clamped(v[hs::attack], 0.0F, 1000.0F),
                                        .release_ms = clamped(v[hs::release], 0.0F, 2000.0F),
                                        .lfo_rate = clamped(v[hs::lfo_rate], 0.0F, 12.0F),
                                        .lfo_depth = clamped(v[hs::lfo_depth], 0.0F, 1.0F),
                                        .lfo_target = static_cast<std::uint8_t>(clamped(v[hs::lfo_target], 0.0F, 2.0F))},
                       sr);
        // Skips any remaining ratio movement, so a new note starts in tune.
        if (onset) voice.ratio = voice.ratio_target;
    }

    const float voc_level = std::isnan(s[hs::voc_level]) ? -60.0F : s[hs::voc_level];
    h.vocoder_level = m > 0.0F && voc_level > -60.0F ? m * std::pow(10.0F, std::min(voc_level, 6.0F) / 20.0F) : 0.0F;
    update_vocoder(h.vocoder,
                   VocoderSettings{.on = s[hs::voc_on],
                                   .mode = s[hs::voc_mode],
                                   .carrier = s[hs::voc_carrier],
                                   .note = s[hs::voc_note],
                                   .bands = s[hs::voc_bands],
                                   .shift = s[hs::voc_shift],
                                   .sibilance = s[hs::voc_sib],
                                   .attack_ms = s[hs::voc_att],
                                   .release_ms = s[hs::voc_rel]},
                   h.vocoder_level, f);

    h.tune = clamped(s[hs::tune], 0.0F, 1.0F);
    if (h.tune > 0.0F) {
        float shift = 0.0F;
        if (h.live > 0.0F) {
            const std::int32_t r = round_note(h.live);
            std::int32_t target = r;
            if (h.scale != 0 && h.scale != 4095) {
                float best = 1e9F;
                // Seven semitones each way cover every pitch class, so a scale with any note
                // always yields a target. For live 61.2 in C major, 60 is 1.2 away and 62 is 0.8,
                // so 62 wins; tune 0.5 then shifts by 0.4.
                for (std::int32_t n = r - 7; n <= r + 7; ++n) {
                    if (!in_mask(n, h.scale)) continue;
                    const float d = std::fabs(static_cast<float>(n) - h.live);
                    // Ascending scan: a tie goes to the higher note.
                    if (d <= best) {
                        best = d;
                        target = n;
                    }
                }
            }
            shift = h.tune * (static_cast<float>(target) - h.live);
        }
        // With no live pitch the shift is 0 and the ratio glides back to 1. While tune is 0 this
        // call is skipped and the tuned voice keeps its last targets.
        set_harm_voice(h.tuned,
                       HarmVoiceTargets{.ratio = std::exp2(shift / 12.0F),
                                        .glide_ms = 20.0F,
                                        .duck_ms = duck,
                                        .amplitude = 1.0F},
                       sr);
    }

    h.formant_target = clamped(s[hs::formant], 0.0F, 1.0F);
    h.output_target = std::pow(10.0F, clamped(s[hs::output], -24.0F, 24.0F) / 20.0F);
    // NaN fails the comparison and leaves the ceiling off.
    h.ceiling_on = s[hs::ceiling] > 0.5F;
}

}  // namespace kv::dsp
