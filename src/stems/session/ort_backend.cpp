// The real runtime behind SessionBackend: session builds with the engine's
// fixed settings and single-tensor inference.
#include <sched.h>

#include <algorithm>
#include <thread>

#include "core/log/log.hpp"
#include "core/util/env_text.hpp"
#include "stems/runtime/ort_runtime.hpp"
#include "stems/session/session_backend.hpp"

namespace kv::stems {
namespace {

spdlog::logger& backend_log() { return core::logger(core::LogTarget::Server); }

// Counts the processors this process may run on, not those of the machine: pinned to 4 of 32, it
// returns 4, and the thread count follows. If the mask cannot be read, the library's figure is
// used, which may be 0 for unknown; session_settings handles that case.
unsigned processors_of_process() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::thread::hardware_concurrency();
}

// Releases what a build made on every path out of it.
struct OptionsHold {
    const ort::OrtApi* api = nullptr;
    ort::OrtSessionOptions* options = nullptr;
    ~OptionsHold() {
        // Null when creating the options failed, and then there is nothing to release.
        if (options != nullptr) api->ReleaseSessionOptions(options);
    }
};

// Builds one session: options first, then the GPU provider if wanted, then the session from the
// model file. A failing step ends the build with its error in the outcome, except adding the
// provider, which only costs the GPU. The caller must therefore read gpu_appended to learn what
// the session got, not rely on what it asked for.
BuildOutcome build_with(const OrtRuntime& rt, const GpuProvider& provider, const std::filesystem::path& path,
                        bool use_gpu) {
    const ort::OrtApi& api = *rt.api;
    const SessionSettings settings = current_session_settings();
    BuildOutcome out;
    OptionsHold hold{&api, nullptr};
    auto step = [&](ort::OrtStatus* status) { return status_result(api, status); };
    if (auto st = step(api.CreateSessionOptions(&hold.options)); !st) {
        out.session = std::unexpected(st.error());
        return out;
    }
    if (settings.verbose) {
        if (auto st = step(api.SetSessionLogSeverityLevel(hold.options, ort::kLogVerbose)); !st) {
            out.session = std::unexpected(st.error());
            return out;
        }
    }
    if (use_gpu) {
        // The DirectML provider does not support memory patterns or parallel execution, so both
        // settings must be in place before the session is created.
        if (auto st = step(api.DisableMemPattern(hold.options)); !st) {
            out.session = std::unexpected(st.error());
            return out;
        }
        if (auto st = step(api.SetSessionExecutionMode(hold.options, ort::kExecutionSequential)); !st) {
            out.session = std::unexpected(st.error());
            return out;
        }
        if (auto st = provider.append(api, hold.options); st) {
            out.gpu_appended = true;
        } else {
            // Not an error: gpu_appended stays as it was and the build goes on with the same
            // options, leaving the runtime its CPU provider.
            backend_log().warn("stem GPU provider {} could not be added ({}); the session runs on the CPU",
                               provider.name, st.error().message);
        }
    }
    if (auto st = step(api.SetSessionGraphOptimizationLevel(hold.options, ort::kGraphOptimizationLayout)); !st) {
        out.session = std::unexpected(st.error());
        return out;
    }
    if (auto st = step(api.SetIntraOpNumThreads(hold.options, settings.intra_op_threads)); !st) {
        out.session = std::unexpected(st.error());
        return out;
    }
    ort::OrtSession* session = nullptr;
    if (auto st = step(api.CreateSession(rt.env, path.c_str(), hold.options, &session)); !st) {
        out.session = std::unexpected(st.error());
        return out;
    }
    const ort::OrtApi* api_ptr = rt.api;
    // The deleter carries the function table itself, so the handle can release the session
    // wherever its last owner drops it; the table stays valid because the loader keeps the library
    // open.
    out.session = ModelHandle(session, [api_ptr](void* s) { api_ptr->ReleaseSession(static_cast<ort::OrtSession*>(s)); });
    return out;
}

// Runs one input tensor through the session and copies the one output into `values`. The input
// tensor wraps the caller's samples without copying them, so they must stay alive and unchanged
// until Run returns. If Run fails, `values` keeps its old content.
core::Status run_with(const OrtRuntime& rt, void* session, const TensorInput& input, std::vector<float>& values) {
    const ort::OrtApi& api = *rt.api;
    ort::OrtValue* in = nullptr;
    // The runtime only reads an input tensor; its signature is not const.
    if (auto st = status_result(api, api.CreateTensorWithDataAsOrtValue(
                                         rt.cpu_memory, const_cast<float*>(input.data.data()),
                                         input.data.size() * sizeof(float), input.shape.data(), input.shape.size(),
                                         ort::kTensorElementFloat, &in));
        !st) {
        return std::unexpected(st.error());
    }
    // The C call needs null-terminated names, which these copies guarantee for as long as it runs.
    const std::string input_name(input.input_name);
    const std::string output_name(input.output_name);
    const char* in_names[] = {input_name.c_str()};
    const char* out_names[] = {output_name.c_str()};
    const ort::OrtValue* inputs[] = {in};
    // Null asks the runtime to allocate the output itself; it then belongs to this function, which
    // releases it after the copy.
    ort::OrtValue* out = nullptr;
    auto ran = status_result(api, api.Run(static_cast<ort::OrtSession*>(session), nullptr, in_names, inputs, 1,
                                          out_names, 1, &out));
    // Released before the result is looked at, so success and failure share one path. This frees
    // the tensor object, not the caller's samples.
    api.ReleaseValue(in);
    if (!ran) return std::unexpected(ran.error());
    // Keeps the storage for reuse, and makes sure a failed read below leaves no values of an
    // earlier inference.
    values.clear();
    ort::OrtTensorTypeAndShapeInfo* info = nullptr;
    std::size_t count = 0;
    void* data = nullptr;
    core::Status read = status_result(api, api.GetTensorTypeAndShape(out, &info));
    // Each query runs only if the one before succeeded, and the first error is kept while the
    // releases below still happen. The count is in elements, not bytes, so a shape of 1 x 4 x 2 x
    // 100 gives 800 floats.
    if (read) read = status_result(api, api.GetTensorShapeElementCount(info, &count));
    if (read) read = status_result(api, api.GetTensorMutableData(out, &data));
    if (read && count > 0 && data != nullptr) {
        const auto* first = static_cast<const float*>(data);
        values.assign(first, first + count);
    }
    if (info != nullptr) api.ReleaseTensorTypeAndShapeInfo(info);
    api.ReleaseValue(out);
    return read;
}

}  // namespace

