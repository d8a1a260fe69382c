// How many mixer workers this machine gets: logical processors, physical
// cores (from the processor's SMT level, CPUID leaf 11) and physical cores
// minus two (none below two cores). Any thread; no allocation.
#pragma once

#include <cstdint>

namespace kv::audio {

struct ProcessorTopology {
    std::uint64_t logical_processors = 1;
    std::uint64_t physical_cores = 1;
    std::uint64_t mix_workers = 0;
};

// The processor's answers, as far as they matter here.
struct Leaf11 {
    std::uint32_t max_basic_leaf = 0;
    std::uint32_t ebx = 0;  // sub-leaf 0
    std::uint32_t ecx = 0;  // sub-leaf 0
};

[[nodiscard]] ProcessorTopology topology_from(std::uint64_t logical_processors, const Leaf11& leaf) noexcept;
[[nodiscard]] ProcessorTopology count_physical_cores() noexcept;

}  // namespace kv::audio
