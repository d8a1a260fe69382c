/*
 * Checks what becomes of a captured take once the recorder hands it over. The first tests call the
 * helpers that align, normalise, name files and judge whether a render is exact; the rest pass a
 * take to finish_take inside a server context and look at events, files, assets and clips. A
 * render take is matched with the render slot by request and render id, so the slot must be filled
 * before the take is finished. A take with no render request is a recording and becomes an asset
 * and a clip, or an ERROR event. The slot and the engine state each have a mutex, which the tests
 * hold only while they touch them.
 */
#include "server/jobs/take_completion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <cstdlib>
#include <thread>

#include "audio/recorder/wav_writer.hpp"
#include "jobs_rig.hpp"
#include "server/assets/asset_cache.hpp"
#include "server/assets/asset_table.hpp"
#include "server/jobs/render_start.hpp"
#include "server/assets/heavy_jobs.hpp"

namespace kv::server {
namespace {

using test::JobsRig;

// The offset is the tap latency minus the frames by which the gate opened late. A positive offset
// drops that many captured frames from the front, a negative one puts silence there.
TEST(AlignRender, ShiftsByTapLatencyAndGateLateness) {
    struct Case {
        const char* name;
        std::uint32_t tap;
        double gate_late_secs;
        std::uint64_t captured;
        double range_secs;
        std::int64_t offset;
        std::uint64_t out_frames;
        float first;  // value of output frame 0 (frame k of the capture holds k + 1)
    };
    // Row two: 300 / 48000 s late is 300 frames, so the offset is -300 and output frame 0 is
    // silence. The range of 0.03 s gives 1440 frames. In the last row 1e-6 s is only 0.048 of a
    // frame, and the output still has one.
    const Case cases[] = {
        {"tap 512 on time", 512, 0.0, 2000, 0.03, 512, 1440, 513.0F},
        {"gate 300 frames late", 0, 300.0 / 48000.0, 2000, 0.03, -300, 1440, 0.0F},
        {"both cancel", 300, 300.0 / 48000.0, 2000, 0.03, 0, 1440, 1.0F},
        {"shorter than a frame", 0, 0.0, 10, 1e-6, 0, 1, 1.0F},
    };
    for (const Case& c : cases) {
        std::vector<float> s(2 * c.captured);
        // Frame k holds k + 1, so the first captured frame cannot be mistaken for silence and a
        // sample's value tells which frame it came from: 513 is frame 512.
        for (std::uint64_t k = 0; k < c.captured; ++k) s[2 * k] = s[2 * k + 1] = static_cast<float>(k + 1);
        const AlignedRender out = align_render(s, 2, c.captured, 48000, 10.0, 10.0 + c.range_secs,
                                               10.0 + c.gate_late_secs, c.tap);
        EXPECT_EQ(out.offset, c.offset) << c.name;
        EXPECT_EQ(out.out_frames, c.out_frames) << c.name;
        ASSERT_EQ(out.samples.size(), 2 * c.out_frames) << c.name;
        EXPECT_EQ(out.samples[0], c.first) << c.name;
    }
    // A capture that runs short leaves the end silent.
    std::vector<float> s(2 * 600, 1.0F);
    // Skipping 512 of 600 captured frames leaves 88, so frame 87 is the last with sound and 88 the
    // first silent one. The output keeps its full length of 0.02 * 48000 = 960 frames.
    const AlignedRender out = align_render(s, 2, 600, 48000, 0.0, 0.02, 0.0, 512);
    EXPECT_EQ(out.out_frames, 960U);
    EXPECT_EQ(out.samples[2 * 87], 1.0F);
    EXPECT_EQ(out.samples[2 * 88], 0.0F);
}

// The gain brings the loudest sample to 0.5 * 1.9321024 = 0.966, about 0.3 dB below full scale.
// The peak is taken by magnitude, and a NaN must not become the peak or spoil the gain.
TEST(Normalize, PeakHalfScalesEverySample) {
    std::vector<float> s = {0.5F, -0.25F, 0.125F, std::nanf("")};
    EXPECT_FLOAT_EQ(normalize_samples(s), 1.9321024F);
    EXPECT_EQ(s[0], 0.5F * 1.9321024F);
    EXPECT_EQ(s[1], -0.25F * 1.9321024F);
    std::vector<float> silent(8, 0.0F);
    // Silence has no peak to divide by, so the gain is 1 and the samples stay as they are.
    EXPECT_EQ(normalize_samples(silent), 1.0F);
    EXPECT_EQ(silent, std::vector<float>(8, 0.0F));
}

TEST(ExportPartPath, ReplacesOrAddsTheExtension) {
    EXPECT_EQ(export_part_path("/a/mix.wav"), std::filesystem::path("/a/mix.kv-part"));
    EXPECT_EQ(export_part_path("/a/mix"), std::filesystem::path("/a/mix.kv-part"));
}

// The render's number is part of the name, so captures of different renders to one destination do
// not collide. A relative destination gives a relative path.
TEST(ExportCapturePath, BesideTheDestinationUnderItsRendersPartName) {
    EXPECT_EQ(export_capture_path("/a/mix.wav", 7), std::filesystem::path("/a/mix.take-7.kv-part"));
    EXPECT_EQ(export_capture_path("/a/mix", 12), std::filesystem::path("/a/mix.take-12.kv-part"));
    EXPECT_EQ(export_capture_path("mix.wav", 1), std::filesystem::path("mix.take-1.kv-part"));
}

// Each row starts from a flawless render and changes the least it can, so the reason it yields
// belongs to that change. No reason means the render counts as exact.
TEST(RenderInexactReason, NamesWhatMadeARenderInexact) {
    const std::string gain_marker = R"({"path":"/plug-ins/Gain.clap","format":"CLAP"})";
    struct Case {
        const char* what;
        RenderIntegrity seen;
        std::optional<std::string> reason;
    };
    // A tap latency of 64 is what the fault frames below are reduced by before they are shown, as
    // they are counted in the capture and not in the file.
    const RenderIntegrity whole{.tap_latency = 64, .covered_frames = 48000, .range_frames = 48000};
    // Works on a copy, so the changes of one row do not leak into the next.
    auto with = [&](auto change) {
        RenderIntegrity r = whole;
        change(r);
        return r;
    };
    const Case cases[] = {
        {"exact", whole, std::nullopt},
        {"a dry plug-in block, named, at its file frame",
         with([&](RenderIntegrity& r) {
             r.fault = audio::RenderFault::PluginDry;
             // Shown as 4864 - 64 = 4800.
             r.fault_frame = 4864;
             r.dry_plugin_marker = gain_marker;
         }),
         "a plug-in (Gain.clap) missed its processing at frame 4800: the render would not be exact"},
        {"a dry block before the latency is taken off",
         with([](RenderIntegrity& r) {
             r.fault = audio::RenderFault::PluginDry;
             // 10 is less than the latency of 64. The subtraction stops at 0; with unsigned frame
             // numbers it would otherwise wrap to a huge value.
             r.fault_frame = 10;
         }),
         "a plug-in missed its processing at frame 0: the render would not be exact"},
        {"a bypassed plug-in",
         with([&](RenderIntegrity& r) {
             r.fault = audio::RenderFault::PluginBypassed;
             r.fault_frame = 64;
             r.dry_plugin_marker = gain_marker;
         }),
         "a plug-in (Gain.clap) was switched off at frame 0 (it overran its time or hung): the render would not "
         "be exact"},
        {"a look-ahead underrun",
         with([](RenderIntegrity& r) {
             r.fault = audio::RenderFault::LookaheadUnderrun;
             r.fault_frame = 1088;
         }),
         "an instrument's look-ahead ran dry at frame 1024: the render would not be exact"},
        {"an automation value after its frame",
         with([](RenderIntegrity& r) { r.automation_late_frame = 2112; }),
         "an automation value reached the audio after frame 2048 had been rendered: the render would not be "
         "exact"},
        {"lost frames", with([](RenderIntegrity& r) { r.gap_frames = 512; }),
         "the capture lost 512 frame(s): the recorder fell behind"},
        {"a late window", with([](RenderIntegrity& r) { r.late_frames = 3; }), "the capture started 3 frame(s) late"},
        {"a short capture", with([](RenderIntegrity& r) { r.covered_frames = 256; }),
         "the capture ended at frame 256 of 48000"},
        {"a take at another rate than its render's",
         with([](RenderIntegrity& r) {
             r.take_rate = 44100;
             r.render_rate = 48000;
         }),
         "the audio stream was rebuilt during the render: it was captured at 44100 Hz, not at the 48000 Hz it was "
         "set up for"},
        {"the wrong rate is named before what it throws off",
         with([](RenderIntegrity& r) {
             // The gap and the short coverage would each give a reason of their own. The rate has
             // to win because both are measured in frames and mean little at the wrong rate.
             r.take_rate = 48000;
             r.render_rate = 96000;
             r.covered_frames = 24000;
             r.gap_frames = 64;
         }),
         "the audio stream was rebuilt during the render: it was captured at 48000 Hz, not at the 96000 Hz it was "
         "set up for"},
        {"a take at its render's rate",
         with([](RenderIntegrity& r) {
             r.take_rate = 44100;
             r.render_rate = 44100;
         }),
         std::nullopt},
        {"an unreadable marker names nothing",
         with([](RenderIntegrity& r) {
             // A marker that does not parse must neither throw nor hide the fault: the message
             // simply leaves the name out.
             r.fault = audio::RenderFault::PluginDry;
             r.fault_frame = 64;
             r.dry_plugin_marker = "{not json";
         }),
         "a plug-in missed its processing at frame 0: the render would not be exact"},
    };
    for (const Case& c : cases) EXPECT_EQ(render_inexact_reason(c.seen), c.reason) << c.what;
}

// Stands in for both neighbours of finish_take: occupy plays the render that is waiting for its
// take, and render_take the recorder that delivers it. Google Test builds a new fixture for each
// test, so the slot starts out fresh.
class TakeCompletion : public ::testing::Test {
protected:
    JobsRig rig{"take"};

