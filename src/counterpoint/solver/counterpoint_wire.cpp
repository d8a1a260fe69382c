/*
 * Decodes solver requests from base64 text into a CounterpointRequest and encodes the solver's
 * result back the same way. Parsing checks the header, then the counts, then the total size those
 * counts imply, and only after that reads the records in order: voices, positions, fixed notes,
 * pins. Selector fields are clamped or reduced into range, while voice indices and range widths
 * that break the limits refuse the whole request. The reply is appended field by field, so the
 * order of the put calls is its layout.
 */
#include "counterpoint/solver/counterpoint_wire.hpp"

#include <bit>
#include <cstring>

#include "core/util/base64.hpp"

namespace kv::counterpoint {
namespace {

// Record sizes on the wire, padding included. The parser's offsets and the reply's reserve rely on
// them, so a layout change must touch both.
constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kVoiceBytes = 12;
constexpr std::size_t kPositionBytes = 32;
constexpr std::size_t kRecordBytes = 8;

// Little-endian reads at absolute byte offsets, whatever the host's byte order or alignment. There
// is no bounds check here: the caller must have compared the size first.
struct Reader {
    std::span<const std::uint8_t> b;
    [[nodiscard]] std::uint8_t u8(std::size_t at) const { return b[at]; }
    [[nodiscard]] std::uint16_t u16(std::size_t at) const {
        return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
    }
    [[nodiscard]] std::int16_t i16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
    [[nodiscard]] std::uint32_t u32(std::size_t at) const {
        // Each half is widened before the shift, since shifting a promoted 16-bit value by 16
        // could run into the sign bit of int.
        return static_cast<std::uint32_t>(u16(at)) | (static_cast<std::uint32_t>(u16(at + 2)) << 16);
    }
    [[nodiscard]] float f32(std::size_t at) const { return std::bit_cast<float>(u32(at)); }
};

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v));
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
}
void put_f32(std::vector<std::uint8_t>& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }

}  // namespace

std::uint32_t node_budget(std::uint32_t search_effort) noexcept {
    // Tripled in 64 bits so a large effort cannot wrap round to a small budget. Effort 500 gives
    // 1500, raised to 2000; effort 1398102 gives 4194306, cut to 4194304.
    const std::uint64_t tripled = std::uint64_t{search_effort} * 3;
    const std::uint64_t budget = tripled < 2000 ? 2000 : tripled;
    return budget > kMaxNodeBudget ? kMaxNodeBudget : static_cast<std::uint32_t>(budget);
}

std::string_view refusal_text(RequestRefusal r) noexcept {
    switch (r) {
        case RequestRefusal::BadBase64: return "bad base64";
        case RequestRefusal::ShortData: return "short data";
        case RequestRefusal::BadMagicOrVersion: return "bad magic or version";
        case RequestRefusal::CountOutOfRange: return "voice or position count out of range";
        case RequestRefusal::MissingVoice: return "fixed note or pin names a missing voice";
        case RequestRefusal::RangeTooWide: return "voice range wider than 127 semitones";
    }
    // Reached only by a value outside the enumerators; with no default case, the compiler can warn
    // when a new one lacks its text.
    return "refused";
}

