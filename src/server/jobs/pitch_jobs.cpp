/*
 * Checks pitch bake and pitch analysis requests and runs them on detached threads. Each start
 * function validates on the caller's thread, takes a heavy job slot last, and moves the request
 * and the slot's hold into the new thread. The bake thread looks up the source, processes it
 * channel by channel and publishes a binary frame with its completion event; the analysis thread
 * publishes only event text. Rejected requests and failed thread starts are answered with a
 * failure event carrying the request id.
 */
#include "server/jobs/pitch_jobs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/util/json_writer.hpp"
#include "server/context/job_results.hpp"
#include "platform/thread.hpp"
#include "server/assets/asset_table.hpp"
#include "server/assets/heavy_jobs.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/harmonic_extract.hpp"
#include "server/jobs/pitch_analysis.hpp"

namespace kv::server {
namespace {

spdlog::logger& log() { return core::logger(core::LogTarget::ServerRoutes); }

constexpr double kMaxSemitones = 24.0;

// Writes the lowest byte first whatever the host's order: 0x01020304 becomes 04 03 02 01.
void put_u32(std::uint8_t* at, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Only these three fields decide, with a small tolerance: a gain of 1.00005 still counts as
// unedited.
bool edited(const core::PitchBakeNote& n) noexcept {
    return std::fabs(n.semitones) > 1e-4F || std::fabs(n.gain - 1.0F) > 1e-4F || std::fabs(n.formant - 1.0F) > 1e-4F;
}

// The values are matched by position, so their order has to follow BakeNote.
BakeNote working_note(const core::PitchBakeNote& n) {
    return BakeNote{n.contour, n.start_sample, n.end_sample, n.f0_hz, n.semitones, n.gain, n.formant};
}

}  // namespace

// Also used by run_pitch_bake as the text to send when its result cannot be delivered.
std::string job_failed_event_text(std::string_view event_name, std::uint32_t request_id, std::string_view error) {
    return core::write_json(nlohmann::json{{"error", std::string(error)},
                                           {"event", std::string(event_name)},
                                           {"request_id", request_id}});
}

void build_job_failed_event(const AppState& app, std::string_view event_name, std::uint32_t request_id,
                            std::string_view error) {
    log().warn("{} (req={}): {}", event_name, request_id, error);
    publish_job_end(app, job_failed_event_text(event_name, request_id, error));
}

// A 16-byte header, then the interleaved samples: 2 channels of 3 frames make 16 + 4 * 6 = 40
// bytes. The channel count sits at byte 2, and the request id, sample rate and frame count at
// bytes 4, 8 and 12.
std::vector<std::uint8_t> pitch_bake_frame(std::uint8_t channels, std::uint32_t request_id, std::uint32_t sample_rate,
                                           std::span<const float> samples, std::uint32_t frames) {
    std::vector<std::uint8_t> out(16 + 4 * samples.size());
    out[0] = 0xB9;
    out[1] = 1;
    out[2] = channels;
    out[3] = 0;
    put_u32(out.data() + 4, request_id);
    put_u32(out.data() + 8, sample_rate);
    put_u32(out.data() + 12, frames);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Copies the float's exact bits, so no sample is rounded or scaled.
        put_u32(out.data() + 16 + 4 * i, std::bit_cast<std::uint32_t>(samples[i]));
    }
    return out;
}

// Does the whole bake on the calling thread. The semitone range and the edited-note limit are
// checked in start_pitch_bake, not here.
void run_pitch_bake(const AppState& app, const std::string& source_hash, std::uint32_t request_id,
                    const std::vector<core::PitchBakeNote>& notes, bool preserve_formants) {
    const audio::SharedDecodedAudio source = find_asset(*app.assets, source_hash);
    if (!source) {
        build_job_failed_event(app, "PITCH_BAKE_FAILED", request_id, "source asset not uploaded to engine");
        return;
    }
    // A count of zero is treated as one, which keeps the division below defined.
    const std::size_t channels = std::max<std::size_t>(source->channels, 1);
    const std::size_t total = source->samples.size();
    // Rounds up: 7 samples in 2 channels make 4 frames, and the missing last sample stays zero.
    const std::size_t frames = (total + channels - 1) / channels;
    // The frame header holds the channel count in one byte and the frame
    // count in 32 bits.
    if (channels > 255) {
        build_job_failed_event(app, "PITCH_BAKE_FAILED", request_id, "the asset has more than 255 channels");
        return;
    }
    if (frames >= (std::uint64_t{1} << 32)) {
        build_job_failed_event(app, "PITCH_BAKE_FAILED", request_id, "the asset has 2^32 or more frames");
        return;
    }
    std::vector<BakeNote> work;
    for (const core::PitchBakeNote& n : notes) {
        // Unedited notes are dropped. If none remain, each channel still passes through
        // bake_channel with an empty list.
        if (edited(n)) work.push_back(working_note(n));
    }
    std::vector<float> interleaved(frames * channels, 0.0F);
    for (std::size_t c = 0; c < channels; ++c) {
        std::vector<float> x;
        x.reserve(frames);
        // Picks one channel out of the interleaved data: channel 1 of 2 takes samples 1, 3, 5 and
        // so on. Bounding by the total keeps an incomplete last frame from being read past its
        // end.
        for (std::size_t i = c; i < total; i += channels) x.push_back(source->samples[i]);
        const std::vector<float> y = bake_channel(std::move(x), work, source->sample_rate, preserve_formants);
        // A longer result is cut at the source's length; a shorter one leaves the zeros already
        // there.
        for (std::size_t j = 0; j < y.size() && j < frames; ++j) interleaved[j * channels + c] = y[j];
    }
    // The narrowing casts lose nothing, because larger channel and frame counts were turned away
    // above.
    auto frame = std::make_shared<const std::vector<std::uint8_t>>(
        pitch_bake_frame(static_cast<std::uint8_t>(channels), request_id, source->sample_rate, interleaved,
                         static_cast<std::uint32_t>(frames)));
    // The frame and its completion event travel as one item, so no client
    // sees the event before the frame.
    publish_job_result(app, {std::move(frame)},
                       core::write_json(nlohmann::json{{"channels", static_cast<std::uint64_t>(channels)},
                                                       {"event", "PITCH_BAKE_COMPLETE"},
                                                       {"frames", static_cast<std::uint64_t>(frames)},
                                                       {"request_id", request_id}}),
                       job_failed_event_text("PITCH_BAKE_FAILED", request_id, kResultNotDelivered));
}

// Returns once the thread is started or the request refused; a missing asset is only discovered
// later, on the thread.
void start_pitch_bake(const AppState& app, std::string source_hash, std::uint32_t request_id,
                      std::vector<core::PitchBakeNote> notes, bool preserve_formants) {
    std::size_t edited_count = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const double s = notes[i].semitones;
        // Finiteness is tested separately because NaN would pass the range comparison. Unedited
        // notes are checked too, and the first bad one ends the request.
        if (!std::isfinite(s) || std::fabs(s) > kMaxSemitones) {
            build_job_failed_event(app, "PITCH_BAKE_FAILED", request_id,
                                   "note " + std::to_string(i) + ": semitones must be a number between -24 and 24");
            return;
        }
        if (edited(notes[i])) ++edited_count;
    }
    // Only edited notes count, so a longer list passes if few of them change anything. The message
    // spells out the limit and has to change with the constant.
    if (edited_count > kMaxBakeEditedNotes) {
        build_job_failed_event(app, "PITCH_BAKE_FAILED", request_id, "more than 4096 edited notes");
        return;
    }
    // Taken after all the checks, so a refused request never occupies a slot.
    if (!try_take_heavy_job_slot()) {
        build_job_failed_event(app, "PITCH_BAKE_FAILED", request_id, kTooManyHeavyJobs);
        return;
    }
    HeavyJobSlotHold slot;
    try {
        // Everything is captured by value, since the detached thread can outlive this call. The
        // hold goes along and so lasts as long as the job's closure.
        std::thread([app, hash = std::move(source_hash), request_id, notes = std::move(notes), preserve_formants,
                     slot = std::move(slot)] {
            platform::set_current_thread_name("kv-pitch-bake");
            run_pitch_bake(app, hash, request_id, notes, preserve_formants);
        }).detach();
    } catch (const std::system_error&) {
        build_job_failed_event(app, "PITCH_BAKE_FAILED", request_id, "failed to spawn the bake thread");
    }
}

