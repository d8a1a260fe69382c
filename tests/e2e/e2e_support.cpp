/*
 * Gives the end-to-end tests their material, their engine and their measures. A test's fixture
 * makes a folder and starts an engine on it; the test then drives the engine through JSON commands
 * and binary uploads on one socket, and most helpers block until the event that confirms their
 * request. Exports are written into the fixture's folder and parsed back into samples, which are
 * judged by level, by spectrum or against a mix computed here from the same uploaded samples.
 * Helpers returning void report through gtest assertions, which end just the helper, so a caller
 * that must not go on has to check HasFatalFailure or HasFailure itself.
 */
#include "e2e_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>

namespace kv::e2e {

using namespace std::chrono_literals;

Client::Client() : WsClient(kPort, "/ws", {}, 10s) {}

// Collects what the command prints until end of file, trailing newline included; the exit status
// is dropped, so callers judge a command by its text alone.
std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    // A pipe that can't be opened gives an empty string, which then fails the caller's comparison
    // with the expected text.
    if (p == nullptr) return out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    ::pclose(p);
    return out;
}

// At 120 beats a minute a beat is half a second, so 8 beats give 4.0 s.
double beats_to_secs(double beats) { return beats * 60.0 / kBpm; }

// Rounds to the nearest frame, so a product that lands a hair under a whole number doesn't lose a
// frame. `secs` must not be negative, as the result is unsigned.
std::size_t frame_at(double secs) { return static_cast<std::size_t>(std::llround(secs * kRate)); }

// The phase comes from k alone, with no running state, so a test can recompute any single sample.
// The arithmetic stays in double until the final cast.
float tone(double hz, double amp, std::size_t k) {
    return static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(k) / kRate));
}

// Calls `left` then `right` for each frame in rising order, so a callable that keeps state sees k
// = 0, 1, 2 and so on.
std::vector<float> stereo_samples(double seconds, const std::function<float(std::size_t)>& left,
                                  const std::function<float(std::size_t)>& right) {
    std::vector<float> out;
    // Truncates a partial last frame, where frame_at rounds; 21.0 s gives 1,008,000 frames and
    // twice as many floats.
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    out.reserve(2 * frames);
    for (std::size_t k = 0; k < frames; ++k) {
        out.push_back(left(k));
        out.push_back(right(k));
    }
    return out;
}

// Builds the asset locally and sends nothing; upload hands it to the engine. The hash is the
// caller's label, not computed from the samples.
Asset make_asset(const std::string& hash, double seconds, const std::function<float(std::size_t)>& left,
                 const std::function<float(std::size_t)>& right) {
    return Asset{hash, stereo_samples(seconds, left, right)};
}

