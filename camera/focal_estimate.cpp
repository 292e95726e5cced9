/*
 * Solves pair homographies for focals in closed form and derives a camera's rotation from its
 * neighbour's. Each homography is first moved to the principal point, its two focals merge into
 * one, and the median over the pairs is shared. The rotation step reads focals from the cameras,
 * so they must be stored there first.
 */
#include "camera/focal_estimate.h"

#include <algorithm>
#include <cmath>

#include "platform/memory.h"

// Picks one squared focal from two candidates, preferring the better
// conditioned one (the larger denominator) when both are usable.
static float pickSquaredFocal(float a, float da, float b, float db) {
    // Ordering by value means that a lone positive candidate is big. With candidates 640000
    // (denominator 0.001) and 250000 (0.01) both are positive, so the second wins and the focal is
    // 500.
    float big = a, dBig = da, small = b, dSmall = db;
    if (b > a) {
        big = b;
        dBig = db;
        small = a;
        dSmall = da;
    }
    const bool bigWins = std::fabs(dBig) > std::fabs(dSmall);
    if (big > 0.0f && small > 0.0f) return bigWins ? big : small;
    if (big > 0.0f) return big;
    return bigWins ? std::fabs(big) : std::fabs(small);
}

void kamoFocalsFromHomography(const float H[9], float* f0, float* f1) {
    const float h0 = H[0], h1 = H[1], h2 = H[2], h3 = H[3], h4 = H[4], h5 = H[5];
    const float h6 = H[6], h7 = H[7];

    // Under pure rotation the first two columns of H, their top two entries divided by f1, are
    // perpendicular and equally long; each condition yields one squared focal.
    const float d1a = h6 * h7;
    const float d1b = (h7 - h6) * (h7 + h6);
    const float v1a = -(h0 * h1 + h3 * h4) / d1a;
    const float v1b = (h0 * h0 + h3 * h3 - h1 * h1 - h4 * h4) / d1b;
    *f1 = std::sqrt(pickSquaredFocal(v1a, d1a, v1b, d1b));

    // The same two conditions on the first two rows, third entries divided by f0.
    const float d0a = h0 * h3 + h1 * h4;
    const float d0b = h0 * h0 + h1 * h1 - h3 * h3 - h4 * h4;
    const float v0a = -h2 * h5 / d0a;
    const float v0b = (h5 * h5 - h2 * h2) / d0b;
    *f0 = std::sqrt(pickSquaredFocal(v0a, d0a, v0b, d0b));
}

namespace bexo {

void homographyAbout(const float H[9], double cx, double cy, float out[9]) {
    double h[9];
    for (int i = 0; i < 9; ++i) h[i] = H[i];
    // Rows: T^-1 H subtracts (cx, cy) times the third row; columns: (H T)
    // adds cx times the first and cy times the second column to the third.
    for (int c = 0; c < 3; ++c) {
        h[c] -= cx * h[6 + c];
        h[3 + c] -= cy * h[6 + c];
    }
    for (int r = 0; r < 3; ++r) h[3 * r + 2] += cx * h[3 * r] + cy * h[3 * r + 1];
    // Read after the column step, which changes h[8] too: h6 = 0.001, h7 = 0, h8 = 1 and cx = 500
    // give 1.5.
    const double s = h[8];
    for (int i = 0; i < 9; ++i) out[i] = static_cast<float>(h[i] / s);
}

}  // namespace bexo

int32_t kamoEstimateFocal(int32_t n, const float pairHomographies[][9], float ppx, float ppy,
                          float* focals) {
    if (n < 2) return -1;
    float* estimates = bexo::heapArray<float>(static_cast<size_t>(n - 1));
    if (!estimates) return -1;
    int32_t count = 0;
    for (int32_t k = 0; k < n - 1; ++k) {
        float centred[9], f0, f1;
        bexo::homographyAbout(pairHomographies[k], ppx, ppy, centred);
        kamoFocalsFromHomography(centred, &f0, &f1);
        const float f = std::sqrt(f1 * f0);
        // A degenerate pair (e.g. a pure translation) gives no usable value.
        if (std::isfinite(f)) estimates[count++] = f;
    }
    if (count == 0) {
        bexo::heapFree(estimates);
        return -1;
    }
    std::sort(estimates, estimates + count);
    // Estimates 900, 1000, 1100 and 5000 give 1050, so one wild pair barely moves the result.
    const float median = (count % 2) ? estimates[count / 2]
                                     : (estimates[count / 2] + estimates[count / 2 - 1]) * 0.5f;
    for (int32_t i = 0; i < n; ++i) focals[i] = median;
    bexo::heapFree(estimates);
    return 0;
}

// Hinv leads from pixels of to back to from, so from.R and both cameras' intrinsics must be set
// beforehand.
int32_t kamoRotationFromHomography(const PanoCameraParams& from, const float H[9],
                                   PanoCameraParams& to) {
    float Kfrom[9], Kto[9], KfromInv[9], Hinv[9], P[9], Q[9];
    from.intrinsic3x3(Kfrom);
    to.intrinsic3x3(Kto);
    bexo::invert3x3(Kfrom, KfromInv);
    bexo::invert3x3(H, Hinv);
    bexo::mul3x3(KfromInv, Hinv, P);
    bexo::mul3x3(P, Kto, Q);
    bexoMat R = bexo::matCreate(3, 3);
    if (!R.data) return -1;
    bexo::mul3x3(from.R.data, Q, R.data);
    bexo::matFreeData(to.R);
    to.R = R;
    return 0;
}
