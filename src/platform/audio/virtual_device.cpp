/*
 * Stands in for audio hardware: each stream runs a thread that wakes at deadlines on the monotonic
 * clock and passes one block to the data callback. On a device that loops back, output blocks are
 * copied into a ring shared by the device's streams, and input streams read the newest frames from
 * it; other input is silence. A device copies its current faults into each stream it builds, so
 * set_faults() affects later builds only. The host serves a fixed set of such devices and answers
 * driver questions only when configured as low-latency.
 */
#include "platform/audio/virtual_device.hpp"

#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/audio/error_notifier.hpp"
#include "platform/convert.hpp"
#include "platform/thread.hpp"

namespace kv::platform {

namespace {

// 65536 samples, or 32768 stereo frames, about 0.68 s at 48 kHz. It must stay a power of two,
// because ring positions are found by masking with kLoopbackSamples - 1.
constexpr std::size_t kLoopbackSamples = std::size_t{1} << 16;
constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// Expects ns >= 0: the remainder of a negative count is negative, which is not a valid tv_nsec.
timespec to_timespec(std::int64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / kNanosPerSec);
    ts.tv_nsec = static_cast<long>(ns % kNanosPerSec);
    return ts;
}

// ns must not be negative here either, as the remainder would wrap in the unsigned cast.
StreamInstant to_instant(std::int64_t ns) {
    return StreamInstant{ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
}

// Reads the same clock that wait_for() sleeps on, so the two can be compared and a change of the
// wall clock does not move the deadlines.
std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNanosPerSec + ts.tv_nsec;
}

}  // namespace

std::int64_t virtual_clock_next_deadline(std::int64_t last, std::int64_t period, std::int64_t now) noexcept {
    // When next is still ahead, now - next is negative and next is returned as it is. A period of
    // zero or less also returns next, which keeps the division below from dividing by zero.
    const std::int64_t next = last + period;
    // A short delay is caught up block after block, as a device's buffer
    // absorbs it; beyond that the periods missed are gone, as in a device's
    // overrun, and the clock goes on at its next period boundary (a thread
    // whose blocks take longer than a period then still sleeps between
    // catch-ups instead of firing them back to back for ever).
    if (period <= 0 || now - next <= kVirtualCatchUpPeriods * period) return next;
    // Skips to the first boundary after now and stays on the old grid. Once past the catch-up
    // allowance, next 110, period 10 and now 187 give 110 + (7 + 1) * 10 = 190; a now of exactly
    // 190 gives 200.
    return next + ((now - next) / period + 1) * period;
}

// The ring between a device's output and input streams. written is a running count of samples, not
// frames, and is also the publication point: the writer stores samples and channels first and then
// written with release, so a reader that loads written with acquire sees them. The samples are
// atomic so that reading while a block is being written is not a data race.
struct VirtualDevice::Loopback {
    std::unique_ptr<std::atomic<float>[]> samples{new std::atomic<float>[kLoopbackSamples]};
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint16_t> channels{2};

    Loopback() {
        for (std::size_t i = 0; i < kLoopbackSamples; ++i) samples[i].store(0.0F, std::memory_order_relaxed);
    }
};

