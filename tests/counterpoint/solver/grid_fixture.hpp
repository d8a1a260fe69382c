// A request with a written grid, and the views the rules read.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "counterpoint/solver/domains.hpp"
#include "counterpoint/solver/rules.hpp"
#include "request_builder.hpp"

namespace kv::counterpoint::test {

// Bundles everything an EvalView refers to. The view keeps a pointer to the request held here, so
// the fixture has to outlive each view taken from it.
struct GridFixture {
    // Must stay declared before order, because members are initialised in declaration order and
    // order is computed from the request's voices.
    CounterpointRequest request;
    VoiceOrder order;
    std::vector<std::int16_t> cells;

    // rows[p][v]
    GridFixture(const RequestBuilder& b, const std::vector<std::vector<std::int16_t>>& rows)
        : request(b.request()), order(order_voices(request.voices)) {
        // Rows are laid end to end, so the cell of position p and voice v is at p times the voice
        // count plus v. A row that is too short would shift all later ones.
        for (const auto& row : rows) cells.insert(cells.end(), row.begin(), row.end());
        // Positions without a row become unassigned, which lets a test describe a partly filled
        // grid.
        cells.resize(request.voices.size() * request.positions.size(), kUnassigned);
    }
    [[nodiscard]] EvalView view() const {
        return EvalView{&request, cells, order.levels, order.order, request.voices.size()};
    }
    [[nodiscard]] std::vector<Violation> evaluate() const {
        std::vector<Violation> out;
        evaluate_grid(view(), out);
        return out;
    }
};

struct Finding {
    int rule;
    int position;
    float amount;
    int voice_a = -1;  // -1: not compared
    int voice_b = -1;
    // Voices count only when both sides name them, so a test may leave them out. Amounts may
    // differ by less than 1e-6 to absorb float rounding.
    friend bool operator==(const Finding& a, const Finding& b) {
        const bool voices = a.voice_a < 0 || b.voice_a < 0 || (a.voice_a == b.voice_a && a.voice_b == b.voice_b);
        return a.rule == b.rule && a.position == b.position && std::abs(a.amount - b.amount) < 1e-6F && voices;
    }
    friend std::ostream& operator<<(std::ostream& os, const Finding& f) {
        return os << "{rule " << f.rule << " at " << f.position << " amount " << f.amount << " voices " << f.voice_a
                  << "," << f.voice_b << "}";
    }
};

// An empty rule list keeps everything; otherwise only the listed rules remain, in their original
// order.
inline std::vector<Finding> findings(const std::vector<Violation>& list, std::initializer_list<int> rules = {}) {
    std::vector<Finding> out;
    for (const auto& v : list) {
        if (rules.size() != 0 && std::find(rules.begin(), rules.end(), v.rule) == rules.end()) continue;
        out.push_back({v.rule, v.position, v.amount, v.voice_a, v.voice_b});
    }
    return out;
}

// All twelve class bits are set, so every pitch is a chord tone.
inline RawPosition all_tones(float weight = 1.0F) { return RawPosition{weight, 0x0FFF}; }

}  // namespace kv::counterpoint::test
