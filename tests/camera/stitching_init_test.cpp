#include <gtest/gtest.h>

#include <vector>

#include "camera/stitching_init.h"
#include "platform/memory.h"

namespace {

struct LayoutState {
    LayoutState() : state(bexo::heapNew<PanoStitchingState>()) {}
    ~LayoutState() { bexo::heapDelete(state); }
    PanoStitchingState* state;
};

TEST(StripLayout, TwoKeyFrameExample) {
    LayoutState s;
    const PanoBoundingBox boxes[3] = {{-300, 420, -812, -107}, {-300, 420, -590, 115},
                                      {-300, 420, -812, 115}};
    s.state->projectionScale = 500.0f;
    int panoLeft = 0, panoH = 0;
    bexo::originAndHeight(boxes, 2, &panoLeft, &panoH);
    EXPECT_EQ(panoLeft, -812);
    EXPECT_EQ(panoH, 720);  // 721 rows
    int warpW = 0, warpH = 0, offsets[2] = {-1, -1};
    EXPECT_EQ(computePanoramaStripLayout(s.state, &warpW, &warpH, 2, offsets, panoLeft, boxes), 0);
    EXPECT_EQ(warpW, 704);
    EXPECT_EQ(warpH, 720);
    EXPECT_EQ(offsets[0], 0);
    EXPECT_EQ(offsets[1], 222);
}

TEST(StripLayout, KeyFramesBeyondTheSeamGoOneTurnFurther) {
    LayoutState s;
    s.state->projectionScale = 1000.0f;  // one turn: 6283 columns
    const PanoBoundingBox boxes[4] = {{0, 100, -812, -200}, {0, 100, 2900, 3500},
                                      {0, 100, -3000, -2400}, {0, 100, -2800, -2200}};
    int warpW = 0, warpH = 0, offsets[4] = {};
    computePanoramaStripLayout(s.state, &warpW, &warpH, 4, offsets, -812, boxes);
    EXPECT_EQ(offsets[1], 3712);
    EXPECT_EQ(offsets[2], -3000 + 812 + 6283);
    EXPECT_EQ(offsets[3], -2800 + 812 + 6283);
}

// Three turns of key frames 540 columns apart: each box's left edge is only
// known within one turn, the offsets climb on by 540 through every seam.
TEST(StripLayout, KeyFramesGoOnThroughEveryTurn) {
    LayoutState s;
    s.state->projectionScale = 1570.0f;
    const int turn = 9864;  // 2 pi x 1570 in whole columns
    const int half = turn / 2, n = 55, step = 540, width = 1500;
    std::vector<PanoBoundingBox> boxes(n + 1);
    for (int i = 0; i < n; ++i) {
        int left = -700 + i * step;
        while (left > half) left -= turn;  // the box's own left edge, within one turn
        int right = left + width - 1;
        if (right > half) right -= turn;
        boxes[i] = {0, 1000, float(left), float(right)};
    }
    boxes[n] = {0, 1000, -700, float(half)};
    int warpW = 0, warpH = 0;
    std::vector<int> offsets(n, -1);
    computePanoramaStripLayout(s.state, &warpW, &warpH, n, offsets.data(), -700, boxes.data());
    for (int i = 0; i < n; ++i) EXPECT_EQ(offsets[i], i * step) << i;
}

// Without key frames only the sizes are rounded; no offset is written.
TEST(StripLayout, NoKeyFrameRoundsTheSizesOnly) {
    LayoutState s;
    s.state->projectionScale = 500.0f;
    const PanoBoundingBox boxes[1] = {{-300, 420, -812, -107}};
    int warpW = 0, warpH = 0, offsets[1] = {77};
    EXPECT_EQ(computePanoramaStripLayout(s.state, &warpW, &warpH, 0, offsets, -812, boxes), 0);
    EXPECT_EQ(warpW, 704);
    EXPECT_EQ(warpH, 720);
    EXPECT_EQ(offsets[0], 77);
}

}  // namespace
