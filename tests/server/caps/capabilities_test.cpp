#include "server/caps/capabilities.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/util/json_writer.hpp"
#include "server/caps/env_text.hpp"
#include "stems/session/stem_session.hpp"

namespace kv::server {
namespace {

TEST(Capabilities, SerialisedWithAllKeysInOrder) {
    EXPECT_EQ(core::write_json(capabilities_event_with(std::string("directml"))),
              R"({"acoustic_measurement":true,"audition_region":true,"bass_telemetry":true,)"
              R"("chain_plan":true,"chunked_asset_upload":true,"count_in_recording":false,)"
              R"("event":"CAPABILITIES","harm_pedal_telemetry":true,"harm_telemetry":true,)"
              R"("hyper_param_count":1431,"library_audition":true,"max_frame_bytes":134217728,)"
              R"("monitor_correction":true,"per_track_monitor":true,"pitch_bake_contour":true,)"
              R"("position_changed_flag":true,"protocol_version":4,"punch_recording":true,)"
              R"("shutdown":true,"stem_gpu":"directml","stem_separation":true,"version":"0.5.1"})");
    EXPECT_TRUE(capabilities_event_with(std::nullopt)["stem_gpu"].is_null());
}

TEST(Capabilities, StemGpuDecision) {
    using O = std::optional<std::string_view>;
    struct Case {
        bool offered;  // the runtime lists the GPU provider
        O verdict;
        O env;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {true, std::nullopt, std::nullopt, "directml"},
        {true, "refused", std::nullopt, std::nullopt},
        {true, "working", std::nullopt, "directml"},
        {true, "refused", "on", "directml"},
        {true, "refused", "1", "directml"},
        {true, std::nullopt, "off", std::nullopt},
        {true, std::nullopt, "0", std::nullopt},
        {true, "working", "off", std::nullopt},
        {true, "refused", "ON", std::nullopt},
        {true, std::nullopt, " off", "directml"},
        {true, std::nullopt, "", "directml"},
        // A runtime without the provider: no verdict can make it advertised,
        // only the user's explicit override.
        {false, std::nullopt, std::nullopt, std::nullopt},
        {false, "working", std::nullopt, std::nullopt},
        {false, "refused", std::nullopt, std::nullopt},
        {false, "working", "ON", std::nullopt},
        {false, std::nullopt, "", std::nullopt},
        {false, std::nullopt, "on", "directml"},
        {false, "refused", "1", "directml"},
        {false, "working", "off", std::nullopt},
        {false, std::nullopt, "0", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_stem_gpu(c.offered, c.verdict, c.env), c.expected)
            << c.offered << " / " << c.verdict.value_or("-") << " / " << c.env.value_or("-");
    }
}

// The runtime this engine runs with (the CPU library beside the test, or
// none) offers no GPU provider, so nothing but the variable advertises one,
// whatever verdict the data folder holds.
TEST(Capabilities, EventOnThisMachineAdvertisesNoGpuUnlessForced) {
    EXPECT_FALSE(stems::process_gpu_provider_offered());
    ::unsetenv("KV_STEM_GPU");
    EXPECT_TRUE(capabilities_event()["stem_gpu"].is_null());
    ::setenv("KV_STEM_GPU", "on", 1);
    EXPECT_EQ(capabilities_event()["stem_gpu"], "directml");
    ::setenv("KV_STEM_GPU", "off", 1);
    EXPECT_TRUE(capabilities_event()["stem_gpu"].is_null());
    ::setenv("KV_STEM_GPU", "\xFF", 1);  // not UTF-8: as if unset
    EXPECT_TRUE(capabilities_event()["stem_gpu"].is_null());
    ::setenv("KV_STEM_GPU", "1", 1);  // read again on every call
    EXPECT_EQ(capabilities_event()["stem_gpu"], "directml");
    ::unsetenv("KV_STEM_GPU");
    EXPECT_TRUE(capabilities_event()["stem_gpu"].is_null());
}

// The UTF-8 rules themselves are tested with the core validator.
TEST(EnvText, ValueThatIsNotUtf8CountsAsUnset) {
    ::setenv("KV_TEST_ENV_TEXT", "plain é → 日本", 1);
    EXPECT_EQ(env_text("KV_TEST_ENV_TEXT"), "plain é → 日本");
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xE2\x82"}) {
        ::setenv("KV_TEST_ENV_TEXT", bad, 1);
        EXPECT_EQ(env_text("KV_TEST_ENV_TEXT"), std::nullopt) << bad;
    }
    ::unsetenv("KV_TEST_ENV_TEXT");
    EXPECT_EQ(env_text("KV_TEST_ENV_TEXT"), std::nullopt);
}

}  // namespace
}  // namespace kv::server
