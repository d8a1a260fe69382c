// The engine as tuning master of an outside microtuning library: the
// library's master side is loaded at run time (once per process, never
// retried), the engine registers with it and publishes 128 note
// frequencies and a scale name for the library's clients.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kv::plugins {

// The library's entry points (plain C calls).
struct MtsMasterApi {
    void (*register_master)() = nullptr;
    void (*deregister_master)() = nullptr;
    bool (*has_ipc)() = nullptr;
    int (*get_num_clients)() = nullptr;
    void (*set_note_tunings)(const double* frequencies) = nullptr;
    void (*set_scale_name)(const char* name) = nullptr;
    void* module = nullptr;
};

// The shared-object names tried in turn through the loader's default search.
inline constexpr const char* kMtsLibraryNames[] = {"MTSMaster.so", "libMTSMaster.so"};

// Loads the first of kMtsLibraryNames that opens and has all six entry
// points (a library missing one is closed again); none otherwise.
[[nodiscard]] std::optional<MtsMasterApi> load_mts_master_library();

// 440 × 2^((n − 69) / 12) × 2^(cents[n] / 1200) for n = 0..127.
[[nodiscard]] std::array<double, 128> mts_frequencies(const std::array<double, 128>& cents);

struct MtsStatus {
    bool available = false;  // loaded and inter-process communication available
    bool registered = false;
    std::int32_t num_clients = 0;

    bool operator==(const MtsStatus&) const = default;
};

// The master's state; one per process (process_mts_master()), tests make
// their own with their own loader. Every operation holds one lock while it
// calls the library, so the library never sees two calls at once.
class MtsMaster {
public:
    using Loader = std::function<std::optional<MtsMasterApi>()>;
    explicit MtsMaster(Loader loader = load_mts_master_library) : loader_(std::move(loader)) {}

    void register_master();
    void deregister_master();
    // Registers first when not registered (whatever has_ipc says), then
    // sends the table and, when given and free of NUL characters, the name.
    void set_tunings(const std::array<double, 128>& cents, const std::optional<std::string>& scale_name);
    [[nodiscard]] MtsStatus status();

private:
    void load_once();  // caller holds mutex_

    Loader loader_;
    std::mutex mutex_;
    std::optional<MtsMasterApi> api_;  // guarded by mutex_
    bool load_attempted_ = false;      // guarded by mutex_
    bool registered_ = false;          // guarded by mutex_
};

[[nodiscard]] MtsMaster& process_mts_master();

}  // namespace kv::plugins
