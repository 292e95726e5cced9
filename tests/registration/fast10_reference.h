// Brute-force FAST-10 for the tests: the 16-position circle written out on
// its own, every starting position tried.
#ifndef BEXO_TESTS_REGISTRATION_FAST10_REFERENCE_H
#define BEXO_TESTS_REGISTRATION_FAST10_REFERENCE_H

#include "level_image.h"

// The circle as (row, column).
const int kRing[16][2] = {{3, 0},  {3, 1},   {2, 2},   {1, 3},   {0, 3},  {-1, 3}, {-2, 2}, {-3, 1},
                          {-3, 0}, {-3, -1}, {-2, -2}, {-1, -3}, {0, -3}, {1, -3}, {2, -2}, {3, -1}};

// Ten contiguous positions all brighter than centre + t, or all darker than centre - t.
inline bool refCorner(const LevelImage& img, int r, int c, int t) {
    const int centre = img.at(r, c);
    for (int start = 0; start < 16; ++start) {
        bool allBright = true, allDark = true;
        for (int k = 0; k < 10; ++k) {
            const int* q = kRing[(start + k) % 16];
            const int v = img.at(r + q[0], c + q[1]);
            allBright = allBright && v > centre + t;
            allDark = allDark && v < centre - t;
        }
        if (allBright || allDark) return true;
    }
    return false;
}

// Largest threshold that still passes, -1 when none does.
inline int refScore(const LevelImage& img, int r, int c) {
    for (int t = 255; t >= 0; --t)
        if (refCorner(img, r, c, t)) return t;
    return -1;
}

// The same for a pixel known to pass at `floor`, by bisection over the
// brute-force test (passing is monotone in the threshold).
inline int refScoreFrom(const LevelImage& img, int r, int c, int floor) {
    int lo = floor, hi = 256;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (refCorner(img, r, c, mid)) lo = mid;
        else hi = mid;
    }
    return lo;
}

#endif
