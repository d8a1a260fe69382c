/*
 * Builds analysis taps, wiring two channels into a loop that frames circulate through, and gives
 * the frame length for each kind.
 */
#include "audio/taps/analysis_tap.hpp"

namespace kv::audio {

std::size_t analysis_tap_words(AnalysisTapKind kind) noexcept {
    return kind == AnalysisTapKind::Bass ? kBassTapFrameWords : kHarmTapFrameWords;
}

std::shared_ptr<AnalysisTap> new_analysis_tap(AnalysisTapKind kind) {
    auto [frame_tx, frame_rx] = core::bounded_channel<TapFrame>(kAnalysisTapFrames);
    auto [free_tx, free_rx] = core::bounded_channel<TapFrame>(kAnalysisTapFrames);
    auto tap = std::make_shared<AnalysisTap>();
    tap->kind = kind;
    // Frames get their full length here because fill_analysis_tap_rt sets aside shorter ones; the
    // channel's capacity equals the number sent.
    for (std::size_t i = 0; i < kAnalysisTapFrames; ++i) (void)free_tx.try_send(TapFrame(analysis_tap_words(kind), 0.0F));
    tap->frame_sender = std::move(frame_tx);
    tap->frame_receiver = std::move(frame_rx);
    tap->return_sender = std::move(free_tx);
    tap->free_receiver = std::move(free_rx);
    return tap;
}

}  // namespace kv::audio
