#include "audio/engine/input_stage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "audio/engine/control_room.hpp"
#include "audio/engine/input_capture.hpp"
#include "audio/engine/master_stage.hpp"
#include "audio/engine/measurement_stage.hpp"
#include "audio/engine/monitor_routes.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/render_stages.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/mixer/track_strip.hpp"
#include "audio/recorder/recorder.hpp"
#include "core/observer/observer_state.hpp"

namespace kv::audio {
namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_separator(char c) noexcept { return c == '+' || c == '/' || c == ':' || c == ','; }

// An unsigned decimal, a leading "+" allowed; false for anything else or a
// value beyond 64 bits.
bool read_unsigned(std::string_view s, std::uint64_t& value) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    value = v;
    return true;
}

// The next non-empty trimmed piece of `rest`, consumed from it.
std::string_view next_piece(std::string_view& rest) noexcept {
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
        const std::string_view piece = trim(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!piece.empty()) return piece;
    }
    return {};
}

std::uint32_t clamp_channel(std::uint64_t v, std::uint32_t max_channel) noexcept {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, max_channel));
}

RecorderShared* rings_of(const RenderContext& ctx) noexcept {
    return ctx.capture && ctx.capture->rings ? ctx.capture->rings.get() : nullptr;
}

// A recording of the armed inputs runs (a render capture records instead).
bool input_recording_rt(const RenderContext& ctx, const RecorderShared& shared) noexcept {
    return shared.capture_running.load(std::memory_order_acquire) != 0 &&
           shared.render_armed.load(std::memory_order_relaxed) == 0 &&
           ctx.render_capture.kind == RenderCaptureSource::Kind::None;
}

// Keeps at most two device blocks of input waiting behind the rest of this
// one: the oldest input is skipped. A device block cut into passes (at a
// loop's wrap) is still one block: the frames of its later passes are in
// the ring already, and a short pass is no measure of the stream's block
// (measured by it, a wrap early in a block skipped most of a block of
// input, and the take lost its place there).
void trim_input_backlog_rt(InputCapture& capture, RecorderRing& ring, std::uint32_t channels,
                           std::uint32_t frames, std::uint32_t frames_after_pass,
                           std::uint32_t block_frames) noexcept {
    const std::uint64_t c = std::min(channels, kMaxCaptureChannels);
    const std::uint64_t w = ring.write_pos.load(std::memory_order_acquire);
    const std::uint64_t r = ring.read_pos.load(std::memory_order_relaxed);
    const std::uint64_t backlog = w - r;
    const std::uint64_t block = std::max<std::uint64_t>(block_frames, std::uint64_t{frames} + frames_after_pass);
    const std::uint64_t allowed = (std::uint64_t{frames} + frames_after_pass + 2 * block) * c;
    if (backlog <= allowed) return;
    ring.read_pos.store(w - allowed, std::memory_order_release);
    capture.input_trimmed_frames.fetch_add(static_cast<std::uint32_t>((backlog - allowed) / c),
                                           std::memory_order_relaxed);
}

// The resampler renders a captured frame once it holds the two after it.
constexpr double kInterpolationLagFrames = 2.0;

// Frames read per window of the backlog's floor: about a third of a second
// at 48 kHz, many blocks at any period.
constexpr std::uint64_t kBacklogWindowFrames = 16384;

std::uint64_t steady_backlog_rt(BacklogFloor& floor, std::uint64_t waiting, std::uint32_t frames) noexcept {
    floor.current = std::min(floor.current, waiting);
    const std::uint64_t steady = std::min(floor.current, floor.previous);
    floor.frames += frames;
    if (floor.frames >= kBacklogWindowFrames) {
        floor.previous = floor.current;
        floor.current = UINT64_MAX;
        floor.frames = 0;
    }
    return steady;
}

