// What the end-to-end tests share: a /ws client, uploads of test material,
// tracks with clips, an engine started per test in a folder of its own, and
// exports read back from disk with the measures the tests judge them by.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../support/net_client.hpp"
#include "engine_process.hpp"

namespace kv::e2e {

using Json = nlohmann::json;

inline constexpr std::uint16_t kPort = 44322;
inline constexpr double kRate = 48000.0;
inline constexpr double kBpm = 120.0;  // the session's default tempo

// One /ws client; reads time out after 10 s.
class Client : public test::WsClient {
  public:
    Client();
};

// Standard output of a shell command.
std::string run_command(const std::string& command);

double beats_to_secs(double beats);
std::size_t frame_at(double secs);

// A sine of `hz` at frame k, 48 kHz.
float tone(double hz, double amp, std::size_t k);

// Stereo interleaved samples, 48 kHz.
std::vector<float> stereo_samples(double seconds, const std::function<float(std::size_t)>& left,
                                  const std::function<float(std::size_t)>& right);

// An uploaded asset as the test keeps it: stereo, interleaved, 48 kHz.
struct Asset {
    std::string hash;
    std::vector<float> samples;
    [[nodiscard]] std::size_t frames() const { return samples.size() / 2; }
};

Asset make_asset(const std::string& hash, double seconds, const std::function<float(std::size_t)>& left,
                 const std::function<float(std::size_t)>& right);

// One whole-asset upload frame (0xB7), waiting for its ASSET_READY.
void upload(Client& ws, const std::string& hash, const std::vector<float>& interleaved);
void upload(Client& ws, const Asset& a);

// Sends a command and waits for the event `name` it answers with.
void command(Client& ws, const Json& frame, const char* name);

// Waits until the engine has rendered `seconds` of audio after taking every
// command sent on `ws` before this call. Edits carry no answer and glide or
// crossfade over rendered frames, not wall-clock time: a loaded machine
// that drops blocks makes this wait longer instead of letting an export
// start mid-glide. Fails the test when it takes longer than `within`.
// What the commands hand to the schedule builder (tracks, clips, routing)
// is built off the audio thread and no event tells when it is in force;
// an export waits for it at its render fence, so this wait is for edits
// the dispatcher hands to the audio thread itself (parameters, boards,
// modes, taps) and for letting settings glide before an export.
void await_rendered(Client& ws, double seconds, std::chrono::milliseconds within = std::chrono::seconds(30));

// Waits for the EXPORT_DONE or EXPORT_FAILED of `request_id`. A render
// takes as long as its blocks take, many times real time on a loaded
// machine, so the wait goes on while EXPORT_PROGRESS shows the render
// moving on and ends after `stalled` without it: null then. Every other
// event that arrived meanwhile goes to `passed` when given. The export
// starts only after the commands sent before it (a large document parsed
// under the sanitizers, say), which show no progress: on a loaded machine
// that took over a minute.
Json await_export_end(Client& ws, std::uint32_t request_id, std::vector<Json>* passed = nullptr,
                      std::chrono::milliseconds stalled = std::chrono::seconds(150));

// While the transport plays (a render playing, say): waits until it has
// played `seconds` past the first PLAYHEAD after this call, so a note or
// setting held for that long lasts that much audio however slowly a loaded
// machine renders. Fails the test when it takes longer than `within`.
void await_played(Client& ws, double seconds, std::chrono::milliseconds within = std::chrono::seconds(120));

// ADD_TRACK with `id` as its id and name, waiting for its TRACK_ADDED.
void add_track(Client& ws, const std::string& id, const std::string& kind = "audio");

// ADD_CLIP "clip-<track>" of an asset, waiting for its CLIP_ADDED.
void add_clip(Client& ws, const std::string& track, const std::string& hash, double start_beats,
              double length_beats, double gain = 1.0);

// ADD_CLIP of a MIDI clip "n69" from beat 0 to 3 holding note 69 at
// velocity 100 from beat 1 to 2, waiting for its CLIP_ADDED.
void add_note69_clip(Client& ws, const std::string& track);

// A track with one clip of an asset, and the strip settings the mix uses.
struct TrackMix {
    std::string id;
    const Asset* asset = nullptr;
    double clip_start_beats = 0.0;
    double clip_length_beats = 0.0;
    double clip_gain = 1.0;
    double fader = 1.0;
    double pan = 0.0;
    bool mute = false;
    bool solo = false;
};

void add_track_with_clip(Client& ws, const TrackMix& t);

// Equal-power fade of a clip edge.
double fade_shape(double x);

// The mix of beats [start, start + frames / rate), computed from the uploaded
// samples: each clip scaled by its gain and its fades (min(3 ms, a quarter of
// the clip) at both ends), each strip by its fader and pan law (a pan p > 0
// lowers the left side to 1 - p, p < 0 the right side to 1 + p), muted and
// un-soloed strips silent, the sum scaled by the master fader.
std::vector<double> expected_mix(const std::vector<TrackMix>& tracks, double master_fader, double start_beats,
                                 std::size_t frames);

// A 32-bit float WAV file as read back from disk.
struct Wav {
    std::uint16_t format = 0;  // 3 float, 0xFFFE extensible
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::vector<float> samples;  // interleaved
    [[nodiscard]] std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
    [[nodiscard]] std::vector<float> channel(int c) const;
};

std::optional<Wav> read_wav(const std::filesystem::path& path);

// The largest absolute sample of one channel of interleaved stereo over
// frames [from, to).
double peak(const std::vector<float>& interleaved, int channel, std::size_t from, std::size_t to);
double peak(const Wav& w, int channel, std::size_t from, std::size_t to);

// The amplitude of `hz` in the left channel over frames [from, to).
double amplitude_at(const Wav& w, double hz, std::size_t from, std::size_t to);

bool all_finite(const Wav& w);
double db_of(double ratio);

// The largest difference between the file's samples and `scale` times
// `want` over its first `frames` frames.
double worst_difference(const Wav& w, const std::vector<double>& want, std::size_t frames, double scale = 1.0);

// The first frame from `from` whose left sample exceeds `above` in
// magnitude; the frame count when none does.
std::size_t first_frame_above(const Wav& w, float above, std::size_t from = 0);

// Starts an engine for each test, with LOCALAPPDATA in a temporary folder of
// its own, and shuts it down after.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    void stop_engine();

