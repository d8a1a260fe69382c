#include "audio/recorder/recorder.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/recorder/take_file.hpp"
#include "audio/recorder/wav_writer.hpp"
#include "wav_test_support.hpp"

namespace kv::audio {
namespace {

struct Rig {
    test::TempFolder dir{"rec"};
    std::shared_ptr<RecorderShared> shared = new_recorder_shared();
    kv::core::UnboundedSender<TakeRequest> requests;
    kv::core::UnboundedReceiver<RecordedTake> takes;
    kv::core::UnboundedReceiver<RecPeaks> peaks;
    RecorderLinks links;
    RecorderState state;
    RecorderConfig config;

    Rig() {
        auto [take_tx, take_rx] = kv::core::unbounded_channel<RecordedTake>();
        auto [req_tx, req_rx] = kv::core::unbounded_channel<TakeRequest>();
        auto [peak_tx, peak_rx] = kv::core::unbounded_channel<RecPeaks>();
        requests = req_tx;
        takes = std::move(take_rx);
        peaks = std::move(peak_rx);
        links = RecorderLinks{take_tx, peak_tx, std::move(req_rx)};
        config.folder = dir.path / "kv-engine-recordings";
    }

    void request(std::vector<std::string> ids, std::uint32_t take_no, std::optional<std::uint32_t> render = {}) {
        TakeRequest r;
        for (std::size_t i = 0; i < ids.size(); ++i) r.tracks.push_back({ids[i], 1.5 * static_cast<double>(i)});
        r.take_no = take_no;
        r.render_request_id = render;
        ASSERT_TRUE(requests.send(std::move(r)).has_value());
    }

    bool pass() { return recorder_pass(state, *shared, links, config); }

    // Frames of `tracks` stereo sources; track t frame f holds (t*1000+f, -(t*1000+f)) / 1e6.
    void push_frames(std::size_t tracks, std::size_t from, std::size_t count) {
        std::vector<float> frame(2 * tracks);
        std::size_t refused = 0;
        for (std::size_t f = from; f < from + count; ++f) {
            for (std::size_t t = 0; t < tracks; ++t) {
                const auto v = static_cast<float>(t * 1000 + f) / 1e6F;
                frame[2 * t] = v;
                frame[2 * t + 1] = -v;
            }
            refused += ring_push_unit_rt(shared->record_ring, frame.data(), frame.size()) ? 0 : 1;
        }
        ASSERT_EQ(refused, 0U);
    }

    // The samples of a take's file (the recorder sends none of its own).
    static std::vector<float> samples_of(const RecordedTake& t) {
        EXPECT_TRUE(t.samples.empty());
        auto s = read_take_file(t.path);
        EXPECT_TRUE(s.has_value()) << t.path;
        return s ? *s : std::vector<float>{};
    }