// What a note played in time with the output reaches this block's input
// after: the output device's latency, the input's, and the captured frames
// that steadily wait in the ring behind the ones just read (whole blocks of
// backlog included, however many the stream's history left there). Stored
// for the recording start every block the input is read.
void publish_round_trip_rt(RenderContext& ctx, RecorderShared& shared, std::uint32_t channels,
                           std::uint32_t frames) noexcept {
    const InputCapture& capture = *ctx.capture;
    const RecorderRing& ring = shared.input_ring;
    const std::uint64_t queued =
        (ring.write_pos.load(std::memory_order_acquire) - ring.read_pos.load(std::memory_order_relaxed)) /
        std::max<std::uint32_t>(channels, 1);
    // The rest of this device block is read by its later passes: counted as
    // waiting, a cut block would move the round trip by a pass's length.
    const std::uint64_t waiting =
        steady_backlog_rt(ctx.input.backlog, queued - std::min<std::uint64_t>(queued, ctx.frames_after_pass), frames);
    const double input = capture.measured_input_latency.load(std::memory_order_relaxed);
    // Without timing from the devices, the blocks' own estimate.
    const double device = ctx.device_latency_ms > 0.0 || input > 0.0
                              ? ctx.device_latency_ms / 1000.0 + input
                              : static_cast<double>(capture.latency_estimate.load(std::memory_order_relaxed));
    const double rate = std::max(static_cast<double>(ctx.sample_rate), 1.0);
    const double secs = device + (static_cast<double>(waiting) + kInterpolationLagFrames) / rate;
    shared.input_latency_secs.store(static_cast<float>(secs), std::memory_order_relaxed);
}

// Reads this block's input frames into the channel planes; a frame the ring
// cannot fill yet is silent and consumes nothing.
void read_input_frames_rt(RenderContext& ctx, RecorderRing& ring, std::uint32_t c, std::uint32_t frames) noexcept {
    std::uint64_t r = ring.read_pos.load(std::memory_order_relaxed);
    const std::uint64_t w = ring.write_pos.load(std::memory_order_acquire);
    float* planes = ctx.input_planes.data();
    for (std::uint32_t f = 0; f < frames; ++f) {
        if (w - r >= c) {
            for (std::uint32_t ch = 0; ch < c; ++ch) planes[ch * kMixerMaxBlock + f] = ring.samples[(r + ch) & ring.mask];
            r += c;
        } else {
            for (std::uint32_t ch = 0; ch < c; ++ch) planes[ch * kMixerMaxBlock + f] = 0.0F;
        }
    }
    ring.read_pos.store(r, std::memory_order_release);
}

const float* plane_rt(const RenderContext& ctx, std::uint32_t channel, std::uint32_t max_channel) noexcept {
    return ctx.input_planes.data() + std::size_t{std::min(channel, max_channel)} * kMixerMaxBlock;
}

void monitor_into_strips_rt(RenderContext& ctx, std::uint32_t max_channel, std::uint32_t frames) noexcept {
    if (!ctx.mixer) return;
    auto& rows = ctx.mixer->rows;
    const InputRouteSet& set = ctx.input.monitor_routes;
    for (std::size_t k = 0; k < set.count; ++k) {
        const InputRoute& route = set.routes[k];
        if (!route.monitor || !route.has_channels || route.strip_row >= rows.size()) continue;
        TrackStrip& strip = rows[route.strip_row];
        const float* l = plane_rt(ctx, route.first_channel, max_channel);
        const float* r = plane_rt(ctx, route.second_channel, max_channel);
        const std::size_t n = std::min<std::size_t>({frames, strip.in_l.size(), strip.in_r.size()});
        for (std::size_t f = 0; f < n; ++f) {
            strip.in_l[f] += l[f];
            strip.in_r[f] += r[f];
        }
    }
}

// The frozen recording routes, one stereo source each in route order (the
// order of the take's tracks); a route without channels records silence,
// and so does every route in a block whose input could not be read (a
// rebuilt stream whose input has not opened yet), so what follows keeps
// its place in the take.
void record_inputs_rt(RenderContext& ctx, RecorderShared& shared, std::uint32_t max_channel, std::uint32_t frames,
                      bool input_read) noexcept {
    const InputRouteSet& set = ctx.input.recording_routes;
    std::array<CaptureSource, kMaxInputRoutes> sources{};
    const float* silence = ctx.input_silence.data();
    for (std::size_t k = 0; k < set.count; ++k) {
        const InputRoute& route = set.routes[k];
        sources[k] = route.has_channels && input_read
                         ? CaptureSource{plane_rt(ctx, route.first_channel, max_channel),
                                         plane_rt(ctx, route.second_channel, max_channel), frames}
                         : CaptureSource{silence, silence, 0};
    }
    // A stopped transport renders no part of the timeline: its frames are
    // not the take's (the capture may be switched on a block before the
    // transport starts, and such a block would put the whole take late).
    const std::uint32_t played = ctx.transport.playing ? frames : 0;
    capture_block_rt(ctx.input.take, shared, std::span<const double>(ctx.frame_beats.data(), played),
                     std::span<const CaptureSource>(sources.data(), set.count), 0,
                     std::span<const double>(ctx.frame_secs.data(), std::min<std::size_t>(played, ctx.frame_secs.size())),
                     static_cast<std::uint32_t>(ctx.sample_rate), ctx.transport.tempo_map.get());
}