    // Fills the slot as a running render would have left it, replacing what was there. A path
    // makes it an export of "master", no path a bounce of "t1".
    void occupy(std::optional<std::string> path, std::uint32_t request_id, std::uint32_t render_id,
                ExportOptions options = {}, bool cancelled = false) {
        std::lock_guard lock(rig.app().render_slot->mutex);
        // Members are initialised in the order written, so the track id has tested path before the
        // next line moves it away. Swapping the two would test a moved-from value.
        rig.app().render_slot->value = RenderSlot{.track_id = path ? "master" : "t1",
                                                  .path = std::move(path),
                                                  .export_options = options,
                                                  .start_beats = 0.0,
                                                  .end_beats = 2.0,  // 1 s at 120 bpm
                                                  .request_id = request_id,
                                                  .render_id = render_id,
                                                  .cancelled = cancelled,
                                                  .settled = true};
    }

    // Builds a stereo take whose take_no carries the render id; together with the request id, that
    // is what finish_take matches against the slot. The samples travel in memory, with no file.
    static audio::RecordedTake render_take(std::string track, std::uint32_t request_id, std::uint32_t render_id,
                                           std::uint64_t frames, float level) {
        audio::RecordedTake t;
        t.track_id = std::move(track);
        t.render_request_id = request_id;
        t.take_no = render_id;
        t.frames = frames;
        t.samples.assign(2 * frames, level);
        // Every second frame has its left sample negated, starting with frame 0. Samples 0 and 1
        // then differ in sign, so a channel swap would show.
        for (std::uint64_t f = 0; f < frames; f += 2) t.samples[2 * f] = -level;
        return t;
    }

