#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "compositing/reciprocal_estimates.h"
#include "compositing/seam_blending.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/portable_kernels.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

const int kPos = 3000;  // panorama column of the current image's column 0

// One current image with its seam and seam differences.
struct BlendScene {
    int W, n;
    std::vector<uint8_t> img;
    std::vector<int32_t> seam;  // panorama columns
    std::vector<int16_t> dY, dV, dU;

    BlendScene(int w, int rows, uint8_t luma = 100, uint8_t chroma = 128)
        : W(w), n(rows), img(size_t(w) * rows + size_t(w) * (rows / 2), chroma),
          seam(rows, kPos + w / 4), dY(rows, 0), dV(rows, 0), dU(rows, 0) {
        std::memset(img.data(), luma, size_t(w) * rows);
    }
    uint8_t y(int r, int x) const { return img[size_t(r) * W + x]; }
    uint8_t c(int cr, int b) const { return img[size_t(W) * n + size_t(cr) * W + b]; }
    int s(int r) const { return seam[r] - kPos; }  // seam as an image column
};

enum Form { kPortable, kVector };

void blend(BlendScene& sc, Form form) {
    if (form == kPortable) {
        KAMOImageBlendingCR b(sc.n);
        ASSERT_TRUE(b.valid());
        b.blend(sc.seam.data(), sc.dY.data(), sc.dV.data(), sc.dU.data(), kPos, sc.img.data(),
                sc.W);
    } else {
        KAMOImageBlendingV b(sc.n);
        ASSERT_TRUE(b.valid());
        b.blendRows(sc.seam.data(), sc.dY.data(), sc.dV.data(), sc.dU.data(), kPos,
                    sc.img.data(), sc.W, 0, sc.n);
    }
}

}  // namespace

class SeamBlendingForms : public ::testing::TestWithParam<Form> {};

// A constant difference that passes the thresholds is taken away everywhere
// right of the seam; left of it and at it nothing changes.
TEST_P(SeamBlendingForms, RemovesAConstantDifferenceRightOfTheSeam) {
    struct Case {
        int dy, dv, du;
    };
    const Case cases[] = {{-30, 0, 0}, {-17, 9, -4}, {0, 20, -20}, {12, -1, 3}, {30, 0, 5}};
    for (const Case& c : cases) {
        BlendScene sc(300, 96);
        for (int r = 0; r < sc.n; ++r) {
            sc.seam[r] = kPos + 40 + (r * 7) % 23;  // a seam that wanders
            sc.dY[r] = c.dy;
            sc.dV[r] = c.dv;
            sc.dU[r] = c.du;
        }
        blend(sc, GetParam());
        for (int r = 0; r < sc.n; ++r) {
            for (int x = 0; x <= sc.s(r); ++x) ASSERT_EQ(sc.y(r, x), 100) << r << "," << x;
            for (int x = sc.s(r) + 1; x < sc.W; ++x)
                ASSERT_NEAR(sc.y(r, x), 100 + c.dy, 1) << "dy=" << c.dy << " " << r << "," << x;
            if (r & 1) continue;
            const int first = (sc.s(r) + 1) & ~1;
            for (int b = 0; b < first; ++b) ASSERT_EQ(sc.c(r / 2, b), 128);
            for (int b = first; b < sc.W; b += 2) {
                ASSERT_NEAR(sc.c(r / 2, b), 128 + c.dv, 1) << r << "," << b;
                ASSERT_NEAR(sc.c(r / 2, b + 1), 128 + c.du, 1) << r << "," << b;
            }
        }
    }
}

// Differences beyond the thresholds belong to objects cut by the seam, not to
// a colour mismatch: they are left alone.
TEST_P(SeamBlendingForms, LeavesDifferencesBeyondTheThresholds) {
    const int cases[][3] = {{31, 0, 0}, {-31, 0, 0}, {10, 21, 0}, {10, 0, -21}};
    for (const auto& c : cases) {
        BlendScene sc(200, 64);
        for (int r = 0; r < sc.n; ++r) {
            sc.dY[r] = c[0];
            sc.dV[r] = c[1];
            sc.dU[r] = c[2];
        }
        const std::vector<uint8_t> before = sc.img;
        blend(sc, GetParam());
        EXPECT_EQ(sc.img, before) << c[0] << " " << c[1] << " " << c[2];
    }
}

