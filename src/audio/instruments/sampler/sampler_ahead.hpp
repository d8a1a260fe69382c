// A sampler voice's window (SamplerAhead): its reads, loop crossfades,
// position steps and filter for a run of frames, computed ahead of the
// frames that apply its envelopes. The steps and reads first (a voice at a
// time, four frames of a cubic read at once; the sinc's frame by frame
// across the voices), then the filters: four alike voices' filters in the
// lanes of one vector, the recursion of each lane beside the others. Every
// value is what the frame-by-frame render gave, to the bit.
//
// Audio thread; nothing here allocates, locks or frees.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/instruments/sampler_instrument.hpp"

namespace kv::audio {

// What a window read with `table` holds (SamplerAhead::read).
[[nodiscard]] inline std::uint8_t sampler_window_read(const float* table) noexcept { return table == nullptr ? 1 : 2; }

// The windows of the first `count` voices (at most kSamplerVoices), from
// frame 0 of the window to its end, read with `table` (nullptr: the cubic).
void fill_sampler_windows_rt(SamplerVoice* voices, std::size_t count, const float* table) noexcept;

// A voice whose window does not hold what frame `at` reads with `table`:
// one that started within the window gets its window from `at`; one whose
// window was read before the sinc table was ready gets it again from its
// first frame, its reads before `at` as they were and from `at` with
// `table`.
void refresh_sampler_window_rt(SamplerVoice& voice, std::size_t at, const float* table) noexcept;

}  // namespace kv::audio
