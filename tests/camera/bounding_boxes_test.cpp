#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "camera/bounding_boxes.h"
#include "support/log_capture.h"

namespace {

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
    const double Kinv[9] = {1 / f, 0, -cx / f, 0, 1 / f, -cy / f, 0, 0, 1};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += R[i * 3 + k] * Kinv[k * 3 + j];
            out[i * 3 + j] = static_cast<float>(s);
        }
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
    ASSERT_TRUE(kamoBoundingBoxesWithCut(reinterpret_cast<const float(*)[9]>(m.data()), n, 640,
                                         480, 500.0f, c.kind, boxes, &kept));
    ASSERT_EQ(kept, c.kept);
    ASSERT_EQ(static_cast<int>(c.boxes.size()), kept + 1);
    for (int i = 0; i <= kept; ++i) {
        EXPECT_EQ(boxes[i].vTop, c.boxes[i].vTop) << i;
        EXPECT_EQ(boxes[i].vBottom, c.boxes[i].vBottom) << i;
        EXPECT_EQ(boxes[i].uLeft, c.boxes[i].uLeft) << i;
        EXPECT_EQ(boxes[i].uRight, c.boxes[i].uRight) << i;
    }
    if (c.logLine) EXPECT_EQ(log.count(c.logLine), 1) << log.dump();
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

TEST(BoundingBoxes, TiltedThirdKeyFrameIsCutVertically) {
    std::vector<float> m(27);
    rkinvOf(500, 320, 240, -0.5, 0, &m[0]);
    rkinvOf(500, 320, 240, 0, 0, &m[9]);
    rkinvOf(500, 320, 240, 0.5, 0.9, &m[18]);
    LogCapture log;
    PanoBoundingBox boxes[101];
    int32_t kept = 0;
    ASSERT_TRUE(kamoBoundingBoxesWithCut(reinterpret_cast<const float(*)[9]>(m.data()), 3, 640,
                                         480, 500.0f, 1, boxes, &kept));
    EXPECT_EQ(kept, 2);
    EXPECT_EQ(log.count("keyframe 2 overlap with previous vertical check fail (not enough), cut here\n"), 1);
}

TEST(BoundingBoxes, NonFiniteCameraIsRefused) {
    float m[18];
    rkinvOf(500, 320, 240, 0, 0, m);
    for (int i = 9; i < 18; ++i) m[i] = std::nanf("");
    PanoBoundingBox boxes[101];
    int32_t kept = 0;
    EXPECT_FALSE(kamoBoundingBoxesWithCut(reinterpret_cast<const float(*)[9]>(m), 2, 640, 480,
                                          500.0f, 1, boxes, &kept));
}

// Dense border projected in double precision: the inner box edges agree with
// the sampled ones within a pixel.
TEST(BoundingBoxes, AgreeWithDenseDoubleProjection) {
    for (int kind : {0, 1}) {
        float m[9];
        rkinvOf(700, 320, 240, 0.3, 0.05, m);
        int32_t box[4];
        ASSERT_TRUE(kamoKeyframeBox(m, 640, 480, 700.0f, kind, box));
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

}  // namespace
