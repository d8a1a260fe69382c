/*
 * Turns the audio fed to a viz tap into smoothed spectrum and scope frames. feed_viz_tap_rt mixes
 * each side to mono into that side's ring, and a worker thread runs viz_worker_pass, which takes
 * in new registrations and steps one analyser per tap side. Each step drains whole hops,
 * transforms them and publishes into the side's frame slots, from which the read_viz_* functions
 * copy frames they have not returned before. Settings reach the worker as relaxed atomics on the
 * tap, so a change takes effect at its next step, and an analyser ends once its tap is gone.
 */
#include "audio/taps/viz_tap.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audio/taps/tap_worker.hpp"
#include "platform/thread.hpp"

namespace kv::audio {

namespace {

constexpr std::chrono::milliseconds kVizWorkerPeriod{20};

std::atomic<std::uint64_t> g_next_tap_id{1};

VizTapSide& side_of(VizTap& tap, std::uint8_t side) {
    return side == kVizSideA ? tap.side_a : tap.side_b;
}
const VizTapSide& side_of(const VizTap& tap, std::uint8_t side) {
    return side == kVizSideA ? tap.side_a : tap.side_b;
}
std::size_t index_of(std::uint8_t side) { return side == kVizSideA ? 0 : 1; }

// Skips 0 on wrap-around, because read_slot takes generation 0 to mean an empty slot.
std::uint32_t next_generation(std::uint32_t g) noexcept { return g == UINT32_MAX ? 1 : g + 1; }

// The hop must not be longer than the history. The ranges overlap, but a forward copy is correct
// because the data moves towards the front.
void shift_in(std::span<float> history, std::span<const float> hop) {
    std::copy(history.begin() + static_cast<std::ptrdiff_t>(hop.size()), history.end(),
              history.begin());
    std::copy(hop.begin(), hop.end(), history.end() - static_cast<std::ptrdiff_t>(hop.size()));
}

void publish_scope(VizTapAnalyzer& a, VizTapSide& side) {
    std::size_t start = 0;
    // Looks backwards from sample 1023 for the latest upward zero crossing and starts the frame
    // there, so a steady wave is drawn at the same phase each time. If sample 699 is -0.1 and
    // sample 700 is 0.2, with no later crossing, the frame starts at 700; with no crossing at all
    // it starts at 0.
    for (std::size_t i = 1023; i >= 1; --i) {
        if (a.scope_history[i - 1] <= 0.0F && a.scope_history[i] > 0.0F) {
            start = i;
            break;
        }
    }
    a.scope_generation = next_generation(a.scope_generation);
    publish_frame(side.scope, a.scope_generation,
                  std::span<const float>(a.scope_history).subspan(start, kVizScopeValues));
}

}  // namespace

std::uint8_t viz_side_mask(std::optional<std::string_view> text) noexcept {
    if (!text) return 0;
    if (*text == "pre") return 1;
    if (*text == "post") return 2;
    if (*text == "both" || *text == "pre+post") return 3;
    return 0;
}

std::uint32_t viz_fft_size(std::optional<std::uint32_t> fft) noexcept {
    const std::uint32_t v = fft.value_or(0);
    // A missing size, and any size up to 1024, gives 1024. Larger ones are capped at 4096 and
    // rounded down to a power of two: 3000 gives 2048 and 5000 gives 4096.
    if (v <= 1024) return 1024;
    return std::bit_floor(std::min<std::uint32_t>(v, 4096));
}

std::shared_ptr<VizTap> new_viz_tap(std::optional<std::string_view> node,
                                    std::optional<std::string_view> scope,
                                    std::optional<std::uint32_t> fft, std::uint32_t engine_rate) {
    auto tap = std::make_shared<VizTap>();
    // A fresh number per tap lets a reader's cache notice that a track's tap was replaced, even
    // when the generations happen to match.
    tap->tap_id = g_next_tap_id.fetch_add(1, std::memory_order_relaxed);
    // An engine rate below 8000, including 0, falls back to 48000 until feed_viz_tap_rt stores the
    // device's rate.
    tap->sample_rate.store(engine_rate >= 8000 ? static_cast<float>(engine_rate) : 48000.0F);
    update_viz_tap(*tap, node, scope, fft);
    return tap;
}

void update_viz_tap(VizTap& tap, std::optional<std::string_view> node,
                    std::optional<std::string_view> scope,
                    std::optional<std::uint32_t> fft) noexcept {
    const std::uint8_t n = viz_side_mask(node);
    tap.fft_side_mask.store(n, std::memory_order_relaxed);
    // A scope can be on only where the FFT is on, since step_viz_analyzer returns early for a side
    // without it. Node "pre" (1) with scope "both" (3) gives 1; node "post" (2) with scope "pre"
    // (1) gives 0.
    tap.scope_side_mask.store(static_cast<std::uint8_t>(n & viz_side_mask(scope)),
                              std::memory_order_relaxed);
    tap.fft_size.store(viz_fft_size(fft), std::memory_order_relaxed);
}

void feed_viz_tap_rt(VizTap& tap, std::uint8_t side, std::span<const float> left,
                     std::span<const float> right, float device_rate) noexcept {
    tap.sample_rate.store(device_rate, std::memory_order_relaxed);
    SampleRing& ring = side_of(tap, side).ring;
    const std::size_t n = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Samples are pushed one at a time, so a nearly full ring still takes as many as fit
        // instead of refusing the whole block.
        const float x = (left[i] + right[i]) * 0.5F;
        (void)push_samples_rt(ring, std::span<const float>(&x, 1));
    }
}

