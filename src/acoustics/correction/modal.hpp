// Decay and modal analysis of one channel's impulse response: a T60 from the
// backward-integrated energy, and the room's low-frequency modes (the
// declared ones, or resonance peaks found in the response, each with its
// decay measured through a narrow zero-phase band-pass). Pure functions;
// any thread; they allocate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "acoustics/correction/response.hpp"
#include "core/acoustics/room_wire.hpp"

namespace kv::acoustics {

struct DecayFit {
    double t60_s = 0.0;
    double fit = 0.0;  // |correlation| of the straight-line fit, 0..1
};

struct ModeEstimate {
    double freq_hz = 0.0;
    double t60_s = 0.0;
    bool treatable = false;  // rings longer than the analysis filter itself
};

inline constexpr std::size_t kMaxFoundModes = 24;

[[nodiscard]] std::optional<DecayFit> estimate_decay(std::span<const double> samples, std::uint64_t origin,
                                                     double sample_rate);

// The declared modes with a positive finite frequency and decay, in their
// order; when none is valid, at most 24 found in the response, ascending.
[[nodiscard]] std::vector<ModeEstimate> find_room_modes(const std::optional<std::vector<core::RoomMode>>& declared,
                                                        const IrRecord& ir);

}  // namespace kv::acoustics