    std::vector<RecordedTake> drain_takes() {
        std::vector<RecordedTake> out;
        while (auto t = takes.try_recv()) out.push_back(std::move(*t));
        return out;
    }
};

TEST(Recorder, ThreeTracksSplitIntoOwnFilesInRequestOrder) {
    Rig rig;
    rig.request({"a", "b", "c"}, 7);
    rig.shared->capture_running = 1;
    rig.pass();
    rig.push_frames(3, 0, 1000);
    rig.pass();
    rig.push_frames(3, 1000, 500);
    rig.shared->capture_running = 0;
    rig.pass();
    const auto takes = rig.drain_takes();
    ASSERT_EQ(takes.size(), 3U);
    for (std::size_t k = 0; k < 3; ++k) {
        const RecordedTake& t = takes[k];
        EXPECT_EQ(t.track_id, std::string(1, static_cast<char>('a' + k)));
        EXPECT_EQ(t.frames, 1500U);
        const std::vector<float> samples = Rig::samples_of(t);
        ASSERT_EQ(samples.size(), 3000U);
        EXPECT_EQ(t.take_no, 7U);
        EXPECT_EQ(t.channels, 2U);
        EXPECT_EQ(t.start_beats, 1.5 * static_cast<double>(k));
        EXPECT_FALSE(t.render_request_id.has_value());
        EXPECT_EQ(samples[2 * 1499], static_cast<float>(k * 1000 + 1499) / 1e6F);
        EXPECT_EQ(samples[2 * 1499 + 1], -static_cast<float>(k * 1000 + 1499) / 1e6F);
        const auto expect = rig.config.folder / ("take-7-" + std::to_string(k) + ".wav");
        EXPECT_EQ(t.path, expect.string());
        EXPECT_EQ(test::soxi(expect, "s"), "1500");
        EXPECT_EQ(test::soxi(expect, "c"), "2");
        EXPECT_EQ(test::soxi(expect, "r"), "48000");
        EXPECT_FALSE(std::filesystem::exists(take_part_path(expect)));
    }
}

TEST(Recorder, EarlierRunsFileWithTheSameNumberIsKept) {
    Rig rig;
    std::filesystem::create_directories(rig.config.folder);
    const auto old = rig.config.folder / "take-1-0.wav";
    { std::ofstream(old) << "earlier take"; }
    rig.request({"a"}, 1);
    rig.shared->capture_running = 1;
    rig.pass();
    rig.push_frames(1, 0, 10);
    rig.shared->capture_running = 0;
    rig.pass();
    const auto takes = rig.drain_takes();
    ASSERT_EQ(takes.size(), 1U);
    EXPECT_EQ(takes[0].path, (rig.config.folder / "take-1-0-2.wav").string());
    EXPECT_EQ(test::read_bytes(old).size(), 12U);
    EXPECT_EQ(test::soxi(takes[0].path, "s"), "10");
}

TEST(Recorder, StaleRingSamplesAndLateRequestsBelongElsewhere) {
    Rig rig;
    rig.push_frames(1, 0, 50);  // before the take: discarded
    rig.request({"a"}, 1);
    rig.shared->capture_running = 1;
    rig.pass();
    rig.request({"b"}, 2);  // arrives during take 1: for the next take
    rig.push_frames(1, 100, 20);
    rig.shared->capture_running = 0;
    rig.pass();
    auto first = rig.drain_takes();
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0].track_id, "a");
    EXPECT_EQ(first[0].frames, 20U);
    EXPECT_EQ(Rig::samples_of(first[0]).at(0), 100.0F / 1e6F);
    rig.shared->capture_running = 1;
    rig.pass();
    rig.push_frames(1, 0, 5);
    rig.shared->capture_running = 0;
    rig.pass();
    auto second = rig.drain_takes();
    ASSERT_EQ(second.size(), 1U);
    EXPECT_EQ(second[0].track_id, "b");
    EXPECT_EQ(second[0].take_no, 2U);
}

TEST(Recorder, FramesTheAudioSidePushedBeforeThePassSawTheStartOpenTheTake) {
    Rig rig;
    rig.push_frames(1, 0, 30);  // an earlier capture's leftovers: discarded
    rig.request({"master"}, 3, 9);
    rig.shared->capture_running = 1;
    // The audio side starts the take, marks where it begins and pushes a
    // block before the recorder's next pass notices the capture.
    rig.shared->take_first_sample = rig.shared->record_ring.write_pos.load();
    rig.shared->take_started = 1;
    rig.push_frames(1, 100, 256);
    rig.pass();
    rig.push_frames(1, 356, 44);
    rig.shared->take_started = 0;
    rig.shared->capture_running = 0;
    rig.pass();
    const auto takes = rig.drain_takes();
    ASSERT_EQ(takes.size(), 1U);
    EXPECT_EQ(takes[0].frames, 300U);
    const std::vector<float> samples = Rig::samples_of(takes[0]);
    ASSERT_EQ(samples.size(), 600U);
    EXPECT_EQ(samples[0], 100.0F / 1e6F);
    EXPECT_EQ(samples[2 * 299], 399.0F / 1e6F);
}

