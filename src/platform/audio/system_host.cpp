/*
 * Lists the ALSA devices RtAudio can probe, adds the built-in virtual device, and opens streams on
 * them. Each listing probes afresh and is merged with a process-wide list of open devices.
 * Building a stream looks the device up again by its RtAudio name and opens it on an RtAudio
 * instance the stream owns; the stream joins the shared list when the open succeeds and leaves it
 * in its destructor. Errors raised inside an open, start or close become that call's concern,
 * while later ones go to the stream's notifier.
 */
#include "platform/audio/system_host.hpp"

#include <RtAudio.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/audio/alsa_device_list.hpp"
#include "platform/audio/error_notifier.hpp"
#include "platform/audio/rtaudio_errors.hpp"
#include "platform/audio/virtual_device.hpp"
#include "platform/thread.hpp"

namespace kv::platform {

namespace {

// ALSA prints its own errors to stderr (for instance when no card exists);
// the engine reports failures itself.
void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}

// The handler is global to the ALSA library, so one installation serves the whole process. Both
// listing and stream building call this first, as either may be the first to touch ALSA.
void silence_alsa_once() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&silent_alsa_error); });
}

// Devices this process has open: ALSA refuses a second open of a hw device
// (EBUSY), so RtAudio's probe cannot describe them while they play.
struct OpenDevices {
    std::mutex mutex;
    std::vector<OpenAlsaDevice> devices;  // guarded by mutex; one entry per open stream
};
OpenDevices& open_devices() {
    // Never freed, so a stream destroyed late in process exit still finds a live mutex and list.
    static auto* d = new OpenDevices();
    return *d;
}

// Picks one format from the bit mask by a fixed preference: a device offering SINT16 and SINT32
// gives I32, one offering SINT16 and FLOAT64 gives I16. A mask with none of the tested bits, such
// as SINT24 alone, ends at F32.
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

// One RtAudio stream in one direction, acting as its own error sink. RtAudio and the slot table
// both hold a raw pointer to it, so the object must stay at one address from open() until its
// destructor has closed the stream.
class RtStream final : public AudioStream, public RtErrorSink {
 public:
    RtStream(bool output, StreamSampleType type, std::uint16_t channels, DataCallback data, ErrorCallback error)
        : output_(output), type_(type), channels_(channels), data_(std::move(data)), notifier_(std::move(error)) {}

    ~RtStream() override {
        {
            // Errors raised by the stop and close are caught by this guard, so they do not reach
            // the owner's error callback as if the running stream had failed.
            const SyncCall call(*this);
            try {
                // abortStream drops the audio still queued, where stopStream would play it out
                // first and delay the destructor.
                if (rt_.isStreamRunning()) rt_.abortStream();
                if (rt_.isStreamOpen()) rt_.closeStream();
            } catch (const RtAudioError&) {
            }
        }
        // The stream's thread has ended: no report reaches the slot any more.
        if (slot_) release_rt_error_slot(*slot_);
        // Empty when open() failed or was never called; such a stream has nothing to take off the
        // list.
        if (listed_) {
            auto& open = open_devices();
            std::lock_guard lock(open.mutex);
            // Removes a single entry even if several share the name: with an input and an output
            // stream open on one device, closing one leaves the other's entry in place.
            auto it = std::find_if(open.devices.begin(), open.devices.end(),
                                   [&](const OpenAlsaDevice& d) { return d.info.name == listed_->info.name; });
            if (it != open.devices.end()) open.devices.erase(it);
        }
    }

