/*
 * Checks how RtAudio errors find their stream and how they are judged. Tests claim slots for
 * sinks, fetch each slot's plain function by index and call it directly, so no audio device is
 * needed. Claims go through free functions rather than an object, so each test gives back the
 * slots it took before the next one counts on them. The last test feeds type and text pairs to the
 * classifier, which holds no slot.
 */
#include "platform/audio/rtaudio_errors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kv::platform {
namespace {

// Keeps texts in arrival order and ignores the type. It needs no lock because these tests call the
// error functions on their own thread.
struct Sink final : RtErrorSink {
    std::vector<std::string> seen;
    void on_rtaudio_error(RtAudioError::Type, const std::string& text) noexcept override { seen.push_back(text); }
};

// The error functions RtAudio is given carry no identity; each slot's
// function must still reach its own stream and no other.
TEST(RtAudioErrors, EachSlotReportsToItsOwnStreamOnly) {
    Sink usb_mic;
    Sink main_output;
    const std::optional<std::size_t> a = claim_rt_error_slot(&usb_mic);
    const std::optional<std::size_t> b = claim_rt_error_slot(&main_output);
    ASSERT_TRUE(a && b);
    ASSERT_NE(*a, *b);
    ASSERT_NE(rt_error_callback(*a), rt_error_callback(*b));

    rt_error_callback(*a)(RtAudioError::SYSTEM_ERROR, "No such device");
    EXPECT_EQ(usb_mic.seen, std::vector<std::string>{"No such device"});
    EXPECT_TRUE(main_output.seen.empty());

    rt_error_callback(*b)(RtAudioError::DRIVER_ERROR, "xrun recovery failed");
    EXPECT_EQ(main_output.seen, std::vector<std::string>{"xrun recovery failed"});
    EXPECT_EQ(usb_mic.seen.size(), 1U);

    // A released slot reaches nobody, and can be claimed again.
    release_rt_error_slot(*a);
    rt_error_callback(*a)(RtAudioError::SYSTEM_ERROR, "late");
    EXPECT_EQ(usb_mic.seen.size(), 1U);
    release_rt_error_slot(*b);
}

TEST(RtAudioErrors, AllSlotsTakenIsRefused) {
    // One sink more than there are slots: the last is the claimant to be refused. The vector gets
    // its full size up front because claimed slots hold addresses of its elements, which growth
    // would move.
    std::vector<Sink> sinks(kRtErrorSlots + 1);
    std::vector<std::size_t> taken;
    for (std::size_t i = 0; i < kRtErrorSlots; ++i) {
        auto slot = claim_rt_error_slot(&sinks[i]);
        ASSERT_TRUE(slot) << i;
        taken.push_back(*slot);
    }
    EXPECT_FALSE(claim_rt_error_slot(&sinks.back()));
    for (std::size_t s : taken) release_rt_error_slot(s);
    const auto again = claim_rt_error_slot(&sinks.back());
    ASSERT_TRUE(again);
    release_rt_error_slot(*again);
}

TEST(RtAudioErrors, Classification) {
    struct Case {
        RtAudioError::Type type;
        const char* text;
        bool report;
        bool gone;
    };
    // For a WARNING the text decides: a broken pipe stays quiet, while a missing or disconnected
    // device is reported as gone. INVALID_USE is reported, but the device counts as still there.
    const Case cases[] = {
        {RtAudioError::WARNING, "RtApiAlsa::callbackEvent: audio write error, Broken pipe.", false, false},
        {RtAudioError::DEBUG_WARNING, "underrun detected", false, false},
        {RtAudioError::WARNING, "snd_pcm_writei: No such device", true, true},
        {RtAudioError::WARNING, "USB device disconnected", true, true},
        {RtAudioError::SYSTEM_ERROR, "error preparing device", true, true},
        {RtAudioError::DRIVER_ERROR, "driver failure", true, true},
        {RtAudioError::INVALID_USE, "stream already running", true, false},
    };
    for (const Case& c : cases) {
        const RtErrorClass k = classify_rtaudio_error(c.type, c.text);
        EXPECT_EQ(k.report, c.report) << c.text;
        EXPECT_EQ(k.device_gone, c.gone) << c.text;
    }
}

}  // namespace
}  // namespace kv::platform