namespace {

// Integers map to -1.0 up to just under or at 1.0: an I16 of -32768 gives -1.0 and 16384 gives
// 0.5. I32 is divided in double, so rounding happens once, in the cast to float.
float sample_as_float(const StreamBuffer& b, std::size_t i) {
    switch (b.type) {
        case StreamSampleType::I16: return static_cast<float>(static_cast<const std::int16_t*>(b.data)[i]) / 32768.0F;
        case StreamSampleType::I32:
            return static_cast<float>(static_cast<double>(static_cast<const std::int32_t*>(b.data)[i]) / 2147483648.0);
        case StreamSampleType::F32: return static_cast<const float*>(b.data)[i];
    }
    return 0.0F;
}

// Scaled by the same factors sample_as_float divides by, so a loop-back
// round trip is exact; out-of-range values and NaN saturate.
void store_float(const StreamBuffer& b, std::size_t i, float v) {
    switch (b.type) {
        case StreamSampleType::I16:
            static_cast<std::int16_t*>(b.data)[i] = saturate_cast<std::int16_t>(v * 32768.0F);
            return;
        case StreamSampleType::I32:
            static_cast<std::int32_t*>(b.data)[i] =
                saturate_cast<std::int32_t>(static_cast<double>(v) * 2147483648.0);
            return;
        case StreamSampleType::F32: static_cast<float*>(b.data)[i] = v; return;
    }
}

// One clocked stream: a thread that wakes at absolute deadlines, one block
// apart, and calls the data callback.
class VirtualStream final : public AudioStream {
 public:
    VirtualStream(bool output, StreamConfig config, std::uint32_t frames, StreamSampleType type, DataCallback data,
                  ErrorCallback error, VirtualDeviceFaults faults, std::shared_ptr<VirtualDevice::Loopback> loopback,
                  bool loopback_input)
        : output_(output), config_(config), frames_(frames), type_(type), data_(std::move(data)),
          notifier_(std::move(error)), faults_(std::move(faults)), loopback_(std::move(loopback)),
          loopback_input_(loopback_input) {
        // The buffer is allocated here once and reused for each block, so the clock thread does
        // not allocate it. 480 stereo frames need 960 samples; zero channels count as one.
        const std::size_t samples = static_cast<std::size_t>(frames_) * std::max<std::size_t>(config_.channels, 1);
        // Only the vector that matches type_ is filled. buffer_.data points into it, so it must
        // not be resized afterwards.
        switch (type_) {
            case StreamSampleType::I16: i16_.assign(samples, 0); buffer_.data = i16_.data(); break;
            case StreamSampleType::I32: i32_.assign(samples, 0); buffer_.data = i32_.data(); break;
            case StreamSampleType::F32: f32_.assign(samples, 0.0F); buffer_.data = f32_.data(); break;
        }
        buffer_.samples = samples;
        buffer_.type = type_;
    }

    ~VirtualStream() override {
        // The thread uses this object's members, so it must be joined before they go. The flag is
        // read once per round of the loop, so the join can wait for a running callback and the
        // sleep after it.
        stop_.store(true, std::memory_order_release);
        if (thread_.joinable()) thread_.join();
    }

    DeviceResult<void> play() override {
        if (faults_.fail_start) return std::unexpected(std::string("virtual device refused to start the stream"));
        // A repeated play() succeeds without starting a second clock or calling on_output_play
        // again.
        if (thread_.joinable()) return {};
        if (faults_.on_output_play) faults_.on_output_play();
        thread_ = std::thread([this] { run(); });
        return {};
    }

