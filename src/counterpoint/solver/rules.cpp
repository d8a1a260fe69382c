/*
 * Judges a grid of pitches against nineteen rules and records each breach as a violation with an
 * amount, which violation_cost prices with the style's weights. evaluate_grid walks a whole grid,
 * but the note, melodic and pair checks also serve for a single candidate: they take its pitch as
 * an argument and read only other cells from the view. check_position_rules differs in that it
 * needs every voice of the position assigned. Rules whose weight is 0 in the style are skipped
 * before they report.
 */
#include "counterpoint/solver/rules.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

namespace kv::counterpoint {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Rows are indexed by the Rule values and columns by style, so the order of the rows must follow
// the enum. An infinite entry makes the rule hard, 0 switches it off.
constexpr std::array<std::array<float, 4>, kRuleCount> kWeights{{
    {kInf, kInf, 0.0F, 4.0F},  // 0 parallel_perfect
    {2.0F, kInf, 0.0F, 0.0F},  // 1 direct_perfect
    {kInf, kInf, 1.0F, 1.5F},  // 2 voice_crossing
    {kInf, 2.5F, 0.0F, 0.0F},  // 3 voice_overlap
    {kInf, kInf, 1.5F, 1.5F},  // 4 wide_spacing
    {kInf, kInf, kInf, kInf},  // 5 out_of_range
    {0.8F, 0.8F, 0.5F, 0.8F},  // 6 outside_comfort
    {kInf, kInf, 0.0F, 2.0F},  // 7 unresolved_nonchord
    {kInf, 2.0F, 0.0F, 2.0F},  // 8 leap_recovery
    {kInf, 1.5F, 0.0F, 2.0F},  // 9 awkward_leap
    {0.0F, kInf, 1.0F, 0.0F},  // 10 tendency_resolution
    {0.0F, kInf, 0.0F, 0.0F},  // 11 doubled_tendency
    {kInf, kInf, 1.5F, 1.5F},  // 12 cadence_outer
    {0.0F, 0.0F, 3.0F, 0.0F},  // 13 tendency_leap
    {0.0F, 0.0F, kInf, 2.5F},  // 14 foreign_tone
    {1.5F, 1.5F, 0.5F, 1.5F},  // 15 all_parallel
    {kInf, 0.0F, 0.0F, 0.0F},  // 16 strong_dissonance
    {0.0F, 1.2F, 0.3F, 0.8F},  // 17 bass_inversion
    {1.0F, 1.5F, 0.5F, 1.0F},  // 18 cadence_chord
}};

enum Rule : std::uint16_t {
    kParallelPerfect = 0,
    kDirectPerfect = 1,
    kVoiceCrossing = 2,
    kVoiceOverlap = 3,
    kWideSpacing = 4,
    kOutOfRange = 5,
    kOutsideComfort = 6,
    kUnresolvedNonchord = 7,
    kLeapRecovery = 8,
    kAwkwardLeap = 9,
    kTendencyResolution = 10,
    kDoubledTendency = 11,
    kCadenceOuter = 12,
    kTendencyLeap = 13,
    kForeignTone = 14,
    kAllParallel = 15,
    kStrongDissonance = 16,
    kBassInversion = 17,
    kCadenceChord = 18,
};

float ratio_capped(int num, float den) { return std::min(static_cast<float>(num) / den, 1.0F); }

struct Reporter {
    const EvalView& view;
    std::vector<Violation>& list;
    void operator()(std::uint16_t rule, std::size_t p, std::size_t a, std::size_t b, float amount) const {
        push_violation(list, view.style(), rule, p, a, b, amount);
    }
};

// The longest same-direction run of voice v whose last move ends at cell q
// (the pitch at q may be a candidate not yet written): its start and moves.
struct Run {
    int start = 0;
    int moves = 0;
};
// Needs q of at least 1, a sounding pitch at q - 1 and dir as the sign of the move into q, which
// is counted unchecked as the first move. A repeated note, a rest or a turn ends the walk back.
// For 60, 62, 64, 66 ending at 66 with dir 1 it yields start 60 and 3 moves.
Run run_ending_at(const EvalView& view, std::size_t v, std::size_t q, int dir) {
    Run run{view.cell(q - 1, v), 1};
    for (std::size_t i = q - 1; i >= 1; --i) {
        const std::int16_t earlier = view.cell(i - 1, v);
        if (!is_sounding(earlier) || sign_of(run.start - earlier) != dir) break;
        run.start = earlier;
        ++run.moves;
    }
    return run;
}

}  // namespace

