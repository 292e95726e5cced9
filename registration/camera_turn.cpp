/*
 * Measures how far a homography is from one made by a camera turning on the spot, and fits such a
 * turn to point matches. Both entry points scan the same range of focal lengths, because the focal
 * is unknown and the measures need not have a single minimum over it. turnAnisotropy then narrows
 * the best focal by golden-section search. fitCameraTurn starts from the best rotation found in
 * the scan and refines rotation and focal together, under a cost that caps each point's share so
 * that bad matches cannot dominate.
 */
#include "registration/camera_turn.h"

#include <cmath>
#include <cstring>

namespace bexo {

namespace {

// Focal lengths scanned: a constant ratio apart, from width / 5 to width * 5
// (25 = ratio^48).
const int kFocalSteps = 48;
const double kFocalRatio = 1.0693595448131186;

// Eigenvalues of the symmetric 3x3 matrix a (cyclic Jacobi rotations).
void symmetricEigenvalues(double a[3][3], double out[3]) {
    for (int sweep = 0; sweep < 12; ++sweep) {
        const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
        const double diag = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
        // Stops once the off-diagonal part is negligible beside the diagonal. Written as a
        // negation so that NaN leaves the loop too.
        if (!(off > 1e-30 * diag)) break;
        for (int p = 0; p < 2; ++p) {
            for (int q = p + 1; q < 3; ++q) {
                // Already zero: there is nothing to rotate away, and theta would divide by zero.
                if (a[p][q] == 0.0) continue;
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                // The smaller root of t^2 + 2 theta t - 1 = 0, which keeps the rotation within 45
                // degrees. For the block [2 1; 1 2], theta is 0 and t is 1, and the diagonal
                // becomes 1 and 3.
                const double t = (theta >= 0.0 ? 1.0 : -1.0) /
                                 (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                // Columns first, then rows: together they apply the rotation from both sides,
                // which keeps the matrix symmetric and its eigenvalues unchanged.
                for (int r = 0; r < 3; ++r) {
                    const double arp = a[r][p], arq = a[r][q];
                    a[r][p] = c * arp - s * arq;
                    a[r][q] = s * arp + c * arq;
                }
                for (int r = 0; r < 3; ++r) {
                    const double apr = a[p][r], aqr = a[q][r];
                    a[p][r] = c * apr - s * aqr;
                    a[q][r] = s * apr + c * aqr;
                }
            }
        }
    }
    for (int i = 0; i < 3; ++i) out[i] = a[i][i];
}

// Ratio of the largest to the smallest singular value of K^-1 G K.
double anisotropyAt(const double g[3][3], double f, double cx, double cy) {
    // K = [f 0 cx; 0 f cy; 0 0 1]; K^-1 = [1/f 0 -cx/f; 0 1/f -cy/f; 0 0 1].
    double gk[3][3];
    // G K written out, using the zeros of K; the next loop applies K^-1 from the left in the same
    // way.
    for (int r = 0; r < 3; ++r) {
        gk[r][0] = g[r][0] * f;
        gk[r][1] = g[r][1] * f;
        gk[r][2] = g[r][0] * cx + g[r][1] * cy + g[r][2];
    }
    double m[3][3];
    for (int c = 0; c < 3; ++c) {
        m[0][c] = (gk[0][c] - cx * gk[2][c]) / f;
        m[1][c] = (gk[1][c] - cy * gk[2][c]) / f;
        m[2][c] = gk[2][c];
    }
    double s[3][3];
    // The eigenvalues of M^T M are the squared singular values of M, hence the square root at the
    // end. For a scaled rotation they are all equal and the ratio is 1.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) s[i][j] = m[0][i] * m[0][j] + m[1][i] * m[1][j] + m[2][i] * m[2][j];
    double e[3];
    symmetricEigenvalues(s, e);
    double lo = e[0], hi = e[0];
    for (int i = 1; i < 3; ++i) {
        lo = e[i] < lo ? e[i] : lo;
        hi = e[i] > hi ? e[i] : hi;
    }
    // A singular matrix has a smallest eigenvalue of zero, or slightly below by rounding. The
    // infinite result loses every comparison in the caller.
    if (!(lo > 0.0) || !std::isfinite(hi)) return HUGE_VAL;
    return std::sqrt(hi / lo);
}

// The rotation of the quaternion (1, v0, v1, v2), normalised.
void quaternionRotation(const double v[3], double q[3][3]) {
    // The vector is the turn's axis times the tangent of half its angle. Zero gives the identity;
    // (0, 0, 1) gives n = 1/2 and a quarter turn about z, with q[0][1] = -1 and q[1][0] = 1.
    const double a = v[0], b = v[1], c = v[2];
    const double n = 1.0 / (1.0 + a * a + b * b + c * c);
    q[0][0] = (1.0 + a * a - b * b - c * c) * n;
    q[0][1] = 2.0 * (a * b - c) * n;
    q[0][2] = 2.0 * (a * c + b) * n;
    q[1][0] = 2.0 * (a * b + c) * n;
    q[1][1] = (1.0 - a * a + b * b - c * c) * n;
    q[1][2] = 2.0 * (b * c - a) * n;
    q[2][0] = 2.0 * (a * c - b) * n;
    q[2][1] = 2.0 * (b * c + a) * n;
    q[2][2] = (1.0 - a * a - b * b + c * c) * n;
}

// The output must not be one of the inputs, which are still read while it is written.
void multiply(const double a[3][3], const double b[3][3], double out[3][3]) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
}

// K R K^-1 for K = [f 0 cx; 0 f cy; 0 0 1].
void turnHomography(const double r[3][3], double f, double cx, double cy, double g[3][3]) {
    const double k[3][3] = {{f, 0.0, cx}, {0.0, f, cy}, {0.0, 0.0, 1.0}};
    const double ki[3][3] = {{1.0 / f, 0.0, -cx / f}, {0.0, 1.0 / f, -cy / f}, {0.0, 0.0, 1.0}};
    double t[3][3];
    multiply(k, r, t);
    multiply(t, ki, g);
}

// The orthogonal factor of m (Newton's iteration for the polar
// decomposition); false where m is singular or turns space inside out.
bool orthogonalFactor(const double m[3][3], double r[3][3]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = m[i][j];
    // Each step averages the matrix with its inverse transposed, which moves every singular value
    // s to (s + 1/s) / 2: 2 goes to 1.25, then 1.025, towards 1.
    for (int it = 0; it < 40; ++it) {
        const double det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                           r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                           r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
        if (!(det > 0.0) || !std::isfinite(det)) return false;
        // The inverse transposed is the cofactor matrix over the determinant.
        double cof[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                // Cyclic indices give each cofactor its sign without a separate factor of -1.
                const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
                cof[i][j] = r[i1][j1] * r[i2][j2] - r[i1][j2] * r[i2][j1];
            }
        double change = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                const double v = 0.5 * (r[i][j] + cof[i][j] / det);
                change += (v - r[i][j]) * (v - r[i][j]);
                r[i][j] = v;
            }
        if (change < 1e-24) break;
    }
    return true;
}

// The homography of the turn: the rotation increment v on r0, focal f.
void turnOf(const double r0[3][3], const double v[3], double f, double cx, double cy,
            double g[3][3]) {
    double q[3][3], r[3][3];
    quaternionRotation(v, q);
    multiply(q, r0, r);
    turnHomography(r, f, cx, cy, g);
}

// A point's offset from its target under g; zero for a point farther than
// the cap (it pulls no further), whose squared distance counts as the cap.
double pointOffset(const double g[3][3], const float* from, const float* to, double cap,
                   double* dx, double* dy) {
    const double x = from[0], y = from[1];
    const double w = g[2][0] * x + g[2][1] * y + g[2][2];
    *dx = *dy = 0.0;
    // At or behind the camera's plane the division would give a meaningless position, so the point
    // costs the full cap.
    if (!(w > 0.0)) return cap;
    const double ex = (g[0][0] * x + g[0][1] * y + g[0][2]) / w - to[0];
    const double ey = (g[1][0] * x + g[1][1] * y + g[1][2]) / w - to[1];
    const double d = ex * ex + ey * ey;
    // The negated test sends NaN to the cap as well.
    if (!(d <= cap)) return cap;
    *dx = ex;
    *dy = ey;
    return d;
}

double turnCost(const double g[3][3], const float* from, const float* to, int32_t n, double cap) {
    double sum = 0.0, dx, dy;
    for (int32_t i = 0; i < n; ++i) sum += pointOffset(g, from + 2 * i, to + 2 * i, cap, &dx, &dy);
    return sum;
}

// Solves the 4x4 system a x = b in place (partial pivoting).
bool solve4(double a[4][4], double b[4]) {
    for (int c = 0; c < 4; ++c) {
        int p = c;
        // The largest remaining entry of the column becomes the pivot, which limits rounding error
        // and avoids dividing by a zero that a row swap can remove.
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
        if (!(std::fabs(a[p][c]) > 1e-300)) return false;
        for (int j = 0; j < 4; ++j) {
            const double t = a[c][j];
            a[c][j] = a[p][j];
            a[p][j] = t;
        }
        const double t = b[c];
        b[c] = b[p];
        b[p] = t;
        for (int r = c + 1; r < 4; ++r) {
            const double m = a[r][c] / a[c][c];
            for (int j = c; j < 4; ++j) a[r][j] -= m * a[c][j];
            b[r] -= m * b[c];
        }
    }
    // Back substitution from the last row up; b turns into the solution, and each row uses the
    // entries already solved below it.
    for (int c = 3; c >= 0; --c) {
        double s = b[c];
        for (int j = c + 1; j < 4; ++j) s -= a[c][j] * b[j];
        b[c] = s / a[c][c];
    }
    return true;
}

// The rotation that best takes the rays of `from` to those of `to` at focal
// f (the orthogonal factor of their correlation), or false.
bool raysRotation(const float* from, const float* to, int32_t n, double f, double cx, double cy,
                  double r[3][3]) {
    double c[3][3] = {};
    for (int32_t i = 0; i < n; ++i) {
        double p[3] = {(from[2 * i] - cx) / f, (from[2 * i + 1] - cy) / f, 1.0};
        double q[3] = {(to[2 * i] - cx) / f, (to[2 * i + 1] - cy) / f, 1.0};
        const double np = 1.0 / std::sqrt(p[0] * p[0] + p[1] * p[1] + 1.0);
        const double nq = 1.0 / std::sqrt(q[0] * q[0] + q[1] * q[1] + 1.0);
        // Sums the products of target ray and source ray, both of unit length, so the factor turns
        // `from` into `to` and not the reverse. Source points on one image line give rays in one
        // plane and a sum of rank two, which has no usable factor.
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) c[a][b] += q[a] * nq * p[b] * np;
    }
    return orthogonalFactor(c, r);
}

}  // namespace