 private:
    void run() {
        set_current_thread_name(output_ ? "kv-virtual-out" : "kv-virtual-in");
        (void)raise_realtime_priority(output_ ? RtRank::Output : RtRank::Capture);
        enable_flush_to_zero();
        // The default 50 us timer slack would add itself to every wake-up.
        (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        // 480 frames at 48000 Hz give 10'000'000 ns. The division truncates: 256 frames at 44100
        // Hz give 5'804'988 ns, less than one nanosecond short per block.
        const std::int64_t period =
            static_cast<std::int64_t>(frames_) * kNanosPerSec / std::max<std::int64_t>(config_.sample_rate, 1);
        // Starting at the present time delivers the first block at once instead of one period
        // later.
        std::int64_t deadline = now_ns();
        std::uint64_t blocks = 0;
        // Once set, the clock keeps ticking without calling the data callback, so the destructor
        // can still end the loop.
        bool silent = false;
        while (!stop_.load(std::memory_order_acquire)) {
            if (!silent) {
                // Faults are tested before the block is delivered, so a limit of 3 lets exactly
                // three blocks through and 0 lets none. If several are due, loss comes before
                // stall and stall before wedge. Loss alone reports an error; the other two just
                // stop the callbacks.
                if (faults_.lose_after_blocks && blocks >= *faults_.lose_after_blocks) {
                    silent = true;
                    notifier_.report_rt("the virtual audio device was removed", {}, true);
                } else if (faults_.stall_after_blocks && blocks >= *faults_.stall_after_blocks) {
                    silent = true;
                } else if (faults_.wedge_after_blocks && blocks >= *faults_.wedge_after_blocks) {
                    // This loop does not look at stop_, so destroying a wedged stream blocks in
                    // join() until wedge_release becomes true.
                    while (!(faults_.wedge_release && faults_.wedge_release->load())) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    silent = true;
                } else {
                    block(deadline, period);
                    ++blocks;
                }
            }
            // Counts from the previous deadline, not from the present time, so the time spent in
            // callbacks does not add up as drift.
            deadline = virtual_clock_next_deadline(deadline, period, now_ns());
            wait_for(deadline);
        }
    }

    // Blocks for the next deadline. One already passed (a block that ran
    // long, a thread kept off its processor) is no sleep at all: the kernel
    // returns at once without a trip through the scheduler, so a thread
    // whose blocks take longer than a period would keep its processor for
    // good at its real-time priority, and an equal-priority clock of another
    // stream queued there would never run again. A due block still lets
    // those go first.
    static void wait_for(std::int64_t deadline) {
        if (deadline <= now_ns()) {
            (void)sched_yield();
            return;
        }
        const timespec ts = to_timespec(deadline);
        // clock_nanosleep returns the error number itself and leaves errno alone. The deadline is
        // absolute, so sleeping again after a signal does not lengthen the wait.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }

    void block(std::int64_t deadline, std::int64_t period) {
        StreamTiming timing;
        timing.callback = to_instant(now_ns());
        const std::size_t n = buffer_.samples;
        if (output_) {
            // A block is treated as heard one period after its deadline; input below is stamped
            // one period before, when its first frame would have been captured.
            timing.io = to_instant(deadline + period);
            data_(buffer_, timing);
            if (loopback_) {
                const std::uint64_t w = loopback_->written.load(std::memory_order_relaxed);
                for (std::size_t i = 0; i < n; ++i) {
                    // The mask wraps the position: w = 65530 and i = 10 give 65540 & 65535 = 4.
                    loopback_->samples[(w + i) & (kLoopbackSamples - 1)].store(sample_as_float(buffer_, i),
                                                                              std::memory_order_relaxed);
                }
                loopback_->channels.store(config_.channels, std::memory_order_relaxed);
                // Must come after the sample and channel stores, since it announces them to
                // readers.
                loopback_->written.store(w + n, std::memory_order_release);
            }
            return;
        }
        timing.io = to_instant(deadline - period);
        // Loaded before channels and samples; the acquire pairs with the release store in the
        // output branch.
        const std::uint64_t w = loopback_ ? loopback_->written.load(std::memory_order_acquire) : 0;
        const std::uint16_t out_ch = loopback_ ? loopback_->channels.load(std::memory_order_relaxed) : 0;
        const std::size_t ch = std::max<std::size_t>(config_.channels, 1);
        const std::size_t frames = n / ch;
        // Counted in frames of the output's channel layout, which may differ from this stream's.
        // It is 0 when the device does not loop back or has no output channels, and since frames
        // is at least 1, the test below then yields silence.
        const std::uint64_t out_frames_avail = (loopback_input_ && out_ch != 0) ? w / out_ch : 0;
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::size_t c = 0; c < ch; ++c) {
                float v = 0.0F;
                // Until the output has written a whole input block, the entire block is silent.
                // Input channels beyond the output's stay silent too, and a mono input takes the
                // output's first channel.
                if (out_frames_avail >= frames && c < out_ch) {
                    // Reads the newest block: 2048 samples written in stereo are 1024 frames, so a
                    // 256-frame block covers frames 768 to 1023.
                    const std::uint64_t frame = out_frames_avail - frames + f;
                    v = loopback_->samples[(frame * out_ch + c) & (kLoopbackSamples - 1)].load(
                        std::memory_order_relaxed);
                }
                store_float(buffer_, f * ch + c, v);
            }
        }
        data_(buffer_, timing);
    }