// A recording starts where the audio side stamped its first frame as
// played (a punch-in or a record start can open it well after the request
// was made); a render keeps its request's start, and so does a take whose
// start was never stamped.
TEST(Recorder, ARecordingStartsWhereItsFirstFrameWasPlayed) {
    struct Case {
        const char* name;
        bool stamped;
        std::optional<std::uint32_t> render;
        double want;
    };
    for (const Case& c : {Case{"stamped recording", true, std::nullopt, 4.25}, Case{"render", true, 9, 0.0},
                          Case{"never stamped", false, std::nullopt, 0.0}}) {
        Rig rig;
        rig.request({"vox"}, 2, c.render);
        rig.shared->capture_running = 1;
        rig.pass();
        if (c.stamped) {
            rig.shared->take_start_beats = 4.25;
            rig.shared->take_started = 1;
        }
        rig.push_frames(1, 0, 64);
        rig.pass();
        rig.shared->take_start_beats = 7.0;  // a later block cannot move it
        rig.push_frames(1, 64, 64);
        rig.shared->capture_running = 0;
        rig.pass();
        const auto takes = rig.drain_takes();
        ASSERT_EQ(takes.size(), 1U) << c.name;
        EXPECT_DOUBLE_EQ(takes[0].start_beats, c.want) << c.name;
        EXPECT_EQ(takes[0].frames, 128U) << c.name;
    }
}

// The audio side's cuts of a take reach the take: only those inside it,
// with the request's latency; cuts an earlier capture left are not its own.
TEST(Recorder, ATakesCutsAndLatencyGoWithIt) {
    Rig rig;
    publish_take_cut_rt(*rig.shared, TakeCut{5, 0, 9.0});  // an earlier capture's
    rig.push_frames(1, 0, 10);
    TakeRequest r;
    r.tracks.push_back({"vox", 1.5});
    r.take_no = 4;
    r.latency_secs = 0.016;
    ASSERT_TRUE(rig.requests.send(std::move(r)).has_value());
    rig.shared->capture_running = 1;
    rig.pass();
    rig.push_frames(1, 100, 40);
    publish_take_cut_rt(*rig.shared, TakeCut{40, rig.shared->record_ring.write_pos.load(), 10.0});
    rig.push_frames(1, 200, 40);
    rig.pass();
    publish_take_cut_rt(*rig.shared, TakeCut{80, rig.shared->record_ring.write_pos.load(), 2.0});  // past the end
    rig.shared->capture_running = 0;
    rig.pass();
    const auto takes = rig.drain_takes();
    ASSERT_EQ(takes.size(), 1U);
    EXPECT_EQ(takes[0].frames, 80U);
    ASSERT_EQ(takes[0].cuts.size(), 1U);
    EXPECT_EQ(takes[0].cuts[0].frame, 40U);
    EXPECT_DOUBLE_EQ(takes[0].cuts[0].beats, 10.0);
    EXPECT_DOUBLE_EQ(takes[0].latency_secs, 0.016);
}

