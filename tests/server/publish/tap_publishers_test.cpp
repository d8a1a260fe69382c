// The tap publishers' ticks: only the newest queued bass or harmonizer frame
// is sent and every buffer goes back to its tap; the visualisation tap's
// nodes are sent once per new generation, FFT before scope, node 1 before
// node 2; taps that left the registry are no longer read.
#include "server/publish/tap_publishers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "audio/taps/spatial_tap.hpp"
#include "audio/taps/tap_registry.hpp"
#include "audio/taps/viz_tap.hpp"

namespace kv::server {
namespace {

// Collects what a tick sends. The function from fn() holds a pointer to this Sink, so the Sink
// must stay in place while it is in use. Frames pile up over several ticks, so the tests compare
// running totals.
struct Sink {
    std::vector<FrameBytes> frames;
    FrameSink fn() {
        return [this](FrameBytes b) { frames.push_back(std::move(b)); };
    }
};

// Copies the bytes because offset 1, where the counter sits, is not aligned for a 32-bit read. The
// value is taken in the host's byte order.
std::uint32_t u32_at(const FrameBytes& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Frame i is filled with the value i, so after n calls the newest frame holds n - 1 and can be
// told from the older ones.
void queue_frames(audio::AnalysisTap& tap, int n) {
    for (int i = 0; i < n; ++i) {
        audio::fill_analysis_tap_rt(tap, [&](std::span<float> v) { std::fill(v.begin(), v.end(), float(i)); });
    }
}

// Counts the free buffers by taking them all and then handing them back. The two steps must stay
// apart: returning a buffer inside the first loop would make it available again, and the loop
// might never end.
std::size_t free_frames(audio::AnalysisTap& tap) {
    std::vector<audio::TapFrame> taken;
    while (auto f = tap.free_receiver.try_recv()) taken.push_back(std::move(*f));
    const std::size_t n = taken.size();
    for (auto& f : taken) (void)tap.return_sender.try_send(std::move(f));
    return n;
}

TEST(TapPublishers, OnlyTheNewestQueuedFrameIsSentAndEveryBufferReturns) {
    for (const auto kind : {audio::AnalysisTapKind::Bass, audio::AnalysisTapKind::Harmonizer}) {
        audio::TapRegistry reg;
        auto tap = audio::new_analysis_tap(kind);
        audio::register_analysis_tap(reg, kind, "trk-a", tap);
        queue_frames(*tap, 3);
        Sink sink;
        run_analysis_tap_tick(reg, kind, sink.fn());
        ASSERT_EQ(sink.frames.size(), 1U);
        const FrameBytes& f = sink.frames[0];
        const bool bass = kind == audio::AnalysisTapKind::Bass;
        EXPECT_EQ(f[0], bass ? 0xA8 : 0xAA);
        // The counter starts at 1 for the first fill, so the third frame carries 3; 1 or 2 here
        // would mean that an older frame was sent.
        EXPECT_EQ(u32_at(f, 1), 3U) << "the newest frame's counter";
        // The first number is the frame size without the track id; the 5 is the length of "trk-a".
        EXPECT_EQ(f.size(), (bass ? 2669U : 5955U) + 5U);
        EXPECT_EQ(free_frames(*tap), 3U) << "the older frames and the sent one went back";

        run_analysis_tap_tick(reg, kind, sink.fn());
        EXPECT_EQ(sink.frames.size(), 1U) << "nothing queued since: nothing sent";
    }
}

// A pedal's harmonizer frames have the track harmonizer's layout: the two
// zero bytes after the track id, then the values.
TEST(TapPublishers, APedalTapFrameHasTheHarmonizerLayout) {
    audio::TapRegistry reg;
    auto tap = audio::new_analysis_tap(audio::AnalysisTapKind::Harmonizer);
    audio::register_pedal_tap(reg, "trk-a", "h1", 2, 1, tap);
    // Counted before anything is queued, so the check at the end does not depend on how many
    // buffers a tap has.
    const std::size_t buffers = free_frames(*tap);
    queue_frames(*tap, 2);
    Sink sink;
    run_pedal_tap_tick(reg, sink.fn());
    ASSERT_EQ(sink.frames.size(), 1U);
    const FrameBytes& f = sink.frames[0];
    // 5955 is 1 byte of kind, 4 of counter, 2 of value count, 2 of id length, 2 zero bytes and
    // 1486 * 4 bytes of values; the 5 is the id.
    ASSERT_EQ(f.size(), 5955U + 5U);
    EXPECT_EQ(f[0], 0xAA);
    EXPECT_EQ(f[5] | (f[6] << 8), 1486);
    EXPECT_EQ(f[7] | (f[8] << 8), 5);
    EXPECT_EQ(std::string(f.begin() + 9, f.begin() + 14), "trk-a");
    EXPECT_EQ(f[14] | (f[15] << 8), 0) << "u16 0 after the id";
    float first = -1.0F;
    // The values start at 9 + 5 + 2 = 16. Two frames were queued, filled with 0 and 1, so 1.0
    // marks the newer one.
    std::memcpy(&first, f.data() + 16, 4);
    EXPECT_EQ(first, 1.0F) << "word 0 of the newest frame at 11 + L";
    EXPECT_EQ(free_frames(*tap), buffers) << "every buffer went back";
}

TEST(TapPublishers, ATapNobodyHoldsIsSkipped) {
    audio::TapRegistry reg;
    {
        // The tap's owner ends with this block while its registry entry stays. The registry must
        // not keep the tap alive, or the queued frame would still be sent.
        auto tap = audio::new_analysis_tap(audio::AnalysisTapKind::Bass);
        audio::register_analysis_tap(reg, audio::AnalysisTapKind::Bass, "gone", tap);
        queue_frames(*tap, 1);
    }
    Sink sink;
    run_analysis_tap_tick(reg, audio::AnalysisTapKind::Bass, sink.fn());
    EXPECT_TRUE(sink.frames.empty());
}

// Feeds both sides of `tap` and runs their analysers until each has a frame.
void produce_viz_frames(const std::shared_ptr<audio::VizTap>& tap) {
    // A failed ASSERT in here leaves this helper but not the test that called it, which then goes
    // on without the frames it expects.
    audio::VizTapAnalyzer a = audio::new_viz_analyzer(tap, audio::kVizSideA);
    audio::VizTapAnalyzer b = audio::new_viz_analyzer(tap, audio::kVizSideB);
    const std::vector<float> block(audio::kVizHop, 0.5F);
    // Enough hops for a spectrum and for the 3072-sample scope history.
    for (int i = 0; i < 8; ++i) {
        audio::feed_viz_tap_rt(*tap, audio::kVizSideA, block, block, 48000.0F);
        audio::feed_viz_tap_rt(*tap, audio::kVizSideB, block, block, 48000.0F);
        ASSERT_TRUE(audio::step_viz_analyzer(a));
        ASSERT_TRUE(audio::step_viz_analyzer(b));
    }
    ASSERT_GT(a.fft_generation, 0U);
    ASSERT_GT(b.fft_generation, 0U);
    // A tap made without a scope node has an empty mask and yields no scope frames, so the check
    // would fail for it.
    if (tap->scope_side_mask.load() != 0) {
        ASSERT_GT(a.scope_generation, 0U);
    }
}

TEST(TapPublishers, VizFramesGoOutOncePerGenerationFftFirst) {
    audio::TapRegistry reg;
    VizTapPublisher publisher;
    Sink sink;
    run_viz_tap_tick(publisher, reg, sink.fn());
    EXPECT_TRUE(sink.frames.empty());
    EXPECT_TRUE(publisher.caches.empty());

    auto tap = audio::new_viz_tap("both", "both", 1024, 48000);
    audio::register_viz_tap_entry(reg, "trk-a", tap);
    run_viz_tap_tick(publisher, reg, sink.fn());
    EXPECT_TRUE(sink.frames.empty()) << "no frame produced yet";

    produce_viz_frames(tap);
    run_viz_tap_tick(publisher, reg, sink.fn());
    ASSERT_EQ(sink.frames.size(), 4U);
    const std::uint8_t kinds[] = {0xA7, 0xA7, 0xA9, 0xA9};
    const std::uint8_t nodes[] = {1, 2, 1, 2};
    // Byte 0 is the frame kind and byte 5, right after the 32-bit field, is the node number.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sink.frames[i][0], kinds[i]) << i;
        EXPECT_EQ(sink.frames[i][5], nodes[i]) << i;
    }
    std::uint16_t n = 0;
    std::memcpy(&n, sink.frames[0].data() + 6, 2);
    EXPECT_EQ(n, 513U) << "a 1024-point FFT has 513 bins";

    run_viz_tap_tick(publisher, reg, sink.fn());
    EXPECT_EQ(sink.frames.size(), 4U) << "the same generations are not sent again";

    // Forgetting the tap changes the registry alone; the publisher drops its cache entry on its
    // next tick, which is why a tick must run before the check.
    audio::forget_tap(reg, audio::TapRegistryKind::Viz, "trk-a");
    run_viz_tap_tick(publisher, reg, sink.fn());
    EXPECT_TRUE(publisher.caches.empty());
}

TEST(TapPublishers, AVizTapWithoutAScopeNodeSendsOnlyFftFrames) {
    audio::TapRegistry reg;
    VizTapPublisher publisher;
    auto tap = audio::new_viz_tap("both", std::nullopt, 1024, 48000);
    audio::register_viz_tap_entry(reg, "t", tap);
    produce_viz_frames(tap);
    Sink sink;
    run_viz_tap_tick(publisher, reg, sink.fn());
    ASSERT_EQ(sink.frames.size(), 2U);
    for (const FrameBytes& f : sink.frames) EXPECT_EQ(f[0], 0xA7);
}

// Gives the three sections different values, so a mix-up in the frame shows: 0.5 becomes coherence
// 0.5, phase -0.5 and level 5.0. The frame's ownership passes to the tap's queue, and a refused
// send fails the check.
void queue_coherence(audio::PhaseAnalyzerTap& tap, std::uint32_t generation, float value) {
    auto f = std::make_unique<dsp::CoherenceFrame>();
    f->generation = generation;
    f->coherence.fill(value);
    f->phase.fill(-value);
    f->level.fill(value * 10.0F);
    ASSERT_TRUE(tap.frame_sender.try_send(std::move(f)).has_value());
}

float f32_at(const FrameBytes& b, std::size_t at) {
    float v = 0.0F;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Frames flow only for tracks that are subscribed and have a live phase
// analyser; each tick sends the newest queued frame once.
TEST(EqAnalysisPublisher, SendsTheNewestFrameOfEachSubscribedTrack) {
    audio::TapRegistry reg;
    auto a = std::make_shared<audio::PhaseAnalyzerTap>(48000.0F);
    auto quiet = std::make_shared<audio::PhaseAnalyzerTap>(48000.0F);
    audio::register_phase_tap(reg, "a", a);
    audio::register_phase_tap(reg, "q", quiet);  // not subscribed
    audio::subscribe_eq_analysis(reg, "a", true);
    audio::subscribe_eq_analysis(reg, "none", true);  // subscribed, no analyser
    queue_coherence(*a, 7, 0.25F);
    queue_coherence(*a, 8, 0.5F);
    queue_coherence(*quiet, 1, 0.75F);

    Sink sink;
    run_eq_analysis_tick(reg, sink.fn());
    ASSERT_EQ(sink.frames.size(), 1U);
    const FrameBytes& f = sink.frames[0];
    // 3075 is three sections of 1025 values each. With the 10 bytes before them, including the
    // one-letter id, the frame is 12310 bytes long.
    ASSERT_EQ(f.size(), 1U + 4 + 2 + 2 + 1 + 3075U * 4);
    EXPECT_EQ(f[0], kEqAnalysisFrameKind);
    EXPECT_EQ(u32_at(f, 1), 8U);  // the newest frame's generation
    EXPECT_EQ(f[5] | (f[6] << 8), 1025);
    EXPECT_EQ(f[7] | (f[8] << 8), 1);
    EXPECT_EQ(f[9], 'a');
    // The header is 1 + 4 + 2 + 2 + 1 bytes, the last being the id "a". The sections therefore
    // start at 10, 4110 and 8210; a longer id would shift them all.
    constexpr std::size_t kValues = 10;
    EXPECT_EQ(f32_at(f, kValues), 0.5F);                   // coherence
    EXPECT_EQ(f32_at(f, kValues + 1025 * 4), -0.5F);       // phase
    EXPECT_EQ(f32_at(f, kValues + 2050 * 4), 5.0F);         // level
    EXPECT_FALSE(a->frame_receiver.try_recv().has_value());  // the older frame was taken too

    run_eq_analysis_tick(reg, sink.fn());
    EXPECT_EQ(sink.frames.size(), 1U);  // nothing new queued

    audio::subscribe_eq_analysis(reg, "a", false);
    queue_coherence(*a, 9, 0.5F);
    run_eq_analysis_tick(reg, sink.fn());
    EXPECT_EQ(sink.frames.size(), 1U);  // unsubscribed

    // Subscribed again first, so that the missing analyser is the sole reason left for sending
    // nothing. The test held the owning pointer, and the registry must cope with its entry having
    // expired.
    audio::subscribe_eq_analysis(reg, "a", true);
    a.reset();  // the audio side dropped it
    run_eq_analysis_tick(reg, sink.fn());
    EXPECT_EQ(sink.frames.size(), 1U);
}

}  // namespace
}  // namespace kv::server
