#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "compositing/reciprocal_estimates.h"
#include "platform/kernel_forms.h"
#include "compositing/seam_search.h"
#include "common/task_pool.h"
#include "platform/test_hooks.h"
#include "support/device_camera.h"
#include "support/scene_renderer.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

struct Nv21 {
    int W, H;
    std::vector<uint8_t> d;
    Nv21(int w, int h, uint8_t fill = 0) : W(w), H(h), d(size_t(w) * h + size_t(w) * (h / 2), fill) {}
    uint8_t& y(int row, int col) { return d[size_t(row) * W + col]; }
    uint8_t& c(int crow, int byte) { return d[size_t(W) * H + size_t(crow) * W + byte]; }
};

// Reference curvature, written from the formula in doubles where that is exact
// (the integer parts) and in floats where the rule is single precision.
float curv(int am, int a, int ap) {
    const long long d = ap - am, s = am + ap - 2LL * a;
    const float den = float(1 + d * d / 4);
    return float(s * s) / (den * den * den);
}

// The lane form of one term: the dividend times the reciprocal estimate of the
// divisor after one Newton-Raphson step.
float laneTerm(int am, int a, int ap) {
    const long long d = ap - am, s = am + ap - 2LL * a;
    const float t = float(1 + d * d / 4);
    const float den = (t * t) * t;
    const float e = bexo::recipEstimate(den);
    return float(s * s) * (e * std::fma(-den, e, 2.0f));
}
float laneFactor(int am, int a, int ap, float* dividend) {
    const long long d = ap - am, s = am + ap - 2LL * a;
    const float t = float(1 + d * d / 4);
    const float den = (t * t) * t;
    const float e = bexo::recipEstimate(den);
    *dividend = float(s * s);
    return e * std::fma(-den, e, 2.0f);
}

// Brute-force reference: the whole cost image first, then a plain dynamic
// programme with full predecessor tables. Cost is the accumulator type.
template <typename Cost>
std::vector<int> referenceSeam(Nv21& prev, Nv21& cur, int w, int off, Cost* best = nullptr) {
    const int h = prev.H, np = (w + 1) / 2, off2 = off / 2;
    // Chroma cost per dynamic-programming row r.
    std::vector<std::vector<uint32_t>> q(h, std::vector<uint32_t>(np, 0));
    for (int r = 0; r < h; r += 2) {
        const int y = h - 1 - r, cr = y / 2;
        if (r < 2 || r >= h - 2 || cr + 1 >= h / 2) continue;
        const int chromaLanes = np >= 2 ? 4 * ((np - 2) / 4) : 0;  // pairs 1 .. chromaLanes
        for (int p = 1; p <= np - 2; ++p) {
            auto term = p <= chromaLanes ? laneTerm : curv;
            float s = 0;
            int dd = 0;
            for (int ch = 0; ch < 2; ++ch) {
                const int bp = 2 * (p + off2) + ch, bc = 2 * p + ch;
                s += term(prev.c(cr, bp - 2), prev.c(cr, bp), prev.c(cr, bp + 2));
                s += term(prev.c(cr - 1, bp), prev.c(cr, bp), prev.c(cr + 1, bp));
                s += term(cur.c(cr, bc - 2), cur.c(cr, bc), cur.c(cr, bc + 2));
                s += term(cur.c(cr - 1, bc), cur.c(cr, bc), cur.c(cr + 1, bc));
                const int d = prev.c(cr, bp) - cur.c(cr, bc);
                dd += d * d;
            }
            q[r][p] = (uint32_t(dd) + uint32_t(64.0f * s)) >> 2;
        }
        q[r][0] = q[r][1];
        q[r][np - 1] = q[r][np - 2];
    }
    for (int r = 1; r < h; r += 2) q[r] = q[r - 1];

    std::vector<std::vector<Cost>> D(h + 1, std::vector<Cost>(w, 0));  // D[0] = zeros
    std::vector<std::vector<int>> move(h, std::vector<int>(w, 0));
    for (int r = 0; r < h; ++r) {
        const int y = h - 1 - r;
        const std::vector<Cost>& before = D[r];
        std::vector<Cost>& now = D[r + 1];
        now[0] = Cost(before[0] + 196607);
        move[r][0] = +1;
        now[w - 1] = Cost(before[w - 1] + 196607);
        move[r][w - 1] = -1;
        for (int x = 1; x <= w - 2; ++x) {
            const int X = x + off;
            const bool vertical = r > 0 && r < h - 1;
            float s;
            if (x >= 4 && x < 4 + 8 * ((w - 5) / 8)) {
                // Lane columns: the terms accumulated with fused multiply-adds.
                float dv, f;
                s = 0;
                f = laneFactor(prev.y(y, X - 1), prev.y(y, X), prev.y(y, X + 1), &dv);
                s = std::fma(dv, f, s);
                f = laneFactor(cur.y(y, x - 1), cur.y(y, x), cur.y(y, x + 1), &dv);
                s = std::fma(dv, f, s);
                if (vertical) {
                    f = laneFactor(prev.y(y - 1, X), prev.y(y, X), prev.y(y + 1, X), &dv);
                    s = std::fma(dv, f, s);
                    f = laneFactor(cur.y(y - 1, x), cur.y(y, x), cur.y(y + 1, x), &dv);
                    s = std::fma(dv, f, s);
                }
            } else {
                const float horiz = curv(prev.y(y, X - 1), prev.y(y, X), prev.y(y, X + 1)) +
                                    curv(cur.y(y, x - 1), cur.y(y, x), cur.y(y, x + 1));
                s = horiz;
                if (vertical)
                    s = (curv(prev.y(y - 1, X), prev.y(y, X), prev.y(y + 1, X)) +
                         curv(cur.y(y - 1, x), cur.y(y, x), cur.y(y + 1, x))) +
                        horiz;
            }
            const int d = prev.y(y, X) - cur.y(y, x);
            const Cost pix = Cost(uint32_t(d * d) + uint32_t(64.0f * s) + q[r][(x + w % 2) / 2]);
            Cost m = before[x];
            int mv = 0;
            if (before[x + 1] < std::min(before[x - 1], before[x])) {
                m = before[x + 1];
                mv = +1;
            } else if (before[x - 1] < before[x]) {
                m = before[x - 1];
                mv = -1;
            }
            now[x] = Cost(pix + m);
            move[r][x] = mv;
        }
    }
    int start = 0;
    for (int x = 1; x < w; ++x)
        if (D[h][x] < D[h][start]) start = x;
    if (best) *best = D[h][start];
    std::vector<int> seam(h);
    seam[0] = start;
    for (int y = 1; y < h; ++y) seam[y] = seam[y - 1] + move[h - y][seam[y - 1]];
    return seam;
}

