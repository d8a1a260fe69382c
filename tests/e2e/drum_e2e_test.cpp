// The drum kit judged from outside: a drum schedule sent over /ws plays
// into an exported WAV at its beats, sample-accurately, each default hit
// ending where its tone dies away; a choke pair cuts the first pad off
// within its 6 ms fade. Every wait takes the event it wants and lets others
// pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

class DrumE2E : public EngineTest {
  protected:
    // The left channel of an export of beats 0..end at 120 BPM.
    std::vector<float> export_left(Client& ws, double end_beats, std::uint32_t request_id) {
        const auto wav = export_mix(ws, 0.0, end_beats, request_id);
        return wav ? wav->channel(0) : std::vector<float>{};
    }
};

std::size_t first_nonzero(const std::vector<float>& x, std::size_t from) {
    for (std::size_t i = from; i < x.size(); ++i) {
        if (x[i] != 0.0f) return i;
    }
    return x.size();
}

// The first frame from which everything up to `until` is exactly 0.
std::size_t silent_from(const std::vector<float>& x, std::size_t from, std::size_t until) {
    std::size_t last = from;
    for (std::size_t i = from; i < until && i < x.size(); ++i) {
        if (x[i] != 0.0f) last = i + 1;
    }
    return last;
}

TEST_F(DrumE2E, ScheduledHitsSoundAtTheirBeatsAndEndOnTime) {
    Client ws;
    ws.send_json({{"action", "SET_BPM"}, {"bpm", 120.0}});
    const Json events = Json::array({{{"beat", 3.25}, {"slot", 0}, {"velocity", 1.0}},
                                     {{"beat", 0.5}, {"slot", 0}, {"velocity", 1.0}},
                                     {{"beat", 2.0}, {"slot", 0}, {"velocity", 1.0}}});
    ws.send_json({{"action", "SET_DRUM_SCHEDULE"}, {"events", events}});
    const std::vector<float> left = export_left(ws, 6.0, 51);
    ASSERT_EQ(left.size(), 144000U);
    const std::size_t starts[] = {12000, 48000, 78000};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t s = starts[k];
        for (std::size_t i = (k == 0 ? 0 : starts[k - 1] + 25380); i < s; ++i) ASSERT_EQ(left[i], 0.0f) << i;
        const std::size_t heard = first_nonzero(left, s);
        EXPECT_LE(heard - s, 2U) << "hit " << k;
        const std::size_t end = k < 2 ? starts[k + 1] : left.size();
        const std::size_t quiet = silent_from(left, s, end);
        EXPECT_GE(quiet, heard + 25376) << "hit " << k;
        EXPECT_LE(quiet, heard + 25380) << "hit " << k;
    }
}

TEST_F(DrumE2E, AChokePairCutsTheFirstPadOff) {
    Client ws;
    ws.send_json({{"action", "SET_BPM"}, {"bpm", 120.0}});
    ws.send_json({{"action", "SET_DRUM_CHOKE_GROUP"}, {"slot", 0}, {"group", 2}});
    ws.send_json({{"action", "SET_DRUM_CHOKE_GROUP"}, {"slot", 1}, {"group", 2}});
    // Pad 1 is silent (every level 0): what follows its hit is pad 0's fade.
    ws.send_json({{"action", "SET_DRUM_PARAMS"}, {"slot", 1}, {"params", Json::array()}});
    const Json events = Json::array({{{"beat", 0.5}, {"slot", 0}, {"velocity", 1.0}},
                                     {{"beat", 1.0}, {"slot", 1}, {"velocity", 1.0}}});
    ws.send_json({{"action", "SET_DRUM_SCHEDULE"}, {"events", events}});
    const std::vector<float> left = export_left(ws, 2.0, 52);
    ASSERT_EQ(left.size(), 48000U);
    const std::size_t heard = first_nonzero(left, 12000);
    EXPECT_LE(heard - 12000, 2U);
    EXPECT_NE(left[23990], 0.0f);  // still sounding just before the choke
    const std::size_t quiet = silent_from(left, 12000, left.size());
    EXPECT_GT(quiet, 24000U);
    EXPECT_LE(quiet, 24000U + 289U + 2U);
}

}  // namespace
}  // namespace kv::e2e
