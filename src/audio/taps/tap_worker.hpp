// The analysis workers' common start: a detached, named thread that takes
// tap registrations from an unbounded channel and runs one pass of its
// analysers per period, until the channel is closed and no analyser is left.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "core/channel/unbounded.hpp"
#include "platform/thread.hpp"

namespace kv::audio {

// Starts the worker and returns the registration sender. `Worker` is an
// aggregate {receiver, analysers}; `pass(worker)` returns false when the
// worker is done. A worker that cannot be started ends the process: taps
// registered with it would never be served. Set-up only; allocates.
template <class Registration, class Worker, class Pass>
[[nodiscard]] core::UnboundedSender<Registration> spawn_tap_worker(const char* name,
                                                                   std::chrono::milliseconds period,
                                                                   Pass pass) {
    auto [tx, rx] = core::unbounded_channel<Registration>();
    const std::error_code ec =
        platform::spawn_detached_thread(name, [rx = std::move(rx), period, pass]() mutable {
            platform::enable_flush_to_zero();
            Worker worker{std::move(rx), {}};
            while (pass(worker)) std::this_thread::sleep_for(period);
        });
    if (ec) {
        std::fprintf(stderr, "spawn %s worker\n", name);
        std::abort();
    }
    return std::move(tx);
}

}  // namespace kv::audio
