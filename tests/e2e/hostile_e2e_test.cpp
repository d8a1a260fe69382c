// What a hostile front end once got out of the engine: an export cut by
// device changes answered only a minute later, memory that stayed with the
// allocator after bursts of large frames and huge note lists, a new client
// left without its snapshot while lagged clients were resynchronised, and
// log lines forged by the text of a hash or a path.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HostileE2E : public EngineTest {
  protected:
    // VmRSS of the engine in kB; -1 when it cannot be read.
    [[nodiscard]] std::int64_t resident_kb() const {
        std::ifstream in("/proc/" + std::to_string(engine_->pid()) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
        }
        return -1;
    }

    // Whether the session reports its stream at `rate` within a minute.
    static bool stream_reaches_rate(Client& ws, int rate) {
        for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
            ws.send_json({{"action", "REQUEST_SNAPSHOT"}});
            const Json snap = ws.wait_event("SNAPSHOT", 60s);
            if (!snap.is_object()) return false;
            const Json& st = snap.contains("state") ? snap["state"] : snap;
            if (st.value("sample_rate", 0) == rate) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
};

// Export answered or cut, as a client may see it: DONE, or FAILED with
// "cancelled" (any other failure is a fault).
bool is_answer(const Json& e, std::uint32_t request_id) {
    const std::string name = e.value("event", "");
    return (name == "EXPORT_DONE" || name == "EXPORT_FAILED") && e.value("request_id", 0U) == request_id;
}

// A MIDI track "notes-<i>" with one clip of 20,000 notes (megabytes of
// snapshot text); true once its CLIP_ADDED came.
bool add_huge_note_clip(Client& ws, int i) {
    const std::string id = "notes-" + std::to_string(i);
    add_track(ws, id, "midi");
    Json notes = Json::array();
    for (int n = 0; n < 20000; ++n) {
        notes.push_back({{"id", "n" + std::to_string(n)},
                         {"start_beats", n * 0.01},
                         {"length_beats", 0.5},
                         {"note", 36 + n % 60},
                         {"velocity", 90},
                         {"channel", 0}});
    }
    ws.send_json({{"action", "ADD_CLIP"},
                  {"track_id", id},
                  {"clip_id", "clip-" + id},
                  {"name", id},
                  {"kind", "midi"},
                  {"start_beats", 0.0},
                  {"length_beats", 200.0},
                  {"midi_notes", notes}});
    return ws.wait([&](const Json& e) {
                 return e.value("event", "") == "CLIP_ADDED" && e["clip"].value("id", "") == "clip-" + id;
             },
                   60s)
        .is_object();
}

