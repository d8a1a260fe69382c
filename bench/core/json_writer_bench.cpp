// The event writer on a snapshot-sized value: 1,000 tracks of about twenty
// keys each (floats, flags, sends, plug-ins with parameters) and 4,000
// clips, a quarter of them MIDI with notes.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/util/json_writer.hpp"

namespace {

using nlohmann::json;

// Builds one fixed JSON tree and serialises it in three ways: into a new string per pass, into a
// string kept between passes, and through the library's own dump. The tree depends only on loop
// indices, so the benchmarks, which each build their own before the timed loop, write equal
// values. Strings, integers, floats, booleans, null, arrays and nested objects all occur, so the
// time reflects a mix of value kinds.
json snapshot_value() {
    json tracks = json::array();
    for (int t = 0; t < 1000; ++t) {
        const std::string id = "track-" + std::to_string(t);
        json plugins = json::array();
        for (int p = 0; p < 2; ++p) {
            json params = json::array();
            for (int k = 0; k < 6; ++k) {
                // Values derived from both indices give floats with varying digits: t = 10, k = 2
                // yields about 0.2 + 0.371 = 0.571. Two plug-ins of six parameters per track make
                // 12,000 of these objects.
                params.push_back({{"id", k}, {"name", "Param " + std::to_string(k)}, {"value", 0.1 * k + 0.0371 * t},
                                  {"min", 0.0}, {"max", 1.0}});
            }
            plugins.push_back({{"id", "com.example.plugin" + std::to_string(p)},
                               {"instance_id", id + "-fx" + std::to_string(p)},
                               {"name", p ? "Comp" : "EQ"},
                               {"format", "CLAP"},
                               {"bypassed", false},
                               {"params", params}});
        }
        // nlohmann reads a brace list as an object when each element is a two-element list led by
        // a string, and as an array otherwise. So the track and each send become objects, while
        // fxOrder and the outer list of sends become arrays; adding or dropping a brace pair can
        // change the shape and still compile.
        tracks.push_back({
            {"id", id},
            {"name", "Track " + std::to_string(t) + " — vocals"},
            {"kind", t % 4 == 0 ? "midi" : "audio"},
            {"index", t},
            {"color", "#33aa66"},
            {"fader", 0.7943282347242815 - t * 1e-4},
            {"volume_db", -2.0 + t * 0.013},
            {"pan", (t % 7 - 3) / 3.0},
            {"mute", t % 5 == 0},
            {"solo", false},
            {"armed", t % 11 == 0},
            {"monitor", "auto"},
            {"input", "in-1"},
            {"output", "master"},
            {"height", 64},
            {"frozen", false},
            {"midi_channel", t % 16},
            {"instrument", nullptr},
            {"fxOrder", {"eq", "comp", "delay", "reverb"}},
            {"sends",
             {{{"target", "bus-a"}, {"level", 0.5}, {"pre_fader", false}, {"pan", 0.0}, {"bypassed", false}},
              {{"target", "bus-b"}, {"level", 0.25}, {"pre_fader", true}, {"pan", -0.5}, {"bypassed", false}}}},
            {"plugins", plugins},
        });
    }
    json clips = json::array();
    for (int c = 0; c < 4000; ++c) {
        // Track numbers repeat every 1000 clips, and since 1000 is a multiple of 4, MIDI clips
        // land on MIDI tracks: clip 2004 goes to track-4. Starts are 4.0 apart and lengths 3.75,
        // so clips do not overlap.
        json clip = {
            {"id", "clip-" + std::to_string(c)},
            {"track_id", "track-" + std::to_string(c % 1000)},
            {"start", c * 4.0 + 0.125},
            {"length", 3.75},
            {"kind", c % 4 == 0 ? "midi" : "audio"},
            {"gain", 1.0},
            {"fade_in", 0.01},
            {"fade_out", 0.02},
            {"asset", "assets/take-" + std::to_string(c) + ".wav"},
        };
        if (c % 4 == 0) {
            json notes = json::array();
            // Sixteen notes on each of 1,000 clips add 16,000 small objects, with velocities from
            // 0.75 to about 0.90.
            for (int n = 0; n < 16; ++n) {
                notes.push_back({{"id", "n" + std::to_string(n)},
                                 {"note", 48 + n},
                                 {"start", n * 0.25},
                                 {"length", 0.2},
                                 {"velocity", 0.75 + n * 0.01},
                                 {"channel", 0},
                                 {"muted", false}});
            }
            clip["notes"] = notes;
        }
        // Moved so that the notes are not copied once more.
        clips.push_back(std::move(clip));
    }
    return {{"event", "SNAPSHOT"},
            {"state",
             {{"tracks", tracks},
              {"clips", clips},
              {"transport", {{"bpm", 120.0}, {"status", "stopped"}, {"position_beats", 0.0}}}}}};
}

void BM_WriteJsonSnapshot(benchmark::State& state) {
    const json value = snapshot_value();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The string is created and freed inside the loop, so its allocation and growth count
        // towards the time.
        std::string text = kv::core::write_json(value);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    // Each pass writes the same value, so the last length times the iterations is the total
    // written.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteJsonSnapshot)->Unit(benchmark::kMillisecond);

// The same into a reused buffer, as a pump that keeps its string would.
void BM_AppendJsonSnapshotReusedBuffer(benchmark::State& state) {
    const json value = snapshot_value();
    std::string text;
    for (auto _ : state) {
        // append_json adds at the end, so without this the text would grow by a snapshot per pass
        // and the byte total below, taken from the final size, would no longer hold. The capacity
        // is normally kept, which spares later passes the growth.
        text.clear();
        kv::core::append_json(text, value);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendJsonSnapshotReusedBuffer)->Unit(benchmark::kMillisecond);

// nlohmann's own dump of the same value, for scale.
void BM_NlohmannDumpSnapshot(benchmark::State& state) {
    const json value = snapshot_value();
    for (auto _ : state) {
        // Called without arguments, dump() writes compact text with no indentation. No byte rate
        // is reported here, so compare by time per iteration.
        std::string text = value.dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_NlohmannDumpSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
