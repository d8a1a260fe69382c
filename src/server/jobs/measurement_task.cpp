// The task of one measurement run: level and progress while the sweep
// plays, the deadline when the device stops delivering, and the capture
// handed out when the audio thread is done.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/engine/measurement_capture.hpp"
#include "core/log/log.hpp"
#include "platform/thread.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/measurement_job.hpp"

namespace kv::server {

namespace {

// At one tick every 50 ms a run sends about twenty level events a second, and a finished capture
// waits roughly that long at most before it is picked up.
constexpr auto kMeasureTick = std::chrono::milliseconds(50);
// Added to the playing time of the signal, so a device that starts late or stalls briefly does not
// lose the run.
constexpr auto kDeadlineSlack = std::chrono::seconds(10);

spdlog::logger& measure_task_log() { return core::logger(core::LogTarget::Server); }

// Low byte first whatever the host's byte order: 0x1234 is written as 34 12.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFFU));
    out.push_back(static_cast<std::uint8_t>(v >> 8U));
}

// The shift runs through 0, 8, 16 and 24, so the lowest byte comes first here too.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (unsigned shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFFU));
}

// Clamps where a plain cast would wrap: 2^32 becomes 4294967295, not 0.
std::uint32_t saturate_u32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Both the run pointer and the request id must match, so a slot that was released or given to
// another run no longer counts as ours. The answer is a snapshot: the lock is gone when this
// returns, and the caller goes on without it.
bool task_owns_slot(const MeasurementTask& task) {
    std::lock_guard lock(task.app.measurement_run->mutex);
    const MeasurementSlot& slot = task.app.measurement_run->value;
    return slot.run == task.run && slot.request_id == task.request_id;
}

void send_level(const MeasurementTask& task) {
    audio::MeasurementCapture& run = *task.run;
    // The exchange resets the peak while reading it, so each event reports the loudest input since
    // the event before.
    const float p = run.input_peak.exchange(0.0F, std::memory_order_acq_rel);
    // Full scale 1.0 gives 0 dBFS and 0.5 gives about -6. Silence takes the fixed floor of -120,
    // because the logarithm of zero is minus infinity, which JSON cannot carry.
    const double peak_dbfs = p > 0.0F ? 20.0 * std::log10(static_cast<double>(p)) : -120.0;
    // An empty signal counts as fully played, which also avoids dividing by zero. Otherwise 24000
    // of 48000 samples gives 0.5.
    const double progress =
        task.signal_length == 0
            ? 1.0
            : static_cast<double>(run.play_pos.load(std::memory_order_acquire)) / static_cast<double>(task.signal_length);
    broadcast_event(task.app, nlohmann::json{{"clipped", run.clipped.load(std::memory_order_acquire)},
                                             {"event", "MEASURE_LEVEL"},
                                             {"peak_dbfs", peak_dbfs},
                                             {"progress", progress},
                                             {"request_id", task.request_id}});
}

// Delivers a finished run: gives up the slot, drains the capture ring, then hands over the binary
// frame before the result event and the "ready" state. The task's own pointer keeps the capture
// alive after the slot is released.
void finish_run(const MeasurementTask& task) {
    release_measurement(task.app);
    audio::MeasurementCapture& run = *task.run;
    const std::uint64_t k = std::min<std::uint64_t>(run.channels, 2);
    std::vector<float> samples;
    // The write position is loaded once, so the drain works on a fixed range. The acquire makes
    // the samples visible that were stored before a release of this position.
    const std::uint64_t w = run.capture_write.load(std::memory_order_acquire);
    std::uint64_t r = run.capture_read.load(std::memory_order_relaxed);
    if (k > 0) {
        samples.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(w - r, run.capture_capacity)));
        // Only whole groups of k samples are taken: with five samples waiting and k at 2, two
        // groups are read and one sample stays. Positions count on without wrapping and the mask
        // turns them into indexes, which needs a power-of-two capacity; with mask 7, position 9
        // reads index 1.
        while (w - r >= k) {
            for (std::uint64_t i = 0; i < k; ++i) samples.push_back(run.capture[(r + i) & run.capture_mask]);
            r += k;
        }
    }
    // The release keeps the sample reads above ahead of the new position, so a writer that sees it
    // may reuse the space.
    run.capture_read.store(r, std::memory_order_release);
    // At least one, so the division below is defined for a run without channels; that run has no
    // samples and reports zero frames.
    const std::uint64_t channels = std::max<std::uint64_t>(run.channels, 1);
    const std::uint64_t frames = samples.size() / channels;
    const bool clipped = run.clipped.load(std::memory_order_acquire);
    const std::uint32_t starved = run.underrun_blocks.load(std::memory_order_acquire);
    // Bit 0 means clipped and bit 1 means starved, so a capture with both carries 3.
    const auto flags = static_cast<std::uint8_t>((clipped ? 1U : 0U) | (starved != 0 ? 2U : 0U));

    auto frame = std::make_shared<const std::vector<std::uint8_t>>(measurement_capture_frame(
        static_cast<std::uint8_t>(channels), flags, task.request_id, run.sample_rate,
        saturate_u32(acoustics::sweep_frames(task.sweep)), samples));
    (void)task.app.binary_frame_tx.send(std::move(frame));

    const acoustics::SweepParams& s = task.sweep;
    // Without engine flags the latency is reported as zero.
    const float latency = task.app.engine_flags ? task.app.engine_flags->input_latency_secs.load() : 0.0F;
    broadcast_event(task.app, nlohmann::json{{"channels", channels},
                                             {"clipped", clipped},
                                             {"estimated_latency_s", static_cast<double>(latency)},
                                             {"event", "MEASURE_RESULT"},
                                             {"frames", frames},
                                             {"request_id", task.request_id},
                                             {"sample_rate", run.sample_rate},
                                             {"sweep",
                                              {{"duration_s", s.duration_s},
                                               {"f1", s.f1},
                                               {"f2", s.f2},
                                               {"fade_in_s", s.fade_in_s},
                                               {"fade_out_s", s.fade_out_s},
                                               {"level_dbfs", s.level_dbfs},
                                               {"tail_s", s.tail_s}}},
                                             {"timing", channels == 2 ? "loopback" : "engine"},
                                             {"underruns", starved}});
    broadcast_measure_state(task.app.event_tx, "ready");
    // Clipping and starvation do not hold the capture back. It has already gone out with its
    // flags, and the log only adds a trace.
    if (clipped) measure_task_log().warn("measurement {}: input clipped — the capture is distorted", task.request_id);
    if (starved != 0) {
        measure_task_log().warn("measurement {}: {} starved block(s) — the capture has holes", task.request_id,
                                starved);
    }
}

}  // namespace

