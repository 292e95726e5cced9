#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera/bounding_boxes.h"
#include "camera/stitching_init.h"
#include "compositing/composition.h"
#include "platform/memory.h"
#include "support/device_camera.h"
#include "support/log_capture.h"
#include "support/synthetic_cameras.h"

namespace {

// R * K^-1 (row-major, float) of a camera with rotation R, focal f and
// principal point (cx, cy).
void rkinvFrom(const double R[9], double f, double cx, double cy, float out[9]) {
    const double Kinv[9] = {1 / f, 0, -cx / f, 0, 1 / f, -cy / f, 0, 0, 1};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += R[i * 3 + k] * Kinv[k * 3 + j];
            out[i * 3 + j] = static_cast<float>(s);
        }
}

// R * K^-1 of a camera with focal f and principal point (cx, cy), rotated by
// yaw a about the vertical axis and then by tilt b about the horizontal one.
void rkinvOf(double f, double cx, double cy, double a, double b, float out[9]) {
    const double Ry[9] = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
    const double Rx[9] = {1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b)};
    double R[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            R[i * 3 + j] = 0;
            for (int k = 0; k < 3; ++k) R[i * 3 + j] += Ry[i * 3 + k] * Rx[k * 3 + j];
        }
    rkinvFrom(R, f, cx, cy, out);
}

struct Box {
    float vTop, vBottom, uLeft, uRight;
};

struct BoxCase {
    const char* name;
    std::vector<double> yaw;
    std::vector<double> tilt;
    int kind;
    int kept;
    std::vector<Box> boxes;  // kept boxes, then the union
    const char* logLine;
};

