// Synthetic panoramas for the camera estimation: known cameras sharing one
// centre, and the pair matches and homographies they imply.
#ifndef BEXO_TESTS_SYNTHETIC_CAMERAS_H
#define BEXO_TESTS_SYNTHETIC_CAMERAS_H

#include <array>
#include <cstdint>
#include <vector>

using Mat3d = std::array<double, 9>;

Mat3d rotX(double t);
Mat3d rotY(double t);
Mat3d rotZ(double t);
Mat3d mul3(const Mat3d& a, const Mat3d& b);
Mat3d transpose3(const Mat3d& a);
// Angle of the rotation a^T b, in radians.
double rotationAngleBetween(const Mat3d& a, const Mat3d& b);

struct SyntheticPano {
    int width = 0;
    int height = 0;
    double focal = 0;
    int cameras = 0;
    std::vector<Mat3d> R;               // camera -> panorama, one per camera
    std::vector<uint32_t> matchCount;   // 100 pairs
    std::vector<int32_t> matches;       // 100 x 2 x 160 x 2
    std::vector<std::array<float, 9>> homography;  // top-left pixel coordinates, h8 = 1
};

// Cameras turning by yawStep about the vertical axis with a small seeded
// pitch and roll wobble; up to matchesPerPair whole-pixel matches per pair.
SyntheticPano makeSyntheticPano(int width, int height, double focal, int cameras, double yawStep,
                                int matchesPerPair, uint32_t seed, double wobble = 0.02);

// The same from given rotations; the matches depend on nothing but the
// rotations and the seed.
SyntheticPano makePanoFromRotations(int width, int height, double focal, const std::vector<Mat3d>& R,
                                    int matchesPerPair, uint32_t seed);

// Rotation of the Cayley vector w (angle 2 atan |w| about w), made with
// arithmetic only so that every platform gets the same bits.
Mat3d cayleyRotation(double wx, double wy, double wz);

// Homography of the pure rotation from camera a to camera b with intrinsics
// K = [[f, 0, cx], [0, f, cy], [0, 0, 1]], as a row-major float[9], h8 = 1.
std::array<float, 9> rotationHomography(const Mat3d& Ra, const Mat3d& Rb, double f, double cx,
                                        double cy);

#endif
