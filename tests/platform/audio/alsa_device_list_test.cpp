/*
 * Runs usable_alsa_devices over a table of probe results paired with the devices already open, and
 * compares the merged list with the one expected. Each row builds its probe entries with a small
 * helper, and both sides are cut down to name and output count before comparison. Input counts
 * therefore steer the function but are not checked in its result.
 */
#include "platform/audio/alsa_device_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::platform {
namespace {

RtAudio::DeviceInfo info(std::string name, bool probed, unsigned outs, unsigned ins) {
    RtAudio::DeviceInfo i;
    i.name = std::move(name);
    i.probed = probed;
    i.outputChannels = outs;
    i.inputChannels = ins;
    return i;
}

struct Listed {
    std::string name;
    unsigned outputs;
};

std::vector<Listed> listed(const std::vector<RtAudio::DeviceInfo>& infos) {
    std::vector<Listed> out;
    for (const auto& i : infos) out.push_back({i.name, i.outputChannels});
    return out;
}

// Vector equality finds this through the namespace of Listed and applies it position by position,
// so a row also fails when the right devices come in the wrong order.
bool operator==(const Listed& a, const Listed& b) { return a.name == b.name && a.outputs == b.outputs; }

TEST(AlsaDeviceList, KeepsTheDevicesThisProcessHasOpen) {
    // Has two outputs, while the half probe below reports 0 for the same name, so an expected
    // count of 2 there can only come from this description.
    const OpenAlsaDevice usb{info("hw:USB Audio,0", true, 2, 2)};
    struct Case {
        const char* what;
        std::vector<RtAudio::DeviceInfo> probed;
        std::vector<OpenAlsaDevice> open;
        std::vector<Listed> expected;
    };
    const Case cases[] = {
        {"nothing open: unprobed and channel-less entries drop out",
         {info("hw:HDA,0", true, 2, 2), info("hw:Dead,0", false, 0, 0), info("hw:Mute,0", true, 0, 0)},
         {},
         {{"hw:HDA,0", 2}}},
        {"busy for playback only: the open description replaces the half probe",
         {info("hw:HDA,0", true, 2, 2), info("hw:USB Audio,0", true, 0, 2)},
         {usb},
         {{"hw:HDA,0", 2}, {"hw:USB Audio,0", 2}}},
        {"busy both ways, unnamed by the probe: listed once at the end",
         {info("", false, 0, 0), info("hw:HDA,0", true, 2, 2)},
         {usb},
         {{"hw:HDA,0", 2}, {"hw:USB Audio,0", 2}}},
        {"output and capture streams on one card: still one entry",
         {info("", false, 0, 0)},
         {usb, usb},
         {{"hw:USB Audio,0", 2}}},
        {"an open device that still probes keeps its place",
         {info("hw:USB Audio,0", true, 2, 2), info("hw:HDA,0", true, 2, 2)},
         {usb},
         {{"hw:USB Audio,0", 2}, {"hw:HDA,0", 2}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(listed(usable_alsa_devices(c.probed, c.open)), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace kv::platform
