// Float to integer conversion that behaves the same on every target: NaN
// gives 0, values outside the type's range give its limits, everything else
// truncates toward zero (the AArch64 conversion rule).
#ifndef BEXO_COMMON_SATURATE_H
#define BEXO_COMMON_SATURATE_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace bexo {

template <typename I, typename F>
inline I saturateCast(F value) {
    static_assert(std::is_integral<I>::value, "integer target");
    static_assert(std::is_floating_point<F>::value, "floating source");
    if (value != value) return 0;
    // Compare in long double so the limits are represented exactly.
    const long double v = static_cast<long double>(value);
    if (v <= static_cast<long double>(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
    if (v >= static_cast<long double>(std::numeric_limits<I>::max()))
        return std::numeric_limits<I>::max();
    return static_cast<I>(value);
}

// Rounds to nearest (halves away from zero) before saturating.
template <typename I, typename F>
inline I saturateRound(F value) {
    if (value != value) return 0;
    return saturateCast<I>(std::round(value));
}

}  // namespace bexo

#endif
