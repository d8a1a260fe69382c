// One JSON event text as it travels from its producer to every /ws session:
// rendered once, then shared read-only, so a large event costs its bytes
// once however many clients receive it.
#pragma once

#include <memory>
#include <string>

namespace kv::server {

using EventText = std::shared_ptr<const std::string>;

[[nodiscard]] inline EventText make_event_text(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

}  // namespace kv::server