// Styles above 3 share the last column; rule is used as an index without a check.
float rule_weight(std::uint16_t rule, std::uint16_t style) noexcept {
    return kWeights[rule][std::min<std::uint16_t>(style, 3)];
}

void push_violation(std::vector<Violation>& list, std::uint16_t style, std::uint16_t rule, std::size_t position,
                    std::size_t voice_a, std::size_t voice_b, float amount) {
    // The hard flag is fixed here from the style, so the list has to be priced with the same style
    // later.
    list.push_back(Violation{amount, rule, static_cast<std::uint16_t>(position),
                             rule_weight(rule, style) == kInf, static_cast<std::uint8_t>(voice_a),
                             static_cast<std::uint8_t>(voice_b)});
}

float violation_cost(std::span<const Violation> list, std::uint16_t style) noexcept {
    float sum = 0.0F;
    // A hard violation costs kHardCost whatever its amount, which keeps the sum finite: one hard
    // entry plus a soft one of weight 0.8 and amount 0.5 gives 1000.4.
    for (const auto& f : list) sum += f.hard ? kHardCost : rule_weight(f.rule, style) * f.amount;
    return sum;
}

void evaluate_grid(const EvalView& view, std::vector<Violation>& list) {
    const std::size_t P = view.request->positions.size();
    for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t j = 0; j < view.voice_count; ++j) {
            const std::int16_t b = view.cell(p, j);
            if (!is_sounding(b)) continue;
            check_note_rules(view, p, j, b, list);
            check_melodic_rules(view, p, j, b, list);
            for (std::size_t k = 0; k < j; ++k) {
                const std::int16_t c = view.cell(p, k);
                if (!is_sounding(c)) continue;
                check_vertical_pair(view, p, j, b, k, c, list);
                check_pair_motion(view, p, j, b, k, c, list);
            }
        }
        check_position_rules(view, p, list);
    }
}

void check_note_rules(const EvalView& view, std::size_t p, std::size_t v, int x, std::vector<Violation>& list) {
    const Reporter report{view, list};
    const VoiceSpec& voice = view.request->voices[v];
    const PositionSpec& pos = view.pos(p);
    if (x < voice.range_low || x > voice.range_high) report(kOutOfRange, p, v, v, 1.0F);
    if (view.judged(kOutsideComfort)) {
        int d = 0;
        if (x > voice.comfort_high) {
            d = x - voice.comfort_high;
        } else if (x < voice.comfort_low) {
            d = voice.comfort_low - x;
        }
        if (d > 0) report(kOutsideComfort, p, v, v, ratio_capped(d, 12.0F));
    }
    const int c = pitch_class(x);
    if (view.judged(kForeignTone) && !in_set(pos.chord_tones, c) && !in_set(pos.stable_tones, c)) {
        // A free tone is still foreign on a strong position when it also belongs to
        // weak_beat_tones, matching the order of tests in the candidate lists.
        if (!in_set(pos.free_tones, c) || (is_strong(pos) && in_set(pos.weak_beat_tones, c))) {
            report(kForeignTone, p, v, v, 1.0F);
        }
    }
    // The bottom voice is found by level, not by pitch, and a prescribed bass class exempts it.
    if (view.judged(kBassInversion) && view.voice_count >= 3 && view.levels[v] == view.voice_count - 1 &&
        pos.bass_pc == kNoBassPc && c != pos.root_pc) {
        // Interval above the root within an octave: root 9 and class 0 give 3, hence 0.35.
        const int d = pitch_class(c - pos.root_pc);
        float amount = 0.8F;
        if (d == 3 || d == 4) {
            amount = 0.35F;
        } else if (d == 10 || d == 11) {
            amount = 0.7F;
        } else if (d == 7) {
            amount = is_strong(pos) ? 1.0F : 0.6F;
        }
        report(kBassInversion, p, v, v, amount);
    }
}

