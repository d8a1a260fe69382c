/*
 * Decides whether a tap reading is new and packs analysis values into byte frames. For the
 * visualisation taps, accept_tap_frame copies a fresh reading into the caller's slot and the FFT
 * and scope encoders then read that slot; the bass, harmonizer and EQ encoders take a raw span of
 * words and keep no state. The frames are built through the same little-endian helpers, and the
 * caller owns the returned bytes.
 */
#include "server/publish/analysis_frames.hpp"

#include <algorithm>
#include <bit>

namespace kv::server {
namespace {

constexpr std::size_t kMaxIdBytes = 65535;

template <class T>
void put_le(FrameBytes& out, T value) {
    // Shifting fixes the byte order whatever the host's: a 16-bit 0x0102 goes out as 02 01.
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_f32(FrameBytes& out, float v) { put_le(out, std::bit_cast<std::uint32_t>(v)); }

void put_floats(FrameBytes& out, std::span<const float> values) {
    for (const float v : values) put_f32(out, v);
}

void put_id(FrameBytes& out, std::string_view id) {
    const std::size_t n = std::min(id.size(), kMaxIdBytes);
    put_le<std::uint16_t>(out, static_cast<std::uint16_t>(n));
    out.insert(out.end(), id.begin(), id.begin() + static_cast<std::ptrdiff_t>(n));
}

FrameBytes node_frame(std::uint8_t kind, const TapSlot& slot, std::string_view id, float rate) {
    FrameBytes out;
    // 14 fixed bytes: kind 1, generation 4, node 1, count 2, rate 4, id length 2.
    out.reserve(14 + std::min(id.size(), kMaxIdBytes) + 4 * slot.values.size());
    out.push_back(kind);
    put_le<std::uint32_t>(out, slot.generation);
    out.push_back(slot.node);
    put_le<std::uint16_t>(out, static_cast<std::uint16_t>(slot.values.size()));
    put_f32(out, rate);
    put_id(out, id);
    put_floats(out, slot.values);
    return out;
}

// The counter travels as raw bits in a float word, so converting it by value would give a
// different number.
std::uint32_t counter_of(float word) { return std::bit_cast<std::uint32_t>(word); }

}  // namespace

// The returned pointer aims into `state`, so it must be encoded before the next call changes that
// node's slot.
const TapSlot* accept_tap_frame(TapReaderState& state, std::uint64_t serial, std::uint8_t node,
                                std::uint32_t generation, std::span<const float> values, std::size_t max_values) {
    if (state.serial != serial) {
        // A new tap for the track: its first frames count as new even when
        // their generations equal the old tap's.
        state.serial = serial;
        for (TapSlot& s : state.nodes) {
            s.generation = 0;
            s.values.clear();
        }
    }
    if (node != 1 && node != 2) return nullptr;
    TapSlot& slot = state.nodes[node - 1];
    // Compared for equality, not order, so a generation that wraps or restarts lower still passes.
    if (generation == 0 || generation == slot.generation) return nullptr;
    slot.generation = generation;
    slot.values.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), max_values)));
    return &slot;
}

FrameBytes encode_fft_tap_frame(const TapSlot& slot, std::string_view track_id, float sample_rate) {
    return node_frame(kFftTapFrameKind, slot, track_id, sample_rate);
}

FrameBytes encode_scope_tap_frame(const TapSlot& slot, std::string_view track_id, float sample_rate) {
    return node_frame(kScopeTapFrameKind, slot, track_id, sample_rate);
}

std::optional<FrameBytes> encode_bass_tap_frame(std::string_view track_id, std::span<const float> words) {
    if (words.size() < kBassTapWords) return std::nullopt;
    FrameBytes out;
    // 9 header bytes plus 665 floats of 4 bytes: 9 + 2660 = 2669.
    out.reserve(2669 + std::min(track_id.size(), kMaxIdBytes));
    out.push_back(kBassTapFrameKind);
    put_le<std::uint32_t>(out, counter_of(words[0]));
    put_le<std::uint16_t>(out, static_cast<std::uint16_t>(kBassTapWords - 1));
    put_id(out, track_id);
    put_floats(out, words.subspan(1, kBassTapWords - 1));
    return out;
}

std::optional<FrameBytes> encode_harmonizer_tap_frame(std::string_view track_id, std::span<const float> words) {
    if (words.size() < kHarmonizerTapWords) return std::nullopt;
    FrameBytes out;
    out.reserve(5955 + std::min(track_id.size(), kMaxIdBytes));
    out.push_back(kHarmonizerTapFrameKind);
    // The counter is the last word here, so the values start at word 0.
    put_le<std::uint32_t>(out, counter_of(words[kHarmonizerTapWords - 1]));
    put_le<std::uint16_t>(out, static_cast<std::uint16_t>(kHarmonizerTapWords - 1));
    put_id(out, track_id);
    put_le<std::uint16_t>(out, 0);
    put_floats(out, words.first(kHarmonizerTapWords - 1));
    return out;
}

std::optional<FrameBytes> encode_eq_analysis_frame(std::string_view track_id, std::span<const float> words) {
    if (words.size() < kEqAnalysisWords) return std::nullopt;
    FrameBytes out;
    out.reserve(12309 + std::min(track_id.size(), kMaxIdBytes));
    out.push_back(kEqAnalysisFrameKind);
    put_le<std::uint32_t>(out, counter_of(words[0]));
    // The count is per series: 3075 values in three series give 1025, though 3075 floats follow.
    put_le<std::uint16_t>(out, static_cast<std::uint16_t>((kEqAnalysisWords - 1) / 3));
    put_id(out, track_id);
    put_floats(out, words.subspan(1, kEqAnalysisWords - 1));
    return out;
}

}  // namespace kv::server
