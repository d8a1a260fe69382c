// The recorder side shared with start-up: the capture buffers and flags
// shared by the audio thread, the recorder thread and the control server,
// the recorder's three channels' message records, and the body of the
// thread "kv-recorder".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel/detail/wait_word.hpp"
#include "core/channel/unbounded.hpp"

namespace kv::audio {

// Where the writer of the record ring lost samples: `samples` were dropped
// just before the sample at write count `at`.
struct RingGap {
    std::uint64_t at = 0;
    std::uint64_t samples = 0;
};

inline constexpr std::size_t kRingGapSlots = 64;  // a power of two

// A power-of-two ring of 32-bit float samples: one writer, one reader.
struct RecorderRing {
    explicit RecorderRing(std::size_t capacity_pow2);

    std::unique_ptr<float[]> samples;  // zeroed at creation
    std::size_t capacity;
    std::uint64_t mask;                // capacity - 1
    std::atomic<std::uint64_t> write_pos{0};
    std::atomic<std::uint64_t> read_pos{0};
    std::atomic<std::uint64_t> dropped{0};  // samples the writer could not store

    // Placed losses, so a reader can keep every later sample in its place
    // (only the record ring's writer places them). A loss is published when
    // the next unit is stored; `unplaced` counts the samples lost since the
    // last stored unit and is written by the writer only.
    std::array<RingGap, kRingGapSlots> gaps{};
    std::atomic<std::uint64_t> gaps_written{0};
    std::atomic<std::uint64_t> gaps_read{0};
    std::atomic<std::uint64_t> unplaced{0};
};

// Stores `n` samples as one unit, or none of them (counting them as
// dropped) when the ring lacks room. Writer side; real-time safe.
bool ring_push_all_rt(RecorderRing& ring, const float* samples, std::size_t n) noexcept;

// Moves every waiting sample into `out`, in order. Reader side.
void ring_drain(RecorderRing& ring, std::vector<float>& out);

// The record ring's writer: claims room for one unit of `n` samples and
// returns its write count, after publishing the place of any samples lost
// before it. Without room (or without a free gap slot, so a loss never
// loses its place) the unit is dropped and counted. Store the samples, then
// call ring_commit_unit_rt. Real-time safe.
[[nodiscard]] std::optional<std::uint64_t> ring_claim_unit_rt(RecorderRing& ring, std::size_t n) noexcept;
void ring_commit_unit_rt(RecorderRing& ring, std::uint64_t end) noexcept;

// ring_claim_unit_rt, copy, commit: one unit of the record ring. Writer side.
bool ring_push_unit_rt(RecorderRing& ring, const float* samples, std::size_t n) noexcept;

// A new take on the writer side: losses from before it are not its own.
void ring_forget_unplaced_rt(RecorderRing& ring) noexcept;

// Where the transport jumped during a take (a seek, a loop's wrap): the
// take frame that starts the new part (frames count from the take's first,
// lost ones included), the record ring's write count there and the
// timeline position of that frame.
// A cut with a `sample_rate` is where the take went on in a stream of that
// rate: the frames from `ring_at` on are a part of their own at that rate,
// and `beats` is where its first frame was played.
struct TakeCut {
    std::uint64_t frame = 0;
    std::uint64_t ring_at = 0;
    double beats = 0.0;
    std::uint32_t sample_rate = 0;
};

inline constexpr std::size_t kTakeCutSlots = 256;  // a power of two
struct RecorderShared;

// Publishes a jump of the running take; without a free slot it is counted
// as lost. Audio side; real-time safe.
void publish_take_cut_rt(RecorderShared& shared, const TakeCut& cut) noexcept;

inline constexpr std::size_t kInputRingSamples = 262144;    // 2^18
inline constexpr std::size_t kRecordRingSamples = 2097152;  // 2^21

// What made a render inexact, as the audio side saw it while the render's
// take ran.
enum class RenderFault : std::uint8_t {
    None,
    PluginDry,          // a plug-in's block went without its call (late, withdrawn)
    PluginBypassed,     // a plug-in was switched off for overrunning or hanging
    LookaheadUnderrun,  // a look-ahead instrument had no block ready
};

// How long an idle recorder sleeps before it looks at the flags anyway (a
// flag set without a wake is still served, the capture ring holds far more).
inline constexpr std::chrono::milliseconds kRecorderIdleCheck{500};

// Created once at start-up and never replaced. Flags are single bytes
// written and read without locks.
struct RecorderShared {
    RecorderShared();

    RecorderRing input_ring;   // captured input frames for the render entry
    RecorderRing record_ring;  // rendered frames for the recorder

    // Render window (export and bounce), set by the render start before
    // capture_running; the gate fields are written by the audio side when
    // the window opens.
    std::atomic<double> render_start_beats{0.0};
    std::atomic<double> render_stop_beats;  // +infinity: no end
    std::atomic<double> gate_open_beats{0.0};
    std::atomic<std::uint32_t> tap_latency{0};  // frames between the render and the tap
    // The first fault of the running render (a RenderFault) and the take
    // frame of the block it happened in; cleared by the render start.
    std::atomic<std::uint8_t> render_fault{0};
    std::atomic<std::uint64_t> render_fault_frame{0};

