#include "platform/audio/system_host.hpp"

#include <RtAudio.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/audio/virtual_device.hpp"

namespace kv::platform {

namespace {

// ALSA prints its own errors to stderr (for instance when no card exists);
// the engine reports failures itself.
void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa_once() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&silent_alsa_error); });
}

// RtAudio's error callback carries no user pointer; errors go to every live
// stream, whose error callbacks decide what to do with them.
struct LiveStreams {
    std::mutex mutex;
    std::vector<ErrorCallback*> callbacks;  // guarded by mutex
};
LiveStreams& live_streams() {
    static auto* streams = new LiveStreams();
    return *streams;
}

void rtaudio_error(RtAudioError::Type type, const std::string& text) {
    if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) {
        // Warnings include xruns and the device vanishing mid-stream.
        if (text.find("No such device") == std::string::npos && text.find("disconnected") == std::string::npos) {
            return;
        }
    }
    const bool gone = text.find("No such device") != std::string::npos ||
                      text.find("disconnected") != std::string::npos ||
                      type == RtAudioError::DRIVER_ERROR || type == RtAudioError::SYSTEM_ERROR;
    auto& live = live_streams();
    std::lock_guard lock(live.mutex);
    for (ErrorCallback* cb : live.callbacks) {
        if (*cb) (*cb)(StreamError{text, gone});
    }
}

SampleFormat best_format(RtAudioFormat formats) {
    if (formats & RTAUDIO_FLOAT32) return SampleFormat::F32;
    if (formats & RTAUDIO_SINT32) return SampleFormat::I32;
    if (formats & RTAUDIO_SINT16) return SampleFormat::I16;
    if (formats & RTAUDIO_FLOAT64) return SampleFormat::F64;
    if (formats & RTAUDIO_SINT8) return SampleFormat::I8;
    return SampleFormat::F32;
}

RtAudioFormat rt_format(StreamSampleType type) {
    switch (type) {
        case StreamSampleType::I16: return RTAUDIO_SINT16;
        case StreamSampleType::I32: return RTAUDIO_SINT32;
        case StreamSampleType::F32: return RTAUDIO_FLOAT32;
    }
    return RTAUDIO_FLOAT32;
}

class RtStream final : public AudioStream {
 public:
    RtStream(bool output, StreamSampleType type, std::uint16_t channels, DataCallback data, ErrorCallback error)
        : output_(output), type_(type), channels_(channels), data_(std::move(data)), error_(std::move(error)) {
        auto& live = live_streams();
        std::lock_guard lock(live.mutex);
        live.callbacks.push_back(&error_);
    }
    ~RtStream() override {
        try {
            if (rt_.isStreamRunning()) rt_.abortStream();
            if (rt_.isStreamOpen()) rt_.closeStream();
        } catch (const RtAudioError&) {
        }
        auto& live = live_streams();
        std::lock_guard lock(live.mutex);
        std::erase(live.callbacks, &error_);
    }

    DeviceResult<void> open(unsigned device, std::uint32_t rate, unsigned frames) {
        RtAudio::StreamParameters params;
        params.deviceId = device;
        params.nChannels = channels_;
        RtAudio::StreamOptions options;
        options.flags = RTAUDIO_SCHEDULE_REALTIME;
        options.priority = output_ ? 80 : 70;
        try {
            rt_.showWarnings(false);
            rt_.openStream(output_ ? &params : nullptr, output_ ? nullptr : &params, rt_format(type_), rate,
                           &frames, &RtStream::trampoline, this, &options, &rtaudio_error);
        } catch (const RtAudioError& e) {
            return std::unexpected(e.getMessage());
        }
        return {};
    }

    DeviceResult<void> play() override {
        try {
            rt_.startStream();
        } catch (const RtAudioError& e) {
            return std::unexpected(e.getMessage());
        }
        return {};
    }

 private:
    static int trampoline(void* out, void* in, unsigned frames, double, RtAudioStreamStatus, void* user) {
        auto* self = static_cast<RtStream*>(user);
        StreamBuffer buffer{self->output_ ? out : in, static_cast<std::size_t>(frames) * self->channels_,
                            self->type_};
        StreamTiming timing;
        timing.callback = stream_now();
        timing.io = timing.callback;
        self->data_(buffer, timing);
        return 0;
    }

    RtAudio rt_{RtAudio::LINUX_ALSA};
    bool output_;
    StreamSampleType type_;
    std::uint16_t channels_;
    DataCallback data_;
    ErrorCallback error_;
};

class RtDevice final : public AudioDevice {
 public:
    RtDevice(std::string name, std::string rt_name, RtAudio::DeviceInfo info)
        : name_(std::move(name)), rt_name_(std::move(rt_name)), info_(std::move(info)) {}

    DeviceResult<std::string> name() const override { return name_; }

    DeviceResult<std::vector<ConfigRange>> supported_output_configs() const override { return ranges(true); }
    DeviceResult<std::vector<ConfigRange>> supported_input_configs() const override { return ranges(false); }

    DeviceResult<DeviceConfig> default_output_config() const override { return default_config(true); }
    DeviceResult<DeviceConfig> default_input_config() const override { return default_config(false); }

