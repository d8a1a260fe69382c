// libFuzzer target: any bytes through the JSON scanner, the tag peek and
// parse_engine_action. Both must return a value or an error, never crash,
// leak or read outside the text; an error always carries a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/reader/json_scanner.hpp"
#include "server/wire/engine_action.hpp"
#include "server/wire/show_action.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto value = kv::core::scan_json(text);
    if (!value && value.error().message.empty()) std::abort();

    // The peek skips what it passes over without building it.
    (void)kv::server::peek_action_tag(text);

    auto action = kv::server::parse_engine_action(text);
    if (action) {
        // Walk the record too: every field must be readable.
        (void)kv::server::show_engine_action(*action).dump(-1, ' ', false,
                                                           nlohmann::json::error_handler_t::replace);
    } else if (action.error().message.empty()) {
        std::abort();
    }
    return 0;
}
