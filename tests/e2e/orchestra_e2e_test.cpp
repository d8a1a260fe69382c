// The orchestra judged from outside: SET_ORCH_DOC on an instrument track,
// seats placing a section's sound left, centre and far, the limits of the
// document's voice and section counts heard through protected voices and
// missing sections, the document without sections removing the orchestra,
// the four orchestras a session holds, and hostile values leaving the
// export finite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

class OrchestraE2E : public EngineTest {
  protected:
    static void doc(Client& ws, std::optional<int> sections, std::optional<int> voices) {
        Json frame = {{"action", "SET_ORCH_DOC"}, {"track_id", "O"}};
        if (sections) frame["sections"] = *sections;
        if (voices) frame["voices"] = *voices;
        ws.send_json(frame);
    }
    static void seat(Client& ws, int section, double azimuth, double distance, int standing = 0) {
        ws.send_json({{"action", "SET_ORCH_SEAT"}, {"track_id", "O"}, {"section", section}, {"azimuth", azimuth},
                      {"distance", distance}, {"gain", 1.0}, {"standing", standing}});
    }
  public:
    // One beat of playing with a note of `section`, then its note-off.
    std::optional<Wav> export_probe(Client& ws, std::uint32_t request_id, int section) {
        auto wav = export_playing(ws, 1.0, request_id, [&] { note_on(ws, section, 57); });
        ws.send_json({{"action", "ORCH_NOTE_OFF"}, {"track_id", "O"}, {"section", section}, {"note", 57}});
        return wav;
    }

  protected:
    static void note_on(Client& ws, int section, int note) {
        ws.send_json({{"action", "ORCH_NOTE_ON"}, {"track_id", "O"}, {"section", section}, {"note", note},
                      {"velocity", 100}});
    }
};

// The first frame whose sample on `channel` is not exactly 0; before a note
// the orchestra adds exact zeros.
std::size_t orchestra_first_sound(const Wav& w, int channel) {
    for (std::size_t k = 0; k < w.frames(); ++k) {
        if (w.samples[2 * k + static_cast<std::size_t>(channel)] != 0.0F) return k;
    }
    return w.frames();
}

double orchestra_rms(const Wav& w, int channel, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t k = from; k < to; ++k) {
        const double x = w.samples[2 * k + static_cast<std::size_t>(channel)];
        s += x * x;
    }
    return std::sqrt(s / static_cast<double>(to - from));
}

// Short exports with a probe note until the probe is heard on `channel`: the
// orchestra sounds before anything is measured.
void wait_for_orchestra(OrchestraE2E& t, Client& ws, int section, int channel, std::uint32_t& request) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto wav = t.export_probe(ws, ++request, section);
        if (wav && peak(*wav, channel, 0, wav->frames()) > 1e-3) return;
    }
    FAIL() << "the orchestra never sounded";
}

// SET_ORCH_DOC and ORCH_NOTE_ON back to back while an export plays: the
// note waits for the orchestra the document builds and sounds on it, for the
// track's first orchestra and for its replacement.
TEST_F(OrchestraE2E, NoteRightBehindTheDocumentSounds) {
    Client ws;
    claim_output(ws);
    add_track(ws, "O", "instrument");
    // The first orchestra of the process builds the shared tables, which
    // takes longer than the export lasts under the sanitizers: one on
    // another track builds them first (the export waits for it in the
    // connection's order).
    ws.send_json({{"action", "SET_ORCH_DOC"}, {"track_id", "W"}, {"sections", 1}, {"voices", 1}});
    std::uint32_t request = 300;
    for (int round = 0; round < 2; ++round) {
        const auto wav = export_playing(ws, 2.0, ++request, [&] {
            doc(ws, 1, 4);
            note_on(ws, 0, 57);
        });
        ASSERT_TRUE(wav.has_value());
        EXPECT_GT(std::max(peak(*wav, 0, 0, wav->frames()), peak(*wav, 1, 0, wav->frames())), 1e-3)
            << "round " << round << ": the note did not sound";
        ws.send_json({{"action", "ORCH_NOTE_OFF"}, {"track_id", "O"}, {"section", 0}, {"note", 57}});
    }
}

