// Selection of the kept matches of a pair from the level-0 inliers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "registration/image_register.h"

namespace {

// Inlier i is feature f = inlierFeature[i] at (x, y) = (10 + f, 20 + 2f),
// matched diagonally away under an identity pair homography.
struct Selection {
    std::unique_ptr<PanoMatchArrays> a{new PanoMatchArrays()};
    float keys[bexo::kMaxLevelFeatures];
    int32_t order[bexo::kMaxLevelFeatures];
    int32_t pts[2][bexo::kMaxPairMatches][2];

    int32_t run(const std::vector<float>& squaredResidualOfInlier) {
        const int32_t c = static_cast<int32_t>(squaredResidualOfInlier.size());
        for (int32_t i = 0; i < c; ++i) {
            const int32_t f = (i * 7) % c;  // inliers list features out of order
            a->inliers[i] = static_cast<uint16_t>(f);
            a->featCol[f] = 10.0f + f;
            a->featRow[f] = 20.0f + 2 * f;
            // Half the square on each axis keeps 8 = 2^2 + 2^2 exact.
            const float d = std::sqrt(squaredResidualOfInlier[i] / 2);
            a->matchCol[f] = a->featCol[f] + d;
            a->matchRow[f] = a->featRow[f] + d;
        }
        const float G[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        std::memset(pts, 0x7f, sizeof(pts));
        return bexo::selectPairMatches(G, *a, c, keys, order, pts);
    }
};

}  // namespace

TEST(PairMatchSelection, KeepsTheBestEightyThenOnlyCloseOnes) {
    Selection s;
    // 200 inliers, residuals rising with the index except that inlier 3 is
    // the worst; the 81st smallest is 9.0.
    std::vector<float> r(200);
    for (int i = 0; i < 200; ++i) r[i] = i < 80 ? 0.01f * i : 9.0f + i;
    r[3] = 500.0f;
    r[199] = 0.005f;  // one of the 80 best though listed last
    EXPECT_EQ(s.run(r), 80);
    // Rising residual order: inlier 0 (0.0), then inlier 199 (0.005), inlier 1.
    const int32_t f199 = (199 * 7) % 200;
    EXPECT_EQ(s.pts[0][0][0], 10);
    EXPECT_EQ(s.pts[0][1][0], 10 + f199);
    EXPECT_EQ(s.pts[0][1][1], 20 + 2 * f199);
    EXPECT_EQ(s.pts[1][1][0], 10 + f199);  // 0.05 truncated away
    EXPECT_EQ(s.pts[1][1][1], 20 + 2 * f199);

    // All of the 81st to 160th at most 8.0: 160 kept.
    for (int i = 0; i < 200; ++i) r[i] = i < 160 ? 8.0f * i / 159 : 50.0f;
    EXPECT_EQ(s.run(r), 160);

    // Exactly 8.0 stays, just above does not.
    for (int i = 0; i < 200; ++i) r[i] = i < 90 ? 1.0f : (i < 95 ? 8.0f : 8.5f);
    EXPECT_EQ(s.run(r), 95);
}

TEST(PairMatchSelection, FewInliersAreAllKeptWhateverTheirResiduals) {
    Selection s;
    std::vector<float> r(50);
    for (int i = 0; i < 50; ++i) r[i] = 100.0f + i;
    EXPECT_EQ(s.run(r), 50);
    EXPECT_EQ(s.run({}), 0);
    // Equal residuals keep the inlier order.
    std::vector<float> same(10, 8.0f);
    EXPECT_EQ(s.run(same), 10);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(s.pts[0][k][0], 10 + (k * 7) % 10) << k;
}
