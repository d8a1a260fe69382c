// What the session cache and the runs need of an inference runtime: build a
// session from a model file (with or without the GPU provider) and run it on
// one float tensor. The real runtime sits behind it in production; tests put
// a runtime of their own there to count builds and force failures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.hpp"
#include "stems/runtime/ort_api.hpp"

namespace kv::stems {

// A built session as its runtime holds it; released with the last owner.
using ModelHandle = std::shared_ptr<void>;

struct BuildOutcome {
    core::Result<ModelHandle> session = core::fail("not built");
    // Whether the GPU provider was appended to the session's options. A
    // build whose provider could not be appended is a CPU build.
    bool gpu_appended = false;
};

// One inference: a single float input tensor and the one output read back.
struct TensorInput {
    std::string_view input_name;
    std::span<const std::int64_t> shape;
    std::span<const float> data;
    std::string_view output_name;
};

struct SessionBackend {
    std::function<BuildOutcome(const std::filesystem::path& model_path, bool use_gpu)> build;
    // The output's values as a flat list, written into `output`, whose
    // storage the caller reuses from call to call.
    std::function<core::Status(void* session, const TensorInput& input, std::vector<float>& output)> run;
};

// The settings every session is built with.
struct SessionSettings {
    bool verbose = false;      // the runtime logs everything for the session
    int intra_op_threads = 4;  // the processors reported, at most 8; 4 when unknown
};

// From KV_STEM_VERBOSE's value (any value, even "0" or empty, turns verbose
// logging on) and the number of processors the system reports (0: unknown).
[[nodiscard]] SessionSettings session_settings(std::optional<std::string_view> verbose_env,
                                               unsigned reported_processors) noexcept;

// The same from this process's environment and processors.
[[nodiscard]] SessionSettings current_session_settings();

// The GPU execution provider: appends itself to a session's options, or says
// why it cannot.
struct GpuProvider {
    std::string name;  // as logged and as the verdict records it
    std::function<core::Status(const ort::OrtApi& api, ort::OrtSessionOptions* options)> append;
    // The name the runtime lists it under among its available providers.
    std::string runtime_name;
};

// The Windows GPU provider, requested through the runtime's provider table
// with default performance preference and GPU devices only. The CPU package
// does not list it and answers the request with an error, so on this
// platform it never appends.
[[nodiscard]] GpuProvider directml_provider();

// Whether the runtime library at `library` lists the provider among the
// ones it was built with; false when the library cannot be opened or its
// list read. Opens the library (which then stays loaded, as the runtime
// does) without creating the runtime's environment: a few tens of
// milliseconds the first time. Any non-real-time thread.
[[nodiscard]] bool runtime_offers(const std::filesystem::path& library, const GpuProvider& provider);

// The real runtime (loaded on first use) with the given GPU provider.
[[nodiscard]] SessionBackend ort_session_backend(GpuProvider provider);

}  // namespace kv::stems
