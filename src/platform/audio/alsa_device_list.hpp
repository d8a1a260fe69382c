// The system host's device list: what RtAudio's ALSA probe reports, with
// the devices this process has open kept in it. ALSA refuses a second open
// of a playing hw device (EBUSY), so while the engine plays on a card the
// probe comes back without its channels, or without even its name.
#pragma once

#include <RtAudio.h>

#include <vector>

namespace kv::platform {

// A device one of this process's streams has open, as it was described
// when the stream was built.
struct OpenAlsaDevice {
    RtAudio::DeviceInfo info;
};

// The listed devices, in probe order: a probed entry whose name matches an
// open device is replaced by that device's description; other entries are
// kept only when probed with at least one channel; open devices the probe
// did not name at all follow at the end, once each. Any non-real-time
// thread; allocates.
[[nodiscard]] std::vector<RtAudio::DeviceInfo> usable_alsa_devices(std::vector<RtAudio::DeviceInfo> probed,
                                                                   const std::vector<OpenAlsaDevice>& open);

}  // namespace kv::platform