// The run pointer is moved into the task first, so everything after that must read task.run and
// not the emptied parameter. A null run is accepted and ends at its first tick.
MeasurementTask new_measurement_task(AppState app, const acoustics::SweepParams& sweep, std::uint32_t request_id,
                                     std::shared_ptr<audio::MeasurementCapture> run,
                                     MeasurementClock::time_point now) {
    MeasurementTask task{.app = std::move(app), .sweep = sweep, .request_id = request_id, .run = std::move(run)};
    task.signal_length = task.run ? task.run->sweep.size() : 0;
    // The floor of 1 keeps the division below defined when there is no run or its rate is zero.
    const double rate = std::max(task.run ? static_cast<double>(task.run->sample_rate) : 0.0, 1.0);
    const std::chrono::duration<double> signal_secs(static_cast<double>(task.signal_length) / rate);
    // A signal of 480000 samples at 48000 Hz lasts 10 s, so its deadline is 20 s after now.
    task.deadline =
        now + std::chrono::duration_cast<MeasurementClock::duration>(signal_secs) + kDeadlineSlack;
    return task;
}

// Takes one step, chosen by the run's atomic state. Continue comes back only while the run is
// playing, still owns the slot and is within its deadline; a finished run is delivered even when
// the deadline has passed.
MeasurementTickOutcome measurement_tick(MeasurementTask& task, MeasurementClock::time_point now) {
    if (!task.run) return MeasurementTickOutcome::Ended;
    switch (task.run->state.load(std::memory_order_acquire)) {
        case audio::MeasurementState::Playing:
            // A run that lost its slot ends silently: releasing or refusing here would disturb
            // whichever run holds the slot now.
            if (!task_owns_slot(task)) return MeasurementTickOutcome::Ended;
            if (now > task.deadline) {
                // Marked as aborted before the slot is let go, so a thread still holding the run
                // can see that it is over.
                task.run->state.store(audio::MeasurementState::Aborted, std::memory_order_release);
                release_measurement(task.app);
                refuse_measurement(task.app, task.request_id, "the audio device stopped delivering blocks");
                return MeasurementTickOutcome::Ended;
            }
            send_level(task);
            return MeasurementTickOutcome::Continue;
        case audio::MeasurementState::Finished:
            finish_run(task);
            return MeasurementTickOutcome::Ended;
        case audio::MeasurementState::Idle:
        case audio::MeasurementState::Aborted: return MeasurementTickOutcome::Ended;
    }
    return MeasurementTickOutcome::Ended;
}

// The header takes 20 bytes: a 16-bit tag, one byte each for channels and flags, and four 32-bit
// values. Each sample adds four, so 480 stereo frames make 20 + 960 * 4 = 3860 bytes.
std::vector<std::uint8_t> measurement_capture_frame(std::uint8_t channels, std::uint8_t flags,
                                                    std::uint32_t request_id, std::uint32_t sample_rate,
                                                    std::uint32_t sweep_frames, const std::vector<float>& samples) {
    // A trailing partial frame is left out: five samples on two channels count as two frames and
    // four samples are written. Zero channels gives a bare header.
    const std::uint64_t frames = channels == 0 ? 0 : samples.size() / channels;
    std::vector<std::uint8_t> out;
    out.reserve(20 + samples.size() * 4);
    put_u16(out, kMeasureCaptureTag);
    out.push_back(channels);
    out.push_back(flags);
    put_u32(out, request_id);
    put_u32(out, sample_rate);
    put_u32(out, saturate_u32(frames));
    put_u32(out, sweep_frames);
    const std::size_t n = static_cast<std::size_t>(frames) * channels;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits = 0;
        // Copies the bit pattern, not the numeric value: 1.0F becomes 0x3F800000 and goes out as
        // 00 00 80 3F.
        std::memcpy(&bits, &samples[i], sizeof bits);
        put_u32(out, bits);
    }
    return out;
}

// The thread is detached and owns the task, so nobody joins it and it ends by itself. False means
// it could not be started; the slot is not released here in that case.
bool spawn_measurement_task(MeasurementTask task) {
    try {
        std::thread([task = std::move(task)]() mutable {
            platform::set_current_thread_name("kv-measure");
            auto next = MeasurementClock::now();
            for (;;) {
                if (measurement_tick(task, MeasurementClock::now()) == MeasurementTickOutcome::Ended) return;
                // Advancing a fixed schedule keeps the time spent in a tick from adding up as
                // drift. From a start at 0, a tick that ends at 120 ms moves the next one from 50
                // to 150 ms.
                next += kMeasureTick;
                // Missed ticks are skipped, not caught up.
                const auto now = MeasurementClock::now();
                while (next <= now) next += kMeasureTick;
                std::this_thread::sleep_until(next);
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace kv::server
