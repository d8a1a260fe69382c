#include "platform/audio/jack_host.hpp"

#include <jack/jack.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace kv::platform {

namespace {

constexpr std::size_t kMaxJackFrames = 16384;

void silent(const char*) {}

void silence_jack_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(&silent);
        jack_set_info_function(&silent);
    });
}

std::string server_name() {
    const char* env = std::getenv("JACK_DEFAULT_SERVER");
    return (env != nullptr && *env != '\0') ? env : "default";
}

// libjack deadlocks when two threads open or close clients at the same time
// (the server thread's status query and the audio thread's enumeration at
// start-up both do), so every open and close in the process goes through
// this one lock.
std::mutex& client_lifecycle_mutex() {
    static std::mutex m;
    return m;
}

jack_client_t* open_client(const char* name) {
    silence_jack_once();
    std::lock_guard lock(client_lifecycle_mutex());
    jack_status_t status{};
    return jack_client_open(name, JackNoStartServer, &status);
}

void close_client(jack_client_t* c) {
    std::lock_guard lock(client_lifecycle_mutex());
    jack_client_close(c);
}

// Short-lived query clients: a running server can refuse one briefly (for
// instance while another client registers), so a failed open is retried
// twice before the server counts as absent.
jack_client_t* open_query_client(int attempts = 3) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (jack_client_t* c = open_client("kv-query")) return c;
        if (attempt + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

std::vector<std::string> physical_ports(jack_client_t* client, bool playback) {
    std::vector<std::string> out;
    // Playback ports of the server are inputs from the client's side.
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                        JackPortIsPhysical | (playback ? JackPortIsInput : JackPortIsOutput));
    if (ports == nullptr) return out;
    for (const char** p = ports; *p != nullptr; ++p) out.emplace_back(*p);
    jack_free(static_cast<void*>(ports));
    return out;
}

struct ServerFacts {
    std::uint32_t sample_rate = 0;
    std::uint32_t buffer_frames = 0;
    std::vector<std::string> playback;
    std::vector<std::string> capture;
};

// `attempts` 1: a presence check, answered at once when no server runs.
std::optional<ServerFacts> query_server(int attempts = 3) {
    jack_client_t* c = open_query_client(attempts);
    if (c == nullptr) return std::nullopt;
    ServerFacts f;
    f.sample_rate = jack_get_sample_rate(c);
    f.buffer_frames = jack_get_buffer_size(c);
    f.playback = physical_ports(c, true);
    f.capture = physical_ports(c, false);
    close_client(c);
    return f;
}

class JackStream final : public AudioStream {
 public:
    JackStream(bool output, std::uint16_t channels, DataCallback data, ErrorCallback error)
        : output_(output), channels_(channels), data_(std::move(data)), error_(std::move(error)),
          interleaved_(kMaxJackFrames * std::max<std::size_t>(channels, 1), 0.0F) {
        sem_init(&wake_, 0, 0);
        // The error callback logs and wakes other threads; JACK may cancel
        // its own thread while a shutdown callback runs, so the callback
        // only posts a semaphore and this thread does the reporting.
        notifier_ = std::thread([this] {
            while (sem_wait(&wake_) != 0) {
            }
            if (server_gone_.load() && error_) {
                error_(StreamError{std::string("the JACK server shut down: ") + reason_, true});
            }
        });
    }

    ~JackStream() override {
        closing_.store(true);
        sem_post(&wake_);
        notifier_.join();
        sem_destroy(&wake_);
        if (client_ != nullptr) {
            if (!server_gone_.load()) jack_deactivate(client_);
            close_client(client_);
        }
    }

