// The registration's in-place exchange sort of keys with their index order.
// Equal keys never move, so the order of ties is the input order.
#ifndef BEXO_REGISTRATION_EXCHANGE_SORT_H
#define BEXO_REGISTRATION_EXCHANGE_SORT_H

#include <stdint.h>

namespace bexo {

inline void registrationExchangeSort(float* keys, int32_t* order, int32_t m, bool descending) {
    for (int32_t a = 0; a + 1 < m; ++a)
        for (int32_t b = a + 1; b < m; ++b) {
            const bool swap = descending ? keys[a] < keys[b] : keys[b] < keys[a];
            if (!swap) continue;
            const float k = keys[a];
            keys[a] = keys[b];
            keys[b] = k;
            const int32_t o = order[a];
            order[a] = order[b];
            order[b] = o;
        }
}

}  // namespace bexo

#endif
