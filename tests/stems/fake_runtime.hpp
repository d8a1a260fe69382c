// A runtime for the session and run tests: counts builds, fails them or
// inference on demand, and answers inference with a function of the input.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stems/session/session_backend.hpp"
#include "stems/verdict/gpu_verdict.hpp"

namespace kv::stems::test {

struct FakeRuntime {
    std::atomic<int> gpu_builds{0};
    std::atomic<int> cpu_builds{0};
    std::atomic<int> runs{0};
    bool gpu_appends = true;         // the GPU provider can be appended
    bool gpu_build_fails = false;    // a build with the provider fails
    bool cpu_build_fails = false;
    std::atomic<int> gpu_run_failures{0};  // GPU-built sessions fail this many runs
    std::atomic<int> cpu_run_failures{0};
    // The output of one inference; default: the input itself.
    std::function<std::vector<float>(const TensorInput&)> answer;
};

// A session of the fake: remembers whether it was built with the provider.
struct FakeSession {
    bool gpu = false;
};

[[nodiscard]] inline SessionBackend fake_backend(std::shared_ptr<FakeRuntime> rt) {
    SessionBackend b;
    b.build = [rt](const std::filesystem::path&, bool use_gpu) {
        BuildOutcome out;
        const bool gpu = use_gpu && rt->gpu_appends;
        out.gpu_appended = gpu;
        (gpu ? rt->gpu_builds : rt->cpu_builds).fetch_add(1);
        if ((gpu && rt->gpu_build_fails) || (!gpu && rt->cpu_build_fails)) {
            out.session = core::fail(gpu ? "gpu build failed" : "cpu build failed");
            return out;
        }
        out.session = ModelHandle(std::make_shared<FakeSession>(FakeSession{gpu}));
        return out;
    };
    b.run = [rt](void* session, const TensorInput& input, std::vector<float>& output) -> core::Status {
        rt->runs.fetch_add(1);
        const bool gpu = static_cast<FakeSession*>(session)->gpu;
        auto& failures = gpu ? rt->gpu_run_failures : rt->cpu_run_failures;
        if (failures.load() > 0) {
            failures.fetch_sub(1);
            return core::fail(gpu ? "gpu run failed" : "cpu run failed");
        }
        if (rt->answer) {
            output = rt->answer(input);
        } else {
            output.assign(input.data.begin(), input.data.end());
        }
        return {};
    };
    return b;
}

// A verdict store in a folder of its own.
[[nodiscard]] inline std::unique_ptr<GpuVerdictStore> temp_verdict_store(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() / ("kv-stems-test-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return std::make_unique<GpuVerdictStore>([dir] { return dir / kVerdictFileName; });
}

}  // namespace kv::stems::test
