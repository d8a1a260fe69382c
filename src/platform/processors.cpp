/*
 * Works out how many threads are worth running from the affinity mask, the cgroup v2 quota and the
 * installed count, and tests whether real-time scheduling is allowed. usable_processors gathers
 * the three numbers and usable_processors_from combines them. A source that cannot be read counts
 * as unknown or unlimited instead of failing the call. The real-time test stands apart and may
 * briefly change the calling thread's policy.
 */
#include "platform/processors.hpp"
#include "platform/thread.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace kv::platform {
namespace {

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of 0.
std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

// The result is a view into the same characters, so it lives no longer than they do.
std::string_view trim_view(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The cgroup v2 path of this process ("0::/some/path" in /proc/self/cgroup).
std::optional<std::string> own_cgroup_path() {
    const auto text = read_small_file("/proc/self/cgroup");
    if (!text) return std::nullopt;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // "0::/a/b" gives "/a/b"; lines of cgroup v1 hierarchies start with another number and are
        // passed over.
        if (line.starts_with("0::")) return std::string(trim_view(line.substr(3)));
        // Without this exit a last line lacking its newline would loop forever: npos + 1 wraps to
        // 0 and removes nothing.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// The tightest quota on the way from this process's group up to the root.
std::optional<double> cgroup_quota_cpus() {
    const auto own = own_cgroup_path();
    if (!own) return std::nullopt;
    std::optional<double> tightest;
    std::string path = *own;
    for (;;) {
        // A group without a readable cpu.max sets no limit, and the walk goes on. With 2.0 at
        // "/a/b" and 1.5 at "/a", the result is 1.5.
        if (const auto text = read_small_file("/sys/fs/cgroup" + path + "/cpu.max")) {
            if (const auto q = parse_cpu_max(*text); q && (!tightest || *q < *tightest)) tightest = q;
        }
        if (path.empty() || path == "/") break;
        const auto slash = path.rfind('/');
        // Steps to the parent: "/a/b", then "/a", then "/", where the loop ends after one last
        // read.
        path = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    return tightest;
}

unsigned affinity_count() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails when the kernel's mask is larger than cpu_set_t; the 0 then means unknown to
    // usable_processors_from.
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 0U;
}

}  // namespace

unsigned usable_processors_from(unsigned affinity, std::optional<double> quota_cpus, unsigned installed) noexcept {
    unsigned n = affinity != 0 ? affinity : installed;
    if (installed != 0 && affinity != 0) n = std::min(affinity, installed);
    if (n == 0) n = 1;
    if (quota_cpus && std::isfinite(*quota_cpus) && *quota_cpus > 0.0) {
        const double whole = std::ceil(*quota_cpus);
        // Compared as doubles first, so a huge quota is never converted to unsigned. With affinity
        // 8, installed 16 and quota 1.5, n is 8 and becomes 2.
        if (whole < static_cast<double>(n)) n = static_cast<unsigned>(whole);
    }
    return std::max(n, 1U);
}

std::optional<double> parse_cpu_max(std::string_view text) noexcept {
    text = trim_view(text);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view quota = text.substr(0, space);
    const std::string_view period = trim_view(text.substr(space + 1));
    if (quota == "max") return std::nullopt;
    std::uint64_t q = 0;
    std::uint64_t p = 0;
    // A number too large for 64 bits also ends here and counts as no limit.
    if (std::from_chars(quota.data(), quota.data() + quota.size(), q).ec != std::errc{}) return std::nullopt;
    if (std::from_chars(period.data(), period.data() + period.size(), p).ec != std::errc{}) return std::nullopt;
    if (q == 0 || p == 0) return std::nullopt;
    return static_cast<double>(q) / static_cast<double>(p);
}

unsigned usable_processors() noexcept {
    std::optional<double> quota;
    try {
        // The strings and streams below this call may throw, which would end the process if it
        // left a noexcept function.
        quota = cgroup_quota_cpus();
    } catch (...) {
        quota.reset();  // an unreadable group counts as no limit
    }
    return usable_processors_from(affinity_count(), quota, std::thread::hardware_concurrency());
}

bool realtime_scheduling_permitted() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 0)) {
        return true;
    }
    // Without a limit above 0 only the capability lifts it: try a real-time
    // policy on this thread and put it back.
    int policy = 0;
    sched_param old{};
    if (::pthread_getschedparam(::pthread_self(), &policy, &old) != 0) return false;
    // Already running real-time is proof enough, and the thread's level stays untouched.
    if (is_realtime_policy(policy)) return true;
    sched_param probe{};
    // The lowest real-time level disturbs other threads least during the probe.
    probe.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &probe) != 0) return false;
    (void)::pthread_setschedparam(::pthread_self(), policy, &old);
    return true;
}

}  // namespace kv::platform
