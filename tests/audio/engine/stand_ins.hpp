// Stand-ins for payload records whose subsystems are not built yet: the
// engine only carries and retires them, so a block of raw memory of the
// declared type is enough to follow one through channels and the collector.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#include "audio/engine/owned.hpp"

namespace kv::audio::testing {

// Heap stand-ins destroyed so far (any type).
inline std::atomic<int> stand_ins_destroyed{0};

inline constexpr std::size_t kStandInBytes = 64;

// A real heap block, freed by the deleter chosen here (as make_owned does),
// so freeing it on a thread marked real-time trips the guard.
template <class T>
[[nodiscard]] Owned<T> heap_stand_in() {
  return Owned<T>(static_cast<T*>(::operator new(kStandInBytes)), OwnedDeleter<T>{[](T* p) noexcept {
                    ++stand_ins_destroyed;
                    ::operator delete(static_cast<void*>(p));
                  }});
}

// The same for shared payloads; the control block is on the heap too.
template <class T>
[[nodiscard]] std::shared_ptr<T> heap_shared_stand_in() {
  using Plain = std::remove_const_t<T>;
  return std::shared_ptr<T>(static_cast<Plain*>(::operator new(kStandInBytes)), [](Plain* p) {
    ++stand_ins_destroyed;
    ::operator delete(static_cast<void*>(p));
  });
}

}  // namespace kv::audio::testing
