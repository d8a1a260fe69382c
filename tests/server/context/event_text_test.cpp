// What an event text keeps alive: the broadcast bounds the events slow
// sessions have not read by bytes, and a text built by appending may hold
// far more buffer than text.
#include "server/context/event_text.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace kv::server {
namespace {

std::string text_with_spare(std::size_t size, std::size_t capacity) {
    std::string s;
    s.reserve(capacity);
    s.assign(size, 'x');
    return s;
}

TEST(EventText, LargeTextsKeepNoMoreThanAnEighthSpareAndTheBoundCountsTheBuffer) {
    struct Case {
        std::size_t size;
        std::size_t capacity;
        bool trimmed;
    };
    const Case cases[] = {
        {std::size_t{1} << 20, std::size_t{2} << 20, true},                     // a snapshot grown by doubling
        {std::size_t{1} << 20, (std::size_t{1} << 20) + (std::size_t{1} << 17), false},  // exactly an eighth
        {kEventTextTrimFrom - 1, 4 * kEventTextTrimFrom, false},                // small texts are not copied
    };
    for (const Case& c : cases) {
        std::string text = text_with_spare(c.size, c.capacity);
        const std::size_t held = text.capacity();
        const EventText shared = make_event_text(std::move(text));
        ASSERT_TRUE(shared);
        EXPECT_EQ(shared->size(), c.size);
        EXPECT_EQ(*shared, std::string(c.size, 'x'));
        if (c.trimmed) {
            EXPECT_LE(shared->capacity() - shared->size(), shared->size() / 8) << c.size;
        } else {
            EXPECT_EQ(shared->capacity(), held) << c.size;
        }
        EXPECT_EQ(event_text_bytes(shared), shared->capacity());
    }
    EXPECT_EQ(event_text_bytes(EventText{}), 0U);
}

}  // namespace
}  // namespace kv::server
