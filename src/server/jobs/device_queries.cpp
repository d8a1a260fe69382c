/*
 * Answers the front end's requests for audio hosts and devices. request_device_scan claims the
 * queued flag of its kind and starts a detached thread, where run_scan waits for its turn, clears
 * the flag and calls the task for that kind. The tasks for devices and hosts copy the ids they
 * need under the session lock, release it, then enumerate and broadcast the result. The remaining
 * functions build the entries and JSON from values passed in, or from the device layer in the case
 * of the host list.
 */
#include "server/jobs/device_queries.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include "audio/engine/input_capture.hpp"
#include "core/log/log.hpp"
#include "core/session/session_json.hpp"
#include "core/session/session_state.hpp"
#include "platform/audio/audio_device.hpp"
#include "server/context/app_state.hpp"
#include "server/context/task_failure.hpp"
#include "server/dispatch/dispatcher.hpp"

namespace kv::server {
namespace {

spdlog::logger& queries_log() { return core::logger(core::LogTarget::ServerRoutes); }

// An absent value becomes an explicit null, so the key is still present in the event.
nlohmann::json optional_text(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

void audio_hosts_job(const AppState& app, const std::optional<std::string>& host_id,
                     const std::optional<std::string>& device_id) {
    nlohmann::json hosts = nlohmann::json::array();
    // The enumeration happens here, after the caller has released the session lock; a slow driver
    // then holds up other scans but not the session.
    for (const AudioHostEntry& h : build_audio_host_entries()) {
        nlohmann::json devices = nlohmann::json::array();
        for (const auto& d : h.devices) devices.push_back(audio_device_json(d));
        hosts.push_back({{"id", h.id},
                         {"name", h.name},
                         {"is_default", h.is_default},
                         {"low_latency", h.low_latency},
                         {"devices", std::move(devices)}});
    }
    broadcast_event(app, {{"event", "AUDIO_HOSTS"},
                          {"hosts", std::move(hosts)},
                          {"current_host_id", optional_text(host_id)},
                          {"current_device_id", optional_text(device_id)},
                          {"capabilities", core::plugin_hosting_features_json(app.hosting)}});
}

void audio_hosts_task(const AppState& app) {
    std::optional<std::string> host_id;
    std::optional<std::string> device_id;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const auto& st = app.engine_state->state;
        // The host chosen in the session wins; without one, the stream's host id is reported.
        host_id = st.audio_host_id ? st.audio_host_id : st.stream_host_id;
        device_id = st.audio_device_id;
    }
    audio_hosts_job(app, host_id, device_id);
}

void input_devices_task(const AppState& app) {
    std::optional<std::string> host_id;
    std::optional<std::string> output_id;
    std::optional<std::string> input_id;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const auto& st = app.engine_state->state;
        host_id = st.audio_host_id;
        output_id = st.audio_device_id;
        input_id = st.input_device_id;
    }
    // The capture record may be absent, in which case the channel count is 0.
    const auto& capture = app.device_scans->capture;
    const auto channels =
        static_cast<std::uint16_t>(capture ? capture->channel_count.load(std::memory_order_acquire) : 0);
    const bool input_active = app.engine_flags->input_open.load(std::memory_order_acquire) != 0;

    const auto devices = audio::list_input_devices(audio::resolve_audio_host(host_id), output_id, channels);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : devices) list.push_back(audio_device_json(d));
    // The current id is worked out from the list just enumerated, so an output device standing in
    // for the input is named only if this list holds it.
    broadcast_event(app, {{"event", "INPUT_DEVICES"},
                          {"devices", std::move(list)},
                          {"current_id", optional_text(current_input_id(devices, input_id, output_id, input_active))},
                          {"input_active", input_active}});
}

