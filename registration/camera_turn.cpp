#include "registration/camera_turn.h"

#include <cmath>

namespace bexo {

namespace {

// Eigenvalues of the symmetric 3x3 matrix a (cyclic Jacobi rotations).
void symmetricEigenvalues(double a[3][3], double out[3]) {
    for (int sweep = 0; sweep < 12; ++sweep) {
        const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
        const double diag = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
        if (!(off > 1e-30 * diag)) break;
        for (int p = 0; p < 2; ++p) {
            for (int q = p + 1; q < 3; ++q) {
                if (a[p][q] == 0.0) continue;
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) /
                                 (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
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
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) s[i][j] = m[0][i] * m[0][j] + m[1][i] * m[1][j] + m[2][i] * m[2][j];
    double e[3];
    symmetricEigenvalues(s, e);
    double lo = e[0], hi = e[0];
    for (int i = 1; i < 3; ++i) {
        lo = e[i] < lo ? e[i] : lo;
        hi = e[i] > hi ? e[i] : hi;
    }
    if (!(lo > 0.0) || !std::isfinite(hi)) return HUGE_VAL;
    return std::sqrt(hi / lo);
}

}  // namespace

double turnAnisotropy(const float G[9], double cx, double cy, double width) {
    double g[3][3];
    for (int i = 0; i < 9; ++i) {
        if (!std::isfinite(G[i])) return HUGE_VAL;
        g[i / 3][i % 3] = G[i];
    }
    if (!(width > 0.0)) return HUGE_VAL;
    // Focal lengths a constant ratio apart, from width / 5 to width * 5
    // (25 = ratio^48); then a golden-section search around the best.
    const int steps = 48;
    const double ratio = 1.0693595448131186;
    double f = width / 5.0, best = HUGE_VAL, bestF = f;
    for (int i = 0; i <= steps; ++i, f *= ratio) {
        const double v = anisotropyAt(g, f, cx, cy);
        if (v < best) {
            best = v;
            bestF = f;
        }
    }
    if (!(best < HUGE_VAL)) return best;
    double lo = bestF / ratio, hi = bestF * ratio;
    const double phi = 0.6180339887498949;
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
    if (v1 < best) best = v1;
    if (v2 < best) best = v2;
    return best;
}

}  // namespace bexo