// Packs the header, sample rate, frame count, hash length, hash and samples into one binary
// message. With the 9-byte hash "edit-sine" the samples begin at byte 23: 4 + 4 + 4 + 2 + 9.
void upload(Client& ws, const std::string& hash, const std::vector<float>& interleaved) {
    std::vector<std::uint8_t> f{0xB7, 1, 2, 0};
    // Writes the low byte first, whatever the host's byte order: 48000 (0xBB80) goes out as 80 BB
    // 00 00. The argument's type sets the field's width, so the casts at the calls are part of the
    // wire format.
    auto put = [&](auto v) {
        for (std::size_t i = 0; i < sizeof v; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(std::uint32_t{48000});
    // Counts frames, not floats, so `interleaved` must hold whole left-right pairs.
    put(static_cast<std::uint32_t>(interleaved.size() / 2));
    // The length field has 16 bits, so a hash can be at most 65535 bytes long.
    put(static_cast<std::uint16_t>(hash.size()));
    f.insert(f.end(), hash.begin(), hash.end());
    // Sends each float's exact bit pattern, so expected_mix can work from the same values the
    // engine received.
    for (const float s : interleaved) put(std::bit_cast<std::uint32_t>(s));
    ws.send_binary(f);
    // Matching the hash as well as the event name keeps the answer to another upload from ending
    // this wait.
    const Json ready = ws.wait([&](const Json& e) {
        return e.value("event", "") == "ASSET_READY" && e.value("asset_hash", "") == hash;
    });
    ASSERT_TRUE(ready.is_object()) << "no ASSET_READY for " << hash;
}

void upload(Client& ws, const Asset& a) { upload(ws, a.hash, a.samples); }

// The answer is matched by event name alone, not by track or value, so an event of the same name
// caused by something else would also end the wait.
void command(Client& ws, const Json& frame, const char* name) {
    ws.send_json(frame);
    ASSERT_TRUE(ws.wait_event(name).is_object()) << frame.dump();
}

void await_rendered(Client& ws, double seconds, std::chrono::milliseconds within) {
    // One deadline covers all three waits below, so `within` bounds the whole call and not each
    // step.
    const auto deadline = std::chrono::steady_clock::now() + within;
    // Never less than 1 ms, so a wait begun after the deadline still gets a positive timeout.
    const auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(1));
    };
    // The connection's commands run in arrival order, so the snapshot is
    // broadcast once every earlier command has been queued for the audio
    // thread; events broadcast after it come after it. The first PLAYHEAD
    // then counts the frames rendered by a moment the commands were queued
    // at: the audio thread takes them before its next block, and one more
    // block's frames cover that block.
    ws.send_json({{"action", "REQUEST_SNAPSHOT"}});
    if (!ws.wait_event("SNAPSHOT", left()).is_object()) {
        ADD_FAILURE() << "no SNAPSHOT";
        return;
    }
    const auto samples = [](const Json& e) { return e.value("engine_samples", std::uint64_t{0}); };
    const Json first = ws.wait_event("PLAYHEAD", left());
    if (!first.is_object()) {
        ADD_FAILURE() << "no PLAYHEAD after the SNAPSHOT";
        return;
    }
    // With a first count of 96000 and 0.5 s to render, the target is 96000 + 24000 + 4096 = 124096
    // samples.
    const std::uint64_t until = samples(first) + frame_at(seconds) + 4096;
    const Json done = ws.wait(
        [&](const Json& e) { return e.value("event", "") == "PLAYHEAD" && samples(e) >= until; }, left());
    if (!done.is_object()) ADD_FAILURE() << "the engine rendered less than " << seconds << " s in time";
}

// The event name is tested before `track` is read, because indexing a const Json object with a key
// it lacks is undefined. The same order guards `clip` in the helpers below.
void add_track(Client& ws, const std::string& id, const std::string& kind) {
    ws.send_json({{"action", "ADD_TRACK"}, {"kind", kind}, {"name", id}, {"track_id", id}});
    ASSERT_TRUE(ws.wait([&](const Json& e) {
                      return e.value("event", "") == "TRACK_ADDED" && e["track"].value("id", "") == id;
                  }).is_object())
        << "no TRACK_ADDED for " << id;
}

// The clip id is fixed, so the wait recognises the clip by "n69" and not by its track. At the
// default tempo the note lasts from 0.5 s to 1.0 s in a clip of 1.5 s.
void add_note69_clip(Client& ws, const std::string& track) {
    ws.send_json({{"action", "ADD_CLIP"},
                  {"track_id", track},
                  {"clip_id", "n69"},
                  {"name", "A"},
                  {"kind", "midi"},
                  {"start_beats", 0.0},
                  {"length_beats", 3.0},
                  {"midi_notes",
                   {{{"id", "n"}, {"start_beats", 1.0}, {"length_beats", 1.0}, {"note", 69}, {"velocity", 100},
                     {"channel", 0}}}}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "CLIP_ADDED" && e["clip"].value("id", "") == "n69";
                  }).is_object())
        << "no CLIP_ADDED on " << track;
}

// The clip id is derived from the track, so a second call for the same track sends the same id
// again; further clips on a track need their own command.
void add_clip(Client& ws, const std::string& track, const std::string& hash, double start_beats,
              double length_beats, double gain) {
    ws.send_json({{"action", "ADD_CLIP"},
                  {"track_id", track},
                  {"clip_id", "clip-" + track},
                  {"name", track},
                  {"kind", "audio"},
                  {"asset_hash", hash},
                  {"start_beats", start_beats},
                  {"length_beats", length_beats},
                  {"gain", gain}});
    ASSERT_TRUE(ws.wait([&](const Json& e) {
                      return e.value("event", "") == "CLIP_ADDED" && e["clip"].value("id", "") == "clip-" + track;
                  }).is_object())
        << "no CLIP_ADDED on " << track;
}

