#include "audio/engine/audio_thread.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/observer/observer_state.hpp"

namespace kv::audio {

void run_audio_thread(AudioThreadInputs inputs) {
    kv::core::ObserverState& observer = *inputs.observer;
    // Opening and supervising device streams joins with device I/O; without a
    // stream the thread idles and looks at the stop request between naps.
    while (observer.stop_requested.load(std::memory_order_acquire) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kAudioIdlePollMs));
    }
    observer.audio_stopped.store(1, std::memory_order_release);
}

}  // namespace kv::audio
