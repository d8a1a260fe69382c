// Errors as values: every fallible operation across a library boundary
// returns Result<T>, whose error carries the message shown to people.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kv::core {

struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void> spelt as Status for readability at call sites.
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace kv::core
