// The complementary multiply-with-carry generator of the robust estimation.
// Always seeded with 0 there, so every estimation is reproducible.
#ifndef BEXO_REGISTRATION_CMWC_RANDOM_H
#define BEXO_REGISTRATION_CMWC_RANDOM_H

#include <stdint.h>

struct CmwcRandState {
    uint32_t Q[4096];
    uint32_t carry;
    uint32_t index;  // position of the last value drawn
};

// The single-precision value nearest to 1/65535.
extern const float randUnitScale;

void cmwcRandSeed(CmwcRandState* state, uint32_t seed);
uint32_t cmwcRandNext(CmwcRandState* state);

#endif