// Sends just the track and its clip. Fader, pan, mute and solo stay local for expected_mix, so a
// test using them must also send the matching commands. `t.asset` must not be null.
void add_track_with_clip(Client& ws, const TrackMix& t) {
    add_track(ws, t.id);
    add_clip(ws, t.id, t.asset->hash, t.clip_start_beats, t.clip_length_beats, t.clip_gain);
}

double fade_shape(double x) {
    // Written as a negation so that NaN gives 0 as well.
    if (!(x > 0.0)) return 0.0;
    if (x >= 1.0) return 1.0;
    // A quarter sine: halfway through, the gain is about 0.707, so a fade and its mirror image
    // have squares that add up to 1.
    return std::sin(x * std::numbers::pi / 2.0);
}

std::vector<double> expected_mix(const std::vector<TrackMix>& tracks, double master_fader, double start_beats,
                                 std::size_t frames) {
    std::vector<double> out(2 * frames, 0.0);
    bool any_solo = false;
    // Solo has to be known over the whole list before mixing, since one soloed track silences
    // others listed ahead of it. A track both muted and soloed still counts here, yet is itself
    // silent.
    for (const TrackMix& t : tracks) any_solo = any_solo || t.solo;
    const double start_secs = beats_to_secs(start_beats);
    for (const TrackMix& t : tracks) {
        if (t.mute || (any_solo && !t.solo)) continue;
        const double clip_start = beats_to_secs(t.clip_start_beats);
        const double length = beats_to_secs(t.clip_length_beats);
        // A 20 s clip fades over 3 ms (144 frames); one of 4 ms fades over 1 ms. As neither fade
        // exceeds a quarter of the clip, the two never overlap.
        const double fade = std::min(0.25 * length, 0.003);
        const double pan = std::clamp(t.pan, -1.0, 1.0);
        // Each side is only ever lowered: pan 0.25 gives left 0.75 and right 1, and centre leaves
        // both at 1.
        const double pan_l = pan > 0.0 ? 1.0 - pan : 1.0;
        const double pan_r = pan < 0.0 ? 1.0 + pan : 1.0;
        for (std::size_t k = 0; k < frames; ++k) {
            // Frame times are whole samples from the timeline's origin.
            const auto frame =
                static_cast<std::int64_t>(std::llround(start_secs * kRate)) + static_cast<std::int64_t>(k);
            // Both positions are rounded to whole samples before subtracting, so the source index
            // is exact. A mix from beat 1 with a clip at beat 0.25 starts at 24000 - 6000 = sample
            // 18000.
            const std::int64_t src = frame - static_cast<std::int64_t>(std::llround(clip_start * kRate));
            const double tt = static_cast<double>(src) / kRate;
            // The sign is tested before the cast to unsigned, which would turn a negative index
            // into a huge one. A clip longer than its asset is silent past the asset's end. A
            // zero-length clip is skipped here, so the divisions by `fade` aren't reached.
            if (src < 0 || !(tt < length) || static_cast<std::size_t>(src) >= t.asset->frames()) continue;
            double g = t.clip_gain;
            if (tt < fade) g *= fade_shape(tt / fade);
            if (length - tt < fade) g *= fade_shape((length - tt) / fade);
            const auto s = static_cast<std::size_t>(src);
            out[2 * k] += static_cast<double>(t.asset->samples[2 * s]) * g * t.fader * pan_l;
            out[2 * k + 1] += static_cast<double>(t.asset->samples[2 * s + 1]) * g * t.fader * pan_r;
        }
    }
    for (double& s : out) s *= master_fader;
    return out;
}

// Steps through the interleaved samples from offset `c`, which must lie in [0, channels).
std::vector<float> Wav::channel(int c) const {
    std::vector<float> out;
    // With no channels the loop's stride would be 0 and it would never end.
    if (channels == 0) return out;
    out.reserve(frames());
    for (std::size_t i = static_cast<std::size_t>(c); i < samples.size(); i += channels) out.push_back(samples[i]);
    return out;
}