// A difference that changes from row to row is followed next to the seam and
// averaged out far from it.
TEST_P(SeamBlendingForms, FollowsPerRowDifferencesNearTheSeamOnly) {
    BlendScene sc(1400, 512);
    const int sx = 30;
    for (int r = 0; r < sc.n; ++r) {
        sc.seam[r] = kPos + sx;
        sc.dY[r] = static_cast<int16_t>(std::lround(25.0 * std::sin(2 * M_PI * r / 256.0)));
    }
    blend(sc, GetParam());
    double nearErr = 0, farMean = 0, farVar = 0, diffVar = 0;
    for (int r = 0; r < sc.n; ++r) {
        const int corrNear = sc.y(r, sx + 1) - 100;
        EXPECT_NEAR(corrNear, sc.dY[r], 3) << r;
        nearErr = std::max(nearErr, std::fabs(double(corrNear - sc.dY[r])));
        farMean += (sc.y(r, sc.W - 1) - 100.0) / sc.n;
        diffVar += double(sc.dY[r]) * sc.dY[r] / sc.n;
    }
    for (int r = 0; r < sc.n; ++r) {
        const double d = sc.y(r, sc.W - 1) - 100.0 - farMean;
        farVar += d * d / sc.n;
    }
    EXPECT_LT(std::sqrt(farVar), 0.35 * std::sqrt(diffVar));
}

TEST_P(SeamBlendingForms, ClampsCorrectedValues) {
    BlendScene hi(160, 64, 250, 250), lo(160, 64, 10, 5);
    for (int r = 0; r < 64; ++r) {
        hi.dY[r] = 30;
        hi.dV[r] = hi.dU[r] = 20;
        lo.dY[r] = -30;
        lo.dV[r] = lo.dU[r] = -20;
    }
    blend(hi, GetParam());
    blend(lo, GetParam());
    for (int r = 0; r < 64; ++r) {
        EXPECT_EQ(hi.y(r, 159), 255);
        EXPECT_EQ(lo.y(r, 159), 0);
    }
    EXPECT_EQ(hi.c(0, 158), 255);
    EXPECT_EQ(lo.c(0, 159), 0);
}

// Odd rows keep their chroma; even rows correct it from the pair that holds
// the column right of the seam, which is the seam's own pair when the seam
// lies at an even column.
TEST_P(SeamBlendingForms, CorrectsChromaOnEvenRowsFromThePairRightOfTheSeam) {
    for (int sx : {50, 51}) {
        BlendScene sc(200, 64);
        for (int r = 0; r < sc.n; ++r) {
            sc.seam[r] = kPos + sx;
            sc.dY[r] = 5;
            sc.dV[r] = 10;
            sc.dU[r] = -10;
        }
        blend(sc, GetParam());
        const int first = (sx + 1) & ~1;  // 50 for both seams
        EXPECT_EQ(first, 50 + 2 * (sx & 1));
        for (int cr = 0; cr < sc.n / 2; ++cr) {
            EXPECT_EQ(sc.c(cr, first - 2), 128);
            EXPECT_NEAR(sc.c(cr, first), 138, 1);
            EXPECT_NEAR(sc.c(cr, first + 1), 118, 1);
            EXPECT_NEAR(sc.c(cr, sc.W - 2), 138, 1);
        }
    }
}

// The seam just left of the last column: the last column is the only one
// corrected, with the value of knot 0.
TEST_P(SeamBlendingForms, SeamNextToTheLastColumnCorrectsOnlyThatColumn) {
    BlendScene sc(128, 64);
    for (int r = 0; r < sc.n; ++r) {
        sc.seam[r] = kPos + sc.W - 2;
        sc.dY[r] = -20;
    }
    blend(sc, GetParam());
    for (int r = 0; r < sc.n; ++r) {
        EXPECT_EQ(sc.y(r, sc.W - 2), 100);
        EXPECT_NEAR(sc.y(r, sc.W - 1), 80, 1);
    }
    // A seam on the last column (or past it) has nothing to correct.
    BlendScene edge(128, 64);
    for (int r = 0; r < edge.n; ++r) {
        edge.seam[r] = kPos + edge.W - 1 + (r & 1) * 50;
        edge.dY[r] = -20;
    }
    const std::vector<uint8_t> before = edge.img;
    blend(edge, GetParam());
    EXPECT_EQ(edge.img, before);
}

