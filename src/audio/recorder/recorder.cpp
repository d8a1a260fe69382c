#include "audio/recorder/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "audio/recorder/take_file.hpp"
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
      punch_out_beats(std::numeric_limits<double>::infinity()),
      record_from_beats(-std::numeric_limits<double>::infinity()) {}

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

std::optional<std::uint64_t> ring_claim_unit_rt(RecorderRing& ring, std::size_t n) noexcept {
    const std::uint64_t w = ring.write_pos.load(std::memory_order_relaxed);
    const std::uint64_t r = ring.read_pos.load(std::memory_order_acquire);
    const std::uint64_t lost = ring.unplaced.load(std::memory_order_relaxed);
    const auto drop = [&] {
        ring.dropped.fetch_add(n, std::memory_order_relaxed);
        ring.unplaced.store(lost + n, std::memory_order_relaxed);
        return std::optional<std::uint64_t>{};
    };
    if (w + n - r > ring.capacity) return drop();
    if (lost != 0) {
        const std::uint64_t gw = ring.gaps_written.load(std::memory_order_relaxed);
        if (gw - ring.gaps_read.load(std::memory_order_acquire) >= kRingGapSlots) return drop();
        ring.gaps[gw & (kRingGapSlots - 1)] = RingGap{w, lost};
        ring.gaps_written.store(gw + 1, std::memory_order_release);
        ring.unplaced.store(0, std::memory_order_relaxed);
    }
    return w;
}

void ring_commit_unit_rt(RecorderRing& ring, std::uint64_t end) noexcept {
    ring.write_pos.store(end, std::memory_order_release);
}

bool ring_push_unit_rt(RecorderRing& ring, const float* samples, std::size_t n) noexcept {
    const auto at = ring_claim_unit_rt(ring, n);
    if (!at) return false;
    for (std::size_t i = 0; i < n; ++i) ring.samples[(*at + i) & ring.mask] = samples[i];
    ring_commit_unit_rt(ring, *at + n);
    return true;
}

void ring_forget_unplaced_rt(RecorderRing& ring) noexcept { ring.unplaced.store(0, std::memory_order_relaxed); }