VizTapAnalyzer new_viz_analyzer(std::weak_ptr<VizTap> tap, std::uint8_t side) {
    VizTapAnalyzer a;
    a.tap = std::move(tap);
    a.side = side;
    return a;
}

void set_viz_analyzer_size(VizTapAnalyzer& a, std::size_t n) {
    // Called on every step, so an unchanged size must return here; going on would wipe the history
    // and the smoothed spectrum each time.
    if (n == a.n) return;
    a.plan = kv::dsp::new_fft_plan(n);
    a.window.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        const float angle = 6.2831855F * static_cast<float>(j) / static_cast<float>(n);
        a.window[j] = 0.42F - 0.5F * std::cos(angle) + 0.08F * std::cos(2.0F * angle);
    }
    a.frame.assign(n, 0.0F);
    a.real_work.assign(n, 0.0F);
    a.imag_work.assign(n, 0.0F);
    a.spectrum.assign(n / 2 + 1, 0.0F);
    a.db.assign(n / 2 + 1, 0.0F);
    a.n = n;
    // The new frame holds only zeros, so transforms wait until n fresh samples have arrived.
    a.filled = 0;
}

bool step_viz_analyzer(VizTapAnalyzer& a) {
    const std::shared_ptr<VizTap> tap = a.tap.lock();
    if (!tap) return false;
    VizTapSide& side = side_of(*tap, a.side);

    if ((tap->fft_side_mask.load(std::memory_order_relaxed) & a.side) == 0) {
        // The ring is emptied even while the side is off, so that switching it on again does not
        // begin with old audio.
        discard_pending(side.ring);
        // The reset runs once: it sets filled to 0, and later idle steps skip it. The generation
        // counters are kept, so the first frame after switching on still looks new to readers.
        if (a.filled != 0) {
            a.filled = 0;
            std::fill(a.frame.begin(), a.frame.end(), 0.0F);
            std::fill(a.spectrum.begin(), a.spectrum.end(), 0.0F);
            a.scope_history.fill(0.0F);
            clear_frame_slot(side.fft);
            clear_frame_slot(side.scope);
        }
        return true;
    }

    set_viz_analyzer_size(a, viz_fft_size(tap->fft_size.load(std::memory_order_relaxed)));

    std::size_t hops = 0;
    bool transformed = false;
    // The hop limit bounds the work of one step; whatever is left stays in the ring for the next
    // one.
    while (hops < kVizMaxHopsPerStep && ring_pending(side.ring) >= kVizHop) {
        take_samples(side.ring, a.hop);
        ++hops;
        shift_in(a.frame, a.hop);
        shift_in(a.scope_history, a.hop);
        // Capped at 4096, the largest FFT size, so the count stays bounded and can still reach any
        // n.
        a.filled = std::min<std::size_t>(a.filled + kVizHop, 4096);
        if (a.filled < a.n) continue;
        // The window goes into a separate work buffer because the unwindowed frame is shifted and
        // used again for the next hop.
        for (std::size_t j = 0; j < a.n; ++j) a.real_work[j] = a.frame[j] * a.window[j];
        std::fill(a.imag_work.begin(), a.imag_work.end(), 0.0F);
        kv::dsp::fft_transform(a.plan, a.real_work, a.imag_work, false);
        const float inv_n = static_cast<float>(a.n);
        for (std::size_t k = 0; k <= a.n / 2; ++k) {
            const float mag =
                std::sqrt(a.real_work[k] * a.real_work[k] + a.imag_work[k] * a.imag_work[k]) /
                inv_n;
            // Each transform moves a bin 30 percent of the way to its new magnitude: from 0, a
            // steady 1.0 gives 0.3, then 0.51, then 0.657.
            a.spectrum[k] = 0.7F * a.spectrum[k] + 0.3F * mag;
        }
        a.fft_generation = next_generation(a.fft_generation);
        transformed = true;
    }

    // However many hops were transformed, only the last smoothed spectrum is published, so
    // generations may skip numbers. The 1e-9 floor keeps log10 away from 0 and limits the result
    // to -180 dB.
    if (transformed) {
        for (std::size_t k = 0; k <= a.n / 2; ++k)
            a.db[k] = 20.0F * std::log10(std::max(a.spectrum[k], 1e-9F));
        publish_frame(side.fft, a.fft_generation, a.db);
    }
    if (hops != 0 && a.filled >= kVizScopeHistory &&
        (tap->scope_side_mask.load(std::memory_order_relaxed) & a.side) != 0) {
        publish_scope(a, side);
    }
    return true;
}