// Walks the RIFF chunks, picks out `fmt ` and `data` and passes over others. A file that can't be
// opened reads as empty and fails the first size check.
std::optional<Wav> read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    // Copies the bytes because a field may sit at an unaligned address; the values come out right
    // on a little-endian host, the byte order of WAV.
    auto u16 = [&](std::size_t at) {
        std::uint16_t v = 0;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    Wav w;
    bool has_data = false;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = u32(at + 4);
        const std::size_t body = at + 8;
        // A chunk claiming more bytes than the file holds, as in a truncated file, rejects the
        // whole file before anything is copied from it.
        if (body + size > bytes.size()) return std::nullopt;
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
            w.format = u16(body);
            w.channels = u16(body + 2);
            w.rate = u32(body + 4);
            w.bits = u16(body + 14);
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            // Takes each 4 bytes as one float whatever `fmt ` says; export_mix checks the bit
            // depth afterwards.
            w.samples.resize(size / 4);
            std::memcpy(w.samples.data(), bytes.data() + body, w.samples.size() * 4);
            has_data = true;
        }
        // RIFF pads chunks to an even length without counting the pad byte: a chunk of size 5
        // moves `at` on by 8 + 5 + 1 = 14.
        at = body + size + (size & 1U);
    }
    if (!has_data) return std::nullopt;
    return w;
}

// The stride is fixed at two channels. A `to` beyond the end is cut to the buffer, and an empty
// range gives 0.
double peak(const std::vector<float>& interleaved, int channel, std::size_t from, std::size_t to) {
    double p = 0.0;
    const auto c = static_cast<std::size_t>(channel);
    for (std::size_t k = from; k < to && 2 * k + c < interleaved.size(); ++k) {
        p = std::max(p, std::abs(static_cast<double>(interleaved[2 * k + c])));
    }
    return p;
}

double peak(const Wav& w, int channel, std::size_t from, std::size_t to) {
    return peak(w.samples, channel, from, to);
}

// Correlates the left channel with a cosine and a sine, so the result doesn't depend on the tone's
// phase. It is exact for a range of whole periods, such as 2400 frames for 220 Hz (11 periods);
// otherwise a little leaks in. The range must be non-empty and inside a stereo file, as the
// indexes aren't checked.
double amplitude_at(const Wav& w, double hz, std::size_t from, std::size_t to) {
    double re = 0.0;
    double im = 0.0;
    for (std::size_t k = from; k < to; ++k) {
        const double ph = 2.0 * std::numbers::pi * hz * static_cast<double>(k) / kRate;
        re += w.samples[2 * k] * std::cos(ph);
        im += w.samples[2 * k] * std::sin(ph);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

// Needed beside the other measures: std::max keeps its first argument when compared with NaN, so
// peak and worst_difference pass over such a sample.
bool all_finite(const Wav& w) {
    return std::ranges::all_of(w.samples, [](float s) { return std::isfinite(s); });
}

// For amplitude ratios: 0.5 gives about -6.02 dB, and 0 gives minus infinity.
double db_of(double ratio) { return 20.0 * std::log10(ratio); }

// Both buffers must hold at least 2 * `frames` values, so check the file's length first.
double worst_difference(const Wav& w, const std::vector<double>& want, std::size_t frames, double scale) {
    double worst = 0.0;
    for (std::size_t i = 0; i < frames * 2; ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(w.samples[i]) - scale * want[i]));
    }
    return worst;
}

std::size_t first_frame_above(const Wav& w, float above, std::size_t from) {
    for (std::size_t k = from; k < w.frames(); ++k) {
        if (std::abs(w.samples[2 * k]) > above) return k;
    }
    return w.frames();
}

