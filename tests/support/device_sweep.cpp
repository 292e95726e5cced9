/*
 * Builds the match data of a panning camera without rendering an image. Camera rotations come
 * first; then random pixels of each key frame are projected into the next, disturbed by noise and
 * outliers, rounded and stored, and a homography is fitted to those same pairs. One generator
 * seeded from the plan feeds the draws in sequence, so adding, dropping or reordering a draw
 * changes what follows it.
 */
#include "support/device_sweep.h"

#include <eigen3/Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

// Least-squares homography of point pairs (normalised direct linear
// transform), row-major with h8 = 1.
std::array<float, 9> fitHomography(const std::vector<Eigen::Vector2d>& a,
                                   const std::vector<Eigen::Vector2d>& b) {
    // Moves the centroid to the origin and the mean distance from it to sqrt(2), which keeps the
    // products in A of similar size. The points must not all coincide, as their spread d is a
    // divisor.
    auto normaliser = [](const std::vector<Eigen::Vector2d>& p) {
        Eigen::Vector2d c = Eigen::Vector2d::Zero();
        for (const auto& q : p) c += q;
        c /= static_cast<double>(p.size());
        double d = 0;
        for (const auto& q : p) d += (q - c).norm();
        const double s = std::sqrt(2.0) * static_cast<double>(p.size()) / d;
        Eigen::Matrix3d T;
        T << s, 0, -s * c.x(), 0, s, -s * c.y(), 0, 0, 1;
        return T;
    };
    const Eigen::Matrix3d Ta = normaliser(a), Tb = normaliser(b);
    Eigen::MatrixXd A(2 * a.size(), 9);
    for (size_t i = 0; i < a.size(); ++i) {
        const Eigen::Vector3d p = Ta * Eigen::Vector3d(a[i].x(), a[i].y(), 1);
        const Eigen::Vector3d q = Tb * Eigen::Vector3d(b[i].x(), b[i].y(), 1);
        A.row(2 * i) << p.x(), p.y(), 1, 0, 0, 0, -q.x() * p.x(), -q.x() * p.y(), -q.x();
        A.row(2 * i + 1) << 0, 0, 0, p.x(), p.y(), 1, -q.y() * p.x(), -q.y() * p.y(), -q.y();
    }
    // Singular values come sorted downwards, so column 8 of V is the unit h with the smallest
    // |Ah|. The full V matters with four pairs: A is then 8x9 and a thin V would have no column 8.
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeFullV);
    const Eigen::VectorXd h = svd.matrixV().col(8);
    Eigen::Matrix3d Hn;
    Hn << h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7), h(8);
    // Hn maps normalised a to normalised b, so Ta is applied first and Tb undone last.
    const Eigen::Matrix3d H = Tb.inverse() * Hn * Ta;
    std::array<float, 9> out{};
    for (int i = 0; i < 9; ++i) out[i] = static_cast<float>(H(i / 3, i % 3) / H(2, 2));
    return out;
}

}  // namespace