double turnAnisotropy(const float G[9], double cx, double cy, double width) {
    double g[3][3];
    for (int i = 0; i < 9; ++i) {
        if (!std::isfinite(G[i])) return HUGE_VAL;
        g[i / 3][i % 3] = G[i];
    }
    if (!(width > 0.0)) return HUGE_VAL;
    // The scanned focal lengths, then a golden-section search around the best.
    double f = width / 5.0, best = HUGE_VAL, bestF = f;
    // Both ends are included, so 49 focals are tried: for a width of 1000 they run from 200 to
    // 5000, with 1000 itself at step 24.
    for (int i = 0; i <= kFocalSteps; ++i, f *= kFocalRatio) {
        const double v = anisotropyAt(g, f, cx, cy);
        if (v < best) {
            best = v;
            bestF = f;
        }
    }
    if (!(best < HUGE_VAL)) return best;
    // One scan step to each side of the best focal.
    double lo = bestF / kFocalRatio, hi = bestF * kFocalRatio;
    const double phi = 0.6180339887498949;
    // With this ratio one inner point of the shrunken interval falls on an old one, so each round
    // needs a single new evaluation. Thirty rounds shrink the interval to about 5e-7 of its width.
    double x1 = hi - phi * (hi - lo), x2 = lo + phi * (hi - lo);
    double v1 = anisotropyAt(g, x1, cx, cy), v2 = anisotropyAt(g, x2, cx, cy);
    for (int i = 0; i < 30; ++i) {
        if (v1 < v2) {
            hi = x2;
            x2 = x1;
            v2 = v1;
            x1 = hi - phi * (hi - lo);
            v1 = anisotropyAt(g, x1, cx, cy);
        } else {
            lo = x1;
            x1 = x2;
            v1 = v2;
            x2 = lo + phi * (hi - lo);
            v2 = anisotropyAt(g, x2, cx, cy);
        }
    }
    // The scanned value stays unless the search beat it, so the search can only lower the result.
    if (v1 < best) best = v1;
    if (v2 < best) best = v2;
    return best;
}

