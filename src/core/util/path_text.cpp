/*
 * Refuses path texts with an embedded NUL, searching the view's whole length.
 */
#include "core/util/path_text.hpp"

namespace kv::core {

Status check_path_text(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return fail("path contains a NUL character");
    return {};
}

}  // namespace kv::core