void check_melodic_rules(const EvalView& view, std::size_t p, std::size_t v, int x, std::vector<Violation>& list) {
    if (p == 0) return;
    const std::int16_t f16 = view.cell(p - 1, v);
    if (!is_sounding(f16)) return;
    const Reporter report{view, list};
    const int f = f16;
    const int leap = x - f;
    const int abs_leap = std::abs(leap);
    const std::size_t P = view.request->positions.size();
    const bool g_sounding = p >= 2 && is_sounding(view.cell(p - 2, v));
    const int g = g_sounding ? int{view.cell(p - 2, v)} : 0;

    if (view.judged(kAwkwardLeap)) {
        if (abs_leap == 6) {
            report(kAwkwardLeap, p, v, v, 1.0F);
        } else if (abs_leap > 12) {
            report(kAwkwardLeap, p, v, v, ratio_capped(abs_leap - 12, 12.0F));
        }
        // A run that spans six semitones is only known once it stops, so it is reported one
        // position back. With 60, 62, 64, 66 and now 65, the run from 60 to 66 ends at p - 1; a
        // repeated note ends it too.
        if (p >= 3 && g_sounding && f != g) {
            const int dir = sign_of(f - g);
            const Run run = run_ending_at(view, v, p - 1, dir);
            if (run.moves >= 2 && sign_of(leap) != dir && std::abs(f - run.start) == 6) {
                report(kAwkwardLeap, p - 1, v, v, 0.6F);
            }
        }
        // At the last position no later note can close the run, so it is tested with x as its end.
        if (p == P - 1 && p >= 2 && x != f) {
            const int dir = sign_of(leap);
            const Run run = run_ending_at(view, v, p, dir);
            if (run.moves >= 2 && std::abs(x - run.start) == 6) report(kAwkwardLeap, p, v, v, 0.6F);
        }
    }
    // After a move of six or more semitones, only a step of 1 or 2 in the other direction is free.
    // From 60 to 67, going on to 65 passes, 69 and 72 give 1.0, while repeating 67 or dropping to
    // 62 gives 0.6.
    if (view.judged(kLeapRecovery) && g_sounding && std::abs(f - g) >= 6) {
        const bool same = sign_of(leap) == sign_of(f - g);
        if (abs_leap >= 1 && abs_leap <= 2) {
            if (same) report(kLeapRecovery, p, v, v, 1.0F);
        } else {
            report(kLeapRecovery, p, v, v, same ? 1.0F : 0.6F);
        }
    }
    // For root class 7, t is 11 and s is 5. A voice on 59 must go to 60, or may drop to 55 if it
    // is an inner one; a voice on 65 must go to 64 or 63. Each class counts only if it is among
    // the previous chord tones.
    if (view.judged(kTendencyResolution) && view.pos(p - 1).function_code == 2) {
        const PositionSpec& prev = view.pos(p - 1);
        const int t = (prev.root_pc + 4) % 12;
        const int s = (prev.root_pc + 10) % 12;
        const int pf = pitch_class(f);
        if (in_set(prev.chord_tones, t) && pf == t) {
            const bool inner = view.levels[v] != 0 && view.levels[v] != view.voice_count - 1;
            if (leap != 1 && !(inner && leap == -4)) report(kTendencyResolution, p, v, v, 1.0F);
        } else if (in_set(prev.chord_tones, s) && pf == s) {
            if (leap != -1 && leap != -2) report(kTendencyResolution, p, v, v, 1.0F);
        }
    }
    if (view.judged(kUnresolvedNonchord)) {
        const PositionSpec& here = view.pos(p);
        const int c = pitch_class(x);
        // A leap of 3 or more into such a tone is charged on arrival, so the exit test below
        // passes over tones entered that way.
        if (!in_set(here.chord_tones, c) && !in_set(here.stable_tones, c) && abs_leap >= 3) {
            report(kUnresolvedNonchord, p, v, v, 1.0F);
        }
        const PositionSpec& prev = view.pos(p - 1);
        const int cf = pitch_class(f);
        // How the previous tone is left becomes known only here, hence position p - 1. A held tone
        // must fall by 1 or 2; one entered by step must go on by step, in either direction.
        if (p >= 2 && !in_set(prev.chord_tones, cf) && !in_set(prev.stable_tones, cf) && g_sounding) {
            const int entry = std::abs(f - g);
            if (f == g) {
                if (leap != -1 && leap != -2) report(kUnresolvedNonchord, p - 1, v, v, 0.7F);
            } else if (entry <= 2) {
                if (leap == 0 || abs_leap >= 3) report(kUnresolvedNonchord, p - 1, v, v, 0.7F);
            }
        }
    }
}