    DeviceResult<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, StreamSampleType type,
                                                                   DataCallback data, ErrorCallback error) override {
        return build(true, config, type, std::move(data), std::move(error));
    }
    DeviceResult<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, StreamSampleType type,
                                                                  DataCallback data, ErrorCallback error) override {
        return build(false, config, type, std::move(data), std::move(error));
    }

 private:
    std::vector<ConfigRange> ranges(bool output) const {
        std::vector<ConfigRange> out;
        const unsigned ch = output ? info_.outputChannels : info_.inputChannels;
        if (ch == 0) return out;
        for (unsigned rate : info_.sampleRates) {
            out.push_back(ConfigRange{static_cast<std::uint16_t>(ch), rate, rate, std::nullopt,
                                      best_format(info_.nativeFormats)});
        }
        return out;
    }

    DeviceResult<DeviceConfig> default_config(bool output) const {
        const unsigned ch = output ? info_.outputChannels : info_.inputChannels;
        if (ch == 0) return std::unexpected(std::string(output ? "no output channels" : "no input channels"));
        std::uint32_t rate = info_.preferredSampleRate;
        if (rate == 0) rate = info_.sampleRates.empty() ? 48000 : info_.sampleRates.back();
        return DeviceConfig{static_cast<std::uint16_t>(std::min(ch, 2U)), rate, std::nullopt,
                            best_format(info_.nativeFormats)};
    }

    DeviceResult<std::unique_ptr<AudioStream>> build(bool output, const StreamConfig& config, StreamSampleType type,
                                                     DataCallback data, ErrorCallback error) {
        silence_alsa_once();
        auto stream = std::make_unique<RtStream>(output, type, config.channels, std::move(data), std::move(error));
        // Device indices move between runs; find this device again by name.
        std::optional<unsigned> index;
        try {
            RtAudio rt(RtAudio::LINUX_ALSA);
            rt.showWarnings(false);
            for (unsigned i = 0; i < rt.getDeviceCount(); ++i) {
                if (rt.getDeviceInfo(i).name == rt_name_) {
                    index = i;
                    break;
                }
            }
        } catch (const RtAudioError& e) {
            return std::unexpected(e.getMessage());
        }
        if (!index) return std::unexpected("device '" + name_ + "' is no longer available");
        if (auto st = stream->open(*index, config.sample_rate, config.fixed_buffer_frames.value_or(256)); !st) {
            return std::unexpected(st.error());
        }
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

    std::string name_;
    std::string rt_name_;
    RtAudio::DeviceInfo info_;
};

class SystemHost final : public AudioHostApi {
 public:
    std::string id() const override { return kSystemHostId; }
    bool low_latency() const override { return false; }

    DeviceResult<std::vector<std::shared_ptr<AudioDevice>>> devices() override {
        refresh();
        std::vector<std::shared_ptr<AudioDevice>> all(real_.begin(), real_.end());
        all.push_back(builtin_virtual_device());
        return all;
    }

    std::shared_ptr<AudioDevice> default_output_device() override {
        refresh();
        if (default_output_) return default_output_;
        return builtin_virtual_device();
    }

    std::shared_ptr<AudioDevice> default_input_device() override {
        refresh();
        if (default_input_) return default_input_;
        return builtin_virtual_device();
    }

 private:
    void refresh() {
        silence_alsa_once();
        real_.clear();
        default_output_.reset();
        default_input_.reset();
        try {
            RtAudio rt(RtAudio::LINUX_ALSA);
            rt.showWarnings(false);
            const unsigned count = rt.getDeviceCount();
            std::vector<RtAudio::DeviceInfo> infos;
            std::vector<std::string> raw;
            for (unsigned i = 0; i < count; ++i) {
                RtAudio::DeviceInfo info = rt.getDeviceInfo(i);
                if (!info.probed || (info.outputChannels == 0 && info.inputChannels == 0)) continue;
                raw.push_back(info.name);
                infos.push_back(std::move(info));
            }
            const std::vector<std::string> names = stable_device_names(raw);
            for (std::size_t i = 0; i < infos.size(); ++i) {
                auto dev = std::make_shared<RtDevice>(names[i], infos[i].name, infos[i]);
                if (infos[i].isDefaultOutput && infos[i].outputChannels > 0 && !default_output_) default_output_ = dev;
                if (infos[i].isDefaultInput && infos[i].inputChannels > 0 && !default_input_) default_input_ = dev;
                real_.push_back(std::move(dev));
            }
        } catch (const RtAudioError&) {
            real_.clear();
        }
    }

    std::vector<std::shared_ptr<RtDevice>> real_;
    std::shared_ptr<AudioDevice> default_output_;
    std::shared_ptr<AudioDevice> default_input_;
};

}  // namespace

std::vector<std::string> stable_device_names(const std::vector<std::string>& raw_names) {
    std::vector<std::string> out;
    std::map<std::string, int> seen;
    for (const std::string& raw : raw_names) {
        // RtAudio names ALSA devices "hw:<card name>,<device>": the card's
        // name, not its index, so the name survives a re-plug or reboot
        // unless two identical cards are present.
        std::string name = raw;
        const int n = ++seen[name];
        if (n > 1) name += " (" + std::to_string(n) + ")";
        out.push_back(std::move(name));
    }
    return out;
}

std::shared_ptr<AudioHostApi> make_system_host() { return std::make_shared<SystemHost>(); }

}  // namespace kv::platform
