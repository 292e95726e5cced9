// Spreads the colour difference left at the seam into the current image:
// per row a correction is estimated at knots right of the seam from the seam
// differences of nearby rows (a pyramid of them for far knots) and
// interpolated linearly between the knots.
#ifndef BEXO_COMPOSITING_SEAM_BLENDING_H
#define BEXO_COMPOSITING_SEAM_BLENDING_H

#include <stdint.h>

namespace bexo {

enum { kBlendLevels = 7, kBlendMaxKnots = 32 };

}  // namespace bexo

class KAMOImageBlendingCR;

// Task record of one row band on the task pool.
struct PanoBlendBandTask {
    const int32_t* optSeam;
    const int16_t* diffY;
    const int16_t* diffV;
    const int16_t* diffU;
    int32_t imagePos;
    uint8_t* image;
    int32_t stride;
    int32_t rows;
    int32_t rowStart;
    int32_t rowEnd;
    int32_t slot;
    // A pyramid already built for this image, shared by the bands; null when
    // the band builds its own.
    const KAMOImageBlendingCR* pyramid;
};

// Level L of the seam pyramid from level L - 1 (five arrays each: luma, V, U
// differences, column, row). The object pointer is not read.
void kamoSeamPyramidReduce(const void* object, int16_t* outY, int16_t* outV, int16_t* outU,
                           int16_t* outCol, int16_t* outRow, int32_t outLen, const int16_t* inY,
                           const int16_t* inV, const int16_t* inU, const int16_t* inCol,
                           const int16_t* inRow, int32_t inLen);

namespace bexo {

// Knots of one row whose seam lies at panorama column x, for an image whose
// right edge is panorama column end - 1. Returns K; knots[0 .. K] are written
// (knots[K] is the last column). Needs x < end - 1.
int32_t blendKnots(int32_t x, int32_t end, int32_t* knots);

}  // namespace bexo

// The portable blending class. Columns in the pyramid are kept relative to
// the current image's column 0, so panoramas of any width fit 16 bits.
class KAMOImageBlendingCR {
public:
    explicit KAMOImageBlendingCR(int32_t n);
    ~KAMOImageBlendingCR();
    KAMOImageBlendingCR(const KAMOImageBlendingCR&) = delete;
    KAMOImageBlendingCR& operator=(const KAMOImageBlendingCR&) = delete;

    // False when the arrays could not be allocated; nothing may be blended then.
    bool valid() const { return valid_; }

    // Blends rows 0 .. n-1 of the current image (NV21, rows stride bytes
    // apart, chroma n x stride bytes after the first luma byte).
    virtual void blend(const int32_t* optSeam, const int16_t* dY, const int16_t* dV,
                       const int16_t* dU, int32_t imagePos, uint8_t* image, int32_t stride);
    virtual void buildSeamPyramid(const int32_t* optSeam, const int16_t* dY, const int16_t* dV,
                                  const int16_t* dU, int32_t imagePos);
    // Correction at knot k (image row row, column x relative to the image) from
    // the len samples of one level.
    virtual void sampleSeamCorrection(int32_t k, int32_t window, int32_t len, const int16_t* dY,
                                      const int16_t* dV, const int16_t* dU, const int16_t* cols,
                                      const int16_t* rows, int32_t row, int32_t x);
    void sampleKnot(int32_t k, int32_t row, int32_t x);

    const float* knotValues(int c) const { return knotValue[c]; }
    int32_t levelLength(int32_t level) const { return levelLen[level]; }
    const int16_t* levelDifferences(int32_t level, int c) const { return levelDiff[level][c]; }
    const int16_t* levelPositions(int32_t level, int c) const { return levelPos[level][c]; }

protected:
    // Levels 1 to 6 from level 0.
    void reducePyramid();
    // Clears knot k and gives the sample range of its window; false when empty.
    bool knotSamples(int32_t k, int32_t window, int32_t len, int32_t row, int32_t* j0,
                     int32_t* j1);
    // Knot k from the sums {weight, w dY, w dV, w dU}.
    void storeKnot(int32_t k, bool withChroma, const float* sums);
    // Blends rows [rowStart, rowEnd) from the pyramid already built; vector
    // lanes apply the long segments in the vector class.
    void blendRange(const int32_t* optSeam, int32_t imagePos, uint8_t* image, int32_t stride,
                    int32_t rowStart, int32_t rowEnd, bool vectorSegments);

    // A view of another object's built pyramid with knot values of its own;
    // allocates nothing, and the other object must outlive it.
    explicit KAMOImageBlendingCR(const KAMOImageBlendingCR* built);

