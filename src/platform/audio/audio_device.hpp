// The audio device I/O layer: hosts, their devices, default and supported
// configurations, and output and input streams with a real-time data
// callback and an error callback.
//
// Hosts, in the order audio_hosts() gives them:
//   "JACK" - the low-latency host (present only while a JACK server runs);
//            the server owns the sample rate and block size; its "driver" is
//            the running server, its channel names the server's ports.
//   "ALSA" - the system host, always present (RtAudio's ALSA backend plus
//            the virtual output device, which exists even without a card).
//
// Threads: everything here except the callbacks runs on ordinary threads and
// may block and allocate. Data callbacks run on the stream's real-time
// thread; error callbacks on a device thread (never the data callback).
// Dropping a stream stops it and waits until no callback runs any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

template <class T>
using DeviceResult = std::expected<T, std::string>;

// The formats a device may report; streams are opened as I16, I32 or F32.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
enum class StreamSampleType : std::uint8_t { I16, I32, F32 };

[[nodiscard]] std::string_view sample_format_name(SampleFormat format) noexcept;
// I16 -> I16, I32 -> I32, everything else -> F32.
[[nodiscard]] StreamSampleType stream_type_for(SampleFormat format) noexcept;

struct BufferSizeRange {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
};

// A device's default configuration.
struct DeviceConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::optional<BufferSizeRange> buffer_size;  // none: not reported
    SampleFormat format = SampleFormat::F32;
};

// One supported configuration range.
struct ConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_sample_rate = 0;
    std::uint32_t max_sample_rate = 0;
    std::optional<BufferSizeRange> buffer_size;  // none: unknown
    SampleFormat format = SampleFormat::F32;
};

// What a stream is opened with. No fixed size lets the driver choose.
struct StreamConfig {
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    std::optional<std::uint32_t> fixed_buffer_frames;

    friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// An instant on CLOCK_MONOTONIC.
struct StreamInstant {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;
};

// callback: when the callback was invoked; io: when the buffer's first frame
// is played (output) or was captured (input), from the host's latency
// figure (JACK's port latency ranges, RtAudio's stream latency, the virtual
// device's own block clock).
struct StreamTiming {
    StreamInstant callback;
    StreamInstant io;
};

// Interleaved samples: `samples` values of the stream's sample type.
struct StreamBuffer {
    void* data = nullptr;
    std::size_t samples = 0;
    StreamSampleType type = StreamSampleType::F32;
};

struct StreamError {
    std::string text;
    bool device_gone = false;  // the device is no longer available
};

// Data callback: real-time thread; must not block, lock or allocate.
using DataCallback = std::function<void(const StreamBuffer&, const StreamTiming&)>;
// Error callback: a notifier thread of the device layer, never a real-time
// one (the real-time side only records the error and signals); may log and
// wake other threads.
using ErrorCallback = std::function<void(const StreamError&)>;

class AudioStream {
 public:
    virtual ~AudioStream() = default;
    // Starts calling the data callback.
    virtual DeviceResult<void> play() = 0;
    // Why the stream can no longer run, once its device or server has gone
    // away without an error callback (the host only raised a flag); the
    // supervising thread polls it and drops the stream. Any thread.
    [[nodiscard]] virtual std::optional<std::string> lost() const { return std::nullopt; }
};

class AudioDevice {
 public:
    virtual ~AudioDevice() = default;
    // Stable across runs: the same device gets the same name.
    [[nodiscard]] virtual DeviceResult<std::string> name() const = 0;
    [[nodiscard]] virtual DeviceResult<std::vector<ConfigRange>> supported_output_configs() const = 0;
    [[nodiscard]] virtual DeviceResult<std::vector<ConfigRange>> supported_input_configs() const = 0;
    [[nodiscard]] virtual DeviceResult<DeviceConfig> default_output_config() const = 0;
    [[nodiscard]] virtual DeviceResult<DeviceConfig> default_input_config() const = 0;
    // Builds (does not start) a stream.
    [[nodiscard]] virtual DeviceResult<std::unique_ptr<AudioStream>> build_output_stream(
        const StreamConfig& config, StreamSampleType type, DataCallback data, ErrorCallback error) = 0;
    [[nodiscard]] virtual DeviceResult<std::unique_ptr<AudioStream>> build_input_stream(
        const StreamConfig& config, StreamSampleType type, DataCallback data, ErrorCallback error) = 0;
};

struct ChannelCounts {
    int inputs = 0;
    int outputs = 0;
};

struct DriverChannelInfo {
    std::string name;  // at most 32 bytes
    SampleFormat type = SampleFormat::F32;
};

struct DriverLatencies {
    int input = 0;   // samples
    int output = 0;  // samples
};

// Result of open_control_panel when no driver is loaded.
inline constexpr int kNoDriverLoaded = -1000;

// What opening or starting a stream of a low-latency server fails with
// while the server runs but has not let the engine's client in yet: JACK
// refuses a client whose threads start late, which a loaded machine without
// real-time scheduling can keep doing for longer than any one wait. The
// engine asks again later rather than giving the host up.
inline constexpr std::string_view kServerNotLetInYet =
    "the JACK server is running but has not let the engine in yet; asking again";
[[nodiscard]] inline bool is_not_let_in_yet(std::string_view error) noexcept {
    return error.starts_with(kServerNotLetInYet);
}

class AudioHostApi {
 public:
    virtual ~AudioHostApi() = default;
    [[nodiscard]] virtual std::string id() const = 0;  // "JACK", "ALSA"
    [[nodiscard]] virtual bool low_latency() const = 0;
    [[nodiscard]] virtual DeviceResult<std::vector<std::shared_ptr<AudioDevice>>> devices() = 0;
    [[nodiscard]] virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
    [[nodiscard]] virtual std::shared_ptr<AudioDevice> default_input_device() = 0;

    // Low-latency host only (others give nothing): the installed drivers,
    // and for the loaded driver its channel counts, one channel's
    // information, its latencies and its control panel.
    [[nodiscard]] virtual std::vector<std::string> driver_names() { return {}; }
    [[nodiscard]] virtual std::optional<ChannelCounts> channel_counts() { return std::nullopt; }
    [[nodiscard]] virtual std::optional<DriverChannelInfo> channel_info(int /*channel*/, bool /*input*/) {
        return std::nullopt;
    }
    [[nodiscard]] virtual std::optional<DriverLatencies> latencies() { return std::nullopt; }
    // Low-latency host only: kServerNotLetInYet while its server runs but
    // refused to let the engine even look at it (its devices are then
    // unknown); nothing otherwise.
    [[nodiscard]] virtual std::optional<std::string> not_let_in() { return std::nullopt; }
    // 0 success, kNoDriverLoaded, other values driver errors.
    [[nodiscard]] virtual int open_control_panel() { return kNoDriverLoaded; }
};

// The hosts of this machine, low-latency host first. Builds the list fresh
// at every call (a JACK server may come and go). Any non-real-time thread.
[[nodiscard]] std::vector<std::shared_ptr<AudioHostApi>> audio_hosts();

// Whether the low-latency host (a running JACK server) is present.
[[nodiscard]] bool low_latency_host_available();

// Tests: replaces what audio_hosts() returns (none restores the machine's).
void set_audio_hosts_for_testing(std::optional<std::vector<std::shared_ptr<AudioHostApi>>> hosts);

// Instants on CLOCK_MONOTONIC.
[[nodiscard]] StreamInstant stream_now() noexcept;
// `at` moved by `nanos` (either sign).
[[nodiscard]] StreamInstant offset_instant(StreamInstant at, std::int64_t nanos) noexcept;

}  // namespace kv::platform
