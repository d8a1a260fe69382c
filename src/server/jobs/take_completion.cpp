#include "server/jobs/take_completion.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/engine/stamped_automation.hpp"
#include "audio/recorder/take_file.hpp"
#include "audio/recorder/wav_writer.hpp"
#include "core/log/log.hpp"
#include "core/session/clip_json.hpp"
#include "core/tempo/tempo_map.hpp"
#include "core/util/json_writer.hpp"
#include "plugins/plugin_call_runner.hpp"
#include "server/assets/asset_cache.hpp"
#include "server/assets/asset_table.hpp"
#include "server/context/client_id.hpp"
#include "server/context/job_results.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/recording_takes.hpp"

namespace kv::server {
namespace {

spdlog::logger& take_completion_log() { return core::logger(core::LogTarget::ServerRoutes); }

constexpr std::string_view kMasterTrack = "master";

std::string fresh_uuid() { return client_id_text(new_client_id()); }

std::uint64_t round_frames(double v) {
    if (!(v > 0.0)) return 0;
    const double r = std::round(v);
    return r >= 1.8e19 ? std::uint64_t{18000000000000000000ULL} : static_cast<std::uint64_t>(r);
}

// A render whose end the render task has not settled yet (finished or
// cancelled) is waited for briefly, so a stop that raced the take is seen.
std::optional<RenderSlot> take_matching_render(const AppState& app, const audio::RecordedTake& take) {
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard lock(app.render_slot->mutex);
            auto& slot = app.render_slot->value;
            if (!slot || slot->request_id != *take.render_request_id || slot->render_id != take.take_no) {
                return std::nullopt;
            }
            if (slot->settled || i == 399) {
                std::optional<RenderSlot> out = std::move(slot);
                slot.reset();
                return out;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

void fail_render(const AppState& app, const RenderSlot& slot, const audio::RecordedTake& take,
                 std::string_view message) {
    if (slot.path) {
        broadcast_export_failed(app, slot.request_id, message);
    } else {
        broadcast_bounce_failed(app, slot.request_id, take.track_id, message);
    }
}

// Into the one asset store, where clips and GET /asset find it by hash like
// an uploaded asset, and onto the disk cache so it outlives a restart: the
// cache write waits for a heavy-job slot rather than being skipped, or the
// clip would lose its audio with the next start.
void publish_asset(const AppState& app, const std::string& hash, audio::SharedDecodedAudio audio) {
    insert_asset(*app.assets, hash, audio);
    (void)persist_decoded_asset(hash, std::move(audio), HeavySlot::Wait);
}

void broadcast_asset_ready(const AppState& app, const std::string& hash, double duration_secs) {
    broadcast_event(app, nlohmann::json{{"event", "ASSET_READY"},
                                        {"asset_hash", hash},
                                        {"duration_secs", duration_secs},
                                        {"detected_bpm", nullptr}});
}

void finish_export(const AppState& app, const RenderSlot& slot, AlignedRender& out, std::uint32_t sr,
                   std::uint16_t channels, double duration_secs) {
    if (slot.export_options.normalize) (void)normalize_samples(out.samples);
    const std::filesystem::path target(*slot.path);
    const std::filesystem::path part = export_part_path(target);
    std::error_code ec;
    if (auto st = audio::write_wav(part, out.samples, sr, channels, slot.export_options.bit_depth,
                                   slot.export_options.dither);
        !st) {
        ec = st.error();
    } else {
        std::filesystem::rename(part, target, ec);
    }
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        broadcast_export_failed(app, slot.request_id, "could not write the file: " + ec.message());
        return;
    }
    publish_job_end(app, core::write_json(nlohmann::json{{"event", "EXPORT_DONE"},
                                                         {"request_id", slot.request_id},
                                                         {"path", *slot.path},
                                                         {"duration_secs", duration_secs},
                                                         {"sample_rate", sr}}));
    take_completion_log().info("EXPORT_MIX #{} → {} ({:.2f}s, {} bit{})", slot.request_id, *slot.path, duration_secs,
               slot.export_options.bit_depth, slot.export_options.dither ? ", dithered" : "");
}

// The recorder's float file of a render take is only the render's raw
// material: it goes on every path, once the export is written or has
// failed and once a bounce is in the asset store.
struct RemoveTakeFile {
    std::string path;
    explicit RemoveTakeFile(std::string p) : path(std::move(p)) {}
    RemoveTakeFile(const RemoveTakeFile&) = delete;
    RemoveTakeFile& operator=(const RemoveTakeFile&) = delete;
    ~RemoveTakeFile() { remove_now(); }
    void remove_now() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) take_completion_log().warn("Could not remove the render take {}: {}", path, ec.message());
        path.clear();
    }
};

// The render a take was captured for; when none is in flight any more, the
// client is told so (which kind of render it was is known from the captured
// strip: an export always captures the master). A cancelled one is failed
// with the reason it was cancelled for.
std::optional<RenderSlot> take_render_or_answer(const AppState& app, const audio::RecordedTake& take) {
    std::optional<RenderSlot> slot = take_matching_render(app, take);
    if (!slot) {
        if (take.track_id == kMasterTrack) {
            broadcast_export_failed(app, *take.render_request_id, "no export in flight for this take");
        } else {
            broadcast_bounce_failed(app, *take.render_request_id, take.track_id, "no bounce in flight for this take");
        }
        return std::nullopt;
    }
    if (slot->cancelled) {
        fail_render(app, *slot, take, slot->failure.value_or("cancelled"));
        return std::nullopt;
    }
    return slot;
}

// The plug-in a crash marker names, for a message: " (<file>)", or nothing.
std::string plugin_named_by(const std::string& marker) {
    if (marker.empty()) return {};
    const nlohmann::json parsed = nlohmann::json::parse(marker, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("path") || !parsed["path"].is_string()) return {};
    const std::string name = std::filesystem::path(parsed["path"].get<std::string>()).filename().string();
    return name.empty() ? std::string{} : " (" + name + ")";
}

}  // namespace