// A short export meets a rate, a buffer-size and a device change arriving
// together, and a PLAY and STOP from another client, at three moments: right
// behind the request (the render waits for the new stream at its fence),
// once the render has started, and while it plays. Each is answered within
// seconds, never after the long wait for a take that no cut render makes.
TEST_F(HostileE2E, AnExportMetByDeviceChangesAndTransportIsAnsweredAtOnce) {
    Client a;
    Client b;
    claim_output(a);
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const auto request_id = static_cast<std::uint32_t>(500 + run);
        a.send_json({{"action", "EXPORT_MIX"},
                     {"path", (root_ / ("cut-" + std::to_string(run) + ".wav")).string()},
                     {"start_beats", 0.0},
                     {"end_beats", 2.0},
                     {"bit_depth", 32},
                     {"request_id", request_id}});
        // Transport commands of the run before may still be on their way
        // and cut this export before the changes do: also an answer.
        std::vector<Json> seen;
        if (run % 3 == 1) {
            ASSERT_TRUE(engine_->wait_for_line("EXPORT_MIX #" + std::to_string(request_id), 60s));
        } else if (run % 3 == 2) {
            // Playing, or already over: both leave a valid moment to cut.
            seen.push_back(a.wait(
                [&](const Json& e) {
                    return is_answer(e, request_id) ||
                           (e.value("event", "") == "PLAYHEAD" && e.value("playing", false) &&
                            e.value("position_secs", 0.0) > 0.0);
                },
                30s, &seen));
        }
        const bool odd = run % 2 == 1;
        a.send_json({{"action", "SET_SAMPLE_RATE"}, {"sample_rate", odd ? 44100 : 48000}});
        a.send_json({{"action", "SET_BUFFER_SIZE"}, {"buffer_size", odd ? 256 : 512}});
        a.send_json({{"action", "SET_AUDIO_DEVICE"}, {"device_id", ""}});
        b.send_json({{"action", "PLAY"}});
        b.send_json({{"action", "STOP"}});
        const auto sent = Clock::now();
        Json answer;
        for (const Json& e : seen) {
            if (is_answer(e, request_id)) answer = e;
        }
        if (!answer.is_object()) answer = a.wait([&](const Json& e) { return is_answer(e, request_id); }, 60s);
        ASSERT_TRUE(answer.is_object()) << "export " << request_id << " unanswered after "
                                        << std::chrono::duration<double>(Clock::now() - sent).count() << " s";
        if (answer["event"] == "EXPORT_FAILED") {
            EXPECT_EQ(answer.value("message", ""), "cancelled");
        }
    }
    // And the engine still renders: an export left alone completes. It is
    // sent once the session reports the stream at 48 kHz; an export sent
    // right behind a stream change is the next test's matter.
    a.send_json({{"action", "SET_SAMPLE_RATE"}, {"sample_rate", 48000}});
    ASSERT_TRUE(stream_reaches_rate(a, 48000)) << "the stream never came back at 48 kHz";
    const auto wav = export_mix(a, 0.0, 1.0, 600);
    ASSERT_TRUE(wav.has_value());
    EXPECT_TRUE(all_finite(*wav));
}

// An export sent right behind a change that rebuilds the stream waits for
// the new stream and comes out whole at its rate. The recorder opens the
// take while the old stream still runs: the rate change from 44.1 kHz must
// never give 48 kHz frames written and reported done as 44.1 kHz audio.
TEST_F(HostileE2E, AnExportRightBehindAStreamChangeComesOutAtTheNewStreamsRate) {
    Client a;
    claim_output(a);
    struct Case {
        const char* what;
        Json before;  // a change the stream is brought to first, or null
        Json change;  // sent right before the export
    };
    const Case cases[] = {
        {"rate 44.1 -> 48 kHz", {{"action", "SET_SAMPLE_RATE"}, {"sample_rate", 44100}},
         {{"action", "SET_SAMPLE_RATE"}, {"sample_rate", 48000}}},
        {"buffer size", nullptr, {{"action", "SET_BUFFER_SIZE"}, {"buffer_size", 256}}},
        {"device", nullptr, {{"action", "SET_AUDIO_DEVICE"}, {"device_id", ""}}},
    };
    std::uint32_t request = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before.is_object()) {
            a.send_json(c.before);
            ASSERT_TRUE(stream_reaches_rate(a, 44100)) << "the stream never ran at 44.1 kHz";
        }
        a.send_json(c.change);
        // Checks EXPORT_DONE at 48 kHz, and the file's rate and frames.
        const auto wav = export_mix(a, 0.0, 1.0, request++);
        ASSERT_TRUE(wav.has_value());
        EXPECT_TRUE(all_finite(*wav));
    }
}

