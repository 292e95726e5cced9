// Seam between the previous composite and the current warped image: a
// minimum-cost top-to-bottom path through their overlap, cheap where the two
// agree and where both are smooth.
#ifndef BEXO_COMPOSITING_SEAM_SEARCH_H
#define BEXO_COMPOSITING_SEAM_SEARCH_H

#include <stdint.h>

// Task record of one seam search on the task pool.
struct PanoSeamTask {
    const uint8_t* prevImage;
    const uint8_t* curImage;
    int32_t overlapWidth;
    int32_t rows;
    int32_t* seam;
    int32_t prevPos;
    int32_t curPos;
    int32_t stride;
};

namespace bexo {

// Squared curvature of the profile (am, a, ap): s^2 / (1 + (d^2 >> 2))^3.
float seamCurvature(int32_t am, int32_t a, int32_t ap);

// The cost rows of the search in their portable form (the lanes emulate the
// vector instructions exactly) and, on AArch64, in NEON; tests compare them.
// Columns 1 to 3 and those past the lanes divide exactly; lanes multiply by a
// reciprocal estimate refined by one Newton-Raphson step.
// Luma costs cost[1 .. w-2] of one row; pRow is the previous image's row at
// the overlap's first column, q the chroma costs of the row.
void seamLumaCostsPortable(const uint8_t* pRow, const uint8_t* cRow, int32_t stride,
                           int32_t w, bool vertical, const uint32_t* q, uint32_t* cost);
// Chroma costs q[0 .. np-1] of one chroma row (rows above and below exist);
// pRow is the previous image's chroma row at the pair over the current pair 0.
void seamChromaCostsPortable(const uint8_t* pRow, const uint8_t* cRow, int32_t stride,
                             int32_t np, uint32_t* q);

// One row of the path search: path costs now[0 .. w-1] from the row before
// and the row's pixel costs cost[1 .. w-2], and the row's 2-bit move codes,
// four columns a byte. The vector forms give the same costs and codes.
void seamPathRowPortable(const uint64_t* before, const uint32_t* cost, int32_t w, uint64_t* now,
                         uint8_t* code);

}  // namespace bexo

#if defined(__aarch64__)

namespace bexo {

void seamLumaCostsNeon(const uint8_t* pRow, const uint8_t* cRow, int32_t stride, int32_t w,
                       bool vertical, const uint32_t* q, uint32_t* cost);
void seamChromaCostsNeon(const uint8_t* pRow, const uint8_t* cRow, int32_t stride, int32_t np,
                         uint32_t* q);
void seamPathRowNeon(const uint64_t* before, const uint32_t* cost, int32_t w, uint64_t* now,
                     uint8_t* code);

}  // namespace bexo

#endif
#if defined(__x86_64__)

namespace bexo {

// The cost rows and the path row in AVX2 with the fused instruction: only
// on processors that have both (processorFeatures().avx2Fma).
void seamLumaCostsAvx2(const uint8_t* pRow, const uint8_t* cRow, int32_t stride, int32_t w,
                       bool vertical, const uint32_t* q, uint32_t* cost);
void seamChromaCostsAvx2(const uint8_t* pRow, const uint8_t* cRow, int32_t stride, int32_t np,
                         uint32_t* q);
void seamPathRowAvx2(const uint64_t* before, const uint32_t* cost, int32_t w, uint64_t* now,
                     uint8_t* code);

}  // namespace bexo

#endif

// prev and cur are NV21 images of h rows at the given stride; column x of cur
// lies over column x + (curPos - prevPos) of prev, for x in [0, w). Writes
// seam[y] for every image row y, a column of cur in [0, w). Path costs are
// 64-bit, so tall textured overlaps cannot wrap them. Returns 0; -1 (seam set
// to column 0) when the overlap is narrower than 5 columns, reaches past the
// stride, or working storage cannot be had.
int32_t kamoSeamFinding(const uint8_t* prev, const uint8_t* cur, int32_t w, int32_t h,
                        int32_t* seam, int32_t prevPos, int32_t curPos, int32_t stride);

// Pool task body: runs kamoSeamFinding on a PanoSeamTask.
int32_t kamoSeamFindingTask(void* record);

struct TaskPool;

// Seam of the pair (i-1, i): the tables are indexed by image (images,
// offsets) or by pair i-1 (overlap widths, row counts, seam outputs). The
// cost rows are computed in bands on the pool's threads, a chunk of rows at a
// time, while the calling thread runs the path over the chunk before; the
// seam is kamoSeamFinding's. Returns when the seam is written.
void kamoMultithreadSeamFinding(TaskPool* pool, int32_t i, uint8_t* const* images,
                                const int32_t* overlapWidths, const int32_t* rowCounts,
                                int32_t* const* seamOut, const int32_t* offsets, int32_t stride);

#endif