// This block's talkback and external-source frames are the planes of
// their channels, clamped to the capture's last channel like every route.
void point_live_inputs_rt(RenderContext& ctx, std::uint32_t max_channel) noexcept {
    const core::ControlRoomParams& p = ctx.control_room_settings.params;
    InputStageState& in = ctx.input;
    if (p.talkback_source >= 0) {
        in.talkback = plane_rt(ctx, static_cast<std::uint32_t>(p.talkback_source), max_channel);
    }
    if (in.external_available) {
        // Below 2^31, so first + 1 cannot wrap.
        const auto first = static_cast<std::uint32_t>(p.external_source);
        in.external_l = plane_rt(ctx, first, max_channel);
        in.external_r = plane_rt(ctx, first + 1, max_channel);
    }
}

// Once per block, after the input frames: the external source ramps into
// the master strip's input while the monitor section sends it there, and
// fades out of it over about 10 ms afterwards. A fade-out in a block whose
// input was not read adds nothing (the planes hold an older block, which
// would be heard again) but still lets the gain decay.
void mix_external_into_master_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
    InputStageState& in = ctx.input;
    TrackStrip* master = master_strip_of(ctx);
    if (master == nullptr) return;
    const std::size_t n = std::min<std::size_t>({frames, master->in_l.size(), master->in_r.size()});
    if (n == 0) return;
    const core::ControlRoomParams& p = ctx.control_room_settings.params;
    const float a = in.smoothing;
    const float gain = p.external_gain;
    const float* l = in.external_l;
    const float* r = in.external_r;
    float g = in.external_master_gain;
    if (p.external_to_master && in.external_available && l != nullptr && r != nullptr) {
        for (std::size_t f = 0; f < n; ++f) {
            g = g + a * (1.0F - g);
            master->in_l[f] += l[f] * g * gain;
            master->in_r[f] += r[f] * g * gain;
        }
    } else if (g > 0.0F) {
        for (std::size_t f = 0; f < n; ++f) {
            g = g - a * g;
            if (l != nullptr && r != nullptr) {
                master->in_l[f] += l[f] * g * gain;
                master->in_r[f] += r[f] * g * gain;
            }
        }
        if (g < 1e-4F) g = 0.0F;
    }
    in.external_master_gain = g;
}

// The block's input frames into the live inputs, the monitored strips and
// the recording; a take ends when its recording does.
void consume_input_block_rt(RenderContext& ctx, std::uint32_t n) noexcept {
    RecorderShared* shared = rings_of(ctx);
    if (shared == nullptr) return;
    InputStageState& in = ctx.input;
    const bool recording = input_recording_rt(ctx, *shared);
    if (!in.input_in_use || n == 0) {
        // Nothing is read: a take ends when its recording does, and a
        // recording without input does not start one; a running take
        // holds silence for the frames played without its input.
        if (in.take.take_active && !recording) capture_block_rt(in.take, *shared, {}, {}, 0);
        if (in.take.take_active && recording && n != 0) record_inputs_rt(ctx, *shared, 0, n, false);
        in.backlog = {};
        return;
    }
    const std::uint32_t c = std::min(in.input_channels, kMaxCaptureChannels);
    const std::uint32_t max_channel = std::max<std::uint32_t>(c, 1) - 1;
    read_input_frames_rt(ctx, shared->input_ring, c, n);
    publish_round_trip_rt(ctx, *shared, c, n);
    point_live_inputs_rt(ctx, max_channel);
    monitor_into_strips_rt(ctx, max_channel, n);
    if (recording) {
        record_inputs_rt(ctx, *shared, max_channel, n, true);
    } else if (in.take.take_active) {
        capture_block_rt(in.take, *shared, {}, {}, 0);
    }
}

}  // namespace

bool parse_input_channels(std::string_view text, std::uint32_t max_channel, std::uint32_t& first,
                          std::uint32_t& second) noexcept {
    const std::string_view t = trim(text);
    first = 0;
    second = 0;
    if (t.empty() || t == "mic" || t == "line" || t == "internal" || t == "instrument") return true;
    std::string_view rest = t;
    const std::string_view a = next_piece(rest);
    if (a.empty()) return true;
    std::uint64_t v = 0;
    if (!read_unsigned(a, v)) return false;
    first = clamp_channel(v, max_channel);
    second = first;
    const std::string_view b = next_piece(rest);
    if (!b.empty() && read_unsigned(b, v)) second = clamp_channel(v, max_channel);
    return true;
}

