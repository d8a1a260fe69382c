#include "audio/recorder/render_capture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/engine/input_capture.hpp"
#include "audio/engine/master_stage.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/mixer/render_stages.hpp"
#include "audio/mixer/track_strip.hpp"
#include "audio/recorder/recorder.hpp"
#include "core/observer/observer_state.hpp"
#include "plugins/plugin_call_runner.hpp"

namespace kv::audio {
namespace {

// Positions a hair below a window edge count as on it, so a window start
// computed through the tempo map lands on its frame.
constexpr double kEdgeBeats = 1e-9;

// How far, in samples, a frame may stray from the one after the take's last
// before it counts as a jump of the transport.
constexpr double kJumpSamples = 1.5;

void end_take_rt(CaptureTakeState& state, RecorderShared& shared) noexcept {
    state.take_active = false;
    shared.take_started.store(0, std::memory_order_relaxed);
    shared.render_gate_open.store(0, std::memory_order_relaxed);
}

bool push_frame_rt(RecorderRing& ring, std::span<const CaptureSource> sources, std::size_t k) noexcept {
    const std::size_t n = 2 * sources.size();
    const auto w = ring_claim_unit_rt(ring, n);
    if (!w) return false;
    std::uint64_t at = *w;
    for (const CaptureSource& s : sources) {
        const bool has = k < s.frames;
        ring.samples[at++ & ring.mask] = has ? s.left[k] : 0.0F;
        ring.samples[at++ & ring.mask] = has ? s.right[k] : 0.0F;
    }
    ring_commit_unit_rt(ring, at);
    return true;
}

}  // namespace

void capture_block_rt(CaptureTakeState& state, RecorderShared& shared, std::span<const double> frame_beats,
                      std::span<const CaptureSource> sources, std::uint32_t latency,
                      std::span<const double> frame_secs, std::uint32_t sample_rate,
                      const core::TempoMap* tempo_map) noexcept {
    if (shared.capture_running.load(std::memory_order_acquire) == 0) {
        if (state.take_active) end_take_rt(state, shared);
        return;
    }
    const bool render = shared.render_armed.load(std::memory_order_relaxed) != 0;
    const bool punch = !render && shared.punch_enabled.load(std::memory_order_relaxed) != 0;
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
    // A render captures what it renders; a recording reads input that was
    // played one round trip before the position rendered with it, and its
    // window holds what was played inside it.
    double lag = 0.0;
    if (render) {
        lo = shared.render_start_beats.load(std::memory_order_relaxed);
        hi = shared.render_stop_beats.load(std::memory_order_relaxed);
    } else {
        const double played_lag = shared.played_lag_secs.load(std::memory_order_relaxed);
        lag = std::isfinite(played_lag) && played_lag > 0.0 ? played_lag : 0.0;
        lo = shared.record_from_beats.load(std::memory_order_relaxed);
        if (punch) {
            const double in = shared.punch_in_beats.load(std::memory_order_relaxed);
            lo = std::isnan(in) ? in : std::max(lo, in);
            hi = shared.punch_out_beats.load(std::memory_order_relaxed);
        }
    }
    if (std::isnan(lo) || std::isnan(hi)) {
        if (state.take_active) end_take_rt(state, shared);
        return;
    }
    const std::span<const CaptureSource> pushed = sources.first(std::min(sources.size(), kMaxCaptureSources));
    const bool cuts = sample_rate != 0 && frame_secs.size() >= frame_beats.size();
    const double step = cuts ? 1.0 / static_cast<double>(sample_rate) : 0.0;
    const bool lagged = lag > 0.0 && tempo_map != nullptr && frame_secs.size() >= frame_beats.size();
    for (std::size_t k = 0; k < frame_beats.size(); ++k) {
        // Where this frame was played.
        const double pos = lagged ? core::timeline_seconds_to_beats_cached(*tempo_map, frame_secs[k] - lag,
                                                                           state.played_cursor)
                                  : frame_beats[k];
        const bool inside = pos >= lo - kEdgeBeats && pos < hi - kEdgeBeats;
        if (!inside) {
            // Past the end closes the take; a frame before the start (a
            // loop that jumped back) only waits.
            if (state.take_active && pos >= hi - kEdgeBeats) end_take_rt(state, shared);
            continue;
        }
        if (!state.take_active) {
            state.take_active = true;
            state.rate_cut_due = false;
            state.frames = 0;
            ring_forget_unplaced_rt(shared.record_ring);
            shared.take_start_beats.store(pos, std::memory_order_relaxed);
            shared.take_latency_samples.store(latency, std::memory_order_relaxed);
            shared.take_first_sample.store(shared.record_ring.write_pos.load(std::memory_order_relaxed),
                                           std::memory_order_relaxed);
            // Before the first frame is pushed: the recorder reads it once it
            // sees the frames (the ring's release publishes it).
            shared.take_sample_rate.store(state.stream_rate, std::memory_order_relaxed);
            if (render) {
                shared.gate_open_beats.store(pos, std::memory_order_relaxed);
                shared.tap_latency.store(latency, std::memory_order_relaxed);
                shared.render_gate_open.store(1, std::memory_order_relaxed);
            }
            shared.take_started.store(1, std::memory_order_release);
        } else if (state.rate_cut_due) {
            // The frames from here on were played at another rate: the
            // recorder ends the part before and starts one at this rate,
            // placed where this frame was played.
            state.rate_cut_due = false;
            publish_take_cut_rt(shared, TakeCut{state.frames, shared.record_ring.write_pos.load(std::memory_order_relaxed),
                                                pos, state.stream_rate});
        } else if (cuts && std::fabs(frame_secs[k] - (state.last_secs + step)) > kJumpSamples * step) {
            // Sample steps re-derived at a block start after a loop's wrap
            // may differ from the running count by half a sample; a jump
            // is anything further.
            // The part after a jump is placed by the rendered position.
            publish_take_cut_rt(shared, TakeCut{state.frames, shared.record_ring.write_pos.load(std::memory_order_relaxed),
                                                frame_beats[k]});
        }
        if (cuts) state.last_secs = frame_secs[k];
        if (!pushed.empty()) (void)push_frame_rt(shared.record_ring, pushed, k);
        ++state.frames;
    }
}

namespace {

// Notes the first fault of a render whose take ran in this block, at the
// take frame the block started on.
void note_render_faults_rt(CaptureTakeState& state, RecorderShared& shared, const core::ObserverState* obs,
                           bool rendering, bool armed, std::uint64_t block_frame) noexcept {
    const std::uint64_t dry = plugins::plugin_dry_blocks();
    const std::uint64_t underruns = obs != nullptr ? obs->lookahead_underruns.load(std::memory_order_relaxed) : 0;
    const std::uint32_t bypassed = obs != nullptr ? obs->plugins_auto_bypassed.load(std::memory_order_relaxed) : 0;
    const std::uint64_t switched_off = switched_off_render_blocks();
    RenderFault fault = RenderFault::None;
    if (bypassed != state.seen_bypassed || switched_off != state.seen_switched_off) {
        fault = RenderFault::PluginBypassed;
    }
    else if (dry != state.seen_dry_blocks) fault = RenderFault::PluginDry;
    else if (underruns != state.seen_underruns) fault = RenderFault::LookaheadUnderrun;
    state.seen_dry_blocks = dry;
    state.seen_underruns = underruns;
    state.seen_bypassed = bypassed;
    state.seen_switched_off = switched_off;
    if (!rendering) {
        state.bypassed_while_armed =
            armed && (state.bypassed_while_armed || fault == RenderFault::PluginBypassed);
        return;
    }
    if (fault == RenderFault::None && state.bypassed_while_armed) fault = RenderFault::PluginBypassed;
    state.bypassed_while_armed = false;
    if (fault == RenderFault::None) return;
    std::uint8_t none = 0;
    if (shared.render_fault.compare_exchange_strong(none, static_cast<std::uint8_t>(fault),
                                                    std::memory_order_acq_rel)) {
        shared.render_fault_frame.store(block_frame, std::memory_order_release);
    }
}

}  // namespace

bool render_capturing_rt(const RenderContext& ctx) noexcept {
    if (!ctx.capture || !ctx.capture->rings || ctx.render_capture.kind == RenderCaptureSource::Kind::None) return false;
    const RecorderShared& shared = *ctx.capture->rings;
    return shared.render_armed.load(std::memory_order_relaxed) != 0 &&
           shared.capture_running.load(std::memory_order_relaxed) != 0;
}

void capture_render_block_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
    if (!ctx.capture || !ctx.capture->rings) return;
    RecorderShared& shared = *ctx.capture->rings;
    RenderCaptureSource& sel = ctx.render_capture;
    const bool rendering_before = sel.take.take_active && shared.render_armed.load(std::memory_order_relaxed) != 0;
    const std::uint64_t block_frame = sel.take.take_active ? sel.take.frames : 0;
    struct FaultNote {
        RenderCaptureSource& sel;
        RecorderShared& shared;
        const core::ObserverState* obs;
        bool before;
        std::uint64_t frame;
        ~FaultNote() {
            const bool rendering =
                before || (sel.take.take_active && shared.render_armed.load(std::memory_order_relaxed) != 0);
            note_render_faults_rt(sel.take, shared, obs, rendering,
                                  shared.render_armed.load(std::memory_order_relaxed) != 0, frame);
        }
    } fault_note{sel, shared, ctx.observer.get(), rendering_before, block_frame};
    if (sel.kind == RenderCaptureSource::Kind::None) {
        // Armed recordings of inputs are the input stage's; only a capture
        // left running by a cleared target is ended here.
        if (sel.take.take_active) end_take_rt(sel.take, shared);
        return;
    }
    // A stopped transport renders no part of the timeline: its frames sit
    // at the position and are never captured (a render waits there for its
    // start), but a capture switched off still ends its take.
    const std::size_t n =
        ctx.transport.playing ? std::min<std::size_t>({frames, kMixerMaxBlock, ctx.frame_beats.size()}) : 0;
    const std::span<const double> beats(ctx.frame_beats.data(), n);
    const auto saturate = [](std::uint64_t v) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
    };
    if (sel.kind == RenderCaptureSource::Kind::Master) {
        const CaptureSource master{ctx.master_l.data(), ctx.master_r.data(), std::min(n, ctx.master_l.size())};
        const std::uint64_t latency =
            std::uint64_t{processing_latency_samples_rt(ctx)} + std::uint64_t{master_path_latency(ctx)};
        capture_block_rt(sel.take, shared, beats, std::span<const CaptureSource>(&master, 1), saturate(latency));
        return;
    }
    const std::size_t row = ctx.mixer ? row_of(*ctx.mixer, sel.track_id.view()) : kNoRow;
    if (row == kNoRow || row >= ctx.mixer->rows.size()) {
        // The take still opens on time; its track's audio follows once a
        // topology that knows the track is installed.
        capture_block_rt(sel.take, shared, beats, {}, 0);
        return;
    }
    const TrackStrip& strip = ctx.mixer->rows[row];
    const bool copy = sel.strip_capture && strip.capture_input;
    const std::vector<float>& l = copy ? strip.capture_l : strip.in_l;
    const std::vector<float>& r = copy ? strip.capture_r : strip.in_r;
    const CaptureSource source{l.data(), r.data(), std::min({n, l.size(), r.size()})};
    const std::uint64_t latency = strip.time_offset_samples + strip.alignment_delay;
    capture_block_rt(sel.take, shared, beats, std::span<const CaptureSource>(&source, 1), saturate(latency));
}

}  // namespace kv::audio
