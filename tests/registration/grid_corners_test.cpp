#include "registration/grid_corners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "fast10_reference.h"
#include "level_image.h"
#include "platform/android_log.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/log_capture.h"

namespace {

struct Feature {
    float row, col, score;
    bool operator==(const Feature& o) const { return row == o.row && col == o.col && score == o.score; }
};
std::ostream& operator<<(std::ostream& os, const Feature& f) {
    return os << "(" << f.row << "," << f.col << ":" << f.score << ")";
}

enum class Kind { Grid, All };

struct Extraction {
    int32_t result;
    std::vector<Feature> features;
};

Extraction extract(Kind kind, const bexo::Fast10Ops& ops, const LevelImage& img, int rowMin, int rowMax,
                   int colMin, int colMax) {
    std::vector<float> rows(432, -1), cols(432, -1), scores(432, -1);
    int32_t count = -7;
    auto fn = kind == Kind::Grid ? bexo::featExtractCorners : bexo::featExtractCornersAll;
    Extraction e;
    e.result = fn(ops, img.data(), img.stride, img.bufHeight, img.width, img.height, rowMin, rowMax,
                  colMin, colMax, rows.data(), cols.data(), scores.data(), &count);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, 432);
    for (int i = 0; i < count && i < 432; ++i) e.features.push_back({rows[i], cols[i], scores[i]});
    return e;
}

// Blocks along one axis by the literal rule: the smallest k >= 1 with
// k x step > n, g = n / k; n <= 1 gives the fixed count.
struct RefAxis {
    int blocks, cells, cell;
};
RefAxis refAxis(int n, int step, int tiny) {
    n = std::max(n, 0);
    int g = tiny;
    if (n >= 2) {
        int k = 1;
        while (!(k * step > n)) ++k;
        g = n / k;
    }
    const int b = n / (50 * g) + (n % (50 * g) != 0 ? 1 : 0);
    return {g, b, b * g != 0 ? n / (b * g) : 0};
}

// Brute force over the cells of each block: a cell's corners are the first
// 200 in raster order, its pick the first highest score; a block's pick the
// first highest among its cells in raster order.
std::vector<Feature> refGrid(const LevelImage& img, int r0, int r1, int c0, int c1) {
    const bool wide = img.stride > img.bufHeight;
    const int cS = c0 + 3, rS = r0 + 3;
    const RefAxis ax = refAxis(c1 - 3 - cS + 1, wide ? 24 : 18, 18);
    const RefAxis ay = refAxis(r1 - 3 - rS + 1, wide ? 18 : 24, 24);
    std::vector<Feature> out;
    for (int by = 0; by < ay.blocks; ++by)
        for (int bx = 0; bx < ax.blocks; ++bx) {
            Feature best{0, 0, -1};
            for (int cy = 0; cy < ay.cells; ++cy)
                for (int cx = 0; cx < ax.cells; ++cx) {
                    const int y = rS + (by * ay.cells + cy) * ay.cell, x = cS + (bx * ax.cells + cx) * ax.cell;
                    Feature cellBest{0, 0, -1};
                    int corners = 0;
                    for (int yy = y; yy < y + ay.cell && corners < 200; ++yy)
                        for (int xx = x; xx < x + ax.cell && corners < 200; ++xx) {
                            if (!refCorner(img, yy, xx, 3)) continue;
                            ++corners;
                            const float s = static_cast<float>(refScoreFrom(img, yy, xx, 3));
                            if (s > cellBest.score) cellBest = {float(yy), float(xx), s};
                        }
                    if (cellBest.score > best.score) best = cellBest;
                }
            if (best.score >= 0) out.push_back(best);
        }
    return out;
}

// Every corner of the window (r0..r1, c0..c1) inset by 3, the first 432.
std::vector<Feature> refAll(const LevelImage& img, int r0, int r1, int c0, int c1) {
    std::vector<Feature> out;
    for (int y = r0 + 3; y <= r1 - 3; ++y)
        for (int x = c0 + 3; x <= c1 - 3 && out.size() < 432; ++x)
            if (refCorner(img, y, x, 3)) out.push_back({float(y), float(x), float(refScoreFrom(img, y, x, 3))});
    return out;
}

const bexo::Fast10Ops kOps[] = {bexo::fast10PortableOps(), bexo::fast10TarsaOps()};