TEST_F(OrchestraE2E, SeatsPlaceTheSoundAndDistanceOneIsSixDecibelsQuieter) {
    Client ws;
    claim_output(ws);
    add_track(ws, "O", "instrument");
    doc(ws, 2, 16);
    seat(ws, 0, -1.0, 0.0);
    std::uint32_t probe = 100;
    wait_for_orchestra(*this, ws, 0, 0, probe);
    {
        SCOPED_TRACE("azimuth -1");
        const auto wav = export_playing(ws, 4.0, 11, [&] { note_on(ws, 0, 57); });
        ASSERT_TRUE(wav.has_value());
        ASSERT_TRUE(all_finite(*wav));
        EXPECT_GT(peak(*wav, 0, 0, wav->frames()), 1e-3);
        EXPECT_EQ(peak(*wav, 1, 0, wav->frames()), 0.0);
    }
    seat(ws, 0, 0.0, 0.0);
    {
        SCOPED_TRACE("azimuth 0");
        const auto wav = export_playing(ws, 4.0, 12, [&] { note_on(ws, 0, 57); });
        ASSERT_TRUE(wav.has_value());
        const std::size_t onset = orchestra_first_sound(*wav, 0);
        ASSERT_LT(onset + 24000, wav->frames()) << "no note in the export";
        EXPECT_EQ(orchestra_first_sound(*wav, 1), onset);
        EXPECT_NEAR(db_of(orchestra_rms(*wav, 0, onset, onset + 24000) / orchestra_rms(*wav, 1, onset, onset + 24000)), 0.0, 0.01);
    }
    // Two fresh voices play the same note: section 0 hard left and near,
    // section 1 hard right and far.
    doc(ws, 2, 16);
    seat(ws, 0, -1.0, 0.0);
    seat(ws, 1, 1.0, 1.0);
    {
        SCOPED_TRACE("distance 1");
        const auto wav = export_playing(ws, 4.0, 13, [&] {
            note_on(ws, 0, 57);
            note_on(ws, 1, 57);
        });
        ASSERT_TRUE(wav.has_value());
        const std::size_t left = orchestra_first_sound(*wav, 0);
        const std::size_t right = orchestra_first_sound(*wav, 1);
        ASSERT_LT(std::max(left, right) + 24000, wav->frames()) << "a note is missing";
        EXPECT_NEAR(db_of(orchestra_rms(*wav, 0, left, left + 24000) / orchestra_rms(*wav, 1, right, right + 24000)), 6.0206, 0.05);
    }
}

// Section 1 (hard right) holds a standing-3 voice, which is never stolen: a
// document asking for no voices gets one, so the note of section 0 (hard
// left) finds no voice. Sounding 128 voices of the six-slot layout costs
// about two blocks per block even in a release build, so the upper limit
// (500 voices give 128) is checked where the rack is built, not by ear.
TEST_F(OrchestraE2E, VoiceAndSectionCountsAreLimited) {
    Client ws;
    claim_output(ws);
    add_track(ws, "O", "instrument");
    std::uint32_t request = 20;
    doc(ws, 2, 0);
    seat(ws, 0, -1.0, 0.0);
    seat(ws, 1, 1.0, 0.0, 3);
    wait_for_orchestra(*this, ws, 1, 1, request);
    {
        SCOPED_TRACE("0 voices give 1");
        const auto wav = export_playing(ws, 4.0, ++request, [&] {
            note_on(ws, 1, 50);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            note_on(ws, 0, 57);
        });
        ASSERT_TRUE(wav.has_value());
        EXPECT_GT(peak(*wav, 1, 0, wav->frames()), 1e-3);
        EXPECT_EQ(peak(*wav, 0, 0, wav->frames()), 0.0);
    }
    // 30 sections give 24: section 23 has a seat and plays, section 24 has
    // neither.
    doc(ws, 30, 8);
    seat(ws, 23, -1.0, 0.0);
    seat(ws, 24, 1.0, 0.0);
    wait_for_orchestra(*this, ws, 23, 0, request);
    const auto wav = export_playing(ws, 4.0, ++request, [&] {
        note_on(ws, 23, 57);
        note_on(ws, 24, 57);
    });
    ASSERT_TRUE(wav.has_value());
    EXPECT_GT(peak(*wav, 0, 0, wav->frames()), 1e-3);
    EXPECT_EQ(peak(*wav, 1, 0, wav->frames()), 0.0);
}

