/*
 * Builds ground truth for camera estimation: rotations go in, and the pixel matches and
 * homographies they imply come out. makeSyntheticPano only draws a wobbling yaw sweep and hands it
 * to makePanoFromRotations, which works through the neighbouring pairs of cameras. The matrices
 * are row-major and turn camera rays into panorama rays, so the step from camera a to camera b is
 * Rb^T Ra throughout.
 */
#include "support/synthetic_cameras.h"

#include <cmath>
#include <random>

Mat3d rotX(double t) {
    return {1, 0, 0, 0, std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t)};
}
Mat3d rotY(double t) {
    return {std::cos(t), 0, std::sin(t), 0, 1, 0, -std::sin(t), 0, std::cos(t)};
}
Mat3d rotZ(double t) {
    return {std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t), 0, 0, 0, 1};
}

Mat3d mul3(const Mat3d& a, const Mat3d& b) {
    Mat3d p{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) p[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
    return p;
}

Mat3d transpose3(const Mat3d& a) {
    Mat3d t{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[j * 3 + i] = a[i * 3 + j];
    return t;
}

double rotationAngleBetween(const Mat3d& a, const Mat3d& b) {
    const Mat3d d = mul3(transpose3(a), b);
    // The skew part is accurate for small angles, the trace for large ones.
    const double sx = d[7] - d[5], sy = d[2] - d[6], sz = d[3] - d[1];
    const double s = 0.5 * std::sqrt(sx * sx + sy * sy + sz * sz);
    // A turn by t has a skew part of length 2 sin t and a trace of 1 + 2 cos t, so s and c are its
    // sine and cosine. s is never negative, which keeps the result within 0 to pi.
    const double c = 0.5 * (d[0] + d[4] + d[8] - 1.0);
    return std::atan2(s, c);
}

std::array<float, 9> rotationHomography(const Mat3d& Ra, const Mat3d& Rb, double f, double cx,
                                        double cy) {
    const Mat3d K = {f, 0, cx, 0, f, cy, 0, 0, 1};
    const Mat3d Kinv = {1 / f, 0, -cx / f, 0, 1 / f, -cy / f, 0, 0, 1};
    // Read from the right: pixel to ray, ray of a into the panorama, into b, back to a pixel. With
    // f = 800, a unturned and b = rotY(0.1), the centre of a lands 800 tan 0.1, about 80.3 pixels,
    // left of the centre of b.
    const Mat3d H = mul3(mul3(K, mul3(transpose3(Rb), Ra)), Kinv);
    std::array<float, 9> out{};
    for (int i = 0; i < 9; ++i) out[i] = static_cast<float>(H[i] / H[8]);
    return out;
}

// Whole-pixel matches from a seeded linear congruential generator: only
// integer and basic float operations, so every platform draws the same.
SyntheticPano makePanoFromRotations(int width, int height, double focal, const std::vector<Mat3d>& R,
                                    int matchesPerPair, uint32_t seed) {
    SyntheticPano p;
    p.width = width;
    p.height = height;
    p.focal = focal;
    p.cameras = static_cast<int>(R.size());
    p.R = R;
    p.matchCount.assign(100, 0);
    // Each pair owns 640 integers: 160 x, y points in its first camera, then their 160 partners in
    // the second. More than 101 cameras or 160 matches per pair would not fit.
    p.matches.assign(100 * 2 * 160 * 2, 0);
    uint64_t state = seed * 2862933555777941757ull + 3037000493ull;
    auto next = [&state](int range) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<int>((state >> 33) % static_cast<uint64_t>(range));
    };
    const double cx = width * 0.5, cy = height * 0.5;
    for (int k = 0; k + 1 < p.cameras; ++k) {
        p.homography.push_back(rotationHomography(p.R[k], p.R[k + 1], focal, cx, cy));
        const Mat3d M = mul3(transpose3(p.R[k + 1]), p.R[k]);
        int32_t* first = &p.matches[static_cast<size_t>(k) * 640];
        int32_t* second = first + 320;
        int count = 0;
        // A pair with little or no overlap runs out of tries and keeps a lower count, possibly
        // zero.
        for (int tries = 0; tries < 200000 && count < matchesPerPair; ++tries) {
            const int x = next(width), y = next(height);
            const double d[3] = {(x - cx) / focal, (y - cy) / focal, 1.0};
            const double e0 = M[0] * d[0] + M[1] * d[1] + M[2];
            const double e1 = M[3] * d[0] + M[4] * d[1] + M[5];
            const double e2 = M[6] * d[0] + M[7] * d[1] + M[8];
            // This ray points behind the second camera; the division below would still mirror it
            // onto a plausible pixel.
            if (e2 <= 0) continue;
            // Rounding leaves a match up to half a pixel per axis off the exact homography.
            const long x2 = std::lround(focal * e0 / e2 + cx);
            const long y2 = std::lround(focal * e1 / e2 + cy);
            if (x2 < 0 || x2 >= width || y2 < 0 || y2 >= height) continue;
            first[2 * count] = x;
            first[2 * count + 1] = y;
            second[2 * count] = static_cast<int32_t>(x2);
            second[2 * count + 1] = static_cast<int32_t>(y2);
            ++count;
        }
        p.matchCount[k] = static_cast<uint32_t>(count);
    }
    return p;
}

SyntheticPano makeSyntheticPano(int width, int height, double focal, int cameras, double yawStep,
                                int matchesPerPair, uint32_t seed, double wobble) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-wobble, wobble);
    std::vector<Mat3d> R;
    for (int i = 0; i < cameras; ++i)
        R.push_back(mul3(rotY(yawStep * i), mul3(rotX(jitter(rng)), rotZ(jitter(rng)))));
    return makePanoFromRotations(width, height, focal, R, matchesPerPair, seed);
}

Mat3d cayleyRotation(double wx, double wy, double wz) {
    const double W[9] = {0, -wz, wy, wz, 0, -wx, -wy, wx, 0};
    Mat3d W2{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) W2[i * 3 + j] += W[i * 3 + k] * W[k * 3 + j];
    const double f = 2.0 / (1.0 + wx * wx + wy * wy + wz * wz);
    Mat3d R{};
    // e % 4 == 0 picks the diagonal, so this is I + f (W + W^2). For w = (0, 0, 1), f is 1 and the
    // result is the quarter turn about z, as 2 atan 1 says.
    for (int e = 0; e < 9; ++e) R[e] = (e % 4 == 0 ? 1.0 : 0.0) + f * (W[e] + W2[e]);
    return R;
}