    bool slot_empty() {
        std::lock_guard lock(rig.app().render_slot->mutex);
        return !rig.app().render_slot->value.has_value();
    }
};

// The full way of an export that succeeds: the event, the emptied slot, the final file in place of
// the part file, and the samples with the gain applied.
TEST_F(TakeCompletion, NormalisedFloatExportReplacesThePartFile) {
    const auto path = rig.dir / "mix.wav";
    occupy(path.string(), 9, 3, ExportOptions{.bit_depth = 32, .normalize = true, .dither = false});
    finish_take(rig.app(), render_take("master", 9, 3, 48000, 0.5F));
    auto done = rig.event("EXPORT_DONE");
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((*done)["request_id"], 9);
    EXPECT_EQ((*done)["path"], path.string());
    EXPECT_EQ((*done)["sample_rate"], 48000);
    EXPECT_DOUBLE_EQ((*done)["duration_secs"].get<double>(), 1.0);
    EXPECT_TRUE(slot_empty());
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "mix.kv-part"));
    const auto data = test::read_f32_data(path);
    ASSERT_EQ(data.size(), 96000U);
    // The take's peak is 0.5, so the gain is the one from the Normalize test. Sample 0 is negative
    // because render_take negates the left side of frame 0.
    EXPECT_EQ(data[0], -0.5F * 1.9321024F);
    EXPECT_EQ(data[1], 0.5F * 1.9321024F);
    std::ifstream in(path, std::ios::binary);
    char tag[5] = {};
    // The RIFF header takes 12 bytes and a 16-byte fmt chunk with its 8-byte head another 24, so
    // the next chunk begins at byte 36. For float data it has to be "fact".
    in.seekg(36);
    in.read(tag, 4);
    EXPECT_STREQ(tag, "fact");
}

