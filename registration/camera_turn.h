// How far a pair's homography is from a turn of the camera about its lens.
// A turn maps pixels through K R K^-1: at the true focal, K^-1 G K is a
// rotation and its three singular values are equal. A homography fitted to
// a near surface that the lens moved past (the phone turns about the wrist)
// stretches one way more than another, whatever the focal.
#ifndef BEXO_REGISTRATION_CAMERA_TURN_H
#define BEXO_REGISTRATION_CAMERA_TURN_H

#include <cstdint>

namespace bexo {

// G maps pixels of one frame to the other's (column vectors, row-major);
// (cx, cy) is the frames' centre. The least ratio of the largest to the
// smallest singular value of K^-1 G K over focal lengths from a fifth to
// five times `width`: 1 for a turn, more the less G is one. Uses no
// function of the maths library but the square root, so every platform
// gives the same bits.
double turnAnisotropy(const float G[9], double cx, double cy, double width);

// The turn of the camera about its lens (any rotation, the focal free, the
// centre at (cx, cy)) that maps the n points `from` (x, y pairs) nearest
// their `to`, each distance capped at `reach` pixels (a point farther off
// pulls no further). Started at the focal, from a fifth to five times
// `width`, whose best rotation of the rays costs least. Writes it to `turn`
// (row-major, turn[8] = 1); false for fewer than four points or where no
// rotation takes the rays across.
bool fitCameraTurn(const float* from, const float* to, int32_t n, double cx, double cy,
                   double width, double reach, float turn[9]);

}  // namespace bexo

#endif