std::vector<int> runSeam(Nv21& prev, Nv21& cur, int w, int off, int32_t* status = nullptr) {
    std::vector<int> seam(prev.H, -99);
    int32_t st = kamoSeamFinding(prev.d.data(), cur.d.data(), w, prev.H, seam.data(), 1000,
                                 1000 + off, prev.W);
    if (status) *status = st;
    return seam;
}

void fillRandom(Nv21& img, std::mt19937& rng, int lo, int hi) {
    std::uniform_int_distribution<int> d(lo, hi);
    for (auto& v : img.d) v = static_cast<uint8_t>(d(rng));
}

}  // namespace

TEST(SeamSearch, AgreesWithBruteForceOnSmallImages) {
    struct Case {
        int w, h, off, lo, hi;
    };
    // Odd and even widths and offsets, one-row and tall overlaps, fine noise
    // (many ties on coarse levels) and full-range noise.
    const Case cases[] = {{5, 1, 0, 0, 255},   {5, 7, 3, 0, 255},   {6, 9, 2, 0, 3},
                          {7, 12, 5, 0, 255},  {13, 20, 1, 90, 110}, {16, 33, 4, 0, 255},
                          {21, 17, 0, 0, 1},   {9, 64, 7, 0, 255},  {30, 31, 6, 40, 200},
                          {12, 2, 3, 0, 255}};
    std::mt19937 rng(1234);
    for (const Case& c : cases) {
        for (int trial = 0; trial < 4; ++trial) {
            // NV21 rows are an even number of bytes long.
            const int W = (c.w + c.off + 1) & ~1;
            Nv21 prev(W, c.h), cur(W, c.h);
            fillRandom(prev, rng, c.lo, c.hi);
            fillRandom(cur, rng, c.lo, c.hi);
            int32_t status = -5;
            std::vector<int> got = runSeam(prev, cur, c.w, c.off, &status);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(got, referenceSeam<uint64_t>(prev, cur, c.w, c.off))
                << "w=" << c.w << " h=" << c.h << " off=" << c.off << " trial=" << trial;
        }
    }
}