// A take carried into a stream of another rate: the part before the change
// is one file at the old rate, the rest another at the new rate placed
// where its first frame was played, each with the jumps inside it counted
// from its own start. No file mixes the rates.
TEST(Recorder, ARateChangeCutsATakeIntoPartsAtTheirOwnRates) {
    Rig rig;
    TakeRequest r;
    r.tracks.push_back({"vox", 1.5});
    r.take_no = 6;
    r.latency_secs = 0.01;
    ASSERT_TRUE(rig.requests.send(std::move(r)).has_value());
    rig.shared->capture_running = 1;
    rig.pass();
    const auto cut_here = [&](std::uint64_t frame, double beats, std::uint32_t rate = 0) {
        publish_take_cut_rt(*rig.shared, TakeCut{frame, rig.shared->record_ring.write_pos.load(), beats, rate});
    };
    rig.push_frames(1, 0, 10);
    cut_here(10, 7.0);  // a jump in the first part
    rig.push_frames(1, 10, 20);
    rig.pass();
    cut_here(30, 9.5, 96000);
    rig.push_frames(1, 30, 20);
    cut_here(50, 12.0);  // a jump in the second part, read in the same pass as the change
    rig.push_frames(1, 50, 40);
    rig.pass();
    rig.shared->capture_running = 0;
    rig.pass();
    const auto takes = rig.drain_takes();
    ASSERT_EQ(takes.size(), 2U);
    struct Want {
        std::uint64_t first_value, frames;
        std::uint32_t rate;
        double start_beats;
        std::uint64_t cut_frame;
        double cut_beats;
    };
    const Want want[] = {{0, 30, 48000, 1.5, 10, 7.0}, {30, 60, 96000, 9.5, 20, 12.0}};
    for (std::size_t k = 0; k < 2; ++k) {
        const RecordedTake& t = takes[k];
        const Want& w = want[k];
        EXPECT_EQ(t.track_id, "vox");
        EXPECT_EQ(t.take_no, 6U);
        EXPECT_EQ(t.frames, w.frames) << k;
        EXPECT_EQ(t.sample_rate, w.rate) << k;
        EXPECT_DOUBLE_EQ(t.start_beats, w.start_beats) << k;
        EXPECT_DOUBLE_EQ(t.latency_secs, 0.01) << k;
        EXPECT_TRUE(t.cut_at_rate_change) << k;
        ASSERT_EQ(t.cuts.size(), 1U) << k;
        EXPECT_EQ(t.cuts[0].frame, w.cut_frame) << k;
        EXPECT_DOUBLE_EQ(t.cuts[0].beats, w.cut_beats) << k;
        EXPECT_EQ(test::u32_at(test::read_bytes(t.path), 24), w.rate) << t.path;  // the header's rate
        const std::vector<float> samples = Rig::samples_of(t);
        ASSERT_EQ(samples.size(), 2 * w.frames) << k;
        for (std::uint64_t f = 0; f < w.frames; ++f) {
            ASSERT_EQ(samples[2 * f], static_cast<float>(w.first_value + f) / 1e6F) << k << " frame " << f;
        }
    }
    EXPECT_NE(takes[0].path, takes[1].path);
}

TEST(Recorder, NoRequestOrNoWholeFrameWritesNothing) {
    Rig rig;
    rig.shared->capture_running = 1;
    rig.pass();
    rig.push_frames(1, 0, 100);
    rig.shared->capture_running = 0;
    rig.pass();
    EXPECT_TRUE(rig.drain_takes().empty());
    rig.request({"a", "b"}, 3);
    rig.shared->capture_running = 1;
    rig.pass();
    const float partial[3] = {0.1F, 0.2F, 0.3F};
    ASSERT_TRUE(ring_push_all_rt(rig.shared->record_ring, partial, 3));
    rig.shared->capture_running = 0;
    rig.pass();
    EXPECT_TRUE(rig.drain_takes().empty());
    // Not even a part file is left.
    EXPECT_TRUE(std::filesystem::is_empty(rig.config.folder));
}

TEST(Recorder, PeaksEveryThirtiethOfASecond) {
    Rig rig;
    rig.request({"a"}, 4);
    rig.shared->capture_running = 1;
    rig.pass();
    rig.push_frames(1, 0, 1599);
    rig.pass();
    EXPECT_FALSE(rig.peaks.try_recv().has_value());
    rig.push_frames(1, 1599, 1);
    rig.pass();
    auto p = rig.peaks.try_recv();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->generation, 4U);
    ASSERT_EQ(p->entries.size(), 1U);
    EXPECT_EQ(p->entries[0].track_id, "a");
    EXPECT_EQ(p->entries[0].max, 1599.0F / 1e6F);
    EXPECT_EQ(p->entries[0].min, -1599.0F / 1e6F);
    rig.shared->capture_running = 0;
    rig.pass();
}

