// Candidate pitches of every cell, the voice order by height and the
// per-position placement order (most constrained voice first).
#pragma once

#include <cstdint>
#include <vector>

#include "counterpoint/solver/counterpoint_wire.hpp"

namespace kv::counterpoint {

// One never-empty candidate list per cell; cell (p, v) at p × V + v.
struct DomainGrid {
    std::size_t voice_count = 0;
    std::vector<std::vector<std::int16_t>> cells;
    [[nodiscard]] const std::vector<std::int16_t>& cell(std::size_t p, std::size_t v) const {
        return cells[p * voice_count + v];
    }
};

struct VoiceOrder {
    std::vector<std::uint8_t> order;   // voice indices, highest voice first
    std::vector<std::uint8_t> levels;  // levels[v]: place of voice v in order
};

[[nodiscard]] std::vector<std::int16_t> cell_candidates(const CounterpointRequest& req, std::size_t p,
                                                        std::size_t v);
[[nodiscard]] DomainGrid build_domains(const CounterpointRequest& req);
void pin_cell(DomainGrid& grid, std::size_t p, std::size_t v, std::int16_t value);
[[nodiscard]] VoiceOrder order_voices(const std::vector<VoiceSpec>& voices);
[[nodiscard]] std::vector<std::uint8_t> sort_by_domain_size(std::size_t p, const DomainGrid& grid);

}  // namespace kv::counterpoint