// A checkerboard against its inverse makes every interior pixel cost about
// 6.7 x 10^7 (curvature terms of 510^2 in both directions). Paths are cheap
// only along the border columns (196607 per row), so the middle of a wide
// overlap reaches about 70 x 6.7 x 10^7 > 2^32: wrapped 32-bit sums make a
// middle column look cheapest, and the seam would start there.
TEST(SeamSearch, TallTexturedOverlapKeepsSixtyFourBitCosts) {
    const int w = 140, off = 4;
    for (int h : {130, 260}) {
        Nv21 prev(w + off, h, 128), cur(w + off, h, 128);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w + off; ++x) {
                prev.y(y, x) = ((x + y) & 1) ? 255 : 0;
                cur.y(y, x) = ((x - off + y) & 1) ? 0 : 255;
            }
        uint64_t best = 0;
        std::vector<int> ref = referenceSeam<uint64_t>(prev, cur, w, off, &best);
        EXPECT_EQ(best, uint64_t(196607) * h);  // the border column
        std::vector<int> wrapped = referenceSeam<uint32_t>(prev, cur, w, off);
        EXPECT_GT(wrapped[0], 50) << "h=" << h;
        EXPECT_EQ(runSeam(prev, cur, w, off), ref) << "h=" << h;
    }
}

TEST(SeamSearch, IdenticalFlatImagesGiveColumnOne) {
    const int w = 23, h = 18, off = 5;
    Nv21 prev(w + off, h, 77), cur(w + off, h, 77);
    EXPECT_EQ(runSeam(prev, cur, w, off), std::vector<int>(h, 1));
}

// Both images disagree everywhere by a little noise, except along a thin
// bright line that they share: the seam must not run along the line although
// the images agree there.
TEST(SeamSearch, AvoidsAThinLine) {
    const int w = 40, h = 48, off = 6;
    for (int line : {2, 17, 37}) {
        std::mt19937 rng(line);
        Nv21 prev(w + off, h, 0), cur(w + off, h, 0);
        fillRandom(cur, rng, 0, 12);
        for (int y = 0; y < h; ++y) {
            prev.y(y, line + off) = 255;
            cur.y(y, line) = 255;
        }
        std::vector<int> seam = runSeam(prev, cur, w, off);
        EXPECT_EQ(seam, referenceSeam<uint64_t>(prev, cur, w, off));
        for (int y = 0; y < h; ++y) EXPECT_NE(seam[y], line) << "line " << line << " row " << y;
    }
}

// An object that only the current image shows: the seam passes beside it.
TEST(SeamSearch, PassesBesideAnObjectInOneImage) {
    const int w = 48, h = 64, off = 10;
    std::mt19937 rng(5);
    Nv21 prev(w + off, h), cur(w + off, h);
    fillRandom(prev, rng, 95, 105);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) cur.y(y, x) = prev.y(y, x + off);
    for (int y = 0; y < h / 2; ++y)
        for (int b = 0; b < w; ++b) cur.c(y, b) = prev.c(y, b + (off & ~1));
    // The object covers the middle of the overlap from row 0 to row 49.
    for (int y = 0; y < 50; ++y)
        for (int x = 4; x < 30; ++x) cur.y(y, x) = 200;
    std::vector<int> seam = runSeam(prev, cur, w, off);
    for (int y = 0; y < 50; ++y) {
        EXPECT_TRUE(seam[y] < 4 || seam[y] >= 30) << "row " << y << " col " << seam[y];
    }
    for (int y = 1; y < h; ++y) EXPECT_LE(std::abs(seam[y] - seam[y - 1]), 1);
}

TEST(SeamSearch, RefusesOverlapsItCannotSearch) {
    Nv21 prev(10, 6, 1), cur(10, 6, 1);
    int32_t status = 0;
    std::vector<int> seam = runSeam(prev, cur, 4, 2, &status);  // narrower than 5
    EXPECT_EQ(status, -1);
    EXPECT_EQ(seam, std::vector<int>(6, 0));
    seam = runSeam(prev, cur, 8, 3, &status);  // reaches past the stride
    EXPECT_EQ(status, -1);
    EXPECT_EQ(seam, std::vector<int>(6, 0));
    Nv21 odd(7, 6, 1), oddCur(7, 6, 1);
    seam = runSeam(odd, oddCur, 7, 0, &status);  // the last V,U pair would pass the row end
    EXPECT_EQ(status, -1);
}