TEST(Recorder, TakeStopsAtTheSizeLimitAndSaysSo) {
    Rig rig;
    rig.config.max_frames = 300;
    rig.request({"a"}, 5);
    rig.shared->capture_running = 1;
    rig.pass();
    rig.push_frames(1, 0, 250);
    rig.pass();
    rig.push_frames(1, 250, 250);
    rig.shared->capture_running = 0;
    rig.pass();
    const auto takes = rig.drain_takes();
    ASSERT_EQ(takes.size(), 1U);
    EXPECT_EQ(takes[0].frames, 300U);
    EXPECT_TRUE(takes[0].truncated);
    EXPECT_EQ(test::soxi(takes[0].path, "s"), "300");
    EXPECT_EQ(rig.shared->record_ring.read_pos.load(), rig.shared->record_ring.write_pos.load());
}

// Frames the ring could not hold become silence in their place: nothing
// after a loss moves earlier, and the take says how much it lost.
TEST(Recorder, LostFramesAreSilenceInTheirPlace) {
    struct Case {
        const char* name;
        std::size_t tracks;
        bool trailing;  // the loss is the take's end
    };
    for (const Case c : {Case{"three tracks, loss inside", 3, false}, Case{"one track, loss at the end", 1, true}}) {
        Rig rig;
        rig.request(std::vector<std::string>(c.tracks, "t"), 6);
        rig.shared->capture_running = 1;
        rig.pass();
        const std::size_t stride = 2 * c.tracks;
        const std::size_t fit = kRecordRingSamples / stride;
        rig.push_frames(c.tracks, 0, fit);
        // Ten more frames find no room and are lost.
        std::vector<float> frame(stride, 0.5F);
        for (int i = 0; i < 10; ++i) {
            EXPECT_FALSE(ring_push_unit_rt(rig.shared->record_ring, frame.data(), frame.size())) << c.name;
        }
        EXPECT_EQ(rig.shared->record_ring.dropped.load(), 10 * stride) << c.name;
        rig.pass();
        if (!c.trailing) rig.push_frames(c.tracks, fit + 10, 5);
        rig.shared->capture_running = 0;
        rig.pass();
        const auto takes = rig.drain_takes();
        ASSERT_EQ(takes.size(), c.tracks) << c.name;
        const std::size_t total = fit + 10 + (c.trailing ? 0 : 5);
        for (std::size_t k = 0; k < c.tracks; ++k) {
            EXPECT_EQ(takes[k].frames, total) << c.name;
            EXPECT_EQ(takes[k].gap_frames, 10U) << c.name;
            const std::vector<float> s = Rig::samples_of(takes[k]);
            ASSERT_EQ(s.size(), 2 * total) << c.name;
            EXPECT_EQ(s[2 * (fit - 1)], static_cast<float>(k * 1000 + fit - 1) / 1e6F) << c.name;
            for (std::size_t f = fit; f < fit + 10; ++f) ASSERT_EQ(s[2 * f], 0.0F) << c.name << " frame " << f;
            if (!c.trailing) {
                // Frame fit + 10 is where the audio side stood when it could
                // store again, and that is where it lands.
                EXPECT_EQ(s[2 * (fit + 10)], static_cast<float>(k * 1000 + fit + 10) / 1e6F) << c.name;
            }
        }
    }
}

// A loss before the take's first frame (the previous capture's) is not the
// new take's.
TEST(Recorder, AnEarlierCapturesLossStaysOutOfTheNextTake) {
    Rig rig;
    rig.request({"a"}, 1);
    rig.shared->capture_running = 1;
    rig.pass();
    rig.push_frames(1, 0, kRecordRingSamples / 2);
    const float frame[2] = {1.0F, 1.0F};
    EXPECT_FALSE(ring_push_unit_rt(rig.shared->record_ring, frame, 2));
    rig.pass();
    rig.push_frames(1, 0, 4);  // places the loss
    rig.shared->capture_running = 0;
    rig.pass();
    const auto first = rig.drain_takes();
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0].gap_frames, 1U);
    // A loss the audio side never placed (the capture ended first); then it
    // starts the next take, forgetting that loss, before the recorder sees it.
    rig.shared->record_ring.unplaced = 6;
    ring_forget_unplaced_rt(rig.shared->record_ring);
    rig.shared->take_first_sample = rig.shared->record_ring.write_pos.load();
    rig.shared->take_started = 1;
    rig.request({"a"}, 2);
    rig.push_frames(1, 0, 3);
    rig.shared->capture_running = 1;
    rig.pass();
    rig.shared->capture_running = 0;
    rig.pass();
    const auto takes = rig.drain_takes();
    ASSERT_EQ(takes.size(), 1U);
    EXPECT_EQ(takes[0].frames, 3U);
    EXPECT_EQ(takes[0].gap_frames, 0U);
}

