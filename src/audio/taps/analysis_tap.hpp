// Bass and harmonizer taps: a track's bass-effect readouts or harmonizer
// telemetry, copied by the audio thread once per block into one of three
// recycled frames and handed to the server's tap publishers.
//
// A tap owns both channels: filled frames go from the audio thread to the
// publisher, empty ones come back. The frames are allocated when the tap
// is built (dispatcher thread); the audio thread only copies into them, and
// a frame no channel takes stays in the tap's spare slot, so the callback
// never frees one.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/channel/bounded.hpp"

namespace kv::audio {

enum class AnalysisTapKind : std::uint8_t { Bass, Harmonizer };

// Words per frame: the bass frame's counter comes first, the harmonizer
// frame's last.
inline constexpr std::size_t kBassTapFrameWords = 666;
inline constexpr std::size_t kHarmTapFrameWords = 1487;
inline constexpr std::size_t kAnalysisTapFrames = 3;

using TapFrame = std::vector<float>;

struct AnalysisTap {
    AnalysisTapKind kind = AnalysisTapKind::Bass;
    core::BoundedSender<TapFrame> frame_sender;      // audio thread
    core::BoundedReceiver<TapFrame> frame_receiver;  // the publisher, under the registry lock
    core::BoundedSender<TapFrame> return_sender;     // the publisher and the audio thread
    core::BoundedReceiver<TapFrame> free_receiver;   // audio thread
    TapFrame spare;                                  // audio thread only
    std::uint32_t sequence = 0;                      // audio thread only
    std::atomic<std::uint8_t> enabled{1};            // set by the dispatcher
};

[[nodiscard]] std::size_t analysis_tap_words(AnalysisTapKind kind) noexcept;

// A tap of `kind`, enabled, its free channel primed with three zeroed
// frames. Allocates; dispatcher thread.
[[nodiscard]] std::shared_ptr<AnalysisTap> new_analysis_tap(AnalysisTapKind kind);

// The frame counter as it sits in a frame word.
[[nodiscard]] inline float tap_counter_word(std::uint32_t sequence) noexcept {
    return std::bit_cast<float>(sequence);
}
[[nodiscard]] inline std::uint32_t tap_counter_of(float word) noexcept { return std::bit_cast<std::uint32_t>(word); }

// Audio thread, once per block for an enabled tap: takes an empty frame
// (none: no frame this block and the counter stays), advances the counter,
// lets `fill` write the readouts (the span after or before the counter
// word; `fill` zeroes it when there is nothing to read) and queues the
// frame; a full channel sends it back to the free channel or keeps it as
// the spare. Never blocks, allocates or frees.
template <class Fill>
void fill_analysis_tap_rt(AnalysisTap& tap, Fill&& fill) noexcept {
    TapFrame frame;
    if (!tap.spare.empty()) {
        frame = std::move(tap.spare);
        tap.spare = TapFrame{};
    } else if (auto next = tap.free_receiver.try_recv()) {
        frame = std::move(*next);
    } else {
        return;
    }
    const std::size_t words = analysis_tap_words(tap.kind);
    if (frame.size() < words) {  // not one of ours: keep it out of the way
        tap.spare = std::move(frame);
        return;
    }
    ++tap.sequence;
    const std::span<float> all(frame.data(), words);
    if (tap.kind == AnalysisTapKind::Bass) {
        all[0] = tap_counter_word(tap.sequence);
        fill(all.subspan(1));
    } else {
        all[words - 1] = tap_counter_word(tap.sequence);
        fill(all.first(words - 1));
    }
    auto sent = tap.frame_sender.try_send(std::move(frame));
    if (sent) return;
    auto returned = tap.return_sender.try_send(std::move(sent.error().value));
    if (!returned) tap.spare = std::move(returned.error().value);
}

}  // namespace kv::audio
