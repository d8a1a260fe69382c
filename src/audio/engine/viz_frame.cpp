/*
 * Turns recent oscillator, filter and master samples into a packed frame with a spectrum, and sets
 * up and drives the hand-off of its buffers. On a due block, run_viz_block_rt takes a recycled
 * buffer, unrolls the three rings into the scratch series and lets build_viz_frame transform the
 * third and write the bytes. The buffer leaves through the frame channel and comes back through
 * the free one. The series must be filled before the build, which reads them and overwrites the
 * transform arrays.
 */
#include "audio/engine/viz_frame.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace kv::audio {

std::int16_t scope_sample_to_i16(float x) noexcept {
  // NaN goes first because it would slip through both comparisons of the clamp, and converting it
  // to an integer is undefined. Full scale is symmetric: -1.0 gives -32767, and 0.5 gives 16383
  // from 16383.5.
  if (std::isnan(x)) return 0;
  const float clamped = x < -1.0F ? -1.0F : (x > 1.0F ? 1.0F : x);
  float scaled = clamped * 32767.0F;
  if (scaled > 32767.0F) scaled = 32767.0F;
  if (scaled < -32768.0F) scaled = -32768.0F;
  return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

void scope_to_series(const ScopeRing& ring, std::array<std::int16_t, kVizScopeLen>& series) noexcept {
  for (std::size_t k = 0; k < kVizScopeLen; ++k) {
    series[k] = scope_sample_to_i16(ring.values[(ring.write + k) % kVizScopeLen]);
  }
}

void fill_scope_rt(ScopeRing& ring, float value, std::uint64_t count) noexcept {
  if (count >= kVizScopeLen) {
    ring.values.fill(value);
  } else {
    // The slots from `write` on, wrapping once.
    const std::size_t first = std::min<std::size_t>(count, kVizScopeLen - ring.write);
    // With `write` at 250 and a count of 10, six values fill slots 250 to 255, four fill slots 0
    // to 3, and `write` ends at 4.
    std::fill_n(ring.values.begin() + ring.write, first, value);
    std::fill_n(ring.values.begin(), static_cast<std::size_t>(count) - first, value);
  }
  ring.write = static_cast<std::uint32_t>((ring.write + count) % kVizScopeLen);
}

namespace {

// In-place radix-2 decimation-in-time FFT of length 256 with twiddles by
// recurrence (no tables), exactly as the frame's spectrum is defined.
void fft256_in_place(std::array<float, kVizScopeLen>& re, std::array<float, kVizScopeLen>& im) noexcept {
  constexpr std::size_t n = kVizScopeLen;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t j = 0;
    // Reverses the eight index bits, so 1 pairs with 128 and 6 with 96; swapping only when j > i
    // keeps a pair from being swapped back.
    for (unsigned bit = 0; bit < 8; ++bit) j |= ((i >> bit) & 1U) << (7 - bit);
    if (j > i) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (std::size_t d = 2; d <= n; d *= 2) {
    const float angle = -2.0F * std::numbers::pi_v<float> / static_cast<float>(d);
    const float wr_step = std::cos(angle);
    const float wi_step = std::sin(angle);
    const std::size_t half = d / 2;
    for (std::size_t group = 0; group < n; group += d) {
      // The twiddle restarts at 1 in each group, so the recurrence's rounding error builds up over
      // at most 128 steps.
      float wr = 1.0F;
      float wi = 0.0F;
      for (std::size_t k = 0; k < half; ++k) {
        const std::size_t a = group + k;
        const std::size_t b = a + half;
        const float tr = wr * re[b] - wi * im[b];
        const float ti = wr * im[b] + wi * re[b];
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] = re[a] + tr;
        im[a] = im[a] + ti;
        const float next_wr = wr * wr_step - wi * wi_step;
        wi = wr * wi_step + wi * wr_step;
        wr = next_wr;
      }
    }
  }
}

void put_u16(VizBuffer& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFFU));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(VizBuffer& out, std::uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFFU));
}

void put_series(VizBuffer& out, const std::array<std::int16_t, kVizScopeLen>& series) {
  for (std::int16_t s : series) put_u16(out, static_cast<std::uint16_t>(s));
}

}  // namespace

