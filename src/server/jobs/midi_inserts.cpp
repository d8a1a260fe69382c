/*
 * Runs notes through a chain of effects, each a function that takes a list of notes and returns a
 * new one. render_midi_inserts feeds the result of each enabled insert to the next, so rack order
 * matters: a chord ahead of an arpeggiator gives it chord tones to walk through. Starts and
 * lengths are in beats, and velocities run from 0 to 1. Effects that multiply notes stop adding at
 * kMaxInsertNotes, while quantize and transformer add none. No state is kept between calls, so
 * equal input gives equal output.
 */
#include "server/jobs/midi_inserts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace kv::server {
namespace {

// The array has room for five intervals and shorter chords leave zeros at its end. The count keeps
// those zeros from sounding as extra roots.
struct ChordRow {
    std::string_view name;
    std::array<std::int32_t, 5> intervals;
    std::size_t count;
};

// The first row must stay "maj", because chord_intervals falls back to it for an unknown name.
constexpr std::array<ChordRow, 12> kChords{{
    {"maj", {0, 4, 7}, 3},      {"min", {0, 3, 7}, 3},      {"dim", {0, 3, 6}, 3},
    {"aug", {0, 4, 8}, 3},      {"power", {0, 7}, 2},       {"sus2", {0, 2, 7}, 3},
    {"sus4", {0, 5, 7}, 3},     {"maj7", {0, 4, 7, 11}, 4}, {"min7", {0, 3, 7, 10}, 4},
    {"dom7", {0, 4, 7, 10}, 4}, {"maj9", {0, 4, 7, 11, 14}, 5}, {"min9", {0, 3, 7, 10, 14}, 5},
}};

bool full(const std::vector<InsertNote>& out) noexcept { return out.size() >= kMaxInsertNotes; }

// Rounds half away from zero into a count limited to `cap` (NaN gives 0).
std::uint64_t round_count(double v, std::uint64_t cap) noexcept {
    if (!(v > 0.0)) return 0;
    const double r = std::round(v);
    // The comparison comes before the cast, since converting a double beyond the integer range is
    // undefined. Infinity gives the cap, and 2.5 gives 3.
    return r >= static_cast<double>(cap) ? cap : static_cast<std::uint64_t>(r);
}

struct PatternEntry {
    std::int32_t pitch;
    float velocity;
};

// The seed depends on the pitches and their order alone, so the same notes shuffle the same way at
// every render. The loop then swaps each place, from the last down to the second, with one at or
// before it.
void shuffle_pattern(std::vector<PatternEntry>& pattern) noexcept {
    constexpr std::uint64_t kM = 6364136223846793005ULL;
    std::uint64_t h = 11400714819323198485ULL;
    for (const PatternEntry& e : pattern) h = h * kM + static_cast<std::uint64_t>(static_cast<std::int64_t>(e.pitch) + 1);
    for (std::size_t i = pattern.size(); i >= 2; --i) {
        h = h * kM + 1442695040888963407ULL;
        // Uses the upper bits, because the low bits of a multiply-and-add sequence modulo 2^64
        // repeat after short periods.
        const std::size_t j = static_cast<std::size_t>((h >> 33U) % i);
        std::swap(pattern[i - 1], pattern[j]);
    }
}

// Builds one cycle of the pattern, which the caller repeats. It is never empty for a group with a
// note and at least one octave, and the caller's modulo relies on that.
std::vector<PatternEntry> arp_pattern(const ArpParams& p, std::span<const InsertNote> group, std::uint32_t octaves) {
    std::vector<PatternEntry> distinct;
    for (const InsertNote& n : group) {
        auto it = std::ranges::find_if(distinct, [&](const PatternEntry& e) { return e.pitch == n.pitch; });
        if (it == distinct.end()) {
            distinct.push_back({n.pitch, n.velocity});
        } else {
            // A pitch played twice appears once with its louder velocity: 60 at 0.5 and again at
            // 0.8 becomes one entry at 0.8.
            it->velocity = std::max(it->velocity, n.velocity);
        }
    }
    std::vector<PatternEntry> pattern;
    const auto add = [&](const PatternEntry& e, std::uint32_t o) {
        // Pitches above the range are held at 127, so 120 raised by an octave gives 127, not 132.
        pattern.push_back({std::min<std::int32_t>(e.pitch + 12 * static_cast<std::int32_t>(o), 127), e.velocity});
    };
    if (p.mode == "as_played") {
        // Each note climbs through its octaves before the next one starts: 64 then 60 over two
        // octaves gives 64, 76, 60, 72.
        for (const PatternEntry& e : distinct) {
            for (std::uint32_t o = 0; o < octaves; ++o) add(e, o);
        }
        return pattern;
    }
    std::ranges::stable_sort(distinct, {}, &PatternEntry::pitch);
    // Here the whole set repeats an octave higher: 60, 64, 67 over two octaves gives 60, 64, 67,
    // 72, 76, 79. A mode not named below keeps this rising order.
    for (std::uint32_t o = 0; o < octaves; ++o) {
        for (const PatternEntry& e : distinct) add(e, o);
    }
    if (p.mode == "down") {
        std::ranges::reverse(pattern);
    } else if (p.mode == "updown") {
        // The way back leaves out both ends, so they do not sound twice when the cycle repeats:
        // 60, 64, 67 becomes 60, 64, 67, 64. With a single entry n - 2 would wrap around, hence
        // the size test.
        if (pattern.size() > 2) {
            const std::size_t n = pattern.size();
            for (std::size_t i = n - 2; i >= 1; --i) pattern.push_back(pattern[i]);
        }
    } else if (p.mode == "random") {
        shuffle_pattern(pattern);
    } else if (p.mode == "chord") {
        pattern.resize(1);
    }
    return pattern;
}

}  // namespace

