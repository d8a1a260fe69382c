// The recorder side shared with start-up: the capture buffers shared by the
// audio thread, the recorder thread and the control server, the recorder's
// three channels' message records, and the body of the thread "kv-recorder".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/channel/unbounded.hpp"

namespace kv::audio {

// A power-of-two ring of 32-bit float samples: one writer, one reader.
struct RecorderRing {
    explicit RecorderRing(std::size_t capacity_pow2);

    std::unique_ptr<float[]> samples;  // zeroed at creation
    std::size_t capacity;
    std::uint64_t mask;                // capacity - 1
    std::atomic<std::uint64_t> write_pos{0};
    std::atomic<std::uint64_t> read_pos{0};
};

inline constexpr std::size_t kInputRingSamples = 262144;    // 2^18
inline constexpr std::size_t kRecordRingSamples = 2097152;  // 2^21

// Created once at start-up and never replaced. The recording, punch and
// render members join with the recorder itself.
struct RecorderShared {
    RecorderShared();

    RecorderRing input_ring;   // captured input frames for the render entry
    RecorderRing record_ring;  // rendered frames for the recorder
    std::atomic<double> punch_in_beats{0.0};
    std::atomic<double> punch_out_beats;  // +infinity: no punch-out
    std::atomic<double> take_start_beats{0.0};
    std::atomic<std::uint32_t> output_sample_rate{48000};
};

[[nodiscard]] std::shared_ptr<RecorderShared> new_recorder_shared();

// Recorder command channel: one request to start a take. Its members come
// with recording.
struct TakeRequest {};

// Recorder take channel: one finished take for the control server. Its
// members come with recording.
struct RecordedTake {};

// Recorder event channel: the recording peaks of one round.
struct RecPeakEntry {
    std::string track_id;
    float min = 0.0F;
    float max = 0.0F;
};
struct RecPeaks {
    std::vector<RecPeakEntry> entries;
    std::uint32_t generation = 0;
};

// Body of "kv-recorder". Runs until its command channel disconnects (in the
// engine: for the rest of the process's life). Blocks; own thread only.
void recorder_thread(kv::core::UnboundedSender<RecordedTake> takes,
                     kv::core::UnboundedSender<RecPeaks> peaks,
                     kv::core::UnboundedReceiver<TakeRequest> commands,
                     std::shared_ptr<RecorderShared> shared);

}  // namespace kv::audio
