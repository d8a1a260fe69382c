// InlineStr64: at most 64 bytes of UTF-8 held inline with a one-byte length,
// so per-note commands and live notes carry a track id without owning heap
// memory (the audio thread can copy and drop them freely).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kv::audio {

struct InlineStr64 {
  std::array<char, 64> bytes{};
  std::uint8_t len = 0;

  [[nodiscard]] std::string_view view() const noexcept { return {bytes.data(), len}; }
  [[nodiscard]] bool empty() const noexcept { return len == 0; }
  friend bool operator==(const InlineStr64& a, const InlineStr64& b) noexcept {
    return a.view() == b.view();
  }
};

// An optional InlineStr64: a presence byte, then the string.
struct OptInlineStr64 {
  std::uint8_t present = 0;
  InlineStr64 value;
};

// Copies `text` whole when it has 64 bytes or fewer, else its longest prefix
// of at most 64 bytes that ends on a character boundary. Any thread; no
// allocation.
[[nodiscard]] InlineStr64 inline_str64(std::string_view text) noexcept;

}  // namespace kv::audio
