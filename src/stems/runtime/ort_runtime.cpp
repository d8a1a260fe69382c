/*
 * Finds the inference library beside the executable, opens it, checks that it offers the API
 * version asked for and builds the process's environment on top. The public loader does this under
 * a lock and keeps the first success; the library can also be opened alone, without an
 * environment, to list its providers. Failures reported by the library's C functions arrive as
 * status objects, which the two status helpers turn into the engine's errors and release.
 */
#include "stems/runtime/ort_runtime.hpp"

#include <dlfcn.h>

#include <mutex>

#include "core/log/log.hpp"
#include "platform/paths.hpp"

namespace kv::stems {
namespace {

spdlog::logger& runtime_log() { return core::logger(core::LogTarget::Server); }

// The runtime's own lines, at the engine's nearest level: its INFO lines are
// chatty, so they go to DEBUG.
void ort_log_line(void* /*param*/, int severity, const char* category, const char* /*logid*/,
                  const char* /*code_location*/, const char* message) {
    spdlog::level::level_enum level = spdlog::level::debug;
    switch (severity) {
        case ort::kLogVerbose: level = spdlog::level::trace; break;
        case ort::kLogInfo: level = spdlog::level::debug; break;
        case ort::kLogWarning: level = spdlog::level::warn; break;
        case ort::kLogError: level = spdlog::level::err; break;
        // Fatal lines land here, and so does any severity value the runtime might add.
        default: level = spdlog::level::critical; break;
    }
    runtime_log().log(level, "onnxruntime [{}]: {}", category != nullptr ? category : "",
                      message != nullptr ? message : "");
}

core::Result<OrtRuntime> create_runtime() {
    const std::filesystem::path library = runtime_library_path();
    if (library.empty()) {
        return core::fail("inference runtime not available: the executable's folder is unknown");
    }
    OrtRuntime rt;
    auto api = open_ort_library(library, &rt.version);
    if (!api) return std::unexpected(api.error());
    rt.api = *api;
    // Warning is the environment's default threshold; a session can set its own level through its
    // options.
    if (auto st = status_result(*rt.api, rt.api->CreateEnvWithCustomLogger(&ort_log_line, nullptr, ort::kLogWarning,
                                                                            "kv-stems", &rt.env));
        !st) {
        return core::fail("inference runtime not available: " + st.error().message);
    }
    if (auto st = status_result(
            *rt.api, rt.api->CreateCpuMemoryInfo(ort::kDeviceAllocator, ort::kMemTypeDefault, &rt.cpu_memory));
        !st) {
        // OrtRuntime has no destructor, so the environment made a step earlier must be released by
        // hand on this path.
        rt.api->ReleaseEnv(rt.env);
        return core::fail("inference runtime not available: " + st.error().message);
    }
    runtime_log().info("inference runtime {} loaded", rt.version);
    return rt;
}

}  // namespace

std::string take_status_message(const ort::OrtApi& api, ort::OrtStatus* status) {
    if (status == nullptr) return {};
    // The text belongs to the status, so it is copied before the status is released.
    const char* text = api.GetErrorMessage(status);
    std::string message = text != nullptr ? text : "";
    api.ReleaseStatus(status);
    return message;
}

core::Status status_result(const ort::OrtApi& api, ort::OrtStatus* status) {
    if (status == nullptr) return {};
    return core::fail(take_status_message(api, status));
}

std::filesystem::path runtime_library_path() {
    const std::filesystem::path exe = platform::executable_path();
    // An empty result is the signal for an unknown folder; the loader turns it into an error
    // instead of trying a bare file name, which dlopen would search for in the system's library
    // paths.
    if (exe.empty() || !exe.has_parent_path()) return {};
    return exe.parent_path() / kRuntimeLibraryName;
}

core::Result<std::vector<std::string>> available_providers(const ort::OrtApi& api) {
    char** names = nullptr;
    int length = 0;
    if (auto st = status_result(api, api.GetAvailableProviders(&names, &length)); !st) {
        return std::unexpected(st.error());
    }
    std::vector<std::string> out;
    for (int i = 0; i < length; ++i) {
        // The names are copied because the array and its strings go back to the runtime below.
        if (names[i] != nullptr) out.emplace_back(names[i]);
    }
    // Releasing the list never fails.
    if (ort::OrtStatus* st = api.ReleaseAvailableProviders(names, length); st != nullptr) api.ReleaseStatus(st);
    return out;
}

core::Result<const ort::OrtApi*> open_ort_library(const std::filesystem::path& path, std::string* version) {
    // The library stays loaded for the life of the process: sessions and the
    // environment are never released before exit.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return core::fail(std::string("inference runtime not available: ") + (why != nullptr ? why : path.string()));
    }
    auto* get_base = reinterpret_cast<ort::OrtGetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
    if (get_base == nullptr) {
        // Gives back the reference dlopen took, so a failed attempt does not keep the wrong
        // library loaded.
        dlclose(handle);
        return core::fail("inference runtime not available: " + path.string() + " has no OrtGetApiBase");
    }
    const ort::OrtApiBase* base = get_base();
    // GetApi returns null when the library is too old for the requested version.
    const ort::OrtApi* api = base != nullptr ? base->GetApi(ort::kApiVersion) : nullptr;
    if (api == nullptr) {
        const char* v = base != nullptr ? base->GetVersionString() : nullptr;
        dlclose(handle);
        return core::fail("inference runtime not available: version " + std::string(v != nullptr ? v : "?") +
                          " does not offer API version " + std::to_string(ort::kApiVersion));
    }
    if (version != nullptr) {
        const char* v = base->GetVersionString();
        *version = v != nullptr ? v : "";
    }
    // The handle is not kept or closed: the table lies inside the library, and closing it would
    // leave the pointer dangling.
    return api;
}

core::Result<const OrtRuntime*> load_ort_runtime() {
    static std::mutex mutex;
    static const OrtRuntime* loaded = nullptr;  // never released: lives until exit
    // Held through the whole load, so two threads that both ask first cannot create two
    // environments; the second waits and gets the first one's object.
    const std::lock_guard lock(mutex);
    if (loaded != nullptr) return loaded;
    auto rt = create_runtime();
    if (!rt) return std::unexpected(rt.error());
    // The copy shares the same raw pointers as the local object, which releases nothing when it
    // goes out of scope.
    loaded = new OrtRuntime(*rt);
    return loaded;
}

}  // namespace kv::stems