TEST(GridLayout, ExamplesOfTheBlockRule) {
    struct Case {
        int64_t n, step, tiny, blocks, cells, cell;
    };
    const Case cases[] = {
        {400, 24, 18, 23, 1, 17},   // 391 columns examined, the last 9 not
        {300, 18, 24, 17, 1, 17},   // 289 rows examined
        {2000, 24, 18, 23, 2, 43},  // blocks of 86, 1978 columns examined
        {24, 24, 18, 12, 1, 2},     // 24 is not greater than 24: k = 2
        {10, 24, 18, 10, 1, 1},
        {400, 18, 18, 17, 1, 23},   // a tall level's columns
        {23, 24, 18, 23, 1, 1},
        {1, 24, 24, 24, 1, 0},      // one pixel: no cell
        {0, 24, 18, 18, 0, 0},
        {-40, 24, 18, 18, 0, 0},    // an inverted extent is an empty one
    };
    for (const Case& c : cases) {
        const bexo::GridAxis a = bexo::gridAxisLayout(c.n, c.step, c.tiny);
        EXPECT_EQ(std::make_tuple(a.blocks, a.cellsPerBlock, a.cell), std::make_tuple(c.blocks, c.cells, c.cell))
            << "n=" << c.n << " step=" << c.step;
        const RefAxis r = refAxis(static_cast<int>(c.n), static_cast<int>(c.step), static_cast<int>(c.tiny));
        EXPECT_EQ(std::make_tuple(int64_t(r.blocks), int64_t(r.cells), int64_t(r.cell)),
                  std::make_tuple(c.blocks, c.cells, c.cell));
    }
}

TEST(GridCorners, WideLevelOfTheExample) {
    // Inset region 400 columns x 300 rows of a level wider than tall:
    // 23 x 17 blocks of 17 x 17 pixels, one cell each.
    LevelImage img(420, 320);
    fillBlocks(img, 77, 5, 2);
    const int r0 = 6, r1 = 311, c0 = 7, c1 = 412;
    const auto expected = refGrid(img, r0, r1, c0, c1);
    ASSERT_GT(expected.size(), 300u);
    ASSERT_LE(expected.size(), 391u);
    for (const auto& ops : kOps) {
        const Extraction e = extract(Kind::Grid, ops, img, r0, r1, c0, c1);
        EXPECT_EQ(e.result, 0);
        EXPECT_EQ(e.features, expected);
        for (const Feature& f : e.features) {
            EXPECT_GE(f.col, c0 + 3);
            EXPECT_LE(f.col, c0 + 3 + 390);
            EXPECT_GE(f.row, r0 + 3);
            EXPECT_LE(f.row, r0 + 3 + 288);
        }
    }
}

TEST(GridCorners, LevelShapesAndRegions) {
    struct Case {
        const char* name;
        int w, h, rowMin, rowMax, colMin, colMax;
        int r0, r1, c0, c1;  // the region after clamping
    };
    const Case cases[] = {
        {"tall level", 200, 400, 10, 390, 5, 190, 10, 390, 5, 190},
        {"square level", 300, 300, -20, 250, 40, 400, 0, 250, 40, 299},
        {"2000 columns, two cells per block", 2010, 60, 0, 59, 0, 2005, 0, 59, 0, 2005},
        {"extent 24", 60, 300, 0, 29, 3, 50, 0, 29, 3, 50},
        {"extent 10 in columns", 300, 80, 0, 79, 20, 35, 0, 79, 20, 35},
        // Rows empty after clamping: rows run to the last, columns start at 0.
        {"rows empty", 320, 200, 50, 50, 100, 300, 50, 199, 0, 300},
        {"rows above the level", 320, 200, -50, -10, 100, 300, 0, 199, 0, 300},
        // Bounded by the level's last row and column.
        {"past the bottom and right", 320, 200, 150, 900, 200, 5000, 150, 199, 200, 319},
        // Columns empty: all columns.
        {"columns right of the level", 320, 200, 20, 120, 500, 600, 20, 120, 0, 319},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LevelImage img(c.w, c.h);
        fillBlocks(img, static_cast<uint32_t>(c.w + c.h), 4, 2);
        const auto expected = refGrid(img, c.r0, c.r1, c.c0, c.c1);
        ASSERT_FALSE(expected.empty());
        // Both forms by rows, and the vector form through its detector.
        bexo::Fast10Ops detector = kOps[1];
        detector.scoreRow = nullptr;
        for (const auto& ops : {kOps[0], kOps[1], detector}) {
            const Extraction e = extract(Kind::Grid, ops, img, c.rowMin, c.rowMax, c.colMin, c.colMax);
            EXPECT_EQ(e.result, 0);
            EXPECT_EQ(e.features, expected);
        }
    }
    // The 2000-column case examines 1978 columns.
    LevelImage img(2010, 60);
    fillNoise(img, 2);
    const Extraction e = extract(Kind::Grid, kOps[1], img, 0, 59, 0, 2005);
    float maxCol = 0;
    for (const Feature& f : e.features) maxCol = std::max(maxCol, f.col);
    EXPECT_LE(maxCol, 3 + 1977);
    EXPECT_GT(maxCol, 3 + 1977 - 86);
}