TEST_F(TakeCompletion, FailedMoveLeavesNoPartFile) {
    const auto path = rig.dir / "mix.wav";
    // A file cannot be moved onto a folder that is not empty. The part file can still be written,
    // so it is the last step that fails.
    std::filesystem::create_directories(path / "occupied");  // a folder where the file should go
    occupy(path.string(), 4, 1, ExportOptions{.bit_depth = 16, .normalize = false, .dither = true});
    // The whole range captured (1 s): the failure is the write's own.
    finish_take(rig.app(), render_take("master", 4, 1, 48000, 0.1F));
    auto failed = rig.event("EXPORT_FAILED");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ((*failed)["request_id"], 4);
    // Only the start is compared, since the rest of the message comes from the system.
    EXPECT_TRUE((*failed)["message"].get<std::string>().starts_with("could not write the file: "));
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "mix.kv-part"));
    EXPECT_TRUE(slot_empty());
}

// A take must match on both ids to claim the slot. The kind of failure event follows the take and
// not the slot: a "master" take reports an export even though a bounce is waiting.
TEST_F(TakeCompletion, UnmatchedTakesSayWhichRenderKindAndLeaveTheSlot) {
    occupy(std::nullopt, 5, 2);
    finish_take(rig.app(), render_take("master", 6, 7, 10, 0.1F));
    auto e = rig.event("EXPORT_FAILED");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)["message"], "no export in flight for this take");
    finish_take(rig.app(), render_take("t1", 5, 9, 10, 0.1F));  // same request, other render
    auto b = rig.event("BOUNCE_FAILED");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ((*b)["message"], "no bounce in flight for this take");
    EXPECT_EQ((*b)["track_id"], "t1");
    // The render that owns the slot is still waiting for its own take, so a stray one must not
    // release it.
    EXPECT_FALSE(slot_empty());
}

// Covers two ways to end without a file: a cancelled export whose take still has audio, and a
// bounce whose take has none. In both the take is the right one, so the slot must be released.
TEST_F(TakeCompletion, CancelledOrEmptyRendersFailAndEmptyTheSlot) {
    occupy((rig.dir / "x.wav").string(), 1, 1, {}, true);
    finish_take(rig.app(), render_take("master", 1, 1, 10, 0.1F));
    auto e = rig.event("EXPORT_FAILED");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)["message"], "cancelled");
    EXPECT_TRUE(slot_empty());
    occupy(std::nullopt, 2, 2);
    finish_take(rig.app(), render_take("t1", 2, 2, 0, 0.0F));
    auto b = rig.event("BOUNCE_FAILED");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ((*b)["message"], "captured no audio");
    EXPECT_TRUE(slot_empty());
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "x.wav"));
}

// A device change cancels a render whose poll loop has not settled the slot
// yet (a loaded machine): the take that arrives meanwhile, empty or short, is
// answered as the cancel, not as a capture that came out empty or short.
TEST_F(TakeCompletion, ATakeAheadOfTheRendersSettlingIsAnsweredAsTheCancel) {
    // With 0 frames the answer could have been "captured no audio", and with 4800 of the 48000 in
    // range a capture that ended early. The cancel has to be considered before either.
    for (const std::uint64_t frames : {std::uint64_t{0}, std::uint64_t{4800}}) {
        occupy((rig.dir / "x.wav").string(), 3, 5);
        {
            std::lock_guard lock(rig.app().render_slot->mutex);
            // occupy marks the slot as settled, so this takes it back to the state of a render
            // whose poll loop is still at work.
            rig.app().render_slot->value->settled = false;
        }
        cancel_render_for_change(rig.app(), "SET_SAMPLE_RATE");
        finish_take(rig.app(), render_take("master", 3, 5, frames, 0.1F));
        auto e = rig.event("EXPORT_FAILED");
        ASSERT_TRUE(e.has_value()) << frames;
        EXPECT_EQ((*e)["message"], "cancelled") << frames;
        EXPECT_TRUE(slot_empty());
        EXPECT_FALSE(std::filesystem::exists(rig.dir / "x.wav"));
    }
}

