/*
 * Loads one plug-in module from disk and describes it as a JSON report, without creating an
 * instance of any plug-in. The format text picks the CLAP or the VST3 path; each starts from the
 * same base report and ends either with "ok" true and its details or with "ok" false and an error
 * text. The CLAP path lists the plug-ins the factory describes, while the VST3 path gives one
 * summary of the module. The report holds its own copies of the texts, because the module is let
 * go before the report is used.
 */
#include "plugins/plugin_inspect.hpp"

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/util/json_writer.hpp"
#include "core/util/utf8.hpp"
#include "plugins/clap_instance.hpp"
#include "plugins/clap_module.hpp"
#include "plugins/plugin_text.hpp"
#include "plugins/vst3_host.hpp"

namespace kv::plugins {
namespace {

// Only a to z change, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// untouched.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

nlohmann::json base_report(const std::string& path, const std::string& shown_format) {
    nlohmann::json report = nlohmann::json::object();
    report["event"] = "PLUGIN_INSPECTED";
    report["path"] = path;
    report["format"] = shown_format;
    return report;
}

// Keeps the fields already in the report, so a failure still names its path and format.
nlohmann::json failed(nlohmann::json report, std::string error) {
    report["ok"] = false;
    report["error"] = std::move(error);
    return report;
}

nlohmann::json inspect_clap(const std::string& path) {
    nlohmann::json report = base_report(path, "CLAP");
    auto module = open_clap_module(path);
    if (!module) return failed(std::move(report), module.error());
    const clapabi::clap_plugin_factory* factory = clap_module_factory(**module);
    if (factory == nullptr) return failed(std::move(report), fmt::format("'{}' exposes no plugin factory", path));
    nlohmann::json plugins = nlohmann::json::array();
    // A factory without a count function is treated as holding nothing: the report is then "ok"
    // with an empty list.
    const std::uint32_t count = factory->get_plugin_count == nullptr ? 0 : factory->get_plugin_count(factory);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (factory->get_plugin_descriptor == nullptr) break;
        const clapabi::clap_plugin_descriptor* d = factory->get_plugin_descriptor(factory, i);
        // An entry without an id is left out, so a position in the list need not equal the
        // factory's index.
        if (d == nullptr || d->id == nullptr || d->id[0] == '\0') continue;
        nlohmann::json p = nlohmann::json::object();
        const std::string id = text_of(d->id);
        p["id"] = id;
        p["name"] = d->name != nullptr ? text_of(d->name) : id;
        p["vendor"] = text_of(d->vendor);
        p["version"] = text_of(d->version);
        nlohmann::json features = nlohmann::json::array();
        for (const char* const* f = d->features; f != nullptr && *f != nullptr; ++f) features.push_back(text_of(*f));
        p["features"] = std::move(features);
        p["is_instrument"] = clap_features_include_instrument(d->features);
        plugins.push_back(std::move(p));
    }
    module->reset();  // the last reference runs the entry's deinit
    report["ok"] = true;
    report["plugins"] = std::move(plugins);
    return report;
}

// True, false, or null when the factory cannot say (no IPluginFactory2).
nlohmann::json vst3_instrument_flag(vst3abi::IPluginFactory& factory) {
    // A successful query hands over a reference of its own, which the release after the loop gives
    // back.
    void* raw = nullptr;
    if (factory.queryInterface(reinterpret_cast<const char*>(vst3abi::kIidIPluginFactory2.data()), &raw) !=
            vst3abi::kResultOk ||
        raw == nullptr) {
        return nullptr;
    }
    auto* factory2 = static_cast<vst3abi::IPluginFactory2*>(raw);
    bool instrument = false;
    const std::int32_t classes = factory2->countClasses();
    for (std::int32_t i = 0; i < classes && !instrument; ++i) {
        vst3abi::PClassInfo2 info{};
        if (factory2->getClassInfo2(i, &info) != vst3abi::kResultOk) continue;
        // These are fixed-size arrays that a module may fill to the last byte, so the length is
        // bounded instead of relying on a terminator.
        if (std::string_view(info.category, strnlen(info.category, sizeof(info.category))) !=
            vst3abi::kVstAudioEffectClass) {
            continue;
        }
        instrument = subcategories_name_instrument(
            std::string_view(info.subCategories, strnlen(info.subCategories, sizeof(info.subCategories))));
    }
    factory2->release();
    return instrument;
}

nlohmann::json inspect_vst3(const std::string& path) {
    nlohmann::json report = base_report(path, "VST3");
    const std::optional<std::string> binary = resolve_vst3_binary(path);
    if (!binary) return failed(std::move(report), fmt::format("no VST3 binary found inside '{}'", path));
    auto module = load_vst3_module(*binary);
    if (!module) return failed(std::move(report), module.error());
    nlohmann::json info = nlohmann::json::object();
    info["path"] = path;
    info["binary_path"] = kv::core::to_valid_utf8(*binary);
    info["loaded"] = true;
    info["has_factory"] = false;
    // Stays null unless a factory can answer, which keeps "unknown" apart from a definite false.
    info["is_instrument"] = nullptr;
    // A module without the export, or whose export gives no factory, is
    // still a loadable module: reported as such, not as a failure.
    if (auto factory = vst3_plugin_factory(**module, path); factory) {
        info["has_factory"] = true;
        info["is_instrument"] = vst3_instrument_flag(**factory);
        (*factory)->release();
    }
    report["ok"] = true;
    report["module"] = std::move(info);
    return report;
}

}  // namespace

// Compares whole pieces between bars, ignoring case and outer blanks. For "Fx|Instrument" the
// first piece is "Fx"; the search resumes at 3, finds no further bar, and takes "Instrument" up to
// 13, which matches. "Instruments" would not.
bool subcategories_name_instrument(std::string_view text) {
    std::size_t start = 0;
    // With "<=", empty text or a trailing bar yields one last empty piece; after the final piece,
    // start is size + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('|', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        while (!piece.empty() && ascii_space(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && ascii_space(piece.back())) piece.remove_suffix(1);
        if (upper_ascii(piece) == "INSTRUMENT") return true;
        start = end + 1;
    }
    return false;
}

// The format matches in any case, "clap" as well as "CLAP"; an unknown one is reported back in the
// caller's spelling.
nlohmann::json inspect_plugin_module(const std::string& path, const std::string& format) {
    const std::string upper = upper_ascii(format);
    if (upper == "CLAP") return inspect_clap(path);
    if (upper == "VST3") return inspect_vst3(path);
    return failed(base_report(path, format), fmt::format("unknown plugin format '{}'", format));
}

std::string write_probe_result(const nlohmann::json& report) {
    return std::string(kProbeLinePrefix) + kv::core::write_json(report);
}

}  // namespace kv::plugins
