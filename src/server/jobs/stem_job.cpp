/*
 * Splits one decoded asset into named stems and delivers them as binary frames with a completion
 * event. start_stem_separation takes a slot, registers a cancel flag and detaches a thread that
 * calls run_stem_separation. That looks up the asset and calls separate, which loads the models,
 * resamples the source to stereo, sums the weighted model outputs per stem and divides by the
 * weights. The cancel flag is shared between the job and cancel_stem_separation, which finds it by
 * request id in app.stem_jobs under that table's mutex.
 */
#include "server/jobs/stem_job.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/mixer/clips/buffer_conversions.hpp"
#include "core/log/log.hpp"
#include "core/util/convert.hpp"
#include "core/util/json_writer.hpp"
#include "platform/thread.hpp"
#include "server/assets/asset_table.hpp"
#include "server/assets/heavy_jobs.hpp"
#include "server/context/job_results.hpp"
#include "server/caps/capabilities.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/pitch_jobs.hpp"
#include "stems/cascade/cascade_members.hpp"
#include "stems/run/mdx_run.hpp"

namespace kv::server {
namespace {

spdlog::logger& stem_log() { return core::logger(core::LogTarget::ServerRoutes); }

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Writes the lowest byte first by shifting, so the result does not depend on the host's byte
// order: 44100 (0xAC44) in 4 bytes becomes 44 AC 00 00. The caller provides room for `bytes`
// bytes; higher bits of v are dropped.
void put_le(std::uint8_t* at, std::uint64_t v, int bytes) noexcept {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The job's progress: one step per segment of every run, out of the total
// fixed before the first run.
struct StemProgress {
    const AppState& app;
    std::uint32_t request_id = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 1;

    void advance() {
        ++done;
        // Capped at 1 in case a run takes more steps than were counted for it. With 3 steps done
        // of 8 the event carries 0.375.
        const float progress = std::min(static_cast<float>(done) / static_cast<float>(total), 1.0F);
        broadcast_event(app, nlohmann::json{{"event", "STEM_SEPARATE_PROGRESS"},
                                            {"progress", progress},
                                            {"request_id", request_id}});
    }
};

struct SeparatedStem {
    std::string name;
    std::vector<float> samples;  // 2n interleaved values
};

// The model name is both the cache key and the stem of the file name, so a request for "x" loads
// x_fp32.onnx from the models folder.
core::Result<stems::SharedStemSession> load_stem_session(stems::SessionCache& cache, const std::string& name) {
    return stems::get_or_load_stem_session(cache, name, stems::stem_models_dir() / (name + "_fp32.onnx"));
}

// Steps from the model list to the normalised stems; every failure, a
// cancellation included, is the error.
core::Result<std::vector<SeparatedStem>> separate(const AppState& app, const StemJobRequest& request,
                                                  const audio::DecodedAudio& source,
                                                  const stems::ResolvedStemOptions& options,
                                                  const std::atomic<bool>& cancel, stems::SessionCache& cache) {
    // The order of these names is the stem order everywhere below: it indexes accumulators and
    // weight_sums, and through the returned vector it becomes the stem index in the binary frames.
    const std::vector<std::string> names = stems::stem_names_for(request.model);
    std::vector<stems::StemModel> models;
    {
        // Both lists stay empty when the request declines the ensemble or no specialist is found.
        // Neither case is an error; the job then runs with the base model alone.
        std::vector<stems::StemModel> mdx, roformer;
        if (options.ensemble) {
            const std::filesystem::path dir = stems::stem_models_dir();
            mdx = stems::load_mdx_members(cache, dir, options.max_mdx);
            roformer = stems::load_roformer_members(cache, dir);
        }
        const bool cascade = !mdx.empty() || !roformer.empty();
        if (cascade) {
            stem_log().info("stem ensemble: vocal cascade active ({} MDX + {} RoFormer model(s))", mdx.size(),
                            roformer.size());
        } else {
            stem_log().info("stem ensemble: base model only ({})",
                            options.ensemble ? "no vocal specialists installed" : "declined by request");
        }
        // The base model is needed with or without specialists, so failing to load it ends the
        // job.
        auto session = load_stem_session(cache, request.model);
        if (!session) return std::unexpected(session.error());
        if (cascade) {
            models = stems::cascade_model_list(std::move(mdx), std::move(roformer),
                                               stems::cascade_base_model(std::move(*session), names));
        } else {
            models.push_back(stems::single_base_model(std::move(*session), names));
        }
    }

    // The length is checked before any buffer sized by n is allocated. An empty source gives n =
    // 0, and the upper limit is 2^25 = 33,554,432 frames.
    const std::uint64_t n = stem_mix_frames(source.frames, source.sample_rate);
    if (n == 0) return core::fail("source asset is empty");
    if (n > kMaxStemFrames) return core::fail("source asset is too long for stem separation");
    const std::vector<float> mix = prepare_stem_input(source, n);
    // One running sum of weighted output per stem, 2n interleaved floats each, with one weight per
    // stem. That is 8 bytes per frame and stem, so six stems hold 48 bytes per frame here.
    std::vector<std::vector<float>> accumulators(names.size(), std::vector<float>(2 * n, 0.0F));
    std::vector<float> weight_sums(names.size(), 0.0F);

    // The total starts at 0 here, not at the default of 1, because the loop below adds the units
    // of each model. It must be complete before the first run, or the reported fraction would jump
    // backwards.
    StemProgress progress{app, request.request_id, 0, 0};
    for (const stems::StemModel& m : models) {
        const std::uint64_t units = m.kind == stems::StemModelKind::Mdx
                                        ? stems::mdx_unit_count(m.mdx, n)
                                        : stems::segment_unit_count(n, m.segment, options);
        progress.total += std::max<std::uint64_t>(units, 1);
    }
    const std::function<void()> step = [&progress] { progress.advance(); };
    // Runs the models whose on_residual flag matches, in list order, and merges each output into
    // the shared sums before the next model starts. The first error, which may be a cancellation,
    // stops the pass and is handed up unchanged.
    const auto run_pass = [&](bool on_residual, const std::vector<float>& signal) -> core::Status {
        for (const stems::StemModel& m : models) {
            if (m.on_residual != on_residual) continue;
            auto outputs = m.kind == stems::StemModelKind::Mdx
                               ? stems::run_mdx_model(cache, m, signal, n, cancel, step)
                               : stems::run_segment_model(cache, m, signal, n, options, cancel, step);
            if (!outputs) return std::unexpected(outputs.error());
            stems::merge_model_outputs(accumulators, weight_sums, names, m, *outputs);
        }
        return {};
    };
    if (auto first = run_pass(false, mix); !first) return std::unexpected(first.error());
    // Without a model that works on the residual, the copy of the mix and the second pass are
    // skipped.
    if (std::any_of(models.begin(), models.end(), [](const stems::StemModel& m) { return m.on_residual; })) {
        // What the specialists took out of the mix (their weighted mean per
        // target stem) is removed before the second pass.
        std::vector<float> residual = mix;
        std::vector<std::string> removed;
        for (const stems::StemModel& m : models) {
            for (const std::string& target : m.targets) {
                // Several models can name the same target, but its accumulator already holds their
                // combined sum, so it is subtracted only once. Subtracting per model would take
                // the same signal out of the mix repeatedly.
                if (std::find(removed.begin(), removed.end(), target) != removed.end()) continue;
                removed.push_back(target);
                const auto at = std::find(names.begin(), names.end(), target);
                if (at == names.end()) continue;
                const auto i = static_cast<std::size_t>(at - names.begin());
                // A stem that has gathered no weight is divided by 1 to avoid dividing by zero.
                // The sums themselves are left undivided, because the second pass may still add to
                // them.
                const float w = weight_sums[i] > 0.0F ? weight_sums[i] : 1.0F;
                for (std::size_t k = 0; k < residual.size(); ++k) residual[k] -= accumulators[i][k] / w;
            }
        }
        if (auto second = run_pass(true, residual); !second) return std::unexpected(second.error());
    }

    std::vector<SeparatedStem> out;
    out.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Only now, with both passes merged, are the sums turned into means: a sum of 1.5 with a
        // total weight of 2 becomes 0.75.
        const float w = weight_sums[i] > 0.0F ? weight_sums[i] : 1.0F;
        for (float& v : accumulators[i]) {
            v /= w;
            if (!std::isfinite(v)) v = 0.0F;  // never hand the client a NaN or an infinity
        }
        out.push_back(SeparatedStem{names[i], std::move(accumulators[i])});
    }
    return out;
}

void stem_separation_thread_main(const AppState& app, const StemJobRequest& request, const CancelFlag& cancel) {
    run_stem_separation(app, request, *cancel, stems::process_session_cache());
    // Locked only after the job has ended. Holding the mutex during the run would block
    // cancel_stem_separation until there was nothing left to cancel.
    const std::lock_guard lock(app.stem_jobs->mutex);
    app.stem_jobs->value.erase(request.request_id);
}

}  // namespace

std::uint64_t stem_mix_frames(std::uint64_t frames, std::uint32_t sample_rate) noexcept {
    const double rate = sample_rate == 0 ? 1.0 : static_cast<double>(sample_rate);
    // Rounding up keeps a partial last frame: 1000 frames at 48000 Hz are 918.75 at 44100 Hz, so
    // 919. The saturating cast keeps an oversized product within the integer's range.
    return core::saturate_cast<std::uint64_t>(std::ceil(static_cast<double>(frames) * kStemSampleRate / rate));
}

std::vector<float> prepare_stem_input(const audio::DecodedAudio& source, std::uint64_t n) {
    const std::size_t channels = source.channels;
    const std::size_t stride = std::max<std::size_t>(channels, 1);
    const std::uint64_t f_count = source.frames;
    // Reads past the end give silence, so a source whose sample vector is shorter than frames ×
    // channels is padded instead of read out of bounds.
    const auto at = [&](std::uint64_t i) { return i < source.samples.size() ? source.samples[i] : 0.0F; };
    std::vector<float> left(f_count), right(f_count);
    for (std::uint64_t f = 0; f < f_count; ++f) {
        left[f] = at(f * stride);
        right[f] = channels >= 2 ? at(f * stride + 1) : left[f];
    }
    const std::vector<float> l = audio::resample_sinc(left, n);
    left = {};
    const std::vector<float> r = audio::resample_sinc(right, n);
    right = {};
    std::vector<float> mix(2 * n, 0.0F);
    // The copy is bounded by both lengths, so if the resampler returns fewer than n values, the
    // tail of the mix stays at zero.
    for (std::uint64_t f = 0; f < std::min<std::uint64_t>(n, l.size()); ++f) mix[2 * f] = l[f];
    for (std::uint64_t f = 0; f < std::min<std::uint64_t>(n, r.size()); ++f) mix[2 * f + 1] = r[f];
    return mix;
}

std::vector<std::uint8_t> stem_audio_frame(std::uint32_t request_id, std::uint16_t index, std::uint16_t count,
                                           std::string_view name, std::span<const float> samples,
                                           std::uint64_t frames) {
    // The fixed fields take 22 bytes and the name follows them, so samples start at a varying
    // offset. For "vocals" and 100 stereo frames the header is 28 bytes and the whole frame 28 + 4
    // × 200 = 828.
    const std::size_t header = 22 + name.size();
    std::vector<std::uint8_t> out(header + 4 * samples.size());
    out[0] = 0xB8;
    out[1] = 1;
    out[2] = 2;
    out[3] = 0;
    put_le(out.data() + 4, request_id, 4);
    put_le(out.data() + 8, index, 2);
    put_le(out.data() + 10, count, 2);
    put_le(out.data() + 12, kStemSampleRate, 4);
    put_le(out.data() + 16, frames & 0xFFFF'FFFFU, 4);
    put_le(out.data() + 20, name.size(), 2);
    std::copy(name.begin(), name.end(), out.begin() + 22);
    std::uint8_t* at = out.data() + header;
    for (const float v : samples) {
        // The float's bit pattern is written as it is, with no scaling or clipping.
        put_le(at, std::bit_cast<std::uint32_t>(v), 4);
        at += 4;
    }
    return out;
}

void stem_failed_event(const AppState& app, std::uint32_t request_id, std::string_view message) {
    stem_log().warn("stem separation failed (req={}): {}", request_id, message);
    publish_job_end(app, core::write_json(nlohmann::json{{"error", std::string(message)},
                                                         {"event", "STEM_SEPARATE_FAILED"},
                                                         {"request_id", request_id}}));
}

void stem_cancelled_event(const AppState& app, std::uint32_t request_id) {
    stem_log().info("stem separation cancelled (req={})", request_id);
    publish_job_end(app,
                    core::write_json(nlohmann::json{{"event", "STEM_SEPARATE_CANCELLED"}, {"request_id", request_id}}));
}

void run_stem_separation(const AppState& app, const StemJobRequest& request, const std::atomic<bool>& cancel,
                         stems::SessionCache& cache) {
    // Looked up before STARTED is sent, so a request for an unknown asset is answered with FAILED
    // alone.
    const audio::SharedDecodedAudio source = find_asset(*app.assets, request.source_hash);
    if (!source) {
        stem_failed_event(app, request.request_id, "source asset not uploaded to engine");
        return;
    }
    broadcast_event(app, nlohmann::json{{"event", "STEM_SEPARATE_STARTED"},
                                        {"model", request.model},
                                        {"request_id", request.request_id}});
    const stems::ResolvedStemOptions options = stems::resolve_stem_options(request.options);
    // Sampled before the run and compared after it, because running the models can change the GPU
    // verdict. The comparison comes before the result is examined, so a failed or cancelled job
    // announces changed capabilities too.
    const std::uint64_t generation = stems::gpu_verdict_generation(cache.verdict);
    auto result = separate(app, request, *source, options, cancel, cache);
    if (stems::gpu_verdict_generation(cache.verdict) != generation) {
        stem_log().info("stem GPU verdict changed mid-session — re-announcing capabilities");
        broadcast_event(app, capabilities_event());
    }
    if (!result) {
        // A cancellation comes back through the same error path as a failure; this test decides
        // which of the two closing events the client gets.
        if (stems::is_stem_cancel_error(result.error())) {
            stem_cancelled_event(app, request.request_id);
        } else {
            stem_failed_event(app, request.request_id, result.error().message);
        }
        return;
    }
    // Catches a cancel that arrived after the models' last check of the flag. Past this point the
    // job no longer looks at it, so a later cancel does not stop the result from being sent.
    if (cancel.load(std::memory_order_acquire)) {
        stem_cancelled_event(app, request.request_id);
        return;
    }
    const auto count = static_cast<std::uint16_t>(result->size());
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> frames;
    frames.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        SeparatedStem& stem = (*result)[i];
        const std::uint64_t n = stem.samples.size() / 2;
        frames.push_back(std::make_shared<const std::vector<std::uint8_t>>(
            stem_audio_frame(request.request_id, i, count, stem.name, stem.samples, n)));
        stem.samples = {};  // one stem's samples at a time beside the frames
    }
    // The frames and the completion event travel as one item on the event
    // stream, so a client meets the frames after the job's progress and
    // before its completion, never the other way round.
    publish_job_result(app, std::move(frames),
                       core::write_json(nlohmann::json{{"count", count},
                                                       {"event", "STEM_SEPARATE_COMPLETE"},
                                                       {"request_id", request.request_id}}),
                       job_failed_event_text("STEM_SEPARATE_FAILED", request.request_id, kResultNotDelivered));
}

void start_stem_separation(const AppState& app, StemJobRequest request) {
    // The slot is taken before anything is registered, so a refused request leaves no entry in
    // stem_jobs to clean up.
    if (!try_take_heavy_job_slot()) {
        stem_failed_event(app, request.request_id, kTooManyHeavyJobs);
        return;
    }
    // Created only once a slot has been taken, then moved into the thread's closure so that the
    // hold lasts as long as the job.
    HeavyJobSlotHold slot;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Copied out because request is moved into the closure, while the catch block still needs the
    // id.
    const std::uint32_t id = request.request_id;
    {
        // The flag must be registered before the thread starts. Otherwise a quick cancel would not
        // find it, and a job that ended at once could erase its entry before it was inserted,
        // leaving it behind for good.
        const std::lock_guard lock(app.stem_jobs->mutex);
        app.stem_jobs->value.insert_or_assign(id, cancel);
    }
    try {
        // The thread is detached, so the closure owns all it uses: its own copy of app, the
        // request, a share of the cancel flag and the slot.
        std::thread([app, request = std::move(request), cancel, slot = std::move(slot)] {
            platform::set_current_thread_name("kv-stem-sep");
            stem_separation_thread_main(app, request, cancel);
        }).detach();
    } catch (const std::system_error&) {
        {
            // No thread exists to remove the entry in this case, so it is erased here. The inner
            // scope releases the mutex before the failure event is sent.
            const std::lock_guard lock(app.stem_jobs->mutex);
            app.stem_jobs->value.erase(id);
        }
        stem_failed_event(app, id, "failed to spawn stem-separation worker thread");
    }
}

void cancel_stem_separation(const AppState& app, std::uint32_t request_id) {
    const std::lock_guard lock(app.stem_jobs->mutex);
    const auto it = app.stem_jobs->value.find(request_id);
    if (it != app.stem_jobs->value.end()) {
        // This only asks the job to stop; the job itself sends CANCELLED when it notices. The
        // release store pairs with the acquire load in run_stem_separation. The entry stays in the
        // table until the job's thread erases it, so a repeated cancel just sets the flag again.
        it->second->store(true, std::memory_order_release);
        stem_log().info("stem separation cancel requested (req={})", request_id);
    } else {
        stem_log().debug("STEM_CANCEL for unknown/finished request {} (no-op)", request_id);
    }
}

}  // namespace kv::server
