// One automation tick over a fake command channel: 64 tracks with gain, pan
// and mute lanes of 10,000 points each and 256 master-effect lanes, with the
// playhead moving every tick so every value is sent. And the full SNAPSHOT
// text that REORDER_SCENE and each session setting send: 64 tracks, 2,000
// clips, 200 scenes and 2,000 session clips.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/fxparams/legacy_names.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_json.hpp"
#include "core/session/session_state.hpp"
#include "server/automation/automation_playback.hpp"
#include "server/dispatch/session_clip_records.hpp"

namespace {

using kv::audio::AutomationLane;
using kv::audio::AutomationTargetKind;

// Both benchmarks start from this state. Lanes, clips and session clips below name their tracks
// with the same strings, track-0 to track-63, so a change to the count or the pattern here has to
// be made there too.
kv::server::AppState bench_app() {
    kv::server::AppState app{};
    app.engine_state = std::make_shared<kv::core::SessionState>();
    app.observer = kv::core::new_observer_state();
    for (int i = 0; i < 64; ++i) {
        kv::core::Track t;
        t.id = "track-" + std::to_string(i);
        t.kind = "audio";
        t.fader = 0.8;
        app.engine_state->state.tracks.push_back(t);
    }
    return app;
}

AutomationLane ramp(AutomationTargetKind kind, std::string track, std::string param, double lo, double hi) {
    AutomationLane l;
    l.target.kind = kind;
    l.target.track_id = std::move(track);
    l.target.param = std::move(param);
    for (int p = 0; p < 10000; ++p) {
        const double v = p % 2 == 0 ? lo : hi;
        l.points.push_back({static_cast<double>(p), v, p % 3 == 0 ? std::optional<double>(0.3) : std::nullopt});
    }
    return l;
}

void BM_AutomationTick(benchmark::State& state) {
    kv::server::AppState app = bench_app();
    auto lanes = std::make_shared<std::vector<AutomationLane>>();
    for (int i = 0; i < 64; ++i) {
        const std::string id = "track-" + std::to_string(i);
        lanes->push_back(ramp(AutomationTargetKind::TrackGain, id, {}, -24.0, 0.0));
        lanes->push_back(ramp(AutomationTargetKind::TrackPan, id, {}, -1.0, 1.0));
        lanes->push_back(ramp(AutomationTargetKind::TrackMute, id, {}, 0.0, 1.0));
    }
    const auto names = kv::core::legacy_name_table();
    // The track lanes make 64 * 3 = 192, and these bring the total to 448. Names are taken by
    // index without a check, so the table must hold at least 256 entries.
    for (std::size_t i = 0; i < 256; ++i) {
        lanes->push_back(ramp(AutomationTargetKind::MasterFx, {}, std::string(names[i].camel_name), 0.0, 1.0));
    }
    app.automation_lanes->value = lanes;
    std::size_t sent = 0;
    // This sink only counts and reports success, so a tick is timed without a real command channel
    // behind it. It holds sent by reference, so sent must outlive env.
    kv::server::AutomationEnv env{[&sent](kv::audio::AudioCommand&) {
                                      ++sent;
                                      return true;
                                  },
                                  [](const kv::core::EngineState&, std::string_view) { return false; }};
    kv::server::AutomationPlayback pb = kv::server::start_automation_playback(app);
    app.observer->playing_flag.store(1);
    double beat = 0.0;
    for (auto _ : state) {
        // About 32 ticks fall in each one-beat segment: tick 31 is at 0.98 and tick 32 at 1.01,
        // already in the next one.
        beat += 0.0317;  // every lane moves every tick
        kv::core::TransportBlock b{};
        b.position_beats = beat;
        b.playing = 1;
        app.observer->transport.write(b);
        benchmark::DoNotOptimize(kv::server::automation_tick(pb, app, env));
    }
    state.counters["commands_per_tick"] = benchmark::Counter(static_cast<double>(sent) /
                                                             static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AutomationTick)->Unit(benchmark::kMicrosecond);

void BM_SessionSnapshot(benchmark::State& state) {
    kv::server::AppState app = bench_app();
    auto& st = app.engine_state->state;
    // Clips go to the tracks in turn, so two neighbours on one track start 64 * 4 = 256 beats
    // apart and do not overlap.
    for (int i = 0; i < 2000; ++i) {
        kv::core::Clip c;
        c.id = "clip-" + std::to_string(i);
        c.track_id = "track-" + std::to_string(i % 64);
        c.start_beats = i * 4.0;
        c.length_beats = 4.0;
        c.name = "Clip " + std::to_string(i);
        c.kind = "audio";
        c.gain = 1.0;
        c.asset_hash = "asset-" + std::to_string(i % 50);
        c.source = "desktop";
        st.clips.push_back(c);
    }
    for (int i = 0; i < 200; ++i) {
        st.scenes.push_back({{"id", "scene-" + std::to_string(i)}, {"index", i}, {"name", "Scene"}, {"color", nullptr}});
    }
    for (int i = 0; i < 2000; ++i) {
        // Scene and track cycle at different lengths, and the pair first repeats after 1,600
        // records: number 1600 has scene-0 and track-0, as number 0 does.
        st.session_clips.push_back(kv::server::build_session_clip(
            {{"clip_id", "sc-" + std::to_string(i)},
             {"scene_id", "scene-" + std::to_string(i % 200)},
             {"track_id", "track-" + std::to_string(i % 64)},
             {"asset_hash", "asset-1"}}));
    }
    for (auto _ : state) {
        std::string text;
        {
            // The lock is part of the measured time, but no other thread here competes for it. It
            // ends with the inner block, while text lives on to the end of the iteration.
            std::lock_guard lock(app.engine_state->mutex);
            text = kv::core::write_snapshot_text(st, app.hosting);
        }
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_SessionSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
