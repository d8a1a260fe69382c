// Visualisation taps: one track's spectrum and waveform at two tap points,
// "pre" (side A, value 1) and "post" (side B, value 2). The dispatcher
// creates a VizTap and keeps it in its registry; the audio thread feeds the
// mono sum of the strip's signal into each active side's ring
// (feed_viz_tap_rt); the worker "kv-viztap" turns the samples into FFT and
// scope frames every 20 ms; the /viz publisher polls the frames with
// read_viz_fft_frame / read_viz_scope_frame. The worker holds weak handles
// only, so a tap dropped everywhere else is freed and its analysers go at
// the next pass.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/taps/tap_buffers.hpp"
#include "core/channel/unbounded.hpp"
#include "dsp/fft/fft.hpp"

namespace kv::audio {

inline constexpr std::size_t kVizRingSamples = 8192;
inline constexpr std::size_t kVizMaxFftValues = 2049;
inline constexpr std::size_t kVizScopeValues = 2048;
inline constexpr std::size_t kVizHop = 512;
inline constexpr std::size_t kVizScopeHistory = 3072;
inline constexpr std::size_t kVizMaxHopsPerStep = 3;
inline constexpr std::uint8_t kVizSideA = 1;
inline constexpr std::uint8_t kVizSideB = 2;

struct VizTapSide {
    SampleRing ring{kVizRingSamples};
    FrameSlot fft{2 + kVizMaxFftValues};
    FrameSlot scope{2 + kVizScopeValues};
};

struct VizTap {
    VizTapSide side_a;  // "pre"
    VizTapSide side_b;  // "post"
    std::uint64_t tap_id = 0;
    std::atomic<std::uint32_t> fft_size{1024};
    std::atomic<float> sample_rate{48000.0F};
    std::atomic<std::uint8_t> fft_side_mask{0};
    std::atomic<std::uint8_t> scope_side_mask{0};
};

// "pre" 1, "post" 2, "both" or "pre+post" 3, anything else or none 0.
[[nodiscard]] std::uint8_t viz_side_mask(std::optional<std::string_view> text) noexcept;
// Up to 1024 (or absent) gives 1024, larger values the largest power of two
// not above min(fft, 4096).
[[nodiscard]] std::uint32_t viz_fft_size(std::optional<std::uint32_t> fft) noexcept;

// A new tap with a fresh process-wide id, fresh sides, the masks and size
// from the command's texts, and the engine's rate (48000 below 8000 Hz).
// Allocates; dispatcher thread.
[[nodiscard]] std::shared_ptr<VizTap> new_viz_tap(std::optional<std::string_view> node,
                                                  std::optional<std::string_view> scope,
                                                  std::optional<std::uint32_t> fft, std::uint32_t engine_rate);
// A repeated command on an existing tap: masks and size in place.
void update_viz_tap(VizTap& tap, std::optional<std::string_view> node, std::optional<std::string_view> scope,
                    std::optional<std::uint32_t> fft) noexcept;

// Audio thread, once per block for `side` (1 or 2) when its bit is in the
// FFT side mask: writes the device rate and pushes (L + R) * 0.5 sample by
// sample (a sample that finds the ring full is dropped and counted). Side A
// goes right after the strip's gain trim, side B after its peak and RMS
// readings and before pan and fader. Never blocks or allocates.
void feed_viz_tap_rt(VizTap& tap, std::uint8_t side, std::span<const float> left, std::span<const float> right,
                     float device_rate) noexcept;

// The worker's state for one side of one tap.
struct VizTapAnalyzer {
    kv::dsp::FftPlan plan;
    std::vector<float> window;
    std::vector<float> frame;
    std::vector<float> real_work;
    std::vector<float> imag_work;
    std::vector<float> spectrum;
    std::vector<float> db;  // the published values, N/2 + 1
    std::array<float, kVizHop> hop{};
    std::array<float, kVizScopeHistory> scope_history{};
    std::weak_ptr<VizTap> tap;
    std::size_t n = 0;
    std::size_t filled = 0;
    std::uint32_t fft_generation = 0;
    std::uint32_t scope_generation = 0;
    std::uint8_t side = kVizSideA;
};

[[nodiscard]] VizTapAnalyzer new_viz_analyzer(std::weak_ptr<VizTap> tap, std::uint8_t side);
// Rebuilds the FFT arrays for length n (nothing when n is current). Allocates.
void set_viz_analyzer_size(VizTapAnalyzer& a, std::size_t n);
// One worker step; false once the tap is gone. Allocates only on a resize.
bool step_viz_analyzer(VizTapAnalyzer& a);

struct VizFftFrame {
    std::uint32_t generation = 0;
    std::uint16_t count = 0;
    std::uint8_t side = kVizSideA;
    std::array<float, kVizMaxFftValues> values{};
};
struct VizScopeFrame {
    std::uint32_t generation = 0;
    std::uint16_t count = 0;
    std::uint8_t side = kVizSideA;
    std::array<float, kVizScopeValues> values{};
};

// One per tap, owned by the publisher: the last frame returned per side.
struct VizFrameCache {
    std::uint64_t tap_id = 0;
    std::array<VizFftFrame, 2> fft{};      // side A, side B
    std::array<VizScopeFrame, 2> scope{};  // side A, side B
    std::array<float, kVizMaxFftValues> scratch{};

    VizFrameCache() {
        fft[1].side = scope[1].side = kVizSideB;
    }
};

// The cache's frame for `side` when a new frame was read, else null.
// Publisher tasks; never blocks the worker.
[[nodiscard]] const VizFftFrame* read_viz_fft_frame(VizFrameCache& cache, const VizTap& tap, std::uint8_t side);
[[nodiscard]] const VizScopeFrame* read_viz_scope_frame(VizFrameCache& cache, const VizTap& tap, std::uint8_t side);

struct VizTapRegistration {
    std::weak_ptr<VizTap> tap;
    std::uint8_t side = kVizSideA;
};

// The worker's list and its registration channel; one pass (registrations,
// then every step) is viz_worker_pass. False once the channel is closed and
// the list empty.
struct VizTapWorker {
    kv::core::UnboundedReceiver<VizTapRegistration> registrations;
    std::vector<VizTapAnalyzer> analyzers;
};
bool viz_worker_pass(VizTapWorker& worker);

// Starts "kv-viztap" and returns its registration sender; a thread that
// cannot start stops the program with "spawn kv-viztap worker".
[[nodiscard]] kv::core::UnboundedSender<VizTapRegistration> spawn_viz_tap_worker();

// Registers a new tap's two sides with the worker, starting the worker on
// first use (once per process). Dispatcher thread.
void register_viz_tap(const std::shared_ptr<VizTap>& tap);

}  // namespace kv::audio
