/*
 * Routes every replaced operator new and delete through two helpers that tally calls in
 * thread-local counters. Constructing a probe raises the thread's depth and zeroes both counters;
 * the helpers count only while that depth is above zero, and the accessors read the counters back.
 * The probe object holds no data, so a second probe on the same thread shares the tally and
 * restarts it. Work done on other threads is not seen.
 */
#include "alloc_probe.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local int t_depth = 0;
thread_local std::size_t t_allocs = 0;
thread_local std::size_t t_frees = 0;

// Counts the request before it is attempted, so a failed allocation is tallied too. Returns null
// on failure and leaves the choice between throwing and returning null to the calling operator.
void* counted_alloc(std::size_t n, std::size_t align) {
    if (t_depth > 0) ++t_allocs;
    // malloc(0) may return null, which the throwing operators would take for exhaustion.
    if (n == 0) n = 1;
    // aligned_alloc is given a size that is a multiple of the alignment: 40 bytes at 32 become (40
    // + 31) / 32 * 32 = 64. The operators without an alignment pass 0 and so take the malloc
    // branch.
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                                : std::malloc(n);
    return p;
}

void counted_free(void* p) noexcept {
    // Deleting null releases nothing, so it must not raise the count.
    if (p == nullptr) return;
    if (t_depth > 0) ++t_frees;
    std::free(p);
}

}  // namespace

namespace kv::test {

AllocProbe::AllocProbe() {
    ++t_depth;
    t_allocs = 0;
    t_frees = 0;
}
AllocProbe::~AllocProbe() { --t_depth; }
std::size_t AllocProbe::allocations() const { return t_allocs; }
std::size_t AllocProbe::frees() const { return t_frees; }

}  // namespace kv::test

// Replacement allocation functions for the whole test binary. They behave
// like the defaults; counting only happens while a probe is alive on the
// calling thread.
void* operator new(std::size_t n) {
    if (void* p = counted_alloc(n, 0)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted_alloc(n, 0)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = counted_alloc(n, static_cast<std::size_t>(a))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    if (void* p = counted_alloc(n, static_cast<std::size_t>(a))) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_alloc(n, static_cast<std::size_t>(a));
}
// Size and alignment arguments are ignored in all forms below, since free accepts blocks from both
// malloc and aligned_alloc.
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