void check_vertical_pair(const EvalView& view, std::size_t p, std::size_t v, int x, std::size_t w, int y,
                         std::vector<Violation>& list) {
    const Reporter report{view, list};
    // Upper and lower follow the fixed levels, so u may lie below l when the voices cross.
    const bool v_upper = view.levels[v] < view.levels[w];
    const std::size_t upper = v_upper ? v : w;
    const std::size_t lower = v_upper ? w : v;
    const int u = v_upper ? x : y;
    const int l = v_upper ? y : x;
    const std::size_t bass_level = view.voice_count - 1;
    if (view.judged(kVoiceCrossing) && u < l) {
        // The floor of 0.25 makes a crossing by one semitone weigh as much as one by three.
        report(kVoiceCrossing, p, upper, lower, std::max(ratio_capped(l - u, 12.0F), 0.25F));
    }
    if (view.judged(kStrongDissonance) && is_strong(view.pos(p)) && view.levels[lower] == bass_level) {
        // Compound intervals are folded into one octave: 17 semitones count as 5 and give 0.6,
        // while 1, 2, 6, 10 and 11 give 1.0.
        const int i = std::abs(u - l) % 12;
        if (i == 5) {
            report(kStrongDissonance, p, upper, lower, 0.6F);
        } else if (i != 0 && i != 3 && i != 4 && i != 7 && i != 8 && i != 9) {
            report(kStrongDissonance, p, upper, lower, 1.0F);
        }
    }
    // Only neighbouring levels count, and the pair that includes the bottom voice may be any
    // distance apart; 13 semitones give 1/12.
    if (view.judged(kWideSpacing) && std::abs(int{view.levels[v]} - int{view.levels[w]}) == 1 &&
        view.levels[lower] != bass_level) {
        const int s = u - l;
        if (s >= 13) report(kWideSpacing, p, upper, lower, ratio_capped(s - 12, 12.0F));
    }
}

