// Owned<T>: a unique owning pointer whose deleter is chosen where the object
// is made (make_owned), so that records which only carry an object (engine
// commands, retired objects) can be declared, moved and destroyed with T
// still incomplete. Heavy payload headers then stay out of the command
// header that half the engine includes.
#pragma once

#include <memory>
#include <utility>

namespace kv::core {

template <class T>
struct OwnedDeleter {
  void (*destroy)(T*) noexcept = nullptr;
  void operator()(T* p) const noexcept { destroy(p); }
};

template <class T>
using Owned = std::unique_ptr<T, OwnedDeleter<T>>;

// Allocates; call off the audio thread.
template <class T, class... Args>
[[nodiscard]] Owned<T> make_owned(Args&&... args) {
  return Owned<T>(new T(std::forward<Args>(args)...),
                  OwnedDeleter<T>{[](T* p) noexcept { delete p; }});
}

}  // namespace kv::core
