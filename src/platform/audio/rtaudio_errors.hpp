// Routing of RtAudio's errors to the stream they belong to. RtAudio's error
// callback is a plain function without a user pointer, but every stream has
// an RtAudio instance of its own, and each instance is given a different
// function: slot i's function reports to the sink in slot i only.
#pragma once

#include <RtAudio.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

// A stream that receives its own RtAudio errors. Called on whichever thread
// RtAudio reports from: the stream's real-time thread or the thread inside
// an open, start or close call.
class RtErrorSink {
 public:
    virtual void on_rtaudio_error(RtAudioError::Type type, const std::string& text) noexcept = 0;

 protected:
    ~RtErrorSink() = default;
};

inline constexpr std::size_t kRtErrorSlots = 16;

// Takes a free slot for `sink` (none when all are taken). Non-real-time.
[[nodiscard]] std::optional<std::size_t> claim_rt_error_slot(RtErrorSink* sink) noexcept;
// Frees a slot; call once the stream's RtAudio instance reports no more
// (its stream closed).
void release_rt_error_slot(std::size_t slot) noexcept;
// The error function of a slot, for RtAudio::openStream.
[[nodiscard]] RtAudioErrorCallback rt_error_callback(std::size_t slot) noexcept;

struct RtErrorClass {
    bool report = false;       // worth telling the stream's owner
    bool device_gone = false;  // the device is no longer available
};

// Warnings (xruns among them) are dropped unless they say the device
// vanished; errors from the driver or the system mean the device is lost.
// Real-time safe.
[[nodiscard]] RtErrorClass classify_rtaudio_error(RtAudioError::Type type, std::string_view text) noexcept;

}  // namespace kv::platform