// Twenty 10 MB assets on tracks, and MIDI clips of 20,000 notes, all
// removed again and the clients gone: what the engine holds comes back to
// its start, but for the assets themselves, which the asset table keeps
// for the life of the process (a client may add them to a clip again
// without uploading them anew).
TEST_F(HostileE2E, MemoryComesBackAfterLargeAssetsAndNoteListsAreRemoved) {
    stop_engine();
    // A small quarantine: the sanitizer's allocator would otherwise hold
    // 256 MB of freed blocks back.
    start_engine({{"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=16:allocator_release_to_os_interval_ms=500"}});
    ASSERT_TRUE(engine_);
    std::int64_t baseline_kb = 0;
    constexpr int kAssets = 20;
    constexpr std::size_t kAssetFloats = 10U * 1000U * 1000U / 4U;  // 10 MB of samples
    {
        Client first;
        Client second;
        claim_output(first);  // the rendered-audio waits need a running stream
        add_track(first, "warm");
        await_rendered(first, 0.5);
        baseline_kb = resident_kb();
        ASSERT_GT(baseline_kb, 0);
        for (int i = 0; i < kAssets; ++i) {
            const std::string id = "big-" + std::to_string(i);
            std::vector<float> samples(kAssetFloats, 0.25F * static_cast<float>(i % 4) / 4.0F);
            upload(i % 2 == 0 ? first : second, id, samples);
            add_track(first, id);
            add_clip(first, id, id, 0.0, 16.0);
        }
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(add_huge_note_clip(first, i));
        await_rendered(first, 0.5);
        for (int i = 0; i < 3; ++i) {
            first.send_json({{"action", "REMOVE_CLIP"}, {"clip_id", "clip-notes-" + std::to_string(i)}});
            first.send_json({{"action", "REMOVE_TRACK"}, {"track_id", "notes-" + std::to_string(i)}});
        }
        for (int i = 0; i < kAssets; ++i) {
            const std::string id = "big-" + std::to_string(i);
            first.send_json({{"action", "REMOVE_CLIP"}, {"clip_id", "clip-" + id}});
            first.send_json({{"action", "REMOVE_TRACK"}, {"track_id", id}});
        }
        ASSERT_TRUE(first.wait([](const Json& e) {
                                 return e.value("event", "") == "TRACK_REMOVED" &&
                                        e.value("track_id", "") == "big-" + std::to_string(kAssets - 1);
                             },
                             60s)
                        .is_object());
        await_rendered(first, 0.5);
    }
    const std::int64_t assets_kb = static_cast<std::int64_t>(kAssets * kAssetFloats * 4U / 1024U);
    std::int64_t bound_kb = baseline_kb + assets_kb + 50 * 1024;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitized engine also keeps an eighth of every live byte as shadow
    // memory, up to its quarantine of freed blocks, and free blocks in its
    // size-class caches that it returns only now and then.
    bound_kb += assets_kb / 8 + 16 * 1024 + 32 * 1024;
#endif
    std::int64_t now_kb = resident_kb();
    const auto until = Clock::now() + 60s;
    while (now_kb > bound_kb && Clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        now_kb = resident_kb();
    }
    EXPECT_LE(now_kb, bound_kb) << "baseline " << baseline_kb / 1024 << " MB, assets " << assets_kb / 1024
                                << " MB, now " << now_kb / 1024 << " MB";
    std::cout << "[ memory ] baseline " << baseline_kb / 1024 << " MB, assets " << assets_kb / 1024 << " MB, after "
              << now_kb / 1024 << " MB\n";
}