// EXPORT_DONE and BOUNCE_DONE come only for a take at the rate of the stream
// the render was set up on, and then at that rate; a take the recorder
// labelled with another rate fails with the reason and writes nothing.
TEST_F(TakeCompletion, ATakeAtAnotherRateThanItsRenderFailsAndOneAtItsRateIsDone) {
    struct Case {
        const char* what;
        bool is_export;
        std::uint32_t render_rate;
        std::uint32_t take_rate;
        bool done;
    };
    const Case cases[] = {
        {"export, take at the old rate", true, 48000, 44100, false},
        {"bounce, take at the old rate", false, 44100, 48000, false},
        {"export at 44.1 kHz", true, 44100, 44100, true},
    };
    // Goes up by one per case, which gives each its own request id and its own file name.
    std::uint32_t request = 60;
    rig.add_track("t1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = rig.dir / ("rate-" + std::to_string(request) + ".wav");
        occupy(c.is_export ? std::optional<std::string>(path.string()) : std::nullopt, request, 7,
               ExportOptions{.bit_depth = 32});
        {
            std::lock_guard lock(rig.app().render_slot->mutex);
            // occupy does not set a rate, so it is added to the slot afterwards.
            rig.app().render_slot->value->sample_rate = c.render_rate;
        }
        // The range (1 s) at the take's own rate.
        audio::RecordedTake take = render_take(c.is_export ? "master" : "t1", request, 7, c.take_rate, 0.25F);
        // The take covers the full second at this rate, so the label alone can make it fail and
        // not a lack of frames.
        take.sample_rate = c.take_rate;
        finish_take(rig.app(), std::move(take));
        const std::string kind = c.is_export ? "EXPORT" : "BOUNCE";
        if (c.done) {
            const auto done = rig.event(kind + "_DONE");
            ASSERT_TRUE(done.has_value());
            EXPECT_EQ((*done)["sample_rate"], c.render_rate);
            EXPECT_DOUBLE_EQ((*done)["duration_secs"].get<double>(), 1.0);
            // Reads the export's file, which works because the one row that succeeds is an export.
            // A bounce that succeeds would leave nothing at this path.
            EXPECT_EQ(test::read_f32_data(path).size(), 2U * c.render_rate);
        } else {
            const auto failed = rig.event(kind + "_FAILED");
            ASSERT_TRUE(failed.has_value());
            EXPECT_EQ((*failed)["request_id"], request);
            EXPECT_EQ((*failed)["message"],
                      "the audio stream was rebuilt during the render: it was captured at " +
                          std::to_string(c.take_rate) + " Hz, not at the " + std::to_string(c.render_rate) +
                          " Hz it was set up for");
            EXPECT_FALSE(std::filesystem::exists(path));
        }
        EXPECT_TRUE(slot_empty());
        ++request;
    }
}

// The recorder's float file of a render take (range + 1 s) is gone on every
// outcome: written, failed, cancelled, bounced, unmatched.
TEST_F(TakeCompletion, TheRenderTakeFileIsRemovedOnEveryOutcome) {
    // One row per outcome. The fields state how the slot is filled and which event is expected.
    struct Case {
        const char* what;
        std::optional<std::string> path;  // export target; none: a bounce
        bool cancelled;
        std::uint32_t matched_request;    // the slot's request; another one leaves the take unmatched
        const char* event;
    };
    const std::filesystem::path blocked = rig.dir / "blocked.wav";
    std::filesystem::create_directories(blocked / "occupied");
    const std::vector<Case> cases{
        {"written export", (rig.dir / "ok.wav").string(), false, 30, "EXPORT_DONE"},
        {"export that cannot be written", blocked.string(), false, 31, "EXPORT_FAILED"},
        {"cancelled export", (rig.dir / "c.wav").string(), true, 32, "EXPORT_FAILED"},
        {"bounce", std::nullopt, false, 33, "BOUNCE_DONE"},
        {"unmatched export take", (rig.dir / "u.wav").string(), false, 99, "EXPORT_FAILED"},
    };
    // Counts up along with the rows and is the id the take carries, so matched_request must be 30,
    // 31, 32, 33 in row order. The last row has 99 where the take has 34, which makes it
    // unmatched.
    std::uint32_t request = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        occupy(c.path, c.matched_request, 1, {}, c.cancelled);
        const std::filesystem::path take_file = rig.dir / ("take-" + std::to_string(request) + "-0.wav");
        // The content need not be a real recording: the samples are in the take itself, and only
        // the removal of the file is tested.
        std::ofstream(take_file) << "float capture";
        auto take = render_take(c.path ? "master" : "t1", request, 1, 48000, 0.25F);  // the whole 1 s range
        take.path = take_file.string();
        finish_take(rig.app(), std::move(take));
        EXPECT_TRUE(rig.event(c.event).has_value());
        EXPECT_FALSE(std::filesystem::exists(take_file));
        std::lock_guard lock(rig.app().render_slot->mutex);
        // The unmatched take leaves its slot occupied, so the slot is emptied by hand before the
        // next case.
        rig.app().render_slot->value.reset();
        ++request;
    }
}