std::optional<std::string> render_inexact_reason(const RenderIntegrity& seen) {
    const auto at = [&](std::uint64_t take_frame) {
        // Take frames count from the opened window; the file starts the
        // captured path's latency later.
        return take_frame >= seen.tap_latency ? take_frame - seen.tap_latency : 0;
    };
    // Checked first: at the wrong rate every frame count below is wrong too.
    if (seen.take_rate != 0 && seen.render_rate != 0 && seen.take_rate != seen.render_rate) {
        return fmt::format("the audio stream was rebuilt during the render: it was captured at {} Hz, not at the {} "
                           "Hz it was set up for",
                           seen.take_rate, seen.render_rate);
    }
    switch (seen.fault) {
        case audio::RenderFault::None: break;
        case audio::RenderFault::PluginDry:
            return fmt::format("a plug-in{} missed its processing at frame {}: the render would not be exact",
                               plugin_named_by(seen.dry_plugin_marker), at(seen.fault_frame));
        case audio::RenderFault::PluginBypassed:
            return fmt::format("a plug-in{} was switched off at frame {} (it overran its time or hung): the render "
                               "would not be exact",
                               plugin_named_by(seen.dry_plugin_marker), at(seen.fault_frame));
        case audio::RenderFault::LookaheadUnderrun:
            return fmt::format("an instrument's look-ahead ran dry at frame {}: the render would not be exact",
                               at(seen.fault_frame));
    }
    if (seen.automation_late_frame) {
        return fmt::format("an automation value reached the audio after frame {} had been rendered: the render "
                           "would not be exact",
                           at(*seen.automation_late_frame));
    }
    if (seen.gap_frames != 0) {
        return fmt::format("the capture lost {} frame(s): the recorder fell behind", seen.gap_frames);
    }
    if (seen.late_frames != 0) return fmt::format("the capture started {} frame(s) late", seen.late_frames);
    if (seen.covered_frames < seen.range_frames) {
        return fmt::format("the capture ended at frame {} of {}", seen.covered_frames, seen.range_frames);
    }
    return std::nullopt;
}