class BoundingBoxExamples : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoundingBoxExamples, MatchTheWorkedExamples) {
    const BoxCase& c = GetParam();
    const int n = static_cast<int>(c.yaw.size());
    std::vector<float> m(9 * n);
    for (int i = 0; i < n; ++i)
        rkinvOf(500, 320, 240, c.yaw[i], c.tilt.empty() ? 0 : c.tilt[i], &m[9 * i]);
    LogCapture log;
    PanoBoundingBox boxes[101];
    int32_t kept = -1;
    ASSERT_TRUE(bexo::boundingBoxesWithCut(reinterpret_cast<const float(*)[9]>(m.data()), n, 640,
                                           480, 500.0f, c.kind, boxes, &kept));
    ASSERT_EQ(kept, c.kept);
    ASSERT_EQ(static_cast<int>(c.boxes.size()), kept + 1);
    for (int i = 0; i <= kept; ++i) {
        EXPECT_EQ(boxes[i].vTop, c.boxes[i].vTop) << i;
        EXPECT_EQ(boxes[i].vBottom, c.boxes[i].vBottom) << i;
        EXPECT_EQ(boxes[i].uLeft, c.boxes[i].uLeft) << i;
        EXPECT_EQ(boxes[i].uRight, c.boxes[i].uRight) << i;
    }
    if (c.logLine) {
        EXPECT_EQ(log.count(c.logLine), 1) << log.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Worked, BoundingBoxExamples,
    ::testing::Values(
        BoxCase{"cylindrical", {-0.5, 0, 0.5}, {}, 1, 3,
                {{-202, 201, -534, 33}, {-202, 201, -284, 283}, {-202, 201, -34, 533},
                 {-202, 201, -534, 533}}, nullptr},
        BoxCase{"spherical", {-0.5, 0, 0.5}, {}, 0, 3,
                {{593, 976, -534, 33}, {593, 976, -284, 283}, {593, 976, -34, 533},
                 {593, 976, -534, 533}}, nullptr},
        BoxCase{"horizontal_cut", {-0.5, 0, 1.2}, {}, 1, 2,
                {{-202, 201, -534, 33}, {-202, 201, -284, 283}, {-202, 201, -534, 283}},
                "keyframe 2 overlap with previous horizontal check fail, cut here\n"},
        BoxCase{"seam", {2.4, 2.8, 3.2, 3.6}, {}, 1, 4,
                {{-202, 201, 915, 1483}, {-202, 201, -2025, -1457}, {-202, 201, -1825, -1257},
                 {-202, 201, -1625, -1057}, {-202, 201, -2025, 1483}}, nullptr},
        BoxCase{"narrow_cut_sets_width", {-0.5, 0}, {0, 0.5}, 1, 1,
                {{-202, 201, -534, -10}, {-202, 201, -534, 33}},
                "keyframe 1 overlap with previous vertical check fail (not enough), cut here\n"}),
    [](const ::testing::TestParamInfo<BoxCase>& info) { return info.param.name; });

// Inner box of one key frame in double precision, the same border samples.
std::array<int, 4> referenceBox(const float m[9], int W, int H, double s, int kind) {
    auto uv = [&](double x, double y, double* u, double* v) {
        const double r0 = m[0] * x + m[1] * y + m[2], r1 = m[3] * x + m[4] * y + m[5],
                     r2 = m[6] * x + m[7] * y + m[8];
        *u = std::atan2(r0, r2) * s;
        *v = kind == 0 ? (M_PI - std::acos(r1 / std::sqrt(r0 * r0 + r1 * r1 + r2 * r2))) * s
                       : s * r1 / std::sqrt(r0 * r0 + r2 * r2);
    };
    double top = -1e30, bottom = 1e30, left = -1e30, right = 1e30, u, v;
    for (int x = 0; x < W; x += 4) {
        uv(x, 0, &u, &v);
        top = std::max(top, v);
        uv(x, H - 1, &u, &v);
        bottom = std::min(bottom, v);
    }
    for (int y = 0; y < H; y += 4) {
        uv(0, y, &u, &v);
        left = std::max(left, u);
        uv(W - 1, y, &u, &v);
        right = std::min(right, u);
    }
    return {static_cast<int>(top), static_cast<int>(bottom), static_cast<int>(left),
            static_cast<int>(right)};
}

// The tilted third key frame is cut, and its box still counts in the width
// of the two kept ones. Tilted by +0.9 its box lies above, by -0.9 entirely
// below its predecessor's (with a proper height): "(not enough)" both times.
TEST(BoundingBoxes, TiltedThirdKeyFrameIsCutVertically) {
    for (double tilt : {0.9, -0.9}) {
        std::vector<float> m(27);
        rkinvOf(500, 320, 240, -0.5, 0, &m[0]);
        rkinvOf(500, 320, 240, 0, 0, &m[9]);
        rkinvOf(500, 320, 240, 0.5, tilt, &m[18]);
        const std::array<int, 4> tilted = referenceBox(&m[18], 640, 480, 500.0, 1);
        const int minW = std::min(567, std::abs(tilted[3] - tilted[2]));
        ASSERT_GT(tilted[1], tilted[0]);
        if (tilt < 0) {
            ASSERT_GE(tilted[0], 201);
        }
        LogCapture log;
        PanoBoundingBox boxes[101];
        int32_t kept = 0;
        ASSERT_TRUE(bexo::boundingBoxesWithCut(reinterpret_cast<const float(*)[9]>(m.data()), 3,
                                               640, 480, 500.0f, 1, boxes, &kept));
        EXPECT_EQ(kept, 2);
        EXPECT_EQ(log.count("keyframe 2 overlap with previous vertical check fail (not enough), cut here\n"),
                  1) << tilt;
        EXPECT_EQ(log.count("(no overlap)"), 0);
        const float expected[3][4] = {{-202, 201, -534, -534.0f + minW},
                                      {-202, 201, -284, -284.0f + minW},
                                      {-202, 201, -534, 283}};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(boxes[i].vTop, expected[i][0]) << i << " " << tilt;
            EXPECT_EQ(boxes[i].vBottom, expected[i][1]) << i << " " << tilt;
            EXPECT_EQ(boxes[i].uLeft, expected[i][2]) << i << " " << tilt;
            EXPECT_EQ(boxes[i].uRight, expected[i][3]) << i << " " << tilt;
        }
    }
}