void audio_devices_task(const AppState& app) {
    OutputDeviceFigures f;
    std::optional<std::string> host_id;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const auto& st = app.engine_state->state;
        host_id = st.audio_host_id;
        // The id, rate and buffer size are copied under one lock so that they belong together; the
        // figures below come from atomics and may be slightly newer.
        f.current_id = st.audio_device_id;
        f.sample_rate = st.sample_rate;
        f.buffer_size = st.buffer_size;
    }
    // The observer publishes only the output block; no input block figure
    // exists, so the high half stays 0.
    f.driver_frames = app.observer->block_frames.load(std::memory_order_acquire) & 0xFFFFU;
    const auto& ring = app.engine_flags->input_ring;
    const auto& capture = app.device_scans->capture;
    // Kept at 32 bits for the backlog division and narrowed to 16 for the event afterwards.
    const std::uint32_t in_channels = capture ? capture->channel_count.load(std::memory_order_acquire) : 0;
    f.backlog_frames = input_backlog_frames(ring.write_pos.load(std::memory_order_acquire),
                                            ring.read_pos.load(std::memory_order_acquire), in_channels);
    f.input_channels = static_cast<std::uint16_t>(in_channels);
    f.output_channels =
        static_cast<std::uint16_t>(capture ? capture->output_channels.load(std::memory_order_acquire) : 0);

    // Enumerated after the figures are gathered, so the figures describe the moment before a
    // possibly long scan.
    const auto devices = audio::list_output_devices(audio::resolve_audio_host(host_id), f.current_id);
    broadcast_event(app, audio_devices_event(devices, f));
}

void run_scan(const AppState& app, DeviceScanKind kind) {
    // While a scan waits here its flag is still 1, so further requests of its kind fold into it.
    std::lock_guard scan(app.device_scans->scan_lock);
    // From here a new request queues the next scan.
    scan_queued_flag(*app.device_scans, kind).store(0, std::memory_order_release);
    switch (kind) {
        case DeviceScanKind::AudioHosts: audio_hosts_task(app); break;
        case DeviceScanKind::AudioDevices: audio_devices_task(app); break;
        case DeviceScanKind::InputDevices: input_devices_task(app); break;
    }
}

const char* coalescing_line(DeviceScanKind kind) {
    switch (kind) {
        case DeviceScanKind::AudioHosts: return "audio-host scan already queued — coalescing";
        case DeviceScanKind::AudioDevices: return "audio-device scan already queued — coalescing";
        case DeviceScanKind::InputDevices: return "input-device scan already queued — coalescing";
    }
    // Reached for a value outside the enumeration, which the switch does not cover.
    return "";
}

}  // namespace

std::atomic<std::uint8_t>& scan_queued_flag(DeviceScans& scans, DeviceScanKind kind) noexcept {
    switch (kind) {
        case DeviceScanKind::AudioHosts: return scans.audio_hosts_queued;
        case DeviceScanKind::AudioDevices: return scans.audio_devices_queued;
        // Leaves the switch for the return below, which also serves values outside the
        // enumeration, so a flag is returned on every path.
        case DeviceScanKind::InputDevices: break;
    }
    return scans.input_devices_queued;
}

bool request_device_scan(const AppState& app, DeviceScanKind kind) {
    // The exchange reads and sets in one step: of two threads asking at once, one sees 0 and
    // starts the scan, the other sees 1 and returns false. A separate load and store could let
    // both through.
    if (scan_queued_flag(*app.device_scans, kind).exchange(1, std::memory_order_acq_rel) != 0) {
        queries_log().debug("{}", coalescing_line(kind));
        return false;
    }
    // AppState is captured by value because the detached thread can outlive the caller's
    // reference. The copies share one DeviceScans, so the flag and the lock are the same ones the
    // caller used.
    std::thread([app, kind] {
        // An exception that left the thread function would end the process through std::terminate,
        // so it is logged here. The scan lock is released while the exception unwinds.
        try {
            run_scan(app, kind);
        } catch (...) {
            log_task_failure("device scan", core::LogTarget::ServerRoutes)(std::current_exception());
        }
    }).detach();
    return true;
}

std::string audio_host_display_name(const std::string& id) {
    std::string lower = id;
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "wasapi") return "WASAPI (Windows)";
    if (lower == "asio") return "ASIO (Low-latency Pro)";
    if (lower == "alsa") return "ALSA (Linux)";
    if (lower == "jack") return "JACK";
    // The original spelling is returned, not the lower-cased copy.
    return id;
}