void rebuild_monitor_routes_rt(RenderContext& ctx) noexcept {
    InputRouteSet& set = ctx.input.monitor_routes;
    set.count = 0;
    const std::uint32_t max_channel = std::max<std::uint32_t>(ctx.input.input_channels, 1) - 1;
    if (ctx.monitor_route_specs) {
        const auto& specs = ctx.monitor_route_specs->routes;
        for (std::size_t i = 0; i < std::min(specs.size(), kMaxInputRoutes); ++i) {
            const MonitorRoute& spec = specs[i];
            InputRoute route;
            route.has_channels = parse_input_channels(spec.input_id, max_channel, route.first_channel,
                                                      route.second_channel);
            // A track without a strip still keeps its place: the take's
            // tracks are matched to the routes by position.
            route.strip_row = ctx.mixer ? row_of(*ctx.mixer, spec.track_id) : kNoRow;
            route.monitor = spec.monitor;
            set.routes[set.count++] = route;
        }
    }
    if (!ctx.mixer) return;
    auto& rows = ctx.mixer->rows;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        bool monitored = false;
        for (std::size_t k = 0; k < set.count && !monitored; ++k) monitored = set.routes[k].strip_row == row;
        if (rows[row].input_monitored != monitored) {
            rows[row].input_monitored = monitored;
            ctx.latency_dirty = true;
        }
    }
}

void install_monitor_routes_rt(RenderContext& ctx, Owned<MonitorRouteList>&& routes) noexcept {
    Owned<MonitorRouteList> old = std::exchange(ctx.monitor_route_specs, std::move(routes));
    if (old) retire_owned_rt(ctx, std::move(old));
    rebuild_monitor_routes_rt(ctx);
}

// Block start: the capture ring's reset and backlog, the channel count the
// routes are resolved against, the routes frozen when a recording begins,
// and whether the input (and the external source) is used this block: a
// monitor route, a running recording, a talkback or an external source.
void run_input_monitoring_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
    InputStageState& in = ctx.input;
    in.input_in_use = false;
    in.external_available = false;
    in.smoothing = control_room_smoothing_coef(ctx.sample_rate);
    if (!ctx.capture) return;
    InputCapture& capture = *ctx.capture;
    (void)apply_input_ring_reset_rt(capture);
    const std::uint32_t n = capture.channel_count.load(std::memory_order_acquire);
    if (n != in.input_channels) {
        in.input_channels = n;
        rebuild_monitor_routes_rt(ctx);
    }
    RecorderShared* shared = rings_of(ctx);
    if (shared == nullptr) return;
    const bool recording = input_recording_rt(ctx, *shared);
    if (recording && !in.was_recording) {
        in.recording_routes = in.monitor_routes;
        in.recording_generation = shared->capture_generation.load(std::memory_order_relaxed);
    }
    in.was_recording = recording;
    const bool open = n >= 1 && capture.capture_open.load(std::memory_order_acquire) != 0;
    // A playing measurement takes every input frame itself, sample-locked.
    if (!open || measurement_playing_rt(ctx)) return;
    trim_input_backlog_rt(capture, shared->input_ring, n, frames, ctx.frames_after_pass,
                          ctx.observer ? ctx.observer->block_frames.load(std::memory_order_relaxed) : 0);
    // A running recording keeps reading even if its routes were since
    // removed, so the take's frames stay in step with the timeline.
    const core::ControlRoomParams& p = ctx.control_room_settings.params;
    in.input_in_use = in.monitor_routes.count > 0 || (recording && in.recording_routes.count > 0) ||
                      p.talkback_source >= 0 || p.external_source >= 0;
    in.external_available = in.input_in_use && p.external_source >= 0;
}

// After the clip stage: this block's input frames into the control room's
// live inputs, the monitored strips and, while a recording of the inputs
// runs, the record ring; then the external source into the master strip.
void run_input_stage_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
    InputStageState& in = ctx.input;
    in.talkback = nullptr;
    in.external_l = nullptr;
    in.external_r = nullptr;
    const std::uint32_t n = std::min<std::uint32_t>({frames, static_cast<std::uint32_t>(kMixerMaxBlock),
                                                     static_cast<std::uint32_t>(ctx.frame_beats.size())});
    consume_input_block_rt(ctx, n);
    mix_external_into_master_rt(ctx, n);
}

}  // namespace kv::audio