TEST(SeamSearch, TaskBodyRunsTheSearchOnItsRecord) {
    const int w = 14, h = 10, off = 3;
    std::mt19937 rng(8);
    Nv21 prev(w + off, h), cur(w + off, h);
    fillRandom(prev, rng, 0, 255);
    fillRandom(cur, rng, 0, 255);
    std::vector<int32_t> seam(h, -1);
    PanoSeamTask task = {prev.d.data(), cur.d.data(), w, h, seam.data(), 50, 50 + off, w + off};
    EXPECT_EQ(kamoSeamFindingTask(&task), 0);
    EXPECT_EQ(std::vector<int>(seam.begin(), seam.end()), referenceSeam<uint64_t>(prev, cur, w, off));
}

// Key frames of the device (16:9, the long side spans 65 degrees) half a
// width apart, with tracker jitter and noise, from both photographs and a
// procedural texture. Their overlap is cut on pools of several sizes (the
// cost rows in bands and chunks on the threads, the path on the caller) and
// on the caller alone; every seam is the brute-force one.
TEST(SeamSearch, OnThePoolEqualsBruteForceOnRenderedKeyFrames) {
    const int W = 1280, H = 720;
    const double f = deviceFocal(W, H);
    const ScenePicture procedural = makeProceduralPicture(2048, 1024, 9);
    const ScenePicture* scenes[] = {&testPhoto("picos_de_europa.jpg"), &testPhoto("aitzgorri.jpg"),
                                    &procedural};
    const double jitter[] = {0.0, 0.08, -0.1};
    auto [scene, layout, cam] = deviceCamera(W, H);
    for (int k = 0; k < 3; ++k) {
        // Half a width at the centre; the offset in the frame follows the turn.
        const double step = (1.0 + jitter[k]) * (W / 2);
        CameraPose p0, p1;
        p0.yaw = 0.4 * k;
        p1.yaw = p0.yaw + std::atan(step / f);
        FrameEffects fx;
        fx.noiseSigma = 2.0;
        fx.seed = 11 + k;
        const Nv21Image a = renderRotating(*scenes[k], scene, layout, cam, p0, fx);
        fx.seed = 21 + k;
        fx.exposureGain = 1.05;
        const Nv21Image b = renderRotating(*scenes[k], scene, layout, cam, p1, fx);
        Nv21 prev(W, H), cur(W, H);
        prev.d.assign(a.data.begin(), a.data.begin() + prev.d.size());
        cur.d.assign(b.data.begin(), b.data.begin() + cur.d.size());
        const int off = int(std::lround(step)), w = W - off;
        const std::vector<int> ref = referenceSeam<uint64_t>(prev, cur, w, off);
        EXPECT_EQ(runSeam(prev, cur, w, off), ref) << "scene " << k;
        for (int threads : {4, 3, 1}) {
            TaskPool pool;
            std::memset(&pool, 0, sizeof pool);
            ASSERT_EQ(taskPoolCreate(&pool, threads), 0);
            std::vector<int32_t> seam(H, -7);
            uint8_t* images[2] = {prev.d.data(), cur.d.data()};
            const int32_t widths[1] = {w}, rows[1] = {H}, offsets[2] = {300, 300 + off};
            int32_t* outs[1] = {seam.data()};
            kamoMultithreadSeamFinding(&pool, 1, images, widths, rows, outs, offsets, W);
            bexo::taskPoolStopAll(&pool);
            EXPECT_EQ(std::vector<int>(seam.begin(), seam.end()), ref)
                << "scene " << k << ", " << threads << " threads";
        }
    }
    EXPECT_EQ(bexo::liveThreads(), 0);
}

#if defined(__aarch64__) || defined(__x86_64__)
// The vector cost rows of this machine: NEON, or AVX2 where the processor
// has it (false: no vector form to compare).
bool vectorChromaCosts(const uint8_t* p, const uint8_t* c, int stride, int np, uint32_t* q) {
#if defined(__aarch64__)
    bexo::seamChromaCostsNeon(p, c, stride, np, q);
    return true;
#else
    if (!bexo::processorFeatures().avx2Fma) return false;
    bexo::seamChromaCostsAvx2(p, c, stride, np, q);
    return true;
#endif
}

