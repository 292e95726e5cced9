// The example's rendered sweeps, end to end through the public objects: the
// panorama must show the scene the sweep saw, at the right size, with the
// EXIF orientation of its panning direction.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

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

// The panorama of a sweep against the truth of its scene: the EXIF
// orientation, the scale found from two patches, the covered length and
// the PSNR of the whole panorama against the true rendering.
void expectTruth(const bexo_example::SweepReport& r, bool vertical, Projection projection, const char* name) {
    std::string error;
    int ow = 0, oh = 0, orientation = -1;
    ASSERT_TRUE(bexo_example::panoramaInfo(r.panorama, &ow, &oh, &orientation));
    EXPECT_EQ(orientation, vertical ? 1 : 8);
    bexo_example::Picture out;
    ASSERT_TRUE(bexo_example::decodeJpeg(r.panorama.data(), r.panorama.size(), &out, &error)) << error;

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
    ASSERT_GT(along, across);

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
    // eight times smaller, to find two patches of the panorama in it.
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
    double found[2][2];  // truth angles (along, across) of the two patch centres
    int where[2][2];     // their panorama positions
    for (int i = 0; i < 2; ++i) {
        const int pa = static_cast<int>((i == 0 ? 0.2 : 0.8) * along) - ps / 2;
        const int pc = across / 2 - ps / 2;
        const int px = vertical ? pc : pa, py = vertical ? pa : pc;
        int bx = 0, by = 0;
        // Across the sweep the patch lies near the middle (within the truth's
        // margin): a flat stretch elsewhere must not win the coarse search.
        const int mid = (tAcross - ps / k) / 2, reach = static_cast<int>(margin * F0 / k);
        const int ax0 = vertical ? mid - reach : 0, ax1 = vertical ? mid + reach : T.w;
        const int ay0 = vertical ? 0 : mid - reach, ay1 = vertical ? T.h : mid + reach;
        bestFit(T, cut(P8, px / k, py / k, ps / k, ps / k), ax0, ax1, ay0, ay1, &bx, &by);
        // Refine at full resolution around the coarse answer.
        const double x0 = bx * k + (vertical ? b0 : a0) - 2 * k, y0 = by * k + (vertical ? a0 : b0) - 2 * k;
        Plane Tf;
        Tf.w = Tf.h = ps + 4 * k;
        Tf.p = bexo_example::renderTruthPanorama(r.scene, projection, vertical, F0, Tf.w, Tf.h, x0, y0);
        int fx = 0, fy = 0;
        bestFit(Tf, cut(P, px, py, ps, ps), 0, Tf.w, 0, Tf.h, &fx, &fy);
        const double ax = (x0 + fx + ps / 2) / F0, ay = (y0 + fy + ps / 2) / F0;
        found[i][0] = vertical ? ay : ax;
        found[i][1] = vertical ? ax : ay;
        where[i][0] = pa + ps / 2;
        where[i][1] = pc + ps / 2;
    }
    // The panorama's own scale, from the two patches, and its origin.
    ASSERT_GT(found[1][0], found[0][0]) << "the panorama runs against the sweep";
    const double F = (where[1][0] - where[0][0]) / (found[1][0] - found[0][0]);
    EXPECT_NEAR(F / F0, 1.0, 0.05);
    const double alongOrigin = found[0][0] * F - where[0][0];
    const double acrossOrigin = found[0][1] * F - where[0][1];

    // Covered length against the truth of the sweep.
    const double trueAlong = F * (hi - lo + 2 * halfAlong);
    EXPECT_NEAR(along / trueAlong, 1.0, 0.02) << "panorama " << along << " px, truth " << trueAlong;

    // PSNR against the true rendering at the panorama's scale and origin.
    const std::vector<uint8_t> truth = bexo_example::renderTruthPanorama(
        r.scene, projection, vertical, F, P.w, P.h, vertical ? acrossOrigin : alongOrigin,
        vertical ? alongOrigin : acrossOrigin);
    const int edge = 8;
    double se = 0;
    size_t n = 0;
    for (int y = edge; y < P.h - edge; ++y)
        for (int x = edge; x < P.w - edge; ++x) {
            const double d = double(P.at(x, y)) - truth[size_t(y) * P.w + x];
            se += d * d;
            ++n;
        }
    const double psnr = 10.0 * std::log10(255.0 * 255.0 / (se / n));
    ::testing::Test::RecordProperty("psnr_db", std::to_string(psnr));
    EXPECT_GE(psnr, 30.0) << "scale " << F << " (key frames " << F0 << ")";
    std::printf("%s: %d x %d, scale %.1f (key frames %.1f), covered %.4f of the truth, PSNR %.2f dB\n", name,
                P.w, P.h, F, F0, along / trueAlong, psnr);
}

