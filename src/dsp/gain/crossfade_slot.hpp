// An A/B slot that swaps processing stages (the monitor room correction)
// without clicks: a new version of the same stage crossfades in 40 ms; a
// different stage (or none) fades the old one out and the new one in. The
// audio thread swaps and runs it; objects that leave the slot are handed back
// for retirement on the collector thread, never freed here.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

// Objects carry a 32-bit id; equal ids are two versions of one stage.
template <class T>
concept SlotObject = requires(const T& t) {
    { t.id } -> std::convertible_to<std::uint32_t>;
};

enum class CrossfadeState : std::uint8_t { idle = 0, crossfade = 1, fading_out = 2, fading_in = 3 };

template <SlotObject T>
struct CrossfadeSlot {
    std::unique_ptr<T> a;  // playing
    std::unique_ptr<T> b;  // fading in, or left and waiting to be retired
    float fade = 0.0f;     // 0..1
    float step = 0.0f;     // fade increment per sample
    CrossfadeState state = CrossfadeState::idle;
};

template <SlotObject T>
[[nodiscard]] std::uint32_t slot_id(const std::unique_ptr<T>& p) {
    return p ? static_cast<std::uint32_t>(p->id) : 0u;
}

// Installs `next` (or none) and returns the object leaving the slot (or none)
// for the caller to retire. A swap during a fade cuts it short: the incoming
// stage plays at once and the new one fades from it. Audio thread; no
// allocation or freeing.
template <SlotObject T>
[[nodiscard]] std::unique_ptr<T> swap_preview_slot(CrossfadeSlot<T>& slot,
                                                    std::type_identity_t<std::unique_ptr<T>> next) {
    std::unique_ptr<T> leaving;
    if (slot.state == CrossfadeState::crossfade || slot.state == CrossfadeState::fading_out) {
        leaving = std::move(slot.a);
        slot.a = std::move(slot.b);
    } else {
        leaving = std::move(slot.b);
    }
    if (!slot.a && !next) {
        slot.state = CrossfadeState::idle;
    } else if (slot_id(slot.a) == slot_id(next)) {
        slot.state = CrossfadeState::crossfade;
    } else {
        slot.state = CrossfadeState::fading_out;
    }
    slot.fade = 0.0f;
    slot.b = std::move(next);
    return leaving;
}

// Once per block, before its samples: sets the 40 ms fade step for the rate
// and, when idle, returns an object left in b for retirement.
template <SlotObject T>
[[nodiscard]] std::unique_ptr<T> begin_crossfade_block(CrossfadeSlot<T>& slot, float sample_rate) {
    slot.step = 1.0f / (std::max(sample_rate, 1.0f) * 0.04f);
    if (slot.state == CrossfadeState::idle && slot.b) return std::move(slot.b);
    return nullptr;
}

// One output frame. `process(T&, StereoSample)` runs a stage on the input;
// an empty side passes the input. Audio thread.
template <SlotObject T, class Process>
[[nodiscard]] StereoSample run_crossfade_slot(CrossfadeSlot<T>& slot, StereoSample in,
                                              Process&& process) {
    const auto side = [&](std::unique_ptr<T>& p) { return p ? process(*p, in) : in; };
    StereoSample out;
    const float f = slot.fade;
    switch (slot.state) {
        case CrossfadeState::idle:
            return side(slot.a);
        case CrossfadeState::crossfade: {
            const StereoSample ya = side(slot.a);
            const StereoSample yb = side(slot.b);
            out = {ya.left + f * (yb.left - ya.left), ya.right + f * (yb.right - ya.right)};
            break;
        }
        case CrossfadeState::fading_out: {
            const StereoSample ya = side(slot.a);
            out = {ya.left * (1.0f - f), ya.right * (1.0f - f)};
            break;
        }
        case CrossfadeState::fading_in: {
            const StereoSample ya = side(slot.a);
            out = {ya.left * f, ya.right * f};
            break;
        }
    }
    slot.fade += slot.step;
    if (slot.fade >= 1.0f) {
        slot.fade = 0.0f;
        switch (slot.state) {
            case CrossfadeState::crossfade:
                std::swap(slot.a, slot.b);
                slot.state = CrossfadeState::idle;
                break;
            case CrossfadeState::fading_out:
                std::swap(slot.a, slot.b);
                slot.state = CrossfadeState::fading_in;
                break;
            case CrossfadeState::fading_in:
            case CrossfadeState::idle:
                slot.state = CrossfadeState::idle;
                break;
        }
    }
    return out;
}

}  // namespace kv::dsp
