// What the plug-in call tests share: the test plug-ins' paths, a wait for a
// condition with a generous limit, and a call that blocks inside the "plug-in"
// until the test releases it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "test_plugin_dirs.hpp"

namespace kv::audio::testing {

// The built test plug-in `kv-test-<name>.clap`.
inline std::string fixture(const char* name) {
  return std::string(KV_TEST_CLAP_DIR) + "/kv-test-" + name + ".clap";
}

// True once `condition` holds; false when `limit` passed first.
inline bool eventually(auto condition, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Blocker {
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
};
// Blocks until released; gives up after 30 s, so that a test that fails
// ends instead of hanging.
inline void block_call(void* context) noexcept {
  auto* b = static_cast<Blocker*>(context);
  b->calls.fetch_add(1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!b->release.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kv::audio::testing