struct SweepCase {
    const char* name;
    bool vertical;
    bool reverse;
    int rotation;
    Projection projection;
    bool jpeg;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class DemoSweepSlow : public ::testing::TestWithParam<SweepCase> {};

TEST_P(DemoSweepSlow, PanoramaMatchesTheRenderedTruth) {
    const SweepCase& c = GetParam();
    bexo_example::SweepOptions o;
    o.photo = std::string(BEXO_EXAMPLE_PHOTO_DIR) + "/picos_de_europa.jpg";
    o.vertical = c.vertical;
    o.reverse = c.reverse;
    o.rotation = c.rotation;
    o.projection = c.projection;
    o.jpegKeyFrames = c.jpeg;
    o.keyFrames = 4;
    o.quiet = true;
    bexo_example::SweepReport r;
    std::string error;
    ASSERT_TRUE(bexo_example::runSweep(o, &r, &error, nullptr)) << error;
    ASSERT_EQ(r.keyFramesCaptured, 4);
    expectTruth(r, c.vertical, c.projection, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoSweepSlow,
    ::testing::Values(SweepCase{"horizontalRot90RawCylindrical", false, false, 90, Projection::Cylindrical, false},
                      SweepCase{"horizontalRot0JpegSpherical", false, false, 0, Projection::Spherical, true},
                      SweepCase{"reverseRot90JpegCylindrical", false, true, 90, Projection::Cylindrical, true},
                      SweepCase{"verticalRot0RawCylindrical", true, false, 0, Projection::Cylindrical, false},
                      SweepCase{"verticalRot90JpegSpherical", true, false, 90, Projection::Spherical, true},
                      SweepCase{"reverseVerticalRot0RawSpherical", true, true, 0, Projection::Spherical, false}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

// A directory of JPEG viewfinder frames, as `bexo-pano frames` reads it.
TEST(FramesDirectorySlow, PanoramaMatchesTheRenderedTruth) {
    bexo_example::SweepReport r;
    std::string error;
    ASSERT_TRUE(bexo_example::loadJpegPicture(std::string(BEXO_EXAMPLE_PHOTO_DIR) + "/aitzgorri.jpg", &r.picture,
                                              &error))
        << error;
    const double focal = 1507.0, step = 10.0 / focal, sweep = 1.2;
    r.scene.picture = &r.picture;
    r.scene.pixelsPerRadian = 0.98 * r.picture.width / (sweep + 2 * std::atan(960.0 / focal));
    char dir[] = "/tmp/bexo_frames_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::vector<std::string> files;
    std::vector<double> yaws;
    for (int i = 0; i * step <= sweep; ++i) {
        bexo_example::Pose pose;
        pose.yaw = -0.5 * sweep + i * step;
        const bexo_example::Nv21 f = bexo_example::renderFrame(r.scene, 1920, 1080, 0, focal, pose, false, 0, 0);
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
    const bool ok = bexo_example::runFrames(files, Projection::Cylindrical, &r, &error, nullptr);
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
    expectTruth(r, false, Projection::Cylindrical, "frames");
}

}  // namespace
