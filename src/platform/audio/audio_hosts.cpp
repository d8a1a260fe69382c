// The host list and the shared helpers of the device layer.
#include <time.h>

#include <mutex>

#include "platform/audio/audio_device.hpp"
#include "platform/audio/jack_host.hpp"
#include "platform/audio/system_host.hpp"

namespace kv::platform {

namespace {

// An engaged but empty list is an override too and means no hosts at all; only nullopt falls back
// to the machine's.
struct HostOverride {
    std::mutex mutex;
    std::optional<std::vector<std::shared_ptr<AudioHostApi>>> hosts;  // guarded by mutex
};

HostOverride& host_override() {
    // Never deleted, so the mutex stays usable while other static objects are destroyed at exit.
    static auto* o = new HostOverride();
    return *o;
}

}  // namespace

std::string_view sample_format_name(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // when a new format is not handled above.
    return "F32";
}

StreamSampleType stream_type_for(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::I16: return StreamSampleType::I16;
        case SampleFormat::I32: return StreamSampleType::I32;
        default: return StreamSampleType::F32;
    }
}

std::vector<std::shared_ptr<AudioHostApi>> audio_hosts() {
    {
        auto& o = host_override();
        std::lock_guard lock(o.mutex);
        // Copies the list under the lock, but the host objects stay shared with the override. The
        // scope ends before the real hosts are made, so that work runs unlocked.
        if (o.hosts) return *o.hosts;
    }
    std::vector<std::shared_ptr<AudioHostApi>> hosts;
    if (auto jack = make_jack_host_if_running()) hosts.push_back(std::move(jack));
    hosts.push_back(make_system_host());
    return hosts;
}

bool low_latency_host_available() {
    // Goes through audio_hosts(), so a test override counts here too, and each call without one
    // builds the hosts anew.
    for (const auto& h : audio_hosts()) {
        if (h->low_latency()) return true;
    }
    return false;
}

void set_audio_hosts_for_testing(std::optional<std::vector<std::shared_ptr<AudioHostApi>>> hosts) {
    auto& o = host_override();
    std::lock_guard lock(o.mutex);
    o.hosts = std::move(hosts);
}

StreamInstant stream_now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return StreamInstant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

StreamInstant offset_instant(StreamInstant at, std::int64_t nanos) noexcept {
    constexpr std::int64_t kNanosPerSec = 1'000'000'000;
    // Signed 64-bit nanoseconds span about 292 years either way, ample for a monotonic clock.
    const std::int64_t total = at.secs * kNanosPerSec + static_cast<std::int64_t>(at.nanos) + nanos;
    std::int64_t secs = total / kNanosPerSec;
    std::int64_t rem = total % kNanosPerSec;
    // Division truncates toward zero, so a negative total leaves a negative remainder; borrowing a
    // second keeps nanos within 0 to 999,999,999. For example, 0 s 200 ns moved by -500 totals
    // -300, which becomes -1 s and 999,999,700 ns.
    if (rem < 0) {
        rem += kNanosPerSec;
        --secs;
    }
    return StreamInstant{secs, static_cast<std::uint32_t>(rem)};
}

}  // namespace kv::platform
