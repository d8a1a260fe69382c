// The engine's view of the sound hardware: which host is used (the
// low-latency host "JACK" or the system host "ALSA"), which device a
// requested id means, the device lists of the control interface, and the two
// channel-name stores. Every list is built fresh from the device layer.
//
// The low-latency host takes the role of a driver-based host: its "drivers"
// are what the device layer lists for it (the running JACK server); a
// driver registration that does not exist on this system counts as present.
//
// Threads: any non-real-time thread ("kv-audio" and the query workers may
// call at the same time); the calls may block on the device layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio/audio_device.hpp"

namespace kv::audio {

// The resolved host. `api` is never null.
struct AudioHost {
    std::shared_ptr<platform::AudioHostApi> api;

    [[nodiscard]] bool is_low_latency() const { return api->low_latency(); }
    [[nodiscard]] std::string id() const { return api->id(); }
};

struct AudioDeviceInfo {
    std::string id;
    std::string name;
    std::vector<std::string> channel_names;
    std::vector<std::uint32_t> sample_rates;
    std::uint16_t channels = 0;
    bool is_default = false;
};

struct FoundOutputDevice {
    std::shared_ptr<platform::AudioDevice> device;
    platform::DeviceConfig config;
};

// Process-wide: set when a low-latency stream failed and the engine fell
// back; never cleared. Written by "kv-audio" only.
void set_low_latency_failed() noexcept;
[[nodiscard]] bool low_latency_failed() noexcept;
void reset_low_latency_failed_for_testing() noexcept;

[[nodiscard]] AudioHost resolve_audio_host(const std::optional<std::string>& requested);
// True when the low-latency host must not be the default host.
[[nodiscard]] bool no_usable_asio_driver();
[[nodiscard]] std::optional<FoundOutputDevice> find_output_device(const AudioHost& host,
                                                                  const std::optional<std::string>& requested);
[[nodiscard]] std::shared_ptr<platform::AudioDevice> find_input_device(const std::optional<std::string>& requested);
[[nodiscard]] std::vector<AudioDeviceInfo> list_output_devices(const AudioHost& host,
                                                               const std::optional<std::string>& current);
[[nodiscard]] std::vector<AudioDeviceInfo> list_input_devices(const AudioHost& host,
                                                              const std::optional<std::string>& current_driver,
                                                              std::uint16_t current_capture_channels);
// The system host (always present).
[[nodiscard]] AudioHost system_audio_host();

// Driver registry rules of the low-latency host.
[[nodiscard]] std::vector<std::string> list_asio_drivers(const AudioHost& host);
[[nodiscard]] bool asio_driver_dll_present(std::string_view driver_name);
[[nodiscard]] bool is_generic_asio_driver(std::string_view driver_name);
// Input channel names of the loaded low-latency driver (at most 32).
[[nodiscard]] std::vector<std::string> asio_input_channel_names(const AudioHost& host);

void store_input_channel_names(std::vector<std::string> names);
void store_output_channel_names(std::vector<std::string> names);
[[nodiscard]] std::vector<std::string> input_channel_names();
[[nodiscard]] std::vector<std::string> output_channel_names();

// ASCII case-insensitive equality (lengths must match).
[[nodiscard]] bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

}  // namespace kv::audio
