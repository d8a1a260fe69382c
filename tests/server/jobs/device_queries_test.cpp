/*
 * Checks the small helpers behind the audio device replies: display names, input backlog, the JSON
 * form of devices and the choice of the current input. They work on their arguments alone, so the
 * tests pass hand-made device records and need no sound hardware.
 */
#include "server/jobs/device_queries.hpp"

#include <gtest/gtest.h>

namespace kv::server {
namespace {

// Matching ignores case, but an unknown id comes back exactly as given, as "Pulse" shows.
TEST(DeviceQueryHelpers, HostDisplayNamesGoByTheLowerCasedId) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"WASAPI", "WASAPI (Windows)"}, {"asio", "ASIO (Low-latency Pro)"}, {"ALSA", "ALSA (Linux)"},
        {"Jack", "JACK"},               {"Pulse", "Pulse"},                 {"", ""}};
    for (const auto& [id, name] : cases) EXPECT_EQ(audio_host_display_name(id), name) << id;
}

// The first case is (100 - 40) / 2 = 30 frames. A channel count of 0 must skip the division.
TEST(DeviceQueryHelpers, InputBacklogDividesByTheChannelCount) {
    EXPECT_EQ(input_backlog_frames(100, 40, 2), 30u);
    EXPECT_EQ(input_backlog_frames(100, 40, 0), 60u);  // no channel count: the raw difference
    // A 64-bit backlog is cut to its low 32 bits.
    EXPECT_EQ(input_backlog_frames(std::uint64_t{1} << 32U | 5U, 0, 1), 5u);
}

TEST(DeviceQueryHelpers, DeviceObjectsLeaveEmptyListsOutExceptOutputRates) {
    const audio::AudioDeviceInfo bare{"card", "Card", {}, {}, 0, false};
    EXPECT_EQ(audio_device_json(bare),
              (nlohmann::json{{"id", "card"}, {"name", "Card"}, {"default", false}, {"channels", 0}}));
    const audio::AudioDeviceInfo named{"card", "Card", {"L", "R"}, {48000}, 2, true};
    EXPECT_EQ(audio_device_json(named)["channel_names"], (nlohmann::json{"L", "R"}));
    EXPECT_EQ(audio_device_json(named)["sample_rates"], (nlohmann::json{48000}));

    // In the output listing a current device reporting no channels takes the
    // stream's output count; another device keeps its own figures.
    OutputDeviceFigures f;
    // Differs from the device id "card" in case and must still match it here, whereas the current
    // input below is compared byte for byte.
    f.current_id = "CARD";
    f.input_channels = 1;
    f.output_channels = 6;
    const auto ev = audio_devices_event({bare, {"other", "Other", {}, {}, 0, false}}, f);
    EXPECT_EQ(ev["devices"][0]["channels_out"], 6);
    EXPECT_EQ(ev["devices"][0]["channels_in"], 1);
    // The output listing keeps an empty rate list, while empty channel names are left out.
    EXPECT_EQ(ev["devices"][0]["sample_rates"], nlohmann::json::array());
    EXPECT_FALSE(ev["devices"][0].contains("channel_names"));
    EXPECT_EQ(ev["devices"][1]["channels_out"], 0);
    EXPECT_EQ(ev["devices"][1]["channels_in"], 0);
}

// Without a chosen input, the current output's id serves as the input, provided input is active
// and that id is listed. An id chosen explicitly is returned even when no listed device has it, as
// "gone" shows.
TEST(DeviceQueryHelpers, CurrentInputNeedsAnActiveInputOnAListedOutput) {
    const std::vector<audio::AudioDeviceInfo> listed{{"Card", "Card", {}, {}, 2, true}};
    EXPECT_EQ(current_input_id(listed, std::nullopt, "Card", true), std::optional<std::string>("Card"));
    EXPECT_EQ(current_input_id(listed, std::nullopt, "card", true), std::nullopt);  // byte for byte
    EXPECT_EQ(current_input_id(listed, std::nullopt, "Card", false), std::nullopt);
    EXPECT_EQ(current_input_id(listed, "gone", "Card", true), std::optional<std::string>("gone"));
}

}  // namespace
}  // namespace kv::server