void build_viz_frame(VizScratch& scratch, VizBuffer& buffer, std::uint32_t sequence,
                     std::uint32_t engine_samples) {
  constexpr float two_pi = 2.0F * std::numbers::pi_v<float>;
  for (std::size_t n = 0; n < kVizScopeLen; ++n) {
    const float window = 0.5F * (1.0F - std::cos(two_pi * static_cast<float>(n) / 255.0F));
    scratch.re[n] = static_cast<float>(scratch.series_c[n]) / 32767.0F * window;
    scratch.im[n] = 0.0F;
  }
  fft256_in_place(scratch.re, scratch.im);
  // Real input mirrors the upper half of the transform, so bins 0 to 127 are enough. After the
  // window a full-scale sine centred on a bin reaches about 64, which the division by 128 turns
  // into roughly 127 of 255.
  for (std::size_t k = 0; k < kVizSpectrumLen; ++k) {
    const float mag = std::sqrt(scratch.re[k] * scratch.re[k] + scratch.im[k] * scratch.im[k]) / 128.0F;
    float m = (mag < 1.0F ? mag : 1.0F) * 255.0F;
    if (!(m > 0.0F)) m = 0.0F;
    if (m > 255.0F) m = 255.0F;
    scratch.spectrum[k] = static_cast<std::uint8_t>(m);
  }

  buffer.clear();
  if (buffer.capacity() < kVizFrameBytes) buffer.reserve(kVizFrameBytes);
  // The header takes 13 bytes, the three series 512 each and the spectrum 128, which makes the
  // 1677 reserved.
  buffer.push_back(kVizMagic);
  put_u32(buffer, sequence);
  put_u32(buffer, engine_samples);
  put_u16(buffer, static_cast<std::uint16_t>(kVizScopeLen));
  put_u16(buffer, static_cast<std::uint16_t>(kVizSpectrumLen));
  put_series(buffer, scratch.series_a);
  put_series(buffer, scratch.series_b);
  put_series(buffer, scratch.series_c);
  buffer.insert(buffer.end(), scratch.spectrum.begin(), scratch.spectrum.end());
}

VizChannels new_viz_channels(std::size_t buffer_count) {
  auto [free_tx, free_rx] = core::bounded_channel<VizBuffer>(kVizChannelCapacity);
  auto [frame_tx, frame_rx] = core::bounded_channel<VizBuffer>(kVizChannelCapacity);
  for (std::size_t i = 0; i < buffer_count; ++i) {
    VizBuffer buffer;
    buffer.reserve(kVizFrameBytes);
    (void)free_tx.try_send(std::move(buffer));
  }
  VizChannels out;
  out.link.free_buffers = std::move(free_rx);
  out.link.frames = std::move(frame_tx);
  // Copied before the move below empties free_tx, as both threads need a sender to the free
  // channel.
  out.link.return_free = free_tx;
  out.pump.frames = std::move(frame_rx);
  out.pump.free_buffers = std::move(free_tx);
  return out;
}

std::uint64_t viz_interval_frames_for(float sample_rate) noexcept {
  const double frames = static_cast<double>(sample_rate) * 0.016;
  if (!(frames > 0.0)) return 0;
  // As a double this bound is 2^64, the first value the cast below could not hold.
  if (frames >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(frames);
}

void run_viz_block_rt(VizState& viz, VizLink* link, std::uint64_t block_frames,
                   std::uint64_t engine_samples) noexcept {
  viz.frame_counter += block_frames;
  if (viz.frame_counter < viz.interval_frames) return;
  // With an interval of 768 and blocks of 512, a frame falls due every 1024 samples. An interval
  // of 0 makes every block due.
  viz.frame_counter = 0;  // the excess is dropped, not carried
  // Advances for each due frame, sent or not, so skipped ones show up as gaps in the numbers.
  ++viz.sequence;
  if (link == nullptr) return;
  auto buffer = link->free_buffers.try_recv();
  if (!buffer) return;  // the pump still holds every buffer: skip this frame
  scope_to_series(viz.osc_scope, viz.scratch.series_a);
  scope_to_series(viz.filter_scope, viz.scratch.series_b);
  scope_to_series(viz.master_scope, viz.scratch.series_c);
  build_viz_frame(viz.scratch, *buffer, viz.sequence, static_cast<std::uint32_t>(engine_samples));
  auto sent = link->frames.try_send(std::move(*buffer));
  if (sent) return;
  // Not reachable while four buffers circulate through two channels of four:
  // the free side always has room for the one buffer this thread holds.
  (void)link->return_free.try_send(std::move(sent.error().value));
}

}  // namespace kv::audio
