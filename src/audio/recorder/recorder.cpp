#include "audio/recorder/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "audio/recorder/wav_writer.hpp"
#include "core/log/log.hpp"
#include "platform/paths.hpp"

namespace kv::audio {

RecorderRing::RecorderRing(std::size_t capacity_pow2)
    : samples(new float[capacity_pow2]()), capacity(capacity_pow2), mask(capacity_pow2 - 1) {}

RecorderShared::RecorderShared()
    : input_ring(kInputRingSamples),
      record_ring(kRecordRingSamples),
      render_stop_beats(std::numeric_limits<double>::infinity()),
      punch_out_beats(std::numeric_limits<double>::infinity()) {}

std::shared_ptr<RecorderShared> new_recorder_shared() { return std::make_shared<RecorderShared>(); }

bool ring_push_all_rt(RecorderRing& ring, const float* samples, std::size_t n) noexcept {
    const std::uint64_t w = ring.write_pos.load(std::memory_order_relaxed);
    const std::uint64_t r = ring.read_pos.load(std::memory_order_acquire);
    if (w + n - r > ring.capacity) {
        ring.dropped.fetch_add(n, std::memory_order_relaxed);
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) ring.samples[(w + i) & ring.mask] = samples[i];
    ring.write_pos.store(w + n, std::memory_order_release);
    return true;
}

void ring_drain(RecorderRing& ring, std::vector<float>& out) {
    const std::uint64_t w = ring.write_pos.load(std::memory_order_acquire);
    std::uint64_t r = ring.read_pos.load(std::memory_order_relaxed);
    for (; r < w; ++r) out.push_back(ring.samples[r & ring.mask]);
    ring.read_pos.store(r, std::memory_order_release);
}

RecorderConfig default_recorder_config() {
    return RecorderConfig{kv::platform::temp_dir() / "kv-engine-recordings", 0};
}

namespace {

spdlog::logger& log() { return kv::core::logger(kv::core::LogTarget::Audio); }

std::size_t track_count(const RecorderState& s) { return s.active ? s.active->tracks.size() : 0; }

// The frames one take may hold: every track's file must stay a valid WAV.
std::uint64_t frame_limit(const RecorderConfig& config) {
    const std::uint64_t file_limit = kWavF32MaxSamples / 2;
    return config.max_frames == 0 ? file_limit : std::min(config.max_frames, file_limit);
}

void start_take(RecorderState& s, RecorderShared& shared) {
    RecorderRing& ring = shared.record_ring;
    // Samples from before this take are discarded. The audio side may have
    // started the take and pushed its first frames before this pass saw the
    // capture: they are kept from where it marked the take's start. The
    // write count is read first, so a take that starts after the flag was
    // read pushes only past it.
    const std::uint64_t written = ring.write_pos.load(std::memory_order_acquire);
    std::uint64_t from = written;
    if (shared.take_started.load(std::memory_order_acquire) != 0) {
        const std::uint64_t first = shared.take_first_sample.load(std::memory_order_relaxed);
        const std::uint64_t now = ring.write_pos.load(std::memory_order_acquire);
        const std::uint64_t read = ring.read_pos.load(std::memory_order_relaxed);
        if (first >= read && first <= now) from = first;
    }
    ring.read_pos.store(from, std::memory_order_release);
    ring.dropped.store(0, std::memory_order_relaxed);
    s.buffer.clear();
    s.active = std::move(s.pending);
    s.pending.reset();
    s.truncated = false;
    const std::size_t n = track_count(s);
    s.min.assign(n, 0.0F);
    s.max.assign(n, 0.0F);
    s.peak_interval = std::max<std::uint64_t>(shared.output_sample_rate.load(std::memory_order_relaxed) / 30, 1);
    s.peak_frames = 0;
    s.scanned = 0;
}

// Moves the ring's samples into the take, up to the take's frame limit;
// beyond it the samples are read and discarded so the ring never fills.
void collect(RecorderState& s, RecorderShared& shared, const RecorderConfig& config) {
    ring_drain(shared.record_ring, s.buffer);
    const std::size_t n = std::max<std::size_t>(track_count(s), 1);
    const std::uint64_t cap = frame_limit(config) * 2 * n;
    if (s.buffer.size() > cap) {
        s.buffer.resize(cap);
        if (!s.truncated && s.active) {
            log().warn("RECORD take #{} reached the WAV size limit ({} frames) — the take stops there",
                       s.active->take_no, frame_limit(config));
        }
        s.truncated = s.active.has_value();
    }
}

void scan_peaks(RecorderState& s, RecorderLinks& links) {
    const std::size_t n = track_count(s);
    if (n == 0) return;
    const std::size_t stride = 2 * n;
    for (std::size_t i = s.scanned; i < s.buffer.size(); ++i) {
        const std::size_t c = i % stride;
        const float v = s.buffer[i];
        if (v < s.min[c / 2]) s.min[c / 2] = v;
        if (v > s.max[c / 2]) s.max[c / 2] = v;
        if (c == stride - 1) ++s.peak_frames;
    }
    s.scanned = s.buffer.size();
    if (s.peak_frames < s.peak_interval) return;
    RecPeaks peaks;
    peaks.generation = s.active->take_no;
    peaks.entries.reserve(n);
    for (std::size_t k = 0; k < n; ++k) peaks.entries.push_back({s.active->tracks[k].track_id, s.min[k], s.max[k]});
    (void)links.peaks.send(std::move(peaks));
    std::fill(s.min.begin(), s.min.end(), 0.0F);
    std::fill(s.max.begin(), s.max.end(), 0.0F);
    s.peak_frames = 0;
}

// Claims a file name that no earlier take (of this run or an earlier one)
// holds: "take-{n}-{k}.wav", else "take-{n}-{k}-2.wav" and so on.
std::filesystem::path claim_take_path(const std::filesystem::path& folder, std::uint32_t take_no, std::size_t k) {
    std::filesystem::path first = folder / fmt::format("take-{}-{}.wav", take_no, k);
    for (unsigned m = 1; m < 10000; ++m) {
        std::filesystem::path p = m == 1 ? first : folder / fmt::format("take-{}-{}-{}.wav", take_no, k, m);
        if (std::FILE* f = std::fopen(p.c_str(), "wx")) {
            std::fclose(f);
            return p;
        }
        if (errno != EEXIST) return p;  // the write reports the real failure
    }
    return first;
}

void end_take(RecorderState& s, RecorderShared& shared, RecorderLinks& links, const RecorderConfig& config) {
    collect(s, shared, config);
    const std::uint64_t dropped = shared.record_ring.dropped.load(std::memory_order_relaxed);
    const std::size_t n = track_count(s);
    if (dropped != 0) {
        const auto t = static_cast<float>(std::max<std::size_t>(n, 1));
        const auto rate = static_cast<float>(std::max<std::uint32_t>(shared.output_sample_rate.load(), 1));
        log().warn("RECORD dropped {} samples (~{:.3f}s across {} track(s)) — the capture ring overflowed; the take "
                   "is short by that much",
                   dropped, static_cast<float>(dropped) / (rate * 2.0F * t), std::max<std::size_t>(n, 1));
    }
    const std::uint64_t frames = n == 0 ? 0 : s.buffer.size() / (2 * n);
    if (n != 0 && frames != 0) {
        const std::uint32_t rate = std::max<std::uint32_t>(shared.output_sample_rate.load(), 1);
        std::error_code ec;
        std::filesystem::create_directories(config.folder, ec);
        for (std::size_t k = 0; k < n; ++k) {
            RecordedTake take;
            take.samples.resize(2 * frames);
            for (std::uint64_t f = 0; f < frames; ++f) {
                take.samples[2 * f] = s.buffer[f * 2 * n + 2 * k];
                take.samples[2 * f + 1] = s.buffer[f * 2 * n + 2 * k + 1];
            }
            const TakeTrack& track = s.active->tracks[k];
            const std::filesystem::path path = claim_take_path(config.folder, s.active->take_no, k);
            if (auto st = write_wav_f32(path, take.samples, rate, 2)) {
                take.path = path.string();
                log().info("Recorded take #{}.{} ({}): {} frames @ {} Hz → {}", s.active->take_no, k, track.track_id,
                           frames, rate, take.path);
            } else {
                log().warn("Failed to write recording WAV: {}", st.error().message());
            }
            take.track_id = track.track_id;
            take.render_request_id = s.active->render_request_id;
            take.start_beats = track.start_beats;
            take.frames = frames;
            take.sample_rate = rate;
            take.take_no = s.active->take_no;
            take.channels = 2;
            take.truncated = s.truncated;
            (void)links.takes.send(std::move(take));
        }
    }
    if (n != 0 && frames == 0 && s.active->render_request_id) {
        // A render waits for its take: tell it that nothing was captured.
        RecordedTake empty;
        empty.track_id = s.active->tracks.front().track_id;
        empty.render_request_id = s.active->render_request_id;
        empty.start_beats = s.active->tracks.front().start_beats;
        empty.sample_rate = std::max<std::uint32_t>(shared.output_sample_rate.load(), 1);
        empty.take_no = s.active->take_no;
        (void)links.takes.send(std::move(empty));
    }
    s.active.reset();
    s.truncated = false;
    s.buffer = std::vector<float>();
    s.buffer.reserve(kTakeBufferReserve);
}

}  // namespace

bool recorder_pass(RecorderState& s, RecorderShared& shared, RecorderLinks& links, const RecorderConfig& config) {
    const bool stopping = shared.shutdown_requested.load(std::memory_order_acquire) != 0;
    // The flag is read before the requests are drained, so a request sent
    // before the flag was set is always here when its take starts.
    const bool running = !stopping && shared.capture_running.load(std::memory_order_acquire) != 0;
    while (auto req = links.commands.try_recv()) s.pending = std::move(*req);
    if (running && !s.was_running) start_take(s, shared);
    if (running || s.was_running) collect(s, shared, config);
    if (s.active && !s.active->tracks.empty()) scan_peaks(s, links);
    if (!running && s.was_running) end_take(s, shared, links, config);
    s.was_running = running;
    return !stopping;
}

void recorder_thread(kv::core::UnboundedSender<RecordedTake> takes, kv::core::UnboundedSender<RecPeaks> peaks,
                     kv::core::UnboundedReceiver<TakeRequest> commands, std::shared_ptr<RecorderShared> shared) {
    RecorderLinks links{std::move(takes), std::move(peaks), std::move(commands)};
    const RecorderConfig config = default_recorder_config();
    RecorderState state;
    state.buffer.reserve(kTakeBufferReserve);
    // Passes every 3 ms while a take is open or closing; otherwise the thread
    // sleeps until a capture or the shutdown wakes it.
    for (;;) {
        const std::uint32_t ticket = shared->recorder_wake.prepare_wait();
        if (!recorder_pass(state, *shared, links, config)) {
            shared->recorder_wake.cancel_wait();
            break;
        }
        const bool idle = !state.was_running && !state.active &&
                          shared->capture_running.load(std::memory_order_acquire) == 0 &&
                          shared->shutdown_requested.load(std::memory_order_acquire) == 0;
        if (idle) {
            shared->recorder_wake.wait(ticket, std::chrono::steady_clock::now() + kRecorderIdleCheck);
        } else {
            shared->recorder_wake.cancel_wait();
            std::this_thread::sleep_for(kRecorderPass);
        }
    }
    shared->recorder_stopped.store(1, std::memory_order_release);
}

void wake_recorder(RecorderShared& shared) noexcept { shared.recorder_wake.notify_all(); }

bool finish_recorder_for_shutdown(RecorderShared& shared, std::chrono::milliseconds limit) {
    shared.shutdown_requested.store(1, std::memory_order_release);
    wake_recorder(shared);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (shared.recorder_stopped.load(std::memory_order_acquire) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kv::audio