TEST_F(OrchestraE2E, ADocumentWithoutSectionsRemovesTheOrchestra) {
    Client ws;
    claim_output(ws);
    add_track(ws, "O", "instrument");
    doc(ws, 1, 4);
    const auto before = export_playing(ws, 4.0, 41, [&] { note_on(ws, 0, 57); });
    ASSERT_TRUE(before.has_value());
    EXPECT_GT(peak(*before, 0, 0, before->frames()), 1e-3);
    doc(ws, std::nullopt, 4);
    const auto after = export_playing(ws, 4.0, 42, [&] { note_on(ws, 0, 57); });
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(peak(*after, 0, 0, after->frames()), 0.0);
    EXPECT_EQ(peak(*after, 1, 0, after->frames()), 0.0);
}

// Four tracks given an orchestra and removed keep their four places: a
// fifth track's document is turned away with a WARN naming it and the track
// stays silent, until a document without sections for a removed track frees
// a place.
TEST_F(OrchestraE2E, AFifthOrchestraIsTurnedAwayWithAWarnUntilAPlaceIsFreed) {
    using namespace std::chrono_literals;
    Client ws;
    claim_output(ws);
    const auto doc_for = [&](const std::string& track, bool sections) {
        Json frame = {{"action", "SET_ORCH_DOC"}, {"track_id", track}};
        if (sections) {
            frame["sections"] = 1;
            frame["voices"] = 4;
        }
        ws.send_json(frame);
    };
    for (int i = 1; i <= 4; ++i) {
        const std::string id = "held-" + std::to_string(i);
        add_track(ws, id, "instrument");
        doc_for(id, true);
        ws.send_json({{"action", "REMOVE_TRACK"}, {"track_id", id}});
        ASSERT_TRUE(ws.wait_event("TRACK_REMOVED").is_object());
    }
    add_track(ws, "fifth", "instrument");
    doc_for("fifth", true);
    EXPECT_TRUE(engine_->wait_for_line("SET_ORCH_DOC: no orchestra for track fifth:", 60s))
        << "the fifth orchestra was turned away without a word";
    std::uint32_t request = 60;
    const auto fifth_peak = [&] {
        const auto wav = export_playing(ws, 2.0, ++request, [&] {
            ws.send_json({{"action", "ORCH_NOTE_ON"}, {"track_id", "fifth"}, {"section", 0}, {"note", 57},
                          {"velocity", 100}});
        });
        ws.send_json({{"action", "ORCH_NOTE_OFF"}, {"track_id", "fifth"}, {"section", 0}, {"note", 57}});
        EXPECT_TRUE(wav.has_value());
        return wav ? std::max(peak(*wav, 0, 0, wav->frames()), peak(*wav, 1, 0, wav->frames())) : 0.0;
    };
    EXPECT_EQ(fifth_peak(), 0.0) << "a fifth orchestra plays";
    doc_for("held-2", false);
    doc_for("fifth", true);
    // The document is waited for in the connection's order; a few tries
    // only for a machine too slow to build it within the export.
    double heard = 0.0;
    for (int attempt = 0; attempt < 5 && heard <= 1e-3; ++attempt) heard = fifth_peak();
    EXPECT_GT(heard, 1e-3) << "the freed place was not given to the fifth orchestra";
}

TEST_F(OrchestraE2E, HostileValuesLeaveTheExportFinite) {
    Client ws;
    claim_output(ws);
    add_track(ws, "O", "instrument");
    doc(ws, 2, 16);
    ws.send(R"({"action":"SET_ORCH_SECTION","track_id":"O","section":0,"params":[1e39,-1e39,1e39,-1e39]})");
    ws.send(R"({"action":"SET_ORCH_SEAT","track_id":"O","section":0,"azimuth":1e39,"distance":-1e39,"gain":1e39})");
    ws.send(R"({"action":"SET_ORCH_EXPRESSION","track_id":"O","section":0,"bend":1e39,"slide":-1e39,"pressure":1e39})");
    ws.send(R"({"action":"SET_ORCH_PARAM","track_id":"O","section":0,"id":1033,"value":1e39})");
    ws.send(R"({"action":"SET_ORCH_PARAM","track_id":"O","section":0,"id":5000,"value":1})");
    const auto wav = export_playing(ws, 4.0, 51, [&] {
        note_on(ws, 7, 57);   // no such section
        note_on(ws, 0, 200);  // not a MIDI note
        for (int n = 0; n < 8; ++n) note_on(ws, n % 2, 40 + n);
    });
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    EXPECT_GT(peak(*wav, 0, 0, wav->frames()), 1e-3);
}

}  // namespace
}  // namespace kv::e2e