    bool output_;
    StreamConfig config_;
    std::uint32_t frames_;
    StreamSampleType type_;
    DataCallback data_;
    ErrorNotifier notifier_;  // outlives the clock thread (declared before it)
    VirtualDeviceFaults faults_;
    std::shared_ptr<VirtualDevice::Loopback> loopback_;
    // Input streams receive the ring whether or not the device loops back, so this flag decides if
    // they read it. It is false for output streams, which write whenever loopback_ is set.
    bool loopback_input_;
    std::vector<float> f32_;
    std::vector<std::int16_t> i16_;
    std::vector<std::int32_t> i32_;
    StreamBuffer buffer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A fixed size in the request wins over the driver's. The clamp turns 0 into 1, so a stream has at
// least one frame per block.
std::uint32_t block_frames_for(const StreamConfig& config, std::uint32_t driver_frames) {
    std::uint32_t frames = config.fixed_buffer_frames.value_or(driver_frames);
    return std::clamp<std::uint32_t>(frames, 1, 16384);
}

}  // namespace

VirtualDevice::VirtualDevice(VirtualDeviceOptions options)
    : options_(std::move(options)), loopback_(std::make_shared<Loopback>()) {}

VirtualDevice::~VirtualDevice() = default;

// Replaces the whole set, including what is left of the failing_input_builds countdown.
void VirtualDevice::set_faults(VirtualDeviceFaults faults) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
}

std::vector<StreamConfig> VirtualDevice::requested_output_configs() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

DeviceResult<std::string> VirtualDevice::name() const {
    if (options_.unreadable_name) return std::unexpected(std::string("device name unavailable"));
    return options_.name;
}

DeviceResult<std::vector<ConfigRange>> VirtualDevice::supported_output_configs() const {
    return options_.output_ranges;
}

DeviceResult<std::vector<ConfigRange>> VirtualDevice::supported_input_configs() const {
    // Zero default input channels mark a device without input: an empty list here, but an error
    // from default_input_config() and build_input_stream().
    if (options_.default_input.channels == 0) return std::vector<ConfigRange>{};
    return options_.input_ranges;
}

DeviceResult<DeviceConfig> VirtualDevice::default_output_config() const { return options_.default_output; }

DeviceResult<DeviceConfig> VirtualDevice::default_input_config() const {
    if (options_.default_input.channels == 0) {
        return std::unexpected(std::string("the device has no input"));
    }
    return options_.default_input;
}

DeviceResult<std::unique_ptr<AudioStream>> VirtualDevice::build_output_stream(const StreamConfig& config,
                                                                              StreamSampleType type,
                                                                              DataCallback data,
                                                                              ErrorCallback error) {
    VirtualDeviceFaults faults;
    {
        std::lock_guard lock(mutex_);
        // Recorded before any check, so requested_output_configs() also includes attempts that
        // were refused; output_builds_ counts them as well.
        requested_.push_back(config);
        faults = faults_;
    }
    output_builds_.fetch_add(1);
    // Runs on the local copy with the mutex released, so the hook can call back into this device
    // without a deadlock.
    if (faults.refuse_output) {
        if (auto refusal = faults.refuse_output(config, type)) return std::unexpected(*refusal);
    }
    if (config.channels == 0 || config.sample_rate == 0) {
        return std::unexpected(std::string("unsupported stream configuration"));
    }
    // Only a device whose input loops back reads the ring: elsewhere every
    // block would copy itself into it for nobody.
    return std::make_unique<VirtualStream>(true, config, block_frames_for(config, options_.driver_block_frames),
                                           type, std::move(data), std::move(error), std::move(faults),
                                           options_.loopback_input ? loopback_ : nullptr, false);
}

