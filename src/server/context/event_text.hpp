// One JSON event text as it travels from its producer to every /ws session:
// rendered once, then shared read-only, so a large event costs its bytes
// once however many clients receive it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kv::server {

using EventText = std::shared_ptr<const std::string>;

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
    return std::make_shared<const std::string>(std::move(text));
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
