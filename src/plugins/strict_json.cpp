#include "plugins/strict_json.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "core/reader/json_scanner.hpp"
#include "core/reader/value_readers.hpp"

namespace kv::plugins {
namespace {

using kv::core::BufferedValue;
using kv::core::ValueKind;

// Whether some object inside `value` (itself included) names a member twice.
bool repeats_a_member(const BufferedValue& value) {
    if (value.kind() == ValueKind::List) {
        return std::ranges::any_of(value.as_list(), repeats_a_member);
    }
    if (value.kind() != ValueKind::Map) return false;
    const auto& members = value.as_members();
    std::vector<std::string_view> keys;
    keys.reserve(members.size());
    for (const auto& m : members) keys.push_back(m.key.view());
    std::ranges::sort(keys);
    if (std::ranges::adjacent_find(keys) != keys.end()) return true;
    return std::ranges::any_of(members, [](const auto& m) { return repeats_a_member(m.value); });
}

}  // namespace

kv::core::Result<StrictJson> parse_strict_json(std::string_view text) {
    // The engine's own scanner keeps repeated members, which a JSON tree
    // would merge; the tree is made only after they were looked for.
    auto scanned = kv::core::scan_json(text);
    if (!scanned) return kv::core::fail(scanned.error().text());
    StrictJson out;
    if (scanned->kind() == ValueKind::List) {
        const auto& elements = scanned->as_list();
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (repeats_a_member(elements[i])) out.elements_with_duplicates.push_back(i);
        }
    } else {
        out.duplicate_at_top = repeats_a_member(*scanned);
    }
    out.value = kv::core::to_json_tree(std::move(*scanned));
    return out;
}

}  // namespace kv::plugins