DeviceResult<std::unique_ptr<AudioStream>> VirtualDevice::build_input_stream(const StreamConfig& config,
                                                                             StreamSampleType type,
                                                                             DataCallback data,
                                                                             ErrorCallback error) {
    input_attempts_.fetch_add(1);
    VirtualDeviceFaults faults;
    {
        std::lock_guard lock(mutex_);
        // A countdown kept in the device's own fault set, not in the copy, so it carries over
        // between calls: at 2, the next two builds fail and the third goes on.
        if (faults_.failing_input_builds > 0) {
            --faults_.failing_input_builds;
            return std::unexpected(std::string("input device not ready"));
        }
        faults = faults_;
    }
    if (options_.default_input.channels == 0) return std::unexpected(std::string("the device has no input"));
    // Input streams are not subject to the output faults.
    faults.stall_after_blocks.reset();
    faults.lose_after_blocks.reset();
    faults.wedge_after_blocks.reset();
    faults.fail_start = false;
    faults.on_output_play = nullptr;
    return std::make_unique<VirtualStream>(false, config, block_frames_for(config, options_.driver_block_frames),
                                           type, std::move(data), std::move(error), std::move(faults), loopback_,
                                           options_.loopback_input);
}

VirtualHost::VirtualHost(VirtualHostOptions options, std::vector<std::shared_ptr<VirtualDevice>> devices)
    : options_(std::move(options)), devices_(std::move(devices)) {}

DeviceResult<std::vector<std::shared_ptr<AudioDevice>>> VirtualHost::devices() {
    if (options_.fail_device_walk) return std::unexpected(std::string("device enumeration failed"));
    // The vector is new but the devices are shared, so each walk hands out the same objects.
    return std::vector<std::shared_ptr<AudioDevice>>(devices_.begin(), devices_.end());
}

std::shared_ptr<AudioDevice> VirtualHost::default_output_device() {
    // An index past the end is treated like no default at all.
    if (!options_.default_output || *options_.default_output >= devices_.size()) return nullptr;
    return devices_[*options_.default_output];
}

std::shared_ptr<AudioDevice> VirtualHost::default_input_device() {
    if (!options_.default_input || *options_.default_input >= devices_.size()) return nullptr;
    return devices_[*options_.default_input];
}

std::vector<std::string> VirtualHost::driver_names() {
    std::vector<std::string> names;
    if (!options_.low_latency) return names;
    for (const auto& d : devices_) {
        // A device with an unreadable name is left out, so positions in this list need not match
        // those in devices_.
        if (auto n = d->name()) names.push_back(*n);
    }
    return names;
}

std::optional<ChannelCounts> VirtualHost::channel_counts() {
    if (!options_.low_latency) return std::nullopt;
    // Explicitly configured counts win; otherwise the first device's default channel counts stand
    // for the driver.
    if (options_.channel_counts) return options_.channel_counts;
    if (devices_.empty()) return std::nullopt;
    const auto& o = devices_.front()->options();
    return ChannelCounts{o.default_input.channels, o.default_output.channels};
}

std::optional<DriverChannelInfo> VirtualHost::channel_info(int channel, bool input) {
    auto counts = channel_counts();
    // channel counts from 0 while the name counts from 1: input channel 0 is "in 1". With 2
    // outputs, channel 2 gives nullopt. A host that is not low-latency also ends here, as it has
    // no counts.
    if (!counts || channel < 0 || channel >= (input ? counts->inputs : counts->outputs)) return std::nullopt;
    return DriverChannelInfo{std::string(input ? "in " : "out ") + std::to_string(channel + 1), SampleFormat::F32};
}

std::optional<DriverLatencies> VirtualHost::latencies() {
    if (!options_.low_latency) return std::nullopt;
    return options_.latencies;
}

int VirtualHost::open_control_panel() {
    panel_calls_.fetch_add(1);
    return options_.control_panel_result;
}

std::shared_ptr<VirtualDevice> builtin_virtual_device() {
    // Never destroyed: streams on detached threads may outlive static
    // destruction at exit.
    static auto* device = new std::shared_ptr<VirtualDevice>(std::make_shared<VirtualDevice>());
    return *device;
}

}  // namespace kv::platform