    DeviceResult<void> open(std::uint32_t rate) {
        client_ = open_client(output_ ? "korvel-out" : "korvel-in");
        if (client_ == nullptr) return std::unexpected(std::string("the JACK server is not running"));
        if (jack_get_sample_rate(client_) != rate) {
            return std::unexpected("the JACK server runs at " + std::to_string(jack_get_sample_rate(client_)) +
                                   " Hz, not " + std::to_string(rate) + " Hz");
        }
        for (std::uint16_t c = 0; c < channels_; ++c) {
            const std::string name = (output_ ? "out_" : "in_") + std::to_string(c + 1);
            jack_port_t* port = jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                   output_ ? JackPortIsOutput : JackPortIsInput, 0);
            if (port == nullptr) return std::unexpected("JACK refused to register port " + name);
            ports_.push_back(port);
        }
        port_buffers_.assign(ports_.size(), nullptr);
        jack_set_process_callback(client_, &JackStream::process, this);
        jack_on_info_shutdown(client_, &JackStream::shutdown, this);
        return {};
    }

    DeviceResult<void> play() override {
        if (jack_activate(client_) != 0) return std::unexpected(std::string("JACK refused to activate the client"));
        const std::vector<std::string> targets = physical_ports(client_, output_);
        for (std::size_t c = 0; c < ports_.size() && c < targets.size(); ++c) {
            const char* own = jack_port_name(ports_[c]);
            if (output_) {
                jack_connect(client_, own, targets[c].c_str());
            } else {
                jack_connect(client_, targets[c].c_str(), own);
            }
        }
        return {};
    }

 private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackStream*>(arg);
        const std::size_t ch = self->ports_.size();
        const std::size_t n = std::min<std::size_t>(frames, kMaxJackFrames);
        for (std::size_t c = 0; c < ch; ++c) {
            self->port_buffers_[c] = static_cast<float*>(jack_port_get_buffer(self->ports_[c], frames));
        }
        float* inter = self->interleaved_.data();
        StreamTiming timing;
        timing.callback = stream_now();
        timing.io = timing.callback;
        if (!self->output_) {
            for (std::size_t f = 0; f < n; ++f) {
                for (std::size_t c = 0; c < ch; ++c) inter[f * ch + c] = self->port_buffers_[c][f];
            }
        }
        self->data_(StreamBuffer{inter, n * ch, StreamSampleType::F32}, timing);
        if (self->output_) {
            for (std::size_t c = 0; c < ch; ++c) {
                float* out = self->port_buffers_[c];
                for (std::size_t f = 0; f < n; ++f) out[f] = inter[f * ch + c];
                for (std::size_t f = n; f < frames; ++f) out[f] = 0.0F;
            }
        }
        return 0;
    }

    static void shutdown(jack_status_t, const char* reason, void* arg) {
        auto* self = static_cast<JackStream*>(arg);
        if (self->closing_.load() || self->server_gone_.exchange(true)) return;
        std::snprintf(self->reason_, sizeof self->reason_, "%s", reason != nullptr ? reason : "");
        sem_post(&self->wake_);
    }

    bool output_;
    std::uint16_t channels_;
    DataCallback data_;
    ErrorCallback error_;
    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> ports_;
    std::vector<float*> port_buffers_;
    std::vector<float> interleaved_;
    std::atomic<bool> server_gone_{false};
    std::atomic<bool> closing_{false};
    char reason_[256] = {};
    sem_t wake_{};
    std::thread notifier_;
};

class JackServerDevice final : public AudioDevice {
 public:
    explicit JackServerDevice(ServerFacts facts) : facts_(std::move(facts)) {}

    DeviceResult<std::string> name() const override { return server_name(); }

    DeviceResult<std::vector<ConfigRange>> supported_output_configs() const override {
        return range(facts_.playback.size());
    }
    DeviceResult<std::vector<ConfigRange>> supported_input_configs() const override {
        return range(facts_.capture.size());
    }
    DeviceResult<DeviceConfig> default_output_config() const override { return config(facts_.playback.size()); }
    DeviceResult<DeviceConfig> default_input_config() const override { return config(facts_.capture.size()); }

