/*
 * Turns a request into the pitches the search may try in each cell, sorted from most to least
 * attractive. build_domains fills the grid position by position, then lets pins and fixed notes
 * replace whole lists through pin_cell. order_voices ranks the voices by height and role, while
 * sort_by_domain_size ranks them anew at each position by list length. The latter must run after
 * the pins are applied, since a pinned cell has a single entry and so comes early.
 */
#include "counterpoint/solver/domains.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kv::counterpoint {
namespace {

// Carries the low-voice mark: three or more voices and none lower.
std::vector<bool> low_voice_marks(const std::vector<VoiceSpec>& voices) {
    std::vector<bool> marks(voices.size(), false);
    // With fewer than three voices none is marked, which also keeps voices[0] from being read on
    // an empty list.
    if (voices.size() < 3) return marks;
    float lowest = voice_centre(voices[0]);
    for (const auto& v : voices) lowest = std::min(lowest, voice_centre(v));
    for (std::size_t i = 0; i < voices.size(); ++i) marks[i] = voice_centre(voices[i]) == lowest;
    return marks;
}

template <class Admit>
std::vector<std::int16_t> pitches_where(int lo, int hi, Admit admit) {
    std::vector<std::int16_t> out;
    // int loop variable: hi may be 32767.
    for (int x = lo; x <= hi; ++x) {
        if (admit(pitch_class(x))) out.push_back(static_cast<std::int16_t>(x));
    }
    return out;
}

std::vector<std::int16_t> unsorted_candidates(const CounterpointRequest& req, std::size_t p, std::size_t v) {
    const VoiceSpec& voice = req.voices[v];
    const PositionSpec& pos = req.positions[p];
    const int lo = voice.range_low;
    const int hi = voice.range_high;
    const auto fallback = [&] {
        // One pitch keeps the list non-empty when the range holds nothing usable; it is not tested
        // against hi or the chord.
        return std::vector<std::int16_t>{static_cast<std::int16_t>(std::max(lo, int{voice.comfort_low}))};
    };
    if (lo > hi) return fallback();
    std::vector<std::int16_t> list;
    if (voice.role == 3 && pos.bass_pc != kNoBassPc) {
        list = pitches_where(lo, hi, [&](int c) { return c == pos.bass_pc; });
    } else {
        const bool weak = !is_strong(pos);
        const bool free = req.style != 0;
        // The sets are tested in order of precedence. A class that is neither a chord nor a stable
        // tone but is in both weak_beat_tones and free_tones is refused on a strong position, even
        // when the style is not 0.
        list = pitches_where(lo, hi, [&](int c) {
            if (in_set(pos.chord_tones, c)) return true;
            if (in_set(pos.stable_tones, c)) return weak || free;
            if (in_set(pos.weak_beat_tones, c)) return weak;
            if (in_set(pos.free_tones, c)) return weak || free;
            return false;
        });
    }
    // Reached when nothing admitted lies in the range; a role 3 voice then gives up bass_pc in
    // favour of any chord tone.
    if (list.empty()) list = pitches_where(lo, hi, [&](int c) { return in_set(pos.chord_tones, c); });
    if (list.empty()) return fallback();
    return list;
}

}  // namespace

std::vector<std::int16_t> cell_candidates(const CounterpointRequest& req, std::size_t p, std::size_t v) {
    auto list = unsorted_candidates(req, p, v);
    const PositionSpec& pos = req.positions[p];
    const bool low_mark = low_voice_marks(req.voices)[v];
    const float centre = voice_centre(req.voices[v]);
    const auto score = [&](std::int16_t x) {
        const int c = pitch_class(x);
        float s = in_set(pos.chord_tones, c)  ? 0.0F
                  : in_set(pos.stable_tones, c) ? 4.0F
                  : in_set(pos.free_tones, c)   ? 8.0F
                                                : 12.0F;
        // The 2.0 equals 24 semitones of distance. With root class 0 and a centre of 48, pitch 36
        // scores 1.0 and goes ahead of chord tone 43, which scores 2.0 + 5/12.
        if (low_mark && c != pos.root_pc) s += 2.0F;
        return s + std::fabs(static_cast<float>(x) - centre) / 12.0F;
    };
    std::vector<std::pair<float, std::int16_t>> scored;
    scored.reserve(list.size());
    for (const auto x : list) scored.emplace_back(score(x), x);
    // Equal scores keep ascending pitch order, so the lower of two equally distant pitches of the
    // same standing is tried first.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < list.size(); ++i) list[i] = scored[i].second;
    return list;
}

DomainGrid build_domains(const CounterpointRequest& req) {
    DomainGrid grid;
    const std::size_t V = req.voices.size();
    const std::size_t P = req.positions.size();
    grid.voice_count = V;
    grid.cells.reserve(V * P);
    for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t v = 0; v < V; ++v) grid.cells.push_back(cell_candidates(req, p, v));
    }
    for (const auto& pin : req.pins) {
        if (pin.position < P) pin_cell(grid, pin.position, pin.voice, pin.has_pitch ? pin.pitch : kSilent);
    }
    // Applied after the pins, so a fixed note wins where both name the same cell.
    for (const auto& f : req.fixed_notes) {
        if (f.position < P) pin_cell(grid, f.position, f.voice, f.pitch);
    }
    return grid;
}

void pin_cell(DomainGrid& grid, std::size_t p, std::size_t v, std::int16_t value) {
    if (v >= grid.voice_count) return;
    grid.cells[p * grid.voice_count + v] = {value};
}

VoiceOrder order_voices(const std::vector<VoiceSpec>& voices) {
    VoiceOrder out;
    out.order.resize(voices.size());
    std::iota(out.order.begin(), out.order.end(), std::uint8_t{0});
    const auto role_key = [](std::uint8_t role) {
        // Role 4 gets key 3 and role 3 gets 200, which puts role 3 below role 4 when their centres
        // are equal.
        if (role <= 2) return int{role};
        if (role == 3) return 200;
        return role - 1;
    };
    std::stable_sort(out.order.begin(), out.order.end(), [&](std::uint8_t a, std::uint8_t b) {
        const float ca = voice_centre(voices[a]);
        const float cb = voice_centre(voices[b]);
        if (ca != cb) return ca > cb;
        return role_key(voices[a].role) < role_key(voices[b].role);
    });
    out.levels.resize(voices.size());
    // Inverts the order: with order {2, 0, 1}, levels becomes {1, 2, 0}.
    for (std::size_t i = 0; i < out.order.size(); ++i) out.levels[out.order[i]] = static_cast<std::uint8_t>(i);
    return out;
}

std::vector<std::uint8_t> sort_by_domain_size(std::size_t p, const DomainGrid& grid) {
    std::vector<std::uint8_t> order(grid.voice_count);
    std::iota(order.begin(), order.end(), std::uint8_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint8_t a, std::uint8_t b) { return grid.cell(p, a).size() < grid.cell(p, b).size(); });
    return order;
}

}  // namespace kv::counterpoint