bool vectorLumaCosts(const uint8_t* p, const uint8_t* c, int stride, int w, bool vertical,
                     const uint32_t* q, uint32_t* cost) {
#if defined(__aarch64__)
    bexo::seamLumaCostsNeon(p, c, stride, w, vertical, q, cost);
    return true;
#else
    if (!bexo::processorFeatures().avx2Fma) return false;
    bexo::seamLumaCostsAvx2(p, c, stride, w, vertical, q, cost);
    return true;
#endif
}

TEST(SeamSearchLanes, VectorCostRowsEqualPortable) {
    std::mt19937 rng(31);
    for (int trial = 0; trial < 200; ++trial) {
        const int w = 5 + int(rng() % 150), np = (w + 1) / 2, stride = 2 * np + 8;
        // Three rows of each image; the middle one is costed.
        std::vector<uint8_t> prev(3 * stride), cur(3 * stride);
        const int spread = (trial % 3 == 0) ? 256 : 8;
        for (auto& v : prev) v = uint8_t(rng() % spread + (spread == 8 ? 120 : 0));
        for (auto& v : cur) v = uint8_t(rng() % spread + (spread == 8 ? 120 : 0));
        // Extreme profiles: 0, 255, 0 across and down.
        if (trial % 5 == 1)
            for (int i = 0; i < 3 * stride; ++i) prev[i] = cur[(i + 1) % (3 * stride)] = (i + i / stride) % 2 ? 255 : 0;
        std::vector<uint32_t> qa(np + 1, 7), qb(np + 1, 7), ca(w, 9), cb(w, 9);
        bexo::seamChromaCostsPortable(prev.data() + stride, cur.data() + stride, stride, np, qa.data());
        if (!vectorChromaCosts(prev.data() + stride, cur.data() + stride, stride, np, qb.data()))
            GTEST_SKIP() << "no vector form on this processor";
        ASSERT_EQ(qa, qb) << "w=" << w;
        for (bool vertical : {false, true}) {
            bexo::seamLumaCostsPortable(prev.data() + stride, cur.data() + stride, stride, w,
                                        vertical, qa.data(), ca.data());
            if (!vectorLumaCosts(prev.data() + stride, cur.data() + stride, stride, w, vertical,
                                 qa.data(), cb.data()))
                GTEST_SKIP() << "no vector form on this processor";
            ASSERT_EQ(ca, cb) << "w=" << w << " vertical=" << vertical;
        }
    }
}

bool vectorPathRow(const uint64_t* before, const uint32_t* cost, int w, uint64_t* now, uint8_t* code) {
#if defined(__aarch64__)
    bexo::seamPathRowNeon(before, cost, w, now, code);
    return true;
#else
    if (!bexo::processorFeatures().avx2Fma) return false;
    bexo::seamPathRowAvx2(before, cost, w, now, code);
    return true;
#endif
}

// Ties everywhere (few distinct values) and wide path costs near 2^45, each
// width from the narrowest overlap to several groups with every remainder.
TEST(SeamSearchLanes, VectorPathRowEqualsPortable) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 600; ++trial) {
        const int w = 5 + trial % 60;
        const bool ties = trial % 2 == 0;
        const uint64_t base = trial % 3 == 0 ? (uint64_t(1) << 45) : 0;
        std::vector<uint64_t> before(w);
        std::vector<uint32_t> cost(w);
        for (auto& v : before) v = base + (ties ? rng() % 3 : rng() % (uint64_t(1) << 40));
        for (auto& v : cost) v = ties ? uint32_t(rng() % 2) : uint32_t(rng());
        const int codeBytes = (w + 3) / 4;
        std::vector<uint64_t> nowA(w, 1), nowB(w, 1);
        std::vector<uint8_t> codeA(codeBytes, 0), codeB(codeBytes, 0);
        bexo::seamPathRowPortable(before.data(), cost.data(), w, nowA.data(), codeA.data());
        if (!vectorPathRow(before.data(), cost.data(), w, nowB.data(), codeB.data()))
            GTEST_SKIP() << "no vector form on this processor";
        ASSERT_EQ(nowA, nowB) << "w=" << w << " trial " << trial;
        ASSERT_EQ(codeA, codeB) << "w=" << w << " trial " << trial;
    }
}
#endif
