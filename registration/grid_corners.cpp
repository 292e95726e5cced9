/*
 * Picks corners from one pyramid level inside a region that is first clamped to the image.
 * featExtractCorners divides the region into blocks of cells; a cell offers its highest-scoring
 * corner and a block keeps the best of those offers, so strong texture in one place cannot use up
 * the output. A cell is searched either row by row in bestOfCellByRows or by a detect call
 * followed by one score call per corner, and both routes yield image coordinates in x, y order.
 * featExtractCornersAll instead runs the detector once over the whole region and keeps what it
 * finds, up to a cap.
 */
#include "registration/grid_corners.h"

#include "platform/android_log.h"
#include "platform/memory.h"

namespace {

constexpr int32_t kThreshold = 3;
// The FAST circle has a radius of 3 pixels, so a tested pixel needs 3 readable pixels on every
// side.
constexpr int32_t kBorder = 3;
// The scratch offsets 400 and 600 in featExtractCorners are 2 x and 3 x this number; change them
// together.
constexpr uint32_t kCellCorners = 200;
// Equals the smallest size callers must give the feature arrays, so a larger value here would
// write past their end.
constexpr uint32_t kRegionCorners = 432;

// Inclusive bounds, held in 64 bits so that extents and pixel offsets computed from them are not
// cut to 32 bits.
struct Region {
    int64_t r0, r1, c0, c1;
};

// Clamped to the level. A region that stays empty or inverted (r0 beyond the
// last row, say) is left so; the callers see a non-positive extent.
Region clampRegion(int32_t width, int32_t height, int32_t rowMin, int32_t rowMax, int32_t colMin,
                   int32_t colMax) {
    Region g;
    g.r0 = rowMin > 0 ? rowMin : 0;
    g.r1 = rowMax < height - 1 ? rowMax : static_cast<int64_t>(height) - 1;
    g.c0 = colMin > 0 ? colMin : 0;
    g.c1 = colMax < width - 1 ? colMax : static_cast<int64_t>(width) - 1;
    // A range of a single row or column counts as empty too: colMin = colMax = 5 widens to the
    // full width, 0 to width - 1.
    const bool colsEmpty = g.c0 >= g.c1, rowsEmpty = g.r0 >= g.r1;
    if (colsEmpty) g.c1 = static_cast<int64_t>(width) - 1;
    if (rowsEmpty) g.r1 = static_cast<int64_t>(height) - 1;
    if (colsEmpty || rowsEmpty) g.c0 = 0;
    return g;
}

// First highest score, unsigned comparison.
uint32_t firstBest(const uint32_t* scores, uint32_t n) {
    // The strict comparison keeps the earlier entry on a tie. Callers skip n = 0, for which index
    // 0 would still come back.
    uint32_t best = 0;
    for (uint32_t i = 1; i < n; ++i)
        if (scores[i] > scores[best]) best = i;
    return best;
}

// Cells up to this wide take the detector and score together, row by row.
constexpr int64_t kRowPixels = 256;

// The first highest-scoring of the cell's first kCellCorners corners in
// raster order, as the detector and the score find them one after the other;
// false when the cell has none.
bool bestOfCellByRows(const bexo::Fast10Ops& ops, const uint8_t* image, int32_t stride, int64_t x,
                      int64_t y, int64_t cellW, int64_t cellH, const int32_t offsets[16],
                      uint32_t* pair, uint32_t* bestScore) {
    // One row of the cell at a time, so cellW must not exceed kRowPixels; the caller checks this
    // before choosing this route.
    uint8_t flags[kRowPixels], rowScores[kRowPixels];
    uint32_t found = 0;
    for (int64_t r = 0; r < cellH && found < kCellCorners; ++r) {
        ops.scoreRow(ops.self, image + (y + r) * stride + x, offsets, kThreshold,
                     static_cast<uint32_t>(cellW), flags, rowScores);
        // A row that cannot reach the cap: its count and its first highest
        // score without a branch per pixel (scores are below 255, so score + 1
        // marks a corner).
        uint32_t corners = 0;
        uint8_t top = 0;
        for (int64_t c = 0; c < cellW; ++c) {
            // Works only with flags of 0 or 0xFF: the mask then gives 0 for a plain pixel and
            // score + 1 for a corner, so a corner that scores 0 still differs from no corner.
            const uint8_t marked = static_cast<uint8_t>(flags[c] & (rowScores[c] + 1));
            corners += flags[c] & 1u;
            top = marked > top ? marked : top;
        }
        if (corners == 0) continue;
        // With 190 corners found, a row of 9 stays under the cap and is taken whole; a row of 15
        // would make 205, so it goes to the pixel loop below, which counts only its first 10.
        if (found + corners < kCellCorners) {
            // The first corner is taken whatever its score, since a score of 0 would not beat the
            // starting value. Later rows must score strictly higher, so ties stay with the earlier
            // row.
            if (found == 0 || static_cast<uint32_t>(top - 1) > *bestScore) {
                // The scan needs no bound: top is at least 1 here and came from this same row, so
                // a match exists.
                int64_t c = 0;
                while (static_cast<uint8_t>(flags[c] & (rowScores[c] + 1)) != top) ++c;
                *bestScore = static_cast<uint32_t>(top - 1);
                pair[0] = static_cast<uint32_t>(x + c);
                pair[1] = static_cast<uint32_t>(y + r);
            }
            found += corners;
            continue;
        }
        for (int64_t c = 0; c < cellW; ++c) {
            if (!flags[c]) continue;
            if (found == 0 || rowScores[c] > *bestScore) {
                *bestScore = rowScores[c];
                pair[0] = static_cast<uint32_t>(x + c);
                pair[1] = static_cast<uint32_t>(y + r);
            }
            // Corners past the cap must not compete, even with a higher score, or this route would
            // differ from the detect route, which stops at the same number.
            if (++found == kCellCorners) break;
        }
    }
    return found > 0;
}

}  // namespace

