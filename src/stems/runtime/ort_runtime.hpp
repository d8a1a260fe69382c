// The inference runtime, loaded on demand: the shared library is opened from
// the executable's own folder at the first model session, so the engine
// starts (and does everything else) without it. One environment per process,
// with the runtime's own log routed into the engine's logger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.hpp"
#include "stems/runtime/ort_api.hpp"

namespace kv::stems {

// The library's file name, looked for beside the executable only.
inline constexpr std::string_view kRuntimeLibraryName = "libonnxruntime.so.1";

struct OrtRuntime {
    const ort::OrtApi* api = nullptr;
    std::string version;                   // GetVersionString
    ort::OrtEnv* env = nullptr;            // the process's environment
    ort::OrtMemoryInfo* cpu_memory = nullptr;  // where input tensors live
};

// The runtime, loaded once; later calls return the same object. A failure
// is not remembered, so a library installed later is found by the next call.
// The error reads "inference runtime not available: {reason}". Any
// non-real-time thread.
[[nodiscard]] core::Result<const OrtRuntime*> load_ort_runtime();

// Where the library is looked for: beside the running executable; empty
// when the executable's folder is unknown.
[[nodiscard]] std::filesystem::path runtime_library_path();

// The names of the execution providers the library was built with (for
// example "CPUExecutionProvider"). A provider listed may still fail to be
// added to a session; one not listed never can be. Any non-real-time thread.
[[nodiscard]] core::Result<std::vector<std::string>> available_providers(const ort::OrtApi& api);

// Opens the library at `path` and asks for the table version we use; the
// environment is not created. For the loader and the tests of the loading
// rules.
[[nodiscard]] core::Result<const ort::OrtApi*> open_ort_library(const std::filesystem::path& path,
                                                                std::string* version);

// Takes a status's message and releases it; an empty message for a null
// (successful) status.
[[nodiscard]] std::string take_status_message(const ort::OrtApi& api, ort::OrtStatus* status);

// A status turned into our error (null: success). Releases the status.
[[nodiscard]] core::Status status_result(const ort::OrtApi& api, ort::OrtStatus* status);

}  // namespace kv::stems
