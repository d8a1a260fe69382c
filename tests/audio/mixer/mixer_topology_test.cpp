/*
 * Checks how a list of session tracks becomes the mixer's rows, levels and strip settings, without
 * rendering audio. Each test builds its tracks in memory, hands them to build_mixer_topology with
 * a sample rate and reads the topology that comes back; the tests share no state. Outputs, sends
 * and routes are expected as row indices, which the tests look up by track id. The expectations
 * rest on signal running forward: a strip feeds a later row, and the master comes last.
 */
#include "audio/mixer/mixer_topology.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "../support/offline_mixer.hpp"

namespace kv::audio {
namespace {

using testing::make_track;
using Json = nlohmann::json;

std::vector<std::string> row_ids(const MixerTopology& m) {
  std::vector<std::string> ids;
  for (const TrackStrip& s : m.rows) ids.push_back(s.id);
  return ids;
}

// The id must have a strip: row_of answers kNoRow for one without, which must not index rows.
std::size_t target_of(const MixerTopology& m, const std::string& id) { return m.rows[row_of(m, id)].output_target; }

TEST(MixerTopology, GroupsAndBusesOrderAfterTracksWithLevels) {
  std::vector<core::Track> tracks{make_track("A"), make_track("G", "group"), make_track("B"),
                                  make_track("C", "audio", "F"), make_track("F", "fx")};
  const MixerBuild b = build_mixer_topology(tracks, 48000);
  const MixerTopology& m = *b.topology;
  // Tracks keep their list order, and the group and the fx bus move behind them although G was
  // listed second.
  EXPECT_EQ(row_ids(m), (std::vector<std::string>{"A", "B", "C", "G", "F", "__master__"}));
  // A row's level is above that of the rows feeding it: B on 0 feeds G on 1, which feeds the
  // master on 2.
  EXPECT_EQ(m.levels, (std::vector<std::uint16_t>{0, 0, 0, 1, 1, 2}));
  EXPECT_EQ(target_of(m, "A"), m.master_row);
  // B names no output but is listed after group G, so it feeds G; A is listed before G and goes to
  // the master.
  EXPECT_EQ(target_of(m, "B"), row_of(m, "G"));
  EXPECT_EQ(target_of(m, "C"), row_of(m, "F"));
  EXPECT_EQ(target_of(m, "G"), m.master_row);
  EXPECT_EQ(target_of(m, "F"), m.master_row);
  EXPECT_EQ(b.row_ids.back(), "__master__");
}

TEST(MixerTopology, OutputsToFolderMasterOrMissingGoToMaster) {
  std::vector<core::Track> tracks{make_track("M", "master"), make_track("D", "folder"), make_track("V", "vca"),
                                  make_track("x", "audio", "D"), make_track("y", "audio", "M"),
                                  make_track("z", "audio", "V"), make_track("w", "audio", "nowhere")};
  const MixerBuild b = build_mixer_topology(tracks, 48000);
  for (const char* id : {"x", "y", "z", "w"}) EXPECT_EQ(target_of(*b.topology, id), b.topology->master_row) << id;
  EXPECT_EQ(row_of(*b.topology, "V"), kNoRow);  // a VCA has no strip
}

TEST(MixerTopology, BusCycleAppendsInTrackOrderAndDropsTheBackwardSend) {
  core::Track a = make_track("busA", "bus");
  core::Track b = make_track("busB", "bus");
  a.native_sends.push_back({"busB", 0.5, false, 0.0, false});
  b.native_sends.push_back({"busA", 0.5, false, 0.0, false});
  const MixerBuild build = build_mixer_topology(std::vector<core::Track>{a, b}, 48000);
  const MixerTopology& m = *build.topology;
  // Each bus sends to the other, so neither can be placed first by its inputs and track order
  // decides. The send from row 0 to row 1 runs forward and stays; the one from row 1 to row 0 is
  // dropped.
  EXPECT_EQ(row_ids(m), (std::vector<std::string>{"busA", "busB", "__master__"}));
  ASSERT_EQ(m.rows[0].sends.size(), 1U);
  EXPECT_EQ(m.rows[0].sends[0].target, 1U);
  EXPECT_TRUE(m.rows[1].sends.empty());
}

TEST(MixerTopology, TrackFieldsBecomeStripSettings) {
  struct Case {
    const char* what;
    Json vca_offset;  // on one VCA; a second VCA doubles it when `twice`
    bool twice;
    Json trim_db;
    Json offset_ms;
    float fader;
    float trim;
    std::uint64_t offset_samples;
  };
  // VCA offsets add in dB: two of -6 give -12, a fader of about 0.251. Trim stops at +24 dB, so 30
  // gives about 15.85, and a text value counts as no trim. The time offset stops at 50 ms: 80 ms
  // would be 3840 samples at 48000 Hz, but 2400 are expected. A negative offset becomes 0.
  const Case cases[] = {
      {"nothing", Json(), false, Json(), Json(), 1.0F, 1.0F, 0},
      {"vca -6", -6.0, false, Json(), Json(), static_cast<float>(std::pow(10.0, -6.0 / 20.0)), 1.0F, 0},
      {"two vca -6", -6.0, true, Json(), Json(), static_cast<float>(std::pow(10.0, -12.0 / 20.0)), 1.0F, 0},
      {"trim 30", Json(), false, 30.0, Json(), 1.0F, static_cast<float>(std::pow(10.0, 24.0 / 20.0)), 0},
      {"trim text", Json(), false, "6", Json(), 1.0F, 1.0F, 0},
      {"offset 80", Json(), false, Json(), 80.0, 1.0F, 1.0F, 2400},
      {"offset -5", Json(), false, Json(), -5.0, 1.0F, 1.0F, 0},
  };
  for (const Case& c : cases) {
    std::vector<core::Track> tracks;
    core::Track a = make_track("A");
    // A null in the case leaves the key out altogether, so the defaults are tested against a
    // missing field.
    if (!c.trim_db.is_null()) a.extra["gain_trim_db"] = c.trim_db;
    if (!c.offset_ms.is_null()) a.extra["time_offset_ms"] = c.offset_ms;
    tracks.push_back(a);
    for (int k = 0; k < (c.twice ? 2 : 1) && !c.vca_offset.is_null(); ++k) {
      core::Track v = make_track("V" + std::to_string(k), "vca");
      v.extra["vca_offset_db"] = c.vca_offset;
      // The number among the targets must be skipped without losing the offset for A.
      v.extra["vca_targets"] = Json::array({"A", 7});
      tracks.push_back(v);
    }
    const MixerBuild b = build_mixer_topology(tracks, 48000);
    // Row 0 is A however many VCAs follow, since they get no strips.
    const TrackStrip& s = b.topology->rows[0];
    EXPECT_NEAR(s.fader, c.fader, 1e-6) << c.what;
    EXPECT_NEAR(s.trim, c.trim, 1e-4) << c.what;
    EXPECT_EQ(s.time_offset_samples, c.offset_samples) << c.what;
    EXPECT_EQ(s.current.gain, s.fader) << c.what;  // no fade-in
  }
}

TEST(MixerTopology, InstrumentRigGivesCueSendsAndMultiOutRoutes) {
  core::Track a = make_track("A");
  Json cue = {{"enabled", true}, {"level", 2.0}, {"pan", -3.0}, {"pre", false}};
  // Five enabled cues are offered and four are kept, with level 2.0 limited to 1.0 and pan -3.0 to
  // -1.0.
  a.extra["instrument_rig"] = {
      {"cueSends", Json::array({cue, cue, cue, cue, cue})},
      {"multiOut",
       {{"enabled", true}, {"activeBuses", Json::array({0, 2, "3"})}, {"busTrackIds", {{"2", "T"}, {"3", "T"}}}}}};
  core::Track silent = make_track("S");
  // Neither a disabled cue nor an entry that is not an object may take up a cue slot.
  silent.extra["instrument_rig"] = {{"cueSends", Json::array({{{"enabled", false}, {"level", 1.0}}, 5})}};
  const MixerBuild b = build_mixer_topology(std::vector<core::Track>{a, silent, make_track("T")}, 48000);
  const MixerTopology& m = *b.topology;
  const TrackStrip& s = m.rows[row_of(m, "A")];
  ASSERT_EQ(s.cue_send_count, 4U);
  EXPECT_EQ(s.cue_sends[0].level, 1.0F);
  EXPECT_EQ(s.cue_sends[0].pan, -1.0F);
  EXPECT_FALSE(s.cue_sends[0].pre_fader);
  // Of the active buses only 2 makes a route: 0 has no track in busTrackIds, and "3" is text, so
  // it is passed over although the map has a track for it.
  ASSERT_EQ(s.routes.size(), 1U);
  EXPECT_EQ(s.routes[0].port, 2U);
  EXPECT_EQ(s.routes[0].target, row_of(m, "T"));
  EXPECT_EQ(m.rows[row_of(m, "S")].cue_send_count, 0U);
  // The route from A lifts T to level 1, so that A is mixed before the strip it feeds.
  EXPECT_EQ(m.levels[row_of(m, "T")], 1U);
}

TEST(MixerTopology, EmptySessionIsTheMasterAlone) {
  // A sample rate of 0 must be harmless here too.
  const MixerBuild b = build_mixer_topology(std::vector<core::Track>{}, 0);
  ASSERT_EQ(b.topology->rows.size(), 1U);
  EXPECT_EQ(b.topology->rows[0].id, "__master__");
  EXPECT_EQ(b.topology->levels, (std::vector<std::uint16_t>{0}));
  // Nothing comes after the master, so it has no target row.
  EXPECT_EQ(b.topology->rows[0].output_target, kNoRow);
}

TEST(MixerTopology, SendsToEarlierRowsOrThemselvesAreDroppedAndBypassedSendsSilent) {
  core::Track a = make_track("A");
  a.native_sends = {{"A", 1.0, false, 0.0, false}, {"R", 0.8, true, 0.5, true}, {"gone", 1.0, false, 0.0, false}};
  core::Track b = make_track("B");
  b.native_sends = {{"A", 1.0, false, 0.0, false}};
  const MixerBuild build = build_mixer_topology(std::vector<core::Track>{a, b, make_track("R", "return")}, 48000);
  const MixerTopology& m = *build.topology;
  // Of A's three sends only the one to R survives: the first targets A itself and the last an
  // unknown id. R's send keeps its place with level 0 instead of 0.8.
  ASSERT_EQ(m.rows[0].sends.size(), 1U);
  EXPECT_EQ(m.rows[0].sends[0].level, 0.0F);
  EXPECT_TRUE(m.rows[0].sends[0].pre_fader);
  // B is row 1 and A row 0, so this send would run backward.
  EXPECT_TRUE(m.rows[1].sends.empty());
}

}  // namespace
}  // namespace kv::audio