    // Punch range of a recording (beats); punch_enabled selects it.
    std::atomic<double> punch_in_beats{0.0};
    std::atomic<double> punch_out_beats;  // +infinity: no punch-out
    std::atomic<std::uint8_t> punch_enabled{0};
    // Where a recording's capture begins (beats): the record start when a
    // pre-roll rolls the transport before it; -infinity: from the first
    // frame played.
    std::atomic<double> record_from_beats;
    // How far (seconds) the input a recording reads lags the position
    // rendered with it: the round trip the take is compensated for. A
    // recording's window (record start, punch range) holds what was played
    // inside it, so it is tested against the beat of the rendered second
    // less this lag (under a tempo map the lag in beats changes with the
    // tempo). Set before capture_running.
    std::atomic<double> played_lag_secs{0.0};

    // Stamped by the audio side at the frame where a take's capture began:
    // the position that frame was played at (a recording's is the beat of
    // its rendered second less played_lag_secs).
    std::atomic<double> take_start_beats{0.0};
    std::atomic<std::uint32_t> take_latency_samples{0};
    std::atomic<std::uint8_t> take_started{0};
    std::atomic<std::uint64_t> take_first_sample{0};  // record ring write count where the take began
    // The rate of the stream whose block began the take (0: not known). The
    // recorder opens a take when the capture is switched on, which can be
    // before a stream rebuilt at another rate plays the take's first frame.
    std::atomic<std::uint32_t> take_sample_rate{0};
    // The take's jumps, written by the audio side before the frames after
    // them and drained by the recorder; a jump without a free slot is
    // counted in take_cuts_lost.
    std::array<TakeCut, kTakeCutSlots> take_cuts{};
    std::atomic<std::uint64_t> take_cuts_written{0};
    std::atomic<std::uint64_t> take_cuts_read{0};
    std::atomic<std::uint64_t> take_cuts_lost{0};

    std::atomic<std::uint32_t> output_sample_rate{48000};
    std::atomic<std::uint32_t> capture_generation{0};
    // The take whose recording start is under way (0: none): set by RECORD,
    // cleared where its capture begins. A transport command that ends the
    // capture meanwhile names that take in stopped_before_capture, so its
    // start task tells a RECORD stopped before it recorded anything from one
    // a newer capture replaced. Written under the server's transport order.
    std::atomic<std::uint32_t> record_start_pending{0};
    std::atomic<std::uint32_t> stopped_before_capture{0};
    // The round trip of a played note as the audio side sees it each block:
    // the output device's latency, the input's, and the captured frames
    // still waiting to be rendered with.
    std::atomic<float> input_latency_secs{0.0F};
    std::atomic<std::uint8_t> input_open{0};
    std::atomic<std::uint8_t> capture_wanted{0};
    std::atomic<std::uint8_t> capture_running{0};  // the recorder's only trigger
    std::atomic<std::uint8_t> render_armed{0};
    std::atomic<std::uint8_t> render_gate_open{0};

    // Orderly shutdown: the recorder ends an open take, writes its files and
    // sets recorder_stopped.
    std::atomic<std::uint8_t> shutdown_requested{0};
    std::atomic<std::uint8_t> recorder_stopped{0};
    // The recorder's own progress: the number of the last take it started
    // (0: none had a request) and its passes so far. A render given up
    // before its take began learns from them that no take will come.
    std::atomic<std::uint32_t> recorder_take_no{0};
    std::atomic<std::uint64_t> recorder_passes{0};
    // A render's capture that could not be written: the error (an errno
    // value), then the take's number, published by the recorder as soon as
    // a write fails, so the render ends there instead of playing on.
    std::atomic<int> render_write_errno{0};
    std::atomic<std::uint32_t> render_write_failed_take{0};