// Turned upside down, the second key frame's bottom edge lies above its top
// edge while its top is below the first key frame's bottom.
TEST(BoundingBoxes, UpsideDownKeyFrameHasNoOverlap) {
    std::vector<float> m(18);
    rkinvOf(500, 320, 240, -0.5, 0, &m[0]);
    // Rz(pi) * K^-1: x and y of the ray change sign.
    const float flipped[9] = {-1 / 500.0f, 0, 320 / 500.0f, 0, -1 / 500.0f, 240 / 500.0f, 0, 0, 1};
    for (int k = 0; k < 9; ++k) m[9 + k] = flipped[k];
    const std::array<int, 4> b = referenceBox(&m[9], 640, 480, 500.0, 1);
    ASSERT_GE(b[0], 201);
    ASSERT_LE(b[1], b[0]);
    LogCapture log;
    PanoBoundingBox boxes[101];
    int32_t kept = 0;
    ASSERT_TRUE(bexo::boundingBoxesWithCut(reinterpret_cast<const float(*)[9]>(m.data()), 2, 640,
                                           480, 500.0f, 1, boxes, &kept));
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(log.count("keyframe 1 overlap with previous vertical check fail (no overlap), cut here\n"), 1)
        << log.dump();
    EXPECT_EQ(log.count("(not enough)"), 0);
    // Its folded width (2P - |uR - uL| after the seam move) is wider than 567.
    EXPECT_EQ(boxes[0].uRight, 33.0f);
    EXPECT_EQ(boxes[1].vTop, -202.0f);
    EXPECT_EQ(boxes[1].vBottom, 201.0f);
    EXPECT_EQ(boxes[1].uLeft, -534.0f);
    EXPECT_EQ(boxes[1].uRight, 33.0f);
}

// A key frame that does not move right of its predecessor is cut with the
// two diagnostic lines.
TEST(BoundingBoxes, KeyFrameThatDoesNotMoveRightIsCut) {
    std::vector<float> m(18);
    rkinvOf(500, 320, 240, 0, 0, &m[0]);
    rkinvOf(500, 320, 240, -0.1, 0, &m[9]);
    LogCapture log;
    PanoBoundingBox boxes[101];
    int32_t kept = 0;
    ASSERT_TRUE(bexo::boundingBoxesWithCut(reinterpret_cast<const float(*)[9]>(m.data()), 2, 640,
                                           480, 500.0f, 1, boxes, &kept));
    EXPECT_EQ(kept, 1);
    // uR = trunc(500 (atan(319 / 500) - 0.1)) = 233, uL = trunc(500 (-atan(0.64) - 0.1)) = -334.
    EXPECT_EQ(log.count("before 233 283.00 -334 -284.00 617.00 283.50\n"), 1) << log.dump();
    EXPECT_EQ(log.count("after 233 283.00 -334 -284.00 617.00 283.50\n"), 1);
    EXPECT_EQ(log.count("keyframe 1 overlap with previous horizontal check fail, cut here\n"), 1);
}

// Each neighbour overlaps by more than half, but the band common to all of
// them shrinks by about 120 rows a key frame: the fifth leaves less than one
// 16-row group and the panorama ends before it.
TEST(BoundingBoxes, CommonBandBelowSixteenRowsCutsThere) {
    const int n = 6;
    std::vector<float> m(9 * n);
    for (int i = 0; i < n; ++i) {
        float* k = &m[9 * i];
        const float f = 500;
        const float t[9] = {1 / f, 0, (-320 + 120.0f * i) / f, 0, 1 / f, (-240 + 120.0f * i) / f,
                            0, 0, 1};
        for (int j = 0; j < 9; ++j) k[j] = t[j];
    }
    LogCapture log;
    PanoBoundingBox boxes[101];
    int32_t kept = 0;
    ASSERT_TRUE(bexo::boundingBoxesWithCut(reinterpret_cast<const float(*)[9]>(m.data()), n, 640,
                                           480, 500.0f, 1, boxes, &kept));
    EXPECT_EQ(kept, 4);
    EXPECT_EQ(log.count("keyframe 4 leaves no common band, cut here\n"), 1) << log.dump();
    EXPECT_EQ(log.count("overlap with previous"), 0);
    EXPECT_GE(boxes[4].vBottom - boxes[4].vTop + 1, 16);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(boxes[i].vTop, boxes[4].vTop);
}

