/*
 * Places notes on the schedule after applying a track's pitch, velocity, timing and random
 * changes. read_midi_modifiers gathers the settings, clip_note_context works out once what all
 * notes of a clip share, and apply_midi_modifiers then runs per note with its index. No state is
 * kept between notes: random offsets come from hashing the clip id and the index, so the same clip
 * gives the same result on every run as long as the indices stay the same.
 */
#include "core/instruments/midi_modifiers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <utility>

#include "core/tempo/tempo_map.hpp"
#include "core/util/convert.hpp"

namespace kv::core {
namespace {

constexpr std::array<std::int32_t, 7> kMajor{0, 2, 4, 5, 7, 9, 11};
constexpr std::array<std::int32_t, 7> kMinor{0, 2, 3, 5, 7, 8, 10};
constexpr std::array<std::int32_t, 7> kDorian{0, 2, 3, 5, 7, 9, 10};
constexpr std::array<std::int32_t, 7> kMixolydian{0, 2, 4, 5, 7, 9, 10};
constexpr std::array<std::int32_t, 5> kPentatonic{0, 2, 4, 7, 9};
constexpr std::array<std::int32_t, 6> kBlues{0, 3, 5, 6, 7, 10};

// The ids are the positions of the names in scale_id_of, so both lists must change together:
// "dorian" is at index 2 and case 2 gives kDorian. An unknown id gives an empty span, which leaves
// pitches unsnapped.
std::span<const std::int32_t> scale_degrees(std::uint8_t id) noexcept {
    switch (id) {
        case 0: return kMajor;
        case 1: return kMinor;
        case 2: return kDorian;
        case 3: return kMixolydian;
        case 4: return kPentatonic;
        case 5: return kBlues;
        default: return {};
    }
}

std::uint8_t scale_id_of(const nlohmann::json& v) {
    if (!v.is_string()) return kNoScale;
    const auto& s = v.get_ref<const std::string&>();
    constexpr std::array<std::string_view, 6> kNames{"major", "minor", "dorian", "mixolydian", "pentatonic", "blues"};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (s == kNames[i]) return static_cast<std::uint8_t>(i);
    }
    return kNoScale;
}

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

void read_number(const nlohmann::json& obj, const char* key, double& out) {
    const nlohmann::json* v = member(obj, key);
    if (v != nullptr && v->is_number()) out = v->get<double>();
}

std::optional<std::uint8_t> read_byte(const nlohmann::json& obj, const char* key) {
    const nlohmann::json* v = member(obj, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    // Converting NaN to an integer is undefined, and clamp would let it through. Clamping before
    // the cast does the same job for large values: 300 gives 255, and 60.9 gives 60.
    if (std::isnan(d)) return std::uint8_t{0};
    return static_cast<std::uint8_t>(std::trunc(std::clamp(d, 0.0, 255.0)));
}

// Expects p in 0..127, as the remainders assume a non-negative pitch. Distance ties go to the
// degree listed first, because only a strictly smaller distance replaces the best: 61 in C major
// lies one from both 60 and 62 and becomes 60.
std::int32_t snap_to_scale(std::int32_t p, std::span<const std::int32_t> degrees, std::uint8_t root) noexcept {
    const std::int32_t pc = p % 12;
    const std::int32_t r = root % 12;
    for (const std::int32_t d : degrees) {
        if (pc == (d + r) % 12) return p;
    }
    const std::int32_t base = p - pc;
    std::int32_t best = p;
    std::int32_t best_distance = std::numeric_limits<std::int32_t>::max();
    for (const std::int32_t d : degrees) {
        const std::int32_t c = base + (d + r) % 12;
        // The neighbouring octaves matter near the ends of an octave: 59 in C minor has base 48,
        // and the root at 48 + 12 = 60 is nearer than the one at 48.
        for (const std::int32_t candidate : {c - 12, c, c + 12}) {
            const std::int32_t distance = std::abs(candidate - p);
            if (distance < best_distance) {
                best = candidate;
                best_distance = distance;
            }
        }
    }
    return std::clamp(best, 0, 127);
}

std::int32_t fold_into_limits(std::int32_t p, const MidiModifiers& m) noexcept {
    if (!m.note_limit_low && !m.note_limit_high) return p;
    std::int32_t lo = m.note_limit_low.value_or(0);
    std::int32_t hi = m.note_limit_high.value_or(127);
    // A low limit above the high one is read as the same range unordered,
    // so neither the clip job nor live input has to stop on it.
    if (lo > hi) std::swap(lo, hi);
    // The division rounds up to the fewest whole octaves that reach the range, which keeps the
    // pitch class: with a low limit of 60, 50 moves by 12 * ((10 + 11) / 12) = 12 to 62.
    if (p < lo) p += 12 * ((lo - p + 11) / 12);
    if (p > hi) p -= 12 * ((p - hi + 11) / 12);
    // A range narrower than an octave may hold no note of this pitch class. With limits 60..62, 65
    // drops to 53 and is then raised to 60, so here the pitch class is given up for the limit.
    return std::max(p, lo);
}

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// The mixing half of SplitMix64; the caller advances the state by multiples of kGolden, so any
// draw can be computed directly without running through the earlier ones.
std::uint64_t splitmix64_output(std::uint64_t state) noexcept {
    std::uint64_t z = state;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
}

// -1..1 from the top 53 bits of a draw.
double signed_unit(std::uint64_t x) noexcept {
    // 53 bits fit a double exactly, so u stays below 1 and the result can be -1 but never 1.
    const double u = static_cast<double>(x >> 11U) * 0x1.0p-53;
    return 2.0 * u - 1.0;
}

// The floor is 1 because a MIDI note-on with velocity 0 means note-off.
std::uint8_t velocity_byte(double v) noexcept {
    const std::int64_t r = saturate_cast<std::int64_t>(std::round(v));
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(r, 1, 127));
}

}  // namespace

