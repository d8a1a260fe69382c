/*
 * Converts between bytes and base64 text. Decoding runs in two stages: whole groups before the
 * last go through a plain loop that accepts no "=", then the last group is collected symbol by
 * symbol and checked for length, completion and leftover bits. The order of these checks decides
 * which error a text with several faults reports. Encoding takes three bytes at a time and
 * completes a shorter rest with "=".
 */
#include "core/util/base64.hpp"

#include <array>
#include <cstddef>

namespace kv::core {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Built at compile time with an entry for every byte value, so a lookup needs no range check.
constexpr auto kDecodeTable = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(kInvalid);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}();

std::uint8_t morsel_of(char c) noexcept { return kDecodeTable[static_cast<unsigned char>(c)]; }

std::unexpected<std::string> invalid_symbol(std::size_t offset, char c, const char* what = "Invalid symbol ") {
    return std::unexpected(std::string(what) + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                           std::to_string(offset) + ".");
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64_strict(std::string_view text) {
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;
    // A stray byte after the last whole group (a trailing line break, say)
    // is named before anything earlier.
    if (rem == 1 && text.back() != kPad && morsel_of(text.back()) == kInvalid) return invalid_symbol(len - 1, text.back());
    // Whole groups before the last group, which may hold the "=" completion.
    std::size_t body = len - rem;
    // Holds back a complete final group: 8 characters give body 4, and so do 6. The tail loop
    // therefore sees at most four characters, which is all `morsels` can hold.
    if (rem == 0 && body >= 4) body -= 4;

    std::vector<std::uint8_t> out;
    out.reserve(len / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t word = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint8_t m = morsel_of(text[i + k]);
            if (m == kInvalid) return invalid_symbol(i + k, text[i + k]);
            // Six bits per symbol, first symbol highest: "TWFu" is 19, 22, 5, 46, giving 0x4D616E,
            // the bytes of "Man".
            word = (word << 6) | m;
        }
        out.push_back(static_cast<std::uint8_t>(word >> 16));
        out.push_back(static_cast<std::uint8_t>(word >> 8));
        out.push_back(static_cast<std::uint8_t>(word));
    }

    // The last group: up to four symbols, then "=" completion.
    std::array<std::uint8_t, 4> morsels{};
    std::size_t count = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    char last_symbol = 0;
    for (std::size_t k = 0; body + k < len; ++k) {
        const char c = text[body + k];
        if (c == kPad) {
            // One byte needs two symbols, so "=" cannot stand in the first two places.
            if (k < 2) return invalid_symbol(body + k, c);
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        // A symbol after "=" blames the first "=", not itself: "TQ=x" reports symbol 61 at offset
        // 2.
        if (pads > 0) return invalid_symbol(body + first_pad, kPad);
        const std::uint8_t m = morsel_of(c);
        if (m == kInvalid) return invalid_symbol(body + k, c);
        morsels[count++] = m;
        last_symbol = c;
    }
    if (len > 0 && count < 2) return std::unexpected("Invalid input length: " + std::to_string(body + count));
    if ((pads + count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

    // Packed from the top bit down, with missing symbols left as zero: "TQ==" gives 0x4D000000.
    const std::uint32_t word = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                               (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
    const std::size_t bytes = count * 6 / 8;
    // Masks the bits below the whole bytes. Two symbols carry 12 bits, one byte and four spare, so
    // "TR==" (0x4D100000) is refused while "TQ==" passes.
    const std::uint32_t unused = ~std::uint32_t{0} >> (bytes * 8);
    if (count > 0 && (word & unused) != 0) return invalid_symbol(body + count - 1, last_symbol, "Invalid last symbol ");
    for (std::size_t b = 0; b < bytes; ++b) out.push_back(static_cast<std::uint8_t>(word >> (24 - 8 * b)));
    return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t w = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(w >> 18) & 63];
    out += kAlphabet[(w >> 12) & 63];
    out += kAlphabet[(w >> 6) & 63];
    out += kAlphabet[w & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing low bytes stay zero, which gives the zero spare bits the decoder demands.
    std::uint32_t w = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) w |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(w >> 18) & 63];
    out += kAlphabet[(w >> 12) & 63];
    out += rest == 2 ? kAlphabet[(w >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace kv::core
