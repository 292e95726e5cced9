// Pieces of readable names for parameterised test cases (letters, digits and
// underscores only).
#ifndef BEXO_TESTS_PARAM_NAMES_H
#define BEXO_TESTS_PARAM_NAMES_H

#include <cmath>
#include <string>

// A value in units of 1/scale, rounded, with "m" for minus: -0.3 at 1000 gives m300.
inline std::string paramNumber(double value, double scale = 1.0) {
    const long long n = std::llround(value * scale);
    return n < 0 ? "m" + std::to_string(-n) : std::to_string(n);
}

// "WxH".
inline std::string paramSize(long long w, long long h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

#endif