// Key frames of 16 rows leave a band of fewer than 16 rows at once: only the
// first key frame is kept.
TEST(BoundingBoxes, KeyFramesTooLowForOneRowGroupKeepOne) {
    std::vector<float> m(18);
    rkinvOf(500, 320, 8, 0, 0, &m[0]);
    rkinvOf(500, 320, 8, 0.2, 0, &m[9]);
    PanoBoundingBox boxes[101];
    int32_t kept = 0;
    ASSERT_TRUE(bexo::boundingBoxesWithCut(reinterpret_cast<const float(*)[9]>(m.data()), 2, 640,
                                           16, 500.0f, 1, boxes, &kept));
    EXPECT_EQ(kept, 1);
}

// A wide key frame, a step of 400 columns, then key frames ever narrower
// (focal lengths 300, 500, 1000). Each pair passes the overlap checks, but
// the third key frame's width of about 310 columns sets every warped key
// frame's, and that no longer reaches across the first step, even after the
// third is cut. The panorama ends after the first key frame instead of
// leaving a gap between the first two.
TEST(BoundingBoxes, StepWiderThanTheFinalWarpedWidthCutsThere) {
    const float focal[3] = {300, 500, 1000};
    const float centre[3] = {-480, -205, -65};  // panorama column of each key frame's centre
    std::vector<float> m(27);
    for (int i = 0; i < 3; ++i) {
        // R = yaw by centre / 500, K with the key frame's own focal length.
        const double a = centre[i] / 500.0;
        rkinvOf(focal[i], 320, 240, a, 0, &m[9 * i]);
    }
    std::array<int, 4> b[3];
    for (int i = 0; i < 3; ++i) b[i] = referenceBox(&m[9 * i], 640, 480, 500.0, 1);
    const int w2 = b[2][3] - b[2][2];
    ASSERT_LE(((w2 + 1) & ~15), b[1][2] - b[0][2]);  // the first step does not fit
    LogCapture log;
    PanoBoundingBox boxes[101];
    int32_t kept = 0;
    ASSERT_TRUE(bexo::boundingBoxesWithCut(reinterpret_cast<const float(*)[9]>(m.data()), 3, 640,
                                           480, 500.0f, 1, boxes, &kept));
    EXPECT_EQ(kept, 1) << log.dump();
    EXPECT_EQ(log.count("keyframe 1 leaves no common band, cut here\n"), 1) << log.dump();
    EXPECT_EQ(boxes[1].uLeft, static_cast<float>(b[0][2]));
    EXPECT_EQ(boxes[1].uRight, static_cast<float>(b[0][3]));
}

TEST(BoundingBoxes, NonFiniteCameraIsRefused) {
    float m[18];
    rkinvOf(500, 320, 240, 0, 0, m);
    for (int i = 9; i < 18; ++i) m[i] = std::nanf("");
    PanoBoundingBox boxes[101];
    int32_t kept = 0;
    EXPECT_FALSE(bexo::boundingBoxesWithCut(reinterpret_cast<const float(*)[9]>(m), 2, 640, 480,
                                            500.0f, 1, boxes, &kept));
}

