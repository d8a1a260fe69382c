/*
 * Turns a key and a model file into a shared, ready session, trying the GPU first. A lookup holds
 * the cache's mutex from the search to the insert, so of two callers asking for one key the second
 * waits and finds the first one's session. On a miss the build's outcome decides the path: keep
 * the session, return the error, or record a refusal in the verdict store and build once more
 * without the GPU.
 */
#include "stems/session/stem_session.hpp"

#include <system_error>

#include "core/log/log.hpp"
#include "core/util/env_text.hpp"
#include "platform/paths.hpp"
#include "stems/runtime/ort_runtime.hpp"

namespace kv::stems {
namespace {

spdlog::logger& session_log() { return core::logger(core::LogTarget::Server); }

}  // namespace

// The store is held by reference and must outlive the cache; process_session_cache meets this with
// a store that is never destroyed.
SessionCache::SessionCache(SessionBackend b, GpuVerdictStore& v) : backend(std::move(b)), verdict(v) {}

SessionCache& process_session_cache() {
    // Never destroyed: sessions live until the process exits.
    static auto* cache = new SessionCache(ort_session_backend(directml_provider()), process_gpu_verdict());
    return *cache;
}

bool process_gpu_provider_offered() {
    static const bool offered = [] {
        const GpuProvider provider = directml_provider();
        const bool yes = runtime_offers(runtime_library_path(), provider);
        session_log().info("stem GPU provider {} {} by the inference runtime", provider.name,
                           yes ? "offered" : "not offered");
        return yes;
    }();
    return offered;
}

std::filesystem::path stem_models_dir(std::optional<std::string_view> env, const std::filesystem::path& executable) {
    if (env.has_value()) return std::filesystem::path(std::string(*env));
    // A bare file name has no folder to sit beside: "engine" gives "./models", while
    // "/opt/kv/engine" gives "/opt/kv/models".
    if (executable.empty() || !executable.has_parent_path()) return std::filesystem::path(".") / "models";
    return executable.parent_path() / "models";
}

std::filesystem::path stem_models_dir() {
    const auto env = core::env_text("KV_STEM_MODELS_DIR");
    return stem_models_dir(env ? std::optional<std::string_view>(*env) : std::nullopt, platform::executable_path());
}

core::Result<SharedStemSession> get_or_load_stem_session(SessionCache& cache, std::string_view key,
                                                        const std::filesystem::path& model_path) {
    const std::lock_guard lock(cache.mutex);
    if (auto it = cache.sessions.find(std::string(key)); it != cache.sessions.end()) return it->second;
    std::error_code ec;
    (void)std::filesystem::status(model_path, ec);
    if (ec || !std::filesystem::exists(model_path, ec)) {
        return core::fail("stem model not found: " + model_path.string() +
                          " (export it with scripts/stem-separation/export_demucs_onnx.py)");
    }
    const std::string& gpu = cache.verdict.provider;
    BuildOutcome first = cache.backend.build(model_path, true);
    ModelHandle session;
    bool on_gpu = false;
    if (first.session) {
        session = std::move(*first.session);
        on_gpu = first.gpu_appended;
        if (on_gpu) {
            session_log().info("stem session: {} execution provider active", gpu);
        } else {
            session_log().info("stem session: CPU execution provider");
        }
    } else if (!first.gpu_appended) {
        // No GPU took part: this was the CPU build, and its error stands.
        return std::unexpected(first.session.error());
    } else {
        const std::string why = first.session.error().message;
        session_log().warn("stem GPU EP unavailable ({}); falling back to CPU", why);
        // Recorded before the CPU build, so the refusal stands even if that build fails too. The
        // prefix takes 15 of the 300 characters the verdict keeps, which leaves 285 for the
        // runtime's message. The cache's mutex is still held here, so the verdict code must never
        // call back into the cache.
        mark_gpu_refused(cache.verdict, "session build: " + why);
        BuildOutcome cpu = cache.backend.build(model_path, false);
        if (!cpu.session) return std::unexpected(cpu.session.error());
        session = std::move(*cpu.session);
        session_log().info("stem session: CPU execution provider");
    }
    auto record = std::make_shared<StemSession>();
    record->path = model_path;
    record->session = std::move(session);
    record->on_gpu.store(on_gpu);
    // The key is still absent, because the mutex has been held since the search. Every failure has
    // returned by now, so a later call for the same key tries again.
    cache.sessions.emplace(std::string(key), record);
    return record;
}

}  // namespace kv::stems