MidiModifiers read_midi_modifiers(const Track& track) {
    MidiModifiers m;
    m.velocity_scale = track.midi_velocity_scale;
    m.velocity_offset = track.midi_velocity_offset;
    m.transpose = track.midi_transpose;
    m.midi_channel = track.midi_channel;
    const auto rig = track.extra.find("instrument_rig");
    // Without a rig, or with modifiers of the wrong kind, the track's own four settings still
    // apply and the rest keep their defaults.
    if (rig == track.extra.end()) return m;
    const nlohmann::json* mods = member(rig->second, "modifiers");
    if (mods == nullptr || !mods->is_object()) return m;
    if (const nlohmann::json* r = member(*mods, "randomize")) {
        read_number(*r, "pitch", m.randomize.pitch);
        read_number(*r, "velocity", m.randomize.velocity);
        read_number(*r, "length", m.randomize.length);
        read_number(*r, "position", m.randomize.position);
    }
    read_number(*mods, "velocityCompress", m.velocity_compress);
    read_number(*mods, "velocityPivot", m.velocity_pivot);
    read_number(*mods, "midiDelayMs", m.midi_delay_ms);
    read_number(*mods, "lengthScale", m.length_scale);
    // May be as high as 255; snap_to_scale reduces it modulo 12.
    m.scale_root = read_byte(*mods, "scaleSnapRoot").value_or(0);
    if (const nlohmann::json* id = member(*mods, "scaleSnapId")) m.scale_id = scale_id_of(*id);
    m.note_limit_low = read_byte(*mods, "noteLimitLow");
    m.note_limit_high = read_byte(*mods, "noteLimitHigh");
    return m;
}

std::uint8_t midi_channel_index(std::uint32_t modifier_channel) noexcept {
    if (modifier_channel == 0) return 0;
    if (modifier_channel > 16) return 15;
    return static_cast<std::uint8_t>(modifier_channel - 1);
}

std::optional<std::uint8_t> modify_note_pitch(const MidiModifiers& m, std::uint8_t note) noexcept {
    // Added in 64 bits so that an extreme transpose cannot overflow. A note that leaves the range
    // is dropped, not clamped: 120 with a transpose of 12 gives 132 and no note.
    std::int64_t transposed = static_cast<std::int64_t>(note) + m.transpose;
    if (transposed < 0 || transposed > 127) return std::nullopt;
    auto p = static_cast<std::int32_t>(transposed);
    if (m.scale_id != kNoScale) p = snap_to_scale(p, scale_degrees(m.scale_id), m.scale_root);
    // Folding follows snapping because it moves by whole octaves and so normally keeps the snapped
    // pitch class.
    p = fold_into_limits(p, m);
    // Limits above the MIDI range would fold a note past 127; keep its pitch
    // class an octave at a time below the top.
    while (p > 127) p -= 12;
    return static_cast<std::uint8_t>(p);
}

NoteRandomOffsets randomize_note(const RandomizeAmounts& a, std::uint64_t seed, std::uint64_t index) noexcept {
    NoteRandomOffsets o;
    const std::uint64_t base = seed + index * kGolden;
    // Each quantity has a fixed draw number, so switching one amount on or off leaves the random
    // values of the others unchanged.
    const auto draw = [&](std::uint64_t k) { return splitmix64_output(base + k * kGolden); };
    if (a.pitch > 0.0) {
        // Pitches end up within 0..127, so a wider spread only needs to stay
        // representable.
        const auto n = static_cast<std::uint64_t>(std::min(std::trunc(a.pitch), 2147483647.0));
        // An amount below one semitone truncates to 0 and gives no offset. Otherwise the remainder
        // covers 2n + 1 values: n = 2 gives 0..4, shifted to -2..2.
        if (n > 0) {
            o.pitch_offset = static_cast<std::int32_t>(static_cast<std::int64_t>(draw(1) % (2 * n + 1)) -
                                                       static_cast<std::int64_t>(n));
        }
    }
    if (a.velocity > 0.0) o.velocity_offset = signed_unit(draw(2)) * a.velocity;
    if (a.length > 0.0) o.length_factor = 1.0 + signed_unit(draw(3)) * a.length;
    if (a.position > 0.0) o.position_offset = signed_unit(draw(4)) * a.position;
    return o;
}