SessionSettings session_settings(std::optional<std::string_view> verbose_env, unsigned reported_processors) noexcept {
    SessionSettings s;
    s.verbose = verbose_env.has_value();
    // At most 8 threads, and 4 when the processor count is unknown: 0 gives 4, 6 gives 6, 32 gives
    // 8.
    s.intra_op_threads = reported_processors == 0 ? 4 : static_cast<int>(std::min(reported_processors, 8U));
    return s;
}

SessionSettings current_session_settings() {
    // Only the variable's presence counts, not its text. It is read again for each session build,
    // so a change applies to the next session.
    const auto verbose = core::env_text("KV_STEM_VERBOSE");
    return session_settings(verbose ? std::optional<std::string_view>(*verbose) : std::nullopt,
                            processors_of_process());
}

GpuProvider directml_provider() {
    GpuProvider p;
    p.name = "directml";
    // The provider has its own function table, fetched by name from the main one. Either a failed
    // lookup or a null table becomes an error, which build_with logs before going on with the CPU.
    p.append = [](const ort::OrtApi& api, ort::OrtSessionOptions* options) -> core::Status {
        const void* table = nullptr;
        if (auto st = status_result(api, api.GetExecutionProviderApi("DML", ort::kApiVersion, &table)); !st) {
            return st;
        }
        if (table == nullptr) return core::fail("the DML provider table is missing");
        const auto* dml = static_cast<const ort::OrtDmlApi*>(table);
        const ort::OrtDmlDeviceOptions device{0, 1};
        return status_result(api, dml->SessionOptionsAppendExecutionProvider_DML2(options, &device));
    };
    p.runtime_name = "DmlExecutionProvider";
    return p;
}

// Asks the library what it was built with, without creating the environment. Every failure answers
// false: a library that cannot be opened is logged only at debug level, while one that opens but
// cannot list its providers earns a warning.
bool runtime_offers(const std::filesystem::path& library, const GpuProvider& provider) {
    if (library.empty()) return false;
    auto api = open_ort_library(library, nullptr);
    if (!api) {
        backend_log().debug("stem GPU provider {}: {}", provider.name, api.error().message);
        return false;
    }
    auto names = available_providers(**api);
    if (!names) {
        backend_log().warn("stem GPU provider {}: the inference runtime's providers could not be listed ({})",
                           provider.name, names.error().message);
        return false;
    }
    return std::find(names->begin(), names->end(), provider.runtime_name) != names->end();
}

// Ties the two operations to the shared runtime. The first call loads the library, so a load
// failure surfaces as the error of that build or run; later calls get the object already loaded.
// The provider is moved into the build function, which then owns it.
SessionBackend ort_session_backend(GpuProvider provider) {
    SessionBackend b;
    b.build = [provider = std::move(provider)](const std::filesystem::path& path, bool use_gpu) {
        auto rt = load_ort_runtime();
        if (!rt) {
            BuildOutcome out;
            out.session = std::unexpected(rt.error());
            return out;
        }
        return build_with(**rt, provider, path, use_gpu);
    };
    b.run = [](void* session, const TensorInput& input, std::vector<float>& output) -> core::Status {
        auto rt = load_ort_runtime();
        if (!rt) return std::unexpected(rt.error());
        return run_with(**rt, session, input, output);
    };
    return b;
}

}  // namespace kv::stems