namespace {

template <class Frame>
const Frame* read_slot(VizFrameCache& cache, const VizTap& tap, const FrameSlot& slot,
                       Frame& cached, std::size_t max_values) {
    // Both kinds of cached frame are reset for a new tap, since its generations start afresh and
    // could equal a cached one, which would hide a new frame.
    if (tap.tap_id != cache.tap_id) {
        cache.tap_id = tap.tap_id;
        for (auto& f : cache.fft) f.generation = f.count = 0, f.values.fill(0.0F);
        for (auto& f : cache.scope) f.generation = f.count = 0, f.values.fill(0.0F);
    }
    std::uint32_t generation = 0;
    std::uint16_t count = 0;
    if (!read_frame_slot(slot, generation, count,
                         std::span<float>(cache.scratch.data(), max_values)))
        return nullptr;
    // Null covers three cases: no consistent copy, an empty slot, and a frame already returned.
    // The cached frame stays untouched in each.
    if (generation == 0 || generation == cached.generation) return nullptr;
    cached.generation = generation;
    cached.count = count;
    std::copy_n(cache.scratch.begin(), count, cached.values.begin());
    return &cached;
}

}  // namespace

const VizFftFrame* read_viz_fft_frame(VizFrameCache& cache, const VizTap& tap, std::uint8_t side) {
    return read_slot(cache, tap, side_of(tap, side).fft, cache.fft[index_of(side)],
                     kVizMaxFftValues);
}

const VizScopeFrame* read_viz_scope_frame(VizFrameCache& cache, const VizTap& tap,
                                          std::uint8_t side) {
    return read_slot(cache, tap, side_of(tap, side).scope, cache.scope[index_of(side)],
                     kVizScopeValues);
}

// Takes in all waiting registrations before stepping, and drops those whose tap has already gone.
// A closed channel alone does not end the worker; it runs on until the last analyser has gone as
// well.
bool viz_worker_pass(VizTapWorker& w) {
    bool closed = false;
    for (;;) {
        auto reg = w.registrations.try_recv();
        if (!reg) {
            closed = reg.error() == kv::core::TryRecvError::Disconnected;
            break;
        }
        if (auto tap = reg->tap.lock()) {
            VizTapAnalyzer a = new_viz_analyzer(reg->tap, reg->side);
            set_viz_analyzer_size(a, viz_fft_size(tap->fft_size.load(std::memory_order_relaxed)));
            w.analyzers.push_back(std::move(a));
        }
    }
    if (closed && w.analyzers.empty()) return false;
    std::erase_if(w.analyzers, [](VizTapAnalyzer& a) { return !step_viz_analyzer(a); });
    return true;
}

kv::core::UnboundedSender<VizTapRegistration> spawn_viz_tap_worker() {
    return spawn_tap_worker<VizTapRegistration, VizTapWorker>(
        "kv-viztap", kVizWorkerPeriod, [](VizTapWorker& w) { return viz_worker_pass(w); });
}

void register_viz_tap(const std::shared_ptr<VizTap>& tap) {
    // The first registration starts the worker, and later ones share its sender. Each side is
    // registered separately because each analyser keeps its own history.
    static const kv::core::UnboundedSender<VizTapRegistration> sender = spawn_viz_tap_worker();
    (void)sender.send(VizTapRegistration{tap, kVizSideA});
    (void)sender.send(VizTapRegistration{tap, kVizSideB});
}

}  // namespace kv::audio