void check_pair_motion(const EvalView& view, std::size_t p, std::size_t v, int x, std::size_t w, int y,
                       std::vector<Violation>& list) {
    if (p == 0) return;
    const std::int16_t f16 = view.cell(p - 1, v);
    const std::int16_t g16 = view.cell(p - 1, w);
    if (!is_sounding(f16) || !is_sounding(g16)) return;
    const Reporter report{view, list};
    const int f = f16;
    const int g = g16;
    const int dv = x - f;
    const int dw = y - g;
    const bool v_upper = view.levels[v] < view.levels[w];
    const bool both_move = dv != 0 && dw != 0;
    const bool similar = both_move && sign_of(dv) == sign_of(dw);
    const bool outer = std::min(view.levels[v], view.levels[w]) == 0 &&
                       std::max(view.levels[v], view.levels[w]) == view.voice_count - 1;
    const int m = v_upper ? dv : dw;
    // Folding to an octave treats 7 and 19 alike, and requiring similar motion lets repeated
    // intervals stand. 60 and 67 moving to 62 and 69 are reported.
    if (view.judged(kParallelPerfect) && similar) {
        const int a = std::abs(f - g) % 12;
        const int b = std::abs(x - y) % 12;
        if ((a == 7 && b == 7) || (a == 0 && b == 0)) report(kParallelPerfect, p, v, w, 1.0F);
    }
    if (view.judged(kDirectPerfect) && outer) {
        const int b = std::abs(x - y) % 12;
        if (similar && (b == 0 || b == 7) && std::abs(m) >= 3) report(kDirectPerfect, p, v, w, 1.0F);
        if (view.style() == 0 && both_move && !similar && b == 0 && m <= -3) {
            report(kDirectPerfect, p, v, w, 0.5F);
        }
    }
    if (view.judged(kVoiceOverlap)) {
        const int u = v_upper ? x : y;
        const int l = v_upper ? y : x;
        const int u_prev = v_upper ? f : g;
        const int l_prev = v_upper ? g : f;
        // Compares each voice with where the other one just was: from 64 over 60, an upper voice
        // going to 59 overlaps even if the lower has moved to 55.
        if (u < l_prev || l > u_prev) report(kVoiceOverlap, p, v_upper ? v : w, v_upper ? w : v, 1.0F);
    }
}

// True for an empty span, and also when all signs are 0, so the caller tests for movement itself.
bool all_same_direction(std::span<const int> signs) noexcept {
    return std::all_of(signs.begin(), signs.end(), [&](int s) { return s == signs.front(); });
}

// Needs a non-empty list, as front is read first. Goes by level, so crossed pitches do not change
// the answer.
std::size_t topmost_voice(const EvalView& view, std::span<const std::uint8_t> voices) noexcept {
    std::size_t best = voices.front();
    for (const auto v : voices) {
        if (view.levels[v] < view.levels[best]) best = v;
    }
    return best;
}

std::size_t lowest_voice(const EvalView& view, std::span<const std::uint8_t> voices) noexcept {
    std::size_t best = voices.front();
    for (const auto v : voices) {
        if (view.levels[v] > view.levels[best]) best = v;
    }
    return best;
}