// A bounce ends as an asset in the table and not as a file. Its name joins the render id, 4 here,
// with a random part, and the event carries that name so a client can find it.
TEST_F(TakeCompletion, BounceBecomesAnAsset) {
    occupy(std::nullopt, 3, 4);
    finish_take(rig.app(), render_take("t1", 3, 4, 48000, 0.25F));
    auto ready = rig.event("ASSET_READY");
    auto done = rig.event("BOUNCE_DONE");
    ASSERT_TRUE(ready && done);
    const std::string hash = (*done)["asset_hash"];
    EXPECT_TRUE(hash.starts_with("rec-bounce-4-"));
    // 36 is the length of a UUID in its usual text form with hyphens.
    EXPECT_EQ(hash.size(), std::string("rec-bounce-4-").size() + 36);
    EXPECT_TRUE((*ready)["detected_bpm"].is_null());
    EXPECT_EQ((*done)["track_id"], "t1");
    const audio::SharedDecodedAudio stored = server::find_asset(*rig.app().assets, hash);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->frames, 48000U);
}

// With no render request id the take counts as a recording. At 120 bpm, 96000 frames at 48000 Hz
// are 2 seconds and so 4 beats.
TEST_F(TakeCompletion, RecordingBecomesAClip) {
    audio::RecordedTake t;
    t.track_id = "t1";
    t.take_no = 1;
    t.frames = 96000;
    t.start_beats = 3.5;
    t.samples.assign(2 * 96000, 0.1F);
    finish_take(rig.app(), t);
    // Finishing an identical take again must give a second clip with an asset name of its own,
    // although track and take number are equal. A name built from those alone would let the second
    // replace the first.
    finish_take(rig.app(), t);
    auto added = rig.event("CLIP_ADDED");
    auto ready = rig.event("ASSET_READY");
    ASSERT_TRUE(added && ready);
    const auto& clip = (*added)["clip"];
    EXPECT_EQ(clip["name"], "Recording");
    EXPECT_EQ(clip["kind"], "audio");
    EXPECT_EQ(clip["source"], "desktop");
    EXPECT_DOUBLE_EQ(clip["start_beats"].get<double>(), 3.5);
    EXPECT_DOUBLE_EQ(clip["length_beats"].get<double>(), 4.0);
    EXPECT_DOUBLE_EQ((*ready)["duration_secs"].get<double>(), 2.0);
    // Masked because other bits may be set as well; only the warp bit is required.
    EXPECT_EQ(rig.app().schedule_dirty->load() & kDirtyWarp, kDirtyWarp);
    std::lock_guard lock(rig.app().engine_state->mutex);
    const auto& clips = rig.app().engine_state->state.clips;
    ASSERT_EQ(clips.size(), 2U);
    EXPECT_NE(clips[0].asset_hash, clips[1].asset_hash);
    EXPECT_TRUE(clips[0].asset_hash->starts_with("rec-1-"));
}

// An empty recording gives an error and no clip, while one that was cut off at the size limit
// gives an error and keeps its clip. The single clip at the end is the truncated one's.
TEST_F(TakeCompletion, EmptyRecordingAndTruncatedTakeAreReported) {
    audio::RecordedTake t;
    t.track_id = "t1";
    finish_take(rig.app(), t);
    auto err = rig.event("ERROR");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ((*err)["message"],
              "Recording on 't1' captured no audio — the input device never delivered samples. Check the track's "
              "input and the capture device.");
    t.frames = 2;
    t.samples.assign(4, 0.0F);
    t.truncated = true;
    finish_take(rig.app(), t);
    auto limit = rig.event("ERROR");
    ASSERT_TRUE(limit.has_value());
    EXPECT_NE((*limit)["message"].get<std::string>().find("4 GiB"), std::string::npos);
    std::lock_guard lock(rig.app().engine_state->mutex);
    EXPECT_EQ(rig.app().engine_state->state.clips.size(), 1U);
}

