/*
 * Checks how JSON side files turn into the model list of a cascade. The loader tests write side
 * files and dummy model files into the rig's folder, run a loader through the rig's cache, then
 * compare the members with the cache's session map and the fake runtime's build counters. A
 * session key ends in the entry's position in the side file, so skipped entries leave gaps in the
 * numbering. The last test uses no side file and joins hand-made members with a base model.
 */
#include "stems/cascade/cascade_members.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "../fake_runtime.hpp"

namespace kv::stems {
namespace {

// A models folder with the fake runtime behind the cache; a model file
// named "bad…" fails to build on both providers.
struct MembersRig {
    explicit MembersRig(const std::string& name)
        : rt(std::make_shared<test::FakeRuntime>()),
          store(test::temp_verdict_store("members-" + name)),
          dir(store->file_path().parent_path()),
          cache(backend(rt), *store) {}

    // Wraps the fake backend's build function so that a "bad" name fails before the fake is
    // reached; other paths pass through unchanged.
    static SessionBackend backend(const std::shared_ptr<test::FakeRuntime>& rt) {
        SessionBackend b = test::fake_backend(rt);
        // The capture copies the fake's own function before this assignment overwrites it, so the
        // wrapper still has something to pass on to.
        b.build = [inner = b.build](const std::filesystem::path& path, bool use_gpu) {
            if (path.filename().string().starts_with("bad")) {
                BuildOutcome out;
                // Reports the GPU provider as appended whenever it was asked for, so the failure
                // belongs to the model and not to the provider.
                out.gpu_appended = use_gpu;
                out.session = core::fail("not a model");
                return out;
            }
            return inner(path, use_gpu);
        };
        return b;
    }
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before a loader looks for it.
    void model(const std::string& file) { std::ofstream(dir / file) << "m"; }
    void side(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }

    // Declaration order is initialization order: dir is taken from store, and cache needs both rt
    // and *store. Moving cache up would hand it members that are not built yet.
    std::shared_ptr<test::FakeRuntime> rt;
    std::unique_ptr<GpuVerdictStore> store;
    std::filesystem::path dir;
    SessionCache cache;
};

// The weights 5 and 1 differ from the single 1.0 the loader test expects, so a loader that copied
// them would fail there.
std::string mdx_entry(const std::string& file, const std::string& stem = "vocals") {
    return R"({"file":")" + file + R"(","stems":[")" + stem +
           R"("],"contributes":{"vocals":5,"other":1},"mdx":{"n_fft":8,"hop":4,"dim_f":4,"dim_t":9,"compensate":1}})";
}

std::string mdx_file(const std::vector<std::string>& files) {
    std::string text = "[";
    for (std::size_t i = 0; i < files.size(); ++i) text += (i > 0 ? "," : "") + mdx_entry(files[i]);
    return text + "]";
}

