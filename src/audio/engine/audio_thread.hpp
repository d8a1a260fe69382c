// The audio thread "kv-audio": owns the device streams and runs them until
// a stop is requested, then reports `audio_stopped`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/input_capture.hpp"
#include "audio/instruments/midi_out.hpp"
#include "audio/recorder/recorder.hpp"
#include "core/channel/bounded.hpp"
#include "core/channel/unbounded.hpp"
#include "plugins/plugin_install.hpp"

namespace kv::core {
struct ObserverState;
struct SessionState;
}  // namespace kv::core

namespace kv::audio {

// Where the audio side publishes its visualisation frames. publish() hands
// the frame to the readers when there is at least one (waking them) and
// drops it otherwise. Called from the audio side; must not block.
class VizFrameSink {
 public:
    virtual ~VizFrameSink() = default;
    virtual void publish(std::span<const std::uint8_t> frame) = 0;
};

// Everything the audio thread is given at start-up.
struct AudioThreadInputs {
    kv::core::BoundedSender<plugins::PluginHostCommand> plugin_host_commands;
    kv::core::BoundedSender<MidiOutMessage> midi_out;
    AudioCommandReceivers commands;
    kv::core::BoundedReceiver<plugins::InsertInstall> insert_replies;
    kv::core::BoundedReceiver<plugins::InstrumentInstall> instrument_replies;
    std::shared_ptr<kv::core::SessionState> session;
    std::shared_ptr<VizFrameSink> viz_sink;
    std::shared_ptr<kv::core::ObserverState> observer;
    std::shared_ptr<RecorderShared> recorder;
    // The process's capture record (its rings are the recorder's); made
    // from `recorder` when start-up gives none.
    std::shared_ptr<InputCapture> capture;
    // How many clients read the visualisation frames; none: every frame is
    // handed on.
    std::shared_ptr<const std::atomic<std::uint32_t>> viz_readers{};
};

// Pause after a failed stream build.
inline constexpr int kBuildRetryMs = 500;

// How often the thread looks at `stop_requested` while it has no stream.
inline constexpr int kAudioIdlePollMs = 150;

// Body of "kv-audio": starts the collector "kv-audio-gc" and the
// visualisation pump "kv-viz-pump", then builds, runs and rebuilds the
// device streams (retrying a failed build every 500 ms, idling while the
// streams are suspended) until the observer's `stop_requested` is set; then
// logs its exit, sets `audio_stopped` to 1 and releases what it holds.
// Never reports an error to start-up. Own thread only; blocks.
void run_audio_thread(AudioThreadInputs inputs);

}  // namespace kv::audio