// Cells of noise hold more corners than the 200 a cell keeps, cells of
// smooth shading fewer: the pick is the first highest of the first 200 in
// raster order either way, by rows and through the detector.
TEST(GridCorners, CellsBeyondTheCapKeepTheirFirst200Corners) {
    // 2004 x 394 inset pixels: cells of 43 x 23.
    LevelImage img(2010, 400);
    fillNoise(img, 23);
    LevelImage smooth(2010, 400);
    fillSmooth(smooth, 5, 1);
    for (int r = 0; r < 400; ++r)
        for (int c = 1000; c < 2010; ++c) img.at(r, c) = smooth.at(r, c);
    const int r0 = 0, r1 = 399, c0 = 0, c1 = 2005;
    const RefAxis ax = refAxis(c1 - 3 - (c0 + 3) + 1, 24, 18), ay = refAxis(r1 - 3 - (r0 + 3) + 1, 18, 24);
    int firstCellCorners = 0;
    for (int y = r0 + 3; y < r0 + 3 + ay.cell; ++y)
        for (int x = c0 + 3; x < c0 + 3 + ax.cell; ++x) firstCellCorners += refCorner(img, y, x, 3) ? 1 : 0;
    ASSERT_GT(firstCellCorners, 200);
    const auto expected = refGrid(img, r0, r1, c0, c1);
    bexo::Fast10Ops detector = kOps[1];
    detector.scoreRow = nullptr;
    for (const auto& ops : {kOps[0], kOps[1], detector}) {
        const Extraction e = extract(Kind::Grid, ops, img, r0, r1, c0, c1);
        EXPECT_EQ(e.result, 0);
        EXPECT_EQ(e.features, expected);
    }
}

TEST(GridCorners, RegionWithoutACellIsRefused) {
    // Inset of 0 columns: the width reads 1. Rows: 45 inset rows of a
    // square level (step 24) give 22 blocks of 2 rows, 44 + 1.
    LevelImage img(100, 100);
    fillNoise(img, 4);
    LogCapture log;
    const Extraction e = extract(Kind::Grid, kOps[1], img, 10, 60, 10, 15);
    EXPECT_EQ(e.result, -1);
    EXPECT_TRUE(e.features.empty());
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "Panorama",
                        "_kamoFeatExtractCorners: image for FAST10 is too small (1x45)\n"))
        << log.dump();
}

TEST(GridCorners, EmptyOrInvertedRegionsYieldNoCorners) {
    // Regions that clamping cannot save: they start below the last row (or
    // the level has no rows). Nothing is read outside the level.
    struct Case {
        const char* name;
        int w, h, rowMin, rowMax, colMin, colMax;
    };
    const Case cases[] = {
        {"starts below the level", 120, 80, 500, 600, 10, 100},
        {"starts below, ends inside", 120, 80, 200, 40, 10, 100},
        {"starts on the last row", 120, 80, 79, 300, 0, 119},
        {"two rows", 120, 80, 78, 79, 0, 119},
        {"level without rows", 120, 0, 0, 10, 0, 100},
        {"level without columns", 0, 80, 0, 70, 0, 10},
    };
    for (const Case& c : cases) {
        LevelImage img(std::max(c.w, 1), std::max(c.h, 1));
        fillNoise(img, 9);
        img.width = c.w;
        img.height = c.h;
        for (const auto& ops : kOps) {
            LogCapture log;
            const Extraction g = extract(Kind::Grid, ops, img, c.rowMin, c.rowMax, c.colMin, c.colMax);
            EXPECT_EQ(g.result, -1) << c.name;
            EXPECT_TRUE(g.features.empty()) << c.name;
            const Extraction a = extract(Kind::All, ops, img, c.rowMin, c.rowMax, c.colMin, c.colMax);
            EXPECT_EQ(a.result, 0) << c.name;
            EXPECT_TRUE(a.features.empty()) << c.name;
        }
    }
}

