// The stem job's test rig: a server context whose models folder is a
// temporary one, the binary frames it sends, and the helpers the stem job
// tests share. Skips, with the loader's reason, where the runtime is missing.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "jobs_rig.hpp"
#include "onnx_stand_in.hpp"
#include "server/assets/asset_table.hpp"
#include "server/assets/heavy_jobs.hpp"
#include "server/context/job_results.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "stems/runtime/ort_runtime.hpp"

namespace kv::server::stem_test {

// Counted in frames, 5 * 44100; an interleaved stereo buffer holds twice as many samples.
constexpr std::uint64_t kFiveSeconds = 220'500;

// Waits up to 30 seconds for the heavy-job count to reach zero. The counter is shared by the whole
// process, so a job left over from another test holds this up as well.
inline bool stem_slots_free() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (heavy_job_slots().load() != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool stem_jobs_empty(const AppState& app) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        {
            // The lock lives only in this inner block, so it is not held during the sleep and a
            // finishing job can take it to remove its entry.
            const std::lock_guard lock(app.stem_jobs->mutex);
            if (app.stem_jobs->value.empty()) return true;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Jobs go in through separate and come out through until_end, which sets aside the binary frames
// carried by job results; frames_now then hands those over. The models folder is given through an
// environment variable, which is process-wide, so only one rig may be alive at a time.
struct StemRig : test::JobsRig {
    // Subscribed while the rig is being built, before a test can start a job, so a frame sent on
    // its own cannot be missed.
    BinaryFrameReceiver binary = app().binary_frame_tx.subscribe();
    std::vector<std::vector<std::uint8_t>> result_frames;
    std::filesystem::path models;

    explicit StemRig(const std::string& name) : JobsRig("stems-" + name), models(dir / "models") {
        std::filesystem::create_directories(models);
        ::setenv("KV_STEM_MODELS_DIR", models.c_str(), 1);
    }
    ~StemRig() { ::unsetenv("KV_STEM_MODELS_DIR"); }
    // A copy would unset the environment variable when destroyed, while the first rig still needs
    // it.
    StemRig(const StemRig&) = delete;
    StemRig& operator=(const StemRig&) = delete;

    void model(const std::string& name, test::StandInModel m) {
        // The suffix is part of the file name the job looks for: the model "absent" is sought as
        // absent_fp32.onnx.
        test::write_stand_in_model(models / (name + "_fp32.onnx"), m);
    }
    void upload(const std::string& hash, std::vector<float> samples, std::uint32_t rate, std::uint16_t channels) {
        // Puts the audio straight into the asset table, so no upload message or decoding is
        // involved.
        insert_asset(*app().assets, hash, audio::make_decoded_audio(std::move(samples), rate, channels));
    }
    void separate(nlohmann::json cmd) {
        cmd["action"] = "STEM_SEPARATE";
        handle_action_text(cmd.dump(), ClientId{}, app());
    }
    // Every event up to and including the job's last one.
    std::vector<nlohmann::json> until_end(std::chrono::seconds wait = std::chrono::seconds(120)) {
        std::vector<nlohmann::json> out;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            // The short wait lets the loop look at its deadline even when nothing arrives.
            auto text = events.recv_timeout(std::chrono::milliseconds(20));
            if (!text) continue;
            // The frames are stored before the name of the event is examined, since the completion
            // that carries them also ends the loop.
            if (const JobResult* result = job_result_of(*text)) {
                for (const auto& f : result->frames) result_frames.push_back(*f);
            }
            out.push_back(nlohmann::json::parse(**text));
            const std::string name = out.back().value("event", "");
            if (name == "STEM_SEPARATE_COMPLETE" || name == "STEM_SEPARATE_FAILED" ||
                name == "STEM_SEPARATE_CANCELLED") {
                return out;
            }
        }
        // On a timeout the events so far are returned without an error, so callers must check the
        // last one.
        return out;
    }
    // The frames of the job results seen so far (taken), then any frame
    // that went out on its own, which a stem job never sends.
    std::vector<std::vector<std::uint8_t>> frames_now() {
        std::vector<std::vector<std::uint8_t>> out = std::move(result_frames);
        // A moved-from vector is valid but its content is unspecified, so it is cleared before it
        // is filled again.
        result_frames.clear();
        while (auto f = binary.try_recv()) out.push_back(**f);
        return out;
    }
};

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// ahead of the rig. The caller adds the closing semicolon.
#define KV_STEM_RUNTIME_OR_SKIP()                                   \
    if (auto rt = stems::load_ort_runtime(); !rt) GTEST_SKIP() << rt.error().message

// The two channels differ in level and frequency, so swapped or mixed channels show in the output.
// Frame 0 is 0 on the left and 0.25 on the right.
inline std::vector<float> five_second_stereo() {
    std::vector<float> x(2 * kFiveSeconds);
    for (std::uint64_t f = 0; f < kFiveSeconds; ++f) {
        x[2 * f] = 0.5F * std::sin(0.0123F * static_cast<float>(f));
        x[2 * f + 1] = 0.25F * std::cos(0.0071F * static_cast<float>(f));
    }
    return x;
}

// Reads at most four bytes, lowest first: 0x44, 0xAC gives 0x44 + 0xAC00 = 44100. A larger count
// would shift past the 32 bits of the result.
inline std::uint32_t le_at(const std::vector<std::uint8_t>& f, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(f[at + i]) << (8 * i);
    return v;
}

inline float sample_at(const std::vector<std::uint8_t>& f, std::size_t header, std::size_t i) {
    float v = 0;
    // Copied bytewise because the samples start at offsets such as 27, which are not aligned for a
    // float.
    std::memcpy(&v, f.data() + header + 4 * i, 4);
    return v;
}

}  // namespace kv::server::stem_test
