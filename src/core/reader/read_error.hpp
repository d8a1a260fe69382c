// The error of reading JSON into a record: a message and, when the scanner of
// the text found it, the line and byte column where the scan stood. Errors of
// record readers, which work on already buffered values, carry no position.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/util/result.hpp"

namespace kv::core {

struct TextPosition {
    std::uint32_t line = 1;    // from 1
    std::uint32_t column = 0;  // from 1, in bytes
};

struct ReadError {
    std::string message;
    std::optional<TextPosition> position;

    // The message, then " at line L column C" when a position is known.
    [[nodiscard]] std::string text() const {
        if (!position) return message;
        return message + " at line " + std::to_string(position->line) + " column " +
               std::to_string(position->column);
    }
    [[nodiscard]] Error to_error() const { return Error{text()}; }
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

[[nodiscard]] inline std::unexpected<ReadError> read_fail(std::string message) {
    return std::unexpected<ReadError>(ReadError{std::move(message), std::nullopt});
}

}  // namespace kv::core