    // The early returns do no cleanup: the destructor closes whatever was opened and gives the
    // slot back. The slot must be claimed before openStream, since the slot decides which error
    // function RtAudio receives.
    DeviceResult<void> open(unsigned device, const RtAudio::DeviceInfo& info, std::uint32_t rate, unsigned frames) {
        slot_ = claim_rt_error_slot(this);
        if (!slot_) return std::unexpected(std::string("too many audio streams are open"));
        RtAudio::StreamParameters params;
        params.deviceId = device;
        params.nChannels = channels_;
        RtAudio::StreamOptions options;
        options.flags = RTAUDIO_SCHEDULE_REALTIME;
        options.priority = output_ ? kRtOutputLevel : kRtCaptureLevel;
        {
            const SyncCall call(*this);
            try {
                rt_.showWarnings(false);
                // Exactly one of the two parameter pointers is non-null, which makes the stream
                // one-way. frames is a request that RtAudio may overwrite with the size it settled
                // on; the callback gets its own count for each block.
                rt_.openStream(output_ ? &params : nullptr, output_ ? nullptr : &params, rt_format(type_), rate,
                               &frames, &RtStream::trampoline, this, &options, rt_error_callback(*slot_));
            } catch (const RtAudioError& e) {
                return std::unexpected(e.getMessage());
            }
            // With an error callback set, RtAudio reports some failures
            // there instead of throwing.
            if (!rt_.isStreamOpen()) return std::unexpected(sync_error_or("the device refused to open the stream"));
            const long latency = rt_.getStreamLatency();
            rate_ = rt_.getStreamSampleRate();
            if (rate_ == 0) rate_ = rate;
            // Turns RtAudio's latency in frames into nanoseconds: 512 frames at 48000 Hz give 512
            // * 1'000'000'000 / 48000 = 10'666'666. A negative latency counts as zero, and the
            // divisor is held at 1 or more.
            latency_ns_ = std::max<long>(latency, 0) * std::int64_t{1'000'000'000} / std::max<unsigned>(rate_, 1);
        }
        // Done last, after every failing return, so the shared list holds only devices whose open
        // succeeded.
        listed_ = OpenAlsaDevice{info};
        auto& open = open_devices();
        std::lock_guard lock(open.mutex);
        open.devices.push_back(*listed_);
        return {};
    }

    DeviceResult<void> play() override {
        const SyncCall call(*this);
        try {
            rt_.startStream();
        } catch (const RtAudioError& e) {
            return std::unexpected(e.getMessage());
        }
        if (!rt_.isStreamRunning()) return std::unexpected(sync_error_or("the stream did not start"));
        return {};
    }

    // The stream's own errors only. On the stream's thread (real-time) only
    // the notifier is touched; on the thread inside an open, start or close
    // call the text is kept for that call's result.
    void on_rtaudio_error(RtAudioError::Type type, const std::string& text) noexcept override {
        const RtErrorClass kind = classify_rtaudio_error(type, text);
        if (!kind.report) return;
        // Outside a SyncCall the stored id is the default one, which matches no running thread, so
        // the report goes to the notifier.
        if (sync_thread_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
            // The first error of a call is kept and later ones are dropped.
            if (sync_error_.empty()) {
                // The copy may allocate and this method is noexcept. If it throws, sync_error_
                // stays empty and the caller returns its fallback text.
                try {
                    sync_error_ = text;
                } catch (...) {
                }
            }
            return;
        }
        notifier_.report_rt(text, {}, kind.device_gone);
    }

 private:
    // Marks the calling thread while it is inside an RtAudio call.
    struct SyncCall {
        // The old text is cleared before the thread is marked, so a call cannot return an error
        // left by an earlier one. Guards on one stream must not nest: the inner destructor would
        // unmark the thread while the outer call is still running.
        explicit SyncCall(RtStream& s) : stream(s) {
            stream.sync_error_.clear();
            stream.sync_thread_.store(std::this_thread::get_id(), std::memory_order_release);
        }
        ~SyncCall() { stream.sync_thread_.store(std::thread::id{}, std::memory_order_release); }
        SyncCall(const SyncCall&) = delete;
        SyncCall& operator=(const SyncCall&) = delete;
        RtStream& stream;
    };

    std::string sync_error_or(const char* fallback) const {
        return sync_error_.empty() ? std::string(fallback) : sync_error_;
    }

    // Runs on RtAudio's stream thread once per block and finds the stream through the user pointer
    // given to openStream. The buffer's size is in samples, not frames: 256 stereo frames are 512
    // samples. Returning 0 tells RtAudio to keep going.
    static int trampoline(void* out, void* in, unsigned frames, double, RtAudioStreamStatus, void* user) {
        auto* self = static_cast<RtStream*>(user);
        StreamBuffer buffer{self->output_ ? out : in, static_cast<std::size_t>(frames) * self->channels_,
                            self->type_};
        StreamTiming timing;
        timing.callback = stream_now();
        // RtAudio's stream latency: the frames queued in the device buffer.
        timing.io = offset_instant(timing.callback, self->output_ ? self->latency_ns_ : -self->latency_ns_);
        self->data_(buffer, timing);
        return 0;
    }

    bool output_;
    StreamSampleType type_;
    std::uint16_t channels_;
    DataCallback data_;
    ErrorNotifier notifier_;  // outlives rt_ (declared before it)
    std::optional<std::size_t> slot_;
    std::optional<OpenAlsaDevice> listed_;
    unsigned rate_ = 0;
    // Set by open() before play() can start the callbacks that read it, so it needs no lock.
    std::int64_t latency_ns_ = 0;
    std::atomic<std::thread::id> sync_thread_{};
    std::string sync_error_;  // written only by the thread in sync_thread_
    RtAudio rt_{RtAudio::LINUX_ALSA};
};

// A snapshot of one probed device. Ranges and defaults are answered from info_ as it was when the
// device was listed; only build() goes back to RtAudio. name_ is the listed name and may carry a
// number such as " (2)", while rt_name_ is the raw name that the lookup compares.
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
        // Each rate becomes a range with equal ends: 44100 and 48000 give two entries, not one
        // span that would also admit 46000. A direction without channels has already returned an
        // empty list, which is not an error here, unlike in default_config().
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
        // With no preferred rate, the last one listed is taken, or 48000 if none is listed.
        if (rate == 0) rate = info_.sampleRates.empty() ? 48000 : info_.sampleRates.back();
        // The default is capped at stereo: an 8-channel device gives 2, a mono one gives 1.
        // ranges() still reports the full count.
        return DeviceConfig{static_cast<std::uint16_t>(std::min(ch, 2U)), rate, std::nullopt,
                            best_format(info_.nativeFormats)};
    }

    DeviceResult<std::unique_ptr<AudioStream>> build(bool output, const StreamConfig& config, StreamSampleType type,
                                                     DataCallback data, ErrorCallback error) {
        silence_alsa_once();
        // The callbacks move into the stream before the lookup, so on any failure below they are
        // destroyed along with it.
        auto stream = std::make_unique<RtStream>(output, type, config.channels, std::move(data), std::move(error));
        // Device indices move between runs; find this device again by name.
        std::optional<unsigned> index;
        try {
            // This instance serves the lookup alone and is gone when the try block ends; the
            // stream opens on the instance it owns.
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
        if (auto st = stream->open(*index, info_, config.sample_rate, config.fixed_buffer_frames.value_or(256));
            !st) {
            return std::unexpected(st.error());
        }
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

    std::string name_;
    std::string rt_name_;
    RtAudio::DeviceInfo info_;
};

// Each query rebuilds the cached devices through refresh(). Devices handed out earlier stay
// usable, because callers share ownership of them.
class SystemHost final : public AudioHostApi {
 public:
    std::string id() const override { return kSystemHostId; }
    bool low_latency() const override { return false; }

    DeviceResult<std::vector<std::shared_ptr<AudioDevice>>> devices() override {
        refresh();
        std::vector<std::shared_ptr<AudioDevice>> all(real_.begin(), real_.end());
        // After a failed probe real_ is empty, so the caller gets a list with this one entry
        // instead of an error.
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
            std::vector<RtAudio::DeviceInfo> probed;
            for (unsigned i = 0; i < count; ++i) probed.push_back(rt.getDeviceInfo(i));
            std::vector<OpenAlsaDevice> open;
            {
                auto& o = open_devices();
                std::lock_guard lock(o.mutex);
                // Copied so that the lock is not held during the merge below; streams opening or
                // closing on other threads wait only for the copy.
                open = o.devices;
            }
            const std::vector<RtAudio::DeviceInfo> infos = usable_alsa_devices(std::move(probed), open);
            std::vector<std::string> raw;
            for (const auto& info : infos) raw.push_back(info.name);
            // The result has the same length and order as raw, which is what lets names[i] be
            // paired with infos[i] below.
            const std::vector<std::string> names = stable_device_names(raw);
            for (std::size_t i = 0; i < infos.size(); ++i) {
                auto dev = std::make_shared<RtDevice>(names[i], infos[i].name, infos[i]);
                // The first device flagged as default that really has channels in the direction
                // wins. If none does, the pointer stays null and the getters fall back to the
                // virtual device.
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
        // A new map entry starts at 0, so the first use of a name counts to 1 and stays bare:
        // "hw:A,0", "hw:B,0", "hw:A,0" become "hw:A,0", "hw:B,0", "hw:A,0 (2)".
        const int n = ++seen[name];
        if (n > 1) name += " (" + std::to_string(n) + ")";
        out.push_back(std::move(name));
    }
    return out;
}

std::shared_ptr<AudioHostApi> make_system_host() { return std::make_shared<SystemHost>(); }

}  // namespace kv::platform
