/*
 * Turns the newest results of the audio taps into binary frames and hands them to a sink. The
 * three queue-based ticks work in two phases: under the registry mutex they lock the weak tap
 * handles and drain each queue into a local list, then they encode and send from that list with
 * the mutex free. The visualisation tick instead reads through per-track caches that outlive the
 * tick and encodes from one shared slot, so two threads must not tick the same publisher at once.
 * Tap frames go back to their tap after encoding, while coherence frames are freed with the list.
 */
#include "server/publish/tap_publishers.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <utility>

#include "audio/taps/spatial_tap.hpp"
#include "audio/taps/tap_registry.hpp"
#include "audio/taps/viz_tap.hpp"

namespace kv::server {

namespace {

template <class Frame>
void send_slot(TapSlot& slot, const Frame& frame, std::uint8_t node, std::string_view track_id, float rate,
               FrameBytes (*encode)(const TapSlot&, std::string_view, float), const FrameSink& sink) {
    slot.generation = frame.generation;
    slot.node = node;
    // Only the first `count` values are valid, and `count` must not exceed the size of
    // `frame.values`. The slot's storage is reused: a frame of 3 values after one of 5 leaves a
    // size of 3.
    slot.values.assign(frame.values.begin(), frame.values.begin() + frame.count);
    sink(encode(slot, track_id, rate));
}

// A frame back to its tap for the audio thread to fill again; freed here,
// off the audio thread, when the tap's free channel will not take it.
void give_back(audio::AnalysisTap& tap, audio::TapFrame frame) { (void)tap.return_sender.try_send(std::move(frame)); }

}  // namespace

void run_viz_tap_tick(VizTapPublisher& publisher, audio::TapRegistry& registry, const FrameSink& sink) {
    auto live = audio::viz_tap_snapshot(registry);
    std::erase_if(publisher.caches, [&](const auto& entry) {
        return std::none_of(live.begin(), live.end(), [&](const auto& p) { return p.first == entry.first; });
    });
    for (auto& [track_id, tap] : live) {
        auto& cache = publisher.caches[track_id];
        // operator[] has just inserted a null pointer for a track seen for the first time.
        if (!cache) cache = std::make_unique<audio::VizFrameCache>();
        // Read once, so the track's FFT and scope frames of this tick all carry the same rate.
        const float rate = tap->sample_rate.load(std::memory_order_relaxed);
        for (std::uint8_t node : {audio::kVizSideA, audio::kVizSideB}) {
            if (const audio::VizFftFrame* f = audio::read_viz_fft_frame(*cache, *tap, node)) {
                send_slot(publisher.slot, *f, node, track_id, rate, &encode_fft_tap_frame, sink);
            }
        }
        const std::uint8_t fft_mask = tap->fft_side_mask.load(std::memory_order_relaxed);
        const std::uint8_t scope_mask = tap->scope_side_mask.load(std::memory_order_relaxed);
        // The FFT frames are already out, so this skips only the scopes. Masks 0b01 and 0b10 share
        // no bit and skip them; 0b11 and 0b10 share one, and then both nodes are tried.
        if ((fft_mask & scope_mask) == 0) continue;
        for (std::uint8_t node : {audio::kVizSideA, audio::kVizSideB}) {
            if (const audio::VizScopeFrame* f = audio::read_viz_scope_frame(*cache, *tap, node)) {
                send_slot(publisher.slot, *f, node, track_id, rate, &encode_scope_tap_frame, sink);
            }
        }
    }
}

void run_analysis_tap_tick(audio::TapRegistry& registry, audio::AnalysisTapKind kind, const FrameSink& sink) {
    struct Kept {
        std::string track_id;
        // Keeps the tap alive once the lock is gone, until its frame has been given back.
        std::shared_ptr<audio::AnalysisTap> tap;
        audio::TapFrame frame;
    };
    std::vector<Kept> kept;
    {
        std::lock_guard lock(registry.mutex);
        for (const auto& [track_id, weak] : audio::analysis_map(registry, kind)) {
            std::shared_ptr<audio::AnalysisTap> tap = weak.lock();
            if (!tap) continue;
            auto newest = drain_newest(tap->frame_receiver,
                                       [&](audio::TapFrame older) { give_back(*tap, std::move(older)); });
            // The tap may be moved from here because the drain, whose callback refers to it, has
            // finished.
            if (newest) kept.push_back({track_id, std::move(tap), std::move(*newest)});
        }
    }
    for (Kept& k : kept) {
        auto bytes = kind == audio::AnalysisTapKind::Bass ? encode_bass_tap_frame(k.track_id, k.frame)
                                                          : encode_harmonizer_tap_frame(k.track_id, k.frame);
        if (bytes) sink(std::move(*bytes));
        // Comes after the encoding, which still reads the frame, and runs even when the encoder
        // produced no bytes; otherwise the tap would not get that frame back.
        give_back(*k.tap, std::move(k.frame));
    }
}

void run_pedal_tap_tick(audio::TapRegistry& registry, const FrameSink& sink) {
    struct Kept {
        std::string track_id;
        std::shared_ptr<audio::AnalysisTap> tap;
        audio::TapFrame frame;
    };
    std::vector<Kept> kept;
    {
        std::lock_guard lock(registry.mutex);
        for (const auto& [key, entry] : registry.harm_pedal_taps) {
            std::shared_ptr<audio::AnalysisTap> tap = entry.tap.lock();
            if (!tap) continue;
            auto newest = drain_newest(tap->frame_receiver,
                                       [&](audio::TapFrame older) { give_back(*tap, std::move(older)); });
            // Only the first part of the key is kept, so two pedals whose keys share it send two
            // separate frames under the same track id.
            if (newest) kept.push_back({key.first, std::move(tap), std::move(*newest)});
        }
    }
    for (Kept& k : kept) {
        if (auto bytes = encode_harmonizer_tap_frame(k.track_id, k.frame)) sink(std::move(*bytes));
        give_back(*k.tap, std::move(k.frame));
    }
}

void run_eq_analysis_tick(audio::TapRegistry& registry, const FrameSink& sink) {
    struct Kept {
        std::string track_id;
        audio::CoherenceFramePtr frame;
    };
    std::vector<Kept> kept;
    {
        std::lock_guard lock(registry.mutex);
        for (const std::string& track_id : registry.eq_subscriptions) {
            const auto entry = registry.phase.find(track_id);
            // A subscription may name a track that has no analyser; it stays subscribed and is
            // tried again next tick.
            if (entry == registry.phase.end()) continue;
            const std::shared_ptr<audio::PhaseAnalyzerTap> tap = entry->second.lock();
            if (!tap) continue;
            // Older frames are freed here: the worker allocates each one.
            auto newest = drain_newest(tap->frame_receiver, [](audio::CoherenceFramePtr) {});
            // Two checks: the queue may have been empty, and a queued pointer may itself be null.
            // The tap is not kept, since the frame needs no return.
            if (newest && *newest) kept.push_back({track_id, std::move(*newest)});
        }
    }
    // One buffer serves all tracks, as each frame overwrites it. It must hold one word plus the
    // three arrays, because the copies below do not check bounds.
    std::vector<float> words(kEqAnalysisWords);
    for (const Kept& k : kept) {
        const dsp::CoherenceFrame& f = *k.frame;
        // Carries the counter's bits unchanged in a float slot: generation 1 travels as
        // 0x00000001, not as 1.0f. A numeric conversion would round large counts, turning 16777217
        // into 16777216.
        words[0] = std::bit_cast<float>(f.generation);
        auto at = words.begin() + 1;
        at = std::copy(f.coherence.begin(), f.coherence.end(), at);
        at = std::copy(f.phase.begin(), f.phase.end(), at);
        std::copy(f.level.begin(), f.level.end(), at);
        if (auto bytes = encode_eq_analysis_frame(k.track_id, words)) sink(std::move(*bytes));
    }
}

}  // namespace kv::server
