// parse_engine_action on typical frames, beside nlohmann::json::parse of the
// same text: a live MIDI note, ADD_CLIP with 200 notes, and a 1 MB document.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "server/wire/engine_action.hpp"

namespace {

std::string midi_note_frame() {
    return R"({"action":"MIDI_NOTE_ON","track_id":"track-1","note":60,"velocity":100,"channel":0})";
}

// Note numbers run from 36 to 83 and velocities from 64 to 123, so each stays within MIDI's 0 to
// 127. std::to_string writes a double with six decimals: note 1 starts at "0.250000".
std::string add_clip_frame() {
    std::string s =
        R"({"action":"ADD_CLIP","track_id":"track-1","start_beats":16,"length_beats":32,"name":"Verse keys",)"
        R"("clip_id":"clip-42","kind":"midi","gain":1.0,"midi_notes":[)";
    for (int i = 0; i < 200; ++i) {
        // The comma goes before every note but the first, since JSON allows none after the last
        // element.
        if (i > 0) s += ',';
        s += R"({"id":"note-)" + std::to_string(i) + R"(","start_beats":)" + std::to_string(i * 0.25) +
             R"(,"length_beats":0.25,"note":)" + std::to_string(36 + i % 48) + R"(,"velocity":)" +
             std::to_string(64 + i % 60) + R"(,"channel":0,"pitch_offset":0.0,"muted":false})";
    }
    s += "]}";
    return s;
}

// A score-layout document of about 1 MB: objects, arrays, numbers, text.
std::string raw_document_frame() {
    std::string s = R"({"action":"SET_SCORE_LAYOUT","layout":{"pages":[)";
    int i = 0;
    // Size is tested before a page is added, so the text ends slightly above 1,048,576 bytes,
    // always on a whole page.
    while (s.size() < (1u << 20)) {
        if (i > 0) s += ',';
        s += R"({"page":)" + std::to_string(i) + R"(,"title":"Page \u00e9 )" + std::to_string(i) +
             R"(","systems":[{"y":12.5,"staves":[1,2,3,4],"visible":true},{"y":-3e2,"staves":[],"note":null}],)"
             R"("margins":{"top":10,"bottom":10.25,"left":-0,"right":18446744073709551615}})";
        ++i;
    }
    s += "]}}";
    return s;
}

// The caller builds the text once, outside the timed loop. The result lives inside it, so freeing
// it is timed too.
void run_engine(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto r = kv::server::parse_engine_action(text);
        // A rejected frame marks the run as failed, so an early exit from parsing can't pass for a
        // fast time.
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// No result check is needed here: this parse call throws on malformed text.
void run_nlohmann(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Both parsers of a pair get their text from the same builder, so they read identical bytes.
void BM_ParseEngineAction_MidiNote(benchmark::State& s) { run_engine(s, midi_note_frame()); }
void BM_NlohmannParse_MidiNote(benchmark::State& s) { run_nlohmann(s, midi_note_frame()); }
void BM_ParseEngineAction_AddClip200Notes(benchmark::State& s) { run_engine(s, add_clip_frame()); }
void BM_NlohmannParse_AddClip200Notes(benchmark::State& s) { run_nlohmann(s, add_clip_frame()); }
void BM_ParseEngineAction_RawDocument1MB(benchmark::State& s) { run_engine(s, raw_document_frame()); }
void BM_NlohmannParse_RawDocument1MB(benchmark::State& s) { run_nlohmann(s, raw_document_frame()); }

BENCHMARK(BM_ParseEngineAction_MidiNote);
BENCHMARK(BM_NlohmannParse_MidiNote);
BENCHMARK(BM_ParseEngineAction_AddClip200Notes);
BENCHMARK(BM_NlohmannParse_AddClip200Notes);
BENCHMARK(BM_ParseEngineAction_RawDocument1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse_RawDocument1MB)->Unit(benchmark::kMillisecond);

}  // namespace
