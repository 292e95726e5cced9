// The object's image kernels: each virtual operation hands its arguments to
// the kernel's free function; the corner extractors get the object's own
// detector and score, so the subclass's vector forms run inside them.
#include "registration/image_register.h"

#include "registration/coarse_shift.h"
#include "registration/fast10.h"
#include "registration/grid_corners.h"
#include "registration/luma_pyramid.h"

namespace {

// A virtual member cannot be stored as a plain function pointer, so the detector gets this free
// function and the object travels as an untyped pointer. The pointer must have been a
// kamoImageRegister* when it became void*, because the cast back is unchecked; objectOps sees to
// that.
void detectThrough(void* self, const uint8_t* window, uint32_t width, uint32_t height,
                   uint32_t stride, int32_t threshold, int32_t border, uint32_t* pairs,
                   uint32_t maxCount, uint32_t* count) {
    // The call is left unqualified so that it dispatches on the object's real type. Naming the
    // base class here would pin it to the base detector even for a kamoImageRegisterTarsa.
    static_cast<kamoImageRegister*>(self)->_kamoCornerFast10u8(window, width, height, stride,
                                                               threshold, border, pairs,
                                                               maxCount, count);
}

// The bound of 16 is only a note to the reader: the parameter is a plain pointer, which is why it
// passes on to a method taking const int32_t*.
uint32_t scoreThrough(void* self, const uint8_t* pixel, const int32_t offsets[16],
                      int32_t lowerBound) {
    return static_cast<kamoImageRegister*>(self)->_kamoCornerScoreFast10u8(pixel, offsets,
                                                                          lowerBound);
}

void scoreRowThrough(void* self, const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                     uint32_t n, uint8_t* flags, uint8_t* scores) {
    // flags and scores have the same type, so exchanging them would still compile; their order has
    // to match the method's.
    static_cast<kamoImageRegister*>(self)->_kamoCornerScoreRowFast10u8(row, offsets, threshold, n,
                                                                       flags, scores);
}

// Bundles one object with its three entry points. The bundle borrows the object and owns nothing,
// so it must not be used after the object is gone.
bexo::Fast10Ops objectOps(kamoImageRegister* self) {
    bexo::Fast10Ops ops;
    // The functions above dereference this without a null check.
    ops.self = self;
    ops.detect = detectThrough;
    ops.score = scoreThrough;
    ops.scoreRow = scoreRowThrough;
    return ops;
}

}  // namespace

// Returns 0, or -1 when levels is below 1, luma or a needed buffer is null, memory runs out or the
// level-0 filter fails. More than 10 levels are treated as 10. Each level is reduced from the one
// before it, so a width and height may be at most half the previous ones: a level 101 wide allows
// 50 next, whose last pixel reads column 99, while 51 would read column 101, past the end.
int32_t kamoImageRegister::_kamoBuildPyramids(int32_t srcHeight, int32_t srcWidth,
                                              int32_t channels, const uint8_t* luma,
                                              int32_t levels, uint8_t** set,
                                              const int32_t* stride, const int32_t* bufHeight,
                                              const int32_t* unit, const int32_t* width,
                                              const int32_t* height) {
    // The callee ignores srcHeight, channels, bufHeight and unit; the size of level 0 comes from
    // width[0] and height[0].
    return bexo::buildPyramids(srcHeight, srcWidth, channels, luma, levels, set, stride, bufHeight,
                               unit, width, height);
}

// Both images are read with the one stride and unit passed, so they must share a layout even where
// their sizes differ. There is no status to return; the result comes back through H.
void kamoImageRegister::_kamoCoarseShiftSearch(float* H, int32_t radius, int32_t level,
                                               const uint8_t* imageA, int32_t stride,
                                               int32_t unit, int32_t widthA, int32_t heightA,
                                               const uint8_t* imageB, int32_t widthB,
                                               int32_t heightB) {
    // level indexes both matrix tables unchecked, so it must be below kMaxPyramidLevels and its
    // matrices must be filled in beforehand.
    bexo::coarseShiftSearch(H, radius, levelToNormMatrices[level], normToLevelMatrices[level],
                            imageA, stride, unit, widthA, heightA, imageB, widthB, heightB);
}