SyntheticPano makeDeviceSweep(const DeviceSweepPlan& plan) {
    const int W = plan.width, H = plan.height;
    const double f = deviceFocal(W, H);
    const double cx = W * 0.5, cy = H * 0.5;
    std::mt19937 rng(plan.seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::normal_distribution<double> noise(0.0, plan.noisePx);

    // Key frame i sits where the tracker asked for it: one spacing further
    // along the panning axis, off by up to `jitter` of the spacing both
    // along and across it, with a slight roll of the hand.
    const double stepPx = plan.spacing * (plan.vertical ? H : W);
    std::vector<Mat3d> R;
    double along = 0.0;
    for (int i = 0; i < plan.cameras; ++i) {
        const double e = plan.jitter * stepPx;
        const double a = along + (i > 0 ? e * unit(rng) : 0.0);
        const double across = i > 0 ? e * unit(rng) : 0.0;
        const double roll = i > 0 ? 0.01 * unit(rng) : 0.0;
        // Angles of displacements measured at the image centre.
        const double pan = std::atan(a / f), tilt = std::atan(across / f);
        const Mat3d Ri = plan.vertical ? mul3(rotX(-pan), mul3(rotY(tilt), rotZ(roll)))
                                       : mul3(rotY(pan), mul3(rotX(tilt), rotZ(roll)));
        R.push_back(Ri);
        // Only the nominal spacing accumulates, so jitter does not build up. Since along is a
        // distance in the first camera's image plane, equal steps turn by shrinking angles: width
        // 1920, spacing 0.5 and no jitter give pans of 0, 32.5 and 51.9 degrees.
        along += stepPx;
    }

    SyntheticPano p;
    p.width = W;
    p.height = H;
    p.focal = f;
    p.cameras = plan.cameras;
    p.R = R;
    p.matchCount.assign(100, 0);
    // Each pair owns 640 values: 160 x,y points in its first frame, then their 160 partners. Match
    // 5 of pair 3 has its x at 1930 and 2250. This layout limits a plan to 160 matches per pair
    // and 100 pairs.
    p.matches.assign(100 * 2 * 160 * 2, 0);
    std::uniform_int_distribution<int> px(0, W - 1), py(0, H - 1);
    for (int k = 0; k + 1 < plan.cameras; ++k) {
        // R takes camera to world here, so M takes directions of camera k into camera k + 1.
        const Mat3d M = mul3(transpose3(R[k + 1]), R[k]);
        int32_t* first = &p.matches[static_cast<size_t>(k) * 640];
        int32_t* second = first + 320;
        std::vector<Eigen::Vector2d> inA, inB;
        int count = 0;
        // The cap on tries ends the search when two frames overlap little; the pair then keeps the
        // smaller count.
        for (int tries = 0; tries < 200000 && count < plan.matchesPerPair; ++tries) {
            const int x = px(rng), y = py(rng);
            const double d[3] = {(x - cx) / f, (y - cy) / f, 1.0};
            const double e0 = M[0] * d[0] + M[1] * d[1] + M[2];
            const double e1 = M[3] * d[0] + M[4] * d[1] + M[5];
            const double e2 = M[6] * d[0] + M[7] * d[1] + M[8];
            // A direction behind the second camera would otherwise divide into a plausible but
            // mirrored position.
            if (e2 <= 0) continue;
            double x2 = f * e0 / e2 + cx + noise(rng);
            double y2 = f * e1 / e2 + cy + noise(rng);
            if (x2 < 0 || x2 > W - 1 || y2 < 0 || y2 > H - 1) continue;
            const bool outlier = std::uniform_real_distribution<double>(0, 1)(rng) < plan.outliers;
            if (outlier) {
                // A wrong match that still passed the registration's inlier
                // bound: off by 4 to 12 pixels.
                const double r = 4.0 + 4.0 * (unit(rng) + 1.0), t = 3.14159265358979 * unit(rng);
                // Clamping keeps the outlier inside the frame, so near an edge it may move less
                // than r.
                x2 = std::min<double>(W - 1, std::max(0.0, x2 + r * std::cos(t)));
                y2 = std::min<double>(H - 1, std::max(0.0, y2 + r * std::sin(t)));
            }
            inA.emplace_back(x, y);
            // The fit sees the rounded positions that are stored, outliers included, so the
            // homography belongs to the stored matches and not to the exact rotation.
            inB.emplace_back(std::lround(x2), std::lround(y2));
            first[2 * count] = x;
            first[2 * count + 1] = y;
            second[2 * count] = static_cast<int32_t>(std::lround(x2));
            second[2 * count + 1] = static_cast<int32_t>(std::lround(y2));
            ++count;
        }
        p.matchCount[k] = static_cast<uint32_t>(count);
        p.homography.push_back(fitHomography(inA, inB));
    }
    return p;
}