void publish_take_cut_rt(RecorderShared& shared, const TakeCut& cut) noexcept {
    const std::uint64_t w = shared.take_cuts_written.load(std::memory_order_relaxed);
    if (w - shared.take_cuts_read.load(std::memory_order_acquire) >= kTakeCutSlots) {
        shared.take_cuts_lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    shared.take_cuts[w & (kTakeCutSlots - 1)] = cut;
    shared.take_cuts_written.store(w + 1, std::memory_order_release);
}

RecorderState::RecorderState() = default;
RecorderState::~RecorderState() = default;
RecorderState::RecorderState(RecorderState&&) noexcept = default;
RecorderState& RecorderState::operator=(RecorderState&&) noexcept = default;

RecorderConfig default_recorder_config() {
    return RecorderConfig{kv::platform::temp_dir() / "kv-engine-recordings", 0};
}

namespace {

spdlog::logger& recorder_log() { return kv::core::logger(kv::core::LogTarget::Audio); }

std::size_t track_count(const RecorderState& s) { return s.active ? s.active->tracks.size() : 0; }

// The frames one take may hold: every track's file must stay a valid WAV.
std::uint64_t frame_limit(const RecorderConfig& config) {
    const std::uint64_t file_limit = kWavF32MaxSamples / 2;
    return config.max_frames == 0 ? file_limit : std::min(config.max_frames, file_limit);
}

// Silence for lost frames is written in pieces of this many samples, so a
// long loss never needs a buffer of its own length.
constexpr std::size_t kSilenceChunkSamples = 65536;

// Room for everything the ring can hold plus a partial frame left over.
constexpr std::size_t kBlockExtraSamples = 2 * 64;

// Positions of losses the writer published before `from` belong to no take.
void skip_gaps_before(RecorderRing& ring, std::uint64_t from) {
    const std::uint64_t written = ring.gaps_written.load(std::memory_order_acquire);
    std::uint64_t read = ring.gaps_read.load(std::memory_order_relaxed);
    while (read < written && ring.gaps[read & (kRingGapSlots - 1)].at < from) ++read;
    ring.gaps_read.store(read, std::memory_order_release);
}

void start_take(RecorderState& s, RecorderShared& shared, const RecorderConfig& config) {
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
    skip_gaps_before(ring, from);
    // Jumps from before this take are not its own.
    s.cuts.clear();
    const std::uint64_t cuts_written = shared.take_cuts_written.load(std::memory_order_acquire);
    std::uint64_t cuts_read = shared.take_cuts_read.load(std::memory_order_relaxed);
    while (cuts_read < cuts_written && shared.take_cuts[cuts_read & (kTakeCutSlots - 1)].ring_at < from) ++cuts_read;
    shared.take_cuts_read.store(cuts_read, std::memory_order_release);
    shared.take_cuts_lost.store(0, std::memory_order_relaxed);
    ring.dropped.store(0, std::memory_order_relaxed);
    s.block.clear();
    s.block.reserve(ring.capacity + kBlockExtraSamples);
    s.active = std::move(s.pending);
    s.pending.reset();
    shared.recorder_take_no.store(s.active ? s.active->take_no : 0, std::memory_order_release);
    s.truncated = false;
    s.stamped_start_beats.reset();
    s.part_first = 0;
    s.part_start_beats.reset();
    s.rate_cuts.clear();
    s.finished_parts.clear();
    s.frames = 0;
    s.gap_frames = 0;
    s.checkpoint_frames = 0;
    s.sample_rate = std::max<std::uint32_t>(shared.output_sample_rate.load(std::memory_order_relaxed), 1);
    const std::size_t n = track_count(s);
    s.min.assign(n, 0.0F);
    s.max.assign(n, 0.0F);
    s.peak_interval = std::max<std::uint64_t>(shared.output_sample_rate.load(std::memory_order_relaxed) / 30, 1);
    s.peak_frames = 0;
    s.write_failure_published = false;
    s.files.clear();
    if (n == 1 && !s.active->stage_at.empty()) {
        s.files.push_back(open_staged_take_file(s.active->stage_at, s.active->take_no, s.sample_rate, 2));
        return;
    }
    for (std::size_t k = 0; k < n; ++k) {
        s.files.push_back(open_take_file(config.folder, s.active->take_no, k, s.sample_rate, 2));
    }
}

// A render cannot use a capture that lost its end, so the render is told as
// soon as a write fails rather than after it has played its whole range.
void publish_render_write_failure(RecorderState& s, RecorderShared& shared) {
    if (s.write_failure_published || !s.active || !s.active->render_request_id) return;
    for (const auto& f : s.files) {
        if (!f->error) continue;
        shared.render_write_errno.store(f->error.value(), std::memory_order_relaxed);
        shared.render_write_failed_take.store(s.active->take_no, std::memory_order_release);
        s.write_failure_published = true;
        recorder_log().warn("Render take #{}: writing {} failed: {}", s.active->take_no, f->part.string(),
                            f->error.message());
        return;
    }
}

void scan_peaks(RecorderState& s, RecorderLinks& links, std::span<const float> samples) {
    const std::size_t n = track_count(s);
    if (n == 0) return;
    const std::size_t stride = 2 * n;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::size_t c = i % stride;
        const float v = samples[i];
        if (v < s.min[c / 2]) s.min[c / 2] = v;
        if (v > s.max[c / 2]) s.max[c / 2] = v;
        if (c == stride - 1) ++s.peak_frames;
    }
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

// Moves the whole frames waiting in the block into the take, up to the
// take's frame limit (beyond it they are discarded, so the ring never
// fills): peaks first, then each track's file. A partial frame waits for
// the rest of its samples.
void take_frames(RecorderState& s, RecorderLinks& links, const RecorderConfig& config) {
    const std::size_t n = track_count(s);
    if (n == 0) {
        s.block.clear();  // no take to hold it: the capture's audio is discarded
        return;
    }
    const std::size_t stride = 2 * n;
    const std::uint64_t whole = s.block.size() / stride;
    const std::uint64_t limit = frame_limit(config);
    const std::uint64_t kept = std::min<std::uint64_t>(whole, limit > s.frames ? limit - s.frames : 0);
    if (kept < whole && !s.truncated) {
        recorder_log().warn("RECORD take #{} reached the WAV size limit ({} frames) — the take stops there",
                   s.active->take_no, limit);
        s.truncated = true;
    }
    scan_peaks(s, links, std::span<const float>(s.block.data(), kept * stride));
    for (std::size_t k = 0; k < n; ++k) {
        s.scratch.resize(2 * kept);
        for (std::uint64_t f = 0; f < kept; ++f) {
            s.scratch[2 * f] = s.block[f * stride + 2 * k];
            s.scratch[2 * f + 1] = s.block[f * stride + 2 * k + 1];
        }
        append_take_samples(*s.files[k], s.scratch);
    }
    s.frames += kept;
    const std::size_t used = whole * stride;
    std::copy(s.block.begin() + static_cast<std::ptrdiff_t>(used), s.block.end(), s.block.begin());
    s.block.resize(s.block.size() - used);
    // About twice a second the headers catch up with the bodies, so a crash
    // leaves files that play up to a moment before it.
    if (s.frames - s.checkpoint_frames >= std::max<std::uint64_t>(s.sample_rate / 2, 1)) {
        for (auto& f : s.files) checkpoint_take_file(*f);
        s.checkpoint_frames = s.frames;
    }
}

// Frames the audio side lost go into the take as silence in their place,
// so nothing after them moves earlier.
void take_silence(RecorderState& s, RecorderLinks& links, const RecorderConfig& config, std::uint64_t samples) {
    const std::size_t n = track_count(s);
    if (n == 0 || samples == 0) return;
    const std::size_t stride = 2 * n;
    take_frames(s, links, config);
    s.block.clear();  // a partial frame before a loss can never be completed
    std::uint64_t frames = samples / stride;
    s.gap_frames += frames;
    const std::uint64_t chunk = std::max<std::uint64_t>(kSilenceChunkSamples / stride, 1);
    while (frames != 0) {
        const std::uint64_t now = std::min(frames, chunk);
        s.block.assign(now * stride, 0.0F);
        take_frames(s, links, config);
        frames -= now;
    }
}

// The take is opened at the rate the output had when the capture was
// switched on; a stream rebuilt at another rate before the take's first
// frame (a render waits for a rate change sent just before it) plays the
// frames. Until a frame is written, the take takes the rate the audio side
// stamped when its take began.
void adopt_stamped_rate(RecorderState& s, const RecorderShared& shared) {
    if (s.frames != 0 || !s.block.empty() || s.part_first != 0) return;
    const std::uint32_t rate = shared.take_sample_rate.load(std::memory_order_relaxed);
    if (rate == 0 || rate == s.sample_rate) return;
    if (s.active) {
        recorder_log().info("RECORD take #{} opened at {} Hz plays at {} Hz", s.active->take_no, s.sample_rate, rate);
    }
    s.sample_rate = rate;
    s.peak_interval = std::max<std::uint64_t>(rate / 30, 1);
    for (auto& f : s.files) f->sample_rate = rate;  // the header is written again before the file is done
}

// A recording lies where its first frame was played, which the audio side
// stamps when the take begins: the request's start was worked out before
// the capture ran, and a take that waits for its record start or punch-in
// begins later than that. Read with the take's first frames, like the rate.
void adopt_stamped_start(RecorderState& s, const RecorderShared& shared) {
    if (s.frames != 0 || !s.block.empty() || s.stamped_start_beats || !s.active || s.active->render_request_id) return;
    if (shared.take_started.load(std::memory_order_acquire) == 0) return;
    const double start = shared.take_start_beats.load(std::memory_order_relaxed);
    if (std::isfinite(start)) s.stamped_start_beats = start;
}

// Moves the published jumps of the take into its list, and its rate
// changes into theirs. A cut is published before the frames after it, so
// read after the ring's write count, every cut among the frames up to it
// is here.
void collect_cuts(RecorderState& s, RecorderShared& shared) {
    const std::uint64_t written = shared.take_cuts_written.load(std::memory_order_acquire);
    std::uint64_t read = shared.take_cuts_read.load(std::memory_order_relaxed);
    for (; read < written; ++read) {
        const TakeCut& cut = shared.take_cuts[read & (kTakeCutSlots - 1)];
        if (cut.sample_rate == 0) {
            s.cuts.push_back(cut);
        } else if (s.active && !s.active->render_request_id) {
            s.rate_cuts.push_back(cut);
        }
    }
    shared.take_cuts_read.store(read, std::memory_order_release);
}

// Finishes each track's file of the take's current part into its message,
// held with the take's earlier parts until the take ends, so a take's parts
// reach the server together; files of a part without frames are discarded.
void finish_part(RecorderState& s) {
    const std::uint64_t frames = s.frames;
    const std::size_t n = track_count(s);
    // Only jumps inside what the part holds cut it, counted from its start.
    std::vector<TakeCut> cuts;
    for (const TakeCut& cut : s.cuts) {
        if (cut.frame <= s.part_first) continue;
        TakeCut own = cut;
        own.frame -= s.part_first;
        if (own.frame < frames && (cuts.empty() || own.frame > cuts.back().frame)) cuts.push_back(own);
    }
    if (n != 0 && frames != 0) {
        // What reached the disk of a recording is good audio up to where
        // writing failed; a render is whole or nothing.
        const PartialTake partial = s.active->render_request_id ? PartialTake::Discard : PartialTake::Keep;
        for (std::size_t k = 0; k < n; ++k) {
            const TakeTrack& track = s.active->tracks[k];
            RecordedTake take;
            take.folder = s.files[k]->part.parent_path().string();
            const FinishedTakeFile done = finish_take_file(*s.files[k], partial);
            take.path = done.path.string();
            if (!done.error) {
                recorder_log().info("Recorded take #{}.{} ({}): {} frames @ {} Hz → {}", s.active->take_no, k, track.track_id,
                           frames, s.sample_rate, take.path);
            } else {
                take.error = done.error.message();
                recorder_log().warn("Failed to write recording WAV: {}", take.error);
                if (!take.path.empty()) {
                    recorder_log().info("Recorded take #{}.{} ({}) keeps the {} of {} frames written before it → {}",
                                        s.active->take_no, k, track.track_id, done.samples / 2, frames, take.path);
                }
            }
            take.track_id = track.track_id;
            take.render_request_id = s.active->render_request_id;
            take.start_beats = s.part_start_beats.value_or(s.stamped_start_beats.value_or(track.start_beats));
            take.frames = frames;
            take.sample_rate = s.sample_rate;
            take.take_no = s.active->take_no;
            take.channels = 2;
            take.truncated = s.truncated;
            take.gap_frames = s.gap_frames;
            take.cuts = cuts;
            take.latency_secs = s.active->latency_secs;
            s.finished_parts.push_back(std::move(take));
        }
    } else {
        for (auto& f : s.files) discard_take_file(*f);
    }
}

// The take went on in a stream of another rate: the part before is
// finished as it stands and the rest of the take goes into files of the
// new rate, a part of its own placed where its first frame was played. No
// file holds frames of two rates.
void begin_part_at_rate(RecorderState& s, const RecorderConfig& config, const TakeCut& cut) {
    const std::size_t n = track_count(s);
    if (n == 0) return;
    recorder_log().warn("RECORD take #{}: the stream's rate changed from {} to {} Hz after {} frames — the take is cut "
                        "there and goes on in files of its own at the new rate",
                        s.active->take_no, s.sample_rate, cut.sample_rate, s.frames);
    finish_part(s);
    std::erase_if(s.cuts, [&](const TakeCut& c) { return c.frame <= cut.frame; });
    s.part_first = cut.frame;
    s.part_start_beats = std::isfinite(cut.beats) ? std::optional<double>(cut.beats) : std::nullopt;
    s.sample_rate = cut.sample_rate;
    s.peak_interval = std::max<std::uint64_t>(cut.sample_rate / 30, 1);
    s.peak_frames = 0;
    s.frames = 0;
    s.gap_frames = 0;
    s.checkpoint_frames = 0;
    s.truncated = false;
    s.files.clear();
    for (std::size_t k = 0; k < n; ++k) {
        s.files.push_back(open_take_file(config.folder, s.active->take_no, k, s.sample_rate, 2));
    }
}

// Moves the ring's samples into the take, with silence wherever the audio
// side lost frames, and a new part wherever the stream's rate changed.
// Room in the ring is given back before the files are written.
void collect(RecorderState& s, RecorderShared& shared, RecorderLinks& links, const RecorderConfig& config) {
    RecorderRing& ring = shared.record_ring;
    const std::uint64_t w = ring.write_pos.load(std::memory_order_acquire);
    collect_cuts(s, shared);
    std::uint64_t r = ring.read_pos.load(std::memory_order_relaxed);
    // The stamp was stored before the frames up to `w` were published.
    if (w > r) {
        adopt_stamped_rate(s, shared);
        adopt_stamped_start(s, shared);
    }
    for (;;) {
        // A loss placed at or before `w` was published before the samples
        // that follow it, so it is visible here.
        const std::uint64_t gr = ring.gaps_read.load(std::memory_order_relaxed);
        const bool has_gap = gr < ring.gaps_written.load(std::memory_order_acquire);
        const RingGap gap = has_gap ? ring.gaps[gr & (kRingGapSlots - 1)] : RingGap{};
        const bool gap_now = has_gap && gap.at <= w;
        const bool rate_now = !s.rate_cuts.empty() && s.rate_cuts.front().ring_at <= w;
        const std::uint64_t gap_at = gap_now ? std::max(gap.at, r) : w;
        const std::uint64_t rate_at = rate_now ? std::max(s.rate_cuts.front().ring_at, r) : w;
        const std::uint64_t until = std::min(gap_at, rate_at);
        for (; r < until; ++r) s.block.push_back(ring.samples[r & ring.mask]);
        ring.read_pos.store(r, std::memory_order_release);
        take_frames(s, links, config);
        // A loss just before the change was the earlier part's.
        if (gap_now && gap_at <= rate_at) {
            ring.gaps_read.store(gr + 1, std::memory_order_release);
            take_silence(s, links, config, gap.samples);
            continue;
        }
        if (!rate_now) break;
        const TakeCut cut = s.rate_cuts.front();
        s.rate_cuts.erase(s.rate_cuts.begin());
        s.block.clear();  // a partial frame cannot span two streams
        begin_part_at_rate(s, config, cut);
    }
    publish_render_write_failure(s, shared);
}

void end_take(RecorderState& s, RecorderShared& shared, RecorderLinks& links, const RecorderConfig& config) {
    collect(s, shared, links, config);
    // Frames lost after the last one stored end the take, as silence.
    if (s.frames != 0) take_silence(s, links, config, shared.record_ring.unplaced.load(std::memory_order_relaxed));
    const std::uint64_t dropped = shared.record_ring.dropped.load(std::memory_order_relaxed);
    const std::size_t n = track_count(s);
    if (dropped != 0) {
        const auto t = static_cast<float>(std::max<std::size_t>(n, 1));
        const auto rate = static_cast<float>(std::max<std::uint32_t>(shared.output_sample_rate.load(), 1));
        recorder_log().warn("RECORD dropped {} samples (~{:.3f}s across {} track(s)) — the capture ring overflowed; the take "
                   "holds silence in their place",
                   dropped, static_cast<float>(dropped) / (rate * 2.0F * t), std::max<std::size_t>(n, 1));
    }
    const std::uint64_t frames = s.frames;
    if (const std::uint64_t lost = shared.take_cuts_lost.load(std::memory_order_relaxed); lost != 0) {
        recorder_log().warn("RECORD take #{}: {} jump(s) of the transport could not be noted — the parts after them "
                            "keep the place of the part before",
                            s.active ? s.active->take_no : 0, lost);
    }
    const bool cut = !s.finished_parts.empty();
    finish_part(s);
    for (RecordedTake& part : s.finished_parts) {
        part.cut_at_rate_change = cut;
        (void)links.takes.send(std::move(part));
    }
    s.finished_parts.clear();
    if (n != 0 && frames == 0 && s.active->render_request_id) {
        // A render waits for its take: tell it that nothing was captured.
        RecordedTake empty;
        empty.track_id = s.active->tracks.front().track_id;
        empty.render_request_id = s.active->render_request_id;
        empty.start_beats = s.active->tracks.front().start_beats;
        empty.sample_rate = s.sample_rate;
        empty.take_no = s.active->take_no;
        (void)links.takes.send(std::move(empty));
    }
    s.files.clear();
    s.active.reset();
    s.truncated = false;
    s.block.clear();
    s.cuts.clear();
}

}  // namespace

bool recorder_pass(RecorderState& s, RecorderShared& shared, RecorderLinks& links, const RecorderConfig& config) {
    const bool stopping = shared.shutdown_requested.load(std::memory_order_acquire) != 0;
    // The flag is read before the requests are drained, so a request sent
    // before the flag was set is always here when its take starts.
    const bool running = !stopping && shared.capture_running.load(std::memory_order_acquire) != 0;
    while (auto req = links.commands.try_recv()) s.pending = std::move(*req);
    if (running && !s.was_running) start_take(s, shared, config);
    if (running) collect(s, shared, links, config);
    if (!running && s.was_running) end_take(s, shared, links, config);
    s.was_running = running;
    shared.recorder_passes.fetch_add(1, std::memory_order_acq_rel);
    return !stopping;
}

void recorder_thread(kv::core::UnboundedSender<RecordedTake> takes, kv::core::UnboundedSender<RecPeaks> peaks,
                     kv::core::UnboundedReceiver<TakeRequest> commands, std::shared_ptr<RecorderShared> shared) {
    RecorderLinks links{std::move(takes), std::move(peaks), std::move(commands)};
    const RecorderConfig config = default_recorder_config();
    RecorderState state;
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
            shared->recorder_wake.wait(ticket, std::chrono::steady_clock::now() + shared->idle_check);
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
