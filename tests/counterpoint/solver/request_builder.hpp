// Builds "RPQC" request bytes for the solver tests.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "counterpoint/solver/counterpoint_wire.hpp"

namespace kv::counterpoint::test {

// Tests fill these structs by position in braces, so reordering the fields would silently change
// their meaning.
struct RawVoice {
    std::uint8_t role = 0;
    std::int16_t lo = 48, hi = 72, comfort_lo = 55, comfort_hi = 67;
};
struct RawPosition {
    float weight = 1.0F;
    std::uint16_t chord = 0, stable = 0, weak_beat = 0, free = 0;
    // A bass of 255 is read back as no bass given, unlike the other classes above 11, which wrap.
    std::uint8_t function = 0, cadence = 0, root = 0, bass = 255;
};
// Serves both lists. In a pin, flag 0 asks for silence; the flag of a fixed note does not do so.
struct RawRecord {
    std::uint8_t voice = 0, flag = 0;
    std::uint16_t position = 0;
    std::int16_t pitch = 0;
};

// Holds raw field values and writes them without checking, so that tests can also build requests
// the decoder must refuse.
struct RequestBuilder {
    char magic[4] = {'R', 'P', 'Q', 'C'};
    std::uint16_t version = 1, style = 0;
    std::uint32_t effort = 0;
    std::uint8_t options = 0;
    std::vector<RawVoice> voices;
    std::vector<RawPosition> positions;
    std::vector<RawRecord> fixed, pins;
    // Counts written into the header; negative: the real sizes.
    int voice_count = -1, position_count = -1;

    // Writes the header, voices, positions, fixed notes and pins in that order, with the low byte
    // first throughout. The sizes are 32 bytes for the header, 12 per voice, 32 per position and 8
    // per record, and tests rely on these totals.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> b;
        const auto u8 = [&](std::uint8_t v) { b.push_back(v); };
        const auto u16 = [&](std::uint16_t v) {
            u8(static_cast<std::uint8_t>(v));
            u8(static_cast<std::uint8_t>(v >> 8));
        };
        const auto u32 = [&](std::uint32_t v) {
            u16(static_cast<std::uint16_t>(v));
            u16(static_cast<std::uint16_t>(v >> 16));
        };
        for (char c : magic) u8(static_cast<std::uint8_t>(c));
        u16(version);
        u16(style);
        // An override changes only the number in the header; the voices that follow stay as they
        // are, so header and body can disagree.
        u16(static_cast<std::uint16_t>(voice_count < 0 ? voices.size() : static_cast<std::size_t>(voice_count)));
        u16(static_cast<std::uint16_t>(position_count < 0 ? positions.size()
                                                          : static_cast<std::size_t>(position_count)));
        u16(static_cast<std::uint16_t>(fixed.size()));
        u16(static_cast<std::uint16_t>(pins.size()));
        u32(effort);
        u8(options);
        // The fields so far take 21 bytes, and these 11 fill the header up to 32.
        for (int i = 0; i < 11; ++i) u8(0);
        for (const auto& v : voices) {
            u8(0);
            u8(v.role);
            u8(0);
            u8(0);
            // The cast keeps the two's complement bits, so -1 is written as FF FF.
            u16(static_cast<std::uint16_t>(v.lo));
            u16(static_cast<std::uint16_t>(v.hi));
            u16(static_cast<std::uint16_t>(v.comfort_lo));
            u16(static_cast<std::uint16_t>(v.comfort_hi));
        }
        for (const auto& p : positions) {
            // These bytes belong to the record and bring it to 32; without them each later field
            // would be read from the wrong offset.
            for (int i = 0; i < 16; ++i) u8(0);
            // Copies the bits of the float unchanged, so a NaN weight reaches the parser as NaN.
            u32(std::bit_cast<std::uint32_t>(p.weight));
            u16(p.chord);
            u16(p.stable);
            u16(p.weak_beat);
            u16(p.free);
            u8(p.function);
            u8(p.cadence);
            u8(p.root);
            u8(p.bass);
        }
        // Fixed notes must precede pins, as their counts do in the header; swapped, each would be
        // read as the other.
        for (const auto* list : {&fixed, &pins}) {
            for (const auto& r : *list) {
                u8(r.voice);
                u8(r.flag);
                u16(r.position);
                u16(static_cast<std::uint16_t>(r.pitch));
                u16(0);
            }
        }
        return b;
    }
    [[nodiscard]] std::string text() const { return encode_base64(bytes()); }
    // Parses the bytes directly, without the base64 step. A refusal throws, so a mistake in a
    // fixture stops the test instead of passing on an empty request.
    [[nodiscard]] CounterpointRequest request() const {
        auto r = parse_counterpoint_request(bytes());
        if (!r) throw std::runtime_error("fixture request refused");
        return *r;
    }
};

// Pitch-class set of the given classes.
inline std::uint16_t pcs(std::initializer_list<int> classes) {
    std::uint16_t s = 0;
    // Sets one bit per class from 0 to 11, so {0, 4, 7} gives 1 + 16 + 128 = 0x91, and repeated
    // classes change nothing.
    for (int c : classes) s = static_cast<std::uint16_t>(s | (1U << c));
    return s;
}

}  // namespace kv::counterpoint::test
