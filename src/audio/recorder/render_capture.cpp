#include "audio/recorder/render_capture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/engine/render_context.hpp"
#include "audio/recorder/recorder.hpp"

namespace kv::audio {
namespace {

// Positions a hair below a window edge count as on it, so a window start
// computed through the tempo map lands on its frame.
constexpr double kEdgeBeats = 1e-9;

void end_take_rt(CaptureTakeState& state, RecorderShared& shared) noexcept {
    state.take_active = false;
    shared.take_started.store(0, std::memory_order_relaxed);
    shared.render_gate_open.store(0, std::memory_order_relaxed);
}

bool push_frame_rt(RecorderRing& ring, std::span<const CaptureSource> sources, std::size_t k) noexcept {
    const std::size_t n = 2 * sources.size();
    const std::uint64_t w = ring.write_pos.load(std::memory_order_relaxed);
    const std::uint64_t r = ring.read_pos.load(std::memory_order_acquire);
    if (w + n - r > ring.capacity) {
        ring.dropped.fetch_add(n, std::memory_order_relaxed);
        return false;
    }
    std::uint64_t at = w;
    for (const CaptureSource& s : sources) {
        const bool has = k < s.frames;
        ring.samples[at++ & ring.mask] = has ? s.left[k] : 0.0F;
        ring.samples[at++ & ring.mask] = has ? s.right[k] : 0.0F;
    }
    ring.write_pos.store(w + n, std::memory_order_release);
    return true;
}

}  // namespace

void capture_block_rt(CaptureTakeState& state, RecorderShared& shared, std::span<const double> frame_beats,
                      std::span<const CaptureSource> sources, std::uint32_t latency) noexcept {
    if (shared.capture_running.load(std::memory_order_acquire) == 0) {
        if (state.take_active) end_take_rt(state, shared);
        return;
    }
    const bool render = shared.render_armed.load(std::memory_order_relaxed) != 0;
    const bool punch = !render && shared.punch_enabled.load(std::memory_order_relaxed) != 0;
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
    if (render) {
        lo = shared.render_start_beats.load(std::memory_order_relaxed);
        hi = shared.render_stop_beats.load(std::memory_order_relaxed);
    } else if (punch) {
        lo = shared.punch_in_beats.load(std::memory_order_relaxed);
        hi = shared.punch_out_beats.load(std::memory_order_relaxed);
    }
    if (std::isnan(lo) || std::isnan(hi)) {
        if (state.take_active) end_take_rt(state, shared);
        return;
    }
    const std::span<const CaptureSource> pushed = sources.first(std::min(sources.size(), kMaxCaptureSources));
    for (std::size_t k = 0; k < frame_beats.size(); ++k) {
        const double pos = frame_beats[k];
        const bool inside = pos >= lo - kEdgeBeats && pos < hi - kEdgeBeats;
        if (!inside) {
            // Past the end closes the take; a frame before the start (a
            // loop that jumped back) only waits.
            if (state.take_active && pos >= hi - kEdgeBeats) end_take_rt(state, shared);
            continue;
        }
        if (!state.take_active) {
            state.take_active = true;
            shared.take_start_beats.store(pos, std::memory_order_relaxed);
            shared.take_latency_samples.store(latency, std::memory_order_relaxed);
            if (render) {
                shared.gate_open_beats.store(pos, std::memory_order_relaxed);
                shared.tap_latency.store(latency, std::memory_order_relaxed);
                shared.render_gate_open.store(1, std::memory_order_relaxed);
            }
            shared.take_started.store(1, std::memory_order_release);
        }
        if (!pushed.empty()) (void)push_frame_rt(shared.record_ring, pushed, k);
    }
}

// The context has no capture source before the mixer installs its master
// and strip buffers: nothing is captured.
void capture_render_block_rt(RenderContext& /*ctx*/, std::uint32_t /*frames*/) noexcept {}

}  // namespace kv::audio
