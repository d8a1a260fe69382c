#include "dsp/amp/guitar_rig.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "core/util/convert.hpp"
#include "dsp/pedals/pedalboard.hpp"

namespace kv::dsp {

namespace {

constexpr float kFlush = 1e-15f;
constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0f;
constexpr float kGuitarInputLimit = 1.0e6f;

float guitar_rig_flush(float v) noexcept { return std::fabs(v) < kFlush ? 0.0f : v; }

// A cabinet response with enormous (finite) samples overflows the
// convolver's sums: its output may be infinite, or NaN where two overflows
// meet. NaN would pass the soft ceiling, and an infinity times a zero share
// in the mix is NaN too, so the cabinet's output is held to the same bound
// as the amp's input; anything that large is full scale after the ceiling.
float cabinet_output(float v) noexcept {
    return std::isnan(v) ? 0.0f : guitar_rig_flush(std::clamp(v, -kGuitarInputLimit, kGuitarInputLimit));
}

float guitar_rig_db_to_gain(float db) noexcept { return std::pow(10.0f, db / 20.0f); }

void install_side(CabSlot& slot, std::unique_ptr<IrConvolver>& incoming) noexcept {
    // incoming <-> previous hands the old previous back; then the new
    // response and the old current trade places.
    std::swap(slot.previous, incoming);
    std::swap(slot.previous, slot.current);
    slot.fade = slot.previous ? 0.0f : 1.0f;
}

// The network's input for the amp's mono input x: drive and the model's
// loudness, held finite.
float model_input(const AmpParams& p, const NamModel& nam, float x) noexcept {
    const float drive_db = (std::clamp(p.drive, 0.0f, 1.0f) - 0.5f) * 12.0f;
    // An extreme loudness can make the gain overflow; the network still
    // gets a finite input.
    const float in = x * guitar_rig_db_to_gain(drive_db) * guitar_rig_db_to_gain(-18.0f - nam.loudness);
    return std::isnan(in) ? 0.0f : std::clamp(in, -kGuitarInputLimit, kGuitarInputLimit);
}

// The network's output y through the amp's tone stack (and the board's
// effects-loop stage `loop`).
float model_output(AmpSlot& slot, float y, Pedalboard* board, std::size_t loop) noexcept {
    // A network that overflows must not leave inf/NaN in the tone
    // stack's history.
    y = std::isfinite(y) ? std::clamp(y, -kGuitarInputLimit, kGuitarInputLimit) : 0.0f;
    float a = static_cast<float>(process_tone_stack(slot.amp.tone, static_cast<double>(y)));
    if (board != nullptr) a = process_pedal_stage_rt(*board, loop, a);
    return a;
}

// The amp's signal a from master on: master, alignment delay, cabinet and
// mix.
StereoSample amp_tail(AmpSlot& slot, const AmpParams& p, float a) noexcept {
    a *= std::pow(10.0f, (std::clamp(p.master, 0.0f, 1.5f) - 0.8f) * 6.0f / 20.0f);
    if (slot.align_delay > 0) {
        const unsigned w = slot.align_write;
        slot.align_ring[w] = a;
        slot.align_write = (w + 1) & 255U;
        a = slot.align_ring[(w - slot.align_delay) & 255U];
    }
    const float cl = cabinet_output(process_cab_sample(slot.cab_left, a, slot.amp.filters, slot.fallback_left));
    const float cr = cabinet_output(process_cab_sample(slot.cab_right, a, slot.amp.filters, slot.fallback_right));
    const float m = std::clamp(p.cab_mix, 0.0f, 1.0f);
    const float dry = std::sqrt(1.0f - m) * a;
    const float wet = std::sqrt(m);
    return {dry + wet * cl, dry + wet * cr};
}

// One amplifier on the mono input x up to its cabinet and share: steps of
// the settings update, amplifier, master, cabinet and mix. With a board, its
// effects-loop stage `loop` runs after the pre-amp's tone stack (or after a
// model's tone stack), ahead of the power amp.
StereoSample run_amp(AmpSlot& slot, const AmpParams& p, std::uint8_t factor, float x, float rate,
                     Pedalboard* board = nullptr, std::size_t loop = 1) noexcept {
    update_amp_stage(slot.amp, p, factor, rate);
    float a = 0.0f;
    if (slot.model) {
        NamModel& nam = *slot.model;
        a = model_output(slot, nam_process_sample(nam, model_input(p, nam, x), rate), board, loop);
    } else if (board != nullptr) {
        const float pre = process_pedal_stage_rt(*board, loop, process_preamp_sample(slot.amp, x));
        a = static_cast<float>(process_output_stage(slot.amp.output, process_power_amp_sample(slot.amp.power, pre)));
    } else {
        a = process_amp_sample(slot.amp, x);
    }
    return amp_tail(slot, p, a);
}

StereoSample balance(StereoSample s, float pan) noexcept {
    const float p = std::clamp(pan, -1.0f, 1.0f);
    if (p > 0.0f) {
        const float phi = p * kHalfPi;
        return {std::cos(phi) * s.left, s.right + std::sin(phi) * s.left};
    }
    const float phi = (p + 1.0f) * kHalfPi;
    return {s.left + std::cos(phi) * s.right, std::sin(phi) * s.right};
}

}  // namespace

GuitarState new_guitar_state(float rate) noexcept {
    GuitarState g;
    const float step = 1.0f / std::max(0.02f * rate, 1.0f);
    for (AmpSlot* slot : {&g.amp_a, &g.amp_b}) {
        slot->amp = new_amp_stage(rate);
        slot->cab_left.fade_step = step;
        slot->cab_right.fade_step = step;
    }
    g.rate_seen = rate;
    return g;
}

void rest_guitar_state_rt(GuitarState& state, float rate) noexcept {
    for (AmpSlot* slot : {&state.amp_a, &state.amp_b}) {
        slot->amp = new_amp_stage(rate);
        if (slot->model) rest_nam_model(*slot->model);
        for (CabSlot* cab : {&slot->cab_left, &slot->cab_right}) {
            if (cab->current) reset_convolver(*cab->current);
            if (cab->previous) reset_convolver(*cab->previous);
            cab->fade = 1.0f;
        }
        slot->align_ring.fill(0.0f);
        slot->align_write = 0;
        slot->fallback_left = {};
        slot->fallback_right = {};
    }
    state.pickup.s1 = state.pickup.s2 = 0.0f;
}

core::Result<CabIrPair> load_cab_ir(std::span<const float> left, std::span<const float> right) {
    CabIrPair pair;
    const auto build = [](std::span<const float> s, std::unique_ptr<IrConvolver>& out) -> core::Status {
        if (s.empty()) return {};
        auto conv = new_convolver(s.first(std::min(s.size(), kCabIrMaxSamples)), kCabIrBlock);
        if (!conv) return std::unexpected(conv.error());
        out = std::make_unique<IrConvolver>(std::move(*conv));
        return {};
    };
    if (auto s = build(left, pair.left); !s) return std::unexpected(s.error());
    if (auto s = build(right, pair.right); !s) return std::unexpected(s.error());
    return pair;
}

void install_cab_ir_rt(GuitarState& state, CabIrPair& pair, std::uint8_t rig) noexcept {
    AmpSlot& slot = rig == 0 ? state.amp_a : state.amp_b;
    install_side(slot.cab_left, pair.left);
    install_side(slot.cab_right, pair.right);
}

void install_nam_model_rt(GuitarState& state, std::unique_ptr<NamModel>& model, std::uint8_t rig) noexcept {
    AmpSlot& slot = rig == 0 ? state.amp_a : state.amp_b;
    std::swap(slot.model, model);
    state.alignment_dirty = 1;
}

void update_amp_alignment(GuitarState& state, float rate) noexcept {
    const std::uint32_t lat_a = nam_latency_samples(state.amp_a.model.get(), rate);
    const std::uint32_t lat_b = state.dual_seen != 0 ? nam_latency_samples(state.amp_b.model.get(), rate) : 0U;
    const std::uint32_t c = std::min<std::uint32_t>(std::max(lat_a, lat_b), 255U);
    state.amp_a.align_delay = c > lat_a ? c - lat_a : 0U;
    state.amp_b.align_delay = c > lat_b ? c - lat_b : 0U;
}

std::array<float, 2> guitar_model_rates(const GuitarState& state, bool dual) noexcept {
    const auto rate_of = [](const AmpSlot& s) { return s.model ? s.model->sample_rate : 0.0f; };
    return {rate_of(state.amp_a), dual ? rate_of(state.amp_b) : 0.0f};
}

void update_pickup_filter(PickupFilter& f, std::uint8_t pickup, float cable_ft, float load_kohm, float rate) noexcept {
    const std::int32_t cable = core::saturate_cast<std::int32_t>(10.0f * cable_ft);
    const std::int32_t load = core::saturate_cast<std::int32_t>(load_kohm);
    const std::uint32_t rate_u = rate > 0.0f ? core::saturate_cast<std::uint32_t>(rate) : 0U;
    if (pickup == f.pickup_seen && cable == f.cable_tenths && load == f.load_whole && rate_u == f.rate_seen) return;
    f.pickup_seen = pickup;
    f.cable_tenths = cable;
    f.load_whole = load;
    f.rate_seen = rate_u;
    if (pickup != 1 && pickup != 2) {
        f.active = 0;
        return;
    }
    const double l = pickup == 1 ? 2.5 : 4.5;
    const double r_dc = pickup == 1 ? 6500.0 : 8000.0;
    const double c_pickup = pickup == 1 ? 1.0e-10 : 1.5e-10;
    const double r_pot = pickup == 1 ? 220000.0 : 180000.0;
    const double c_cable = cable_ft > 60.0f ? 1.8e-9 : std::max(static_cast<double>(cable_ft), 0.0) * 30.0 * 1e-12;
    const double c = c_pickup + c_cable;
    const double r_load = load_kohm > 4700.0f ? 4.7e6 : std::max(static_cast<double>(load_kohm), 22.0) * 1000.0;
    const double f_res = 1.0 / (2.0 * std::numbers::pi * std::sqrt(l * c));
    double freq = std::min(f_res, 0.45 * static_cast<double>(rate));
    if (std::isnan(freq)) freq = f_res;
    const double w = 2.0 * std::numbers::pi * freq / static_cast<double>(rate);
    const double z0 = std::sqrt(l / c);
    const double q = 1.0 / (z0 / r_pot + r_dc / z0 + z0 / r_load);
    const double alpha = std::sin(w) / (2.0 * std::max(q, 1e-4));
    const double cs = std::cos(w);
    f.b0 = f.b2 = static_cast<float>((1.0 - cs) / 2.0 / (1.0 + alpha));
    f.b1 = static_cast<float>((1.0 - cs) / (1.0 + alpha));
    f.a1 = static_cast<float>(-2.0 * cs / (1.0 + alpha));
    f.a2 = static_cast<float>((1.0 - alpha) / (1.0 + alpha));
    f.gain = static_cast<float>(r_load / (r_dc + r_load));
    f.active = 1;
}

float process_cab_sample(CabSlot& slot, float x, const AmpFilterBlock& filters,
                         std::array<BiquadState, 3>& fallback) noexcept {
    const bool fixed = !slot.current || (slot.fade < 1.0f && !slot.previous);
    float e = 0.0f;
    if (fixed) {
        e = process_biquad(filters.cab_lp, fallback[0], x);
        e = process_biquad(filters.cab_low_peak, fallback[1], e);
        e = process_biquad(filters.cab_peak_1900, fallback[2], e);
    }
    const float main = slot.current ? fir_process_sample(*slot.current, x) : e;
    float src = fixed ? e : 0.0f;
    if (slot.fade >= 1.0f) return main;
    if (slot.previous) src = fir_process_sample(*slot.previous, x);
    slot.fade = std::min(1.0f, slot.fade + slot.fade_step);
    return main * slot.fade + (1.0f - slot.fade) * src;
}

float guitar_soft_ceiling(float v) noexcept {
    const float a = std::fabs(v);
    if (a <= 0.97f) return v;
    return std::copysign(0.97f + 0.02f * std::tanh((a - 0.97f) / 0.02f), v);
}

namespace {

struct RigSetup {
    float out_gain = 1.0f;
    std::uint8_t factor = 4;
    std::uint8_t dual = 0;
};

// The settings' derived values and the updates they call for; repeating it
// with the same settings and rate changes nothing.
RigSetup prepare_rig(GuitarState& state, const GuitarParams& p, float rate) noexcept {
    RigSetup r;
    r.out_gain = guitar_rig_db_to_gain(p.output);
    r.factor = p.oversample == 1 ? 1 : p.oversample == 2 ? 2 : 4;
    r.dual = p.dual != 0 ? 1 : 0;
    if (r.dual != state.dual_seen || state.alignment_dirty != 0 || !(rate == state.rate_seen)) {
        state.dual_seen = r.dual;
        state.rate_seen = rate;
        state.alignment_dirty = 0;
        update_amp_alignment(state, rate);
    }
    update_pickup_filter(state.pickup, p.pickup, p.cable_ft, p.load_kohm, rate);
    return r;
}

// The amps' mono input: the channels' mean through the pickup model.
float rig_input(GuitarState& state, float left, float right) noexcept {
    // A non-finite input would stay in every filter of the amp for good.
    float x = (std::isfinite(left) ? left : 0.0f) * 0.5f + (std::isfinite(right) ? right : 0.0f) * 0.5f;
    if (!std::isfinite(x)) x = 0.0f;
    // A finite but huge sample (near the float limit) would overflow the
    // linear stages ahead of the clipping (pickup resonance, input filters,
    // the oversampler's gain) and leave inf/NaN in their states for good.
    // 120 dB above full scale is far past anything the amp distinguishes.
    x = std::clamp(x, -kGuitarInputLimit, kGuitarInputLimit);
    PickupFilter& pk = state.pickup;
    if (pk.active != 0) {
        const float y = pk.b0 * x + pk.s1;
        pk.s1 = guitar_rig_flush(pk.b1 * x - pk.a1 * y + pk.s2);
        pk.s2 = guitar_rig_flush(pk.b2 * x - pk.a2 * y);
        x = y * pk.gain;
    }
    return x;
}

// Amp B's share beside amp A's, then the output level and ceiling.
StereoSample rig_output(const GuitarParams& p, const RigSetup& r, StereoSample a_out, const StereoSample* b_out,
                        Pedalboard* board) noexcept {
    StereoSample out = a_out;
    if (b_out != nullptr) {
        const StereoSample b = balance(*b_out, p.rig_pan_b);
        const StereoSample a = balance(out, p.rig_pan_a);
        const float theta = kHalfPi * std::clamp(p.rig_blend, 0.0f, 1.0f);
        const float ga = std::cos(theta);
        const float gb = p.rig_invert_b != 0 ? -std::sin(theta) : std::sin(theta);
        out = {ga * a.left + gb * b.left, ga * a.right + gb * b.right};
    }
    if (board != nullptr) out = process_post_stage_rt(*board, out.left, out.right);
    return {guitar_soft_ceiling(out.left * r.out_gain), guitar_soft_ceiling(out.right * r.out_gain)};
}

StereoSample run_rig(GuitarState& state, const GuitarParams& p, float left, float right, float rate,
                     Pedalboard* board) noexcept {
    const RigSetup r = prepare_rig(state, p, rate);
    float x = rig_input(state, left, right);
    if (board != nullptr) x = process_board_input_rt(*board, x);

    const StereoSample out = run_amp(state.amp_a, p.amp_a, r.factor, x, rate, board, 1);
    if (r.dual != 0) {
        const StereoSample b = run_amp(state.amp_b, p.amp_b, r.factor, x, rate, board, 3);
        return rig_output(p, r, out, &b, board);
    }
    return rig_output(p, r, out, nullptr, board);
}

// One amp over a run of samples whose model inputs are all known: the
// model's bridge converts the run at once. Nothing after the model feeds
// anything ahead of it, so each sample comes out as the per-sample order
// gives it.
void run_amp_block(AmpSlot& slot, const AmpParams& p, std::uint8_t factor, const float* x, StereoSample* out,
                   std::size_t m, float rate) noexcept {
    update_amp_stage(slot.amp, p, factor, rate);
    if (!slot.model) {
        for (std::size_t i = 0; i < m; ++i) out[i] = amp_tail(slot, p, process_amp_sample(slot.amp, x[i]));
        return;
    }
    NamModel& nam = *slot.model;
    std::array<float, kNamChunk> in;
    std::array<float, kNamChunk> y;
    for (std::size_t i = 0; i < m; ++i) in[i] = model_input(p, nam, x[i]);
    nam_process_block(nam, in.data(), y.data(), m, rate);
    for (std::size_t i = 0; i < m; ++i) out[i] = amp_tail(slot, p, model_output(slot, y[i], nullptr, 1));
}

}  // namespace

StereoSample process_guitar_rig_sample(GuitarState& state, const GuitarParams& p, float left, float right,
                                       float rate) noexcept {
    if (p.on == 0) return {left, right};
    return run_rig(state, p, left, right, rate, nullptr);
}

void process_guitar_rig_block(GuitarState& state, const GuitarParams& p, std::span<float> left,
                              std::span<float> right, float rate) noexcept {
    if (p.on == 0) return;
    const std::size_t n = std::min(left.size(), right.size());
    const bool models = state.amp_a.model || (p.dual != 0 && state.amp_b.model);
    if (!models) {
        for (std::size_t i = 0; i < n; ++i) {
            const StereoSample y = run_rig(state, p, left[i], right[i], rate, nullptr);
            left[i] = y.left;
            right[i] = y.right;
        }
        return;
    }
    std::array<float, kNamChunk> x;
    std::array<StereoSample, kNamChunk> a_out;
    std::array<StereoSample, kNamChunk> b_out;
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(n - done, kNamChunk);
        const RigSetup r = prepare_rig(state, p, rate);
        for (std::size_t i = 0; i < m; ++i) x[i] = rig_input(state, left[done + i], right[done + i]);
        run_amp_block(state.amp_a, p.amp_a, r.factor, x.data(), a_out.data(), m, rate);
        if (r.dual != 0) run_amp_block(state.amp_b, p.amp_b, r.factor, x.data(), b_out.data(), m, rate);
        for (std::size_t i = 0; i < m; ++i) {
            const StereoSample y = rig_output(p, r, a_out[i], r.dual != 0 ? &b_out[i] : nullptr, nullptr);
            left[done + i] = y.left;
            right[done + i] = y.right;
        }
        done += m;
    }
}

StereoSample process_guitar_sample(GuitarState& state, float left, float right, const GuitarParams& p, float rate,
                                   Pedalboard& board) noexcept {
    if (p.on == 0) return {left, right};
    return run_rig(state, p, left, right, rate, &board);
}

}  // namespace kv::dsp
