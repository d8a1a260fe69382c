// Model sessions: the models folder, and the process-wide cache that turns a
// model file into a ready session once per key and keeps it until exit.
// A miss builds with the GPU provider first; when that build fails the GPU
// is recorded as refused and the session is built again on the CPU. A build
// whose GPU provider could not be appended is a CPU session and records
// nothing: no GPU ran, so there is nothing to judge.
//
// Lock order: the cache's mutex (held for a whole lookup, builds included),
// then the verdict's. A run takes a session's lock around each inference
// and never asks the cache while holding it.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.hpp"
#include "stems/session/session_backend.hpp"
#include "stems/verdict/gpu_verdict.hpp"

namespace kv::stems {

struct StemSession {
    std::filesystem::path path;  // the model file, for a CPU rebuild
    std::mutex lock;             // held around each inference and a rebuild
    ModelHandle session;         // guarded by lock
    std::atomic<bool> on_gpu{false};
};

using SharedStemSession = std::shared_ptr<StemSession>;

struct SessionCache {
    SessionCache(SessionBackend backend, GpuVerdictStore& verdict);

    SessionBackend backend;
    GpuVerdictStore& verdict;  // also names the GPU provider in log lines
    std::mutex mutex;
    std::map<std::string, SharedStemSession> sessions;  // guarded by mutex; only ever grows
};

// The process's cache: the real runtime with the Windows GPU provider, and
// the process's verdict store.
[[nodiscard]] SessionCache& process_session_cache();

// Whether the runtime beside the executable offers the process's GPU
// provider. Decided on the first call (which opens the runtime's library;
// concurrent first callers wait for it) and kept for the life of the
// process: the library is never replaced while the engine runs.
[[nodiscard]] bool process_gpu_provider_offered();

// The models folder: KV_STEM_MODELS_DIR's value as given (an empty value is
// the working folder), else "models" beside the executable, else
// "./models". `env` is the variable's value (nullopt when unset or not
// valid UTF-8), `executable` the running executable's path (empty when
// unknown).
[[nodiscard]] std::filesystem::path stem_models_dir(std::optional<std::string_view> env,
                                                    const std::filesystem::path& executable);
// The same for this process.
[[nodiscard]] std::filesystem::path stem_models_dir();

// The cached session of `key`, or a new one built from `model_path` (a path
// given now for a cached key is not looked at). Errors: "stem model not
// found: {path} (…)" when the file's metadata cannot be read, or the
// runtime's message; nothing is cached on failure.
[[nodiscard]] core::Result<SharedStemSession> get_or_load_stem_session(SessionCache& cache, std::string_view key,
                                                                      const std::filesystem::path& model_path);

}  // namespace kv::stems
