/*
 * Drives the stem session cache through a fake runtime that counts GPU and CPU builds and can be
 * told to fail them. The cache tests load sessions by key and path with get_or_load_stem_session,
 * then compare the build counters with the GPU verdict that the load left in the store. The
 * inference tests pass a loaded session on to infer_with_gpu_fallback, which can move that same
 * session to the CPU while callers hold it. Two further tests check plain functions that choose
 * the thread count, the logging level and the models folder.
 */
#include "stems/session/stem_session.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../fake_runtime.hpp"
#include "stems/run/segment_run.hpp"

namespace kv::stems {
namespace {

using test::FakeRuntime;

// Members are initialised in the order they are declared, and both cache and dir read *store, so
// store has to stay above them. Loads through the cache also record verdicts in that store, so it
// must outlive the cache; destruction in reverse order ensures this.
struct CacheRig {
    explicit CacheRig(const std::string& name)
        : rt(std::make_shared<FakeRuntime>()),
          store(test::temp_verdict_store(name)),
          cache(test::fake_backend(rt), *store),
          dir(store->file_path().parent_path()) {}

    // A load refuses a path with no file behind it, so tests create one here. The text is no real
    // model and serves only because the runtime is fake. The temporary stream is destroyed at the
    // end of its statement, so the file is closed before the path is returned.
    std::filesystem::path model(const std::string& file) {
        const auto path = dir / file;
        std::ofstream(path) << "model";
        return path;
    }

