/*
 * Answers name lookups by a linear scan over the first rows of the shared spec table, so table
 * order decides which row a repeated name resolves to.
 */
#include "core/fxparams/legacy_names.hpp"

namespace kv::core {

std::span<const FxParamSpec> legacy_name_table() noexcept { return fx_param_specs().first(kLegacyNameCount); }

std::optional<std::string_view> dotted_key_for_camel_name(std::string_view camel_name) noexcept {
    for (const FxParamSpec& row : legacy_name_table()) {
        if (row.camel_name == camel_name) return row.key;
    }
    return std::nullopt;
}

}  // namespace kv::core