std::uint64_t clip_random_seed(std::string_view clip_id) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : clip_id) {
        // The unsigned cast keeps bytes above 127 from being sign-extended into the upper bits of
        // the hash.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

ClipNoteContext clip_note_context(const Track* track, const Clip& clip, double bpm, std::optional<TuningTable> tuning) {
    ClipNoteContext ctx;
    // Without a track the tuning passed in is ignored too.
    if (track != nullptr) {
        ctx.modifiers = read_midi_modifiers(*track);
        ctx.tuning = tuning;
    }
    ctx.tempo = played_tempo_bpm(bpm);
    // Milliseconds to beats: 250 ms at 120 bpm is 0.25 * 120 / 60 = 0.5 beats.
    ctx.delay_beats = ctx.modifiers.midi_delay_ms / 1000.0 * ctx.tempo / 60.0;
    ctx.clip_start = clip.start_beats;
    ctx.clip_end = clip.start_beats + clip.length_beats;
    const RandomizeAmounts& r = ctx.modifiers.randomize;
    ctx.draws = r.pitch > 0.0 || r.velocity > 0.0 || r.length > 0.0 || r.position > 0.0;
    ctx.seed = ctx.draws ? clip_random_seed(clip.id) : 0;
    ctx.channel = midi_channel_index(ctx.modifiers.midi_channel);
    ctx.section = clip.orch_section.value_or(0);
    return ctx;
}

// The pitch mapping comes first since it can drop the note, and the random offsets work on its
// result. `index` selects the random draws, so it must stay the same for a note to sound the same
// again.
std::optional<PlacedNote> apply_midi_modifiers(const ClipNoteContext& ctx, const SourceNote& note,
                                               std::uint64_t index) noexcept {
    const MidiModifiers& m = ctx.modifiers;
    const std::optional<std::uint8_t> mapped = modify_note_pitch(m, note.pitch);
    if (!mapped) return std::nullopt;
    std::int32_t pitch = *mapped;

    double y = note.velocity * m.velocity_scale;
    // Scales the distance from the pivot. With a factor of 0.5 and the default pivot, velocity
    // 63.5 of 127 becomes (63.5 - 80) * 0.5 + 80 = 71.75, which rounds to 72.
    if (m.velocity_compress != 1.0) y = (y - m.velocity_pivot) * m.velocity_compress + m.velocity_pivot;
    y += m.velocity_offset;
    std::uint8_t velocity = velocity_byte(y * 127.0);

    double factor = 1.0;
    double shift_beats = 0.0;
    if (ctx.draws) {
        const NoteRandomOffsets o = randomize_note(m.randomize, ctx.seed, index);
        // The random pitch is added after snapping and folding, so it may leave the scale and the
        // note limits; only 0..127 is enforced.
        pitch = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(static_cast<std::int64_t>(pitch) + o.pitch_offset, 0, 127));
        const double v = std::min(1.0, std::max(0.0, static_cast<double>(velocity) / 127.0 + o.velocity_offset));
        velocity = velocity_byte(v * 127.0);
        factor = o.length_factor;
        shift_beats = o.position_offset / 1000.0 * ctx.tempo / 60.0;
    }

    const double start = (note.start + ctx.delay_beats) + shift_beats;
    // The delay and the random shift move the start while the clip's end stays fixed, so a late
    // note is shortened. One that starts at or beyond the end has no positive length left and is
    // dropped below.
    const double end = std::fmin(start + (note.length * m.length_scale) * factor, ctx.clip_end);
    // Written as a negated comparison so that a NaN start is rejected as well.
    if (!(end - start > 0.0001)) return std::nullopt;

    double offset = note.pitch_offset;
    // A note's own offset wins over the tuning. The table is indexed by the final pitch, after
    // randomisation, and its cents become semitones: 14 gives 0.14.
    if (offset == 0.0 && ctx.tuning) offset = (*ctx.tuning)[static_cast<std::size_t>(pitch % 12)] / 100.0;
    return PlacedNote{start, end, static_cast<std::uint8_t>(pitch), velocity, offset};
}

}  // namespace kv::core
