// The virtual audio device: a software clock that calls the data callback
// once per block from its own real-time thread (absolute deadlines on
// CLOCK_MONOTONIC). Input streams deliver silence or a loop-back of the
// device's output. It is always part of the system host, so the engine runs
// where no sound card exists; tests build their own virtual hosts and
// inject faults (refused configurations, stalls, device loss, failing input
// builds).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_device.hpp"

namespace kv::platform {

inline constexpr const char* kVirtualOutputName = "Virtual Output";

// How many periods a virtual stream's clock that fell behind catches up,
// block after block, before it drops the rest as a device's overrun would.
inline constexpr std::int64_t kVirtualCatchUpPeriods = 8;

// The clock's next deadline (CLOCK_MONOTONIC nanoseconds) after the block
// due at `last`, seen at `now`: one period on while the clock is at most
// kVirtualCatchUpPeriods behind, else the first period boundary after
// `now`. Pure.
[[nodiscard]] std::int64_t virtual_clock_next_deadline(std::int64_t last, std::int64_t period,
                                                       std::int64_t now) noexcept;

struct VirtualDeviceOptions {
    std::string name = kVirtualOutputName;
    DeviceConfig default_output{2, 48000, BufferSizeRange{16, 4096}, SampleFormat::F32};
    // channels 0: the device has no input side.
    DeviceConfig default_input{2, 48000, BufferSizeRange{16, 4096}, SampleFormat::F32};
    std::vector<ConfigRange> output_ranges{
        ConfigRange{2, 8000, 192000, BufferSizeRange{16, 4096}, SampleFormat::F32}};
    std::vector<ConfigRange> input_ranges{
        ConfigRange{2, 8000, 192000, BufferSizeRange{16, 4096}, SampleFormat::F32}};
    std::uint32_t driver_block_frames = 256;  // block size when the driver chooses
    bool loopback_input = false;              // input = the device's latest output
    bool unreadable_name = false;
};

// Faults a test injects; they apply to streams built afterwards.
struct VirtualDeviceFaults {
    // Returns the refusal text for a configuration the device rejects.
    std::function<std::optional<std::string>(const StreamConfig&, StreamSampleType)> refuse_output;
    std::optional<std::uint64_t> stall_after_blocks;  // callbacks stop, stream stays
    std::optional<std::uint64_t> lose_after_blocks;   // error callback: device gone
    // After this many blocks the stream's thread stays inside its callback,
    // deaf to stop, until *wedge_release reads true (a callback that does
    // not return); then it delivers no more blocks.
    std::optional<std::uint64_t> wedge_after_blocks;
    std::shared_ptr<std::atomic<bool>> wedge_release;
    std::uint32_t failing_input_builds = 0;           // next k input builds fail
    bool fail_start = false;                          // play() fails
    // Runs inside an output stream's play(), before its clock starts: lets a
    // test act at the moment the engine is starting a stream.
    std::function<void()> on_output_play;
};

class VirtualDevice final : public AudioDevice, public std::enable_shared_from_this<VirtualDevice> {
 public:
    explicit VirtualDevice(VirtualDeviceOptions options = {});
    ~VirtualDevice() override;

    void set_faults(VirtualDeviceFaults faults);
    // Output streams built so far (probes included).
    [[nodiscard]] std::uint64_t output_builds() const noexcept { return output_builds_.load(); }
    [[nodiscard]] std::uint64_t input_build_attempts() const noexcept { return input_attempts_.load(); }
    // Every output configuration asked for, in order (probes included).
    [[nodiscard]] std::vector<StreamConfig> requested_output_configs() const;
    [[nodiscard]] const VirtualDeviceOptions& options() const noexcept { return options_; }

    [[nodiscard]] DeviceResult<std::string> name() const override;
    [[nodiscard]] DeviceResult<std::vector<ConfigRange>> supported_output_configs() const override;
    [[nodiscard]] DeviceResult<std::vector<ConfigRange>> supported_input_configs() const override;
    [[nodiscard]] DeviceResult<DeviceConfig> default_output_config() const override;
    [[nodiscard]] DeviceResult<DeviceConfig> default_input_config() const override;
    [[nodiscard]] DeviceResult<std::unique_ptr<AudioStream>> build_output_stream(
        const StreamConfig& config, StreamSampleType type, DataCallback data, ErrorCallback error) override;
    [[nodiscard]] DeviceResult<std::unique_ptr<AudioStream>> build_input_stream(
        const StreamConfig& config, StreamSampleType type, DataCallback data, ErrorCallback error) override;

    // Loop-back ring shared by the output and input streams.
    struct Loopback;

 private:
    VirtualDeviceOptions options_;
    mutable std::mutex mutex_;
    VirtualDeviceFaults faults_;             // guarded by mutex_
    std::vector<StreamConfig> requested_;    // guarded by mutex_
    std::atomic<std::uint64_t> output_builds_{0};
    std::atomic<std::uint64_t> input_attempts_{0};
    std::shared_ptr<Loopback> loopback_;
};

struct VirtualHostOptions {
    std::string id = "ALSA";
    bool low_latency = false;
    // Index into the devices of the default output / input; none: no default.
    std::optional<std::size_t> default_output = 0;
    std::optional<std::size_t> default_input = 0;
    bool fail_device_walk = false;
    int control_panel_result = 0;
    std::optional<ChannelCounts> channel_counts;  // none: derived from the loaded device
    std::optional<DriverLatencies> latencies;
};

// A host made of virtual devices (tests; the low-latency stand-in).
class VirtualHost final : public AudioHostApi {
 public:
    VirtualHost(VirtualHostOptions options, std::vector<std::shared_ptr<VirtualDevice>> devices);

    [[nodiscard]] std::string id() const override { return options_.id; }
    [[nodiscard]] bool low_latency() const override { return options_.low_latency; }
    [[nodiscard]] DeviceResult<std::vector<std::shared_ptr<AudioDevice>>> devices() override;
    [[nodiscard]] std::shared_ptr<AudioDevice> default_output_device() override;
    [[nodiscard]] std::shared_ptr<AudioDevice> default_input_device() override;
    [[nodiscard]] std::vector<std::string> driver_names() override;
    [[nodiscard]] std::optional<ChannelCounts> channel_counts() override;
    [[nodiscard]] std::optional<DriverChannelInfo> channel_info(int channel, bool input) override;
    [[nodiscard]] std::optional<DriverLatencies> latencies() override;
    [[nodiscard]] int open_control_panel() override;

    [[nodiscard]] std::uint64_t control_panel_calls() const noexcept { return panel_calls_.load(); }

 private:
    VirtualHostOptions options_;
    std::vector<std::shared_ptr<VirtualDevice>> devices_;
    std::atomic<std::uint64_t> panel_calls_{0};
};

// The process's own virtual output device (one per process).
[[nodiscard]] std::shared_ptr<VirtualDevice> builtin_virtual_device();

}  // namespace kv::platform