// Dense border projected in double precision: the inner box edges agree with
// the sampled ones within a pixel.
TEST(BoundingBoxes, AgreeWithDenseDoubleProjection) {
    for (int kind : {0, 1}) {
        float m[9];
        rkinvOf(700, 320, 240, 0.3, 0.05, m);
        int32_t box[4];
        ASSERT_TRUE(bexo::keyframeBox(m, 640, 480, 700.0f, kind, box));
        double top = -1e30, bottom = 1e30, left = -1e30, right = 1e30;
        auto uv = [&](double x, double y, double* u, double* v) {
            double r0 = m[0] * x + m[1] * y + m[2], r1 = m[3] * x + m[4] * y + m[5],
                   r2 = m[6] * x + m[7] * y + m[8];
            *u = std::atan2(r0, r2) * 700.0;
            *v = kind == 0 ? (M_PI - std::acos(r1 / std::sqrt(r0 * r0 + r1 * r1 + r2 * r2))) * 700.0
                           : 700.0 * r1 / std::sqrt(r0 * r0 + r2 * r2);
        };
        for (int x = 0; x < 640; ++x) {
            double u, v;
            uv(x, 0, &u, &v);
            top = std::max(top, v);
            uv(x, 479, &u, &v);
            bottom = std::min(bottom, v);
        }
        for (int y = 0; y < 480; ++y) {
            double u, v;
            uv(0, y, &u, &v);
            left = std::max(left, u);
            uv(639, y, &u, &v);
            right = std::min(right, u);
        }
        EXPECT_NEAR(box[0], top, 1.0) << kind;
        EXPECT_NEAR(box[1], bottom, 1.0) << kind;
        EXPECT_NEAR(box[2], left, 1.0) << kind;
        EXPECT_NEAR(box[3], right, 1.0) << kind;
    }
}

// Key frames of the phone: the long side spans 65 degrees. Upright portrait
// sizes stand for portrait sweeps and for landscape frames turned for a
// vertical sweep; the panorama always pans along the upright width.
struct DeviceFrame {
    int width, height;
};
const DeviceFrame kDeviceFrames[] = {{1920, 1080}, {2000, 1500}, {1280, 720}, {1632, 1224},
                                     {1080, 1920}, {1500, 2000}, {720, 1280}};

double deviceFocal(const DeviceFrame& d) {
    return ::deviceFocal(d.width, d.height);
}

// The same with the principal point at the frame centre.
void rkinvOfRotation(const Mat3d& R, double f, int W, int H, float out[9]) {
    rkinvFrom(R.data(), f, 0.5 * W, 0.5 * H, out);
}

// A sweep the way the tracker spaces it: the content at the centre moves by
// spacing x width between key frames, each step off by up to `jitter` of
// it, with a slight pitch and roll wobble of a hand-held phone.
std::vector<float> sweepCameras(const DeviceFrame& d, int count, double spacing, double jitter,
                                uint32_t seed, double yaw0 = 0) {
    const double f = deviceFocal(d);
    uint32_t state = seed * 2654435761u + 1;
    auto uniform = [&]() {  // in [-1, 1]
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    };
    std::vector<float> m(9 * count);
    double yaw = yaw0;
    for (int i = 0; i < count; ++i) {
        if (i > 0) yaw += std::atan(spacing * (1 + jitter * uniform()) * d.width / f);
        const double wobble = 0.5 * M_PI / 180.0;
        const Mat3d R = mul3(rotY(yaw), mul3(rotX(wobble * uniform()), rotZ(wobble * uniform())));
        rkinvOfRotation(R, f, d.width, d.height, &m[9 * i]);
    }
    return m;
}

int linesStartingWith(const LogCapture& log, const std::string& prefix) {
    int n = 0;
    for (const LogLine& l : log.lines()) n += l.text.compare(0, prefix.size(), prefix) == 0;
    return n;
}

struct CutResult {
    int32_t kept = -1;
    bool layoutValid = false;
    std::vector<int32_t> offsets;  // of the kept key frames
};