// The span points into the constant table, so it stays valid after the call.
std::span<const std::int32_t> chord_intervals(std::string_view quality) noexcept {
    for (const ChordRow& row : kChords) {
        if (row.name == quality) return {row.intervals.data(), row.count};
    }
    return {kChords[0].intervals.data(), kChords[0].count};
}

// A quarter note is one beat, and T marks triplets: three "1/8T" steps fill a beat. Any other
// text, "1/16" included, gives 0.25.
double arp_division_beats(std::string_view d) noexcept {
    if (d == "1/4") return 1.0;
    if (d == "1/8") return 0.5;
    if (d == "1/8T") return 1.0 / 3.0;
    if (d == "1/16T") return 1.0 / 6.0;
    if (d == "1/32") return 0.125;
    return 0.25;
}

std::vector<InsertNote> render_chord(const ChordParams& p, std::span<const InsertNote> notes) {
    std::vector<InsertNote> out;
    const auto row = chord_intervals(p.quality);
    for (const InsertNote& n : notes) {
        for (const std::int32_t iv : row) {
            // Tones above 127 are left out, not lowered: 120 as "maj7" gives 120, 124 and 127 and
            // loses 131. Interval 0 carries the original note.
            if (n.pitch + iv < 128 && !full(out)) out.push_back({n.start, n.length, n.pitch + iv, n.velocity});
        }
        // No row of the table contains 12, so the doubled root does not repeat a chord tone.
        if (p.octave_double && n.pitch + 12 < 128 && !full(out)) out.push_back({n.start, n.length, n.pitch + 12, n.velocity});
    }
    return out;
}

std::vector<InsertNote> render_delay(const DelayParams& p, std::span<const InsertNote> notes) {
    // The original notes come first and take up the limit before any echo. Echoes are appended
    // behind them, so the result is not in start order.
    std::vector<InsertNote> out(notes.begin(), notes.begin() + static_cast<std::ptrdiff_t>(std::min(notes.size(), kMaxInsertNotes)));
    if (p.repeats <= 0 || !(p.time_beats > 0.0)) return out;
    const std::int32_t repeats = std::min(p.repeats, 16);
    for (const InsertNote& n : notes) {
        float v = n.velocity;
        for (std::int32_t r = 1; r <= repeats && !full(out); ++r) {
            v *= p.feedback;
            // Ends the echoes once they fall below one step of 127, and also on NaN. A note at 0.8
            // with feedback 0.5 gets six echoes, down to 0.0125; the seventh would be 0.00625.
            if (!(v >= 1.0F / 127.0F)) break;
            // Computed in 64 bits, as sixteen times a large pitch step would overflow 32. Leaving
            // the range ends the echoes, because later ones move further the same way.
            const std::int64_t pitch = static_cast<std::int64_t>(n.pitch) + static_cast<std::int64_t>(r) * p.pitch_step;
            if (pitch < 0 || pitch > 127) break;
            out.push_back({n.start + r * p.time_beats, n.length, static_cast<std::int32_t>(pitch), v});
        }
    }
    return out;
}

