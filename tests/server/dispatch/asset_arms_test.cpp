// Audition and import of uploaded assets: from memory, from the disk cache
// after a restart, and for an asset found nowhere.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "audio/engine/audition.hpp"
#include "dispatch_fixture.hpp"
#include "server/assets/asset_cache.hpp"
#include "server/assets/asset_table.hpp"
#include "server/jobs/render_types.hpp"
#include "../support/log_capture.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using Json = nlohmann::json;

// A private LOCALAPPDATA, so the asset cache folder is the test's own.
class AssetArms : public DispatchTest {
protected:
    // The folder is named by process id and test name, so tests running at the same time do not
    // share a cache. The variable is set before the test body runs, so everything the body stores
    // or loads goes to this folder.
    AssetArms() {
        dir_ = std::filesystem::temp_directory_path() /
               ("kv-asset-arms-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by an earlier run could otherwise offer cached
        // assets to this one.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // Copied into a string, because the setenv that follows may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv("LOCALAPPDATA")) old_ = old;
        ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
    }
    // Puts the process environment back for the tests that follow. An engaged `old_` means the
    // variable existed, even if empty; otherwise it is unset again.
    ~AssetArms() override {
        if (old_) {
            ::setenv("LOCALAPPDATA", old_->c_str(), 1);
        } else {
            ::unsetenv("LOCALAPPDATA");
        }
        std::filesystem::remove_all(dir_);
    }

    // 2 s of mono audio at 48 kHz, in the disk cache only.
    void cache_asset(const std::string& hash) {
        // 96000 mono frames at 48000 per second last 2 s, the length the import cases below are
        // worked out from.
        const auto audio = audio::make_decoded_audio(std::vector<float>(96000, 0.25F), 48000, 1);
        ASSERT_TRUE(store_cached_asset(engine_assets_dir() / hash, *audio));
    }

    std::filesystem::path dir_;
    std::optional<std::string> old_;
};

TEST_F(AssetArms, AuditionPlaysFromMemoryWithTheDefaults) {
    insert_asset(*app().assets, "h1", audio::make_decoded_audio(std::vector<float>(480, 0.5F), 48000, 1));
    send(R"({"action":"AUDITION_ASSET","asset_hash":"h1"})");
    auto cmd = only_command<audio::AudioCommand::StartAudition>();
    ASSERT_TRUE(cmd.request);
    EXPECT_EQ(cmd.request->audio->frames, 480u);
    EXPECT_EQ(cmd.request->rate, 1.0);
    EXPECT_EQ(cmd.request->gain, 1.0F);
    EXPECT_EQ(cmd.request->start_secs, 0.0);
    EXPECT_FALSE(cmd.request->loop);
    // A successful start reports nothing to the client; only the audio command shows it.
    EXPECT_TRUE(events().empty());
    send(R"({"action":"STOP_AUDITION"})");
    (void)only_command<audio::AudioCommand::StopAudition>();
}

TEST_F(AssetArms, AuditionLoadsFromTheDiskCacheOnce) {
    cache_asset("cached");
    send(R"({"action":"AUDITION_ASSET","asset_hash":"cached","gain":0.5,"loop":true,"loop_secs":1})");
    auto cmd = only_command<audio::AudioCommand::StartAudition>();
    ASSERT_TRUE(cmd.request);
    EXPECT_EQ(cmd.request->audio->frames, 96000u);
    EXPECT_EQ(cmd.request->gain, 0.5F);
    EXPECT_TRUE(cmd.request->loop);
    // The second audition finds it in memory: the file is no longer needed.
    std::filesystem::remove(engine_assets_dir() / "cached");
    // With the file gone, this can start only if the first audition put the decoded audio into the
    // asset table.
    send(R"({"action":"AUDITION_ASSET","asset_hash":"cached"})");
    (void)only_command<audio::AudioCommand::StartAudition>();
}

TEST_F(AssetArms, AuditionOfAMissingAssetSaysSoUnlessAnExportRolls) {
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    send(R"({"action":"AUDITION_ASSET","asset_hash":"nowhere"})");
    EXPECT_EQ(events(), std::vector<Json>{Json({{"event", "AUDITION_MISSING"}, {"asset_hash", "nowhere"}})});
    EXPECT_EQ(logs.count_starting_with("warning AUDITION_ASSET: no PCM for nowhere"), 1u);
    EXPECT_TRUE(commands().empty());
    {
        // The lock ends with this block, before the next send, so the handler is free to take the
        // mutex itself.
        std::lock_guard lock(app().render_slot->mutex);
        // While this slot is set, the same request yields neither an event nor a command.
        app().render_slot->value = RenderSlot{.track_id = "master", .path = "/tmp/x.wav"};
    }
    send(R"({"action":"AUDITION_ASSET","asset_hash":"nowhere"})");
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(commands().empty());
    // A bounce is not an export: the audition goes on.
    {
        std::lock_guard lock(app().render_slot->mutex);
        app().render_slot->value = RenderSlot{.track_id = "t"};
    }
    send(R"({"action":"AUDITION_ASSET","asset_hash":"nowhere"})");
    EXPECT_EQ(events().size(), 1u);
}

// An import's length is the asset's seconds times the tempo over 60: 2 s at 120 bpm give 4 beats,
// and at the 1 bpm floor 2/60 of a beat. An asset found nowhere still adds a clip, with length 0,
// no dirty bits and a warning.
TEST_F(AssetArms, ImportTakesItsLengthFromTheAsset) {
    struct Case {
        const char* name;
        double bpm;
        const char* hash;
        bool in_memory;
        bool on_disk;
        double length_beats;
        std::uint8_t dirty;
    };
    const Case cases[] = {
        {"in memory at 120 bpm", 120.0, "mem", true, false, 4.0, kDirtyWarp},
        {"a positive tempo below 1 bpm plays at 1 bpm", 0.5, "mem", true, false, 2.0 / 60.0, kDirtyWarp},
        {"a stored tempo of 0 plays as the default 120", 0.0, "mem", true, false, 4.0, kDirtyWarp},
        {"only in the disk cache", 120.0, "disk", false, true, 4.0, kDirtyWarp},
        {"found nowhere", 120.0, "none", false, false, 0.0, 0},
    };
    // "mem" goes only into the table, "disk" only into the cache folder and "none" into neither,
    // so the hash alone picks the source a case tests.
    insert_asset(*app().assets, "mem", audio::make_decoded_audio(std::vector<float>(96000, 0.1F), 48000, 1));
    cache_asset("disk");
    for (const Case& c : cases) {
        // Written straight into the state, so the import itself has to cope with 0 and 0.5.
        state().transport.bpm = c.bpm;
        // A fresh capture for each case keeps an earlier warning out of this case's count.
        test::LogCapture logs(core::LogTarget::ServerRoutes);
        send(std::string(R"({"action":"IMPORT_ASSET","track_id":"no-such-track","asset_hash":")") + c.hash +
             R"(","name":"Drop","start_beats":3})");
        const auto ev = events();
        ASSERT_EQ(ev.size(), 1u) << c.name;
        ASSERT_EQ(ev[0]["event"], "CLIP_ADDED") << c.name;
        const Json& clip = ev[0]["clip"];
        EXPECT_DOUBLE_EQ(clip["length_beats"].get<double>(), c.length_beats) << c.name;
        EXPECT_EQ(clip["kind"], "audio") << c.name;
        // The track id is taken as sent, though no such track was added here.
        EXPECT_EQ(clip["track_id"], "no-such-track") << c.name;
        EXPECT_EQ(clip["start_beats"], 3.0) << c.name;
        EXPECT_EQ(clip["gain"], 1.0) << c.name;
        EXPECT_EQ(clip["id"].get<std::string>().size(), 36u) << c.name;
        // Clips pile up over the cases, so the one just imported is the last.
        EXPECT_EQ(state().clips.back().id, clip["id"]) << c.name;
        // Taking the bits also clears them: the last case expects 0 after four cases that each set
        // kDirtyWarp.
        EXPECT_EQ(take_dirty(), c.dirty) << c.name;
        EXPECT_EQ(logs.count_starting_with("warning IMPORT_ASSET: asset none"), c.length_beats == 0.0 ? 1u : 0u)
            << c.name;
    }
    // The cached asset is in memory from now on.
    EXPECT_TRUE(find_asset(*app().assets, "disk") != nullptr);
}

}  // namespace
}  // namespace kv::server
