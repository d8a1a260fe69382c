/*
 * Chooses which audio host and device the engine uses and builds the device lists shown to the
 * user. Host choice comes first: resolve_audio_host yields an AudioHost, which the find and list
 * functions then query afresh through its api. Low-latency hosts are addressed by driver name,
 * system hosts by their devices and default device. State kept between calls is the failure flag,
 * which steers the default host choice, and two mutex-guarded channel-name stores, which the list
 * functions read for the driver in use. Names must therefore be stored before a list is built for
 * them to appear in it.
 */
#include "audio/engine/audio_hosts.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log/log.hpp"
#include "platform/audio/system_host.hpp"

namespace kv::audio {

namespace {

// Relaxed order is enough because the flag publishes no other data. Once set, it makes
// no_usable_asio_driver return true, so a low-latency host is no longer picked by default; a
// request for it by id still succeeds.
std::atomic<std::uint8_t> g_low_latency_failed{0};

struct NameStore {
    std::mutex mutex;
    std::vector<std::string> names;  // guarded by mutex
};
// Allocated once on first use and not destroyed, so a thread still running during process exit can
// lock the mutex without meeting a dead object.
NameStore& input_store() {
    static auto* s = new NameStore();
    return *s;
}
NameStore& output_store() {
    static auto* s = new NameStore();
    return *s;
}

spdlog::logger& log() { return core::logger(core::LogTarget::Audio); }

// A failed query counts the same as an empty list: the device is treated as having no output.
bool offers_output(platform::AudioDevice& d) {
    auto r = d.supported_output_configs();
    return r && !r->empty();
}
bool offers_input(platform::AudioDevice& d) {
    auto r = d.supported_input_configs();
    return r && !r->empty();
}

// Bytes outside A-Z pass through unchanged, so UTF-8 multibyte characters stay intact and the
// length does not change.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// Strips blanks at both ends and keeps inner ones: "  In 1\n" becomes "In 1". For all-blank text
// the first loop reaches the end, the second stops at once, and the result is empty.
std::string trim_device_name(std::string_view s) {
    const auto* b = s.begin();
    const auto* e = s.end();
    while (b != e && (*b == ' ' || *b == '\t' || *b == '\n' || *b == '\r')) ++b;
    while (e != b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\n' || e[-1] == '\r')) --e;
    return std::string(b, e);
}

// Accepts null, so a default-device lookup can be passed in directly. The config is read before
// the pointer is moved into the result.
std::optional<FoundOutputDevice> with_config(std::shared_ptr<platform::AudioDevice> d) {
    if (!d) return std::nullopt;
    auto cfg = d->default_output_config();
    if (!cfg) return std::nullopt;
    return FoundOutputDevice{std::move(d), *cfg};
}

}  // namespace

void set_low_latency_failed() noexcept { g_low_latency_failed.store(1, std::memory_order_relaxed); }
bool low_latency_failed() noexcept { return g_low_latency_failed.load(std::memory_order_relaxed) != 0; }
void reset_low_latency_failed_for_testing() noexcept { g_low_latency_failed.store(0); }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

AudioHost system_audio_host() {
    for (auto& h : platform::audio_hosts()) {
        if (!h->low_latency()) return AudioHost{h};
    }
    return AudioHost{platform::make_system_host()};
}

// Judges the first low-latency host alone: one driver that is not generic makes it usable. No such
// host, no drivers, or generic drivers only all give true, as does an earlier stream failure,
// which is tested first to spare the device queries.
bool no_usable_asio_driver() {
    if (low_latency_failed()) return true;
    for (auto& h : platform::audio_hosts()) {
        if (!h->low_latency()) continue;
        for (const std::string& name : list_asio_drivers(AudioHost{h})) {
            if (!is_generic_asio_driver(name)) return false;
        }
        return true;
    }
    return true;
}

// Order of preference: the requested id, the first low-latency host if it has a usable driver, the
// first system host, then a newly made system host, so a host is returned in every case. An
// explicit request skips the usable-driver test. Ids compare without case, so "jack" finds "JACK".
AudioHost resolve_audio_host(const std::optional<std::string>& requested) {
    const auto hosts = platform::audio_hosts();
    if (!is_empty(requested)) {
        for (const auto& h : hosts) {
            if (equals_ignore_ascii_case(h->id(), *requested)) return AudioHost{h};
        }
        log().warn("Requested audio host '{}' not available — using default", *requested);
    }
    if (!no_usable_asio_driver()) {
        for (const auto& h : hosts) {
            if (h->low_latency()) return AudioHost{h};
        }
    }
    for (const auto& h : hosts) {
        if (!h->low_latency()) return AudioHost{h};
    }
    return AudioHost{platform::make_system_host()};
}

// Keeps the order of driver_names, which matters because find_output_device takes the front entry
// as its fallback. Names are moved out of the fetched list, not copied.
std::vector<std::string> list_asio_drivers(const AudioHost& host) {
    std::vector<std::string> kept;
    std::vector<std::string> ignored;
    for (std::string& name : host.api->driver_names()) {
        (asio_driver_dll_present(name) ? kept : ignored).push_back(std::move(name));
    }
    if (!ignored.empty()) {
        log().info("ASIO: ignoring {} registration(s) with no driver DLL on disk: {}", ignored.size(),
                   fmt::join(ignored, ", "));
    }
    return kept;
}

// JACK keeps no driver registry: with nothing to read, the registration
// counts as present (only positive evidence of a missing driver drops one).
bool asio_driver_dll_present(std::string_view) { return true; }

// Matches substrings of the lowered name, so "ASIO4ALL v2" is generic through "asio4all". An empty
// name is not generic.
bool is_generic_asio_driver(std::string_view driver_name) {
    if (driver_name.empty()) return false;
    const std::string lower = lower_ascii(driver_name);
    return lower.find("asio4all") != std::string::npos || lower.find("generic low latency") != std::string::npos ||
           lower.find("flexasio") != std::string::npos;
}

// Device names must match exactly, case included, unlike host ids. A requested device that is
// missing falls back to a default with a warning; one that is found but has no default config ends
// the search with nullopt.
std::optional<FoundOutputDevice> find_output_device(const AudioHost& host,
                                                    const std::optional<std::string>& requested) {
    auto& api = *host.api;
    // With no request on a low-latency host, the first device passing every test wins; one that
    // fails a query is skipped and the next is tried. Generic drivers are not chosen here, even
    // when nothing else exists.
    if (host.is_low_latency() && is_empty(requested)) {
        if (auto devices = api.devices()) {
            for (auto& d : *devices) {
                if (!offers_output(*d)) continue;
                auto name = d->name();
                if (!name || is_generic_asio_driver(*name) || !asio_driver_dll_present(*name)) continue;
                auto cfg = d->default_output_config();
                if (!cfg) continue;
                log().info("Auto-selected ASIO driver '{}'", *name);
                return FoundOutputDevice{d, *cfg};
            }
        }
        return std::nullopt;
    }
    if (!is_empty(requested)) {
        if (auto devices = api.devices()) {
            for (auto& d : *devices) {
                if (!offers_output(*d)) continue;
                auto name = d->name();
                if (name && *name == *requested) return with_config(d);
            }
        }
        log().warn("Requested output device '{}' not found — using default", *requested);
    }
    if (!host.is_low_latency()) return with_config(api.default_output_device());
    // Reached only on a low-latency host whose requested device was not found. The first driver
    // that is not generic stands in, provided a device with output carries the same name.
    std::vector<std::string> drivers = list_asio_drivers(host);
    std::erase_if(drivers, [](const std::string& n) { return is_generic_asio_driver(n); });
    if (drivers.empty()) return std::nullopt;
    if (auto devices = api.devices()) {
        for (auto& d : *devices) {
            if (!offers_output(*d)) continue;
            auto name = d->name();
            if (name && *name == drivers.front()) return with_config(d);
        }
    }
    return std::nullopt;
}

// Capture devices come from the system host, whichever host is used for output.
std::shared_ptr<platform::AudioDevice> find_input_device(const std::optional<std::string>& requested) {
    AudioHost host = system_audio_host();
    if (!is_empty(requested)) {
        if (auto devices = host.api->devices()) {
            for (auto& d : *devices) {
                if (!offers_input(*d)) continue;
                auto name = d->name();
                if (name && *name == *requested) return d;
            }
        }
        log().warn("Requested input device '{}' not found — using default", *requested);
    }
    return host.api->default_input_device();
}

// On a low-latency host is_default marks the driver named by current, and rates and channel count
// stay empty. On a system host current is not used and is_default marks the system's default
// device.
std::vector<AudioDeviceInfo> list_output_devices(const AudioHost& host, const std::optional<std::string>& current) {
    std::vector<AudioDeviceInfo> out;
    if (host.is_low_latency()) {
        for (const std::string& name : list_asio_drivers(host)) {
            AudioDeviceInfo e{name, name, {}, {}, 0, false};
            if (!is_empty(current) && equals_ignore_ascii_case(*current, name)) {
                e.is_default = true;
                // The store holds one set of names, so they are attached to the current driver's
                // entry and to no other.
                e.channel_names = output_channel_names();
            }
            out.push_back(std::move(e));
        }
        return out;
    }
    std::optional<std::string> default_name;
    if (auto d = host.api->default_output_device()) {
        if (auto n = d->name()) default_name = *n;
    }
    auto devices = host.api->devices();
    if (!devices) return out;
    static constexpr std::uint32_t kCandidateRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    for (auto& d : *devices) {
        if (!offers_output(*d)) continue;
        auto name = d->name();
        if (!name) continue;
        AudioDeviceInfo e{*name, *name, {}, {}, 0, default_name && *default_name == *name};
        if (auto ranges = d->supported_output_configs()) {
            // A rate is listed if at least one range contains it, ends included: 44100 to 96000
            // yields 44100, 48000, 88200 and 96000. The break keeps overlapping ranges from
            // listing a rate twice.
            for (std::uint32_t rate : kCandidateRates) {
                for (const auto& r : *ranges) {
                    if (r.min_sample_rate <= rate && rate <= r.max_sample_rate) {
                        e.sample_rates.push_back(rate);
                        break;
                    }
                }
            }
            for (const auto& r : *ranges) e.channels = std::max(e.channels, r.channels);
        }
        out.push_back(std::move(e));
    }
    return out;
}

// On a low-latency host the driver entries come first and the system's capture devices follow. The
// driver entries are left out when the current driver is generic.
std::vector<AudioDeviceInfo> list_input_devices(const AudioHost& host,
                                                const std::optional<std::string>& current_driver,
                                                std::uint16_t current_capture_channels) {
    std::vector<AudioDeviceInfo> out;
    bool asio_default = false;
    if (host.is_low_latency()) {
        if (is_empty(current_driver) || !is_generic_asio_driver(*current_driver)) {
            for (const std::string& name : host.api->driver_names()) {
                AudioDeviceInfo e{name, name, {}, {}, 0, false};
                if (!is_empty(current_driver) && equals_ignore_ascii_case(*current_driver, name)) {
                    e.channels = current_capture_channels;
                    e.channel_names = input_channel_names();
                    e.is_default = true;
                    asio_default = true;
                }
                out.push_back(std::move(e));
            }
        }
    }
    // Matches find_input_device, which also looks on the system host, so the devices listed from
    // here on can be found by name.
    AudioHost sys = host.is_low_latency() ? system_audio_host() : host;
    std::optional<std::string> default_name;
    if (auto d = sys.api->default_input_device()) {
        if (auto n = d->name()) default_name = *n;
    }
    auto devices = sys.api->devices();
    if (!devices) return out;
    for (auto& d : *devices) {
        if (!offers_input(*d)) continue;
        auto name = d->name();
        if (!name) continue;
        AudioDeviceInfo e{*name, *name, {}, {}, 0, false};
        if (auto cfg = d->default_input_config()) e.channels = cfg->channels;
        // A current driver already marked as default takes precedence, so the system default is
        // not marked beside it.
        e.is_default = !asio_default && default_name && *default_name == *name;
        out.push_back(std::move(e));
    }
    return out;
}

// Needs the channel counts of the driver; if they are unavailable or there are no inputs, the list
// is empty. A driver with 40 inputs yields 32 names.
std::vector<std::string> asio_input_channel_names(const AudioHost& host) {
    std::vector<std::string> names;
    auto counts = host.api->channel_counts();
    if (!counts || counts->inputs <= 0) return names;
    const int n = std::min(counts->inputs, 32);
    for (int i = 0; i < n; ++i) {
        auto info = host.api->channel_info(i, true);
        // A channel without info still adds an empty string, so position i in the list remains
        // channel i.
        names.push_back(info ? trim_device_name(info->name) : std::string());
    }
    return names;
}

// The old list is swapped out under the lock but freed after it is released, because old outlives
// the inner block. Readers thus wait for a swap, not for the freeing of strings.
void store_input_channel_names(std::vector<std::string> names) {
    std::vector<std::string> old;
    {
        std::lock_guard lock(input_store().mutex);
        old = std::exchange(input_store().names, std::move(names));
    }
}
void store_output_channel_names(std::vector<std::string> names) {
    std::vector<std::string> old;
    {
        std::lock_guard lock(output_store().mutex);
        old = std::exchange(output_store().names, std::move(names));
    }
}
// Returns a copy made while the lock is held, so a later store does not affect the caller's list.
std::vector<std::string> input_channel_names() {
    std::lock_guard lock(input_store().mutex);
    return input_store().names;
}
std::vector<std::string> output_channel_names() {
    std::lock_guard lock(output_store().mutex);
    return output_store().names;
}

}  // namespace kv::audio