    int16_t* levelDiff[bexo::kBlendLevels][3];
    int16_t* levelPos[bexo::kBlendLevels][2];
    float* knotValue[3];
    int32_t numRows;
    int32_t levelLen[bexo::kBlendLevels];
    bool valid_;

private:
    bool ownsArrays_;
    float viewKnots_[3][bexo::kBlendMaxKnots];
};

// The form that runs: vector lanes for the pyramid's level 0, the knot sums
// (8 samples at a time, reciprocal-square-root estimate, fused
// multiply-adds) and the long segments of a row.
class KAMOImageBlendingV : public KAMOImageBlendingCR {
public:
    explicit KAMOImageBlendingV(int32_t n) : KAMOImageBlendingCR(n) {}
    // Blends rows of another object's pyramid, built with buildSeamPyramid
    // for the same seam; see blendBuiltRows.
    explicit KAMOImageBlendingV(const KAMOImageBlendingCR* built) : KAMOImageBlendingCR(built) {}
    void buildSeamPyramid(const int32_t* optSeam, const int16_t* dY, const int16_t* dV,
                          const int16_t* dU, int32_t imagePos) override;
    void sampleSeamCorrection(int32_t k, int32_t window, int32_t len, const int16_t* dY,
                              const int16_t* dV, const int16_t* dU, const int16_t* cols,
                              const int16_t* rows, int32_t row, int32_t x) override;
    virtual void blendRows(const int32_t* optSeam, const int16_t* dY, const int16_t* dV,
                           const int16_t* dU, int32_t imagePos, uint8_t* image, int32_t stride,
                           int32_t rowStart, int32_t rowEnd);
    // blendRows without building the pyramid: the one this object has or
    // views must be built for optSeam and imagePos.
    void blendBuiltRows(const int32_t* optSeam, int32_t imagePos, uint8_t* image, int32_t stride,
                        int32_t rowStart, int32_t rowEnd);
};

// Pool task body: blends the band of a PanoBlendBandTask with its own object.
int32_t kamoImageBlendingBandTask(void* record);

struct TaskPool;

// Blends the rows of the current image's `bands` row bands (1 to
// TASK_POOL_SLOTS) in chunks that the pool's threads and the calling thread
// take as they come free, and returns when all are done. The seam
// pyramid is built once, on the calling thread, and read by every band, so
// the pool threads allocate nothing; without its storage nothing is blended.
void kamoMultithreadImageBlendingV(TaskPool* pool, const int32_t* optSeam, const int16_t* dY,
                                   const int16_t* dV, const int16_t* dU, int32_t imagePos,
                                   uint8_t* image, int32_t rows, int32_t stride, int32_t bands,
                                   const int32_t* bandStarts, const int32_t* bandEnds);

// The lane kernels of the vector class, in a portable form that emulates the
// vector instructions exactly and, on AArch64, in NEON. Tests compare them.

namespace bexo {

// The knot sums in the form that the vector class runs on this processor
// (AVX2 with the fused instruction, NEON, or the portable form).
void knotSums(const int16_t* dY, const int16_t* dV, const int16_t* dU, const int16_t* cols,
              const int16_t* rows, int32_t j0, int32_t j1, int32_t row, int32_t x,
              bool withChroma, float* out);

// Sums of one knot over samples [j0, j1): out = {weight, w dY, w dV, w dU};
// chroma only when withChroma.
void knotSumsPortable(const int16_t* dY, const int16_t* dV, const int16_t* dU,
                      const int16_t* cols, const int16_t* rows, int32_t j0, int32_t j1,
                      int32_t row, int32_t x, bool withChroma, float* out);
// Adds trunc(v + i s) to count luma bytes; returns the v reached after them.
float blendLumaSegmentPortable(uint8_t* luma, int32_t count, float v, float s);
// Adds the V and U ramps to count V,U pairs; updates vV and vU.
void blendChromaSegmentPortable(uint8_t* pairs, int32_t count, float* vV, float sV, float* vU,
                                float sU);

}  // namespace bexo

#if defined(__aarch64__)

namespace bexo {

void knotSumsNeon(const int16_t* dY, const int16_t* dV, const int16_t* dU,
                  const int16_t* cols, const int16_t* rows, int32_t j0, int32_t j1,
                  int32_t row, int32_t x, bool withChroma, float* out);
float blendLumaSegmentNeon(uint8_t* luma, int32_t count, float v, float s);
void blendChromaSegmentNeon(uint8_t* pairs, int32_t count, float* vV, float sV, float* vU,
                            float sU);

}  // namespace bexo

#endif

#endif
