// Counts heap allocations and frees made by the calling thread while a
// probe is alive, through the test binary's replacement operator new and
// delete. Lets a test prove that a real-time path never touches the heap.
#pragma once

#include <cstddef>

namespace kv::test {

class AllocProbe {
public:
    AllocProbe();
    ~AllocProbe();
    AllocProbe(const AllocProbe&) = delete;
    AllocProbe& operator=(const AllocProbe&) = delete;

    [[nodiscard]] std::size_t allocations() const;
    [[nodiscard]] std::size_t frees() const;
};

}  // namespace kv::test