// The recorder streams a take to its file and sends no samples: the clip's
// audio is read from the file.
TEST_F(TakeCompletion, AStreamedTakeIsReadFromItsFile) {
    const auto path = rig.dir / "take-4-0.wav";
    std::vector<float> samples(2 * 4800);
    // Each sample has its own value, so missing, repeated or shifted samples would break the
    // comparison at the end.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 1e5F;
    ASSERT_TRUE(audio::write_wav_f32(path, samples, 48000, 2).has_value());
    audio::RecordedTake t;
    t.track_id = "t1";
    t.take_no = 4;
    t.frames = 4800;
    t.path = path.string();
    finish_take(rig.app(), t);
    auto added = rig.event("CLIP_ADDED");
    ASSERT_TRUE(added.has_value());
    const auto audio = find_asset(*rig.app().assets, (*added)["clip"]["asset_hash"].get<std::string>());
    ASSERT_NE(audio, nullptr);
    // Exact equality holds because 32-bit floats go into the file and come back without
    // conversion.
    EXPECT_EQ(audio->samples, samples);
}

// A take that could not be written, or whose file cannot be read back, is an
// ERROR with the reason: no clip, no asset.
TEST_F(TakeCompletion, AFailedTakeWriteIsAnErrorAndNoClip) {
    const auto short_file = rig.dir / "short.wav";
    {
        std::vector<std::uint8_t> image = audio::encode_wav_f32(std::vector<float>(200, 0.5F), 48000, 2);
        // The 200 samples take 800 bytes, of which 700 remain, so the file opens as a valid WAV
        // and runs out while it is read.
        image.resize(image.size() - 100);  // the header claims more than the body
        std::ofstream(short_file, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    struct Case {
        const char* name;
        std::string path;
        std::string error;
        const char* reason;
    };
    // The rows differ in path and error alone. With both empty, the take claims 100 frames but
    // there is nowhere to read them from, which must be reported just like a failed write.
    for (const Case& c : {Case{"write failed", "", "No space left on device", "No space left on device"},
                          Case{"no file", "", "", "no file was written"},
                          Case{"short file", short_file.string(), "", "cannot be read back"}}) {
        audio::RecordedTake t;
        t.track_id = "t1";
        t.take_no = 2;
        t.frames = 100;
        t.path = c.path;
        t.error = c.error;
        finish_take(rig.app(), t);
        auto err = rig.event("ERROR");
        ASSERT_TRUE(err.has_value()) << c.name;
        const std::string message = (*err)["message"].get<std::string>();
        EXPECT_TRUE(message.starts_with("Recording on 't1' (take #2) could not be written: ")) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    // Checked once after the loop, so it covers all three takes. The wait is short because it
    // normally runs to its end.
    EXPECT_FALSE(rig.event("CLIP_ADDED", std::chrono::milliseconds(100)).has_value());
    std::lock_guard lock(rig.app().engine_state->mutex);
    EXPECT_TRUE(rig.app().engine_state->state.clips.empty());
}

// A render whose capture could not be written fails whole, naming the
// folder whose disk refused it.
TEST_F(TakeCompletion, AFailedRenderTakeWriteFailsTheRender) {
    // A recording may be kept in part, but a render has to be complete, so the export fails even
    // though its ids match.
    occupy((rig.dir / "mix.wav").string(), 5, 2);
    audio::RecordedTake t = render_take("master", 5, 2, 48000, 0.5F);
    // Without samples and without a path, as when the capture went to a file that could not be
    // written. The folder is what the message names.
    t.samples.clear();
    t.error = "No space left on device";
    t.folder = "/mnt/full";
    finish_take(rig.app(), t);
    auto failed = rig.event("EXPORT_FAILED");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ((*failed)["message"], "could not write the captured take to /mnt/full: No space left on device");
    EXPECT_TRUE(slot_empty());
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "mix.wav"));
}

// A recording whose disk filled up keeps what its file holds: a clip and an
// asset of the frames written, and an ERROR that says how much of the end
// is lost and why.
TEST_F(TakeCompletion, APartlyWrittenRecordingIsAClipOfWhatWasWritten) {
    const auto path = rig.dir / "take-2-0.wav";
    ASSERT_TRUE(audio::write_wav_f32(path, std::vector<float>(2 * 36000, 0.25F), 48000, 2).has_value());
    audio::RecordedTake t;
    t.track_id = "vox";
    t.take_no = 2;
    // The take's count is what was captured, 432000 / 48000 = 9 s, while the file holds 36000 /
    // 48000 = 0.75 s. The difference, 8.25 s, is the loss the message states, so the clip's length
    // must come from the file.
    t.frames = 432000;  // 9 s captured, 0.75 s written
    t.start_beats = 1.0;
    t.path = path.string();
    t.error = "No space left on device";
    finish_take(rig.app(), t);
    const auto err = rig.event("ERROR");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ((*err)["message"],
              "Recording on 'vox' (take #2) could not be written to the end: No space left on device — the last "
              "8.250 s are lost; the clip holds the first 0.750 s.");
    const auto added = rig.event("CLIP_ADDED");
    const auto ready = rig.event("ASSET_READY");
    ASSERT_TRUE(added && ready);
    EXPECT_DOUBLE_EQ((*added)["clip"]["length_beats"].get<double>(), 1.5);  // 0.75 s at 120 bpm
    EXPECT_DOUBLE_EQ((*ready)["duration_secs"].get<double>(), 0.75);
    const auto audio = find_asset(*rig.app().assets, (*added)["clip"]["asset_hash"].get<std::string>());
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->frames, 36000U);
    // Unlike the take file of a render, the file of a recording stays on disk.
    EXPECT_TRUE(std::filesystem::exists(path));
}