std::expected<CounterpointRequest, RequestRefusal> parse_counterpoint_request(std::span<const std::uint8_t> bytes) {
    // Must come first: the magic, version and counts below are read straight from these 32 bytes.
    if (bytes.size() < kHeaderBytes) return std::unexpected(RequestRefusal::ShortData);
    const Reader r{bytes};
    if (std::memcmp(bytes.data(), "RPQC", 4) != 0 || r.u16(4) != 1) {
        return std::unexpected(RequestRefusal::BadMagicOrVersion);
    }
    const std::size_t v_count = r.u16(8);
    const std::size_t p_count = r.u16(10);
    const std::size_t f_count = r.u16(12);
    const std::size_t n_count = r.u16(14);
    // At least one voice is required, but zero positions are accepted. Fixed note and pin counts
    // have no limit beyond their 16 bits and the size check.
    if (v_count == 0 || v_count > kMaxVoices || p_count > kMaxPositions) {
        return std::unexpected(RequestRefusal::CountOutOfRange);
    }
    // For 4 voices, 16 positions and 3 fixed notes or pins together: 32 + 48 + 512 + 24 = 616
    // bytes. Every read below stays within this sum, and bytes past it are ignored.
    const std::size_t need =
        kHeaderBytes + kVoiceBytes * v_count + kPositionBytes * p_count + kRecordBytes * (f_count + n_count);
    if (bytes.size() < need) return std::unexpected(RequestRefusal::ShortData);

    CounterpointRequest req;
    // Values above 3 count as 3 rather than being refused.
    req.style = std::min<std::uint16_t>(r.u16(6), 3);
    req.search_effort = r.u32(16);
    req.greedy_only = (r.u8(20) & 1U) != 0;

    std::size_t at = kHeaderBytes;
    req.voices.resize(v_count);
    for (auto& v : req.voices) {
        v.role = r.u8(at + 1);
        v.range_low = r.i16(at + 4);
        v.range_high = r.i16(at + 6);
        v.comfort_low = r.i16(at + 8);
        v.comfort_high = r.i16(at + 10);
        at += kVoiceBytes;
    }
    req.positions.resize(p_count);
    for (auto& p : req.positions) {
        p.metric_weight = r.f32(at + 16);
        p.chord_tones = r.u16(at + 20);
        p.stable_tones = r.u16(at + 22);
        p.weak_beat_tones = r.u16(at + 24);
        p.free_tones = r.u16(at + 26);
        p.function_code = std::min<std::uint8_t>(r.u8(at + 28), 3);
        p.cadence_code = std::min<std::uint8_t>(r.u8(at + 29), 4);
        p.root_pc = static_cast<std::uint8_t>(r.u8(at + 30) % 12);
        const std::uint8_t bass = r.u8(at + 31);
        // The marker is tested before the reduction, because 255 % 12 is 3 and "no bass" would
        // otherwise become pitch class 3.
        p.bass_pc = bass == kNoBassPc ? kNoBassPc : static_cast<std::uint8_t>(bass % 12);
        at += kPositionBytes;
    }
    req.fixed_notes.resize(f_count);
    for (auto& f : req.fixed_notes) {
        f.voice = r.u8(at);
        f.position = r.u16(at + 2);
        f.pitch = r.i16(at + 4);
        at += kRecordBytes;
    }
    req.pins.resize(n_count);
    for (auto& n : req.pins) {
        n.voice = r.u8(at);
        n.has_pitch = r.u8(at + 1) != 0;
        n.position = r.u16(at + 2);
        n.pitch = r.i16(at + 4);
        at += kRecordBytes;
    }
    // Voice indices are checked before the range widths, so a request with both problems reports
    // the missing voice.
    for (const auto& f : req.fixed_notes) {
        if (f.voice >= v_count) return std::unexpected(RequestRefusal::MissingVoice);
    }
    for (const auto& n : req.pins) {
        if (n.voice >= v_count) return std::unexpected(RequestRefusal::MissingVoice);
    }
    for (const auto& v : req.voices) {
        // Subtracted as int, since two 16-bit bounds can lie up to 65535 apart. A range of 0 to
        // 127 passes and 0 to 128 is refused.
        if (int{v.range_high} - int{v.range_low} > kMaxRangeWidth) return std::unexpected(RequestRefusal::RangeTooWide);
    }
    return req;
}

std::expected<CounterpointRequest, RequestRefusal> decode_counterpoint_request(std::string_view text) {
    auto bytes = core::decode_base64_strict(text);
    if (!bytes) return std::unexpected(RequestRefusal::BadBase64);
    return parse_counterpoint_request(*bytes);
}

// The grid holds one row per position with a cell for each voice, so it needs at least voice_count
// × position_count entries; nothing here checks that.
std::vector<std::uint8_t> reply_bytes(std::size_t voice_count, std::size_t position_count,
                                      std::span<const std::int16_t> grid, std::span<const Violation> violations,
                                      float rule_cost, float shape_cost, std::uint32_t nodes, std::uint16_t flags) {
    const std::size_t notes = voice_count * position_count;
    std::vector<std::uint8_t> out;
    // Exact size: a 32-byte header, 8 bytes per cell and 16 per violation. Two voices over three
    // positions with one violation take 96 bytes.
    out.reserve(kHeaderBytes + 8 * notes + 16 * violations.size());
    for (const char c : {'R', 'P', 'S', 'C'}) out.push_back(static_cast<std::uint8_t>(c));
    put_u16(out, 1);
    put_u16(out, flags);
    put_u32(out, static_cast<std::uint32_t>(notes));
    put_u32(out, static_cast<std::uint32_t>(violations.size()));
    put_f32(out, rule_cost);
    put_u32(out, nodes);
    put_f32(out, shape_cost);
    put_u32(out, 0);
    for (std::size_t p = 0; p < position_count; ++p) {
        for (std::size_t v = 0; v < voice_count; ++v) {
            const std::int16_t x = grid[p * voice_count + v];
            const bool sounding = is_sounding(x);
            out.push_back(static_cast<std::uint8_t>(v));
            out.push_back(sounding ? 1 : 0);
            put_u16(out, static_cast<std::uint16_t>(p));
            // Silent and unassigned cells both go out as pitch 0, so the reader must look at the
            // sounding byte to tell them from a real pitch 0.
            put_u16(out, static_cast<std::uint16_t>(sounding ? x : 0));
            put_u16(out, 0);
        }
    }
    for (const auto& f : violations) {
        put_u16(out, f.rule);
        put_u16(out, f.position);
        out.push_back(f.voice_a);
        out.push_back(f.voice_b);
        out.push_back(f.hard ? 1 : 0);
        out.push_back(0);
        put_f32(out, f.amount);
        put_u32(out, 0);
    }
    return out;
}

std::string encode_counterpoint_reply(const CounterpointRequest& request, std::span<const std::int16_t> grid,
                                      std::span<const Violation> violations, float rule_cost, float shape_cost,
                                      std::uint32_t nodes, std::uint16_t flags) {
    // Only the voice and position counts are taken from the request; they must be the ones the
    // grid was built with.
    return encode_base64(reply_bytes(request.voices.size(), request.positions.size(), grid, violations, rule_cost,
                                     shape_cost, nodes, flags));
}

}  // namespace kv::counterpoint