namespace {

void finish_render(const AppState& app, audio::RecordedTake take) {
    RemoveTakeFile take_file{take.path};
    std::optional<RenderSlot> slot = take_render_or_answer(app, take);
    if (!slot) return;
    if (take.frames == 0) return fail_render(app, *slot, take, "captured no audio");

    double t_start = 0.0;
    double t_end = 0.0;
    double t_gate = 0.0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const auto& st = app.engine_state->state;
        const core::TempoMap map = core::build_tempo_map(st.tempo_points, st.transport.bpm);
        const double gate = app.engine_flags->gate_open_beats.load();
        const double g = std::isfinite(gate) && gate >= slot->start_beats - 1e-6 && gate < slot->end_beats
                             ? gate
                             : slot->start_beats;
        t_start = core::beats_to_seconds(map, slot->start_beats);
        t_end = core::beats_to_seconds(map, slot->end_beats);
        t_gate = core::beats_to_seconds(map, g);
    }
    const std::uint32_t sr = std::max<std::uint32_t>(take.sample_rate, 1);
    const std::uint16_t ch = std::max<std::uint16_t>(take.channels, 1);
    const std::uint32_t tap = app.engine_flags->tap_latency.load();
    AlignedRender out = align_render(take.samples, ch, take.frames, sr, t_start, t_end, t_gate, tap);
    // EXPORT_DONE and BOUNCE_DONE mean the file holds the range exactly: a
    // render that lost anything on the way fails and names what.
    const std::uint64_t usable = std::min<std::uint64_t>(take.samples.size() / ch, take.frames);
    const RenderIntegrity seen{
        .take_rate = take.sample_rate,
        .render_rate = slot->sample_rate,
        .fault = static_cast<audio::RenderFault>(app.engine_flags->render_fault.load()),
        .fault_frame = app.engine_flags->render_fault_frame.load(),
        .automation_late_frame = audio::automation_late_frame(slot->render_id),
        .dry_plugin_marker = plugins::first_dry_plugin(),
        .tap_latency = tap,
        .gap_frames = take.gap_frames,
        .late_frames = out.late,
        .covered_frames = out.offset >= 0 ? (usable > static_cast<std::uint64_t>(out.offset)
                                                  ? usable - static_cast<std::uint64_t>(out.offset)
                                                  : 0)
                                          : usable + static_cast<std::uint64_t>(-out.offset),
        .range_frames = out.out_frames,
    };
    if (auto reason = render_inexact_reason(seen)) {
        take_completion_log().warn("render #{} is not exact: {}", slot->request_id, *reason);
        return fail_render(app, *slot, take, *reason);
    }
    if (out.offset != 0) {
        take_completion_log().info("render #{}: aligned by {} frames (tap latency {}, gate opened {} frames late)", slot->request_id,
                   out.offset, tap, out.late);
    }
    const double duration_secs = static_cast<double>(out.out_frames) / sr;
    if (slot->path) {
        // The capture is in memory now; staged beside the destination, its
        // room on that disk is given back before the export needs it.
        take_file.remove_now();
        return finish_export(app, *slot, out, sr, take.channels, duration_secs);
    }

    auto buffer = audio::make_decoded_audio(std::move(out.samples), sr, ch);
    const std::string hash = "rec-bounce-" + std::to_string(take.take_no) + "-" + fresh_uuid();
    publish_asset(app, hash, std::move(buffer));
    broadcast_asset_ready(app, hash, duration_secs);
    publish_job_end(app, core::write_json(nlohmann::json{{"event", "BOUNCE_DONE"},
                                                         {"request_id", slot->request_id},
                                                         {"track_id", take.track_id},
                                                         {"asset_hash", hash},
                                                         {"duration_secs", duration_secs},
                                                         {"start_beats", slot->start_beats}}));
    take_completion_log().info("BOUNCE_TRACK #{} → asset {:.16} ({:.2f}s, {} frames) @ {:.3f} beats", slot->request_id, hash,
               duration_secs, take.frames, slot->start_beats);
}

