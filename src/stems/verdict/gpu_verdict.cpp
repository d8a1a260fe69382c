/*
 * Keeps one GPU verdict in memory and mirrors it to a JSON file. Reads and writes of the verdict
 * first go through load_once, so the file's content is in place before anything is compared with
 * it or replaces it. A change swaps the remembered verdict and raises the generation under the
 * store's mutex, then writes the file after releasing it. The generation tells the writers whether
 * the file already has the newest verdict.
 */
#include "stems/verdict/gpu_verdict.hpp"

#include <chrono>
#include <fstream>
#include <iterator>

#include "core/log/log.hpp"
#include "core/reader/json_scanner.hpp"
#include "core/reader/record_schema.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/json_writer.hpp"
#include "core/util/utf8.hpp"
#include "core/util/version.hpp"
#include "platform/paths.hpp"

namespace kv::stems {
namespace {

spdlog::logger& verdict_log() { return core::logger(core::LogTarget::Server); }

// Used for reading only: serialise_gpu_verdict writes the same five members by hand, so a new
// member must be added in both places.
constexpr auto verdict_schema = core::record_schema(
    core::field<&GpuVerdict::status>(), core::field<&GpuVerdict::ep>(), core::field<&GpuVerdict::detail>(),
    core::field<&GpuVerdict::engine_version>(), core::field<&GpuVerdict::at_ms>());

// A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number; it
// becomes 0 instead.
std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// Must be called without the store's mutex, which it takes itself. The generation stays as it was,
// so a verdict that came from the file is not written back.
void load_once(GpuVerdictStore& store) {
    std::call_once(store.loaded, [&store] {
        const auto text = read_whole_file(store.file_path());
        if (!text) return;
        auto verdict = parse_gpu_verdict(*text);
        // A verdict on another provider or from another engine version says nothing about this
        // one, so the GPU is judged afresh after an upgrade.
        if (!verdict || verdict->ep != store.provider || verdict->engine_version != core::kEngineVersion) return;
        const std::lock_guard lock(store.mutex);
        store.remembered = std::move(*verdict);
    });
}

// Writes the newest remembered verdict, once per generation: a writer that
// finds a newer one already on file leaves it.
void write_newest(GpuVerdictStore& store) {
    const std::lock_guard file_lock(store.file_mutex);
    std::optional<GpuVerdict> current;
    std::uint64_t generation = 0;
    {
        // Verdict and generation are copied under one lock so that they belong together; the slow
        // file write then runs without blocking readers.
        const std::lock_guard lock(store.mutex);
        current = store.remembered;
        generation = store.generation.load(std::memory_order_acquire);
    }
    // Say two threads set generations 1 and 2 before either writes. Whichever gets here first
    // writes the verdict of generation 2, and the other finds 2 <= 2 and leaves.
    if (!current || generation <= store.written_generation) return;
    store.written_generation = generation;
    // Failures leave the remembered verdict in force for this process.
    (void)core::write_file_atomic(store.file_path(), serialise_gpu_verdict(*current));
}

}  // namespace

GpuVerdictStore::GpuVerdictStore(std::function<std::filesystem::path()> path_fn, std::string provider_name)
    : file_path(std::move(path_fn)), provider(std::move(provider_name)) {}

GpuVerdictStore& process_gpu_verdict() {
    // Never destroyed: job threads may still report while the process exits.
    static auto* store = new GpuVerdictStore([] { return platform::data_dir() / kVerdictFileName; });
    return *store;
}

std::optional<std::string> remembered_verdict_status(GpuVerdictStore& store) {
    load_once(store);
    const std::lock_guard lock(store.mutex);
    if (!store.remembered) return std::nullopt;
    return store.remembered->status;
}

std::uint64_t gpu_verdict_generation(const GpuVerdictStore& store) noexcept {
    return store.generation.load(std::memory_order_acquire);
}

void mark_gpu_working(GpuVerdictStore& store) {
    if (store.working_reported.exchange(true)) return;
    load_once(store);
    {
        const std::lock_guard lock(store.mutex);
        // Needed because write_gpu_verdict only compares for equality and would replace a refusal.
        // The flag above is already spent, so later calls do not get this far.
        if (store.remembered && store.remembered->status == "refused") return;
    }
    write_gpu_verdict(store, "working", "");
}

void mark_gpu_refused(GpuVerdictStore& store, std::string_view detail) {
    verdict_log().warn("stem GPU verdict: {} refused on this machine ({})", store.provider, detail);
    write_gpu_verdict(store, "refused", detail);
}

void write_gpu_verdict(GpuVerdictStore& store, std::string_view status, std::string_view detail) {
    GpuVerdict v{std::string(status), store.provider, first_chars(detail, kVerdictDetailChars),
                 std::string(core::kEngineVersion), now_ms()};
    load_once(store);
    {
        const std::lock_guard lock(store.mutex);
        // A repeated status keeps the first detail and time, and touches neither the generation
        // nor the file.
        if (store.remembered && store.remembered->status == v.status) return;
        store.remembered = std::move(v);
        store.generation.fetch_add(1, std::memory_order_acq_rel);
    }
    write_newest(store);
}

std::string serialise_gpu_verdict(const GpuVerdict& v) {
    std::string out = "{\n  \"status\": ";
    core::append_json_string(out, v.status);
    out += ",\n  \"ep\": ";
    core::append_json_string(out, v.ep);
    out += ",\n  \"detail\": ";
    core::append_json_string(out, v.detail);
    out += ",\n  \"engine_version\": ";
    core::append_json_string(out, v.engine_version);
    out += ",\n  \"at_ms\": ";
    out += std::to_string(v.at_ms);
    out += "\n}";
    return out;
}

std::optional<GpuVerdict> parse_gpu_verdict(std::string_view text) {
    core::JsonScanner scanner(text);
    if (scanner.peek_after_whitespace() < 0) return std::nullopt;
    auto value = scanner.scan_value();
    // Anything but whitespace after the value makes the whole text invalid.
    if (!value || scanner.peek_after_whitespace() >= 0) return std::nullopt;
    GpuVerdict v;
    if (!verdict_schema.read(std::move(*value), v)) return std::nullopt;
    return v;
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    std::size_t chars = 0;
    // The limit counts characters, not bytes, so a sequence is never cut in half: with a limit of
    // 1, "é!" gives the two bytes of "é". A detail of 300 characters can therefore take up to 1200
    // bytes.
    while (pos < text.size() && chars < max_chars) {
        std::size_t len = core::utf8_sequence_length(text, pos);
        if (len == 0) len = core::utf8_invalid_length(text, pos);
        pos += len;
        ++chars;
    }
    return std::string(text.substr(0, pos));
}

}  // namespace kv::stems
