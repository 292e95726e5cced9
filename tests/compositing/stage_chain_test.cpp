/*
 * Builds two synthetic NV21 frames from one pair of scene functions, so that column x of the
 * current frame shows the same scene point as column x + off of the previous one. The same two
 * buffers then pass through compensation, seam search and blending in that order, each stage
 * working on what the one before left. The seam supplies both the blending position and the
 * per-row differences, and the final loop compares the frames only right of it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "compositing/luma_compensation.h"
#include "compositing/seam_blending.h"
#include "compositing/seam_search.h"

// Two warped key frames of one scene, the later one darker, flatter and with
// a colour cast: luma compensation, seam search and blending, chained as the
// composition chains them, leave the later image matching the earlier one
// right of the seam.
TEST(CompositingStages, ChainedStagesHideExposureAndColourDifferences) {
    const int W = 320, H = 128, off = 200, w = W - off;
    auto lumaAt = [](int xp, int y) {
        return 120.0 + 50.0 * std::sin(0.045 * xp) * std::cos(0.06 * y) + 20.0 * std::sin(0.011 * (xp + y));
    };
    auto chromaAt = [](int xp, int y, int ch) { return 128.0 + 12.0 * std::sin(0.02 * xp + 0.03 * y + ch); };
    std::vector<uint8_t> prev(W * H * 3 / 2), cur(W * H * 3 / 2);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            prev[y * W + x] = uint8_t(std::lround(lumaAt(x, y)));
            // Gain and offset together make the gap depend on brightness: scene luma 70 stays 70,
            // while 170 becomes 150.
            cur[y * W + x] = uint8_t(std::lround(0.8 * lumaAt(x + off, y) + 14.0));
        }
    for (int cy = 0; cy < H / 2; ++cy)
        for (int b = 0; b < W; ++b) {
            // Both bytes of a pair sample the same even column; ch only shifts the phase and picks
            // the cast, +7 or -5.
            const int ch = b & 1, x = b & ~1;
            prev[W * H + cy * W + b] = uint8_t(std::lround(chromaAt(x, 2 * cy, ch)));
            cur[W * H + cy * W + b] = uint8_t(std::lround(chromaAt(x + off, 2 * cy, ch) + (ch ? -5 : 7)));
        }

    kamoLumaCompensation(W, H, prev.data(), cur.data(), off);
    std::vector<int32_t> seam(H);
    ASSERT_EQ(kamoSeamFinding(prev.data(), cur.data(), w, H, seam.data(), 0, off, W), 0);

    // Differences at the seam pixel, chroma of odd rows repeated.
    std::vector<int32_t> optSeam(H);
    std::vector<int16_t> dY(H), dV(H), dU(H);
    for (int r = 0; r < H; ++r) {
        const int s = seam[r];
        // The seam is relative to the overlap, while blending takes it in the previous frame's
        // columns, hence the added off.
        optSeam[r] = off + s;
        dY[r] = int16_t(prev[r * W + s + off] - cur[r * W + s]);
        if (r & 1) {
            dV[r] = dV[r - 1];
            dU[r] = dU[r - 1];
        } else {
            const int c = W * H + (r / 2) * W;
            // Clearing the low bit finds the pair's first byte: s = 37 reads bytes 236 and 36.
            // This matches pairs because off is even.
            dV[r] = int16_t(prev[c + ((s + off) & ~1)] - cur[c + (s & ~1)]);
            dU[r] = int16_t(prev[c + ((s + off) & ~1) + 1] - cur[c + (s & ~1) + 1]);
        }
    }
    KAMOImageBlendingV blender(H);
    ASSERT_TRUE(blender.valid());
    blender.blendRows(optSeam.data(), dY.data(), dV.data(), dU.data(), off, cur.data(), W, 0, H);

    double maxLuma = 0, maxChroma = 0, sumLuma = 0;
    int n = 0;
    for (int r = 0; r < H; ++r)
        for (int x = seam[r] + 1; x < w; ++x) {
            const double d = double(cur[r * W + x]) - prev[r * W + x + off];
            maxLuma = std::max(maxLuma, std::fabs(d));
            sumLuma += std::fabs(d);
            ++n;
            // Chroma is checked once per 2x2 block, starting at least two columns past the seam.
            if (r % 2 == 0 && x % 2 == 0 && x > seam[r] + 1)
                for (int ch = 0; ch < 2; ++ch)
                    maxChroma = std::max(maxChroma, std::fabs(double(cur[W * H + (r / 2) * W + x + ch]) -
                                                              prev[W * H + (r / 2) * W + x + off + ch]));
        }
    EXPECT_LE(sumLuma / n, 1.0);
    EXPECT_LE(maxLuma, 3.0);
    EXPECT_LE(maxChroma, 2.0);
}