    std::shared_ptr<FakeRuntime> rt;
    std::unique_ptr<GpuVerdictStore> store;
    SessionCache cache;
    std::filesystem::path dir;
};

TEST(StemSessionCache, OneBuildPerKeyEvenFromTwoThreads) {
    CacheRig rig("one-build");
    const auto path = rig.model("a.onnx");
    SharedStemSession first, second;
    // Each thread assigns its own variable, so the cache is the only thing they contend for. Both
    // results are read after the joins, which makes the plain assignments visible here.
    std::thread t1([&] { first = *get_or_load_stem_session(rig.cache, "a", path); });
    std::thread t2([&] { second = *get_or_load_stem_session(rig.cache, "a", path); });
    t1.join();
    t2.join();
    EXPECT_EQ(first, second);
    // The two counters are added so that a duplicate build shows up whichever provider it used.
    EXPECT_EQ(rig.rt->gpu_builds.load() + rig.rt->cpu_builds.load(), 1);
    EXPECT_TRUE(first->on_gpu.load());
    EXPECT_EQ(first->path, path);
}

TEST(StemSessionCache, ADifferentPathUnderACachedKeyIsIgnored) {
    CacheRig rig("other-path");
    const auto a = rig.model("a.onnx");
    const auto first = get_or_load_stem_session(rig.cache, "k", a);
    ASSERT_TRUE(first.has_value());
    // This file is never created, so the call could not succeed if a hit looked at the path again.
    // The session keeps the path of the load that built it.
    const auto again = get_or_load_stem_session(rig.cache, "k", rig.dir / "nowhere.onnx");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
    EXPECT_EQ((*again)->path, a);
    EXPECT_EQ(rig.rt->gpu_builds.load(), 1);
}

TEST(StemSessionCache, AMissingFileCachesNothingThenLoadsOnceItExists) {
    CacheRig rig("missing");
    const auto path = rig.dir / "late_fp32.onnx";
    const auto missing = get_or_load_stem_session(rig.cache, "late", path);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "stem model not found: " + path.string() + " (export it with scripts/stem-separation/export_demucs_onnx.py)");
    // The missing file is noticed before either provider is asked to build.
    EXPECT_EQ(rig.rt->gpu_builds.load() + rig.rt->cpu_builds.load(), 0);
    // The same key is used again after the file appears; had the failure been cached under "late",
    // this load would still fail.
    rig.model("late_fp32.onnx");
    EXPECT_TRUE(get_or_load_stem_session(rig.cache, "late", path).has_value());
}

TEST(StemSessionCache, AFailedGpuBuildFallsBackToTheCpuAndRefusesTheGpu) {
    CacheRig rig("gpu-build-fails");
    rig.rt->gpu_build_fails = true;
    const auto s = get_or_load_stem_session(rig.cache, "m", rig.model("m.onnx"));
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE((*s)->on_gpu.load());
    EXPECT_EQ(rig.rt->cpu_builds.load(), 1);
    EXPECT_EQ(remembered_verdict_status(*rig.store), "refused");
    // The generation starts at 0 and goes up by one for each recorded change of status, so the
    // first refusal gives 1.
    EXPECT_EQ(gpu_verdict_generation(*rig.store), 1U);
    // The detail is the stage, "session build: ", followed by the runtime's own message.
    EXPECT_EQ(rig.store->remembered->detail, "session build: gpu build failed");
    // A second miss tries the GPU again but writes nothing new.
    ASSERT_TRUE(get_or_load_stem_session(rig.cache, "m2", rig.model("m2.onnx")).has_value());
    // A remembered refusal does not stop the cache from trying the GPU for a new key, hence two
    // GPU builds. The status is already "refused", so the generation stays at 1.
    EXPECT_EQ(rig.rt->gpu_builds.load(), 2);
    EXPECT_EQ(gpu_verdict_generation(*rig.store), 1U);
}

TEST(StemSessionCache, BothBuildsFailingReturnTheCpuError) {
    CacheRig rig("both-fail");
    rig.rt->gpu_build_fails = true;
    rig.rt->cpu_build_fails = true;
    const auto s = get_or_load_stem_session(rig.cache, "m", rig.model("m.onnx"));
    ASSERT_FALSE(s.has_value());
    // The caller sees the error of the last attempt, the CPU one; the GPU failure survives only as
    // the verdict.
    EXPECT_EQ(s.error().message, "cpu build failed");
    // No entry is left under the key, so a later call starts a new build instead of finding an
    // empty session.
    EXPECT_TRUE(rig.cache.sessions.empty());
    EXPECT_EQ(remembered_verdict_status(*rig.store), "refused");
}

// Without a GPU provider nothing GPU ran: the build is the CPU session, and
// no verdict is recorded either way.
TEST(StemSessionCache, WithoutAGpuProviderTheSessionIsACpuSessionAndNothingIsJudged) {
    CacheRig rig("no-provider");
    rig.rt->gpu_appends = false;
    const auto s = get_or_load_stem_session(rig.cache, "m", rig.model("m.onnx"));
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE((*s)->on_gpu.load());
    EXPECT_EQ(rig.rt->cpu_builds.load(), 1);
    // The switch is set after the first session exists, so only the second key meets a failing CPU
    // build. One build per key makes 2; a fallback from CPU to CPU would make 3.
    rig.rt->cpu_build_fails = true;
    const auto bad = get_or_load_stem_session(rig.cache, "bad", rig.model("bad.onnx"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "cpu build failed");
    EXPECT_EQ(rig.rt->cpu_builds.load(), 2);  // not tried twice
    EXPECT_EQ(remembered_verdict_status(*rig.store), std::nullopt);
    EXPECT_EQ(gpu_verdict_generation(*rig.store), 0U);
    // The file is checked as well as the remembered status, since a verdict on disk could
    // otherwise reach a later process.
    EXPECT_FALSE(std::filesystem::exists(rig.store->file_path()));
}

TEST(StemSessionSettings, ThreadsAndVerboseLogging) {
    // The machine's thread count is used up to a limit of 8: 16 gives 8 and 2 gives 2. A count of
    // 0 gives 4 instead of a session with no threads.
    EXPECT_EQ(session_settings(std::nullopt, 16).intra_op_threads, 8);
    EXPECT_EQ(session_settings(std::nullopt, 2).intra_op_threads, 2);
    EXPECT_EQ(session_settings(std::nullopt, 0).intra_op_threads, 4);
    EXPECT_FALSE(session_settings(std::nullopt, 2).verbose);
    // Logging depends on the variable being set, not on its value, so "0" and the empty string
    // both turn it on.
    EXPECT_TRUE(session_settings("0", 2).verbose);
    EXPECT_TRUE(session_settings("", 2).verbose);
}

TEST(StemModelsDir, VariableThenExecutableFolderThenWorkingFolder) {
    EXPECT_EQ(stem_models_dir("/srv/models", "/opt/kv/kv-engine"), std::filesystem::path("/srv/models"));
    // A variable that is set but empty still wins over the executable's folder. Its empty path
    // joined with a file name gives the bare name, which resolves against the working folder, as
    // the last check shows.
    EXPECT_EQ(stem_models_dir("", "/opt/kv/kv-engine"), std::filesystem::path(""));
    EXPECT_EQ(stem_models_dir(std::nullopt, "/opt/kv/kv-engine"), std::filesystem::path("/opt/kv/models"));
    EXPECT_EQ(stem_models_dir(std::nullopt, ""), std::filesystem::path("./models"));
    EXPECT_EQ((stem_models_dir("", "/x") / "htdemucs_fp32.onnx").string(), "htdemucs_fp32.onnx");
}

// Inference on a GPU session that fails: one WARN, the GPU refused with the
// inference's message, one CPU rebuild, and the same input tried again.
TEST(StemInferenceFallback, OneCpuRebuildAndRetry) {
    CacheRig rig("fallback");
    auto s = *get_or_load_stem_session(rig.cache, "m", rig.model("m.onnx"));
    ASSERT_TRUE(s->on_gpu.load());
    rig.rt->gpu_run_failures = 1;
    const std::vector<float> data{1, 2, 3};
    const std::int64_t shape[] = {1, 3};
    const TensorInput input{"mix", shape, data, "stems"};
    std::vector<float> out;
    ASSERT_TRUE(infer_with_gpu_fallback(rig.cache, *s, input, out).has_value());
    // The fake hands its input back as output, so equality shows that the retry received the whole
    // original input.
    EXPECT_EQ(out, data);
    // The session the caller already holds was switched in place; it need not be fetched from the
    // cache again.
    EXPECT_FALSE(s->on_gpu.load());
    EXPECT_EQ(rig.rt->cpu_builds.load(), 1);
    EXPECT_EQ(rig.store->remembered->status, "refused");
    EXPECT_EQ(rig.store->remembered->detail, "inference: gpu run failed");
    // A CPU session's failure is not retried.
    rig.rt->cpu_run_failures = 1;
    auto failed = infer_with_gpu_fallback(rig.cache, *s, input, out);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "cpu run failed");
    // The count is still the 1 from the first fallback: a session already on the CPU has nothing
    // to fall back to, so its error is returned directly.
    EXPECT_EQ(rig.rt->cpu_builds.load(), 1);
}

TEST(StemInferenceFallback, TheRetrysErrorEndsTheRunAndSuccessOnTheGpuIsRecorded) {
    CacheRig rig("fallback-retry");
    auto s = *get_or_load_stem_session(rig.cache, "m", rig.model("m.onnx"));
    const std::vector<float> data{1};
    const std::int64_t shape[] = {1};
    const TensorInput input{"mix", shape, data, "stems"};
    std::vector<float> got;
    ASSERT_TRUE(infer_with_gpu_fallback(rig.cache, *s, input, got).has_value());
    EXPECT_EQ(remembered_verdict_status(*rig.store), "working");
    EXPECT_EQ(gpu_verdict_generation(*rig.store), 1U);

    // A second rig with its own store name starts without the "working" verdict recorded above and
    // shares no file with the first.
    CacheRig other("fallback-retry-2");
    auto t = *get_or_load_stem_session(other.cache, "m", other.model("m.onnx"));
    other.rt->gpu_run_failures = 1;
    other.rt->cpu_run_failures = 1;
    auto out = infer_with_gpu_fallback(other.cache, *t, input, got);
    ASSERT_FALSE(out.has_value());
    // Both runs fail, and the retry's message replaces "gpu run failed". The single CPU build
    // shows that there is no second round.
    EXPECT_EQ(out.error().message, "cpu run failed");
    EXPECT_EQ(other.rt->cpu_builds.load(), 1);
}

}  // namespace
}  // namespace kv::stems
