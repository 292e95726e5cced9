// The example's rendered sweeps, end to end through the public objects: the
// panorama must show the scene the sweep saw, at the right size, with the
// EXIF orientation of its panning direction.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/device_camera.h"
#include "support/sweep_harness.h"
#include "sweep.h"

namespace {

using bexo_example::Projection;

struct Plane {
    int w = 0, h = 0;
    std::vector<uint8_t> p;
    uint8_t at(int x, int y) const { return p[size_t(y) * w + x]; }
};

// Mean of factor x factor blocks.
Plane shrink(const Plane& in, int factor) {
    Plane o;
    o.w = in.w / factor;
    o.h = in.h / factor;
    o.p.resize(size_t(o.w) * o.h);
    for (int y = 0; y < o.h; ++y)
        for (int x = 0; x < o.w; ++x) {
            int s = 0;
            for (int j = 0; j < factor; ++j)
                for (int i = 0; i < factor; ++i) s += in.at(x * factor + i, y * factor + j);
            o.p[size_t(y) * o.w + x] = static_cast<uint8_t>(s / (factor * factor));
        }
    return o;
}

Plane cut(const Plane& in, int x0, int y0, int w, int h) {
    Plane o;
    o.w = w;
    o.h = h;
    o.p.resize(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) o.p[size_t(y) * w + x] = in.at(x0 + x, y0 + y);
    return o;
}

// Position in `big` (within [x0, x1] x [y0, y1]) where `patch` fits best:
// highest normalised cross-correlation, blind to the gains of luma compensation.
void bestFit(const Plane& big, const Plane& patch, int x0, int x1, int y0, int y1, int* bx, int* by) {
    double best = std::numeric_limits<double>::max();
    double pm = 0;
    for (uint8_t v : patch.p) pm += v;
    pm /= patch.p.size();
    for (int y = std::max(0, y0); y <= std::min(y1, big.h - patch.h); ++y)
        for (int x = std::max(0, x0); x <= std::min(x1, big.w - patch.w); ++x) {
            double sum = 0, sum2 = 0, cross = 0;
            for (int j = 0; j < patch.h; ++j) {
                const uint8_t* b = &big.p[size_t(y + j) * big.w + x];
                const uint8_t* q = &patch.p[size_t(j) * patch.w];
                for (int i = 0; i < patch.w; ++i) {
                    sum += b[i];
                    sum2 += double(b[i]) * b[i];
                    cross += double(b[i]) * q[i];
                }
            }
            const double n = double(patch.p.size());
            const double bm = sum / n;
            const double var = sum2 - n * bm * bm;
            const double e = var > 1e-9 ? -(cross - n * bm * pm) / std::sqrt(var) : 0.0;
            if (e < best) best = e, *bx = x, *by = y;
        }
}

// What the panorama of a sweep shows, measured against the truth.
struct Judged {
    bool keyFrameAlone = false;  // the result is one key frame, not a panorama
    double lengthRatio = 0;      // covered length over the truth of the whole sweep
    double psnr = 0;
    double meanError = 0;        // mean luma of the panorama minus the truth
    double brightError = 0;      // the same where the truth is bright
    SweepResult tiles;           // local shift of 96-pixel tiles against the truth
};

// The panorama of a sweep against the truth of its scene: the EXIF
// orientation, the scale found from two patches, the covered length and
// the PSNR and luma error of the whole panorama against the true rendering.
// A whole sweep must cover the truth of all its key frames; otherwise the
// panorama may be cut short (or be the first key frame alone) but what it
// shows must be right.
Judged judgeTruth(const bexo_example::SweepReport& r, bool vertical, Projection projection, const char* name,
                  bool wholeSweep) {
    Judged j;
    std::string error;
    int ow = 0, oh = 0, orientation = -1;
    EXPECT_TRUE(bexo_example::panoramaInfo(r.panorama, &ow, &oh, &orientation));
    bexo_example::Picture out;
    EXPECT_TRUE(bexo_example::decodeJpeg(r.panorama.data(), r.panorama.size(), &out, &error)) << error;
    if (!wholeSweep && orientation == 0) {
        // One key frame handed back as it was stored.
        j.keyFrameAlone = true;
        EXPECT_EQ(std::min(out.width, out.height), std::min(r.keyWidth, r.keyHeight));
        EXPECT_EQ(std::max(out.width, out.height), std::max(r.keyWidth, r.keyHeight));
        return j;
    }
    EXPECT_EQ(orientation, vertical ? 1 : 8);
    if (out.width == 0) return j;

    // Upright panorama: a horizontal one is stored turned clockwise (EXIF 8).
    Plane P;
    if (vertical) {
        P.w = out.width, P.h = out.height, P.p = out.y;
    } else {
        P.w = out.height, P.h = out.width;
        P.p.resize(size_t(P.w) * P.h);
        for (int y = 0; y < P.h; ++y)
            for (int x = 0; x < P.w; ++x) P.p[size_t(y) * P.w + x] = out.y[size_t(x) * out.width + (out.width - 1 - y)];
    }
    const int along = vertical ? P.h : P.w, across = vertical ? P.w : P.h;
    EXPECT_GT(along, across);
    if (along <= across) return j;

    // Angular extent of the sweep, from its key frames' poses.
    double lo = 1e9, hi = -1e9;
    for (const bexo_example::Pose& p : r.keyPoses) {
        const double a = vertical ? p.pitch : p.yaw;
        lo = std::min(lo, a), hi = std::max(hi, a);
    }
    const double F0 = r.keyFocal;
    const double halfAlong = std::atan(0.5 * (vertical ? r.keyHeight : r.keyWidth) / F0);
    const double halfAcross = std::atan(0.5 * (vertical ? r.keyWidth : r.keyHeight) / F0);

    // The truth at the key frames' focal over the whole sweep plus a margin,
    // eight times smaller, to find two patches of the panorama in it. Over
    // a full turn the scene repeats, so a whole sweep's patches are looked
    // for around where they belong.
    const int k = 8;
    const double margin = 0.15;
    const double a0 = (lo - halfAlong - margin) * F0, b0 = -(halfAcross + margin) * F0;
    const int tAlong = static_cast<int>((hi - lo + 2 * (halfAlong + margin)) * F0 / k);
    const int tAcross = static_cast<int>(2 * (halfAcross + margin) * F0 / k);
    Plane T;
    T.w = vertical ? tAcross : tAlong;
    T.h = vertical ? tAlong : tAcross;
    T.p = bexo_example::renderTruthPanorama(r.scene, projection, vertical, F0 / k, T.w, T.h,
                                            (vertical ? b0 : a0) / k, (vertical ? a0 : b0) / k);
    const Plane P8 = shrink(P, k);
    const int ps = 192;  // patch side, full resolution
    // Where the truth shows the panorama's patch at (pa, pc) (along, across;
    // its centre's fraction t along): the truth angles of its centre.
    auto locate = [&](double t, int pa, int pc, double angles[2]) {
        const int px = vertical ? pc : pa, py = vertical ? pa : pc;
        int s0 = 0, s1 = tAlong;
        if (wholeSweep) {
            const int expected = static_cast<int>((margin * F0 + t * along - ps / 2) / k);
            const int reach = static_cast<int>(0.25 * along / k);
            s0 = expected - reach, s1 = expected + reach;
        }
        int bx = 0, by = 0;
        bestFit(T, cut(P8, px / k, py / k, ps / k, ps / k), vertical ? 0 : s0, vertical ? T.w : s1,
                vertical ? s0 : 0, vertical ? s1 : T.h, &bx, &by);
        // Refine at full resolution around the coarse answer.
        const double x0 = bx * k + (vertical ? b0 : a0) - 2 * k, y0 = by * k + (vertical ? a0 : b0) - 2 * k;
        Plane Tf;
        Tf.w = Tf.h = ps + 4 * k;
        Tf.p = bexo_example::renderTruthPanorama(r.scene, projection, vertical, F0, Tf.w, Tf.h, x0, y0);
        int fx = 0, fy = 0;
        bestFit(Tf, cut(P, px, py, ps, ps), 0, Tf.w, 0, Tf.h, &fx, &fy);
        const double ax = (x0 + fx + ps / 2) / F0, ay = (y0 + fy + ps / 2) / F0;
        angles[0] = vertical ? ay : ax;
        angles[1] = vertical ? ax : ay;
    };
    // The most textured few of the patches near each end (sky or snow would
    // let a patch fit anywhere). One patch alone can still fit a look-alike
    // elsewhere in the scene, so of every pairing of one patch per end the
    // one whose truth positions agree across, as a panorama's rows must, is
    // taken.
    const int tries = 3;
    double candAngles[2][tries][2];
    int candWhere[2][tries][2];
    for (int i = 0; i < 2; ++i) {
        struct Candidate {
            double var, t;
            int a, c;
        };
        std::vector<Candidate> cands;
        for (double ct = 0.15; ct < 0.41; ct += 0.05)
            for (double cc : {0.35, 0.5, 0.65}) {
                const double tt = i == 0 ? ct : 1.0 - ct;
                const int a = static_cast<int>(tt * along) - ps / 2, c = static_cast<int>(cc * across) - ps / 2;
                const Plane q = cut(P, vertical ? c : a, vertical ? a : c, ps, ps);
                double m = 0, m2 = 0;
                for (uint8_t v : q.p) m += v, m2 += double(v) * v;
                m /= q.p.size();
                cands.push_back({m2 / q.p.size() - m * m, tt, a, c});
            }
        std::stable_sort(cands.begin(), cands.end(),
                         [](const Candidate& x, const Candidate& y) { return x.var > y.var; });
        for (int u = 0; u < tries; ++u) {
            locate(cands[u].t, cands[u].a, cands[u].c, candAngles[i][u]);
            candWhere[i][u][0] = cands[u].a + ps / 2;
            candWhere[i][u][1] = cands[u].c + ps / 2;
        }
    }
    double found[2][2] = {};  // truth angles (along, across) of the two patch centres
    int where[2][2] = {};     // their panorama positions
    double bestMiss = std::numeric_limits<double>::max();
    for (int u = 0; u < tries; ++u)
        for (int v = 0; v < tries; ++v) {
            const double miss = std::fabs((candAngles[1][v][1] - candAngles[0][u][1]) * F0 -
                                          (candWhere[1][v][1] - candWhere[0][u][1]));
            if (miss < bestMiss) {
                bestMiss = miss;
                for (int e = 0; e < 2; ++e) {
                    found[0][e] = candAngles[0][u][e], found[1][e] = candAngles[1][v][e];
                    where[0][e] = candWhere[0][u][e], where[1][e] = candWhere[1][v][e];
                }
            }
        }
    // The panorama's own scale, from the two patches, and its origin.
    EXPECT_GT(found[1][0], found[0][0]) << "the panorama runs against the sweep";
    if (found[1][0] <= found[0][0]) return j;
    double F = (where[1][0] - where[0][0]) / (found[1][0] - found[0][0]);
    double alongOrigin = found[0][0] * F - where[0][0];
    double acrossOrigin = found[0][1] * F - where[0][1];
    // The patches place the truth to a whole pixel: refine the origin and
    // the scale (about the panorama's centre) by a descent on every fourth
    // pixel (the truth at F / 4 samples them).
    {
        const int s = 4, sw = P.w / s, sh = P.h / s;
        const double centre = 0.5 * along;
        auto errorAt = [&](double f, double ao, double co) {
            const std::vector<uint8_t> t = bexo_example::renderTruthPanorama(
                r.scene, projection, vertical, f / s, sw, sh, (vertical ? co : ao) / s, (vertical ? ao : co) / s);
            double e = 0;
            for (int y = 2; y < sh - 2; ++y)
                for (int x = 2; x < sw - 2; ++x) {
                    const double d = double(P.at(x * s, y * s)) - t[size_t(y) * sw + x];
                    e += d * d;
                }
            return e;
        };
        double best[3] = {F, alongOrigin, acrossOrigin};
        double bestSe = errorAt(best[0], best[1], best[2]);
        double step[3] = {4e-4 * F, 0.5, 0.5};
        for (int round = 0; round < 3; ++round) {
            for (bool moved = true; moved;) {
                moved = false;
                for (int axis = 0; axis < 3; ++axis)
                    for (int sign : {1, -1}) {
                        double c[3] = {best[0], best[1], best[2]};
                        c[axis] += sign * step[axis];
                        // A new scale keeps the centre's angle.
                        if (axis == 0) c[1] = (centre + best[1]) * c[0] / best[0] - centre;
                        const double e = errorAt(c[0], c[1], c[2]);
                        if (e < bestSe) {
                            bestSe = e, moved = true;
                            for (int i = 0; i < 3; ++i) best[i] = c[i];
                        }
                    }
            }
            for (double& d : step) d *= 0.5;
        }
        F = best[0], alongOrigin = best[1], acrossOrigin = best[2];
    }
    EXPECT_NEAR(F / F0, 1.0, 0.05);

    // Covered length against the truth of the sweep: every key frame in.
    const double trueAlong = F * (hi - lo + 2 * halfAlong);
    j.lengthRatio = along / trueAlong;
    if (wholeSweep) {
        EXPECT_NEAR(j.lengthRatio, 1.0, 0.02) << "panorama " << along << " px, truth " << trueAlong;
    } else {
        EXPECT_LE(j.lengthRatio, 1.02) << "panorama " << along << " px, truth " << trueAlong;
    }

    // PSNR and luma error against the true rendering at the panorama's
    // scale and origin.
    const std::vector<uint8_t> truth = bexo_example::renderTruthPanorama(
        r.scene, projection, vertical, F, P.w, P.h, vertical ? acrossOrigin : alongOrigin,
        vertical ? alongOrigin : acrossOrigin);
    const int edge = 8;
    const int bright = 200;
    double se = 0, sum = 0, brightSum = 0;
    size_t n = 0, brightN = 0;
    // Squared error per tenth of the length and per fifth across, to say
    // where a panorama goes wrong.
    double bandSe[10] = {}, sideSe[5] = {};
    size_t bandN[10] = {}, sideN[5] = {};
    for (int y = edge; y < P.h - edge; ++y)
        for (int x = edge; x < P.w - edge; ++x) {
            const uint8_t t = truth[size_t(y) * P.w + x];
            const double d = double(P.at(x, y)) - t;
            se += d * d;
            sum += d;
            ++n;
            if (t >= bright) brightSum += d, ++brightN;
            const int a = vertical ? y : x, c = vertical ? x : y;
            const int band = std::min(9, a * 10 / along), side = std::min(4, c * 5 / across);
            bandSe[band] += d * d, ++bandN[band];
            sideSe[side] += d * d, ++sideN[side];
        }
    auto psnrOf = [](double e, size_t m) { return 10.0 * std::log10(255.0 * 255.0 * m / std::max(e, 1e-9)); };
    std::string bands = "PSNR per tenth along:", sides = "per fifth across:";
    for (int b = 0; b < 10; ++b) bands += " " + std::to_string(static_cast<int>(psnrOf(bandSe[b], bandN[b])));
    for (int b = 0; b < 5; ++b) sides += " " + std::to_string(static_cast<int>(psnrOf(sideSe[b], sideN[b])));
    j.psnr = 10.0 * std::log10(255.0 * 255.0 / (se / n));
    j.meanError = sum / n;
    j.brightError = brightN ? brightSum / brightN : 0.0;
    // Local shift of the panorama against the truth at its scale and origin.
    {
        DecodedLuma upright;
        upright.width = P.w;
        upright.height = P.h;
        upright.y = P.p;
        const double offset = j.meanError;
        measureTileShifts(
            upright, [&](int x, int y) { return truth[size_t(y) * P.w + x] + offset; }, nullptr, &j.tiles);
    }
    ::testing::Test::RecordProperty("psnr_db", std::to_string(j.psnr));
    EXPECT_GE(j.psnr, 30.0) << "scale " << F << " (key frames " << F0 << ")";
    EXPECT_LT(std::fabs(j.meanError), 2.0);
    // Bright areas where the truth has enough of them to measure.
    if (brightN * 100 >= n) {
        EXPECT_LT(std::fabs(j.brightError), 4.0) << brightN << " bright pixels";
    }
    std::printf("%s: %d x %d, scale %.1f (key frames %.1f), covered %.4f of the truth, PSNR %.2f dB, "
                "luma error %.2f (bright %.2f over %.1f%%)\n",
                name, P.w, P.h, F, F0, j.lengthRatio, j.psnr, j.meanError, j.brightError, 100.0 * brightN / n);
    std::printf("  %s; %s\n", bands.c_str(), sides.c_str());
    std::printf("  tiles %d (flat %d): shift median %.2f p95 %.2f max %.2f px\n", j.tiles.tiles, j.tiles.tilesFlat,
                j.tiles.shiftMedian, j.tiles.shiftP95, j.tiles.shiftMax);
    // The scene lies where the truth puts it, tile by tile: a camera off by
    // a fraction of a degree bends the panorama by pixels.
    if (wholeSweep && j.tiles.tiles >= 10) {
        EXPECT_LE(j.tiles.shiftMedian, 1.0);
        EXPECT_LE(j.tiles.shiftP95, 2.0);
    }
    return j;
}

void expectTruth(const bexo_example::SweepReport& r, bool vertical, Projection projection, const char* name) {
    judgeTruth(r, vertical, projection, name, true);
}

const char* const kPicos = "picos_de_europa.jpg";
const char* const kAitz = "aitzgorri.jpg";
constexpr int kTurn = -1;  // as many key frames as one turn holds

// One sweep as a camera app makes it: the phone's rotation, the panning,
// the key frames' form and size; the tracker decides where they are taken.
struct SweepCase {
    const char* name;
    bool vertical;
    bool reverse;
    int rotation;
    Projection projection;
    bool jpeg;
    const char* photo = kPicos;
    int keyFrames = 4;
    int keyWidth = 2000, keyHeight = 1500;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

bexo_example::SweepOptions optionsOf(const SweepCase& c) {
    bexo_example::SweepOptions o;
    o.photo = std::string(BEXO_EXAMPLE_PHOTO_DIR) + "/" + c.photo;
    o.vertical = c.vertical;
    o.reverse = c.reverse;
    o.rotation = c.rotation;
    o.projection = c.projection;
    o.jpegKeyFrames = c.jpeg;
    o.keyWidth = c.keyWidth;
    o.keyHeight = c.keyHeight;
    o.keyFrames = c.keyFrames == kTurn ? bexo_example::keyFramesInTurn(o) : c.keyFrames;
    o.quiet = true;
    return o;
}

class DemoSweepSlow : public ::testing::TestWithParam<SweepCase> {};

// Every key frame the tracker asks for enters the panorama, which shows the
// scene as the truth renders it.
TEST_P(DemoSweepSlow, PanoramaMatchesTheRenderedTruth) {
    const SweepCase& c = GetParam();
    const bexo_example::SweepOptions o = optionsOf(c);
    bexo_example::SweepReport r;
    std::string error;
    ASSERT_TRUE(bexo_example::runSweep(o, &r, &error, nullptr)) << error;
    ASSERT_EQ(r.keyFramesCaptured, o.keyFrames);
    EXPECT_FALSE(r.cut) << "the stitcher left key frames out";
    expectTruth(r, c.vertical, c.projection, c.name);
}

constexpr Projection kCyl = Projection::Cylindrical, kSph = Projection::Spherical;

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoSweepSlow,
    ::testing::Values(SweepCase{"horizontalRot90RawCylindrical", false, false, 90, kCyl, false},
                      SweepCase{"horizontalRot0JpegSpherical", false, false, 0, kSph, true},
                      SweepCase{"reverseRot90JpegCylindrical", false, true, 90, kCyl, true},
                      SweepCase{"verticalRot0RawCylindrical", true, false, 0, kCyl, false},
                      SweepCase{"verticalRot90JpegSpherical", true, false, 90, kSph, true, kPicos, 3},
                      SweepCase{"reverseVerticalRot0RawSpherical", true, true, 0, kSph, false},
                      // What `bexo-pano demo` does without options.
                      SweepCase{"demoDefaults", false, false, 90, kCyl, false, kPicos, 5},
                      // Both photographs, 2 key frames to a full turn, the phone's still and 16:9 sizes.
                      SweepCase{"twoRot0RawCylindrical", false, false, 0, kCyl, false, kAitz, 2},
                      SweepCase{"threeRot90RawCylindrical", false, false, 90, kCyl, false, kPicos, 3},
                      SweepCase{"threeRot0RawSpherical1920x1080", false, false, 0, kSph, false, kAitz, 3, 1920, 1080},
                      SweepCase{"threeReverseRot90RawSpherical1080x1920", false, true, 90, kSph, false, kPicos, 3,
                                1920, 1080},
                      SweepCase{"threeRot180RawCylindrical", false, false, 180, kCyl, false, kPicos, 3},
                      SweepCase{"threeReverseRot270JpegCylindrical", false, true, 270, kCyl, true, kAitz, 3},
                      SweepCase{"sixReverseRot90JpegSpherical", false, true, 90, kSph, true, kAitz, 6},
                      SweepCase{"sixReverseRot0RawCylindrical1632x1224", false, true, 0, kCyl, false, kPicos, 6,
                                1632, 1224},
                      SweepCase{"sixRot0JpegCylindrical1280x720", false, false, 0, kCyl, true, kAitz, 6, 1280, 720},
                      SweepCase{"sevenRot0JpegCylindrical", false, false, 0, kCyl, true, kPicos, 7},
                      SweepCase{"sevenRot90RawCylindrical720x1280", false, false, 90, kCyl, false, kAitz, 7, 1280,
                                720},
                      SweepCase{"sevenReverseRot90JpegSpherical1224x1632", false, true, 90, kSph, true, kPicos, 7,
                                1632, 1224},
                      SweepCase{"turnRot90JpegCylindrical", false, false, 90, kCyl, true, kPicos, kTurn},
                      SweepCase{"turnReverseRot0RawSpherical", false, true, 0, kSph, false, kAitz, kTurn},
                      SweepCase{"verticalSixRot0RawCylindrical", true, false, 0, kCyl, false, kPicos, 6},
                      SweepCase{"verticalThreeReverseRot0JpegSpherical", true, true, 0, kSph, true, kAitz, 3},
                      SweepCase{"verticalThreeReverseRot90RawCylindrical1080x1920", true, true, 90, kCyl, false,
                                kAitz, 3, 1920, 1080},
                      // Seven key frames of each size, both senses and projections.
                      SweepCase{"sevenReverseRot90RawCylindrical", false, true, 90, kCyl, false, kPicos, 7},
                      SweepCase{"sevenRot0JpegSpherical", false, false, 0, kSph, true, kPicos, 7},
                      SweepCase{"sevenRot0RawCylindrical1920x1080", false, false, 0, kCyl, false, kAitz, 7, 1920, 1080},
                      SweepCase{"sevenReverseRot90RawSpherical720x1280", false, true, 90, kSph, false, kPicos, 7,
                                1280, 720}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

class TooFastSweepSlow : public ::testing::TestWithParam<SweepCase> {};

// The user moves too fast: every other key frame the tracker asks for is
// lost, so consecutive ones barely overlap or not at all. The panorama is
// cut short or refused, and whatever is handed back is right.
TEST_P(TooFastSweepSlow, IsCutOrRefusedNeverWrong) {
    const SweepCase& c = GetParam();
    bexo_example::SweepOptions o = optionsOf(c);
    o.captureEvery = 2;
    bexo_example::SweepReport r;
    std::string error;
    if (!bexo_example::runSweep(o, &r, &error, nullptr)) {
        // A refusal must be the missing result, after every key frame was fed.
        EXPECT_EQ(r.keyFramesCaptured, o.keyFrames) << error;
        EXPECT_EQ(error, "no panorama was made (the key frames could not be registered)");
        std::printf("%s: refused\n", c.name);
        return;
    }
    const Judged j = judgeTruth(r, c.vertical, c.projection, c.name, false);
    // Fewer key frames than were fed must be said.
    if (j.keyFrameAlone || j.lengthRatio < 0.98) {
        EXPECT_TRUE(r.cut) << "a short panorama answered as whole";
    }
    if (j.keyFrameAlone) std::printf("%s: the first key frame alone\n", c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Demo, TooFastSweepSlow,
    ::testing::Values(SweepCase{"rot0RawCylindrical", false, false, 0, kCyl, false, kPicos, 5},
                      SweepCase{"reverseRot90JpegSpherical720x1280", false, true, 90, kSph, true, kAitz, 5, 1280,
                                720}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

// A directory of JPEG viewfinder frames, as `bexo-pano frames` reads it,
// stored as a sensor of storedW x storedH gives them; `rotation` turns them
// upright.
void framesDirectory(int rotation, const char* name, int storedW = 1920, int storedH = 1080) {
    bexo_example::SweepReport r;
    std::string error;
    ASSERT_TRUE(bexo_example::loadJpegPicture(std::string(BEXO_EXAMPLE_PHOTO_DIR) + "/aitzgorri.jpg", &r.picture,
                                              &error))
        << error;
    const bool side = rotation == 90 || rotation == 270;
    const double uprightW = side ? storedH : storedW, uprightH = side ? storedW : storedH;
    const double focal = deviceFocal(storedW, storedH), step = 10.0 / focal, sweep = 2.2;
    const double alongFov = 2 * std::atan(0.5 * uprightW / focal);
    const double acrossFov = 2 * std::atan(0.5 * uprightH / focal);
    r.scene.picture = &r.picture;
    r.scene.pixelsPerRadian =
        0.98 * std::min(r.picture.width / (sweep + alongFov), r.picture.height / acrossFov);
    char dir[] = "/tmp/bexo_frames_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::vector<std::string> files;
    std::vector<double> yaws;
    for (int i = 0; i * step <= sweep; ++i) {
        bexo_example::Pose pose;
        pose.yaw = -0.5 * sweep + i * step;
        const bexo_example::Nv21 f =
            bexo_example::renderFrame(r.scene, storedW, storedH, rotation, focal, pose, false, 0, 0);
        char name[64];
        std::snprintf(name, sizeof name, "/frame_%04d.jpg", i);
        files.push_back(dir + std::string(name));
        const std::vector<uint8_t> jpeg = bexo_example::encodeNv21Jpeg(f, 92);
        FILE* out = std::fopen(files.back().c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(jpeg.data(), 1, jpeg.size(), out);
        std::fclose(out);
        yaws.push_back(pose.yaw);
    }
    const bool ok = bexo_example::runFrames(files, Projection::Cylindrical, &r, &error, nullptr, rotation);
    for (const std::string& f : files) std::remove(f.c_str());
    rmdir(dir);
    ASSERT_TRUE(ok) << error;
    ASSERT_GE(r.keyFramesCaptured, 4);
    for (int i : r.keyIndices) {
        bexo_example::Pose p;
        p.yaw = yaws[i];
        r.keyPoses.push_back(p);
    }
    r.keyFocal = focal;
    EXPECT_EQ(r.keyWidth, uprightW);  // the upright view
    expectTruth(r, false, Projection::Cylindrical, name);
}

TEST(FramesDirectorySlow, PanoramaMatchesTheRenderedTruth) {
    framesDirectory(0, "frames");
}

// Footage stored in sensor orientation, as a phone held portrait records it.
TEST(FramesDirectorySlow, SensorOrientedFramesTurnedUpright) {
    framesDirectory(90, "frames rotation 90");
}

// Frames stored as portrait that stand upright as landscape: the rows of
// the stored frame are shorter than the upright view is wide.
TEST(FramesDirectorySlow, PortraitStoredFramesTurnedToLandscape) {
    framesDirectory(90, "portrait frames rotation 90", 1080, 1920);
}

}  // namespace
