#include "audio/recorder/recorder.hpp"

#include <limits>
#include <utility>

namespace kv::audio {

RecorderRing::RecorderRing(std::size_t capacity_pow2)
    : samples(new float[capacity_pow2]()), capacity(capacity_pow2), mask(capacity_pow2 - 1) {}

RecorderShared::RecorderShared()
    : input_ring(kInputRingSamples),
      record_ring(kRecordRingSamples),
      punch_out_beats(std::numeric_limits<double>::infinity()) {}

std::shared_ptr<RecorderShared> new_recorder_shared() { return std::make_shared<RecorderShared>(); }

void recorder_thread(kv::core::UnboundedSender<RecordedTake> takes, kv::core::UnboundedSender<RecPeaks> peaks,
                     kv::core::UnboundedReceiver<TakeRequest> commands, std::shared_ptr<RecorderShared> shared) {
    // Take writing joins with recording; until then the thread holds its
    // channel ends and buffers and waits for requests until the senders go.
    (void)takes;
    (void)peaks;
    (void)shared;
    while (commands.recv().has_value()) {
    }
}

}  // namespace kv::audio