void check_position_rules(const EvalView& view, std::size_t p, std::vector<Violation>& list) {
    std::array<std::uint8_t, kMaxVoices> s_buf{};
    std::size_t n = 0;
    for (std::size_t v = 0; v < view.voice_count; ++v) {
        const std::int16_t x = view.cell(p, v);
        // One open cell postpones all position rules, since they depend on the full set of
        // sounding voices.
        if (x == kUnassigned) return;
        if (is_sounding(x)) s_buf[n++] = static_cast<std::uint8_t>(v);
    }
    if (n == 0) return;
    const std::span<const std::uint8_t> S(s_buf.data(), n);
    const Reporter report{view, list};
    const PositionSpec& pos = view.pos(p);
    const std::size_t top = topmost_voice(view, S);
    const std::size_t bottom = lowest_voice(view, S);
    const auto at = [&](std::size_t v) { return int{view.cell(p, v)}; };

    if (view.judged(kDoubledTendency)) {
        const int t = (pos.root_pc + 4) % 12;
        const int s = (pos.root_pc + 10) % 12;
        // A class sounding in two or more voices gives one violation, naming the first two.
        const auto check_class = [&](int cls) {
            std::size_t first = 0;
            int found = 0;
            for (const auto v : S) {
                if (pitch_class(at(v)) != cls) continue;
                if (found == 0) {
                    first = v;
                } else if (found == 1) {
                    report(kDoubledTendency, p, first, v, 1.0F);
                }
                ++found;
            }
        };
        if (in_set(pos.chord_tones, t)) check_class(t);
        if (in_set(pos.chord_tones, s) && pos.function_code == 2) check_class(s);
    }
    if (p >= 1 && n >= 3) {
        std::array<int, kMaxVoices> d{};
        for (std::size_t i = 0; i < n; ++i) {
            const std::int16_t prev = view.cell(p - 1, S[i]);
            if (!is_sounding(prev)) return;
            d[i] = sign_of(at(S[i]) - prev);
        }
        if (view.judged(kAllParallel) && d[0] != 0 && all_same_direction(std::span<const int>(d.data(), n))) {
            report(kAllParallel, p, top, bottom, 1.0F);
        }
    }
    if (view.judged(kTendencyLeap) && p >= 1) {
        const PositionSpec& prev = view.pos(p - 1);
        for (const auto v : S) {
            const std::int16_t f = view.cell(p - 1, v);
            if (!is_sounding(f)) continue;
            const int pf = pitch_class(f);
            const int d = pitch_class(pf - prev.root_pc);
            const int move = std::abs(at(v) - f);
            // Moves of up to 2 semitones pass; a move of 4 gives 0.4 and 7 or more gives 1.0.
            if ((d == 3 || d == 4 || d == 9 || d == 10 || d == 11) && in_set(prev.chord_tones, pf) && move > 2) {
                report(kTendencyLeap, p, v, v, ratio_capped(move - 2, 5.0F));
            }
        }
    }
    if (pos.cadence_code == 0 || !view.judged(kCadenceOuter)) return;
    const int xt = at(top);
    const int xb = at(bottom);
    const int r = pos.root_pc;
    // The cadence_outer rule is hard in styles 0 and 1, so each of these reports costs kHardCost
    // whatever its amount.
    if ((view.style() == 0 || view.style() == 1) && n >= 2 && (pos.cadence_code == 1 || pos.cadence_code == 3)) {
        const int i = std::abs(xt - xb) % 12;
        if (i != 0 && i != 7) report(kCadenceOuter, p, top, bottom, 1.0F);
        if (p >= 1) {
            const std::int16_t tp = view.cell(p - 1, top);
            const std::int16_t bp = view.cell(p - 1, bottom);
            if (is_sounding(tp) && is_sounding(bp)) {
                const int dt = xt - tp;
                const int db = xb - bp;
                if (dt != 0 && db != 0 && sign_of(dt) == sign_of(db)) report(kCadenceOuter, p, top, bottom, 0.5F);
            }
        }
    }
    if (view.judged(kCadenceChord) && n >= 2) {
        // All three handled codes want the bottom voice on the root. Code 1 also wants the root on
        // top and the previous bottom note on its own root, while code 2 charges outer voices that
        // are an octave or unison apart.
        switch (pos.cadence_code) {
            case 1: {
                if (pitch_class(xb) != r) report(kCadenceChord, p, bottom, bottom, 0.8F);
                if (pitch_class(xt) != r) report(kCadenceChord, p, top, top, 0.5F);
                if (p >= 1) {
                    const std::int16_t bp = view.cell(p - 1, bottom);
                    if (is_sounding(bp) && pitch_class(bp) != view.pos(p - 1).root_pc) {
                        report(kCadenceChord, p - 1, bottom, bottom, 0.8F);
                    }
                }
                break;
            }
            case 2:
                if (std::abs(xt - xb) % 12 == 0) report(kCadenceChord, p, top, bottom, 0.5F);
                if (pitch_class(xb) != r) report(kCadenceChord, p, bottom, bottom, 0.6F);
                break;
            case 3:
                if (pitch_class(xb) != r) report(kCadenceChord, p, bottom, bottom, 0.6F);
                break;
            default: break;
        }
    }
    if (view.style() == 3 && p >= 1) {
        const PositionSpec& prev = view.pos(p - 1);
        // Adding 12 keeps the remainder from going negative: previous root 4 and root 9 give 7,
        // just as 7 and 0 do.
        if (prev.function_code == 2 && (prev.root_pc - r + 12) % 12 == 7) report(kCadenceOuter, p, top, bottom, 1.0F);
    }
}

}  // namespace kv::counterpoint
