#include "ui/panel_placement.h"

#include <gtest/gtest.h>

namespace fl::ui {
namespace {

const Screen LEFT{makeRect(0, 0, 1920, 1080), makeRect(0, 32, 1920, 1000)};
const Screen RIGHT{makeRect(1920, 0, 1280, 1024), makeRect(1920, 0, 1280, 1024)};

TEST(HudOrigin, CentredOnTheWorkAreaOfThePointersScreen) {
    // Work area 32..1032: the pill's bottom edge sits 140 above 1032.
    EXPECT_EQ(hudOrigin({LEFT, RIGHT}, {10, 10}, {250, 60}), (Point{835, 1032 - 140 - 60}));
    EXPECT_EQ(hudOrigin({LEFT, RIGHT}, {2000, 500}, {250, 60}), (Point{1920 + 640 - 125, 1024 - 200}));
    // A pointer off every screen falls back to the main one.
    EXPECT_EQ(hudOrigin({LEFT, RIGHT}, {-50, -50}, {250, 60}), (Point{835, 832}));
    EXPECT_EQ(hudOrigin({}, {0, 0}, {250, 60}), std::nullopt);
}

TEST(BesideWindow, RightThenLeftThenInsideTheWorkArea) {
    const Rect work = makeRect(0, 0, 1000, 800);
    EXPECT_EQ(besideWindow(work, makeRect(100, 100, 300, 200), {200, 100}, 8), (Point{408, 100}));
    EXPECT_EQ(besideWindow(work, makeRect(600, 100, 300, 200), {200, 100}, 8), (Point{392, 100}));
    // Neither side fits: inside the right edge; too low: lifted into the work area.
    EXPECT_EQ(besideWindow(work, makeRect(50, 750, 900, 40), {200, 100}, 8), (Point{800, 700}));
}

}  // namespace
}  // namespace fl::ui
