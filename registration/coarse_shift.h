// Coarse shift search: every whole-pixel translation within a window at the
// coarsest pyramid level, scored by the normalised cross-correlation of the
// overlapping level images; the best one goes into the homography.
#ifndef BEXO_REGISTRATION_COARSE_SHIFT_H
#define BEXO_REGISTRATION_COARSE_SHIFT_H

#include <cstdint>

namespace bexo {

// H (row-vector form, normalised coordinates, set B to set A) is rewritten in
// place. levelToNorm / normToLevel are the level's two transforms; stride
// serves both images; unit is not read. Moment sums are exact integers, so a
// flat overlap stays flat; the overlap of a wild or non-finite translation is
// bounded to both images and reads nothing outside them.
void coarseShiftSearch(float H[9], int32_t radius, const float levelToNorm[9],
                       const float normToLevel[9], const uint8_t* imageA, int32_t stride,
                       int32_t unit, int32_t widthA, int32_t heightA, const uint8_t* imageB,
                       int32_t widthB, int32_t heightB);

// The same search around a translation that already carries the expected
// displacement: column shifts go both ways (within columnRadius, which the
// caller sizes to the estimate's error) and overlaps down to an eighth of
// the level are scored, since a start near the edge of the overlap leaves
// less of it than the search from identity ever sees.
void coarseShiftSearchAround(float H[9], int32_t radius, int32_t columnRadius,
                             const float levelToNorm[9],
                             const float normToLevel[9], const uint8_t* imageA,
                             int32_t stride, int32_t widthA, int32_t heightA,
                             const uint8_t* imageB, int32_t widthB, int32_t heightB);

// Every column shift along the panning axis whose overlap keeps at least
// minColumns columns, each at its best row shift within radius: writes up to
// maxOut starts (H with that translation, best score first) whose scores
// are local peaks along the axis, and returns how many. A start needs no
// estimate of the displacement, so a pair without positions, or with
// positions far off, still meets where its frames overlap.
int32_t coarseShiftCandidates(const float H[9], int32_t radius, int32_t minColumns,
                              const float levelToNorm[9], const float normToLevel[9],
                              const uint8_t* imageA, int32_t stride, int32_t widthA,
                              int32_t heightA, const uint8_t* imageB, int32_t widthB,
                              int32_t heightB, float (*out)[9], int32_t maxOut);

// Exact moment sums of a pair of equally sized pixel runs.
struct PairMoments {
    uint64_t sumA, sumB, sumAA, sumBB, sumAB;
};

// Adds the moments of n pixel pairs to m. The Lanes form is the scalar
// emulation; without NEON the plain form is it.
void pairMomentsRow(const uint8_t* a, const uint8_t* b, int64_t n, PairMoments* m);
void pairMomentsRowLanes(const uint8_t* a, const uint8_t* b, int64_t n, PairMoments* m);

// NCC of a rows x cols overlap (both images at the same stride); false when
// either side has no variance, which leaves the shift unscored.
bool coarseShiftNcc(const uint8_t* a, const uint8_t* b, int32_t stride, int64_t rows,
                    int64_t cols, float* score);

}  // namespace bexo

#endif
