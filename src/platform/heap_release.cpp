#include "platform/heap_release.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/thread.hpp"

namespace kv::platform {

namespace {

// The releases gathered since the last trim; the trimmer sleeps on `wake`.
struct Trimmer {
    std::mutex mutex;
    std::condition_variable wake;
    std::size_t released = 0;  // guarded by mutex
    bool started = false;      // guarded by mutex
    std::atomic<std::size_t> trims{0};
};

Trimmer& trimmer() {
    // Never destroyed: the trimmer thread outlives static destruction.
    static auto* t = new Trimmer();
    return *t;
}

// A burst of frees comes in pieces (the frame, then what the command built
// from it): trimming a moment after the threshold catches all of them in
// one pass. The second pass catches what the collector and the schedule
// builder free once the change has gone through the audio thread.
constexpr auto kSettle = std::chrono::milliseconds(250);
constexpr auto kAftermath = std::chrono::seconds(2);

void trim_once(Trimmer& t) {
    (void)::malloc_trim(0);
    t.trims.fetch_add(1, std::memory_order_relaxed);
}

void run_trimmer(Trimmer& t) {
    std::unique_lock lock(t.mutex);
    for (;;) {
        t.wake.wait(lock, [&] { return t.released >= kHeapTrimAfterBytes; });
        lock.unlock();
        std::this_thread::sleep_for(kSettle);
        lock.lock();
        t.released = 0;
        lock.unlock();
        trim_once(t);
        std::this_thread::sleep_for(kAftermath);
        trim_once(t);
        lock.lock();
    }
}

}  // namespace

void bound_heap_retention() noexcept {
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr && std::getenv("GLIBC_TUNABLES") == nullptr) {
        (void)::mallopt(M_ARENA_MAX, kHeapArenas);
        (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapDirectMapBytes));
    }
}

void note_heap_release(std::size_t bytes) {
    Trimmer& t = trimmer();
    bool start = false;
    bool notify = false;
    {
        std::lock_guard lock(t.mutex);
        t.released += bytes;
        notify = t.released >= kHeapTrimAfterBytes;
        if (notify && !t.started) start = t.started = true;
    }
    if (start) {
        // Without the thread, memory is merely kept: the next large release
        // tries again.
        if (spawn_detached_thread("kv-heap-trim", [&t] { run_trimmer(t); })) {
            std::lock_guard lock(t.mutex);
            t.started = false;
            return;
        }
    }
    if (notify) t.wake.notify_one();
}

std::size_t heap_trims() noexcept { return trimmer().trims.load(std::memory_order_relaxed); }

}  // namespace kv::platform