INSTANTIATE_TEST_SUITE_P(Forms, SeamBlendingForms, ::testing::Values(kPortable, kVector),
                         [](const ::testing::TestParamInfo<Form>& i) {
                             return i.param == kPortable ? "Portable" : "Vector";
                         });

TEST(SeamBlendingKnots, PositionsOfTheSeriesAndTheEdge) {
    int k[bexo::kBlendMaxKnots];
    const int x = 500;
    // end - x = 100: x+1, x+5, x+21, x+85, then the last column x+99.
    EXPECT_EQ(bexo::blendKnots(x, x + 100, k), 4);
    EXPECT_EQ(std::vector<int>(k, k + 5), (std::vector<int>{501, 505, 521, 585, 599}));
    // Seam just left of the last column: knot 0 = x+1 = last, knot 1 = last.
    EXPECT_EQ(bexo::blendKnots(x, x + 2, k), 1);
    EXPECT_EQ(k[0], 501);
    EXPECT_EQ(k[1], 501);
    // x+85 is the last column: the last segment is empty.
    EXPECT_EQ(bexo::blendKnots(x, x + 86, k), 4);
    EXPECT_EQ(std::vector<int>(k, k + 5), (std::vector<int>{501, 505, 521, 585, 585}));
    // A 1920-column image with its seam at column 100.
    EXPECT_EQ(bexo::blendKnots(100, 1920, k), 6);
    EXPECT_EQ(std::vector<int>(k, k + 7), (std::vector<int>{101, 105, 121, 185, 441, 1465, 1919}));
}

// With x+85 the last column, that column gets knot 3's value, not knot 4's
// (the knot values left in the object are those of the last row blended).
TEST(SeamBlendingKnots, EmptyLastSegmentKeepsTheFirstKnotsValue) {
    BlendScene sc(200, 512);
    for (int r = 0; r < sc.n; ++r) {
        sc.seam[r] = kPos + sc.W - 86 - ((sc.n - 1 - r) % 3);
        sc.dY[r] = int16_t(r / 20 - 12);  // knots 3 and 4 average different spans of rows
    }
    const int last = sc.n - 1;  // its seam lies at W - 86: x + 85 is the last column
    ASSERT_EQ(sc.s(last), sc.W - 86);
    KAMOImageBlendingCR b(sc.n);
    b.blend(sc.seam.data(), sc.dY.data(), sc.dV.data(), sc.dU.data(), kPos, sc.img.data(), sc.W);
    const float k3 = b.knotValues(0)[3], k4 = b.knotValues(0)[4];
    ASSERT_NE(int(k3), int(k4));
    EXPECT_EQ(sc.y(last, sc.W - 1) - 100, int(k3));
}

