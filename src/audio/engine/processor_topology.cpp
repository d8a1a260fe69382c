/*
 * Derives the mix worker count from the processor's own answers: count_physical_cores gathers
 * them, and topology_from does the arithmetic without touching the hardware.
 */
#include "audio/engine/processor_topology.hpp"

#include <algorithm>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/processors.hpp"

namespace kv::audio {

ProcessorTopology topology_from(std::uint64_t logical_processors, const Leaf11& leaf) noexcept {
    ProcessorTopology t;
    t.logical_processors = std::max<std::uint64_t>(logical_processors, 1);
    t.physical_cores = t.logical_processors;
    const std::uint32_t level_type = (leaf.ecx >> 8) & 0xFFU;
    const std::uint32_t per_core = leaf.ebx & 0xFFFFU;
    // Level type 1 is SMT. With 16 logical processors and 2 per core this gives 8 cores and 6
    // workers; without a usable leaf, each logical processor counts as a core.
    if (leaf.max_basic_leaf >= 11 && level_type == 1 && per_core != 0) {
        t.physical_cores = std::max<std::uint64_t>(t.logical_processors / per_core, 1);
    }
    // The test keeps the unsigned subtraction from wrapping on a single core.
    t.mix_workers = t.physical_cores >= 2 ? t.physical_cores - 2 : 0;
    return t;
}

ProcessorTopology count_physical_cores() noexcept {
    Leaf11 leaf;
#if defined(__x86_64__) || defined(__i386__)
    leaf.max_basic_leaf = __get_cpuid_max(0, nullptr);
    if (leaf.max_basic_leaf >= 11) {
        unsigned a = 0;
        unsigned b = 0;
        unsigned c = 0;
        unsigned d = 0;
        __cpuid_count(11, 0, a, b, c, d);
        leaf.ebx = b;
        leaf.ecx = c;
    }
#endif
    return topology_from(platform::usable_processors(), leaf);
}

}  // namespace kv::audio
