// Per-key-frame colour correction: every byte value x of a channel becomes
// x times that channel's gain, rounded and limited to 255, through three
// 256-entry tables.
#ifndef BEXO_COMPOSITING_COLOR_CORRECTION_H
#define BEXO_COMPOSITING_COLOR_CORRECTION_H

#include <stdint.h>

// gains points at the gain rows (Y, V, U) of all key frames.
void kamoBuildColorCorrectionTables(int32_t imageIndex, uint8_t* lutY, uint8_t* lutV,
                                    uint8_t* lutU, const float* gains);

// Maps a tightly packed NV21 key frame in place.
void kamoColorCorrectNV21(int32_t imageIndex, uint8_t* image, int32_t width, int32_t height,
                          const float* gains);

#endif
