#include "compositing/seam_search.h"

#include <cstring>

#include "engine/saturate.h"
#include "engine/task_pool.h"
#include "platform/android_log.h"
#include "platform/memory.h"

namespace {

// A path that stays on a border column pays this for every row there.
const uint64_t kBorderCost = 196607;

enum { kMoveStraight = 0, kMoveLeft = 1, kMoveRight = 2 };

inline uint32_t scaledCost(float s) { return bexoSaturateCast<uint32_t>(64.0f * s); }

// Chroma costs of one chroma row c (pairs 0 .. np-1); rows c-1 and c+1 exist.
void chromaCostRow(const uint8_t* chromaP, const uint8_t* chromaC, int32_t stride, int32_t c,
                   int32_t off2, int32_t np, uint32_t* q) {
    const uint8_t* pRow = chromaP + static_cast<int64_t>(c) * stride;
    const uint8_t* cRow = chromaC + static_cast<int64_t>(c) * stride;
    for (int32_t p = 1; p <= np - 2; ++p) {
        float s8 = 0.0f;
        int32_t diff2 = 0;
        for (int ch = 0; ch < 2; ++ch) {
            const int32_t bp = 2 * (p + off2) + ch;
            const int32_t bc = 2 * p + ch;
            s8 += kamoSeamCurvature(pRow[bp - 2], pRow[bp], pRow[bp + 2]);
            s8 += kamoSeamCurvature(pRow[bp - stride], pRow[bp], pRow[bp + stride]);
            s8 += kamoSeamCurvature(cRow[bc - 2], cRow[bc], cRow[bc + 2]);
            s8 += kamoSeamCurvature(cRow[bc - stride], cRow[bc], cRow[bc + stride]);
            const int32_t d = static_cast<int32_t>(pRow[bp]) - cRow[bc];
            diff2 += d * d;
        }
        q[p] = (static_cast<uint32_t>(diff2) + scaledCost(s8)) >> 2;
    }
    q[0] = q[1];
    q[np - 1] = q[np - 2];
}

}  // namespace

float kamoSeamCurvature(int32_t am, int32_t a, int32_t ap) {
    const int32_t d = ap - am;
    const int32_t s = am + ap - 2 * a;
    const float t = static_cast<float>(1 + ((d * d) >> 2));
    return static_cast<float>(s * s) / (t * t * t);
}