// The limit counts members that loaded, not entries read. With "gone.onnx" first and a limit of 2,
// position 0 is skipped and positions 1 and 2 both load, which gives the keys ending in _1 and _2.
TEST(CascadeMembers, MdxCountPositionsAndSkips) {
    struct Case {
        const char* what;
        std::vector<std::string> files;  // entries in the side file
        std::optional<std::uint32_t> max_mdx;
        std::vector<std::string> keys;  // cache keys of the members, in order
    };
    const Case cases[] = {
        {"limit 2 of 3", {"m0.onnx", "m1.onnx", "m2.onnx"}, 2u, {"mdx_vocals_0", "mdx_vocals_1"}},
        {"first missing", {"gone.onnx", "m1.onnx", "m2.onnx"}, 2u, {"mdx_vocals_1", "mdx_vocals_2"}},
        {"no limit", {"m0.onnx", "gone.onnx", "m2.onnx"}, std::nullopt, {"mdx_vocals_0", "mdx_vocals_2"}},
        {"limit 0", {"m0.onnx", "m1.onnx"}, 0u, {}},
        {"failed session does not count", {"bad.onnx", "m1.onnx", "m2.onnx"}, 1u, {"mdx_vocals_1"}},
    };
    int round = 0;
    for (const Case& c : cases) {
        MembersRig rig("mdx" + std::to_string(round++));
        // All four files exist, so "gone.onnx" is the one missing name, while "bad.onnx" is found
        // and then fails to build.
        for (const char* f : {"m0.onnx", "m1.onnx", "m2.onnx", "bad.onnx"}) rig.model(f);
        rig.side("mdx_vocals.json", mdx_file(c.files));
        const std::vector<StemModel> members = load_mdx_members(rig.cache, rig.dir, c.max_mdx);
        // Stops the test on a wrong count, because the loop below indexes c.keys by member.
        ASSERT_EQ(members.size(), c.keys.size()) << c.what;
        for (std::size_t i = 0; i < members.size(); ++i) {
            EXPECT_EQ(members[i].session, rig.cache.sessions.at(c.keys[i])) << c.what;
            EXPECT_EQ(members[i].kind, StemModelKind::Mdx);
            EXPECT_EQ(members[i].targets, (std::vector<std::string>{"vocals"}));
            // The entry's own weights have no effect.
            EXPECT_EQ(members[i].contributes, (std::map<std::string, float>{{"vocals", 1.0F}}));
            EXPECT_FALSE(members[i].on_residual);
            EXPECT_EQ(members[i].mdx.n_fft, 8U);
            EXPECT_EQ(members[i].mdx.dim_t, 9U);
        }
        // Neither a failed build nor an entry past the limit may leave a session behind in the
        // cache.
        EXPECT_EQ(rig.cache.sessions.size(), c.keys.size()) << c.what;
    }
}

// The cache is keyed by position and not by file name, so position 0 still gives the session of
// a.onnx after the side file names c.onnx there.
TEST(CascadeMembers, AnEditedSideFileKeepsEachPositionsFirstSession) {
    MembersRig rig("edited");
    for (const char* f : {"a.onnx", "b.onnx", "c.onnx"}) rig.model(f);
    rig.side("mdx_vocals.json", mdx_file({"a.onnx", "b.onnx"}));
    const auto first = load_mdx_members(rig.cache, rig.dir, std::nullopt);
    ASSERT_EQ(first.size(), 2U);
    rig.side("mdx_vocals.json", mdx_file({"c.onnx", "b.onnx", "c.onnx"}));
    const auto second = load_mdx_members(rig.cache, rig.dir, std::nullopt);
    ASSERT_EQ(second.size(), 3U);
    EXPECT_EQ(second[0].session, first[0].session);
    EXPECT_EQ(second[0].session->path, rig.dir / "a.onnx");
    EXPECT_EQ(second[1].session, first[1].session);
    EXPECT_EQ(second[2].session->path, rig.dir / "c.onnx");
    // One build each for a, b and c: the second load reuses positions 0 and 1 and builds only
    // position 2.
    EXPECT_EQ(rig.rt->gpu_builds.load(), 3);
}