// While a take runs its audio is on disk in a part file whose header never
// claims more than the body holds; the final name appears only at the end.
TEST(Recorder, ARunningTakeIsOnDiskInAPartFile) {
    Rig rig;
    rig.request({"a", "b"}, 8);
    rig.shared->capture_running = 1;
    rig.pass();
    const auto part = rig.config.folder / "take-8-1.kv-part";
    ASSERT_TRUE(std::filesystem::exists(part));
    for (std::size_t second = 0; second < 3; ++second) {
        rig.push_frames(2, second * 48000, 48000);
        rig.pass();
        const auto bytes = test::read_bytes(part);
        ASSERT_GE(bytes.size(), kWavF32HeaderBytes);
        const std::uint32_t claimed = test::u32_at(bytes, 52);
        EXPECT_LE(claimed, bytes.size() - kWavF32HeaderBytes);
        EXPECT_EQ(test::u32_at(bytes, 4), claimed + 48U);
        EXPECT_GE(claimed, (second + 1) * 48000U * 2U * 4U - 48000U * 4U) << "second " << second;
    }
    EXPECT_FALSE(std::filesystem::exists(rig.config.folder / "take-8-1.wav"));
    // What a crash would leave reads as the take so far.
    const auto so_far = read_take_file(part);
    ASSERT_TRUE(so_far.has_value());
    EXPECT_EQ((*so_far)[2 * 1000], (1000.0F + 1000.0F) / 1e6F);
    rig.shared->capture_running = 0;
    rig.pass();
    const auto takes = rig.drain_takes();
    ASSERT_EQ(takes.size(), 2U);
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_EQ(test::soxi(takes[1].path, "s"), "144000");
}

// A disk that fills up mid-take (the file size limit makes the system
// refuse the write: EFBIG instead of ENOSPC). A recording keeps the whole
// frames that reached the disk, under the take's name, and says why the
// rest is missing; a render's capture leaves nothing, and the recorder
// tells the render at the pass that failed, while the capture still runs.
TEST(Recorder, AFailedWriteKeepsARecordingsFramesAndEndsARenderAtOnce) {
    constexpr std::uint64_t kLimit = 64 * 1024;
    constexpr std::uint64_t kKept = (kLimit - kWavF32HeaderBytes) / 8;
    struct Case {
        const char* what;
        std::optional<std::uint32_t> render;
        std::uint64_t kept_frames;
    };
    for (const Case& c : {Case{"recording", std::nullopt, kKept}, Case{"render", 4U, 0}}) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.request({"a"}, 9, c.render);
        rig.shared->capture_running = 1;
        rig.pass();
        {
            const test::FileSizeLimit limit(kLimit);
            ASSERT_TRUE(limit.ok());
            rig.push_frames(1, 0, 48000);
            rig.pass();
            EXPECT_EQ(rig.shared->render_write_failed_take.load(), c.render ? 9U : 0U);
            EXPECT_EQ(rig.shared->render_write_errno.load(), c.render ? EFBIG : 0);
            rig.push_frames(1, 48000, 1000);
            rig.shared->capture_running = 0;
            rig.pass();
        }
        const auto takes = rig.drain_takes();
        ASSERT_EQ(takes.size(), 1U);
        const RecordedTake& t = takes[0];
        EXPECT_EQ(t.error, std::error_code(EFBIG, std::generic_category()).message());
        EXPECT_EQ(t.frames, 49000U);  // every frame captured, written or not
        EXPECT_EQ(t.folder, rig.config.folder.string());
        EXPECT_FALSE(std::filesystem::exists(rig.config.folder / "take-9-0.kv-part"));
        if (c.kept_frames == 0) {
            EXPECT_TRUE(t.path.empty());
            EXPECT_TRUE(std::filesystem::is_empty(rig.config.folder));
            continue;
        }
        EXPECT_EQ(t.path, (rig.config.folder / "take-9-0.wav").string());
        const std::vector<float> samples = Rig::samples_of(t);
        ASSERT_EQ(samples.size(), 2 * c.kept_frames);
        EXPECT_EQ(samples[2 * (c.kept_frames - 1)], static_cast<float>(c.kept_frames - 1) / 1e6F);
    }
}