    DeviceResult<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& c, StreamSampleType,
                                                                   DataCallback data, ErrorCallback error) override {
        return build(true, c, std::move(data), std::move(error));
    }
    DeviceResult<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& c, StreamSampleType,
                                                                  DataCallback data, ErrorCallback error) override {
        return build(false, c, std::move(data), std::move(error));
    }

 private:
    std::vector<ConfigRange> range(std::size_t ports) const {
        if (ports == 0) return {};
        return {ConfigRange{static_cast<std::uint16_t>(ports), facts_.sample_rate, facts_.sample_rate,
                            BufferSizeRange{facts_.buffer_frames, facts_.buffer_frames}, SampleFormat::F32}};
    }
    DeviceResult<DeviceConfig> config(std::size_t ports) const {
        return DeviceConfig{static_cast<std::uint16_t>(ports), facts_.sample_rate,
                            BufferSizeRange{facts_.buffer_frames, facts_.buffer_frames}, SampleFormat::F32};
    }
    DeviceResult<std::unique_ptr<AudioStream>> build(bool output, const StreamConfig& c, DataCallback data,
                                                     ErrorCallback error) {
        if (c.channels == 0) return std::unexpected(std::string("the JACK server has no ports for this stream"));
        auto stream = std::make_unique<JackStream>(output, c.channels, std::move(data), std::move(error));
        if (auto st = stream->open(c.sample_rate); !st) return std::unexpected(st.error());
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

    ServerFacts facts_;
};

class JackHost final : public AudioHostApi {
 public:
    explicit JackHost(ServerFacts facts) : facts_(facts), device_(std::make_shared<JackServerDevice>(facts)) {}

    std::string id() const override { return kJackHostId; }
    bool low_latency() const override { return true; }
    DeviceResult<std::vector<std::shared_ptr<AudioDevice>>> devices() override {
        return std::vector<std::shared_ptr<AudioDevice>>{device_};
    }
    std::shared_ptr<AudioDevice> default_output_device() override { return device_; }
    std::shared_ptr<AudioDevice> default_input_device() override { return device_; }
    std::vector<std::string> driver_names() override { return {server_name()}; }
    std::optional<ChannelCounts> channel_counts() override {
        auto f = query_server();
        if (!f) return std::nullopt;
        return ChannelCounts{static_cast<int>(f->capture.size()), static_cast<int>(f->playback.size())};
    }
    std::optional<DriverChannelInfo> channel_info(int channel, bool input) override {
        auto f = query_server();
        if (!f) return std::nullopt;
        const auto& ports = input ? f->capture : f->playback;
        if (channel < 0 || static_cast<std::size_t>(channel) >= ports.size()) return std::nullopt;
        std::string name = ports[static_cast<std::size_t>(channel)];
        if (name.size() > 32) name.resize(32);
        return DriverChannelInfo{name, SampleFormat::F32};
    }
    std::optional<DriverLatencies> latencies() override {
        jack_client_t* c = open_query_client();
        if (c == nullptr) return std::nullopt;
        DriverLatencies lat{static_cast<int>(jack_get_buffer_size(c)), static_cast<int>(jack_get_buffer_size(c))};
        auto port_latency = [&](const std::vector<std::string>& ports, jack_latency_callback_mode_t mode, int& out) {
            if (ports.empty()) return;
            if (jack_port_t* p = jack_port_by_name(c, ports.front().c_str())) {
                jack_latency_range_t range{};
                jack_port_get_latency_range(p, mode, &range);
                if (range.max > 0) out = static_cast<int>(range.max);
            }
        };
        port_latency(physical_ports(c, false), JackCaptureLatency, lat.input);
        port_latency(physical_ports(c, true), JackPlaybackLatency, lat.output);
        close_client(c);
        return lat;
    }
    // A JACK server has no driver control panel: the request is declined.
    int open_control_panel() override { return -1; }

 private:
    ServerFacts facts_;
    std::shared_ptr<JackServerDevice> device_;
};

}  // namespace

std::shared_ptr<AudioHostApi> make_jack_host_if_running() {
    auto facts = query_server(1);
    if (!facts) return nullptr;
    return std::make_shared<JackHost>(std::move(*facts));
}

}  // namespace kv::platform