TEST(CascadeMembers, WaveformDefaults) {
    MembersRig rig("roformer");
    for (const char* f : {"r0.onnx", "r1.onnx", "r2.onnx"}) rig.model(f);
    // Positions run from 0 to 4; 1 is a missing file and 3 fails to build, which leaves the keys
    // ending in _0, _2 and _4.
    rig.side("roformer_vocals_native.json",
             R"([{"file":"r0.onnx","segment":0},)"
             R"({"file":"gone.onnx","segment":9},)"
             R"({"file":")" + (rig.dir / "r1.onnx").string() + R"(","segment":1,"stems":["x","vocals"],"contributes":{"other":0.5}},)"
             R"({"file":"bad.onnx","segment":9},)"
             R"({"file":"r2.onnx","segment":44100,"contributes":{}}])");
    rig.model("bad.onnx");
    const std::vector<StemModel> members = load_roformer_members(rig.cache, rig.dir);
    ASSERT_EQ(members.size(), 3U);
    EXPECT_EQ(members[0].session, rig.cache.sessions.at("roformer_vocals_0"));
    EXPECT_EQ(members[1].session, rig.cache.sessions.at("roformer_vocals_2"));  // an absolute "file"
    EXPECT_EQ(members[2].session, rig.cache.sessions.at("roformer_vocals_4"));
    const std::map<std::string, float> two{{"vocals", 2.0F}};
    EXPECT_EQ(members[0].stems, (std::vector<std::string>{"vocals"}));
    EXPECT_EQ(members[0].contributes, two);
    // Segments below 2 are raised to 2: entry 0 asks for 0 and entry 2 asks for 1, while 44100
    // further down stays as written.
    EXPECT_EQ(members[0].segment, 2U);
    EXPECT_EQ(members[1].stems, (std::vector<std::string>{"x", "vocals"}));
    EXPECT_EQ(members[1].contributes, (std::map<std::string, float>{{"other", 0.5F}}));
    EXPECT_EQ(members[1].segment, 2U);
    // An empty "contributes" object gets the same default as an absent one, vocals at 2.0.
    EXPECT_EQ(members[2].contributes, two);
    EXPECT_EQ(members[2].segment, 44100U);
    for (const StemModel& m : members) {
        EXPECT_EQ(m.kind, StemModelKind::Segment);
        EXPECT_EQ(m.targets, (std::vector<std::string>{"vocals"}));
        EXPECT_FALSE(m.on_residual);
    }
}

TEST(CascadeMembers, BadOrMissingSideFilesGiveNoMembers) {
    MembersRig rig("bad-files");
    rig.model("m0.onnx");
    EXPECT_TRUE(load_mdx_members(rig.cache, rig.dir, std::nullopt).empty());
    EXPECT_TRUE(load_roformer_members(rig.cache, rig.dir).empty());
    // One character after a valid array voids the whole file, although m0.onnx exists and its
    // entry is well formed.
    rig.side("mdx_vocals.json", mdx_file({"m0.onnx"}) + "x");
    rig.side("roformer_vocals_native.json", "[]");
    EXPECT_TRUE(load_mdx_members(rig.cache, rig.dir, std::nullopt).empty());
    EXPECT_TRUE(load_roformer_members(rig.cache, rig.dir).empty());
    // Both counters stay at 0, so a refused file is dropped before any model is built.
    EXPECT_EQ(rig.rt->gpu_builds.load() + rig.rt->cpu_builds.load(), 0);
}

TEST(CascadeMembers, ListOrderAndTheBaseOnTheResidual) {
    MembersRig rig("list");
    rig.model("m.onnx");
    auto session = *get_or_load_stem_session(rig.cache, "m", rig.dir / "m.onnx");
    StemModel a, b, c;
    a.stems = {"a"};
    b.stems = {"b"};
    c.stems = {"c"};
    const std::vector<std::string> names{"drums", "bass", "other", "vocals"};
    // The order is the first list, then the second, then the base model, which runs on the
    // residual and so has to come last.
    const auto list = cascade_model_list({a, b}, {c}, cascade_base_model(session, names));
    ASSERT_EQ(list.size(), 4U);
    EXPECT_EQ(list[0].stems[0], "a");
    EXPECT_EQ(list[1].stems[0], "b");
    EXPECT_EQ(list[2].stems[0], "c");
    EXPECT_EQ(list[3].stems, names);
    EXPECT_TRUE(list[3].on_residual);
    // The base model lists all four stems but has no weight for vocals; it adds only to the other
    // three.
    EXPECT_EQ(list[3].contributes,
              (std::map<std::string, float>{{"drums", 1.0F}, {"bass", 1.0F}, {"other", 1.0F}}));
    EXPECT_EQ(list[3].segment, kBaseSegmentFrames);
    EXPECT_TRUE(list[3].targets.empty());
}

}  // namespace
}  // namespace kv::stems