int32_t kamoImageRegister::_kamoFeatExtractCorners(const uint8_t* image, int32_t stride,
                                                   int32_t bufHeight, int32_t width,
                                                   int32_t height, int32_t rowMin, int32_t rowMax,
                                                   int32_t colMin, int32_t colMax, float* rows,
                                                   float* cols, float* scores, int32_t* count) {
    // On a kamoImageRegisterTarsa this inherited body still runs, but detection goes from
    // detectThrough to the override and ends in cornerFast10u8Tarsa. The subclass therefore needs
    // no extractor of its own.
    return bexo::featExtractCorners(objectOps(this), image, stride, bufHeight, width, height,
                                    rowMin, rowMax, colMin, colMax, rows, cols, scores, count);
}

int32_t kamoImageRegister::_kamoFeatExtractCornersAll(const uint8_t* image, int32_t stride,
                                                      int32_t bufHeight, int32_t width,
                                                      int32_t height, int32_t rowMin,
                                                      int32_t rowMax, int32_t colMin,
                                                      int32_t colMax, float* rows, float* cols,
                                                      float* scores, int32_t* count) {
    // The bundle is a temporary that lasts until this call returns.
    return bexo::featExtractCornersAll(objectOps(this), image, stride, bufHeight, width, height,
                                       rowMin, rowMax, colMin, colMax, rows, cols, scores, count);
}

void kamoImageRegister::_kamoCornerFast10u8(const uint8_t* window, uint32_t width,
                                            uint32_t height, uint32_t stride, int32_t threshold,
                                            int32_t border, uint32_t* pairs, uint32_t maxCount,
                                            uint32_t* count) {
    // Calls the kernel directly: going through objectOps here would lead back to this method
    // without end.
    bexo::cornerFast10u8(window, width, height, stride, threshold, border, pairs, maxCount, count);
}

uint32_t kamoImageRegister::_kamoCornerScoreFast10u8(const uint8_t* pixel,
                                                     const int32_t* offsets,
                                                     int32_t lowerBound) {
    return bexo::cornerScoreFast10u8(pixel, offsets, lowerBound);
}

void kamoImageRegister::_kamoCornerScoreRowFast10u8(const uint8_t* row, const int32_t* offsets,
                                                    int32_t threshold, uint32_t n,
                                                    uint8_t* flags, uint8_t* scores) {
    bexo::fast10ScoreRow(row, offsets, threshold, n, flags, scores);
}

void kamoImageRegisterTarsa::_kamoCornerFast10u8(const uint8_t* window, uint32_t width,
                                                 uint32_t height, uint32_t stride,
                                                 int32_t threshold, int32_t border,
                                                 uint32_t* pairs, uint32_t maxCount,
                                                 uint32_t* count) {
    // Overrides the detector alone; score and row score are dispatched separately, so each needs
    // its own override below to leave the base form.
    bexo::cornerFast10u8Tarsa(window, width, height, stride, threshold, border, pairs, maxCount,
                              count);
}

uint32_t kamoImageRegisterTarsa::_kamoCornerScoreFast10u8(const uint8_t* pixel,
                                                          const int32_t* offsets,
                                                          int32_t lowerBound) {
    return bexo::cornerScoreFast10u8Tarsa(pixel, offsets, lowerBound);
}

void kamoImageRegisterTarsa::_kamoCornerScoreRowFast10u8(const uint8_t* row,
                                                         const int32_t* offsets,
                                                         int32_t threshold, uint32_t n,
                                                         uint8_t* flags, uint8_t* scores) {
    bexo::fast10ScoreRowTarsa(row, offsets, threshold, n, flags, scores);
}