    // The idle recorder sleeps on this word; wake_recorder after setting
    // capture_running or shutdown_requested.
    kv::core::detail::WaitWord recorder_wake;
    // How long an idle recorder sleeps before it looks at the flags anyway;
    // set before the recorder thread starts.
    std::chrono::milliseconds idle_check{kRecorderIdleCheck};
};

// Wakes an idle recorder to look at the flags again. Any thread; never
// blocks or allocates.
void wake_recorder(RecorderShared& shared) noexcept;

[[nodiscard]] std::shared_ptr<RecorderShared> new_recorder_shared();

// One captured track of a take and where it starts on the timeline.
struct TakeTrack {
    std::string track_id;
    double start_beats = 0.0;
};

// Recorder command channel: what the next take is for. A render (export or
// bounce) carries the command's request id.
struct TakeRequest {
    std::vector<TakeTrack> tracks;
    std::optional<std::uint32_t> render_request_id;
    std::uint32_t take_no = 0;
    // Where a render's one track is captured (an export's part file, beside
    // its destination, so the temporary folder's space does not matter);
    // empty: a take file in the recorder's folder.
    std::filesystem::path stage_at{};
    // The latency a recording was compensated for: the audio after a jump
    // of the transport belongs to the position this much later.
    double latency_secs = 0.0;
};

// Recorder take channel: one finished track of a take. The recorder streams
// a take to its file while it runs and sends no samples: the receiver reads
// them from `path` (read_take_file) when `samples` is empty. A recording
// whose writing failed keeps, at `path`, the whole frames written before the
// failure; `frames` still counts every frame captured.
struct RecordedTake {
    std::string track_id;
    std::vector<float> samples;  // two channels interleaved, or empty: read them from `path`
    std::string path;            // the file written; empty when nothing of it could be kept
    std::string error;           // why writing failed (empty when it did not)
    std::string folder;          // where the file was written (also when writing failed)
    std::optional<std::uint32_t> render_request_id;
    double start_beats = 0.0;
    std::uint64_t frames = 0;
    std::uint32_t sample_rate = 48000;
    std::uint32_t take_no = 0;
    std::uint16_t channels = 2;
    bool truncated = false;  // stopped at the WAV size limit
    std::uint64_t gap_frames = 0;  // frames the capture lost, written as silence in their place
    // Where the transport jumped during the take (frames inside the take,
    // in order) and the latency the recording was compensated for.
    std::vector<TakeCut> cuts{};
    double latency_secs = 0.0;
    // The take was cut where its stream's rate changed: this is one of its
    // parts, at its own rate.
    bool cut_at_rate_change = false;
};

// Recorder event channel: the recording peaks of one round.
struct RecPeakEntry {
    std::string track_id;
    float min = 0.0F;
    float max = 0.0F;
};
struct RecPeaks {
    std::vector<RecPeakEntry> entries;
    std::uint32_t generation = 0;
};

inline constexpr std::chrono::milliseconds kRecorderPass{3};

// Where and how large takes are written.
struct RecorderConfig {
    std::filesystem::path folder;  // "kv-engine-recordings" in the temp folder
    std::uint64_t max_frames = 0;  // per take; 0: as many as one WAV file holds
};

[[nodiscard]] RecorderConfig default_recorder_config();

struct TakeFile;

// The recorder's state between passes. Its memory does not grow with a
// take's length: each pass moves what the ring holds into the take's files.
struct RecorderState {
    RecorderState();
    ~RecorderState();
    RecorderState(RecorderState&&) noexcept;
    RecorderState& operator=(RecorderState&&) noexcept;

    std::optional<TakeRequest> pending;
    std::optional<TakeRequest> active;
    std::vector<float> block;    // samples drained this pass; a partial frame waits here for the rest
    std::vector<float> scratch;  // one track's frames of a block
    std::vector<std::unique_ptr<TakeFile>> files;  // one per track of the active take
    std::uint64_t frames = 0;      // frames of the take so far (silence for lost ones included)
    std::uint64_t gap_frames = 0;  // of which lost frames written as silence
    std::uint64_t checkpoint_frames = 0;
    std::uint32_t sample_rate = 48000;
    bool was_running = false;
    bool truncated = false;
    bool write_failure_published = false;  // a render's failed write, told once
    std::vector<float> min;
    std::vector<float> max;
    std::uint64_t peak_interval = 1;
    std::uint64_t peak_frames = 0;
    std::vector<TakeCut> cuts;  // the active take's jumps so far
    // Where the audio side says the active take's first frame was played,
    // read with its first frames; none: the request's start stands.
    std::optional<double> stamped_start_beats;
    // A take whose stream changed its rate goes on in parts, one per rate:
    // the take frame where the current part begins and where it was
    // played (none: the take's own start), and the rate changes not yet
    // reached.
    std::uint64_t part_first = 0;
    std::optional<double> part_start_beats;
    std::vector<TakeCut> rate_cuts;
    std::vector<RecordedTake> finished_parts;  // the earlier parts' messages, sent when the take ends
};

struct RecorderLinks {
    kv::core::UnboundedSender<RecordedTake> takes;
    kv::core::UnboundedSender<RecPeaks> peaks;
    kv::core::UnboundedReceiver<TakeRequest> commands;
};

// One pass of the recorder loop (no sleeping). Returns false once an
// orderly shutdown has been served (any open take is written).
bool recorder_pass(RecorderState& state, RecorderShared& shared, RecorderLinks& links,
                   const RecorderConfig& config);

// Body of "kv-recorder". Runs until an orderly shutdown is requested; ends
// an open take first. Blocks; own thread only.
void recorder_thread(kv::core::UnboundedSender<RecordedTake> takes,
                     kv::core::UnboundedSender<RecPeaks> peaks,
                     kv::core::UnboundedReceiver<TakeRequest> commands,
                     std::shared_ptr<RecorderShared> shared);

// Asks the recorder to finish any open take and stop, and waits at most
// `limit` for it. True when it stopped in time. Exit path; blocks.
bool finish_recorder_for_shutdown(RecorderShared& shared, std::chrono::milliseconds limit);

}  // namespace kv::audio