    // A new empty folder of the test's own (root_), the engine's data folder.
    void make_fresh_root();
    // Starts the engine on root_ with the usual environment plus `extra`,
    // under `launcher` when given.
    void start_engine(const EngineEnv& extra = {}, const std::vector<std::string>& launcher = {});

    // Claims the device output so the watchdog keeps the streams running.
    // Waits for the claim's answer, so the edits after it reach the stream
    // the claim leaves running.
    static void claim_output(Client& ws);

    // Runs the stream at 4096-frame blocks, the largest the engine raises a
    // small size to after sustained overruns, for tests that need live
    // blocks (not an export) to reach a plug-in. On a loaded machine
    // without real-time scheduling a small block then neither restarts the
    // stream mid-test (dropping a held note) nor runs a plug-in's call over
    // its block budget 8 blocks running (which bypasses the plug-in).
    static void play_at_largest_blocks(Client& ws);

    // Exports beats [start, end) as 32-bit float stereo at the default
    // tempo, checks what sox and the file's header say of it, and returns
    // the file read back. The events other than METERS that passed go to
    // `seen` when given.
    std::optional<Wav> export_mix(Client& ws, double start_beats, double end_beats, std::uint32_t request_id,
                                  std::vector<Json>* seen = nullptr);

    // EXPORT_MIX of beats [0, end), calling `during` once the render plays,
    // then the file read back; the events that passed go to `seen`.
    std::optional<Wav> export_playing(Client& ws, double end_beats, std::uint32_t request_id,
                                      const std::function<void()>& during, std::vector<Json>* seen = nullptr);

    std::filesystem::path root_;
    std::unique_ptr<EngineProcess> engine_;
};

}  // namespace kv::e2e
