// The whole-session snapshot of a large project: 500 tracks, 20,000 clips,
// 200,000 notes: the value tree, the tree and its text, the text written
// straight from the state, and the copy of the state taken under the lock.
#include <benchmark/benchmark.h>

#include <string>

#include "core/session/session_json.hpp"
#include "core/session/session_state.hpp"
#include "core/util/json_writer.hpp"

#include "note_clips_fixture.hpp"

namespace {

using kv::core::Clip;
using kv::core::EngineState;
using kv::core::MidiNote;
using kv::core::PluginInstance;
using kv::core::PluginParam;
using kv::core::Track;

EngineState large_session() {
    EngineState s = kv::core::initial_engine_state();
    s.transport.bpm = 120.0;
    for (int t = 0; t < 500; ++t) {
        Track track;
        track.id = "track-" + std::to_string(t);
        track.name = "Track " + std::to_string(t);
        track.kind = t % 2 ? "midi" : "audio";
        track.color = "#336699";
        track.fader = 0.8;
        track.index = static_cast<std::uint64_t>(t);
        PluginInstance p{.id = "com.example.eq",
                         .name = "EQ",
                         .vendor = "Example",
                         .format = "CLAP",
                         .instance_id = "inst-" + std::to_string(t),
                         .path = "/plugins/eq.clap"};
        for (std::uint32_t i = 0; i < 8; ++i) {
            p.params.push_back(PluginParam{.id = i, .name = "Param", .value = 0.5, .max = 1.0});
        }
        track.plugins.push_back(p);
        track.extra["role"] = "lead";
        s.tracks.push_back(std::move(track));
    }
    kv::bench::add_note_clips(s, 20000, 500);
    return s;
}

// A few long clips, as a live performance or an imported score leaves them:
// 10 clips of 20,000 notes each.
EngineState long_clips_session() {
    EngineState s = kv::core::initial_engine_state();
    s.transport.bpm = 120.0;
    for (int c = 0; c < 10; ++c) {
        Clip clip;
        clip.id = "clip-" + std::to_string(c);
        clip.track_id = "track-" + std::to_string(c);
        clip.length_beats = 5000.0;
        clip.name = "Take";
        clip.kind = "midi";
        clip.gain = 1.0;
        clip.source = "user";
        for (int n = 0; n < 20000; ++n) {
            clip.midi_notes.push_back(MidiNote{.id = "note-" + std::to_string(n),
                                               .start_beats = n * 0.25,
                                               .length_beats = 0.25,
                                               .note = static_cast<std::uint8_t>(36 + n % 60),
                                               .velocity = 100});
        }
        s.clips.push_back(std::move(clip));
    }
    return s;
}

const EngineState& session() {
    static const EngineState s = large_session();
    return s;
}

void BM_SnapshotValue(benchmark::State& state) {
    const EngineState& s = session();
    for (auto _ : state) {
        auto v = kv::core::build_snapshot_json(s);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_SnapshotValue)->Unit(benchmark::kMillisecond);

void BM_SnapshotValueAndText(benchmark::State& state) {
    const EngineState& s = session();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = kv::core::write_json(kv::core::build_snapshot_json(s));
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotValueAndText)->Unit(benchmark::kMillisecond);

// The text written straight from the state, as a sender does from its copy
// once the lock is released.
void BM_SnapshotText(benchmark::State& state) {
    const EngineState& s = session();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = kv::core::write_snapshot_text(s);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotText)->Unit(benchmark::kMillisecond);

// What a sender holds the session lock for: the copy of the whole state.
void BM_SnapshotStateCopy(benchmark::State& state) {
    const EngineState& s = session();
    for (auto _ : state) {
        EngineState copy = s;
        benchmark::DoNotOptimize(copy.clips.data());
    }
}
BENCHMARK(BM_SnapshotStateCopy)->Unit(benchmark::kMillisecond);

// The long clips: the text a sender writes, and the copy it holds the lock for.
void BM_LongClipsText(benchmark::State& state) {
    static const EngineState s = long_clips_session();
    for (auto _ : state) {
        const std::string text = kv::core::write_snapshot_text(s);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_LongClipsText)->Unit(benchmark::kMillisecond);

void BM_LongClipsStateCopy(benchmark::State& state) {
    static const EngineState s = long_clips_session();
    for (auto _ : state) {
        EngineState copy = s;
        benchmark::DoNotOptimize(copy.clips.data());
    }
}
BENCHMARK(BM_LongClipsStateCopy)->Unit(benchmark::kMillisecond);

// The same into a buffer kept between iterations: the writer's own cost,
// without the first touch of fresh pages (which a virtual machine can make
// dominate: ~30 MB of new memory may cost more than writing it).
void BM_SnapshotTextReusedBuffer(benchmark::State& state) {
    const EngineState& s = session();
    std::string buffer;
    for (auto _ : state) {
        buffer.clear();
        kv::core::append_snapshot_text(buffer, s);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["bytes"] = static_cast<double>(buffer.size());
}
BENCHMARK(BM_SnapshotTextReusedBuffer)->Unit(benchmark::kMillisecond);

}  // namespace