namespace bexo {

// Splits one axis into blocks, and blocks into cells of at most 50 pixels. For 1000 pixels and
// step 24: 1000 / 24 + 1 = 42, so 1000 / 42 = 23 blocks, one cell each, 1000 / 23 = 43 pixels
// wide; the last 11 pixels are not covered. The block count stays below step, so steps of 24 and
// 18 give at most 23 x 17 = 391 blocks.
GridAxis gridAxisLayout(int64_t extent, int64_t step, int64_t blocksWhenTiny) {
    const int64_t n = extent > 0 ? extent : 0;
    GridAxis a{blocksWhenTiny, 0, 0};
    // The smallest k with k x step > n splits n into blocks of under step pixels.
    if (n >= 2) a.blocks = n / (n / step + 1);
    const int64_t perBlock = 50 * a.blocks;
    // Rounded up, so that no cell exceeds 50 pixels: 2000 pixels in 23 blocks need 2 cells per
    // block, as 23 x 50 is only 1150.
    a.cellsPerBlock = n / perBlock + (n % perBlock ? 1 : 0);
    const int64_t cells = a.cellsPerBlock * a.blocks;
    a.cell = cells ? n / cells : 0;
    return a;
}

int32_t featExtractCorners(const Fast10Ops& ops, const uint8_t* image, int32_t stride,
                           int32_t bufHeight, int32_t width, int32_t height, int32_t rowMin,
                           int32_t rowMax, int32_t colMin, int32_t colMax, float* rows,
                           float* cols, float* scores, int32_t* count) {
    *count = 0;
    const Region g = clampRegion(width, height, rowMin, rowMax, colMin, colMax);
    // The inset keeps the circle of every tested pixel inside the clamped region. Columns 0 to 639
    // leave 3 to 636, an extent of 634.
    const int64_t cS = g.c0 + kBorder, rS = g.r0 + kBorder;
    // Wider-than-tall levels get more column blocks than row blocks.
    const bool wide = stride > bufHeight;
    const GridAxis ax = gridAxisLayout(g.c1 - kBorder - cS + 1, wide ? 24 : 18, 18);
    const GridAxis ay = gridAxisLayout(g.r1 - kBorder - rS + 1, wide ? 18 : 24, 24);
    // An extent of 0 or 1 ends up here with a cell size of 0; from 2 pixels on, a cell is at least
    // one pixel wide.
    if (ax.cell < 1 || ay.cell < 1) {
        __android_log_print(ANDROID_LOG_DEBUG, "Panorama",
                            "%s: image for FAST10 is too small (%dx%d)\n", "_kamoFeatExtractCorners",
                            static_cast<int>(ax.blocks * ax.cellsPerBlock * ax.cell + 1),
                            static_cast<int>(ay.blocks * ay.cellsPerBlock * ay.cell + 1));
        return -1;
    }
    const int64_t cellsPerBlock = ax.cellsPerBlock * ay.cellsPerBlock;
    // One allocation in four parts: 200 x, y pairs and 200 scores for the cell in hand, then a
    // pair and a score for each cell of the block in hand.
    uint32_t* scratch = heapArray<uint32_t>(static_cast<size_t>(600 + 3 * cellsPerBlock));
    if (!scratch) return -1;
    uint32_t* cellPairs = scratch;
    uint32_t* cellScores = scratch + 400;
    uint32_t* candPairs = scratch + 600;
    uint32_t* candScores = candPairs + 2 * cellsPerBlock;

    int32_t offsets[16];
    kamoFast10CircleOffsets(offsets, stride);
    const int64_t cellW = ax.cell, cellH = ay.cell;
    // Cells are at most 50 pixels wide, so in practice the presence of scoreRow decides the route.
    const bool byRows = ops.scoreRow && cellW <= kRowPixels;
    int32_t n = 0;
    for (int64_t by = 0; by < ay.blocks; ++by)
        for (int64_t bx = 0; bx < ax.blocks; ++bx) {
            uint32_t candidates = 0;
            for (int64_t cy = 0; cy < ay.cellsPerBlock; ++cy)
                for (int64_t cx = 0; cx < ax.cellsPerBlock; ++cx) {
                    // Cells are numbered across block borders, so blocks join without gaps or
                    // overlap.
                    const int64_t y = rS + (by * ay.cellsPerBlock + cy) * cellH;
                    const int64_t x = cS + (bx * ax.cellsPerBlock + cx) * cellW;
                    if (byRows) {
                        uint32_t best = 0;
                        if (bestOfCellByRows(ops, image, stride, x, y, cellW, cellH, offsets,
                                             &candPairs[2 * candidates], &best)) {
                            candScores[candidates] = best;
                            ++candidates;
                        }
                        continue;
                    }
                    // The window reaches 3 pixels past the cell, so exactly
                    // the cell's pixels are tested.
                    const uint8_t* window = image + (y - kBorder) * stride + (x - kBorder);
                    uint32_t found = 0;
                    ops.detect(ops.self, window, static_cast<uint32_t>(cellW + 2 * kBorder),
                               static_cast<uint32_t>(cellH + 2 * kBorder),
                               static_cast<uint32_t>(stride), kThreshold, kBorder, cellPairs,
                               kCellCorners, &found);
                    if (found == 0) continue;
                    for (uint32_t i = 0; i < found; ++i)
                        cellScores[i] = ops.score(
                            ops.self, window + static_cast<int64_t>(cellPairs[2 * i + 1]) * stride + cellPairs[2 * i],
                            offsets, kThreshold);
                    const uint32_t b = firstBest(cellScores, found);
                    // The detector reports positions relative to the window, which starts 3 pixels
                    // before the cell, so the window's origin is added to get image coordinates.
                    candPairs[2 * candidates] = static_cast<uint32_t>(x - kBorder) + cellPairs[2 * b];
                    candPairs[2 * candidates + 1] = static_cast<uint32_t>(y - kBorder) + cellPairs[2 * b + 1];
                    candScores[candidates] = cellScores[b];
                    ++candidates;
                }
            // A block without corners adds no entry, so the output is packed and an index does not
            // tell which block a feature came from.
            if (candidates == 0) continue;
            const uint32_t b = firstBest(candScores, candidates);
            rows[n] = static_cast<float>(candPairs[2 * b + 1]);
            cols[n] = static_cast<float>(candPairs[2 * b]);
            scores[n] = static_cast<float>(candScores[b]);
            ++n;
        }
    *count = n;
    heapFree(scratch);
    return 0;
}

int32_t featExtractCornersAll(const Fast10Ops& ops, const uint8_t* image, int32_t stride,
                              int32_t, int32_t width, int32_t height, int32_t rowMin,
                              int32_t rowMax, int32_t colMin, int32_t colMax, float* rows,
                              float* cols, float* scores, int32_t* count) {
    *count = 0;
    const Region g = clampRegion(width, height, rowMin, rowMax, colMin, colMax);
    const int64_t w = g.c1 + 1 - g.c0, h = g.r1 + 1 - g.r0;
    // Obtained before the region is tested, so a failed allocation returns -1 even for an empty
    // region.
    uint32_t* scratch = heapArray<uint32_t>(3 * kRegionCorners);
    if (!scratch) return -1;
    // An empty or inverted region has nothing to test; sizes never wrap.
    if (w <= 0 || h <= 0) {
        heapFree(scratch);
        return 0;
    }
    uint32_t* pairs = scratch;
    uint32_t* cornerScores = scratch + 2 * kRegionCorners;
    const uint8_t* window = image + g.r0 * stride + g.c0;
    uint32_t found = 0;
    // No inset is made beforehand here; the border argument keeps the detector off the outer 3
    // pixels of the region.
    ops.detect(ops.self, window, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
               static_cast<uint32_t>(stride), kThreshold, kBorder, pairs, kRegionCorners, &found);
    int32_t offsets[16];
    kamoFast10CircleOffsets(offsets, stride);
    for (uint32_t i = 0; i < found; ++i)
        cornerScores[i] = ops.score(ops.self, window + static_cast<int64_t>(pairs[2 * i + 1]) * stride + pairs[2 * i],
                                    offsets, kThreshold);
    for (uint32_t i = 0; i < found; ++i) {
        // Positions are relative to the region's first pixel until its row and column are added.
        rows[i] = static_cast<float>(static_cast<uint32_t>(g.r0) + pairs[2 * i + 1]);
        cols[i] = static_cast<float>(static_cast<uint32_t>(g.c0) + pairs[2 * i]);
        scores[i] = static_cast<float>(cornerScores[i]);
    }
    *count = static_cast<int32_t>(found);
    heapFree(scratch);
    return 0;
}

}  // namespace bexo