TEST(AllCorners, EveryCornerOfTheRegionUpTo432) {
    LevelImage img(200, 120);
    fillBlocks(img, 91, 6, 1);
    struct Case {
        int rowMin, rowMax, colMin, colMax;
        int r0, r1, c0, c1;
    };
    const Case cases[] = {{40, 100, 100, 180, 40, 100, 100, 180},
                          {-5, 30, -9, 400, 0, 30, 0, 199},
                          {60, 60, 50, 90, 60, 119, 0, 90},
                          {100, 1000, 20, 60, 100, 119, 20, 60}};
    for (const Case& c : cases) {
        const auto expected = refAll(img, c.r0, c.r1, c.c0, c.c1);
        ASSERT_FALSE(expected.empty());
        for (const auto& ops : kOps) {
            const Extraction e = extract(Kind::All, ops, img, c.rowMin, c.rowMax, c.colMin, c.colMax);
            EXPECT_EQ(e.result, 0);
            EXPECT_EQ(e.features, expected) << c.rowMin << "," << c.colMin;
        }
    }
    // Noise holds more than 432 corners: the first 432 in raster order.
    LevelImage noisy(200, 120);
    fillNoise(noisy, 92);
    const auto expected = refAll(noisy, 0, 119, 0, 199);
    ASSERT_EQ(expected.size(), 432u);
    for (const auto& ops : kOps) EXPECT_EQ(extract(Kind::All, ops, noisy, 0, 119, 0, 199).features, expected);
}

// A detector and score of the test's own: corners at fixed window
// positions, scores from a function of the level pixel.
struct FakeFast {
    struct Call {
        const uint8_t* window;
        uint32_t width, height, stride, maxCount;
        int32_t threshold, border;
    };
    const LevelImage* img = nullptr;
    std::vector<std::pair<uint32_t, uint32_t>> corners;  // (column, row) in the window
    float (*scoreOf)(int row, int col) = nullptr;
    std::vector<Call> calls;
    int32_t lowerBound = -1;

    bexo::Fast10Ops ops() {
        return {this,
                [](void* self, const uint8_t* window, uint32_t w, uint32_t h, uint32_t stride, int32_t t, int32_t b,
                   uint32_t* pairs, uint32_t maxCount, uint32_t* count) {
                    auto* f = static_cast<FakeFast*>(self);
                    f->calls.push_back({window, w, h, stride, maxCount, t, b});
                    *count = 0;
                    for (const auto& c : f->corners)
                        if (c.first < w && c.second < h) {
                            pairs[2 * *count] = c.first;
                            pairs[2 * *count + 1] = c.second;
                            ++*count;
                        }
                },
                [](void* self, const uint8_t* pixel, const int32_t* offsets, int32_t lowerBound) -> uint32_t {
                    auto* f = static_cast<FakeFast*>(self);
                    f->lowerBound = lowerBound;
                    EXPECT_EQ(offsets[0], 3 * f->img->stride);
                    EXPECT_EQ(offsets[12], -3);
                    const long at = static_cast<long>(pixel - f->img->data());
                    return static_cast<uint32_t>(f->scoreOf(static_cast<int>(at / f->img->stride),
                                                            static_cast<int>(at % f->img->stride)));
                }};
    }
};

