// The editor frame's geometry rules, apart from any X server: which toolbar
// point is which button, and how an editor's size becomes the frame's.
#include <gtest/gtest.h>

#include <optional>

#include "platform/editor_window.hpp"

namespace kv::platform {
namespace {

// Both edges of each button matter here: 308 and 335 hit Params, while 336 and 337 lie in the gap
// before Pin begins at 338. Rows 3 and 22 still hit, 2 and 23 miss, and x 100 is left of all the
// buttons.
TEST(EditorToolbar, PointsHitTheirButtonOnlyInsideItsRectangle) {
    using B = EditorButton;
    struct Case {
        int x, y;
        std::optional<B> want;
    };
    const int w = 400;  // buttons at [308, 336), [338, 366), [368, 396); rows 3..22
    for (const Case c : {Case{308, 12, B::Params}, Case{335, 12, B::Params}, Case{336, 12, std::nullopt},
                         Case{338, 3, B::Pin}, Case{365, 22, B::Pin}, Case{368, 12, B::Shot},
                         Case{395, 12, B::Shot}, Case{396, 12, std::nullopt}, Case{350, 2, std::nullopt},
                         Case{350, 23, std::nullopt}, Case{350, 40, std::nullopt}, Case{100, 12, std::nullopt}}) {
        EXPECT_EQ(editor_toolbar_button(c.x, c.y, w), c.want) << c.x << "," << c.y;
    }
}

TEST(EditorFrameSize, TheEditorGetsTheToolbarAboveItWithinTheWorkAreaNeverBelowTheFloor) {
    struct Case {
        int w, h;
        EditorWorkArea area;
        int want_w, want_h;
    };
    // The toolbar adds 26 to the height, so 600 becomes 626. Sizes beyond the area are cut to it,
    // but not below 320x240, even when the area is 200x100. That floor does not enlarge a small
    // editor: 100x100 gives 100x126. An empty editor still gets width 1, and height 0 + 26 = 26.
    for (const Case c : {Case{800, 600, {0, 0, 1920, 1080}, 800, 626},
                         Case{4000, 3000, {0, 0, 1280, 1024}, 1280, 1024},
                         Case{4000, 3000, {0, 24, 1280, 1000}, 1280, 1000},
                         Case{4000, 3000, {0, 0, 200, 100}, 320, 240},
                         Case{100, 100, {0, 0, 200, 100}, 100, 126},
                         Case{0, 0, {0, 0, 1920, 1080}, 1, 26}}) {
        const EditorFrameSize s = editor_frame_size(c.w, c.h, c.area);
        EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h;
    }
}

}  // namespace
}  // namespace kv::platform