// Boxes, the strip layout from them and the composition's own check of it.
CutResult boxesAndLayout(const std::vector<float>& m, const DeviceFrame& d, float scale, int kind) {
    const int n = static_cast<int>(m.size() / 9);
    PanoStitchingState* st = bexo::heapNew<PanoStitchingState>();
    CutResult r;
    if (!st) return r;
    st->projectionScale = scale;
    EXPECT_TRUE(bexo::boundingBoxesWithCut(reinterpret_cast<const float(*)[9]>(m.data()), n,
                                           d.width, d.height, scale, kind, st->boundingBoxes,
                                           &r.kept));
    if (r.kept >= 2) {
        int panoLeft = 0, panoH = 0, warpW = 0, warpH = 0;
        bexo::originAndHeight(st->boundingBoxes, r.kept, &panoLeft, &panoH);
        computePanoramaStripLayout(st, &warpW, &warpH, r.kept, st->panoImageOffsets, panoLeft,
                                   st->boundingBoxes);
        r.layoutValid =
            bexo::compositionLayoutValid(r.kept, st->panoImageOffsets, warpW, warpH, panoH);
        r.offsets.assign(st->panoImageOffsets, st->panoImageOffsets + r.kept);
    }
    bexo::heapDelete(st);
    return r;
}

// Every key frame of a sweep at the tracker's spacing, or well inside it,
// enters the panorama, and the layout is one the composition accepts; at
// either projection, from every device frame, across the +-pi seam too.
TEST(OverlapCut, KeepsSweepsAtTheTrackersSpacing) {
    for (const DeviceFrame& d : kDeviceFrames)
        for (int kind : {0, 1})
            for (double spacing : {0.15, 0.25, 0.375, 0.5, 0.55})
                for (uint32_t seed : {1u, 2u, 3u}) {
                    const double yaw0 = seed == 3 ? 2.6 : 0.0;
                    const std::vector<float> m = sweepCameras(d, 6, spacing, 0.1, seed, yaw0);
                    LogCapture log;
                    const CutResult r =
                        boxesAndLayout(m, d, static_cast<float>(deviceFocal(d)), kind);
                    EXPECT_EQ(r.kept, 6) << d.width << "x" << d.height << " kind " << kind
                                         << " spacing " << spacing << " seed " << seed << "\n"
                                         << log.dump();
                    EXPECT_TRUE(r.layoutValid) << d.width << "x" << d.height << " " << spacing;
                }
}

// Pairs far apart (70 to 95 % of a side, as far as the registration
// reaches) still share far more than the seam's five columns: every key
// frame is kept, the composition accepts the layout, and each step is the
// true turn between the key frames at the panorama's scale.
TEST(OverlapCut, KeepsPairsFarApartThatTheCompositionCanJoin) {
    for (const DeviceFrame& d : kDeviceFrames)
        for (int kind : {0, 1})
            for (double spacing : {0.7, 0.75, 0.8, 0.85, 0.9, 0.95}) {
                // Key frames 0 and 1 half a side apart, key frame 2 far.
                std::vector<float> cams(27);
                const double f = deviceFocal(d);
                const double step1 = std::atan(0.5 * d.width / f);
                const double step2 = std::atan(spacing * d.width / f);
                const double yaws[3] = {0, step1, step1 + step2};
                for (int i = 0; i < 3; ++i)
                    rkinvOfRotation(rotY(yaws[i]), f, d.width, d.height, &cams[9 * i]);
                LogCapture log;
                const CutResult r = boxesAndLayout(cams, d, static_cast<float>(f), kind);
                const std::string what = std::to_string(d.width) + "x" + std::to_string(d.height) +
                                         " kind " + std::to_string(kind) + " spacing " +
                                         std::to_string(spacing);
                ASSERT_EQ(r.kept, 3) << what << "\n" << log.dump();
                EXPECT_TRUE(r.layoutValid) << what;
                EXPECT_NEAR(r.offsets[1], f * step1, 1.5) << what;
                EXPECT_NEAR(r.offsets[2] - r.offsets[1], f * step2, 1.5) << what;
            }
}

