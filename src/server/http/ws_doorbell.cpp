// The ringing side of a session's eventfd doorbell.
#include "server/http/ws_doorbell.hpp"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

#include "server/publish/tick_runtime.hpp"

namespace kv::server::net::ws {

namespace {
std::atomic<std::uint64_t> g_ring_writes{0};
}  // namespace

std::shared_ptr<ThreadRing> ThreadRing::open() {
    // Non-blocking, so the write in ring() cannot stall a caller.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::shared_ptr<ThreadRing>(new ThreadRing(fd));
}

ThreadRing::~ThreadRing() { ::close(fd_); }

void ThreadRing::ring(const std::shared_ptr<ThreadRing>& self) {
    // Of several racing callers, the exchange lets one through and the rest rely on its write. The
    // flag stays set until rearm() clears it, so without that call no later ring would write.
    if (self->pending_.exchange(true, std::memory_order_acq_rel)) return;
    // The captured pointer keeps the descriptor open until a deferred write has run.
    wake_after_due_ticks([self] {
        const std::uint64_t one = 1;
        g_ring_writes.fetch_add(1, std::memory_order_relaxed);
        (void)!::write(self->fd_, &one, sizeof one);
    });
}

std::uint64_t ThreadRing::writes() noexcept { return g_ring_writes.load(std::memory_order_relaxed); }

}  // namespace kv::server::net::ws