// An export's capture goes where its request stages it (the export's part
// file), not into the recorder's folder, and keeps that name.
TEST(Recorder, ARenderCaptureIsWrittenWhereItsRequestStagesIt) {
    Rig rig;
    const auto stage = rig.dir.path / "exports" / "mix.kv-part";
    std::filesystem::create_directories(stage.parent_path());
    TakeRequest r;
    r.tracks.push_back({"master", 0.0});
    r.take_no = 6;
    r.render_request_id = 21;
    r.stage_at = stage;
    ASSERT_TRUE(rig.requests.send(std::move(r)).has_value());
    rig.shared->capture_running = 1;
    rig.pass();
    rig.push_frames(1, 0, 4800);
    rig.pass();
    rig.shared->capture_running = 0;
    rig.pass();
    const auto takes = rig.drain_takes();
    ASSERT_EQ(takes.size(), 1U);
    EXPECT_TRUE(takes[0].error.empty()) << takes[0].error;
    EXPECT_EQ(takes[0].path, stage.string());
    EXPECT_EQ(takes[0].folder, stage.parent_path().string());
    EXPECT_EQ(Rig::samples_of(takes[0]).size(), 2U * 4800U);
    EXPECT_FALSE(std::filesystem::exists(rig.config.folder) && !std::filesystem::is_empty(rig.config.folder));
}

// A long take costs the recorder no more memory than a short one: ten
// minutes of sixteen tracks (at a low rate, so the files stay small) leave
// the process size where the first minute left it.
TEST(Recorder, ATenMinuteSixteenTrackTakeKeepsMemoryFlat) {
    const auto resident_bytes = [] {
        std::ifstream statm("/proc/self/statm");
        std::uint64_t size = 0;
        std::uint64_t resident = 0;
        statm >> size >> resident;
        return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    };
    Rig rig;
    constexpr std::uint32_t kRate = 1000;
    constexpr std::size_t kTracks = 16;
    rig.shared->output_sample_rate = kRate;
    std::vector<std::string> ids;
    for (std::size_t t = 0; t < kTracks; ++t) ids.push_back("t" + std::to_string(t));
    rig.request(ids, 10);
    rig.shared->capture_running = 1;
    rig.pass();
    std::vector<float> frame(2 * kTracks, 0.25F);
    std::uint64_t after_first_minute = 0;
    for (std::uint32_t second = 0; second < 600; ++second) {
        for (std::uint32_t f = 0; f < kRate; ++f) {
            ASSERT_TRUE(ring_push_unit_rt(rig.shared->record_ring, frame.data(), frame.size()));
        }
        rig.pass();
        if (second == 59) after_first_minute = resident_bytes();
    }
    const std::uint64_t at_the_end = resident_bytes();
    // The take itself is 77 MB; a recorder holding it would grow by that.
    EXPECT_LT(at_the_end, after_first_minute + 8U * 1024U * 1024U);
    rig.shared->capture_running = 0;
    rig.pass();
    const auto takes = rig.drain_takes();
    ASSERT_EQ(takes.size(), kTracks);
    EXPECT_EQ(takes[15].frames, 600U * kRate);
    EXPECT_EQ(std::filesystem::file_size(takes[15].path), kWavF32HeaderBytes + 600U * kRate * 2U * 4U);
}