TEST(SeamBlendingPyramid, LevelsHalveAndKeepTheEndRows) {
    const int n = 1080;
    std::vector<int32_t> seam(n);
    std::vector<int16_t> dY(n), dV(n), dU(n);
    std::mt19937 rng(4);
    for (int r = 0; r < n; ++r) {
        seam[r] = kPos + 200 + int(rng() % 40);
        dY[r] = int16_t(int(rng() % 81) - 40);
        dV[r] = int16_t(int(rng() % 51) - 25);
        dU[r] = int16_t(int(rng() % 51) - 25);
    }
    dY[7] = -31, dV[7] = 0, dU[7] = 0;
    dY[8] = -30, dV[8] = 20, dU[8] = -20;
    for (Form f : {kPortable, kVector}) {
        KAMOImageBlendingCR cr(n);
        KAMOImageBlendingV v(n);
        KAMOImageBlendingCR& b = f == kPortable ? cr : v;
        b.buildSeamPyramid(seam.data(), dY.data(), dV.data(), dU.data(), kPos);
        const int lengths[bexo::kBlendLevels] = {1080, 540, 270, 135, 67, 33, 16};
        for (int L = 0; L < bexo::kBlendLevels; ++L) {
            ASSERT_EQ(b.levelLength(L), lengths[L]);
            const int16_t* rows = b.levelPositions(L, 1);
            const int16_t* cols = b.levelPositions(L, 0);
            EXPECT_EQ(rows[0], 0);
            EXPECT_EQ(rows[lengths[L] - 1], 1079);
            EXPECT_EQ(cols[0], seam[0] - kPos);
            EXPECT_EQ(cols[lengths[L] - 1], seam[1079] - kPos);
        }
        // Level 0: the thresholds, by hand.
        for (int r = 0; r < n; ++r) {
            const bool keep = std::abs(dY[r]) <= 30 && std::max(std::abs(dV[r]), std::abs(dU[r])) <= 20;
            ASSERT_EQ(b.levelDifferences(0, 0)[r], keep ? dY[r] : 0) << r;
            ASSERT_EQ(b.levelDifferences(0, 1)[r], keep ? dV[r] : 0) << r;
            ASSERT_EQ(b.levelDifferences(0, 2)[r], keep ? dU[r] : 0) << r;
        }
        EXPECT_EQ(b.levelDifferences(0, 0)[7], 0);
        EXPECT_EQ(b.levelDifferences(0, 0)[8], -30);
        // Inner samples are means of pairs, halves rounded up.
        for (int L = 1; L < bexo::kBlendLevels; ++L)
            for (int j = 1; j + 1 < lengths[L]; ++j) {
                const int16_t* in = b.levelDifferences(L - 1, 0);
                ASSERT_EQ(b.levelDifferences(L, 0)[j],
                          int(std::floor((in[2 * j] + in[2 * j + 1]) / 2.0 + 0.5)));
            }
    }
}

// Columns are kept relative to the image, so a panorama far wider than 16 bits
// blends as one near the origin does.
TEST(SeamBlendingPyramid, WidePanoramasBlendLikeNarrowOnes) {
    BlendScene nearOrigin(400, 64), far(400, 64);
    for (int r = 0; r < 64; ++r) {
        nearOrigin.seam[r] = kPos + 60 + r % 5;
        far.seam[r] = nearOrigin.seam[r];
        nearOrigin.dY[r] = far.dY[r] = int16_t(r % 21 - 10);
    }
    KAMOImageBlendingV a(64), b(64);
    a.blendRows(nearOrigin.seam.data(), nearOrigin.dY.data(), nearOrigin.dV.data(),
                nearOrigin.dU.data(), kPos, nearOrigin.img.data(), 400, 0, 64);
    const int shift = 70000 - kPos;
    for (auto& s : far.seam) s += shift;
    b.blendRows(far.seam.data(), far.dY.data(), far.dV.data(), far.dU.data(), kPos + shift,
                far.img.data(), 400, 0, 64);
    EXPECT_EQ(nearOrigin.img, far.img);
}

// A textured image under a wandering seam with differences around the
// thresholds, wider and taller with each trial.
BlendScene wanderingSeamScene(std::mt19937& rng, int trial) {
    const int W = 600 + trial * 97, n = 64 + trial * 40;
    BlendScene sc(W, n);
    for (auto& v : sc.img) v = uint8_t(rng() % 200 + 28);
    int s = 20 + int(rng() % 100);
    for (int r = 0; r < n; ++r) {
        s = std::max(1, std::min(W - 3, s + int(rng() % 3) - 1));
        sc.seam[r] = kPos + s;
        sc.dY[r] = int16_t(int(rng() % 65) - 32);
        sc.dV[r] = int16_t(int(rng() % 45) - 22);
        sc.dU[r] = int16_t(int(rng() % 45) - 22);
    }
    return sc;
}

