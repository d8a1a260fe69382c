// The real runtime, loaded from beside this test binary the way the engine
// loads it from beside its own. Skipped, with the loader's reason, where
// scripts/bootstrap could not install it.
#include "stems/runtime/ort_runtime.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "../fake_runtime.hpp"
#include "onnx_stand_in.hpp"
#include "platform/paths.hpp"
#include "stems/run/segment_run.hpp"
#include "stems/session/session_backend.hpp"

namespace kv::stems {
namespace {

// Expands to plain statements, not a block, because rt must stay visible in the test. GTEST_SKIP
// returns from the function it stands in, so use this in the test body itself and before anything
// that needs the library. rt is the loader's result, hence the double dereference in (*rt)->api.
#define KV_REQUIRE_RUNTIME(rt)                                           \
    auto rt = load_ort_runtime();                                        \
    if (!rt) GTEST_SKIP() << rt.error().message;

// The process id keeps test processes running at once apart. A folder left from before is removed
// first, so a second call with the same name deletes what the first one wrote.
std::filesystem::path runtime_test_dir(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() / ("kv-ort-test-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(InferenceRuntime, VersionStatusesAndTheGpuProviderRequest) {
    KV_REQUIRE_RUNTIME(rt);
    const ort::OrtApi& api = *(*rt)->api;
    EXPECT_EQ((*rt)->version, "1.30.0");
    ort::OrtStatus* st = api.CreateStatus(ort::kInvalidProtobuf, "made here");
    EXPECT_EQ(api.GetErrorCode(st), ort::kInvalidProtobuf);
    EXPECT_EQ(take_status_message(api, st), "made here");
    const void* table = nullptr;
    ort::OrtStatus* dml = api.GetExecutionProviderApi("DML", ort::kApiVersion, &table);
    // In this C API a null status means success, so a refusal has to be non-null before its code
    // can be read.
    ASSERT_NE(dml, nullptr);
    EXPECT_EQ(api.GetErrorCode(dml), ort::kInvalidArgument);
    EXPECT_EQ(take_status_message(api, dml), "Specified provider is not supported.");
    // The table of a newer API than the library knows is refused.
    void* handle = dlopen((platform::executable_path().parent_path() / kRuntimeLibraryName).c_str(), RTLD_NOW);
    ASSERT_NE(handle, nullptr);
    auto* get_base = reinterpret_cast<ort::OrtGetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
    ASSERT_NE(get_base, nullptr);
    EXPECT_EQ(get_base()->GetApi(ort::kApiVersion + 1), nullptr);
    // Opening a library that is already loaded gives back the same copy, so the table must have
    // the same address as the one the loader holds.
    EXPECT_EQ(get_base()->GetApi(ort::kApiVersion), &api);
}

// The CPU library knows the CPU provider and not the Windows GPU one, so
// the engine's GPU provider is not offered; a provider it does list is.
TEST(InferenceRuntime, TheCpuLibraryDoesNotOfferTheGpuProvider) {
    KV_REQUIRE_RUNTIME(rt);
    const auto names = available_providers(*(*rt)->api);
    ASSERT_TRUE(names.has_value()) << names.error().message;
    EXPECT_NE(std::find(names->begin(), names->end(), "CPUExecutionProvider"), names->end());
    EXPECT_EQ(std::find(names->begin(), names->end(), "DmlExecutionProvider"), names->end());
    const GpuProvider dml = directml_provider();
    EXPECT_EQ(dml.runtime_name, "DmlExecutionProvider");
    EXPECT_FALSE(runtime_offers(runtime_library_path(), dml));
    // Only the runtime name differs from the real provider, so that name alone decides whether it
    // is offered.
    GpuProvider listed = dml;
    listed.runtime_name = "CPUExecutionProvider";
    EXPECT_TRUE(runtime_offers(runtime_library_path(), listed));
    // A library that cannot be opened, or an empty path, means "not offered" rather than an error.
    EXPECT_FALSE(runtime_offers("/nonexistent/libonnxruntime.so.1", listed));
    EXPECT_FALSE(runtime_offers({}, listed));
}

// Needs no installed runtime, so it does not skip. Only the start of the message is compared,
// because the rest can differ between systems.
TEST(InferenceRuntime, AMissingLibraryIsReportedAsUnavailable) {
    const auto missing = open_ort_library("/nonexistent/libonnxruntime.so.1", nullptr);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message.rfind("inference runtime not available: ", 0), 0U) << missing.error().message;
}

// The stand-in model through the real runtime and the segment run, against
// a float64 loop written from the run's rules.
TEST(InferenceRuntime, TheStandInModelRunsAndMatchesAFloat64Loop) {
    KV_REQUIRE_RUNTIME(rt);
    const auto dir = runtime_test_dir("stand-in");
    const auto path = dir / "tiny_fp32.onnx";
    kv::test::write_stand_in_model(path, kv::test::stand_in_model(kv::test::four_stand_in_stems()));
    auto store = test::temp_verdict_store("runtime-stand-in");
    SessionCache cache(ort_session_backend(directml_provider()), *store);
    auto session = get_or_load_stem_session(cache, "tiny", path);
    ASSERT_TRUE(session.has_value()) << session.error().message;
    // The CPU library does not list the engine's GPU provider, so the session must have been built
    // for the CPU.
    EXPECT_FALSE((*session)->on_gpu.load());

    StemModel model = single_base_model(*session, {"drums", "bass", "other", "vocals"});
    // A short segment makes 2300 frames span several overlapping segments: at overlap 0.5 the step
    // is 500, and the last segment of the unshifted pass holds only 2300 − 2000 = 300 frames.
    model.segment = 1000;
    const std::uint64_t n = 2300, p = model.segment;
    std::vector<float> signal(2 * n);
    for (std::uint64_t f = 0; f < n; ++f) {
        signal[2 * f] = static_cast<float>(std::sin(0.01 * static_cast<double>(f)));
        signal[2 * f + 1] = static_cast<float>(std::cos(0.003 * static_cast<double>(f)));
    }
    const ResolvedStemOptions options{3, 0.5F, true, {}};
    std::atomic<bool> cancel{false};
    int steps = 0;
    auto out = run_segment_model(cache, model, signal, n, options, cancel, [&] { ++steps; });
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(static_cast<std::uint64_t>(steps), segment_unit_count(n, p, options));

    // The same run in double precision.
    const auto stems = kv::test::four_stand_in_stems();
    const std::uint64_t step = segment_step(options.overlap, p);
    const std::uint64_t h = (p + 1) / 2;
    std::vector<std::vector<double>> sum(stems.size(), std::vector<double>(2 * n, 0.0));
    std::vector<double> weights(n, 0.0);
    for (const std::uint64_t s : shift_offsets(options.shifts)) {
        // A shifted pass puts s silent frames before the signal, so it is longer by s.
        const std::uint64_t length = n + s;
        // Centring applies only when the whole pass is shorter than a segment. The min keeps the
        // unsigned subtraction from wrapping; here each pass has at least 2300 frames against
        // 1000, so pad is 0.
        const std::uint64_t pad = (p - std::min(p, length)) / 2;
        for (std::uint64_t t = 0; t < length; t += step) {
            const std::uint64_t c = std::min(p, length - t);
            // Starts past the silent lead, which belongs to no signal frame. With s = 7350 and t =
            // 7000, q begins at 350 and f at 0; without this bound t + q - s would wrap. If the
            // lead fills the segment, the loop does not run.
            for (std::uint64_t q = (s > t ? s - t : 0); q < c; ++q) {
                const std::uint64_t f = t + q - s;
                // The weight follows q, counted from the start of the content and not from the
                // padding. With p = 1000 and h = 500 it rises from 1/500 at q = 0 to 1 at q = 499
                // and 500, then falls to 1/500.
                const double w = static_cast<double>(q < h ? q + 1 : p - q) / static_cast<double>(h);
                for (std::size_t j = 0; j < stems.size(); ++j) {
                    for (int ch = 0; ch < 2; ++ch) {
                        // 2 * f + 1 - ch is the opposite channel's value in the same frame: ch 0
                        // reads the right one, ch 1 the left.
                        const double own = signal[2 * f + ch], other = signal[2 * f + 1 - ch];
                        sum[j][2 * f + ch] += kv::test::stand_in_value(stems[j], ch, own, other, pad + q, p) * w;
                    }
                }
                // Added once per frame, outside the stem and channel loops, because all of them
                // share the same weight. That is why the comparison below divides by weights[k /
                // 2]. The pass with offset 0 covers every frame, so no weight is 0.
                weights[f] += w;
            }
        }
    }
    for (std::size_t j = 0; j < stems.size(); ++j) {
        for (std::uint64_t k = 0; k < 2 * n; ++k) {
            ASSERT_NEAR((*out)[j][k], sum[j][k] / weights[k / 2], 1e-5) << "stem " << j << " value " << k;
        }
    }
}

// A provider that appends (nothing, here) counts its session as a GPU
// session: the first successful inference records "working".
TEST(InferenceRuntime, AnAppendedProviderMakesAGpuSessionWhoseSuccessIsRecorded) {
    KV_REQUIRE_RUNTIME(rt);
    const auto dir = runtime_test_dir("provider");
    const auto path = dir / "m_fp32.onnx";
    kv::test::write_stand_in_model(path, kv::test::stand_in_model(kv::test::four_stand_in_stems()));
    auto store = test::temp_verdict_store("runtime-provider");
    // The CPU library does not list this runtime name, yet the session counts as a GPU one: a
    // successful append is what decides.
    GpuProvider appends{"directml", [](const ort::OrtApi&, ort::OrtSessionOptions*) { return core::Status{}; },
                        "DmlExecutionProvider"};
    SessionCache cache(ort_session_backend(appends), *store);
    auto session = get_or_load_stem_session(cache, "m", path);
    ASSERT_TRUE(session.has_value()) << session.error().message;
    EXPECT_TRUE((*session)->on_gpu.load());
    StemModel model = single_base_model(*session, {"drums", "bass", "other", "vocals"});
    model.segment = 64;
    const std::vector<float> signal(2 * 10, 0.5F);
    std::atomic<bool> cancel{false};
    // The verdict is read only after this run, since it is a finished inference that records it.
    // Ten frames in a segment of 64 also take the padded path.
    ASSERT_TRUE(run_segment_model(cache, model, signal, 10, ResolvedStemOptions{1, 0.5F, true, {}}, cancel, [] {}));
    EXPECT_EQ(remembered_verdict_status(*store), "working");

    // A file that is not a model fails on the GPU, is refused, then fails
    // on the CPU too; nothing is cached.
    std::ofstream(dir / "bad_fp32.onnx") << "not a model";
    auto bad = get_or_load_stem_session(cache, "bad", dir / "bad_fp32.onnx");
    ASSERT_FALSE(bad.has_value());
    // The failed GPU build replaces the "working" recorded above, even though the CPU build failed
    // as well. The detail names the stage, here the build and not a run.
    EXPECT_EQ(remembered_verdict_status(*store), "refused");
    EXPECT_EQ(store->remembered->detail.rfind("session build: ", 0), 0U);
    EXPECT_EQ(cache.sessions.count("bad"), 0U);
}

}  // namespace
}  // namespace kv::stems

#undef KV_REQUIRE_RUNTIME
