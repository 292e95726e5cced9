// Pairs of luma frames seen by one rotating camera over a procedural,
// photograph-like scene, with the exact homography between them.
#ifndef BEXO_TESTS_WARPED_PAIR_H
#define BEXO_TESTS_WARPED_PAIR_H

#include <array>
#include <cstdint>
#include <vector>

struct PairScene {
    int width = 720, height = 960;  // frame size
    double focal = 600.0;           // pixels
    double yawDeg = 20.0;           // rotation of the second frame to the right
    double pitchDeg = 0.0;
    double rollDeg = 0.0;
    double gain = 1.0;              // exposure of the second frame
    double noiseSigma = 0.0;        // sensor noise, grey levels
    uint32_t seed = 1;              // scene and noise
    bool flat = false;              // a textureless scene
    // When set, the second frame is the first seen through this homography
    // (first-frame pixels to second-frame pixels) instead of a rotation; the
    // rendering then uses only exactly rounded arithmetic, so it is the same
    // on every platform (keep noiseSigma 0 for that).
    bool useDirectH = false;
    double directH[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
};

struct WarpedPair {
    int width, height;
    std::vector<uint8_t> first, second;  // tightly packed luma
    // Maps first-frame pixels (x = column, y = row) onto the second frame:
    // row-major, column vectors, H[8] = 1.
    double H[9];
};

WarpedPair renderWarpedPair(const PairScene& scene);

// `count` frames turning by the scene's yaw step each (pitch and roll
// alternate in sign, the gain applies to every other frame); H[k] maps frame
// k onto frame k + 1.
struct WarpedSweep {
    int width, height;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::array<double, 9>> H;
};
WarpedSweep renderWarpedSweep(const PairScene& scene, int count);

// Maps (x, y) through a column-vector homography.
void applyHomography(const double* H, double x, double y, double* u, double* v);

#endif