// The vector class follows the same rule with estimated weights and vector
// lanes: its results stay within one level of the portable class. Its
// kernels (level 0, knot sums, segments) write the same bytes in the forms
// of this processor and in the portable forms.
TEST(SeamBlendingForms, VectorFormStaysWithinOneLevelOfPortable) {
    std::mt19937 rng(17);
    for (int trial = 0; trial < 6; ++trial) {
        BlendScene sc = wanderingSeamScene(rng, trial);
        BlendScene other = sc;
        BlendScene forced = sc;
        blend(sc, kPortable);
        blend(other, kVector);
        int maxDiff = 0;
        for (size_t i = 0; i < sc.img.size(); ++i)
            maxDiff = std::max(maxDiff, std::abs(int(sc.img[i]) - int(other.img[i])));
        EXPECT_LE(maxDiff, 1) << "trial " << trial;
        {
            PortableKernels portableKernels;
            blend(forced, kVector);
        }
        EXPECT_TRUE(forced.img == other.img) << "trial " << trial;
    }
}

// Four band tasks, each with its own object or all reading one pyramid, give
// what one pass over all rows gives; no band writes outside its rows.
TEST(SeamBlendingBands, FourBandTasksEqualOnePass) {
    const int W = 480, n = 160;
    BlendScene whole(W, n);
    std::mt19937 rng(2);
    for (int r = 0; r < n; ++r) {
        whole.seam[r] = kPos + 100 + int(rng() % 7);
        whole.dY[r] = int16_t(int(rng() % 41) - 20);
        whole.dV[r] = int16_t(int(rng() % 21) - 10);
        whole.dU[r] = int16_t(int(rng() % 21) - 10);
    }
    BlendScene banded = whole, viewed = whole;
    blend(whole, kVector);
    const int starts[4] = {0, n / 4, n / 2, 3 * n / 4}, ends[4] = {n / 4, n / 2, 3 * n / 4, n};
    for (int k = 0; k < 4; ++k) {
        PanoBlendBandTask t = {banded.seam.data(), banded.dY.data(), banded.dV.data(),
                               banded.dU.data(), kPos, banded.img.data(), W, n, starts[k],
                               ends[k], k, nullptr};
        EXPECT_EQ(kamoImageBlendingBandTask(&t), 0);
    }
    EXPECT_EQ(banded.img, whole.img);
    // Bands that read one pyramid built beforehand write the same, in any order.
    {
        KAMOImageBlendingV pyramid(n);
        ASSERT_TRUE(pyramid.valid());
        pyramid.buildSeamPyramid(viewed.seam.data(), viewed.dY.data(), viewed.dV.data(),
                                 viewed.dU.data(), kPos);
        for (int k = 3; k >= 0; --k) {
            PanoBlendBandTask t = {viewed.seam.data(), viewed.dY.data(), viewed.dV.data(),
                                   viewed.dU.data(), kPos, viewed.img.data(), W, n, starts[k],
                                   ends[k], k, &pyramid};
            EXPECT_EQ(kamoImageBlendingBandTask(&t), 0);
        }
        EXPECT_EQ(viewed.img, whole.img);
    }
    // An empty band changes nothing.
    BlendScene idle = whole;
    PanoBlendBandTask t = {idle.seam.data(), idle.dY.data(), idle.dV.data(), idle.dU.data(),
                           kPos, idle.img.data(), W, n, 50, 50, 0, nullptr};
    kamoImageBlendingBandTask(&t);
    EXPECT_EQ(idle.img, whole.img);
}

TEST(SeamBlendingBands, FailedAllocationBlendsNothingAndLeaksNothing) {
    BlendScene sc(200, 64);
    for (int r = 0; r < 64; ++r) sc.dY[r] = 10;
    const std::vector<uint8_t> before = sc.img;
    const int64_t live = bexo::liveAllocations();
    for (int nth : {1, 5, 38}) {
        ScopedFault f(bexo::hookAlloc, nth);
        PanoBlendBandTask t = {sc.seam.data(), sc.dY.data(), sc.dV.data(), sc.dU.data(),
                               kPos, sc.img.data(), 200, 64, 0, 64, 0, nullptr};
        EXPECT_EQ(kamoImageBlendingBandTask(&t), 0);
        EXPECT_TRUE(bexo::hookFired(bexo::hookAlloc));
        EXPECT_EQ(sc.img, before);
    }
    EXPECT_EQ(bexo::liveAllocations(), live);
}