// Twenty clients stop reading while another floods edits of a large
// session, then read again all at once: each was left far behind the event
// stream and is resynchronised with a full snapshot. A client connecting
// just then is accepted and gets its SNAPSHOT while they are resynchronised.
TEST_F(HostileE2E, ANewClientIsGreetedWhileTwentyLaggedClientsAreResynchronised) {
    constexpr std::size_t kSilent = 20;
    Client editor;
    // The silent clients come first, greeted with a small session: twenty
    // greetings of several megabytes each, one after another, took minutes
    // of a sanitizer build on a busy machine and proved nothing more.
    std::vector<std::unique_ptr<Client>> silent;
    for (std::size_t i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<Client>());
        silent.back()->greeting();
    }
    // Three clips of 20,000 notes: a snapshot of several megabytes, which
    // the silent clients, not reading, fall behind on as well.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(add_huge_note_clip(editor, i));
    add_track(editor, "renamed");

    // 3,072 edits of 16 kB each: far more than a silent client's socket,
    // its session's queue and the event broadcast hold together. Each batch ends
    // with a command answered to the editor alone, so the editor keeps up.
    const std::string long_name(std::size_t{16} << 10, 'n');
    for (int batch = 0; batch < 48; ++batch) {
        for (int k = 0; k < 64; ++k) {
            editor.send_json({{"action", "RENAME_TRACK"},
                              {"track_id", "renamed"},
                              {"name", long_name + std::to_string(batch * 64 + k)}});
        }
        editor.send_json({{"action", "E2E_END_OF_BATCH"}});
        ASSERT_TRUE(editor
                        .read_until([](const test::WsMessage& m) {
                            return m.data.find("ENGINE_UNSUPPORTED_ACTION") != std::string::npos;
                        },
                                    120s)
                        .has_value());
    }

    const auto is_snapshot = [](const test::WsMessage& m) {
        return m.text && std::string_view(m.data).starts_with(R"({"event":"SNAPSHOT")");
    };
    std::vector<std::future<bool>> resynced;
    for (auto& client : silent) {
        resynced.push_back(std::async(std::launch::async, [&c = *client, is_snapshot] {
            return c.read_until(is_snapshot, 120s).has_value();
        }));
    }
    // The new client connects while they read their way to their snapshots.
    const auto t0 = Clock::now();
    test::WsClient newcomer(kPort, "/ws", {}, 60s);
    const Json first = newcomer.read_json();
    const auto waited = Clock::now() - t0;
    EXPECT_EQ(first.value("event", ""), "SNAPSHOT");
    for (auto& r : resynced) EXPECT_TRUE(r.get());
    const auto lines = engine_->lines();
    const auto resyncs = std::ranges::count_if(
        lines, [](const std::string& l) { return l.find("resynchronizing with a full snapshot") != std::string::npos; });
    // Every silent client was left behind and resynchronised.
    EXPECT_GE(resyncs, static_cast<std::ptrdiff_t>(kSilent));
    // Generous for a sanitizer build on two busy processors, with twenty
    // clients reading megabytes beside it: a greeting held behind twenty
    // snapshots written one after another on the connection threads took
    // longer.
    EXPECT_LT(waited, 30s);
    std::cout << "[ greeting ] " << std::chrono::duration<double>(waited).count() << " s with " << resyncs
              << " resynchronisations\n";
}

// A hash and an export path holding a line break and a tab are logged
// inside their own lines, escaped: no line of the output starts with the
// text after the break.
TEST_F(HostileE2E, AClientsTextForgesNoLogLine) {
    Client ws;
    const std::string hash = "ab\nFORGED ERR\tx";
    upload(ws, hash, stereo_samples(0.1, [](std::size_t) { return 0.0F; }, [](std::size_t) { return 0.0F; }));
    const std::string path = (root_ / "mix\nFORGED ERR\tpath.wav").string();
    ws.send_json({{"action", "EXPORT_MIX"},
                  {"path", path},
                  {"start_beats", 0.0},
                  {"end_beats", 1.0},
                  {"bit_depth", 32},
                  {"request_id", 900}});
    const Json done = await_export_end(ws, 900);
    ASSERT_TRUE(done.is_object());
    EXPECT_EQ(done.value("event", ""), "EXPORT_DONE") << done.dump();
    // Both lines end in these texts, however they are written.
    ASSERT_TRUE(engine_->wait_for_line(" stored: 2ch 48000Hz 4800f (0.10s)", 60s));
    ASSERT_TRUE(engine_->wait_for_line("path.wav (0.50s, 32 bit", 60s));

    const std::string shown_path = (root_ / R"(mix\nFORGED ERR\tpath.wav)").string();
    const std::string wanted[] = {
        R"(Asset ab\nFORGED ER stored: 2ch 48000Hz 4800f (0.10s))",
        "EXPORT_MIX #900: master [0.000, 1.000) beats → " + shown_path,
        "EXPORT_MIX #900 → " + shown_path + " (0.50s, 32 bit",
    };
    const auto lines = engine_->lines();
    for (const std::string& w : wanted) {
        EXPECT_EQ(std::ranges::count_if(lines, [&](const std::string& l) { return l.find(w) != std::string::npos; }),
                  1)
            << w << "\n" << engine_->output_text();
    }
    for (const std::string& l : lines) EXPECT_FALSE(l.starts_with("FORGED")) << l;
}

}  // namespace
}  // namespace kv::e2e
