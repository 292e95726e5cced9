// Rendered sweeps of the phone's key-frame sizes through the handle layer,
// each geometric stage against the renderer's truth: the pair homographies
// and matches the registration leaves, the adjusted focal, the cameras'
// relative rotations, their levelling, and the strip layout. Errors are in
// key-frame pixels, so that one figure holds at every size.
//
// Measured (7 key frames, pure yaw / with a hand's pitch and roll of 0.02):
// homography transfer median 0.04 (720x1280) to 0.17 px (2000x1500), at
// most 1.3 px; matches 0.3 px (whole pixels); focal within 0.08 % of the
// truth and equal to the double-precision optimum of the same matches;
// relative rotations within 0.7 px, most of it the yaw that the focal's
// error brings (0.05 % of 0.55 rad); levelling within 0.65 px (3.2 px with
// the hand's roll, within 0.7 px of what the plane of the true cameras' x
// axes gives; five draws of the noise). Key-frame pixels on the panorama against the level truth, its
// offset and scale fitted: median 0.05 to 0.09 px, p95 at most 0.2 px; with
// the hand's roll median 0.8 to 2.0 px, p95 up to 2.7 px, all of it the
// panorama's tilt: after the one rotation of the whole panorama that fits
// the truth best, p95 at most 0.4 px.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <Eigen/Dense>

#include "camera/camera_params.h"
#include "camera/keyframe_bundle.h"
#include "camera/stitching_init.h"
#include "common/keyframe_store.h"
#include "common/stitching_state.h"
#include "engine/handle_layer.h"
#include "engine/panorama_result.h"
#include "engine/registration_thread.h"
#include "support/device_camera.h"
#include "support/sample_median.h"
#include "support/prepared_panorama.h"
#include "support/ray_bundle_reference.h"
#include "support/scene_renderer.h"
#include "support/synthetic_cameras.h"

