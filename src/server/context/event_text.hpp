// One JSON event text as it travels from its producer to every /ws session:
// rendered once, then shared read-only, so a large event costs its bytes
// once however many clients receive it. Its routing (event_routing.hpp)
// travels with it, read once where it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "server/context/event_routing.hpp"

namespace kv::server {

// One event's text with its routing, read once when the body is made.
struct EventBody {
    explicit EventBody(std::string t) : text(std::move(t)), routing(event_routing_of(text)) {}
    std::string text;
    EventRouting routing;
};

// A shared, read-only event body that reads like a pointer to its text.
// Copies share the body (one reference count, nothing else).
class EventText {
public:
    EventText() noexcept = default;
    EventText(std::nullptr_t) noexcept {}  // NOLINT: reads like the pointer it stands for
    explicit EventText(std::shared_ptr<const EventBody> body) noexcept : body_(std::move(body)) {}

    const std::string& operator*() const noexcept { return body_->text; }
    const std::string* operator->() const noexcept { return &body_->text; }
    explicit operator bool() const noexcept { return body_ != nullptr; }
    // Only for a text that is there.
    [[nodiscard]] const EventRouting& routing() const noexcept { return body_->routing; }
    [[nodiscard]] const std::shared_ptr<const EventBody>& body() const noexcept { return body_; }

private:
    std::shared_ptr<const EventBody> body_;
};

// From this size on, spare buffer behind an event text is worth a copy: a
// snapshot built by appending may hold up to twice its length, and the
// broadcast keeps hundreds of them alive for slow sessions.
inline constexpr std::size_t kEventTextTrimFrom = std::size_t{64} << 10;

// A large text that holds more than an eighth of its size in spare buffer
// is copied to its size once, before it is shared: every session that has
// not read it yet keeps the whole buffer alive, not only the text.
[[nodiscard]] inline EventText make_event_text(std::string text) {
    if (text.size() >= kEventTextTrimFrom && text.capacity() - text.size() > text.size() / 8) {
        text.shrink_to_fit();
    }
    return EventText(std::make_shared<const EventBody>(std::move(text)));
}

// What the event broadcast may keep of events some session has not read
// yet: whole-session snapshots run to megabytes, and a slow client would
// otherwise keep hundreds of them alive. A session that falls behind by
// more is told how many it lost and is sent a fresh snapshot. Twice the
// largest message a client may send (192 MiB): the answer that echoes one
// back is a single event that large, and the small events that follow it
// before its session reads it must not push it out.
inline constexpr std::size_t kEventBroadcastBytes = std::size_t{384} << 20;

// The bytes a text keeps alive: its buffer, spare part included.
[[nodiscard]] inline std::size_t event_text_bytes(const EventText& text) {
    return text ? text->capacity() : 0;
}

}  // namespace kv::server
