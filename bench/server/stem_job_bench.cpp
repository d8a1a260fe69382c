// The stem job's own work, with the inference call replaced by a stub that
// hands back a prepared output: the resampled input, the segment loops, the
// merge, the normalisation and the frames. 60 s of stereo at 48 kHz, six
// stems, the default options. Beside it, one segment's own work against the
// real call of a stand-in model for that segment (when the runtime is
// beside this binary).
//
// The stand-in is the tests' own ONNX model (tests/support/onnx_stand_in):
// each stem a few multiply-adds per sample of the input, not a separation
// network. Its figure is ONNX Runtime's cost of calling a model of that
// shape, not what separating stems costs: a real model's call is orders of
// magnitude heavier. Its case says so in its name and label.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "onnx_stand_in.hpp"
#include "server/jobs/stem_job.hpp"
#include "stems/runtime/ort_runtime.hpp"
#include "stems/run/segment_run.hpp"

namespace kv {
namespace {

std::unique_ptr<stems::GpuVerdictStore> bench_store() {
    const auto dir = std::filesystem::temp_directory_path() / ("kv-stem-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return std::make_unique<stems::GpuVerdictStore>([dir] { return dir / stems::kVerdictFileName; });
}

// A runtime whose call returns the same prepared output every time.
stems::SessionBackend stub_backend(std::size_t stems_count) {
    auto out = std::make_shared<std::vector<float>>(stems_count * 2 * stems::kBaseSegmentFrames, 0.125F);
    stems::SessionBackend b;
    b.build = [](const std::filesystem::path&, bool) {
        stems::BuildOutcome o;
        o.session = stems::ModelHandle(std::make_shared<int>(0));
        return o;
    };
    b.run = [out](void*, const stems::TensorInput&, std::vector<float>& output) -> core::Status {
        output.assign(out->begin(), out->end());
        return {};
    };
    return b;
}

stems::SharedStemSession bench_session(stems::SessionCache& cache, const std::filesystem::path& model) {
    return *stems::get_or_load_stem_session(cache, model.stem().string(), model);
}

void BM_StemJobOwnWorkStubbedModel(benchmark::State& state) {
    const std::uint64_t frames = 60 * 48000;
    audio::DecodedAudio source;
    source.samples.resize(2 * frames);
    for (std::uint64_t i = 0; i < source.samples.size(); ++i) {
        source.samples[i] = 0.5F * std::sin(0.001F * static_cast<float>(i));
    }
    source.frames = frames;
    source.sample_rate = 48000;
    source.channels = 2;
    auto store = bench_store();
    const auto names = stems::stem_names_for("htdemucs_6s");
    stems::SessionCache cache(stub_backend(names.size()), *store);
    const auto model_file = store->file_path().parent_path() / "stub.onnx";
    { std::ofstream(model_file) << "stub"; }
    const stems::StemModel model = stems::single_base_model(bench_session(cache, model_file), names);
    const stems::ResolvedStemOptions options = stems::resolve_stem_options({});
    std::atomic<bool> cancel{false};
    for (auto _ : state) {
        const std::uint64_t n = server::stem_mix_frames(source.frames, source.sample_rate);
        const std::vector<float> mix = server::prepare_stem_input(source, n);
        std::vector<std::vector<float>> acc(names.size(), std::vector<float>(2 * n, 0.0F));
        std::vector<float> sums(names.size(), 0.0F);
        auto out = stems::run_segment_model(cache, model, mix, n, options, cancel, [] {});
        stems::merge_model_outputs(acc, sums, names, model, *out);
        for (std::size_t i = 0; i < names.size(); ++i) {
            for (float& v : acc[i]) v /= sums[i];
            auto frame = server::stem_audio_frame(1, static_cast<std::uint16_t>(i), 6, names[i], acc[i], n);
            benchmark::DoNotOptimize(frame.data());
        }
    }
    state.SetLabel("no model: inference stubbed");
}
BENCHMARK(BM_StemJobOwnWorkStubbedModel)->Unit(benchmark::kMillisecond)->UseRealTime();

// One segment (P 343980, four stems, one shift): the run's own work with the
// stub, and with the stand-in's real call.
void one_segment(benchmark::State& state, stems::SessionCache& cache, const std::filesystem::path& model_file,
                 const char* label) {
    const std::uint64_t n = 171'990;
    std::vector<float> mix(2 * n);
    for (std::uint64_t i = 0; i < mix.size(); ++i) mix[i] = 0.25F * std::sin(0.002F * static_cast<float>(i));
    const auto names = stems::stem_names_for("htdemucs");
    const stems::StemModel model = stems::single_base_model(bench_session(cache, model_file), names);
    const stems::ResolvedStemOptions options{1, 0.5F, true, {}};
    std::atomic<bool> cancel{false};
    for (auto _ : state) {
        auto out = stems::run_segment_model(cache, model, mix, n, options, cancel, [] {});
        if (!out) {
            state.SkipWithError(out.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(out->data());
    }
    state.SetLabel(label);
}

void BM_StemSegmentOwnWorkStubbedModel(benchmark::State& state) {
    auto store = bench_store();
    stems::SessionCache cache(stub_backend(4), *store);
    const auto model_file = store->file_path().parent_path() / "stub4.onnx";
    { std::ofstream(model_file) << "stub"; }
    one_segment(state, cache, model_file, "no model: inference stubbed");
}
BENCHMARK(BM_StemSegmentOwnWorkStubbedModel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StemSegmentStandInModelCall(benchmark::State& state) {
    if (auto rt = stems::load_ort_runtime(); !rt) {
        state.SkipWithError(rt.error().message.c_str());
        return;
    }
    auto store = bench_store();
    stems::SessionCache cache(stems::ort_session_backend(stems::directml_provider()), *store);
    const auto model_file = store->file_path().parent_path() / "standin_fp32.onnx";
    test::write_stand_in_model(model_file, test::stand_in_model(test::four_stand_in_stems()));
    one_segment(state, cache, model_file, "stand-in model (a few multiply-adds per sample), not a separation network");
}
BENCHMARK(BM_StemSegmentStandInModelCall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kv