void await_played(Client& ws, double seconds, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    const auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(1));
    };
    // Gives -1 for any event that isn't a playing PLAYHEAD, which lets both waits below use one
    // comparison and ignore a stopped transport.
    const auto playing_at = [](const Json& e) {
        return e.value("event", "") == "PLAYHEAD" && e.value("playing", false) ? e.value("position_secs", -1.0) : -1.0;
    };
    const Json first = ws.wait([&](const Json& e) { return playing_at(e) >= 0.0; }, left());
    if (!first.is_object()) {
        ADD_FAILURE() << "the transport was not playing";
        return;
    }
    // Measured on the transport's own position: a first report at 0.35 s with 0.8 s to play waits
    // for 1.15 s.
    const double until = playing_at(first) + seconds;
    if (!ws.wait([&](const Json& e) { return playing_at(e) >= until; }, left()).is_object()) {
        ADD_FAILURE() << "the transport did not play " << seconds << " s in time";
    }
}

// Repeats a wait that ends on either the export's end or a progress event with a new highest
// ratio, so each real advance grants a fresh `stalled` period.
Json await_export_end(Client& ws, std::uint32_t request_id, std::vector<Json>* passed,
                      std::chrono::milliseconds stalled) {
    // Starts below 0 so that a first ratio of 0 already counts as progress.
    double reached = -1.0;
    for (;;) {
        bool moved = false;
        const Json e = ws.wait(
            [&](const Json& e) {
                const std::string name = e.value("event", "");
                if (name != "EXPORT_DONE" && name != "EXPORT_FAILED" && name != "EXPORT_PROGRESS") return false;
                if (e.value("request_id", 0U) != request_id) return false;
                if (name != "EXPORT_PROGRESS") return true;
                const double ratio = e["ratio"].is_number() ? e["ratio"].get<double>() : 0.0;
                // Compared before `reached` is raised, or no ratio would ever count as new. For
                // ratios 0.1, 0.1, 0.2 the repeat doesn't renew the timeout.
                moved = ratio > reached;
                reached = std::max(reached, ratio);
                return moved;
            },
            stalled, passed);
        // No advance means the wait ended on DONE or FAILED, or timed out with null; the caller
        // tells these apart.
        if (!moved) return e;
        if (passed != nullptr) passed->push_back(e);
    }
}

// The folder comes first because the engine's environment points at it.
void EngineTest::SetUp() {
    make_fresh_root();
    start_engine();
}

// The process id and test name keep concurrent runs apart, and leftovers under the same name are
// removed. Parameterized tests have slashes in their names, so the path can be several levels deep
// and needs create_directories.
void EngineTest::make_fresh_root() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            ("kv-e2e-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
}

void EngineTest::start_engine(const EngineEnv& extra, const std::vector<std::string>& launcher) {
    EngineEnv env{{"LOCALAPPDATA", root_.string()}, {"KV_ENGINE_TOKEN", std::nullopt}, {"NO_COLOR", "1"}};
    // Applied after the defaults, so an entry in `extra` replaces the one with the same key.
    for (const auto& [key, value] : extra) env[key] = value;
    engine_ = start_listening_engine(env, launcher);
    if (!engine_) FAIL() << "the engine did not start listening on port " << kPort << " (port held by another engine?)";
}

void EngineTest::TearDown() {
    // Shut down before the test ends: a failed test then shows what the
    // engine said, its shutdown included (engine_process.cpp prints it).
    stop_engine();
    // The engine's data folder goes only after the engine has been told to shut down.
    std::filesystem::remove_all(root_);
}

void EngineTest::stop_engine() { shut_down_engine(engine_); }

