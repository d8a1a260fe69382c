// Stem separation: STEM_SEPARATE splits an uploaded asset into four or six
// stems with the base separation model, on a "kv-stem-sep" thread of its own
// under a heavy-job slot. When the models folder's side files name vocal
// specialists (and the command does not decline them), they estimate the
// vocals first and the base model separates what is left of the mix. The job answers with events that carry the request
// id (STARTED, one PROGRESS per segment or chunk, then COMPLETE, FAILED or
// CANCELLED) and, before COMPLETE, one 0xB8 binary frame per stem. The
// engine keeps nothing of the result. STEM_CANCEL sets the job's flag; the
// job notices it before each segment and once more before sending.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/mixer/decoded_audio.hpp"
#include "server/context/app_state.hpp"
#include "stems/run/segment_run.hpp"

namespace kv::server {

inline constexpr std::uint32_t kStemSampleRate = 44'100;
// The longest mix a job takes (12.7 min at 44.1 kHz): a job holds about 110
// bytes per frame with six stems, so four jobs at the limit stay under 16 GB.
inline constexpr std::uint64_t kMaxStemFrames = std::uint64_t{1} << 25;

struct StemJobRequest {
    std::uint32_t request_id = 0;
    std::string model;
    std::string source_hash;
    stems::StemOptions options;
};

// The frames of the 44100 Hz mix for a source: ceil(frames × 44100 / rate)
// in double precision, a rate of 0 taken as 1.
[[nodiscard]] std::uint64_t stem_mix_frames(std::uint64_t frames, std::uint32_t sample_rate) noexcept;

// The job's input: the source's first two channels (the one channel twice
// for mono), each resampled to n values, interleaved.
[[nodiscard]] std::vector<float> prepare_stem_input(const audio::DecodedAudio& source, std::uint64_t n);

// One stem as a 0xB8 frame: kind, format 1, channels 2, 0, request id (u32),
// stem index and count (u16), rate (u32), the low 32 bits of the frame count,
// the name's length (u16), the name, the interleaved samples; little-endian.
[[nodiscard]] std::vector<std::uint8_t> stem_audio_frame(std::uint32_t request_id, std::uint16_t index,
                                                         std::uint16_t count, std::string_view name,
                                                         std::span<const float> samples, std::uint64_t frames);

// WARN "stem separation failed (req={}): {}" and "STEM_SEPARATE_FAILED".
void stem_failed_event(const AppState& app, std::uint32_t request_id, std::string_view message);
// INFO "stem separation cancelled (req={})" and "STEM_SEPARATE_CANCELLED".
void stem_cancelled_event(const AppState& app, std::uint32_t request_id);

// STEM_SEPARATE from the dispatcher: takes a slot, registers the cancel flag
// under the request id (replacing an earlier job's) and starts the thread;
// refusals are "STEM_SEPARATE_FAILED".
void start_stem_separation(const AppState& app, StemJobRequest request);

// STEM_CANCEL from the dispatcher: sets the flag of the job registered under
// the id, if any. Sends no event.
void cancel_stem_separation(const AppState& app, std::uint32_t request_id);

// The job itself on the calling thread, with sessions from `cache`. Every
// outcome is an event. Does not touch the slots or `stem_jobs`.
void run_stem_separation(const AppState& app, const StemJobRequest& request, const std::atomic<bool>& cancel,
                         stems::SessionCache& cache);

}  // namespace kv::server