bool fitCameraTurn(const float* from, const float* to, int32_t n, double cx, double cy,
                   double width, double reach, float turn[9]) {
    // On every false return `turn` is left unwritten.
    if (n < 4 || !(width > 0.0) || !(reach > 0.0)) return false;
    for (int32_t i = 0; i < 2 * n; ++i)
        if (!std::isfinite(from[i]) || !std::isfinite(to[i])) return false;
    const double cap = reach * reach;
    // The start: at each scanned focal, the rotation that best takes the
    // rays across; the one of least cost.
    const double zero[3] = {0.0, 0.0, 0.0};
    double r0[3][3], f = 0.0, cost = HUGE_VAL;
    double fs = width / 5.0;
    for (int i = 0; i <= kFocalSteps; ++i, fs *= kFocalRatio) {
        double r[3][3], g[3][3];
        // A focal at which the rays give no proper rotation is passed over; if that happens at all
        // of them, f stays 0 and the fit fails below.
        if (!raysRotation(from, to, n, fs, cx, cy, r)) continue;
        turnOf(r, zero, fs, cx, cy, g);
        const double c = turnCost(g, from, to, n, cap);
        if (c < cost) {
            cost = c;
            f = fs;
            std::memcpy(r0, r, sizeof(r0));
        }
    }
    if (!(f > 0.0)) return false;
    // Levenberg-Marquardt over the rotation's increment and the focal, on
    // distances capped at `reach`; the Jacobian by forward differences.
    double v[3] = {0.0, 0.0, 0.0};
    double g0[3][3];
    turnOf(r0, v, f, cx, cy, g0);
    double lambda = 1e-3;
    for (int it = 0; it < 30; ++it) {
        // The focal's step grows with the focal, since it is in pixels while the increments are
        // pure numbers: 0.001 at a focal of 1000.
        const double steps[4] = {1e-6, 1e-6, 1e-6, 1e-6 * f};
        double gp[4][3][3];
        for (int p = 0; p < 4; ++p) {
            double vp[3] = {v[0], v[1], v[2]};
            double fp = f;
            if (p < 3)
                vp[p] += steps[p];
            else
                fp += steps[p];
            turnOf(r0, vp, fp, cx, cy, gp[p]);
        }
        double jtj[4][4] = {}, jtr[4] = {};
        for (int32_t i = 0; i < n; ++i) {
            double ex, ey;
            // Points at the cap have no slope and stay out of the equations. They still count in
            // turnCost, so a step that brings one back within reach is rewarded.
            if (!(pointOffset(g0, from + 2 * i, to + 2 * i, cap, &ex, &ey) < cap)) continue;
            double jx[4], jy[4];
            bool inFront = true;
            for (int p = 0; p < 4; ++p) {
                double mx, my;
                // No cap for the shifted positions: a point just inside the reach could cross it
                // by the tiny step, and the zeroed offset would then give a huge false derivative.
                if (!(pointOffset(gp[p], from + 2 * i, to + 2 * i, HUGE_VAL, &mx, &my) < HUGE_VAL))
                    inFront = false;
                jx[p] = (mx - ex) / steps[p];
                jy[p] = (my - ey) / steps[p];
            }
            if (!inFront) continue;
            for (int p = 0; p < 4; ++p) {
                for (int q = 0; q < 4; ++q) jtj[p][q] += jx[p] * jx[q] + jy[p] * jy[q];
                jtr[p] += jx[p] * ex + jy[p] * ey;
            }
        }
        bool improved = false;
        double gain = 0.0;
        for (int tries = 0; tries < 8 && !improved; ++tries) {
            double a[4][4], b[4];
            for (int p = 0; p < 4; ++p) {
                for (int q = 0; q < 4; ++q) a[p][q] = jtj[p][q];
                // Damping in proportion to each diagonal entry suits unknowns of different units.
                // A zero entry gets lambda itself, which keeps the system solvable when a
                // parameter has no effect.
                a[p][p] += lambda * (jtj[p][p] > 0.0 ? jtj[p][p] : 1.0);
                b[p] = -jtr[p];
            }
            if (!solve4(a, b)) break;
            const double nv[3] = {v[0] + b[0], v[1] + b[1], v[2] + b[2]};
            const double nf = f + b[3];
            double gn[3][3];
            double c2 = HUGE_VAL;
            // The refinement may go beyond the scanned range, but only this far. Outside it the
            // cost stays infinite, so the step is refused and the damping raised.
            if (nf > 0.05 * width && nf < 20.0 * width) {
                turnOf(r0, nv, nf, cx, cy, gn);
                c2 = turnCost(gn, from, to, n, cap);
            }
            // Strictly less, so the cost falls with every accepted step; NaN is refused too.
            if (c2 < cost) {
                gain = cost - c2;
                for (int p = 0; p < 3; ++p) v[p] = nv[p];
                f = nf;
                cost = c2;
                // The homography must move along with v, f and cost, because the next round takes
                // its offsets from it.
                std::memcpy(g0, gn, sizeof(g0));
                lambda = lambda * 0.3 > 1e-9 ? lambda * 0.3 : 1e-9;
                improved = true;
            } else {
                lambda *= 10.0;
            }
        }
        // Ends when eight dampings brought nothing or the gain is negligible. The + 1.0 keeps the
        // threshold above zero when the cost is near zero.
        if (!improved || gain < 1e-9 * (cost + 1.0)) break;
    }
    if (!std::isfinite(g0[2][2]) || g0[2][2] == 0.0) return false;
    // Scaled so that the last entry is 1.
    for (int i = 0; i < 9; ++i) turn[i] = static_cast<float>(g0[i / 3][i % 3] / g0[2][2]);
    return true;
}

}  // namespace bexo
