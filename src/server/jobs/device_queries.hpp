// The front end's audio host and device listings: "AUDIO_HOSTS",
// "AUDIO_DEVICES" and "INPUT_DEVICES". A request queues a scan of its kind
// unless one of that kind is already waiting to start (the waiting scan
// answers for both); scans of every kind run one at a time, each on a
// thread of its own because the device layer may block for long.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_hosts.hpp"

namespace kv::audio {
struct InputCapture;
}  // namespace kv::audio

namespace kv::server {

struct AppState;

enum class DeviceScanKind : std::uint8_t { AudioHosts, AudioDevices, InputDevices };

// Shared by every copy of AppState.
struct DeviceScans {
    // 1 from a request until the scan of that kind has started.
    std::atomic<std::uint8_t> audio_hosts_queued{0};
    std::atomic<std::uint8_t> audio_devices_queued{0};
    std::atomic<std::uint8_t> input_devices_queued{0};
    // Held by a scan from before it copies the session until it has sent
    // its event: at most one enumeration runs at a time.
    std::mutex scan_lock;
    // The live input's channel counts and trimmed-frame count; set once at
    // start-up by whoever creates the capture record. Without it those
    // figures read 0.
    std::shared_ptr<const audio::InputCapture> capture;
};

[[nodiscard]] std::atomic<std::uint8_t>& scan_queued_flag(DeviceScans& scans, DeviceScanKind kind) noexcept;

// Queues a scan of `kind` on its own detached thread, or, when one of that
// kind is already queued, logs the coalescing DEBUG line and does nothing.
// Returns whether a scan was queued. Any non-real-time thread; never blocks.
bool request_device_scan(const AppState& app, DeviceScanKind kind);

// One entry of "AUDIO_HOSTS".
struct AudioHostEntry {
    std::string id;
    std::string name;
    bool is_default = false;
    bool low_latency = false;
    std::vector<audio::AudioDeviceInfo> devices;
};

// Display name of a host id: by its lower-cased form, the id itself when
// unknown.
[[nodiscard]] std::string audio_host_display_name(const std::string& id);

// Both host roles, low-latency host first then the system host, always two
// entries; a host that is not running here is listed without devices.
// Blocks on the device layer.
[[nodiscard]] std::vector<AudioHostEntry> build_audio_host_entries();

// The device object of "AUDIO_HOSTS" and "INPUT_DEVICES": empty channel-name
// and sample-rate lists leave their keys out.
[[nodiscard]] nlohmann::json audio_device_json(const audio::AudioDeviceInfo& device);

// What "AUDIO_DEVICES" reports besides the device list.
struct OutputDeviceFigures {
    std::optional<std::string> current_id;
    std::uint32_t sample_rate = 0;
    std::uint32_t buffer_size = 0;
    std::uint32_t driver_frames = 0;  // input frames in the high 16 bits, output frames in the low
    std::uint32_t backlog_frames = 0;
    std::uint32_t trimmed_frames = 0;
    std::uint16_t input_channels = 0;
    std::uint16_t output_channels = 0;
};

[[nodiscard]] nlohmann::json audio_devices_event(const std::vector<audio::AudioDeviceInfo>& devices,
                                                 const OutputDeviceFigures& figures);

// "current_id" of "INPUT_DEVICES": the selected input when set, else the
// output device when the input is active and the list holds it, else none.
[[nodiscard]] std::optional<std::string> current_input_id(const std::vector<audio::AudioDeviceInfo>& devices,
                                                          const std::optional<std::string>& selected_input,
                                                          const std::optional<std::string>& output_device,
                                                          bool input_active);

// Frames waiting in the input ring: the sample difference over the channel
// count (taken as 1 when 0), cut to 32 bits.
[[nodiscard]] std::uint32_t input_backlog_frames(std::uint64_t written, std::uint64_t read,
                                                 std::uint32_t channels) noexcept;

}  // namespace kv::server