// Frames lost while recording are silence in the take, and the user hears of it.
TEST_F(TakeCompletion, LostFramesAreReportedAndTheTakeStays) {
    audio::RecordedTake t;
    t.track_id = "t1";
    t.take_no = 3;
    t.frames = 48000;
    // 4800 lost frames at 48000 Hz are the 0.100 s in the message. The gap counts as part of the
    // take's length, so the clip is still added.
    t.gap_frames = 4800;
    t.samples.assign(2 * 48000, 0.1F);
    finish_take(rig.app(), t);
    auto err = rig.event("ERROR");
    ASSERT_TRUE(err.has_value());
    EXPECT_NE((*err)["message"].get<std::string>().find("Take #3 on 't1' lost 0.100 s of audio"), std::string::npos);
    EXPECT_TRUE(rig.event("CLIP_ADDED").has_value());
}

// A render the audio side saw go wrong fails with the reason and leaves no
// file, however complete its take looks.
TEST_F(TakeCompletion, ARenderWithAFaultFailsAndLeavesNoFile) {
    const auto path = rig.dir / "mix.wav";
    occupy(path.string(), 12, 5, ExportOptions{.bit_depth = 32});
    // The audio side reports through these flags and not through the take, so finish_take has to
    // read them when it judges the render. The take itself covers the whole range and would pass.
    rig.app().engine_flags->render_fault.store(static_cast<std::uint8_t>(audio::RenderFault::LookaheadUnderrun));
    rig.app().engine_flags->render_fault_frame.store(2048);
    finish_take(rig.app(), render_take("master", 12, 5, 48000, 0.5F));
    const auto failed = rig.event("EXPORT_FAILED");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ((*failed)["request_id"], 12);
    EXPECT_EQ((*failed)["message"], "an instrument's look-ahead ran dry at frame 2048: the render would not be exact");
    EXPECT_FALSE(rig.event("EXPORT_DONE", std::chrono::milliseconds(100)).has_value());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "mix.kv-part"));
    EXPECT_TRUE(slot_empty());
}

// With every heavy-job slot busy the take's cache file is written once a
// slot frees, never skipped: after a restart the clip still has its audio.
TEST_F(TakeCompletion, ATakesCacheWriteWaitsForAHeavyJobSlot) {
    ::setenv("LOCALAPPDATA", rig.dir.c_str(), 1);
    int taken = 0;
    // Takes all the slots, trying for about 2 seconds (400 * 5 ms), since they are shared by the
    // process and a job of an earlier test may still hold one.
    for (int i = 0; i < 400 && taken < static_cast<int>(kMaxHeavyJobs); ++i) {
        if (try_take_heavy_job_slot()) {
            ++taken;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_EQ(taken, static_cast<int>(kMaxHeavyJobs));
    audio::RecordedTake t;
    t.track_id = "t1";
    t.take_no = 7;
    t.frames = 100;
    t.samples.assign(200, 0.25F);
    finish_take(rig.app(), t);
    auto added = rig.event("CLIP_ADDED");
    ASSERT_TRUE(added.has_value());
    // The clip's asset hash is also the name of its cache file.
    const auto cached = rig.dir / "Korvel" / "engine-assets" / (*added)["clip"]["asset_hash"].get<std::string>();
    // Gives back exactly the slots taken above, which lets the waiting write begin.
    for (int i = 0; i < taken; ++i) release_heavy_job_slot();
    bool written = false;
    // The write happens on its own time after a slot frees, so the file is polled for up to about
    // 2 seconds.
    for (int i = 0; i < 400 && !written; ++i) {
        written = std::filesystem::exists(cached);
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::unsetenv("LOCALAPPDATA");
    EXPECT_TRUE(written);
}

}  // namespace
}  // namespace kv::server
