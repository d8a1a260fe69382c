/*
 * Reads the process's open-file limits, works out a higher soft limit in a function without side
 * effects, and sets it, logging every outcome.
 */
#include "engine/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "core/log/log.hpp"

namespace kv::engine {

// With 65536 wanted, limits of 1024 soft and 4096 hard give 4096; a soft limit already at 65536 or
// more gives nullopt.
std::optional<std::uint64_t> raised_descriptor_limit(std::uint64_t soft, std::uint64_t hard,
                                                     std::uint64_t wanted) {
    const std::uint64_t target = std::min(wanted, hard);
    if (target <= soft) return std::nullopt;
    return target;
}

void raise_descriptor_limit() {
    auto& log = kv::core::logger(kv::core::LogTarget::Engine);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log.warn("could not read the open-file limit: {}", std::strerror(errno));
        return;
    }
    const auto raised = raised_descriptor_limit(limit.rlim_cur, limit.rlim_max);
    if (!raised) {
        log.debug("open-file limit {} kept", static_cast<std::uint64_t>(limit.rlim_cur));
        return;
    }
    const std::uint64_t before = limit.rlim_cur;
    // Only the soft value changes; the hard one goes back as read, so no privilege is needed.
    limit.rlim_cur = static_cast<rlim_t>(*raised);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log.warn("could not raise the open-file limit from {}: {}", before, std::strerror(errno));
        return;
    }
    log.debug("open-file limit raised from {} to {}", before, *raised);
}

}  // namespace kv::engine