std::vector<InsertNote> render_step(const StepParams& p, std::span<const InsertNote> notes) {
    if (!(p.step_beats > 0.0) || p.steps.empty()) return {notes.begin(), notes.end()};
    const double gate = std::clamp(static_cast<double>(p.gate), 0.05, 1.0);
    const double step_length = gate * p.step_beats;
    std::vector<InsertNote> out;
    for (const InsertNote& n : notes) {
        // A note of 1 beat with steps of 0.25 gives four. One of 0.1 rounds to zero and is raised
        // to one, so short notes still get a step.
        const std::uint64_t count = std::max<std::uint64_t>(round_count(n.length / p.step_beats, kMaxInsertNotes), 1);
        for (std::uint64_t c = 0; c < count && !full(out); ++c) {
            // The step pattern starts afresh for every note and repeats when the note outlasts it.
            // A level of zero or less is a rest that still takes up its time.
            const float level = p.steps[c % p.steps.size()];
            if (level > 0.0F) {
                out.push_back({n.start + static_cast<double>(c) * p.step_beats, step_length, n.pitch,
                               std::clamp(level * n.velocity, 0.0F, 1.0F)});
            }
        }
    }
    return out;
}

std::vector<InsertNote> render_quantize(const QuantizeParams& p, std::span<const InsertNote> notes) {
    const double strength = std::clamp(p.strength, 0.0, 1.0);
    std::vector<InsertNote> out(notes.begin(), notes.end());
    if (!(p.grid_beats > 0.0) || strength == 0.0) return out;
    // Full swing moves odd grid lines later by half a grid; swing 0.5 on a grid of 0.5 moves them
    // by 0.125.
    const double swing = std::clamp(p.swing, 0.0, 1.0) * p.grid_beats * 0.5;
    for (InsertNote& n : out) {
        const double k = std::round(n.start / p.grid_beats);
        const double kk = std::isnan(k) ? 0.0 : k;
        // Tested in floating point, because a very large line number would not fit an integer. The
        // absolute value makes -3 count as odd.
        const bool odd = std::isfinite(kk) && std::fmod(std::fabs(kk), 2.0) == 1.0;
        const double target = kk * p.grid_beats + (odd ? swing : 0.0);
        n.start = std::max(n.start + (target - n.start) * strength, 0.0);
    }
    return out;
}

std::vector<InsertNote> render_transformer(const TransformerParams& p, std::span<const InsertNote> notes) {
    if (std::ranges::none_of(p.rules, &TransformerRule::enabled)) return {notes.begin(), notes.end()};
    std::vector<InsertNote> out;
    for (InsertNote n : notes) {
        bool dropped = false;
        for (const TransformerRule& r : p.rules) {
            // Worked out anew for each rule, since rules see the note as earlier ones left it:
            // after a transpose from 60 to 72, a rule with pitchLo 70 matches. Velocity is
            // compared on the 0 to 127 scale, where 0.5 gives 64.
            const auto vel127 = static_cast<std::int64_t>(std::round(static_cast<double>(n.velocity) * 127.0));
            if (!r.enabled || n.pitch < r.pitch_lo || n.pitch > r.pitch_hi || vel127 < r.vel_lo || vel127 > r.vel_hi) {
                continue;
            }
            const double amount = std::isfinite(r.amount) ? std::trunc(r.amount) : 0.0;
            if (r.action == "transpose") {
                n.pitch = static_cast<std::int32_t>(std::clamp(static_cast<double>(n.pitch) + amount, 0.0, 127.0));
            } else if (r.action == "fixedVel") {
                n.velocity = static_cast<float>(std::clamp(amount / 127.0, 0.0, 1.0));
            } else if (r.action == "scaleVel") {
                // Uses the amount with its fraction, unlike the two actions above: a factor of 0.5
                // would be cut to 0 and silence the note.
                n.velocity = static_cast<float>(std::clamp(static_cast<double>(n.velocity) * r.amount, 0.0, 1.0));
            } else if (r.action == "drop") {
                dropped = true;
                break;
            }
        }
        if (!dropped) out.push_back(n);
    }
    return out;
}

