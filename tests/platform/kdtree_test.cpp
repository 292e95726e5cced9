// The k-d tree stand-in against brute-force search.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/kdtree.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/portable_kernels.h"

namespace {

// The largest squared distance is 128 * 255 * 255 = 8323200, which fits int32_t and, being below
// 2^24, converts to float without rounding.
struct Neighbour {
    int32_t dist, index;
};

// Ranks every one of the n rows by squared distance to q, so callers must not read past entry n -
// 1 of the result.
std::vector<Neighbour> bruteForce(const std::vector<uint8_t>& data, int n, const uint8_t* q) {
    std::vector<Neighbour> all;
    for (int i = 0; i < n; ++i) {
        int32_t s = 0;
        for (int d = 0; d < 128; ++d) {
            const int e = int(q[d]) - int(data[size_t(i) * 128 + d]);
            s += e * e;
        }
        all.push_back({s, i});
    }
    std::sort(all.begin(), all.end(), [](const Neighbour& a, const Neighbour& b) {
        // std::sort does not keep equal elements in order, so the index has to break ties for the
        // ranking to be unique and comparable with the tree's answer.
        return a.dist != b.dist ? a.dist < b.dist : a.index < b.index;
    });
    return all;
}

// Descriptors that cluster like real ones: a few centres plus small noise,
// with some exact duplicates to exercise ties.
std::vector<uint8_t> clustered(int n, std::mt19937& rng) {
    std::vector<uint8_t> centres(8 * 128);
    for (auto& c : centres) c = uint8_t(rng() % 256);
    std::vector<uint8_t> out(size_t(n) * 128);
    for (int i = 0; i < n; ++i) {
        // The test i > 0 comes first because rng() % i would divide by zero for the first row. A
        // duplicate copies a row below i, which is already filled.
        if (i > 0 && rng() % 7 == 0) {
            std::copy_n(&out[size_t(rng() % i) * 128], 128, &out[size_t(i) * 128]);
            continue;
        }
        const uint8_t* c = &centres[(rng() % 8) * 128];
        // The noise runs from -10 to 10 and is added as int. Without the clamp, a centre byte of
        // 250 plus 10 would wrap to 4 instead of stopping at 255.
        for (int d = 0; d < 128; ++d)
            out[size_t(i) * 128 + d] = uint8_t(std::clamp(int(c[d]) + int(rng() % 21) - 10, 0, 255));
    }
    return out;
}

TEST(KDTree, NearestAndSecondMatchBruteForce) {
    std::mt19937 rng(7);
    for (int n : {1, 2, 3, 9, 17, 100, 256, 257, 500}) {
        for (bool clusters : {false, true}) {
            std::vector<uint8_t> data(size_t(n) * 128);
            if (clusters) data = clustered(n, rng);
            else
                for (auto& b : data) b = uint8_t(rng() % 256);
            hkdKDTreeHandle tree = nullptr;
            ASSERT_EQ(hkdKDTreeCreate128u8f32(1, data.data(), nullptr, n, &tree), 0);
            // The tree keeps its own copy.
            std::vector<uint8_t> kept = data;
            // Wiping the caller's buffer after creation means a tree that still read from it would
            // report distances to zero rows, which disagree with those worked out from kept.
            std::fill(data.begin(), data.end(), 0);
            for (int trial = 0; trial < 60; ++trial) {
                std::vector<uint8_t> q(128);
                // Every third query equals a stored row, so its best distance is 0. The others
                // draw a new row for each byte and shift it by -20 to 20, which with scattered
                // data leaves them near no single row.
                if (trial % 3 == 0) std::copy_n(&kept[size_t(rng() % n) * 128], 128, q.begin());
                else
                    for (int d = 0; d < 128; ++d)
                        q[d] = uint8_t(std::clamp(int(kept[size_t(rng() % n) * 128 + d]) + int(rng() % 41) - 20, 0, 255));
                const std::vector<Neighbour> want = bruteForce(kept, n, q.data());
                // The distance lanes of this processor, then the portable ones.
                for (bool portable : {false, true}) {
                    PortableKernels forms(portable);
                    int32_t found = -1, idx[2] = {-1, -1};
                    float dist[2] = {-1, -1};
                    ASSERT_EQ(hkdKDTreeQuery128u8f32(tree, q.data(), 0.0f, 2, 32, nullptr, &found, idx, dist, 2.0f), 0);
                    // With n = 1 only one neighbour exists. Stopping here on a wrong count also
                    // keeps the loop below from reading want[1] when want holds one entry.
                    ASSERT_EQ(found, std::min(n, 2));
                    for (int k = 0; k < found; ++k) {
                        EXPECT_EQ(idx[k], want[k].index)
                            << "n " << n << " trial " << trial << " k " << k << " portable " << portable;
                        // Exact equality is right here because every possible sum is a whole
                        // number that float holds exactly.
                        EXPECT_EQ(dist[k], float(want[k].dist));
                    }
                }
            }
            hkdKDTreeDestroy128u8f32(tree);
        }
    }
}

// Five equal distances leave the index as the only way to rank, so the two results must be rows 0
// and 1 in that order.
TEST(KDTree, TiesGoToTheLowerIndex) {
    // Five identical descriptors and a query equally far from all of them.
    std::vector<uint8_t> data(5 * 128, 100);
    hkdKDTreeHandle tree = nullptr;
    ASSERT_EQ(hkdKDTreeCreate128u8f32(1, data.data(), nullptr, 5, &tree), 0);
    std::vector<uint8_t> q(128, 101);
    int32_t found = 0, idx[2];
    float dist[2];
    ASSERT_EQ(hkdKDTreeQuery128u8f32(tree, q.data(), 0.0f, 2, 32, nullptr, &found, idx, dist, 2.0f), 0);
    EXPECT_EQ(found, 2);
    EXPECT_EQ(idx[0], 0);
    EXPECT_EQ(idx[1], 1);
    // Each of the 128 bytes differs by 1, so the squared distance is 128; a plain distance would
    // be about 11.3.
    EXPECT_EQ(dist[0], 128.0f);
    hkdKDTreeDestroy128u8f32(tree);
}

// A null data pointer is accepted with a count of 0 but refused with a count of 3. The count found
// starts at 5, so reading 0 after the empty query proves that the query wrote it.
TEST(KDTree, EmptyTreeAndBadArguments) {
    hkdKDTreeHandle tree = nullptr;
    ASSERT_EQ(hkdKDTreeCreate128u8f32(1, nullptr, nullptr, 0, &tree), 0);
    uint8_t q[128] = {};
    int32_t found = 5, idx[2];
    EXPECT_EQ(hkdKDTreeQuery128u8f32(tree, q, 0.0f, 2, 32, nullptr, &found, idx, nullptr, 2.0f), 0);
    EXPECT_EQ(found, 0);
    hkdKDTreeDestroy128u8f32(tree);
    EXPECT_NE(hkdKDTreeCreate128u8f32(1, nullptr, nullptr, 3, &tree), 0);
    // The variable still held the handle destroyed above, so null here shows that the refused
    // creation cleared its output.
    EXPECT_EQ(tree, nullptr);
    EXPECT_NE(hkdKDTreeCreate128u8f32(1, q, nullptr, -1, &tree), 0);
    EXPECT_NE(hkdKDTreeQuery128u8f32(nullptr, q, 0.0f, 2, 32, nullptr, &found, idx, nullptr, 2.0f), 0);
    EXPECT_EQ(found, 0);
    hkdKDTreeDestroy128u8f32(nullptr);
}

// Fails the first allocation, then the second, and so on up to the ninth. Once nth exceeds the
// number of allocations a creation makes, the fault does not strike and the creation succeeds, so
// both branches below are legitimate.
TEST(KDTree, AllocationFailuresLeaveNothingBehind) {
    std::vector<uint8_t> data(40 * 128, 7);
    const int64_t live = bexo::liveAllocations();
    for (int64_t nth = 1; nth < 10; ++nth) {
        hkdKDTreeHandle tree = nullptr;
        int32_t rc;
        {
            // The inner scope ends the fault before the tree is destroyed and the live count is
            // read.
            ScopedFault fault(bexo::hookAlloc, nth);
            rc = hkdKDTreeCreate128u8f32(1, data.data(), nullptr, 40, &tree);
        }
        if (rc == 0) {
            ASSERT_NE(tree, nullptr);
            hkdKDTreeDestroy128u8f32(tree);
        } else {
            EXPECT_EQ(tree, nullptr);
        }
        // Both outcomes must return to the same baseline: a failed creation has to release its
        // partial work itself, a successful one through the destroy call.
        EXPECT_EQ(bexo::liveAllocations(), live);
    }
}

// The scan's AVX2 distances against the portable ones and the byte-by-byte
// sums, on counts that end in every lane position and bytes at the range's
// ends.
TEST(KDTree, ScanDistanceFormsGiveTheByteSums) {
    const bexo::QueryDistances avx2 = bexo::queryDistancesAvx2();
    if (!avx2) GTEST_SKIP() << "no AVX2 form on this processor";
    std::mt19937 rng(11);
    std::vector<uint8_t> points(size_t(257) * 128);
    for (size_t i = 0; i < points.size(); ++i) {
        const size_t row = i / 128;
        // Rows 0 and 1 hold the two extremes, so query 0 against point 1 reaches the largest
        // possible sum, 8323200, where a too narrow intermediate would overflow.
        points[i] = row == 0 ? 0 : row == 1 ? 255 : uint8_t(rng() % 256);
    }
    std::vector<int32_t> norms(257);
    // Both forms receive these lengths beside the bytes, while the reference sum below uses the
    // bytes alone.
    for (int i = 0; i < 257; ++i) norms[i] = bexo::descriptorSquaredLength(&points[size_t(i) * 128]);
    for (int qi : {0, 1, 5}) {
        bexo::DescriptorQuery q;
        bexo::prepareDescriptorQuery(&points[size_t(qi) * 128], &q);
        for (int n : {0, 1, 2, 7, 8, 9, 33, 257}) {
            // The extra slot at index n guards against writes past the end. No sum of squares is
            // -7, so an entry left unwritten shows up as well.
            std::vector<int32_t> byForm(n + 1, -7), portable(n + 1, -7);
            avx2(q, points.data(), norms.data(), n, byForm.data());
            bexo::queryDistancesPortable(q, points.data(), norms.data(), n, portable.data());
            EXPECT_EQ(byForm[n], -7) << "wrote past n";
            for (int i = 0; i < n; ++i) {
                int32_t want = 0;
                for (int d = 0; d < 128; ++d) {
                    const int e = int(points[size_t(qi) * 128 + d]) - int(points[size_t(i) * 128 + d]);
                    want += e * e;
                }
                EXPECT_EQ(byForm[i], want) << "query " << qi << " point " << i << " of " << n;
                EXPECT_EQ(portable[i], want) << "query " << qi << " point " << i << " of " << n;
            }
        }
    }
}

}  // namespace
