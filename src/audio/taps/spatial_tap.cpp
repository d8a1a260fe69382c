/*
 * Carries stereo frames from the audio thread to a worker and brings phase corrections back. The
 * audio thread sets the tap's flags and fills its ring; the worker drains the ring into one
 * analyser per tap, then sends corrections and view frames over bounded channels. Sends to those
 * channels never wait, so results may be lost. The worker holds taps only weakly and drops an
 * analyser once its tap is gone.
 */
#include "audio/taps/spatial_tap.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "audio/taps/tap_worker.hpp"
#include "platform/thread.hpp"

namespace kv::audio {

namespace {

constexpr std::chrono::milliseconds kSpatialWorkerPeriod{10};

// Only the first `count` sections are compared, so leftovers behind them do not matter. The
// generation is left out, as publish_fit stamps it only after this test.
bool same_correction(const kv::dsp::PhaseCorrection& a,
                     const kv::dsp::PhaseCorrection& b) noexcept {
    if (a.count != b.count || a.target != b.target) return false;
    return std::memcmp(a.sections.data(), b.sections.data(),
                       sizeof(kv::dsp::AllpassSection) * a.count) == 0;
}

void publish_fit(SpatialAnalyzer& a, PhaseAnalyzerTap& tap, kv::dsp::PhaseCorrection fit) {
    if (same_correction(fit, a.analyzer.last_correction)) return;
    ++a.correction_generation;
    fit.generation = a.correction_generation;
    a.analyzer.last_correction = fit;
    // A full or closed channel loses it; it goes again only when a later fit differs.
    (void)tap.correction_sender.try_send(fit);
}

}  // namespace

PhaseAnalyzerTap::PhaseAnalyzerTap(float engine_rate) : sample_rate(engine_rate) {
    auto [ctx, crx] =
        kv::core::bounded_channel<kv::dsp::PhaseCorrection>(kSpatialCorrectionCapacity);
    auto [ftx, frx] = kv::core::bounded_channel<CoherenceFramePtr>(kSpatialFrameCapacity);
    correction_sender = std::move(ctx);
    correction_receiver = std::move(crx);
    frame_sender = std::move(ftx);
    frame_receiver = std::move(frx);
}

// Takes one correction per call, so a backlog of four needs four blocks to clear. The atomics are
// relaxed because each is a setting of its own that guards no other data.
std::optional<kv::dsp::PhaseCorrection> prepare_spatial_tap_rt(PhaseAnalyzerTap& tap,
                                                               bool phase_align_on,
                                                               float rate) noexcept {
    const bool on = phase_align_on || tap.view.load(std::memory_order_relaxed) != 0;
    tap.enabled.store(on ? 1 : 0, std::memory_order_relaxed);
    tap.sample_rate.store(rate, std::memory_order_relaxed);
    auto msg = tap.correction_receiver.try_recv();
    if (!msg) return std::nullopt;
    return *msg;
}

void push_spatial_frame_rt(PhaseAnalyzerTap& tap, float first, float second) noexcept {
    // Both samples go in one push: the worker splits channels by even and odd position, so a lone
    // sample would swap them from there on.
    const std::array<float, 2> pair{first, second};
    (void)push_samples_rt(tap.ring, pair);
}

// `rate_seen` starts at the rate the analyser was built with, so the first step changes the rate
// only if the tap's has moved since.
SpatialAnalyzer new_spatial_analyzer(const std::shared_ptr<PhaseAnalyzerTap>& tap) {
    const float rate = tap->sample_rate.load(std::memory_order_relaxed);
    SpatialAnalyzer a{kv::dsp::new_coherence_analyzer(rate),
                      std::vector<float>(kSpatialBatchFrames),
                      std::vector<float>(kSpatialBatchFrames),
                      std::vector<float>(2 * kSpatialBatchFrames),
                      tap,
                      rate};
    return a;
}

bool step_spatial_analyzer(SpatialAnalyzer& a) {
    // The strong reference keeps the tap alive for the whole step.
    const std::shared_ptr<PhaseAnalyzerTap> tap = a.tap.lock();
    if (!tap) return false;
    if (tap->enabled.load(std::memory_order_relaxed) == 0) {
        // Emptied so that old audio is not analysed as if it were current when the tap is enabled
        // again.
        discard_pending(tap->ring);
        return true;
    }
    const float rate = tap->sample_rate.load(std::memory_order_relaxed);
    if (rate != a.rate_seen) {
        kv::dsp::change_coherence_rate(a.analyzer, rate);
        a.rate_seen = rate;
    }
    const float threshold =
        std::clamp(tap->coherence_threshold.load(std::memory_order_relaxed), 0.0F, 0.99F);
    const float floor_db = tap->level_floor_db.load(std::memory_order_relaxed);

    for (;;) {
        const std::size_t pending = ring_pending(tap->ring);
        // Whole pairs only: 1001 pending samples give 500 frames, and the odd one stays in the
        // ring.
        const std::size_t frames = std::min(pending / 2, kSpatialBatchFrames);
        if (frames == 0) break;
        take_samples(tap->ring, std::span<float>(a.read.data(), 2 * frames));
        bool produced = false;
        for (std::size_t i = 0; i < frames; ++i) {
            a.first[i] = a.read[2 * i];
            a.second[i] = a.read[2 * i + 1];
            // `|=` does not short-circuit, so every frame is pushed even after one has produced a
            // result.
            produced |= kv::dsp::push_coherence_frame(a.analyzer, a.first[i], a.second[i]);
        }
        if (produced) {
            if (auto fit = kv::dsp::request_phase_fit(a.analyzer, threshold, floor_db))
                publish_fit(a, *tap, *fit);
        }
        // Less than a full batch was waiting, so the ring was drained as of that count; newer
        // samples wait for the next pass.
        if (pending < 2 * kSpatialBatchFrames) break;
    }

    if (tap->view.load(std::memory_order_relaxed) != 0 &&
        a.analyzer.frames_analysed != a.last_frame_generation) {
        // Noted before the send, so a refused frame is not retried until the analyser has moved
        // on.
        a.last_frame_generation = a.analyzer.frames_analysed;
        auto frame = std::make_unique<kv::dsp::CoherenceFrame>();
        kv::dsp::fill_coherence_frame(a.analyzer, *frame);
        (void)tap->frame_sender.try_send(std::move(frame));  // a refused frame is freed here
    }
    return true;
}

// Registrations come first, so a new tap is stepped in the same pass. A closed channel alone does
// not end the worker: the remaining taps are served until they are gone.
bool spatial_worker_pass(SpatialWorker& w) {
    bool closed = false;
    for (;;) {
        auto reg = w.registrations.try_recv();
        if (!reg) {
            closed = reg.error() == kv::core::TryRecvError::Disconnected;
            break;
        }
        if (auto tap = reg->lock()) w.analyzers.push_back(new_spatial_analyzer(tap));
    }
    if (closed && w.analyzers.empty()) return false;
    std::erase_if(w.analyzers, [](SpatialAnalyzer& a) { return !step_spatial_analyzer(a); });
    return true;
}

kv::core::UnboundedSender<std::weak_ptr<PhaseAnalyzerTap>> spawn_spatial_worker() {
    return spawn_tap_worker<std::weak_ptr<PhaseAnalyzerTap>, SpatialWorker>(
        "kv-spatial", kSpatialWorkerPeriod,
        [](SpatialWorker& w) { return spatial_worker_pass(w); });
}

void register_spatial_tap(const std::shared_ptr<PhaseAnalyzerTap>& tap) {
    // Initialised once even when several threads arrive together, and kept until the process
    // exits, so the registration channel is not closed by losing its sender earlier.
    static const kv::core::UnboundedSender<std::weak_ptr<PhaseAnalyzerTap>> sender =
        spawn_spatial_worker();
    (void)sender.send(std::weak_ptr<PhaseAnalyzerTap>(tap));
}

}  // namespace kv::audio
