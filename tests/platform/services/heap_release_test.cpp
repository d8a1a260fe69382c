#include "platform/heap_release.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace kv::platform {
namespace {

// Releases that add up to the threshold wake the trimmer, which trims right
// after and once more for what follows the change; smaller ones only add up.
TEST(HeapRelease, ReleasesAddingUpToTheThresholdAreTrimmedTwice) {
    const std::size_t before = heap_trims();
    note_heap_release(kHeapTrimAfterBytes / 2);
    note_heap_release(kHeapTrimAfterBytes - kHeapTrimAfterBytes / 2);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (heap_trims() < before + 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(heap_trims(), before + 2);
}

}  // namespace
}  // namespace kv::platform
