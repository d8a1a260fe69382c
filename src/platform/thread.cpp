#include "platform/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace kv::platform {
namespace {

// Linux keeps 15 bytes plus the terminator.
constexpr std::size_t kOsNameBytes = 15;
constexpr std::size_t kStackBytes = 2 * 1024 * 1024;

thread_local std::string t_full_name;
thread_local bool t_named = false;

struct ThreadStart {
    std::string name;
    std::move_only_function<void()> body;
};

void* thread_entry(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    set_current_thread_name(start->name);
    std::move_only_function<void()> body = std::move(start->body);
    start.reset();
    body();
    return nullptr;
}

}  // namespace

std::string os_thread_name(std::string_view full_name) {
    if (full_name.size() <= kOsNameBytes) return std::string(full_name);
    std::size_t cut = kOsNameBytes;
    // Back up over continuation bytes so a multi-byte character is not split.
    while (cut > 0 && (static_cast<unsigned char>(full_name[cut]) & 0xC0U) == 0x80U) --cut;
    return std::string(full_name.substr(0, cut));
}

void set_current_thread_name(std::string_view full_name) {
    t_full_name.assign(full_name);
    t_named = true;
    const std::string os_name = os_thread_name(full_name);
    (void)::pthread_setname_np(::pthread_self(), os_name.c_str());
}

std::string current_thread_name() {
    if (t_named) return t_full_name;
    std::array<char, 16> buf{};
    if (::pthread_getname_np(::pthread_self(), buf.data(), buf.size()) != 0) return {};
    return std::string(buf.data());
}

bool try_set_realtime_priority(int level) {
    const int lo = ::sched_get_priority_min(SCHED_FIFO);
    const int hi = ::sched_get_priority_max(SCHED_FIFO);
    if (lo < 0 || hi < 0) return false;
    sched_param param{};
    param.sched_priority = std::clamp(level, lo, hi);
    return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
}

void enable_flush_to_zero() {
#if defined(__x86_64__) || defined(__i386__)
    // FTZ (bit 15) and DAZ (bit 6) of MXCSR.
    _mm_setcsr(_mm_getcsr() | 0x8040U);
#endif
}

std::error_code spawn_detached_thread(std::string name, std::move_only_function<void()> body) {
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) return {rc, std::generic_category()};
    (void)::pthread_attr_setstacksize(&attr, kStackBytes);
    (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
    pthread_t handle{};
    const int rc = ::pthread_create(&handle, &attr, &thread_entry, start.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return {rc, std::generic_category()};
    start.release();  // owned by the new thread now
    return {};
}

}  // namespace kv::platform
