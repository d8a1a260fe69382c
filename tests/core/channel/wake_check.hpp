// Lost wake-up checks for the blocking receives. A receive re-checks its
// channel once its deadline has passed, so an item whose wake-up was lost
// still arrives, only late: the sign of a lost wake-up is a receive that
// slept its whole time-out although the item was there. These helpers fail
// the test on exactly that, with a time-out short enough to keep a failing
// run quick and long enough that a woken thread is always back well before.
#pragma once

#include <chrono>

#include <gtest/gtest.h>

namespace kv::test {

inline constexpr std::chrono::milliseconds kWakeTimeout{500};

// recv_timeout(kWakeTimeout) that must come back by being woken.
template <class Receiver>
auto recv_woken(Receiver& rx, const char* side, int round) {
    const auto start = std::chrono::steady_clock::now();
    auto result = rx.recv_timeout(kWakeTimeout);
    const auto took = std::chrono::steady_clock::now() - start;
    if (took >= kWakeTimeout) {
        ADD_FAILURE() << side << " slept its whole time-out at round " << round
                      << " (a lost wake-up; the item " << (result ? "was" : "was not") << " there)";
    }
    return result;
}

}  // namespace kv::test