TEST(Recorder, ShutdownFinishesTheOpenTakeInTime) {
    auto shared = new_recorder_shared();
    auto [take_tx, take_rx] = kv::core::unbounded_channel<RecordedTake>();
    auto [req_tx, req_rx] = kv::core::unbounded_channel<TakeRequest>();
    auto [peak_tx, peak_rx] = kv::core::unbounded_channel<RecPeaks>();
    TakeRequest r;
    r.tracks.push_back({"shutdown-test", 0.0});
    r.take_no = 4000000000U;
    ASSERT_TRUE(req_tx.send(std::move(r)).has_value());
    std::thread t([&, rx = std::move(req_rx)]() mutable {
        recorder_thread(take_tx, peak_tx, std::move(rx), shared);
    });
    shared->capture_running = 1;
    wake_recorder(*shared);
    // Samples pushed before the take opens are discarded: count 200 read
    // after it opened (the recorder may have gone idle before the flag).
    std::optional<std::uint64_t> opened_at;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        const float f[2] = {0.25F, -0.25F};
        (void)ring_push_all_rt(shared->record_ring, f, 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!opened_at && shared->recorder_take_no.load() == 4000000000U) {
            opened_at = shared->record_ring.read_pos.load();
        }
        if (opened_at && shared->record_ring.read_pos.load() >= *opened_at + 200) break;
    }
    ASSERT_TRUE(opened_at.has_value()) << "the take never opened";
    EXPECT_TRUE(finish_recorder_for_shutdown(*shared, std::chrono::seconds(5)));
    t.join();
    auto take = take_rx.try_recv();
    ASSERT_TRUE(take.has_value());
    EXPECT_GT(take->frames, 0U);
    ASSERT_FALSE(take->path.empty());
    EXPECT_EQ(test::soxi(take->path, "s"), std::to_string(take->frames));
    EXPECT_FALSE(std::filesystem::exists(take_part_path(take->path)));
    std::filesystem::remove(take->path);
}

// Voluntary context switches of one thread of this process so far.
long voluntary_switches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

TEST(Recorder, IdleThreadSleepsUntilACaptureWakesIt) {
    auto shared = new_recorder_shared();
    // An idle check far beyond the test: only the wake can serve the capture.
    shared->idle_check = std::chrono::hours(1);
    auto [take_tx, take_rx] = kv::core::unbounded_channel<RecordedTake>();
    auto [req_tx, req_rx] = kv::core::unbounded_channel<TakeRequest>();
    auto [peak_tx, peak_rx] = kv::core::unbounded_channel<RecPeaks>();
    std::atomic<pid_t> tid{0};
    std::thread t([&, rx = std::move(req_rx)]() mutable {
        tid = gettid();
        recorder_thread(take_tx, peak_tx, std::move(rx), shared);
    });
    // Until its first pass is done and it goes to sleep.
    while (shared->recorder_passes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Nothing to record: a polling loop would wake about 100 times here.
    const long before = voluntary_switches(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long idle = voluntary_switches(tid) - before;
    ASSERT_GE(before, 0);
    EXPECT_LE(idle, 3);

    // A capture with its wake is served.
    TakeRequest r;
    r.tracks.push_back({"wake-test", 0.0});
    r.take_no = 4000000001U;
    ASSERT_TRUE(req_tx.send(std::move(r)).has_value());
    const float f[2] = {0.25F, -0.25F};
    ASSERT_TRUE(ring_push_all_rt(shared->record_ring, f, 2));
    shared->capture_running = 1;
    wake_recorder(*shared);
    const auto woke = std::chrono::steady_clock::now();
    while (shared->record_ring.read_pos.load() < 2 &&
           std::chrono::steady_clock::now() - woke < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(shared->record_ring.read_pos.load(), 2U);

    EXPECT_TRUE(finish_recorder_for_shutdown(*shared, std::chrono::seconds(5)));
    t.join();
    while (auto take = take_rx.try_recv()) {
        if (!take->path.empty()) std::filesystem::remove(take->path);
    }
}

}  // namespace
}  // namespace kv::audio
