// FAST segment test in its 10-of-16 form on 8-bit level images: the corner
// detector and the corner score that the grid extraction ranks by. The
// portable forms serve the base registration object, the vector forms its
// NEON subclass; both give the same corners and the same scores.
#ifndef BEXO_REGISTRATION_FAST10_H
#define BEXO_REGISTRATION_FAST10_H

#include <cstdint>

// Byte offsets of the 16 circle positions for a row stride.
void kamoFast10CircleOffsets(int32_t offsets[16], int32_t stride);

// 1 when 10 cyclically contiguous circle pixels are all brighter than
// centre + threshold or all darker than centre - threshold (strict, no
// saturation), 0 otherwise.
int32_t kamoFast10SegmentTest(const uint8_t* pixel, const int32_t offsets[16], int32_t threshold);

namespace bexo {

// Detector: tests rows and columns [border, size - border) of the window in
// raster order and writes each corner as the pair (column, row); stops once
// maxCount corners are written (0: writes nothing). Sizes are compared in 64
// bits, so a window no larger than twice the border tests nothing; a zero
// stride means rows of `width` bytes. The vector form reads no pixel beyond
// the circle of a tested pixel.
void cornerFast10u8(const uint8_t* window, uint32_t width, uint32_t height, uint32_t stride,
                    int32_t threshold, int32_t border, uint32_t* pairs, uint32_t maxCount,
                    uint32_t* count);
void cornerFast10u8Tarsa(const uint8_t* window, uint32_t width, uint32_t height,
                         uint32_t stride, int32_t threshold, int32_t border, uint32_t* pairs,
                         uint32_t maxCount, uint32_t* count);

// Score: the largest threshold at which the pixel still passes the segment
// test. The portable form bisects from lowerBound and never returns less;
// the vector form reads the arc extremes directly and ignores lowerBound, and
// returns 0 for a pixel that is no corner.
uint32_t cornerScoreFast10u8(const uint8_t* pixel, const int32_t offsets[16],
                             int32_t lowerBound);
uint32_t cornerScoreFast10u8Tarsa(const uint8_t* pixel, const int32_t offsets[16],
                                  int32_t lowerBound);

// The detector and score as the extractors reach them: the registration
// object hands in its own virtual operations through `self`.
struct Fast10Ops {
    void* self;
    void (*detect)(void* self, const uint8_t* window, uint32_t width, uint32_t height,
                   uint32_t stride, int32_t threshold, int32_t border, uint32_t* pairs,
                   uint32_t maxCount, uint32_t* count);
    uint32_t (*score)(void* self, const uint8_t* pixel, const int32_t offsets[16],
                      int32_t lowerBound);
    // Both at once along a row, when the form has it: for n consecutive
    // pixels from `row`, flags (0xFF: passes the segment test at threshold)
    // and every score, the one `score` gives with lowerBound = threshold
    // where a flag is set (scores are below 255).
    void (*scoreRow)(void* self, const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                     uint32_t n, uint8_t* flags, uint8_t* scores) = nullptr;
};
Fast10Ops fast10PortableOps();
Fast10Ops fast10TarsaOps();

// Lane kernels of the vector forms. The Lanes variants are the scalar
// emulation, compiled everywhere; without NEON or SSE2 the vector forms use them,
// and the Tarsa entries run them while tests force the portable forms.
// Reject flags (0xFF: cannot be a corner) of n consecutive pixels from `row`.
void fast10RejectRow(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                     uint32_t n, uint8_t* flags);
void fast10RejectRowLanes(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                          uint32_t n, uint8_t* flags);
// Corner flags (0xFF: passes the segment test) of n consecutive pixels from `row`.
void fast10CornerRow(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                     uint32_t n, uint8_t* flags);
void fast10CornerRowLanes(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                          uint32_t n, uint8_t* flags);
uint32_t cornerScoreFast10u8Lanes(const uint8_t* pixel, const int32_t offsets[16]);
uint32_t cornerScoreFast10u8Vector(const uint8_t* pixel, const int32_t offsets[16]);
// Corner flags and scores of n consecutive pixels (Fast10Ops::scoreRow) of
// the portable and the vector forms. Every score is written; only those of
// flagged pixels are meant (the portable forms write 0 for the others).
void fast10ScoreRow(const uint8_t* row, const int32_t offsets[16], int32_t threshold, uint32_t n,
                    uint8_t* flags, uint8_t* scores);
void fast10ScoreRowTarsa(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                         uint32_t n, uint8_t* flags, uint8_t* scores);
void fast10ScoreRowVector(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                          uint32_t n, uint8_t* flags, uint8_t* scores);
void fast10ScoreRowLanes(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                         uint32_t n, uint8_t* flags, uint8_t* scores);

}  // namespace bexo

#endif