// A take of which nothing could be written (or read back) has nothing
// trustworthy to give, and a render that lost any of its take is not the
// render asked for: the client hears why, and no clip, asset or export
// stands for it.
void fail_take_write(const AppState& app, const audio::RecordedTake& take, const std::string& reason) {
    if (take.render_request_id) {
        std::optional<RenderSlot> slot = take_render_or_answer(app, take);
        if (!slot) return;
        return fail_render(app, *slot, take, captured_take_write_failure(take.folder, reason));
    }
    const std::string text = "Recording on '" + take.track_id + "' (take #" + std::to_string(take.take_no) +
                             ") could not be written: " + reason + " — the take is lost.";
    take_completion_log().warn("{}", text);
    broadcast_event(app, nlohmann::json{{"event", "ERROR"}, {"message", text}});
}

// The end of a recording that the disk could not take is lost; what was
// written before it becomes the clip, and the user hears how much is gone.
void report_partly_written_take(const AppState& app, const audio::RecordedTake& take, std::uint64_t captured_frames) {
    const double sr = std::max<std::uint32_t>(take.sample_rate, 1);
    const std::uint64_t lost = captured_frames > take.frames ? captured_frames - take.frames : 0;
    const std::string text = fmt::format(
        "Recording on '{}' (take #{}) could not be written to the end: {} — the last {:.3f} s are lost; the clip "
        "holds the first {:.3f} s.",
        take.track_id, take.take_no, take.error, static_cast<double>(lost) / sr, static_cast<double>(take.frames) / sr);
    take_completion_log().warn("{}", text);
    broadcast_event(app, nlohmann::json{{"event", "ERROR"}, {"message", text}});
}

}  // namespace

void broadcast_export_failed(const AppState& app, std::uint32_t request_id, std::string_view message) {
    if (message == "cancelled") {
        take_completion_log().info("EXPORT_MIX #{} cancelled", request_id);
    } else {
        take_completion_log().warn("EXPORT_MIX #{} failed: {}", request_id, message);
    }
    publish_job_end(app, core::write_json(nlohmann::json{
                             {"event", "EXPORT_FAILED"}, {"request_id", request_id}, {"message", message}}));
}

void broadcast_bounce_failed(const AppState& app, std::uint32_t request_id, std::string_view track_id,
                             std::string_view message) {
    take_completion_log().warn("BOUNCE_TRACK #{} on '{}' failed: {}", request_id, track_id, message);
    publish_job_end(app, core::write_json(nlohmann::json{{"event", "BOUNCE_FAILED"},
                                                         {"request_id", request_id},
                                                         {"track_id", track_id},
                                                         {"message", message}}));
}

AlignedRender align_render(std::span<const float> samples, std::uint16_t channels, std::uint64_t frames,
                           std::uint32_t sample_rate, double t_start, double t_end, double t_gate,
                           std::uint32_t tap_latency) {
    const std::size_t ch = std::max<std::uint16_t>(channels, 1);
    const double sr = std::max<std::uint32_t>(sample_rate, 1);
    AlignedRender out;
    out.late = round_frames(sr * (t_gate - t_start));
    out.offset = static_cast<std::int64_t>(tap_latency) - static_cast<std::int64_t>(out.late);
    out.out_frames = std::max<std::uint64_t>(round_frames(sr * (t_end - t_start)), 1);
    const std::uint64_t usable = std::min<std::uint64_t>(samples.size() / ch, frames);
    out.samples.assign(out.out_frames * ch, 0.0F);
    // Frames k whose source s = offset + k lies in [0, usable).
    const std::int64_t first_k = std::max<std::int64_t>(0, -out.offset);
    const std::int64_t end_k = std::min<std::int64_t>(static_cast<std::int64_t>(out.out_frames),
                                                      static_cast<std::int64_t>(usable) - out.offset);
    if (end_k > first_k) {
        const auto src = static_cast<std::size_t>(first_k + out.offset) * ch;
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(src), static_cast<std::size_t>(end_k - first_k) * ch,
                    out.samples.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(first_k) * ch));
    }
    return out;
}

float normalize_samples(std::span<float> samples) noexcept {
    float peak = 0.0F;
    for (const float s : samples) {
        if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
    }
    if (!std::isfinite(peak) || !(peak > 1e-9F)) return 1.0F;
    const float gain = 0.9660512F / peak;
    if (gain != 1.0F) {
        for (float& s : samples) s *= gain;
    }
    return gain;
}