// The knot sums with the fused instruction (eight-sample vector groups where
// the processor has them) against the fused-add emulation: samples right
// on the knot (weight 1), luma-only and chroma knots, every group length.
TEST(SeamBlendingLanes, FusedKnotSumsEqualTheEmulation) {
    std::mt19937 rng(23);
    for (int trial = 0; trial < 300; ++trial) {
        const int len = 1 + int(rng() % 120);
        std::vector<int16_t> dY(len), dV(len), dU(len), cols(len), rows(len);
        const int row = int(rng() % 300), x = int(rng() % 1900);
        for (int j = 0; j < len; ++j) {
            dY[j] = int16_t(int(rng() % 511) - 255);
            dV[j] = int16_t(int(rng() % 255) - 127);
            dU[j] = int16_t(int(rng() % 255) - 127);
            const bool onKnot = rng() % 4 == 0;
            cols[j] = int16_t(onKnot ? x : int(rng() % 2000));
            rows[j] = int16_t(onKnot ? row : j * 3 + int(rng() % 3));
        }
        const int j0 = int(rng() % len), j1 = j0 + int(rng() % (len - j0 + 1));
        float a[4], b[4];
        bexo::knotSums(dY.data(), dV.data(), dU.data(), cols.data(), rows.data(), j0, j1, row, x,
                       trial & 1, a);
        {
            PortableKernels forced;
            bexo::knotSumsPortable(dY.data(), dV.data(), dU.data(), cols.data(), rows.data(), j0,
                                   j1, row, x, trial & 1, b);
        }
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << trial;
    }
}

#if defined(__aarch64__)
TEST(SeamBlendingLanes, NeonLanesEqualPortableLanes) {
    std::mt19937 rng(12);
    for (int trial = 0; trial < 300; ++trial) {
        const int len = 1 + int(rng() % 220);
        std::vector<int16_t> dY(len), dV(len), dU(len), cols(len), rows(len);
        for (int j = 0; j < len; ++j) {
            dY[j] = int16_t(int(rng() % 61) - 30);
            dV[j] = int16_t(int(rng() % 41) - 20);
            dU[j] = int16_t(int(rng() % 41) - 20);
            cols[j] = int16_t(rng() % 2000);
            rows[j] = int16_t(j * 2 + int(rng() % 2));
        }
        const int row = int(rng() % (2 * len)), x = int(rng() % 2000);
        const int j0 = int(rng() % len), j1 = j0 + int(rng() % (len - j0 + 1));
        float a[4], b[4];
        bexo::knotSumsPortable(dY.data(), dV.data(), dU.data(), cols.data(), rows.data(), j0, j1,
                               row, x, trial & 1, a);
        bexo::knotSumsNeon(dY.data(), dV.data(), dU.data(), cols.data(), rows.data(), j0, j1, row,
                           x, trial & 1, b);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << trial;

        const int count = int(rng() % 70);
        std::vector<uint8_t> p(2 * count + 2), q;
        for (auto& v : p) v = uint8_t(rng());
        q = p;
        const float v0 = float(int(rng() % 6000) - 3000) / 97.0f;
        const float s = float(int(rng() % 2000) - 1000) / 3331.0f;
        ASSERT_EQ(bexo::blendLumaSegmentPortable(p.data(), count, v0, s),
                  bexo::blendLumaSegmentNeon(q.data(), count, v0, s));
        ASSERT_EQ(p, q);
        float av = v0, au = -v0, bv = v0, bu = -v0;
        bexo::blendChromaSegmentPortable(p.data(), count, &av, s, &au, -s / 2);
        bexo::blendChromaSegmentNeon(q.data(), count, &bv, s, &bu, -s / 2);
        ASSERT_EQ(av, bv);
        ASSERT_EQ(au, bu);
        ASSERT_EQ(p, q);
    }
    // Saturation of non-finite and huge lane values matches as well.
    for (float v : {NAN, INFINITY, -INFINITY, 3e9f, -3e9f}) {
        std::vector<uint8_t> p(16, 77), q(16, 77);
        bexo::blendLumaSegmentPortable(p.data(), 16, v, 0.0f);
        bexo::blendLumaSegmentNeon(q.data(), 16, v, 0.0f);
        EXPECT_EQ(p, q) << v;
    }
}
#endif