std::vector<InsertNote> render_arpeggiator(const ArpParams& p, std::span<const InsertNote> notes) {
    const double division = arp_division_beats(p.division);
    const double step_length = std::clamp(static_cast<double>(p.gate), 0.05, 1.0) * division;
    const std::uint32_t octaves = std::clamp<std::uint32_t>(p.octaves, 1, 4);
    std::vector<InsertNote> sorted(notes.begin(), notes.end());
    std::ranges::stable_sort(sorted, {}, &InsertNote::start);
    std::vector<InsertNote> out;
    std::size_t i = 0;
    while (i < sorted.size() && !full(out)) {
        double lo = sorted[i].start;
        double hi = sorted[i].start + sorted[i].length;
        std::size_t j = i + 1;
        // The group's end grows with each note taken in, so notes at 0 to 1, 0.5 to 2 and 1.5 to
        // 2.5 form one group although the first and last never overlap. A note that starts where
        // the group ends opens the next one; the small margin absorbs rounding.
        while (j < sorted.size() && sorted[j].start >= lo - 1e-6 && sorted[j].start < hi - 1e-6) {
            lo = std::min(lo, sorted[j].start);
            hi = std::max(hi, sorted[j].start + sorted[j].length);
            ++j;
        }
        const std::span<const InsertNote> group(sorted.data() + i, j - i);
        const double span = hi - lo;
        // Notes without a usable length have no room for steps and pass through unchanged.
        if (!(span > 1e-6)) {
            for (const InsertNote& n : group) {
                if (!full(out)) out.push_back(n);
            }
        } else {
            const std::vector<PatternEntry> pattern = arp_pattern(p, group, octaves);
            // A span of 2 beats at "1/8" gives four steps, so a cycle of 60, 64, 67 plays 60, 64,
            // 67, 60.
            const std::uint64_t steps = std::max<std::uint64_t>(round_count(span / division, kMaxInsertNotes), 1);
            for (std::uint64_t s = 0; s < steps && !full(out); ++s) {
                const PatternEntry& e = pattern[s % pattern.size()];
                out.push_back({lo + static_cast<double>(s) * division, step_length, e.pitch, e.velocity});
            }
        }
        i = j;
    }
    return out;
}

std::vector<InsertNote> render_midi_inserts(std::span<const MidiInsert> rack, std::span<const InsertNote> notes) {
    std::vector<InsertNote> current(notes.begin(), notes.end());
    if (current.empty()) return current;
    for (const MidiInsert& insert : rack) {
        if (!insert.enabled) continue;
        // Each renderer reads the current list and builds its own, and the assignment replaces the
        // list only after it has returned.
        current = std::visit(
            [&](const auto& p) -> std::vector<InsertNote> {
                using P = std::decay_t<decltype(p)>;
                // Each params type needs a branch here; a type without one would reach the end of
                // the lambda with no value to return.
                if constexpr (std::is_same_v<P, ArpParams>) return render_arpeggiator(p, current);
                if constexpr (std::is_same_v<P, ChordParams>) return render_chord(p, current);
                if constexpr (std::is_same_v<P, DelayParams>) return render_delay(p, current);
                if constexpr (std::is_same_v<P, StepParams>) return render_step(p, current);
                if constexpr (std::is_same_v<P, QuantizeParams>) return render_quantize(p, current);
                if constexpr (std::is_same_v<P, TransformerParams>) return render_transformer(p, current);
            },
            insert.params);
    }
    return current;
}

}  // namespace kv::server
