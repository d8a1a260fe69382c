// The live MIDI input worker's cost per note-on: four targets, each with a
// rule list and an expression map, playing the built-in synth. Alone, and
// while the clip-schedule job rebuilds 64 clips whose arpeggiators make
// 65,536 notes in all, over and over. Reported as the median and the 99.9th
// percentile of single calls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "audio/engine/audio_command.hpp"
#include "core/channel/broadcast.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "server/context/app_state.hpp"
#include "server/jobs/clip_schedule_job.hpp"
#include "server/midi/midi_input.hpp"
#include "server/midi/midi_io.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Holds the server state together with the receiving ends of its command and event channels. No
// engine or client runs in this benchmark, so whatever a MIDI message puts into those channels
// stays there until drain() discards it.
struct Rig {
    kv::server::AssembledState assembled;
    kv::audio::AudioCommandReceivers rx;
    kv::core::BroadcastReceiver<kv::server::EventText> events;
    kv::server::AppState& app() { return assembled.app; }
    void drain() {
        while (rx.general.try_recv()) {
        }
        while (rx.priority.try_recv()) {
        }
        while (events.try_recv()) {
        }
    }
};

std::unique_ptr<Rig> make_rig() {
    auto [event_tx, event_rx] = kv::core::broadcast_channel<kv::server::EventText>(1 << 16);
    auto channels = kv::audio::new_audio_command_channels();
    // The observer is given the refused_commands member of the same senders that the server state
    // gets a copy of below. The senders are copied and not moved, so channels stays usable until
    // its receivers are moved into the rig.
    auto observer = kv::core::new_observer_state({}, channels.senders.refused_commands);
    kv::server::ServerInputs inputs{
        .engine_state = kv::core::new_session_state(),
        .event_tx = std::move(event_tx),
        .commands = std::make_shared<kv::audio::AudioCommandSenders>(channels.senders),
        .observer = std::move(observer),
        .shutdown_notifier = std::make_shared<kv::core::ShutdownSignal>(),
    };
    auto rig = std::unique_ptr<Rig>(new Rig{kv::server::assemble_app_state(std::move(inputs), {}),
                                            std::move(channels.receivers), std::move(event_rx)});
    auto& st = rig->app().engine_state->state;
    // The ids t0 to t3 are the ones the live-input targets name further down. The arpeggiator
    // track is separate and is not a target, so the played notes and the rebuilt clips concern
    // different tracks.
    for (int i = 0; i < 4; ++i) {
        kv::core::Track t;
        t.id = "t" + std::to_string(i);
        t.kind = "instrument";
        t.instrument_preset = "synth";
        t.midi_velocity_scale = 1.0;
        st.tracks.push_back(t);
    }
    // 64 clips of 256 beats, one held note each: a 1/16 arpeggio makes 1,024
    // notes per clip.
    kv::core::Track arp;
    arp.id = "arp";
    arp.kind = "instrument";
    arp.instrument_preset = "synth";
    arp.extra["midi_inserts"] =
        nlohmann::json::parse(R"([{"type":"arpeggiator","enabled":true,"params":{"division":"1/16"}}])");
    st.tracks.push_back(arp);
    for (int c = 0; c < 64; ++c) {
        kv::core::Clip clip;
        clip.id = "c" + std::to_string(c);
        clip.track_id = "arp";
        clip.kind = "midi";
        // Clips lie end to end, and the note's start is written on the same timeline as the
        // clip's, not relative to it: clip 3 and its note both start at beat 768.
        clip.start_beats = 256.0 * c;
        clip.length_beats = 256.0;
        clip.midi_notes.push_back({.id = "n", .start_beats = 256.0 * c, .length_beats = 256.0, .note = 60,
                                   .velocity = 100});
        st.clips.push_back(clip);
    }
    // Adding 0 leaves the first data byte as it was, so that rule costs work without moving the
    // note.
    const auto rules = nlohmann::json::parse(R"([
        {"enabled":true,"actions":[{"op":"addData1","value":0}]},
        {"enabled":true,"actions":[{"op":"scaleData2","value":0.9}]}])");
    // Both keyswitches, 24 and 25, lie below the played range of 48 to 72, so no timed note-on is
    // itself a keyswitch.
    const auto map = nlohmann::json::parse(R"({"articulations":[
        {"id":"arco","trigger":{"kind":"keyswitch","note":24}},
        {"id":"pizz","trigger":{"kind":"keyswitch","note":25},"transpose":12,"velocityScale":0.5}]})");
    kv::core::LiveInputRequest request;
    for (int i = 0; i < 4; ++i) request.targets.push_back({"t" + std::to_string(i), "", rules, map});
    request.engine_routes = true;
    kv::server::set_live_input(rig->app(), std::move(request));
    return rig;
}

void BM_LiveNoteOn(benchmark::State& state) {
    auto rig = make_rig();
    const bool rebuilding = state.range(0) != 0;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> rebuilds{0};
    std::thread job;
    if (rebuilding) {
        // The thread uses rig, stop and rebuilds by reference, so it has to be joined before this
        // function leaves their scope. It rebuilds without a pause, to overlap as many note-ons as
        // it can.
        job = std::thread([&] {
            while (!stop.load()) {
                kv::server::rebuild_clip_schedules(rig->app());
                rebuilds.fetch_add(1);
            }
        });
    }
    kv::server::MidiInputPortState port;
    port.name = "Keys:Out";
    std::vector<double> micros;
    // Room for 1,048,576 samples against 20,000 iterations, so push_back does not reallocate
    // during the run.
    micros.reserve(1 << 20);
    std::uint8_t note = 48;
    for (auto _ : state) {
        const kv::server::MidiInputMessage on{0.0, 1, 0x90, note, 100};
        const auto t0 = Clock::now();
        kv::server::handle_midi_input(rig->app(), port, on);
        const auto t1 = Clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        state.PauseTiming();
        // The matching note-off and the drain run after t1 and with the timer paused. Each note is
        // thus released before the next one starts, and the channels do not fill up over the run.
        kv::server::handle_midi_input(rig->app(), port, {0.0, 1, 0x80, note, 0});
        note = static_cast<std::uint8_t>(note == 72 ? 48 : note + 1);
        rig->drain();
        state.ResumeTiming();
    }
    stop = true;
    if (job.joinable()) job.join();
    std::ranges::sort(micros);
    if (!micros.empty()) {
        state.counters["median_us"] = micros[micros.size() / 2];
        // With 20,000 samples the index is 20000 * 999 / 1000 = 19980, which leaves 19 slower
        // calls above it.
        state.counters["p999_us"] = micros[std::min(micros.size() - 1, micros.size() * 999 / 1000)];
        state.counters["max_us"] = micros.back();
    }
    state.counters["rebuilds"] = static_cast<double>(rebuilds.load());
}
BENCHMARK(BM_LiveNoteOn)->Arg(0)->Arg(1)->ArgNames({"rebuilding"})->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