int32_t kamoSeamFinding(const uint8_t* prev, const uint8_t* cur, int32_t w, int32_t h,
                        int32_t* seam, int32_t prevPos, int32_t curPos, int32_t stride) {
    const int64_t off = static_cast<int64_t>(curPos) - prevPos;
    const int32_t np = (w + 1) >> 1;
    const int64_t off2 = off >> 1;
    bool fits = h >= 1 && w >= 5 && off >= 0 && off + w <= stride &&
                2 * (np - 1 + off2) + 1 < stride && 2 * (np - 1) + 1 < stride;
    uint64_t* rowA = nullptr;
    uint64_t* rowB = nullptr;
    uint32_t* q = nullptr;
    uint8_t* codes = nullptr;
    const int32_t codeStride = (w + 3) / 4;
    if (fits) {
        rowA = bexoAllocArray<uint64_t>(w);
        rowB = bexoAllocArray<uint64_t>(w);
        q = bexoAllocArray<uint32_t>(np);
        codes = bexoAllocArray<uint8_t>(static_cast<size_t>(codeStride) * h);
    }
    if (!fits || !rowA || !rowB || !q || !codes) {
        __android_log_print(ANDROID_LOG_DEBUG, "Panorama", "seam finding skipped\n");
        for (int32_t y = 0; seam && y < h; ++y) seam[y] = 0;
        bexoFree(rowA);
        bexoFree(rowB);
        bexoFree(q);
        bexoFree(codes);
        return -1;
    }

    const uint8_t* chromaP = prev + static_cast<int64_t>(h) * stride;
    const uint8_t* chromaC = cur + static_cast<int64_t>(h) * stride;
    const int32_t chromaRows = h / 2;
    const int32_t qShift = w % 2;
    uint64_t* before = rowA;  // zeros for the first row
    uint64_t* now = rowB;
    for (int32_t r = 0; r < h; ++r) {
        const int32_t y = h - 1 - r;
        if ((r & 1) == 0) {
            const int32_t c = y >> 1;
            if (r < 2 || r >= h - 2 || c + 1 >= chromaRows)
                std::memset(q, 0, sizeof(uint32_t) * np);
            else
                chromaCostRow(chromaP, chromaC, stride, c, static_cast<int32_t>(off2), np, q);
        }
        const uint8_t* pRow = prev + static_cast<int64_t>(y) * stride + off;
        const uint8_t* cRow = cur + static_cast<int64_t>(y) * stride;
        const bool vertical = r > 0 && r < h - 1;
        uint8_t* code = codes + static_cast<int64_t>(y) * codeStride;

        now[0] = before[0] + kBorderCost;
        code[0] |= kMoveRight;
        for (int32_t x = 1; x <= w - 2; ++x) {
            float horiz = kamoSeamCurvature(pRow[x - 1], pRow[x], pRow[x + 1]) +
                          kamoSeamCurvature(cRow[x - 1], cRow[x], cRow[x + 1]);
            float s4 = horiz;
            if (vertical) {
                float vert = kamoSeamCurvature(pRow[x - stride], pRow[x], pRow[x + stride]) +
                             kamoSeamCurvature(cRow[x - stride], cRow[x], cRow[x + stride]);
                s4 = vert + horiz;
            }
            const int32_t d = static_cast<int32_t>(pRow[x]) - cRow[x];
            const uint64_t cost = static_cast<uint64_t>(d * d) + scaledCost(s4) +
                                  q[(x + qShift) >> 1];
            const uint64_t left = before[x - 1], mid = before[x], right = before[x + 1];
            uint64_t best = mid;
            int move = kMoveStraight;
            if (right < (left < mid ? left : mid)) {
                best = right;
                move = kMoveRight;
            } else if (left < mid) {
                best = left;
                move = kMoveLeft;
            }
            now[x] = cost + best;
            code[x >> 2] |= static_cast<uint8_t>(move << (2 * (x & 3)));
        }
        now[w - 1] = before[w - 1] + kBorderCost;
        code[(w - 1) >> 2] |= static_cast<uint8_t>(kMoveLeft << (2 * ((w - 1) & 3)));
        uint64_t* t = before;
        before = now;
        now = t;
    }

    int32_t start = 0;
    for (int32_t x = 1; x < w; ++x)
        if (before[x] < before[start]) start = x;
    seam[0] = start;
    for (int32_t y = 1; y < h; ++y) {
        const int32_t x = seam[y - 1];
        const int move = (codes[static_cast<int64_t>(y - 1) * codeStride + (x >> 2)] >> (2 * (x & 3))) & 3;
        seam[y] = x + (move == kMoveLeft ? -1 : (move == kMoveRight ? 1 : 0));
    }
    bexoFree(rowA);
    bexoFree(rowB);
    bexoFree(q);
    bexoFree(codes);
    return 0;
}

int32_t kamoSeamFindingTask(void* record) {
    const PanoSeamTask* t = static_cast<const PanoSeamTask*>(record);
    kamoSeamFinding(t->prevImage, t->curImage, t->overlapWidth, t->rows, t->seam, t->prevPos,
                    t->curPos, t->stride);
    return 0;
}

void kamoMultithreadSeamFinding(TaskPool* pool, int32_t i, uint8_t* const* images,
                                const int32_t* overlapWidths, const int32_t* rowCounts,
                                int32_t* const* seamOut, const int32_t* offsets, int32_t stride) {
    PanoSeamTask task = {images[i - 1],     images[i],     overlapWidths[i - 1],
                         rowCounts[i - 1],  seamOut[i - 1], offsets[i - 1],
                         offsets[i],        stride};
    taskPoolBeginBatch(pool, 1);
    taskPoolSetCustFunc(pool, kamoSeamFindingTask, &task, 0);
    taskPoolWaitAll(pool);
}
