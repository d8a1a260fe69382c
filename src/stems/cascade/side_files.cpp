/*
 * Reads the two JSON side files into plain entry records, all or nothing. A file's text goes
 * through whole_value, which demands exactly one JSON value, and then parse_side_file, which
 * applies the entry reader to that value or to each array element. The entry readers share
 * read_known_members for key matching and keep a SeenKeys mask to check afterwards that the
 * required keys came. Any refusal travels up as false or nullopt and ends as an empty list, so
 * callers cannot tell a failure from an empty array.
 */
#include "stems/cascade/side_files.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "core/reader/json_scanner.hpp"
#include "core/util/utf8.hpp"

namespace kv::stems {
namespace {

using core::BufferedValue;
using core::ValueKind;

// Which known keys an entry has seen; a second sight spoils it.
class SeenKeys {
public:
    // False when `index` was seen before.
    bool first_time(unsigned index) noexcept {
        // One bit per key index, so an index must stay below 32; the longest key list here has
        // five.
        const std::uint32_t bit = std::uint32_t{1} << index;
        if ((seen_ & bit) != 0) return false;
        seen_ |= bit;
        return true;
    }
    [[nodiscard]] bool has(unsigned index) const noexcept { return (seen_ & (std::uint32_t{1} << index)) != 0; }

private:
    std::uint32_t seen_ = 0;
};

// Leaves `out` untouched on refusal. 4096 is accepted, while 4096.0, 4.096e3 and -1 are refused.
bool read_integer(const BufferedValue& v, std::uint64_t& out) {
    // The scanner keeps integer literals apart from numbers with a fraction,
    // an exponent or a minus sign; only the first kind is accepted.
    if (v.kind() != ValueKind::UInt) return false;
    out = v.as_uint();
    return true;
}

// Integers above 2^24 may lose their last digits in a float: 16777217 becomes 16777216.
bool read_number(const BufferedValue& v, float& out) {
    switch (v.kind()) {
        case ValueKind::UInt: out = static_cast<float>(v.as_uint()); return true;
        case ValueKind::Int: out = static_cast<float>(v.as_int()); return true;
        case ValueKind::Float: out = static_cast<float>(v.as_float()); return true;
        default: return false;
    }
}

bool read_text(const BufferedValue& v, std::string& out) {
    if (v.kind() != ValueKind::String) return false;
    out = std::string(v.as_string());
    return true;
}

bool read_texts(const BufferedValue& v, std::vector<std::string>& out) {
    if (v.kind() != ValueKind::List) return false;
    out.clear();
    for (const BufferedValue& e : v.as_list()) {
        // The new string is appended before it is read, so a refusal leaves a half-filled list.
        // That does no harm because the callers drop the whole entry on false.
        if (!read_text(e, out.emplace_back())) return false;
    }
    return true;
}

bool read_weights(const BufferedValue& v, std::map<std::string, float>& out) {
    if (v.kind() != ValueKind::Map) return false;
    out.clear();
    for (const core::BufferedMember& m : v.as_members()) {
        float w = 0.0F;
        if (!read_number(m.value, w)) return false;
        // A name given twice in the map takes its later weight.
        out.insert_or_assign(std::string(m.key.view()), w);
    }
    return true;
}

// Hands each member whose key is one of `keys` to `read` with the key's
// index; other keys are skipped. False on a key given twice or a value
// `read` refuses.
template <std::size_t N, class Read>
bool read_known_members(const BufferedValue& v, const std::string_view (&keys)[N], SeenKeys& seen, Read read) {
    // The callers check that `v` is a map before coming here. `seen` belongs to them, because
    // which keys are required differs by entry and is checked after the walk.
    for (const core::BufferedMember& m : v.as_members()) {
        const std::string_view key = m.key.view();
        unsigned index = 0;
        while (index < N && keys[index] != key) ++index;
        // An index of N means no key matched. This must come before first_time, which would
        // otherwise mark a bit that stands for no key.
        if (index == N) continue;
        if (!seen.first_time(index)) return false;
        if (!read(index, m.value)) return false;
    }
    return true;
}

std::optional<MdxCfg> read_mdx_cfg(const BufferedValue& v) {
    if (v.kind() != ValueKind::Map) return std::nullopt;
    static constexpr std::string_view kKeys[] = {"n_fft", "hop", "dim_f", "dim_t", "compensate"};
    MdxCfg cfg;
    SeenKeys seen;
    const bool read = read_known_members(v, kKeys, seen, [&](unsigned index, const BufferedValue& value) {
        bool ok = false;
        switch (index) {
            case 0: ok = read_integer(value, cfg.n_fft); break;
            case 1: ok = read_integer(value, cfg.hop); break;
            case 2: ok = read_integer(value, cfg.dim_f); break;
            case 3: ok = read_integer(value, cfg.dim_t); break;
            default: ok = read_number(value, cfg.compensate); break;
        }
        return ok;
    });
    if (!read) return std::nullopt;
    // All five settings are required, so a default left in MdxCfg can never pass for a value the
    // file gave.
    for (unsigned i = 0; i < std::size(kKeys); ++i) {
        if (!seen.has(i)) return std::nullopt;
    }
    return cfg;
}

std::optional<MdxSidecar> read_mdx_entry(const BufferedValue& v) {
    if (v.kind() != ValueKind::Map) return std::nullopt;
    static constexpr std::string_view kKeys[] = {"file", "stems", "mdx", "invert", "contributes"};
    MdxSidecar e;
    SeenKeys seen;
    const bool read = read_known_members(v, kKeys, seen, [&](unsigned index, const BufferedValue& value) {
        bool ok = false;
        switch (index) {
            case 0: ok = read_text(value, e.file); break;
            case 1: ok = read_texts(value, e.stems); break;
            // The nested object is read with its own SeenKeys, so its keys cannot clash with those
            // of the entry. One missing setting in it refuses the entry, and with it the file.
            case 2: {
                auto cfg = read_mdx_cfg(value);
                ok = cfg.has_value();
                if (ok) e.mdx = *cfg;
                break;
            }
            case 3:
                ok = value.kind() == ValueKind::Bool;
                if (ok) e.invert = value.as_bool();
                break;
            default: ok = read_weights(value, e.contributes); break;
        }
        return ok;
    });
    if (!read) return std::nullopt;
    // "invert" and "contributes" may be absent and then stay false and empty. A required key only
    // has to be present with the right type: an empty "stems" list passes.
    if (!seen.has(0) || !seen.has(1) || !seen.has(2)) return std::nullopt;
    return e;
}

std::optional<RoformerSidecar> read_roformer_entry(const BufferedValue& v) {
    if (v.kind() != ValueKind::Map) return std::nullopt;
    static constexpr std::string_view kKeys[] = {"file", "segment", "stems", "contributes"};
    RoformerSidecar e;
    SeenKeys seen;
    const bool read = read_known_members(v, kKeys, seen, [&](unsigned index, const BufferedValue& value) {
        bool ok = false;
        switch (index) {
            case 0: ok = read_text(value, e.file); break;
            case 1: ok = read_integer(value, e.segment); break;
            case 2: ok = read_texts(value, e.stems); break;
            default: ok = read_weights(value, e.contributes); break;
        }
        return ok;
    });
    if (!read) return std::nullopt;
    // Absent "stems" and "contributes" stay empty, which load_roformer_members takes as the sign
    // to fill in its defaults. An empty list written in the file therefore has the same effect as
    // none.
    if (!seen.has(0) || !seen.has(1)) return std::nullopt;
    return e;
}

// The one JSON value of the text, with nothing but whitespace after it.
std::optional<BufferedValue> whole_value(std::string_view text) {
    // The encoding is checked over the whole text first, so a bad byte anywhere refuses the file,
    // even inside a key that would be ignored.
    if (!core::is_valid_utf8(text)) return std::nullopt;
    core::JsonScanner scan(text);
    // A negative peek means the end of the text, so an empty or blank file stops here.
    if (scan.peek_after_whitespace() < 0) return std::nullopt;
    auto value = scan.scan_value();
    if (!value) return std::nullopt;
    // Anything left over refuses the text: "[] []" fails although its first value is complete.
    if (scan.peek_after_whitespace() >= 0) return std::nullopt;
    return std::move(*value);
}

// Shared by both file kinds; `read_entry` returns an optional Entry and does its own type check.
template <class Entry, class ReadEntry>
std::vector<Entry> parse_side_file(std::string_view text, ReadEntry read_entry) {
    const auto value = whole_value(text);
    if (!value) return {};
    if (value->kind() == ValueKind::List) {
        std::vector<Entry> out;
        for (const BufferedValue& element : value->as_list()) {
            auto entry = read_entry(element);
            if (!entry) return {};  // one bad element spoils the whole file
            out.push_back(std::move(*entry));
        }
        return out;
    }
    // Whatever is not an array is tried as a single entry. A bare number or string also lands here
    // and is refused by the reader's map check.
    if (auto one = read_entry(*value)) return {std::move(*one)};
    return {};
}

// Binary mode keeps the bytes as stored, with no newline translation before the UTF-8 check.
std::optional<std::string> file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

}  // namespace

std::vector<MdxSidecar> parse_mdx_side_file(std::string_view text) {
    return parse_side_file<MdxSidecar>(text, read_mdx_entry);
}

std::vector<RoformerSidecar> parse_roformer_side_file(std::string_view text) {
    return parse_side_file<RoformerSidecar>(text, read_roformer_entry);
}

std::vector<MdxSidecar> read_mdx_side_file(const std::filesystem::path& models_dir) {
    const auto text = file_text(models_dir / kMdxSideFileName);
    return text ? parse_mdx_side_file(*text) : std::vector<MdxSidecar>{};
}

std::vector<RoformerSidecar> read_roformer_side_file(const std::filesystem::path& models_dir) {
    const auto text = file_text(models_dir / kRoformerSideFileName);
    return text ? parse_roformer_side_file(*text) : std::vector<RoformerSidecar>{};
}

}  // namespace kv::stems
