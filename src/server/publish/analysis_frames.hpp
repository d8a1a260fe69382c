// The binary analysis frames that reach every /ws client, and the two
// reading rules of their publishers: a per-node slot that lets a tap frame
// through once per new generation (visualisation taps), and a drain that
// keeps only the newest queued frame and hands the older buffers back to
// their producer (bass, harmonizer and EQ analysis taps).
//
// Frames (little-endian, f32 values; L = track id length as u16, ids longer
// than 65535 bytes are cut to 65535, as in the binary meter frame):
//   0xA7 FFT tap / 0xA9 scope tap: u32 generation, u8 node, u16 N, f32 rate,
//        u16 L, id, N f32
//   0xA8 bass: u32 counter (word 0), u16 665, u16 L, id, words 1..665
//   0xAA harmonizer (the track's own or a pedal's): u32 counter (word 1486),
//        u16 1486, u16 L, id, u16 0, words 0..1485
//   0xA6 EQ analysis: u32 counter (word 0), u16 1025, u16 L, id,
//        words 1..3075 (coherence, phase, level series)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kv::server {

inline constexpr std::uint8_t kEqAnalysisFrameKind = 0xA6;
inline constexpr std::uint8_t kFftTapFrameKind = 0xA7;
inline constexpr std::uint8_t kBassTapFrameKind = 0xA8;
inline constexpr std::uint8_t kScopeTapFrameKind = 0xA9;
inline constexpr std::uint8_t kHarmonizerTapFrameKind = 0xAA;

inline constexpr std::size_t kFftTapMaxValues = 2049;
inline constexpr std::size_t kScopeTapMaxValues = 2048;
inline constexpr std::size_t kBassTapWords = 666;
inline constexpr std::size_t kHarmonizerTapWords = 1487;
inline constexpr std::size_t kEqAnalysisWords = 3076;

using FrameBytes = std::vector<std::uint8_t>;

// One node's newest frame of a visualisation tap, as its publisher last
// sent it.
struct TapSlot {
    std::uint32_t generation = 0;
    std::uint8_t node = 1;
    std::vector<float> values;  // at most the kind's maximum
};

// The publisher's memory of one track's tap: both node slots and the serial
// of the tap object they belong to.
struct TapReaderState {
    std::uint64_t serial = 0;
    TapSlot nodes[2]{{.generation = 0, .node = 1, .values = {}}, {.generation = 0, .node = 2, .values = {}}};
};

// Offers the node's current frame (`generation`, `values`) read from the
// tap with `serial`: a different serial (the tap was replaced) clears both
// slots first. Returns the slot, updated, when the generation is not 0 and
// differs from the slot's; nullptr otherwise. `max_values` caps the copy.
[[nodiscard]] const TapSlot* accept_tap_frame(TapReaderState& state, std::uint64_t serial, std::uint8_t node,
                                              std::uint32_t generation, std::span<const float> values,
                                              std::size_t max_values);

[[nodiscard]] FrameBytes encode_fft_tap_frame(const TapSlot& slot, std::string_view track_id, float sample_rate);
[[nodiscard]] FrameBytes encode_scope_tap_frame(const TapSlot& slot, std::string_view track_id, float sample_rate);

// From a whole tap frame of the kind's word count; nullopt when `words` is
// shorter than that.
[[nodiscard]] std::optional<FrameBytes> encode_bass_tap_frame(std::string_view track_id, std::span<const float> words);
[[nodiscard]] std::optional<FrameBytes> encode_harmonizer_tap_frame(std::string_view track_id,
                                                                    std::span<const float> words);
[[nodiscard]] std::optional<FrameBytes> encode_eq_analysis_frame(std::string_view track_id,
                                                                 std::span<const float> words);

// Takes every queued frame without waiting and keeps the newest; each older
// one goes back through `give_back` (which may drop it). A disconnected
// channel ends the drain like an empty one. `Receiver` has try_recv()
// returning an expected-like value.
template <class Receiver, class GiveBack>
[[nodiscard]] auto drain_newest(Receiver& frames, GiveBack&& give_back) {
    decltype(std::optional(*frames.try_recv())) newest;
    for (;;) {
        auto next = frames.try_recv();
        if (!next) break;
        if (newest) give_back(std::move(*newest));
        newest = std::move(*next);
    }
    return newest;
}

}  // namespace kv::server
