#include "server/caps/capabilities.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/util/json_writer.hpp"
#include "server/caps/env_text.hpp"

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
        O verdict;
        O env;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "directml"},
        {"refused", std::nullopt, std::nullopt},
        {"working", std::nullopt, "directml"},
        {"refused", "on", "directml"},
        {"refused", "1", "directml"},
        {std::nullopt, "off", std::nullopt},
        {std::nullopt, "0", std::nullopt},
        {"refused", "ON", std::nullopt},
        {std::nullopt, " off", "directml"},
        {std::nullopt, "", "directml"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_stem_gpu(c.verdict, c.env), c.expected)
            << c.verdict.value_or("-") << " / " << c.env.value_or("-");
    }
}

TEST(Capabilities, EventReadsTheVariableOnEveryCall) {
    ::setenv("KV_STEM_GPU", "off", 1);
    EXPECT_TRUE(capabilities_event()["stem_gpu"].is_null());
    ::setenv("KV_STEM_GPU", "\xFF", 1);  // not UTF-8: as if unset
    EXPECT_EQ(capabilities_event()["stem_gpu"], "directml");
    ::unsetenv("KV_STEM_GPU");
    EXPECT_EQ(capabilities_event()["stem_gpu"], "directml");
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