// A key frame that does not move on past its predecessor (back by a little,
// or turned by more than its own width, sharing nothing) is cut there with the
// horizontal check's lines.
TEST(OverlapCut, CutsKeyFramesThatDoNotMoveOnOrShareNothing) {
    for (const DeviceFrame& d : kDeviceFrames)
        for (double share : {-0.02, 1.05}) {
            // The second step in shares of the key frame's whole turn.
            std::vector<float> cams(27);
            const double f = deviceFocal(d);
            const double step1 = std::atan(0.5 * d.width / f);
            const double spacing = share * 2.0 * std::atan(0.5 * d.width / f);
            const double yaws[3] = {0, step1, step1 + spacing};
            for (int i = 0; i < 3; ++i) rkinvOfRotation(rotY(yaws[i]), f, d.width, d.height, &cams[9 * i]);
            LogCapture log;
            const CutResult r = boxesAndLayout(cams, d, static_cast<float>(f), 1);
            EXPECT_EQ(r.kept, 2) << d.width << "x" << d.height << " " << spacing << "\n" << log.dump();
            EXPECT_EQ(log.count("keyframe 2 overlap with previous horizontal check fail, cut here\n"), 1)
                << d.width << "x" << d.height << " " << spacing;
            EXPECT_EQ(linesStartingWith(log, "before "), 1);
            EXPECT_EQ(linesStartingWith(log, "after "), 1);
        }
}

// A step that fits the warped width but leaves fewer than five columns in
// common (the seam's least) is cut there with a message, rather than handed
// to a composition that refuses it. A wide key frame (focal 300) is followed
// by a narrower one (focal 560) that sets the warped width. Also across the
// +-pi seam, where the strip layout adds its own turn width (at scale 500,
// 3141 columns: one more than the boxes' 2P), so the step it places is one
// column longer than the boxes'.
TEST(OverlapCut, StepWithinFiveColumnsOfTheWarpedWidthIsCut) {
    const DeviceFrame d{640, 480};
    const int P = 1570, turn = 3141;  // trunc(500 pi), trunc(500 2pi)
    for (double yaw0 : {0.0, 2.1})
        for (int gap = 0; gap <= 6; ++gap) {
            // Find the yaw of the second key frame whose step, as the strip
            // layout places it, leaves `gap` columns to the warped width.
            std::vector<float> m(18);
            rkinvOf(300, 320, 240, yaw0, 0, &m[0]);
            const std::array<int, 4> b0 = referenceBox(&m[0], 640, 480, 500.0, 1);
            bool found = false;
            int step = 0, warpW = 0;
            for (int c = 0; c < 600 && !found; ++c) {
                rkinvOf(560, 320, 240, yaw0 + c / 500.0, 0, &m[9]);
                std::array<int, 4> b1 = referenceBox(&m[9], 640, 480, 500.0, 1);
                if (b1[2] > b1[3]) b1[2] -= 2 * P;  // straddles the seam
                const int minW = std::min(b0[3] - b0[2], b1[3] - b1[2]);
                warpW = (minW + 1) & ~15;
                step = b1[2] - b0[2];
                if (step < 0) step += turn;
                found = warpW - step == gap;
            }
            ASSERT_TRUE(found) << gap << " " << yaw0;
            LogCapture log;
            const CutResult r = boxesAndLayout(m, d, 500.0f, 1);
            if (gap < 5) {
                EXPECT_EQ(r.kept, 1) << gap << " step " << step << " warpW " << warpW << " yaw "
                                     << yaw0;
                EXPECT_EQ(log.count("keyframe 1 leaves no common band, cut here\n"), 1)
                    << log.dump();
            } else {
                EXPECT_EQ(r.kept, 2) << gap << " yaw " << yaw0 << "\n" << log.dump();
                EXPECT_TRUE(r.layoutValid) << gap << " yaw " << yaw0;
            }
        }
}

}  // namespace
