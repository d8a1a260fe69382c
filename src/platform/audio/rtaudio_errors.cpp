/*
 * Sorts RtAudio's errors by stream: one plain callback function is instantiated per slot, and each
 * reads its own entry in a shared table of atomic sink pointers. A stream claims a slot, hands
 * that slot's function to RtAudio and frees the slot once its stream is closed. An error that
 * arrives at an empty slot is dropped.
 */
#include "platform/audio/rtaudio_errors.hpp"

#include <array>
#include <atomic>
#include <utility>

namespace kv::platform {

namespace {

std::array<std::atomic<RtErrorSink*>, kRtErrorSlots> g_sinks{};

template <std::size_t I>
void slot_error(RtAudioError::Type type, const std::string& text) {
    if (RtErrorSink* sink = g_sinks[I].load(std::memory_order_acquire)) sink->on_rtaudio_error(type, text);
}

constexpr auto kSlotFunctions = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<RtAudioErrorCallback, kRtErrorSlots>{&slot_error<I>...};
}(std::make_index_sequence<kRtErrorSlots>{});

}  // namespace

std::optional<std::size_t> claim_rt_error_slot(RtErrorSink* sink) noexcept {
    for (std::size_t i = 0; i < kRtErrorSlots; ++i) {
        RtErrorSink* expected = nullptr;
        if (g_sinks[i].compare_exchange_strong(expected, sink, std::memory_order_acq_rel)) return i;
    }
    return std::nullopt;
}

void release_rt_error_slot(std::size_t slot) noexcept {
    if (slot < kRtErrorSlots) g_sinks[slot].store(nullptr, std::memory_order_release);
}

RtAudioErrorCallback rt_error_callback(std::size_t slot) noexcept {
    return slot < kRtErrorSlots ? kSlotFunctions[slot] : nullptr;
}

RtErrorClass classify_rtaudio_error(RtAudioError::Type type, std::string_view text) noexcept {
    const bool gone_text =
        text.find("No such device") != std::string_view::npos || text.find("disconnected") != std::string_view::npos;
    // A plain xrun warning ends here as {false, false}; a warning containing "No such device" goes
    // on and returns {true, true}.
    if ((type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) && !gone_text) return {};
    return RtErrorClass{true, gone_text || type == RtAudioError::DRIVER_ERROR || type == RtAudioError::SYSTEM_ERROR};
}

}  // namespace kv::platform
