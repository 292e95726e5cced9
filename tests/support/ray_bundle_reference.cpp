/*
 * Packs the unknowns into one vector, three rotation-vector entries for each camera after the
 * first and the shared focal last, and refines it from the given cameras. Problem turns such a
 * vector into rotations and then into stacked residuals; the solver differentiates those residuals
 * numerically, steps through the normal equations until a step is tiny, and unpacks the vector
 * into the result.
 */
#include "support/ray_bundle_reference.h"

#include <eigen3/Eigen/Dense>

#include <cmath>

namespace {

Eigen::Matrix3d toEigen(const Mat3d& m) {
    Eigen::Matrix3d e;
    for (int i = 0; i < 9; ++i) e(i / 3, i % 3) = m[i];
    return e;
}

Eigen::Matrix3d expRotation(const Eigen::Vector3d& w) {
    const double t = w.norm();
    // The axis w / t does not exist at zero, and the solver starts with all corrections at zero.
    if (t == 0) return Eigen::Matrix3d::Identity();
    return Eigen::AngleAxisd(t, w / t).toRotationMatrix();
}

struct Problem {
    const SyntheticPano& p;
    std::vector<Eigen::Matrix3d> base;
    // x: 3 (n - 1) rotation corrections (left-multiplied) then the focal.
    std::vector<Eigen::Matrix3d> rotations(const Eigen::VectorXd& x) const {
        // Camera 0 keeps its given rotation: turning all cameras together leaves the residual
        // lengths unchanged, so a free camera 0 would make the normal equations singular.
        std::vector<Eigen::Matrix3d> R{base[0]};
        for (int i = 1; i < p.cameras; ++i) R.push_back(expRotation(x.segment<3>(3 * (i - 1))) * base[i]);
        return R;
    }
    Eigen::VectorXd residuals(const Eigen::VectorXd& x) const {
        const std::vector<Eigen::Matrix3d> R = rotations(x);
        const double f = x(x.size() - 1), cx = p.width * 0.5, cy = p.height * 0.5;
        std::vector<double> out;
        for (int k = 0; k + 1 < p.cameras; ++k) {
            // A pair takes 640 integers: 160 (x, y) points in camera k, then from 320 their
            // partners in camera k + 1. Match 2 is a[4], a[5] against b[4], b[5].
            const int32_t* a = &p.matches[static_cast<size_t>(k) * 640];
            const int32_t* b = a + 320;
            for (uint32_t j = 0; j < p.matchCount[k] && j < 160; ++j) {
                const Eigen::Vector3d ra =
                    (R[k] * Eigen::Vector3d((a[2 * j] - cx) / f, (a[2 * j + 1] - cy) / f, 1)).normalized();
                const Eigen::Vector3d rb =
                    (R[k + 1] * Eigen::Vector3d((b[2 * j] - cx) / f, (b[2 * j + 1] - cy) / f, 1)).normalized();
                // The focal turns small angles into roughly pixels: 0.001 rad at focal 1000 gives
                // a length of 1.
                const Eigen::Vector3d d = f * (ra - rb);
                out.insert(out.end(), {d(0), d(1), d(2)});
            }
        }
        return Eigen::Map<Eigen::VectorXd>(out.data(), static_cast<Eigen::Index>(out.size()));
    }
};

}  // namespace

RayBundleSolution solveRayBundleReference(const SyntheticPano& p) {
    Problem prob{p, {}};
    for (const Mat3d& r : p.R) prob.base.push_back(toEigen(r));
    const int np = 3 * (p.cameras - 1) + 1;
    Eigen::VectorXd x = Eigen::VectorXd::Zero(np);
    x(np - 1) = p.focal;
    for (int it = 0; it < 50; ++it) {
        const Eigen::VectorXd e = prob.residuals(x);
        Eigen::MatrixXd J(e.size(), np);
        for (int q = 0; q < np; ++q) {
            // The focal is in pixels and the rest in radians, so their difference steps need
            // different scales: 0.6 for a focal of 600 against 1e-6.
            const double h = q == np - 1 ? 1e-3 * p.focal : 1e-6;
            Eigen::VectorXd xp = x, xm = x;
            xp(q) += h;
            xm(q) -= h;
            J.col(q) = (prob.residuals(xp) - prob.residuals(xm)) / (2 * h);
        }
        const Eigen::VectorXd step = (J.transpose() * J).ldlt().solve(J.transpose() * e);
        x -= step;
        // Converged far below what the comparisons resolve.
        if (step.norm() < 1e-9 * (1 + x.norm())) break;
    }
    RayBundleSolution s;
    s.focal = x(np - 1);
    for (const Eigen::Matrix3d& R : prob.rotations(x)) {
        Mat3d m{};
        for (int i = 0; i < 9; ++i) m[i] = R(i / 3, i % 3);
        s.R.push_back(m);
    }
    const Eigen::VectorXd e = prob.residuals(x);
    // A match adds three components, so the mean is taken over e.size() / 3 matches.
    s.rms = std::sqrt(e.squaredNorm() / (e.size() / 3));
    return s;
}