TEST(GridCorners, CellWindowsAndFirstMaximumSelection) {
    // 2000 inset columns, 54 inset rows of a wide level: 23 x 13 blocks,
    // 2 x 1 cells of 43 x 4 pixels.
    LevelImage img(2010, 60);
    const int cS = 3, rS = 3, cellW = 43, cellH = 4;
    FakeFast fake;
    fake.img = &img;
    fake.corners = {{3, 3}, {4, 3}};  // the cell's first pixel and its right neighbour

    // All scores equal: each cell keeps its first corner, each block its first cell.
    fake.scoreOf = [](int, int) { return 10.0f; };
    Extraction e = extract(Kind::Grid, fake.ops(), img, 0, 59, 0, 2005);
    ASSERT_EQ(e.result, 0);
    ASSERT_EQ(e.features.size(), 23u * 13u);
    EXPECT_EQ(fake.calls.size(), 23u * 13u * 2u);
    for (size_t i = 0; i < e.features.size(); ++i) {
        const int by = static_cast<int>(i / 23), bx = static_cast<int>(i % 23);
        EXPECT_EQ(e.features[i], (Feature{float(rS + by * cellH), float(cS + bx * 2 * cellW), 10.0f})) << i;
    }
    const FakeFast::Call& first = fake.calls[0];
    EXPECT_EQ(first.window, img.data());
    EXPECT_EQ(first.width, uint32_t(cellW + 6));
    EXPECT_EQ(first.height, uint32_t(cellH + 6));
    EXPECT_EQ(first.stride, uint32_t(img.stride));
    EXPECT_EQ(first.threshold, 3);
    EXPECT_EQ(first.border, 3);
    EXPECT_EQ(first.maxCount, 200u);
    EXPECT_EQ(fake.calls[1].window, img.data() + cellW);
    EXPECT_EQ(fake.lowerBound, 3);

    // A higher score in the second cell and on the second corner wins.
    fake.calls.clear();
    fake.scoreOf = [](int, int col) { return float(10 + ((col - 3) / 43) % 2 + ((col - 3) % 43 == 1 ? 5 : 0)); };
    e = extract(Kind::Grid, fake.ops(), img, 0, 59, 0, 2005);
    ASSERT_EQ(e.features.size(), 23u * 13u);
    EXPECT_EQ(e.features[0], (Feature{3.0f, float(cS + cellW + 1), 16.0f}));
}

TEST(AllCorners, PositionsAreOffsetByTheRegionStart) {
    LevelImage img(300, 200);
    FakeFast fake;
    fake.img = &img;
    fake.corners = {{7, 5}};
    fake.scoreOf = [](int row, int col) { return float(row + col); };
    const Extraction e = extract(Kind::All, fake.ops(), img, 40, 150, 100, 250);
    ASSERT_EQ(e.features.size(), 1u);
    EXPECT_EQ(e.features[0], (Feature{45.0f, 107.0f, 152.0f}));
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].window, img.data() + 40 * img.stride + 100);
    EXPECT_EQ(fake.calls[0].width, 151u);
    EXPECT_EQ(fake.calls[0].height, 111u);
    EXPECT_EQ(fake.calls[0].maxCount, 432u);
}

TEST(GridCorners, AllocationFailuresLeaveNoCornersAndNoLeak) {
    LevelImage img(160, 100);
    fillBlocks(img, 5, 5, 1);
    const int64_t live = bexo::liveAllocations();
    {
        ScopedFault fault(bexo::hookAlloc, 1);
        const Extraction g = extract(Kind::Grid, kOps[1], img, 0, 99, 0, 159);
        EXPECT_EQ(g.result, -1);
        EXPECT_TRUE(g.features.empty());
    }
    {
        ScopedFault fault(bexo::hookAlloc, 1);
        const Extraction a = extract(Kind::All, kOps[1], img, 0, 99, 0, 159);
        EXPECT_EQ(a.result, -1);
        EXPECT_TRUE(a.features.empty());
    }
    {
        // Through the detector (forms without the row kernel), the vector
        // detector of the first cell loses its scratch: that cell reports
        // nothing, the rest of the grid goes on.
        LogCapture log;
        bexo::Fast10Ops detector = kOps[1];
        detector.scoreRow = nullptr;
        ScopedFault fault(bexo::hookAlloc, 2);
        const Extraction g = extract(Kind::Grid, detector, img, 0, 99, 0, 159);
        EXPECT_EQ(g.result, 0);
        EXPECT_FALSE(g.features.empty());
        EXPECT_EQ(log.count("Error - can not allocate scratch buffer for _kamoCornerFast10u8"), 1);
    }
    EXPECT_EQ(bexo::liveAllocations(), live);
}

}  // namespace