namespace {

struct StageCase {
    const char* name;
    int width, height;  // upright key frame
    bool reverse;
    int projectionKind;  // 1 cylindrical, 0 spherical
    double wobble = 0;   // the hand's pitch and roll, up to this much either way (radians)
};

// What each stage is off by, in key-frame pixels (the focal: relative).
struct StageErrors {
    int kept = 0;
    double homographyMedian = 0, homographyMax = 0;  // transfer of overlap points
    double matchMedian = 0, matchBiasX = 0, matchBiasY = 0;
    double focalRatio = 0;        // adjusted over true, minus 1
    double referenceFocalRatio = 0;  // the double-precision optimum of the same matches
    double matchRotationMax = 0;  // the rotation the matches alone give (double precision, true focal)
    double rotationMax = 0;       // neighbours' relative rotation, times the focal
    double yawMax = 0, tiltMax = 0, rollMax = 0;  // its parts
    double levelMax = 0;          // a camera's true up against the panorama's, times the focal
    // The same for the up that the plane of the true cameras' x axes gives:
    // what levelling from the cameras alone can know.
    double referenceLevel = 0;
    double layoutMax = 0;         // strip offset against the focal times the true yaw step (yaw alone)
    // Where the cameras put key-frame pixels on the panorama against where the
    // level truth at the same scale puts them, the common offset removed:
    // as they are, and after the one rotation of the whole panorama that
    // fits the truth best.
    double placeMedian = 0, placeP95 = 0, placeRotatedP95 = 0;
};

// Frame position of b showing what frame position (x, y) of a shows.
void trueTransfer(const DeviceCamera& d, const CameraPose& a, const CameraPose& b, double x, double y,
                  double* xb, double* yb) {
    if (!deviceTransfer(d, a, b, x, y, xb, yb)) *xb = *yb = 1e9;
}

Mat3d cameraRotation(const PanoCameraParams& c) {
    Mat3d m{};
    for (int i = 0; i < 9; ++i) m[i] = c.R.data[i];
    return m;
}

// Camera to world of a pose (the renderer's R maps world to camera).
Mat3d poseToWorld(const CameraPose& p) {
    double R[9];
    poseMatrix(p, R);
    Mat3d m{};
    for (int i = 0; i < 9; ++i) m[i] = R[i];
    return transpose3(m);
}

// Rotation vector of a rotation matrix. The angle comes from the skew part
// and the trace together: the trace alone, rounded to a float's precision,
// is off by sqrt(2 ulp), half a pixel at these focals, near no turn.
void rotationVector(const Mat3d& R, double v[3]) {
    const double sx = R[7] - R[5], sy = R[2] - R[6], sz = R[3] - R[1];
    const double s = 0.5 * std::sqrt(sx * sx + sy * sy + sz * sz);
    const double t = std::atan2(s, 0.5 * (R[0] + R[4] + R[8] - 1));
    const double k = s < 1e-300 ? 0.5 : t / (2 * s);
    v[0] = k * sx;
    v[1] = k * sy;
    v[2] = k * sz;
}

StageErrors measureStages(const StageCase& c) {
    StageErrors e;
    const DeviceCamera d = deviceCamera(c.width, c.height);
    const double f = d.camera.focal;
    const int count = 7;
    // The tracker asks for a key frame each half viewfinder: half the side
    // of a landscape key frame, 37.5 % of a 4:3 one held portrait; off by
    // up to a tenth.
    const double share = c.height > c.width ? 0.375 : 0.5;
    const double step = std::atan(share * c.width / f);
    const double sense = c.reverse ? -1 : 1;
    std::vector<CameraPose> poses;
    double yaw = -sense * step * (count - 1) * 0.5;
    for (int k = 0; k < count; ++k) {
        if (k > 0) yaw += sense * step * (1.0 + 0.1 * std::sin(2.7 * k));
        CameraPose p;
        p.yaw = yaw;
        p.pitch = c.wobble * std::sin(1.9 * k + 0.4);
        p.roll = c.wobble * std::cos(3.1 * k + 1.1);
        poses.push_back(p);
    }
    bexo::regThreadSetExitDelayForTesting(0);
    PanoStitchingState* state = bexoPanoStitchingInit(c.width, c.height, c.projectionKind, 0.0f, 0.0f);
    EXPECT_NE(state, nullptr);
    if (!state) return e;
    double X = 0, Y = 0;
    for (int k = 0; k < count; ++k) {
        if (k > 0) {
            double R[9];
            poseMatrix(poses[k - 1], R);
            const double axis[3] = {R[6], R[7], R[8]};
            double x = 0, y = 0;
            projectDirection(d.camera, d.layout, poses[k], axis, &x, &y);
            X += x - (c.width - 1) * 0.5;
            Y += y - (c.height - 1) * 0.5;
        }
        FrameEffects fx;
        fx.seed = uint32_t(k + 1);
        fx.noiseSigma = 1.0;
        const std::vector<uint8_t> jpeg =
            encodeKeyFrameJpeg(renderRotating(testPhoto("picos_de_europa.jpg"), d.scene, d.layout, d.camera, poses[k], fx));
        EXPECT_EQ(bexoPanoStitchingFeedKeyframeJPEG(state, jpeg.data(), uint32_t(jpeg.size()), 0, 0,
                                                    int32_t(std::lround(X)), int32_t(std::lround(Y)), k == 0 ? -1 : 0),
                  0)
            << k;
    }
    // What result making does up to the composition.
    regThreadPostFinish(state->regThread);
    regThreadStop(state->regThread);
    if (state->directionState == 1) reverseKeyFrameOrder(state, state->numSrcImages);
    state->numSrcImages = state->goodKeyFrameNo;
    const int r = kamoPanoramaStitchingInit(state, state->imageRegister, &state->numSrcImages, &state->panoLeft,
                                            &state->panoH, &state->warpW, &state->warpH);
    EXPECT_EQ(r, 0);
    e.kept = state->numSrcImages;
    // Panorama order runs with the yaw.
    std::vector<CameraPose> order = poses;
    std::sort(order.begin(), order.end(), [](const CameraPose& a, const CameraPose& b) { return a.yaw < b.yaw; });
    const int n = r == 0 ? state->numSrcImages : 0;
    // Pairs: homography j carries frame positions of panorama key frame j
    // to those of j + 1; match j's first points lie in j, its second in j + 1.
    std::vector<double> transfer, matchErr;
    double bx = 0, by = 0;
    for (int j = 0; j + 1 < n; ++j) {
        const float* H = state->pairHomography[j];
        for (int gy = 0; gy < 8; ++gy)
            for (int gx = 0; gx < 8; ++gx) {
                const double x = (gx + 0.5) * c.width / 8, y = (gy + 0.5) * c.height / 8;
                double tx, ty;
                trueTransfer(d, order[j], order[j + 1], x, y, &tx, &ty);
                if (tx < 0 || tx > c.width - 1 || ty < 0 || ty > c.height - 1) continue;  // outside the overlap
                const double z = H[6] * x + H[7] * y + H[8];
                transfer.push_back(std::hypot((H[0] * x + H[1] * y + H[2]) / z - tx,
                                              (H[3] * x + H[4] * y + H[5]) / z - ty));
            }
        const int m = std::min<int>(int(state->pairMatchCount[j]), bexo::kMaxPairMatches);
        {
            // Kabsch on the matches' rays: what the matches say of the pair.
            Eigen::Matrix3d C = Eigen::Matrix3d::Zero();
            const double cx = (c.width - 1) * 0.5, cy = (c.height - 1) * 0.5;
            for (int q = 0; q < m; ++q) {
                Eigen::Vector3d a((state->pairMatches[j][0][q][0] - cx) / f, (state->pairMatches[j][0][q][1] - cy) / f, 1);
                Eigen::Vector3d b((state->pairMatches[j][1][q][0] - cx) / f, (state->pairMatches[j][1][q][1] - cy) / f, 1);
                C += a.normalized() * b.normalized().transpose();
            }
            Eigen::JacobiSVD<Eigen::Matrix3d> svd(C, Eigen::ComputeFullU | Eigen::ComputeFullV);
            Eigen::Matrix3d D = Eigen::Matrix3d::Identity();
            D(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
            const Eigen::Matrix3d Rab = svd.matrixU() * D * svd.matrixV().transpose();  // b's rays to a's
            const Mat3d truth = mul3(transpose3(poseToWorld(order[j])), poseToWorld(order[j + 1]));
            Mat3d got{};
            for (int i = 0; i < 9; ++i) got[i] = Rab(i / 3, i % 3);
            e.matchRotationMax = std::max(e.matchRotationMax, rotationAngleBetween(truth, got) * f);
        }
        for (int q = 0; q < m; ++q) {
            double tx, ty;
            trueTransfer(d, order[j], order[j + 1], state->pairMatches[j][0][q][0], state->pairMatches[j][0][q][1], &tx,
                         &ty);
            const double dx = state->pairMatches[j][1][q][0] - tx, dy = state->pairMatches[j][1][q][1] - ty;
            matchErr.push_back(std::hypot(dx, dy));
            bx += dx;
            by += dy;
        }
    }
    if (!transfer.empty()) {
        e.homographyMedian = sampleMedian(transfer);
        e.homographyMax = *std::max_element(transfer.begin(), transfer.end());
    }
    if (!matchErr.empty()) {
        e.matchMedian = sampleMedian(matchErr);
        e.matchBiasX = bx / double(matchErr.size());
        e.matchBiasY = by / double(matchErr.size());
    }
    if (n >= 2) {
        SyntheticPano sp;
        sp.width = c.width;
        sp.height = c.height;
        sp.focal = f;
        sp.cameras = n;
        for (int j = 0; j < n; ++j) sp.R.push_back(poseToWorld(order[j]));
        sp.matchCount.assign(100, 0);
        sp.matches.assign(size_t(100) * 2 * 160 * 2, 0);
        for (int j = 0; j + 1 < n; ++j) {
            sp.matchCount[j] = state->pairMatchCount[j];
            std::memcpy(&sp.matches[size_t(j) * 2 * 160 * 2], state->pairMatches[j], sizeof state->pairMatches[0]);
        }
        e.referenceFocalRatio = solveRayBundleReference(sp).focal / f - 1;
    }
    if (n >= 2) {
        Eigen::Matrix3d S = Eigen::Matrix3d::Zero();
        for (int j = 0; j < n; ++j) {
            const Mat3d T = poseToWorld(order[j]);
            const Eigen::Vector3d x(T[0], T[3], T[6]);
            S += x * x.transpose();
        }
        const Eigen::Vector3d up = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(S).eigenvectors().col(0);
        e.referenceLevel = std::acos(std::min(1.0, std::fabs(up[1]))) * f;
    }
    if (n >= 2 && state->cameras.size >= n) {
        const double scale = state->projectionScale;
        e.focalRatio = scale / f - 1;
        for (int j = 0; j < n; ++j) {
            const Mat3d Rj = cameraRotation(state->cameras.data[j]);
            // The panorama's up is its y axis; the world's up in the camera is
            // the pose's second column. The angle from all three parts: the
            // y part alone is a cosine near 1, whose float rounding of the
            // rotation gives up to a pixel where there is none.
            double P[9];
            poseMatrix(order[j], P);
            double u[3];
            for (int i = 0; i < 3; ++i) u[i] = Rj[3 * i] * P[1] + Rj[3 * i + 1] * P[4] + Rj[3 * i + 2] * P[7];
            const double up = std::atan2(std::hypot(u[0], u[2]), std::fabs(u[1]));
            e.levelMax = std::max(e.levelMax, up * f);
            if (j == 0) continue;
            const Mat3d Ri = cameraRotation(state->cameras.data[j - 1]);
            const Mat3d got = mul3(transpose3(Ri), Rj);
            const Mat3d truth = mul3(transpose3(poseToWorld(order[j - 1])), poseToWorld(order[j]));
            double v[3];
            rotationVector(mul3(transpose3(truth), got), v);
            e.tiltMax = std::max(e.tiltMax, std::fabs(v[0]) * f);
            e.yawMax = std::max(e.yawMax, std::fabs(v[1]) * f);
            e.rollMax = std::max(e.rollMax, std::fabs(v[2]) * f);
            e.rotationMax = std::max(e.rotationMax, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) * f);
            const double offset = state->panoImageOffsets[j] - state->panoImageOffsets[0];
            e.layoutMax = std::max(e.layoutMax, std::fabs(offset - scale * (order[j].yaw - order[0].yaw)));
        }
    }
    if (n >= 2 && state->cameras.size >= n) {
        const double scale = state->projectionScale;
        struct Sample {
            Eigen::Vector3d got, truth;
        };
        std::vector<Sample> samples;
        for (int j = 0; j < n; ++j) {
            const PanoCameraParams& cam = state->cameras.data[j];
            const Mat3d Rj = cameraRotation(cam);
            const Mat3d Tj = poseToWorld(order[j]);
            const double cx = (c.width - 1) * 0.5, cy = (c.height - 1) * 0.5;
            for (int gy = 0; gy < 8; ++gy)
                for (int gx = 0; gx < 8; ++gx) {
                    const double x = (gx + 0.5) * c.width / 8, y = (gy + 0.5) * c.height / 8;
                    const double a[3] = {(x - cam.ppx) / cam.focal, (y - cam.ppy) / (cam.focal * cam.aspect), 1.0};
                    const double t[3] = {(x - cx) / f, (y - cy) / f, 1.0};
                    Sample q;
                    for (int i = 0; i < 3; ++i) {
                        q.got[i] = Rj[3 * i] * a[0] + Rj[3 * i + 1] * a[1] + Rj[3 * i + 2] * a[2];
                        q.truth[i] = Tj[3 * i] * t[0] + Tj[3 * i + 1] * t[1] + Tj[3 * i + 2] * t[2];
                    }
                    samples.push_back(q);
                }
        }
        auto uv = [&](const Eigen::Vector3d& w, double* u, double* v) {
            *u = std::atan2(w[0], w[2]) * scale;
            *v = c.projectionKind == 1 ? scale * w[1] / std::hypot(w[0], w[2])
                                       : scale * std::atan2(w[1], std::hypot(w[0], w[2]));
        };
        // The truth placed as the acceptance measure places it: its offset
        // and its scale free (least squares), then the remaining distances.
        auto spread = [&](const Eigen::Matrix3d& G, double* med, double* p95) {
            std::vector<double> du, dv, tu, tv, d;
            for (const Sample& q : samples) {
                double ug, vg, ut, vt;
                uv(q.got, &ug, &vg);
                uv(G * q.truth, &ut, &vt);
                du.push_back(ug - ut);
                dv.push_back(vg - vt);
                tu.push_back(ut);
                tv.push_back(vt);
            }
            const double m = double(du.size());
            double mu = 0, mv = 0, mtu = 0, mtv = 0;
            for (size_t i = 0; i < du.size(); ++i) mu += du[i], mv += dv[i], mtu += tu[i], mtv += tv[i];
            mu /= m, mv /= m, mtu /= m, mtv /= m;
            double num = 0, den = 0;
            for (size_t i = 0; i < du.size(); ++i) {
                num += (du[i] - mu) * (tu[i] - mtu) + (dv[i] - mv) * (tv[i] - mtv);
                den += (tu[i] - mtu) * (tu[i] - mtu) + (tv[i] - mtv) * (tv[i] - mtv);
            }
            const double stretch = den > 0 ? num / den : 0.0;
            for (size_t i = 0; i < du.size(); ++i)
                d.push_back(std::hypot(du[i] - mu - stretch * (tu[i] - mtu), dv[i] - mv - stretch * (tv[i] - mtv)));
            std::sort(d.begin(), d.end());
            *med = d[d.size() / 2];
            if (p95) *p95 = d[size_t(std::ceil(0.95 * d.size())) - 1];
        };
        // The truth's world has no yaw origin: the panorama's yaw is free, its up is not.
        Eigen::Matrix3d C = Eigen::Matrix3d::Zero();
        for (const Sample& q : samples) C += q.got.normalized() * q.truth.normalized().transpose();
        Eigen::JacobiSVD<Eigen::Matrix3d> svd(C, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3d D = Eigen::Matrix3d::Identity();
        D(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
        const Eigen::Matrix3d best = svd.matrixU() * D * svd.matrixV().transpose();
        // The yaw alone of the best rotation: the panorama as the truth levels it.
        const double yaw = std::atan2(best(0, 2), best(2, 2));
        const Eigen::Matrix3d level = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()).toRotationMatrix();
        spread(level, &e.placeMedian, &e.placeP95);
        double unused = 0;
        spread(best, &unused, &e.placeRotatedP95);
    }
    bexoPanoStitchingRelease(state);
    bexo::regThreadSetExitDelayForTesting(1000000);
    return e;
}

class GeometryStages : public ::testing::TestWithParam<StageCase> {};

TEST_P(GeometryStages, EachStageMatchesTheRenderedCameras) {
    const StageCase& c = GetParam();
    const StageErrors e = measureStages(c);
    std::printf("%-22s kept %d | homography median %.2f max %.2f | matches median %.2f bias %.2f %.2f | focal %+.4f (reference %+.4f) | "
                "pair rotation %.2f | rotation %.2f (yaw %.2f tilt %.2f roll %.2f) | level %.2f (reference %.2f) | layout %.2f | "
                "placement median %.2f p95 %.2f (rotated %.2f) px\n",
                c.name, e.kept, e.homographyMedian, e.homographyMax, e.matchMedian, e.matchBiasX, e.matchBiasY,
                e.focalRatio, e.referenceFocalRatio, e.matchRotationMax, e.rotationMax, e.yawMax, e.tiltMax, e.rollMax, e.levelMax, e.referenceLevel, e.layoutMax,
                e.placeMedian, e.placeP95, e.placeRotatedP95);
    EXPECT_EQ(e.kept, 7);
    EXPECT_LE(e.homographyMedian, 1.0);
    EXPECT_LE(e.homographyMax, 3.0);
    EXPECT_LE(std::fabs(e.focalRatio), 0.002);
    // The adjustment finds the optimum of its matches.
    EXPECT_NEAR(e.focalRatio, e.referenceFocalRatio, 1e-4);
    EXPECT_LE(e.rotationMax, 1.0);
    // Levelling takes the plane of the cameras' x axes for the horizon; a
    // hand's roll of a degree tilts that plane by about a tenth of one.
    EXPECT_LE(e.levelMax, c.wobble > 0 ? 4.0 : 1.0);
    // The panorama's up is the one its cameras allow: a hand's mean roll
    // tilts both alike. What is left is each camera's own error, as large
    // as without the hand's roll.
    EXPECT_LE(std::fabs(e.levelMax - e.referenceLevel), 1.0);
    // Key-frame pixels land where the level truth puts them. A hand's roll
    // leaves the panorama's up to the levelling's guess, so there the
    // whole panorama may turn, but nothing else may move.
    if (c.wobble == 0) {
        EXPECT_LE(e.placeMedian, 0.5);
        EXPECT_LE(e.placeP95, 1.0);
    }
    EXPECT_LE(e.placeRotatedP95, 1.0);
    // With yaw alone every box's left edge lies at the focal times its yaw
    // (less half the field); each offset is truncated to a whole pixel.
    if (c.wobble == 0) {
        EXPECT_LE(e.layoutMax, 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GeometryStages,
    ::testing::Values(StageCase{"k720x1280", 720, 1280, false, 1}, StageCase{"k1920x1080", 1920, 1080, false, 1},
                      StageCase{"k1500x2000_reverse", 1500, 2000, true, 1},
                      StageCase{"k2000x1500_spherical", 2000, 1500, false, 0},
                      StageCase{"k720x1280_wobble", 720, 1280, false, 1, 0.02},
                      StageCase{"k1920x1080_wobble", 1920, 1080, false, 1, 0.02},
                      StageCase{"k1500x2000_reverse_wobble", 1500, 2000, true, 1, 0.02},
                      StageCase{"k2000x1500_spherical_wobble", 2000, 1500, false, 0, 0.02}),
    [](const ::testing::TestParamInfo<StageCase>& info) { return std::string(info.param.name); });

}  // namespace
