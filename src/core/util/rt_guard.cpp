#include "core/util/rt_guard.hpp"

#include <cstddef>
#include <cstdlib>

#if defined(KV_RT_GUARD)
#include <unistd.h>

#include <new>
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t),
    void (*free_hook)(const volatile void*));
extern "C" void __sanitizer_print_stack_trace();
#endif
#endif

namespace kv::core {

namespace {
// Plain thread-local counter: reading it never allocates (a trivial type in
// the executable's static TLS block).
thread_local unsigned rt_depth = 0;
}  // namespace

bool rt_guard_enabled() noexcept {
#if defined(KV_RT_GUARD)
  return true;
#else
  return false;
#endif
}

void rt_guard_enter() noexcept { ++rt_depth; }
void rt_guard_leave() noexcept {
  if (rt_depth != 0) --rt_depth;
}
bool rt_guard_thread_marked() noexcept { return rt_depth != 0; }

}  // namespace kv::core

#if defined(KV_RT_GUARD)
namespace {

[[noreturn]] void rt_violation(const char* what) noexcept {
  // Only async-signal-safe calls: the allocator must not be re-entered.
  static const char prefix[] = "real-time guard: ";
  static const char suffix[] = " on a thread marked real-time\n";
  (void)!::write(2, prefix, sizeof(prefix) - 1);
  std::size_t n = 0;
  while (what[n] != '\0') ++n;
  (void)!::write(2, what, n);
  (void)!::write(2, suffix, sizeof(suffix) - 1);
#if defined(__SANITIZE_ADDRESS__)
  // Where it happened, from the sanitizer's own unwinder (it does not use
  // the allocator being guarded): a rare path shows itself once.
  __sanitizer_print_stack_trace();
#endif
  std::abort();
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer calls these for every malloc/free and operator new/delete.
void on_malloc(const volatile void* /*ptr*/, std::size_t /*size*/) {
  if (kv::core::rt_guard_thread_marked()) rt_violation("allocation");
}
void on_free(const volatile void* /*ptr*/) {
  if (kv::core::rt_guard_thread_marked()) rt_violation("free");
}
[[maybe_unused]] const int hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#else
void* guarded_alloc(std::size_t size) {
  if (kv::core::rt_guard_thread_marked()) rt_violation("allocation");
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* guarded_aligned_alloc(std::size_t size, std::align_val_t align) {
  if (kv::core::rt_guard_thread_marked()) rt_violation("allocation");
  const auto a = static_cast<std::size_t>(align);
  void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void guarded_free(void* p) noexcept {
  if (p != nullptr && kv::core::rt_guard_thread_marked()) rt_violation("free");
  std::free(p);
}
#endif

}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)
// The C allocation calls, interposed over glibc's for the whole process and
// forwarded to its own entry points, so malloc, calloc, realloc and free on
// a marked thread are caught as well as operator new and delete.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) {
  if (kv::core::rt_guard_thread_marked()) rt_violation("allocation");
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  if (kv::core::rt_guard_thread_marked()) rt_violation("allocation");
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  if (kv::core::rt_guard_thread_marked()) rt_violation(p == nullptr ? "allocation" : "reallocation");
  return __libc_realloc(p, size);
}
void free(void* p) {
  if (p != nullptr && kv::core::rt_guard_thread_marked()) rt_violation("free");
  __libc_free(p);
}
}
#endif

#if !defined(__SANITIZE_ADDRESS__)
// Without the sanitizer's hooks the global operators are replaced. They live
// in this file so every program that marks a thread links them. The array,
// nothrow and sized forms of the library forward to these.
void* operator new(std::size_t size) { return guarded_alloc(size); }
void* operator new(std::size_t size, std::align_val_t align) { return guarded_aligned_alloc(size, align); }
void operator delete(void* p) noexcept { guarded_free(p); }
void operator delete(void* p, std::align_val_t /*align*/) noexcept { guarded_free(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { guarded_free(p); }
void operator delete(void* p, std::size_t /*size*/, std::align_val_t /*align*/) noexcept { guarded_free(p); }
#endif
#endif