std::vector<AudioHostEntry> build_audio_host_entries() {
    const bool system_is_default = audio::no_usable_asio_driver();
    const auto hosts = platform::audio_hosts();
    std::vector<AudioHostEntry> out;
    // The low-latency role first; a role whose host is not running here is
    // still listed, with no devices, so the front end always sees both.
    for (const bool low_latency : {true, false}) {
        // The first running host with the wanted role is taken; further hosts of the same role are
        // not listed.
        const auto found = std::ranges::find_if(hosts, [&](const auto& h) { return h->low_latency() == low_latency; });
        AudioHostEntry e;
        // Without a running host the role gets a fixed id, so its entry still has an id and a
        // display name.
        e.id = found != hosts.end() ? (*found)->id() : std::string(low_latency ? "JACK" : "ALSA");
        e.name = audio_host_display_name(e.id);
        // Makes exactly one entry the default. With system_is_default true, the low-latency entry
        // gives true != true, so false, and the system entry gives false != true, so true; with it
        // false the two swap.
        e.is_default = low_latency != system_is_default;
        e.low_latency = low_latency;
        // No current device is passed, so this listing does not depend on the one in use.
        if (found != hosts.end()) e.devices = audio::list_output_devices(audio::AudioHost{*found}, std::nullopt);
        out.push_back(std::move(e));
    }
    return out;
}

nlohmann::json audio_device_json(const audio::AudioDeviceInfo& device) {
    nlohmann::json j{{"id", device.id}, {"name", device.name}, {"default", device.is_default},
                     {"channels", device.channels}};
    if (!device.channel_names.empty()) j["channel_names"] = device.channel_names;
    if (!device.sample_rates.empty()) j["sample_rates"] = device.sample_rates;
    return j;
}

// Builds the event from its arguments alone, without locks or device access. Unlike
// audio_device_json, it keeps "sample_rates" even when the list is empty.
nlohmann::json audio_devices_event(const std::vector<audio::AudioDeviceInfo>& devices,
                                   const OutputDeviceFigures& figures) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : devices) {
        // Ids are compared without regard to ASCII case; with no current id, no device counts as
        // current.
        const bool current = figures.current_id && audio::equals_ignore_ascii_case(*figures.current_id, d.id);
        // A current device listed with 0 channels shows the live output count instead. Other
        // devices keep their 0, since the live figures say nothing about them.
        const std::uint32_t channels_out =
            (current && d.channels == 0) ? figures.output_channels : static_cast<std::uint32_t>(d.channels);
        nlohmann::json j{{"id", d.id},
                         {"name", d.name},
                         {"default", d.is_default},
                         {"is_default", d.is_default},
                         {"kind", "output"},
                         {"channels_in", current ? figures.input_channels : 0U},
                         {"channels_out", channels_out},
                         {"sample_rates", d.sample_rates}};
        if (!d.channel_names.empty()) j["channel_names"] = d.channel_names;
        list.push_back(std::move(j));
    }
    return {{"event", "AUDIO_DEVICES"},
            {"devices", std::move(list)},
            {"current_id", optional_text(figures.current_id)},
            {"sample_rate", figures.sample_rate},
            {"buffer_size", figures.buffer_size},
            {"driver_input_frames", figures.driver_frames >> 16U},
            {"driver_output_frames", figures.driver_frames & 0xFFFFU},
            {"monitor_backlog_frames", figures.backlog_frames},
            {"input_trimmed_frames", figures.trimmed_frames}};
}

std::optional<std::string> current_input_id(const std::vector<audio::AudioDeviceInfo>& devices,
                                            const std::optional<std::string>& selected_input,
                                            const std::optional<std::string>& output_device, bool input_active) {
    // A selected input is returned even when the list does not hold it, for instance after it was
    // unplugged.
    if (selected_input) return selected_input;
    if (!input_active || !output_device) return std::nullopt;
    const bool listed = std::ranges::any_of(devices, [&](const auto& d) { return d.id == *output_device; });
    return listed ? output_device : std::nullopt;
}

std::uint32_t input_backlog_frames(std::uint64_t written, std::uint64_t read, std::uint32_t channels) noexcept {
    // 4800 samples written and 3840 read on 2 channels leave 960 samples, or 480 frames. A channel
    // count of 0 would otherwise divide by zero.
    return static_cast<std::uint32_t>((written - read) / std::max<std::uint64_t>(channels, 1));
}

}  // namespace kv::server