std::filesystem::path export_part_path(const std::filesystem::path& path) {
    std::filesystem::path part = path;
    part.replace_extension("kv-part");
    return part;
}

std::filesystem::path export_capture_path(const std::filesystem::path& path, std::uint32_t render_id) {
    std::filesystem::path capture = path;
    capture.replace_filename(fmt::format("{}.take-{}.kv-part", path.stem().string(), render_id));
    return capture;
}

std::string captured_take_write_failure(const std::string& folder, std::string_view reason) {
    return fmt::format("could not write the captured take to {}: {}", folder.empty() ? "." : folder, reason);
}

void finish_take(const AppState& app, audio::RecordedTake take) {
    if (take.truncated) {
        const std::string text = "Take #" + std::to_string(take.take_no) + " on '" + take.track_id +
                                 "' reached the largest size a WAV file holds (4 GiB); recording stopped there.";
        take_completion_log().warn("{}", text);
        broadcast_event(app, nlohmann::json{{"event", "ERROR"}, {"message", text}});
    }
    if (take.cut_at_rate_change && !take.render_request_id && take.frames != 0) {
        // Each part of a take cut at a rate change is a clip of its own:
        // the client hears what each holds.
        const std::string text = fmt::format(
            "Take #{} on '{}' was cut where the audio stream's sample rate changed: this clip holds {:.3f} s "
            "recorded at {} Hz from beat {:.3f}.",
            take.take_no, take.track_id, static_cast<double>(take.frames) / std::max<std::uint32_t>(take.sample_rate, 1),
            take.sample_rate, take.start_beats);
        take_completion_log().warn("{}", text);
        broadcast_event(app, nlohmann::json{{"event", "ERROR"}, {"message", text}});
    }
    if (take.gap_frames != 0) {
        const double secs = static_cast<double>(take.gap_frames) / std::max<std::uint32_t>(take.sample_rate, 1);
        const std::string text = fmt::format(
            "Take #{} on '{}' lost {:.3f} s of audio (the recorder fell behind the capture); silence stands in its "
            "place, so the rest of the take keeps its timing.",
            take.take_no, take.track_id, secs);
        take_completion_log().warn("{}", text);
        broadcast_event(app, nlohmann::json{{"event", "ERROR"}, {"message", text}});
    }
    // A recording whose writing failed part-way keeps the frames its file
    // holds; anything else that failed to be written is lost.
    const bool partly_written = !take.error.empty() && !take.path.empty() && !take.render_request_id;
    if ((!take.error.empty() && !partly_written) ||
        (take.frames != 0 && take.samples.empty() && take.path.empty())) {
        return fail_take_write(app, take, take.error.empty() ? "no file was written" : take.error);
    }
    const std::uint64_t captured_frames = take.frames;
    if (take.frames != 0 && take.samples.empty()) {
        // The recorder streamed the take to its file; one track at a time is
        // read back here.
        auto samples = audio::read_take_file(take.path);
        if (!samples) return fail_take_write(app, take, "its file cannot be read back: " + samples.error().message());
        take.samples = std::move(*samples);
        take.frames = take.samples.size() / std::max<std::uint16_t>(take.channels, 1);
    }
    if (partly_written) {
        if (take.frames == 0) return fail_take_write(app, take, take.error);
        report_partly_written_take(app, take, captured_frames);
    }
    if (take.render_request_id) {
        finish_render(app, std::move(take));
    } else {
        finish_recording(app, std::move(take));
    }
}

void take_completion_worker(AppState app, core::UnboundedReceiver<audio::RecordedTake> takes) {
    while (auto take = takes.recv()) {
        // A shutdown during the completion waits for the cache write it starts.
        const KeptAssetWork completing;
        finish_take(app, std::move(*take));
    }
}

void start_take_completion_worker(const AppState& app, core::UnboundedReceiver<audio::RecordedTake> takes) {
    std::thread([app, rx = std::move(takes)]() mutable { take_completion_worker(std::move(app), std::move(rx)); })
        .detach();
}

}  // namespace kv::server