void EngineTest::claim_output(Client& ws) {
    ws.send_json({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
    ASSERT_TRUE(ws.wait_event("NATIVE_OUTPUT_OWNER_CHANGED").is_object());
}

// Waits for the size itself, so a stream change reporting another size doesn't count. The 60 s
// replaces the client's usual 10 s timeout.
void EngineTest::play_at_largest_blocks(Client& ws) {
    ws.send_json({{"action", "SET_BUFFER_SIZE"}, {"buffer_size", 4096}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "AUDIO_STREAM_CHANGED" && e.value("buffer_size", 0U) == 4096U;
                  }, std::chrono::seconds(60))
                    .is_object())
        << "no stream with 4096-frame blocks";
}

std::optional<Wav> EngineTest::export_mix(Client& ws, double start_beats, double end_beats,
                                          std::uint32_t request_id, std::vector<Json>* passed) {
    // The request id names the file, so exports within one test need different ids to keep their
    // files apart.
    const auto path = root_ / ("mix-" + std::to_string(request_id) + ".wav");
    ws.send_json({{"action", "EXPORT_MIX"},
                  {"path", path.string()},
                  {"start_beats", start_beats},
                  {"end_beats", end_beats},
                  {"bit_depth", 32},
                  {"request_id", request_id}});
    std::vector<Json> events;
    const Json done = await_export_end(ws, request_id, &events);
    std::string seen;  // the events that passed, for a failure's message
    for (const Json& e : events) {
        if (e.value("event", "") == "METERS") continue;
        // The size is checked before appending, so the message stops growing soon after 20000
        // characters; `passed` still receives the later events.
        if (seen.size() < 20000) seen += e.dump() + "\n";
        if (passed != nullptr) passed->push_back(e);
    }
    // A failed test prints the engine's output as well (engine_process.cpp).
    if (!done.is_object()) {
        ADD_FAILURE() << "no EXPORT_DONE for request " << request_id << "; events:\n" << seen;
        return std::nullopt;
    }
    if (done["event"] != "EXPORT_DONE") {
        ADD_FAILURE() << done.dump() << "\nevents:\n" << seen;
        return std::nullopt;
    }
    // These checks don't stop the function, so one run shows all the mismatches and the caller
    // still gets the file.
    EXPECT_EQ(done["path"], path.string());
    EXPECT_EQ(done["sample_rate"], 48000);
    // Beats 0 to 4 last 2 s, so 96000 frames are expected, and twice that many samples.
    const auto frames = static_cast<std::uint64_t>(std::llround(beats_to_secs(end_beats - start_beats) * kRate));
    // sox reads the file as we do.
    const std::string quoted = "'" + path.string() + "'";
    // The expected texts end in a newline because run_command keeps the one soxi prints.
    EXPECT_EQ(run_command("soxi -r " + quoted), "48000\n");
    EXPECT_EQ(run_command("soxi -c " + quoted), "2\n");
    EXPECT_EQ(run_command("soxi -s " + quoted), std::to_string(frames) + "\n");
    EXPECT_EQ(run_command("soxi -e " + quoted), "Floating Point PCM\n");
    auto wav = read_wav(path);
    if (!wav) {
        ADD_FAILURE() << "unreadable export " << path;
        return std::nullopt;
    }
    EXPECT_EQ(wav->channels, 2);
    EXPECT_EQ(wav->rate, 48000U);
    EXPECT_EQ(wav->bits, 32);
    EXPECT_EQ(wav->samples.size(), 2 * frames);
    return wav;
}

// Unlike export_mix, returns the file without checking its header or length, so the test has to do
// that.
std::optional<Wav> EngineTest::export_playing(Client& ws, double end_beats, std::uint32_t request_id,
                                         const std::function<void()>& during, std::vector<Json>* seen) {
    const auto path = root_ / ("live-" + std::to_string(request_id) + ".wav");
    ws.send_json({{"action", "EXPORT_MIX"},
                  {"path", path.string()},
                  {"start_beats", 0.0},
                  {"end_beats", end_beats},
                  {"bit_depth", 32},
                  {"request_id", request_id}});
    // Waiting until 0.2 s have played means `during` acts on audio already under way, not on the
    // start of the render.
    const Json playing = ws.wait(
        [](const Json& e) {
            return e.value("event", "") == "PLAYHEAD" && e.value("playing", false) &&
                   e.value("position_secs", 0.0) > 0.2;
        },
        20s, seen);
    if (!playing.is_object()) {
        ADD_FAILURE() << "the export never played";
        return std::nullopt;
    }
    // Runs on this thread while the engine renders. A failed assertion inside it leaves just the
    // callback; the export's end is still awaited.
    during();
    const Json done = await_export_end(ws, request_id, seen);
    if (!done.is_object() || done["event"] != "EXPORT_DONE") {
        ADD_FAILURE() << "export " << request_id << " did not finish: " << done.dump();
        return std::nullopt;
    }
    return read_wav(path);
}

}  // namespace kv::e2e
