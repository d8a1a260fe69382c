// The visualisation frame: three 256-point 16-bit scopes (synth oscillators,
// synth after filter, master output) and a 128-bin magnitude spectrum of the
// master scope, as one 1677-byte little-endian record for the /viz socket.
//
// Built on the audio thread into a recycled buffer (never allocating there)
// and handed to the pump thread "kv-viz-pump" over two bounded channels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/channel/bounded.hpp"

namespace kv::audio {

inline constexpr std::size_t kVizScopeLen = 256;
inline constexpr std::size_t kVizSpectrumLen = 128;
inline constexpr std::size_t kVizFrameBytes = 1677;
inline constexpr std::uint8_t kVizMagic = 0xA5;
inline constexpr std::size_t kVizChannelCapacity = 4;
inline constexpr std::size_t kVizBufferCount = 4;

// A ring of the newest 256 values; the oldest sits at `write`.
struct ScopeRing {
  std::array<float, kVizScopeLen> values{};
  std::uint32_t write = 0;
};

// Stores one value, overwriting the oldest. Audio thread.
inline void push_scope_rt(ScopeRing& ring, float value) noexcept {
  ring.values[ring.write] = value;
  ring.write = (ring.write + 1) % kVizScopeLen;
}

// Leaves the ring as `count` pushes of `value` would. Audio thread.
void fill_scope_rt(ScopeRing& ring, float value, std::uint64_t count) noexcept;

// The builder's working record. The series are filled by the caller
// (scope_to_series); re, im and spectrum only by build_viz_frame.
struct VizScratch {
  std::array<float, kVizScopeLen> re{};
  std::array<float, kVizScopeLen> im{};
  std::array<std::int16_t, kVizScopeLen> series_a{};
  std::array<std::int16_t, kVizScopeLen> series_b{};
  std::array<std::int16_t, kVizScopeLen> series_c{};
  std::array<std::uint8_t, kVizSpectrumLen> spectrum{};
};

using VizBuffer = std::vector<std::uint8_t>;

// One sample to its 16-bit scope value: clamped to [-1, 1] first, times
// 32767, truncated toward zero; NaN gives 0.
[[nodiscard]] std::int16_t scope_sample_to_i16(float x) noexcept;

// Oldest-first copy of a ring into a series.
void scope_to_series(const ScopeRing& ring, std::array<std::int16_t, kVizScopeLen>& series) noexcept;

// Computes the spectrum of series_c into scratch.spectrum, then clears
// `buffer` (keeping its capacity) and appends the 1677-byte frame. Grows the
// buffer only when its capacity is short, which never happens for the
// circulating buffers. Any thread; real-time safe given enough capacity.
void build_viz_frame(VizScratch& scratch, VizBuffer& buffer, std::uint32_t sequence,
                     std::uint32_t engine_samples);

// The audio side's ends of the frame hand-off.
struct VizLink {
  core::BoundedReceiver<VizBuffer> free_buffers;  // recycled buffers in
  core::BoundedSender<VizBuffer> frames;          // filled frames out
  core::BoundedSender<VizBuffer> return_free;     // a buffer put back
};

// The pump's ends.
struct VizPumpEnds {
  core::BoundedReceiver<VizBuffer> frames;
  core::BoundedSender<VizBuffer> free_buffers;
};

struct VizChannels {
  VizLink link;
  VizPumpEnds pump;
};

// Set-up only: both channels (capacity 4) with `buffer_count` empty buffers
// of capacity 1677 waiting on the free side.
[[nodiscard]] VizChannels new_viz_channels(std::size_t buffer_count = kVizBufferCount);

// Per-block visualisation state kept by the render context.
struct VizState {
  std::uint64_t interval_frames = 0;  // viz_interval_frames
  std::uint64_t frame_counter = 0;    // viz_frame_counter
  std::uint32_t sequence = 0;         // viz_sequence
  ScopeRing osc_scope;
  ScopeRing filter_scope;
  ScopeRing master_scope;
  VizScratch scratch;
};

// sample rate × 0.016, truncated (negative or NaN gives 0).
[[nodiscard]] std::uint64_t viz_interval_frames_for(float sample_rate) noexcept;

// The block's visualisation step, after the transport block is published:
// counts the frames and, when a frame falls due and a recycled buffer is
// available, refreshes the series and sends a frame (no buffer is free while
// no /viz client reads: no series then). Audio thread; never blocks or
// allocates. `link` may be null (no pump: frames skipped).
void run_viz_block_rt(VizState& viz, VizLink* link, std::uint64_t block_frames,
                   std::uint64_t engine_samples) noexcept;

}  // namespace kv::audio
