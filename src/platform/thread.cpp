#include "platform/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Linux mapping of the engine's thread priorities. The Windows levels the
// engine asks for (MMCSS "Pro Audio" priority 2 for the output callback, 1
// for capture, raised workers) are ranks, not SCHED_FIFO numbers. A thread
// that a sound server or RtAudio already runs real-time keeps its policy
// and level (JACK's client thread arrives at the server's level minus 5);
// only a SCHED_OTHER thread is raised, to SCHED_FIFO 64 (output), 63
// (capture) or 62 (workers), just below JACK's usual server level; when
// that is not permitted the thread carries on time-shared.
PriorityDecision decide_realtime_priority(SchedulingState current, RtRank rank, int allowed_max) noexcept {
    if (current.policy != SCHED_OTHER) return {};
    if (allowed_max < 1) return {};
    int steps_below_output = 0;
    switch (rank) {
        case RtRank::Output: steps_below_output = 0; break;
        case RtRank::Capture: steps_below_output = kRtOutputLevel - kRtCaptureLevel; break;
        case RtRank::Worker: steps_below_output = kRtOutputLevel - kRtWorkerLevel; break;
    }
    const int top = std::min(kRtOutputLevel, allowed_max);
    return PriorityDecision{true, std::max(1, top - steps_below_output)};
}

RtOutcome raise_realtime_priority(RtRank rank) noexcept {
    SchedulingState now;
    sched_param param{};
    if (::pthread_getschedparam(::pthread_self(), &now.policy, &param) != 0) return RtOutcome::Refused;
    now.priority = param.sched_priority;
    const int fifo_max = ::sched_get_priority_max(SCHED_FIFO);
    PriorityDecision d = decide_realtime_priority(now, rank, fifo_max);
    if (!d.change) return now.policy == SCHED_OTHER ? RtOutcome::Refused : RtOutcome::AlreadyRealtime;
    param.sched_priority = d.priority;
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0) return RtOutcome::Raised;
    // Without CAP_SYS_NICE the soft RLIMIT_RTPRIO is the highest level allowed.
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return RtOutcome::Refused;
    d = decide_realtime_priority(now, rank, static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 99)));
    if (!d.change) return RtOutcome::Refused;
    param.sched_priority = d.priority;
    return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0 ? RtOutcome::Raised
                                                                              : RtOutcome::Refused;
}

SchedulingState current_thread_scheduling() noexcept {
    SchedulingState now;
    sched_param param{};
    if (::pthread_getschedparam(::pthread_self(), &now.policy, &param) != 0) return SchedulingState{SCHED_OTHER, 0};
    now.priority = param.sched_priority;
    return now;
}

bool is_realtime_policy(int policy) noexcept { return policy == SCHED_FIFO || policy == SCHED_RR; }

SchedulingState worker_scheduling_under(SchedulingState worker_base, SchedulingState feeder) noexcept {
    // Time-shared workers run as batch threads: a worker the feeder wakes
    // must not preempt it on its processor at the wake (batch wakeups wait
    // for the tick), or the feeder's block waits a whole time slice while the
    // worker spins for a job. A feeder of the idle class keeps them there.
    if (feeder.policy == SCHED_IDLE) return SchedulingState{SCHED_IDLE, 0};
    const SchedulingState timeshared{SCHED_BATCH, 0};
    if (!is_realtime_policy(worker_base.policy) || !is_realtime_policy(feeder.policy)) return timeshared;
    const int level = std::min(worker_base.priority, feeder.priority - 1);
    if (level < 1) return timeshared;
    return SchedulingState{SCHED_FIFO, level};
}

bool apply_thread_scheduling(SchedulingState state) noexcept {
    sched_param param{};
    param.sched_priority = is_realtime_policy(state.policy) ? state.priority : 0;
    return ::pthread_setschedparam(::pthread_self(), state.policy, &param) == 0;
}

void enable_flush_to_zero() {
#if defined(__x86_64__) || defined(__i386__)
    // FTZ (bit 15) and DAZ (bit 6) of MXCSR.
    _mm_setcsr(_mm_getcsr() | 0x8040U);
#endif
}

int current_thread_id() noexcept { return static_cast<int>(::syscall(SYS_gettid)); }

std::optional<ThreadRunTimes> thread_run_times(int tid) noexcept {
    if (tid <= 0) return std::nullopt;
    // "<on-cpu ns> <run-queue wait ns> <time slices>\n"
    std::array<char, 64> path{};
    std::snprintf(path.data(), path.size(), "/proc/self/task/%d/schedstat", tid);
    const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::array<char, 128> text{};
    const ssize_t got = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    char* end = nullptr;
    const unsigned long long cpu = std::strtoull(text.data(), &end, 10);
    if (end == text.data()) return std::nullopt;
    char* end2 = nullptr;
    const unsigned long long wait = std::strtoull(end, &end2, 10);
    if (end2 == end) return std::nullopt;
    return ThreadRunTimes{cpu, wait};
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
