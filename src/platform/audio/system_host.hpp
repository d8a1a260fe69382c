// The system host "ALSA": the machine's ALSA devices through RtAudio plus
// the virtual output device, which is always listed and is the default
// output when no card exists.
#pragma once

#include <memory>

#include "platform/audio/audio_device.hpp"

namespace kv::platform {

inline constexpr const char* kSystemHostId = "ALSA";

// A fresh view of the system host (enumerates on each devices() call).
[[nodiscard]] std::shared_ptr<AudioHostApi> make_system_host();

// Device names as the host lists them: ALSA card names carry no card index
// (the index moves between runs); a second device with the same name gets
// " (2)", a third " (3)", in enumeration order.
[[nodiscard]] std::vector<std::string> stable_device_names(const std::vector<std::string>& raw_names);

}  // namespace kv::platform
