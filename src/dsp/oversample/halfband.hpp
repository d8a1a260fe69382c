// 2x oversampling on a 33-tap half-band FIR: a polyphase interpolator
// (Upsampler2x) and a decimator (Downsampler2x). 4x is two stages in a row.
// Stages keep their history across calls, so callers may feed any number of
// samples per call, down to one.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kv::dsp {

inline constexpr std::size_t kHalfbandTaps = 33;

inline constexpr std::size_t kNoSingleTap = static_cast<std::size_t>(-1);

// One interpolation stage, one channel. The history holds every input twice
// (at p and p + len) so the newest len samples are always contiguous from p.
struct Upsampler2x {
    std::vector<float> even_taps;  // 2·h[0], 2·h[2], ...
    std::vector<float> odd_taps;   // 2·h[1], 2·h[3], ...
    std::vector<float> history;    // 2·len values
    std::size_t len = 1;           // max(even, odd tap count), at least 1
    std::size_t write_pos = 0;
    // The one even tap that is not zero (a half-band design's centre), or
    // kNoSingleTap: the even phase is then that one product, which is what
    // the full sum of it and zero products gives. Set with the taps.
    std::size_t even_single = kNoSingleTap;
};

// One decimation stage, one channel: an output on every second input.
struct Downsampler2x {
    std::vector<float> taps;     // the half-band taps as designed
    std::vector<float> history;  // 2·len values
    std::size_t len = 0;         // number of taps
    std::size_t write_pos = 0;
    bool phase = false;
};

// The 33 half-band taps (Blackman-windowed ideal half-band, odd taps
// normalised so the taps sum to 1). Allocates.
[[nodiscard]] std::vector<float> design_halfband_fir();

// Builds an interpolation stage from any tap list. Allocates.
[[nodiscard]] Upsampler2x new_oversampler_2x(std::span<const float> taps);

// Builds a decimation stage from a copy of the taps, history zeroed. Allocates.
[[nodiscard]] Downsampler2x new_downsampler_2x(std::span<const float> taps);

// Consumes n inputs and writes 2n outputs. Real-time safe. Should the spans
// be shorter than n inputs or 2n outputs, only what fits is processed.
void oversample_up_2x(Upsampler2x& stage, std::span<const float> in, std::size_t n,
                      std::span<float> out);

// Consumes n inputs, writes one output each time the phase flips back, and
// returns the number written (n/2 for even n from phase false). Real-time
// safe; stops early rather than write past the output span.
std::size_t oversample_down_2x(Downsampler2x& stage, std::span<const float> in, std::size_t n,
                               std::span<float> out);

// Back to silence: history zeroed, write position 0 (and phase false).
void reset_oversampler(Upsampler2x& stage);
void reset_oversampler(Downsampler2x& stage);

}  // namespace kv::dsp