// Establishes what the fit relies on: a full spectrogram, a positive bin width and a bounded
// result size.
void start_pitch_analysis(const AppState& app, PitchAnalysisInput in) {
    constexpr std::string_view kFailed = "PITCH_ANALYZE_FAILED";
    const std::uint64_t frames = in.frames, bins = in.bins;
    // Tested by division because the product itself could wrap: 2^33 frames of 2^31 bins would
    // multiply to 0 and pass the size check below.
    const bool overflow = frames != 0 && bins > ~std::uint64_t{0} / frames;
    // Zero sizes and overflow share this message. A spectrogram longer than needed is accepted,
    // and the fit ignores the excess.
    if (frames == 0 || bins == 0 || overflow || in.spectro.size() < frames * bins) {
        build_job_failed_event(app, kFailed, in.request_id, "spectrogram is shorter than frames × bins");
        return;
    }
    if (!(std::isfinite(in.bin_hz) && in.bin_hz > 0.0F)) {
        build_job_failed_event(app, kFailed, in.request_id, "bin_hz must be a positive number");
        return;
    }
    if (in.notes.size() > kMaxAnalyzeNotes) {
        build_job_failed_event(app, kFailed, in.request_id, "more than 1024 notes");
        return;
    }
    const std::uint64_t per_note = frames * bins;
    // Divides the limit rather than multiplying the sizes, so nothing can overflow: 1024 notes
    // leave 32768 values each. An empty note list skips the division and yields a result with no
    // notes.
    if (!in.notes.empty() && per_note > kMaxAnalyzeValues / in.notes.size()) {
        build_job_failed_event(app, kFailed, in.request_id, "the result would hold more than 2^25 values");
        return;
    }
    if (!try_take_heavy_job_slot()) {
        build_job_failed_event(app, kFailed, in.request_id, kTooManyHeavyJobs);
        return;
    }
    HeavyJobSlotHold slot;
    // Copied before the request is moved into the closure, because the catch block still needs it.
    const std::uint32_t id = in.request_id;
    try {
        std::thread([app, in = std::move(in), slot = std::move(slot)] {
            platform::set_current_thread_name("kv-pitch-analyze");
            const std::vector<float> power = fit_note_power(in);
            // There is no binary frame here; the power values travel inside the event text.
            publish_job_end(app, pitch_analysis_event_text(in, power));
        }).detach();
    } catch (const std::system_error&) {
        build_job_failed_event(app, kFailed, id, "failed to spawn the analysis thread");
    }
}

}  // namespace kv::server
