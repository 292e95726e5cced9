// Matches the luma of the current warped image to the previous composite:
// a linear map that gives the current overlap band the previous band's mean
// and standard deviation.
#ifndef BEXO_COMPOSITING_LUMA_COMPENSATION_H
#define BEXO_COMPOSITING_LUMA_COMPENSATION_H

#include <stdint.h>

// Mean and unbiased variance of a width x rows rectangle of bytes.
void kamoRegionMeanVariance(const uint8_t* plane, uint32_t stride, int32_t x0, uint32_t y0,
                            uint32_t width, uint32_t rows, float* mean, float* variance);

namespace bexo {

// The constants of the map Y' = (Y - muC) * g + muP.
struct LumaMap {
    float muP;   // previous band mean
    float muC;   // current band mean
    float gain;  // g
    int32_t G;   // 1024 g, at most 32767
    int32_t P;   // 4 muP
    int32_t M;   // 128 muC
};

// Derives the map from the two bands' statistics. A band without a finite
// gain (a flat current band, or a band of one pixel) keeps its contrast:
// only the mean is moved.
LumaMap lumaMapFromStats(float muP, float varP, float muC, float varC);

// Fixed-point form (quarter-level precision, rounded down) over count pixels.
void lumaMapFixedPortable(const LumaMap& map, uint8_t* pixels, int32_t count);

#if defined(__aarch64__)

void lumaMapFixedNeon(const LumaMap& map, uint8_t* pixels, int32_t count);

#endif

// Float form (rounded to the nearest level) over count pixels.
void lumaMapFloat(const LumaMap& map, uint8_t* pixels, int32_t count);

}  // namespace bexo

// W x H luma planes with stride W; off in [0, W) is the column of prev over
// which cur's column 0 lies. Updates cur's luma in place.
void kamoLumaCompensation(int32_t W, int32_t H, const uint8_t* prev, uint8_t* cur, int32_t off);

struct TaskPool;

// kamoLumaCompensation on the pool's threads and the calling one, over the
// rows of the bands [bandStarts[k], bandEnds[k]) (covering [0, H)) in chunks;
// the same bytes.
void kamoMultithreadLumaCompensation(TaskPool* pool, int32_t W, int32_t H, const uint8_t* prev,
                                     uint8_t* cur, int32_t off, int32_t bands, const int32_t* bandStarts,
                                     const int32_t* bandEnds);

#endif
