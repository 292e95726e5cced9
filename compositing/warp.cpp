#include "compositing/warp.h"

#include <cmath>
#include <cstring>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "compositing/reciprocal_estimates.h"
#include "platform/android_log.h"
#include "platform/memory.h"

#define WARP_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "Panorama", __VA_ARGS__)

namespace {

const float kPiF = 3.14159274f;

// 2 - a * b with one rounding; infinity times zero gives 2 (FRECPS).
template <class Fma>
KAMO_ALWAYS_INLINE float reciprocalStep(float a, float b) {
    if ((std::isinf(a) && b == 0.0f) || (a == 0.0f && std::isinf(b))) return 2.0f;
    return Fma::fma(-a, b, 2.0f);
}

struct SamplePos {
    float xs, ys;
};

inline float clampPos(float v, float hi) {
    // NaN compares false and becomes 0, as the vector max-number does.
    if (!(v >= 0.0f)) v = 0.0f;
    if (v > hi) v = hi;
    return v;
}

}  // namespace

namespace {

// Bilinear sample of luma (and chroma on even rows and columns) at one
// source position with 8-bit weights; inlined into the row loops.
inline void sampleBilinear(const uint8_t* src, int32_t sw, int32_t sh, float xs, float ys,
                           uint8_t* dstLuma, uint8_t* dstChroma) {
    xs = clampPos(xs, static_cast<float>(sw - 1));
    ys = clampPos(ys, static_cast<float>(sh - 1));
    const int32_t ix = static_cast<int32_t>(xs), iy = static_cast<int32_t>(ys);
    const int32_t fx8 = static_cast<int32_t>((xs - static_cast<float>(ix)) * 256.0f);
    const int32_t fy8 = static_cast<int32_t>((ys - static_cast<float>(iy)) * 256.0f);
    const int32_t w00 = ((255 - fx8) * (255 - fy8) + 128) >> 8;
    const int32_t w01 = (fx8 * (255 - fy8) + 128) >> 8;
    const int32_t w10 = ((255 - fx8) * fy8 + 128) >> 8;
    const int32_t w11 = (fx8 * fy8 + 128) >> 8;
    // Neighbours outside the image carry weight 0; read an in-bounds byte.
    const int32_t ix1 = ix + 1 < sw ? ix + 1 : ix;
    const int32_t iy1 = iy + 1 < sh ? iy + 1 : iy;
    const uint8_t* r0 = src + static_cast<int64_t>(iy) * sw;
    const uint8_t* r1 = src + static_cast<int64_t>(iy1) * sw;
    *dstLuma = static_cast<uint8_t>(((w00 * r0[ix] + 128) >> 8) + ((w01 * r0[ix1] + 128) >> 8) +
                                    ((w10 * r1[ix] + 128) >> 8) + ((w11 * r1[ix1] + 128) >> 8));
    if (!dstChroma) return;
    // Chroma pairs: the right and lower neighbours stay inside the plane.
    const int32_t chromaRows = sh / 2;
    const int32_t pairs = sw / 2;
    if (chromaRows < 1 || pairs < 1) {
        dstChroma[0] = dstChroma[1] = 128;
        return;
    }
    int32_t crow = iy >> 1;
    if (crow >= chromaRows) crow = chromaRows - 1;
    const int32_t crow1 = crow + 1 < chromaRows ? crow + 1 : crow;
    int32_t cx = ix & ~1;
    if (cx > 2 * (pairs - 1)) cx = 2 * (pairs - 1);
    const int32_t cx1 = cx + 2 <= 2 * (pairs - 1) ? cx + 2 : cx;
    const uint8_t* c0 = src + static_cast<int64_t>(sw) * sh + static_cast<int64_t>(crow) * sw;
    const uint8_t* c1 = src + static_cast<int64_t>(sw) * sh + static_cast<int64_t>(crow1) * sw;
    for (int k = 0; k < 2; ++k)
        dstChroma[k] = static_cast<uint8_t>(
            ((w00 * c0[cx + k] + 128) >> 8) + ((w01 * c0[cx1 + k] + 128) >> 8) +
            ((w10 * c1[cx + k] + 128) >> 8) + ((w11 * c1[cx1 + k] + 128) >> 8));
}

}  // namespace

void kamoWarpBilinear(const uint8_t* src, int32_t sw, int32_t sh, float xs, float ys,
                      uint8_t* dstLuma, uint8_t* dstChroma) {
    sampleBilinear(src, sw, sh, xs, ys, dstLuma, dstChroma);
}

namespace {

struct RowRay {
    bool cylindrical;
    float v, sa, ca;
};

inline void rayOf(const RowRay& row, float su, float cu, float d[3]) {
    if (row.cylindrical) {
        d[0] = su;
        d[1] = row.v;
        d[2] = cu;
    } else {
        d[0] = row.sa * su;
        d[1] = row.ca;
        d[2] = row.sa * cu;
    }
}

template <class Fma>
KAMO_ALWAYS_INLINE void project(const float m[9], const float d[3], float* x, float* y, float* z) {
    *x = Fma::fma(m[2], d[2], Fma::fma(m[1], d[1], m[0] * d[0]));
    *y = Fma::fma(m[5], d[2], Fma::fma(m[4], d[1], m[3] * d[0]));
    *z = Fma::fma(m[8], d[2], Fma::fma(m[7], d[1], m[6] * d[0]));
}

// Four columns: positions through the refined reciprocal estimate.
template <class Fma>
KAMO_ALWAYS_INLINE void positions4Portable(const float m[9], const RowRay& row, const float* su, const float* cu,
                        SamplePos out[4]) {
    for (int l = 0; l < 4; ++l) {
        float d[3], x, y, z;
        rayOf(row, su[l], cu[l], d);
        project<Fma>(m, d, &x, &y, &z);
        const float e = kamoRecipEstimate(z);
        const float inv = e * reciprocalStep<Fma>(z, e);
        out[l].xs = x * inv;
        out[l].ys = y * inv;
    }
}

#if defined(__aarch64__)
void positions4Neon(const float m[9], const RowRay& row, const float* su, const float* cu,
                    SamplePos out[4]) {
    float32x4_t s = vld1q_f32(su), c = vld1q_f32(cu);
    float32x4_t d0, d1, d2;
    if (row.cylindrical) {
        d0 = s;
        d1 = vdupq_n_f32(row.v);
        d2 = c;
    } else {
        d0 = vmulq_n_f32(s, row.sa);
        d1 = vdupq_n_f32(row.ca);
        d2 = vmulq_n_f32(c, row.sa);
    }
    float32x4_t x = vfmaq_n_f32(vfmaq_n_f32(vmulq_n_f32(d0, m[0]), d1, m[1]), d2, m[2]);
    float32x4_t y = vfmaq_n_f32(vfmaq_n_f32(vmulq_n_f32(d0, m[3]), d1, m[4]), d2, m[5]);
    float32x4_t z = vfmaq_n_f32(vfmaq_n_f32(vmulq_n_f32(d0, m[6]), d1, m[7]), d2, m[8]);
    float32x4_t e = vrecpeq_f32(z);
    e = vmulq_f32(e, vrecpsq_f32(z, e));
    float xs[4], ys[4];
    vst1q_f32(xs, vmulq_f32(x, e));
    vst1q_f32(ys, vmulq_f32(y, e));
    for (int l = 0; l < 4; ++l) out[l] = {xs[l], ys[l]};
}
#endif

}  // namespace

namespace {

// Rows [rowStart, rowEnd) from the column table, for either fused
// multiply-add (Fma::fma).
template <class Fma>
struct WarpRows {
    static KAMO_ALWAYS_INLINE void run(const PanoWarpGeometry* gp, const uint8_t* src, int32_t sw,
                                       int32_t sh, uint8_t* dst, int32_t dw, int32_t dh,
                                       int32_t rowStart, int32_t rowEnd, bool vector,
                                       const float* sinU, const float* cosU, int32_t n, float inv) {
        const PanoWarpGeometry& g = *gp;
        uint8_t* dstChromaPlane = dst + static_cast<int64_t>(dw) * dh;
        for (int32_t r = rowStart; r < rowEnd; ++r) {
            RowRay row;
            row.cylindrical = g.projectionKind == 1;
            row.v = static_cast<float>(g.vTop + r) * inv;
            row.sa = row.ca = 0.0f;
            if (!row.cylindrical) {
                const float a = kPiF - row.v;
                row.sa = sinf(a);
                row.ca = cosf(a);
            }
            uint8_t* lumaRow = dst + static_cast<int64_t>(r) * dw;
            // An odd height has no chroma row for its last luma row.
            uint8_t* chromaRow =
                (r & 1) == 0 && r / 2 < dh / 2 ? dstChromaPlane + static_cast<int64_t>(r / 2) * dw : nullptr;
            int32_t j = 0;
            for (; j < n; j += 4) {
                SamplePos pos[4];
    #if defined(__aarch64__)
                if (vector) positions4Neon(g.M, row, sinU + j, cosU + j, pos);
                else positions4Portable<Fma>(g.M, row, sinU + j, cosU + j, pos);
    #else
                (void)vector;
                positions4Portable<Fma>(g.M, row, sinU + j, cosU + j, pos);
    #endif
                for (int l = 0; l < 4; ++l) {
                    const int32_t col = j + l;
                    uint8_t* c = chromaRow && (col & 1) == 0 && col + 1 < dw ? chromaRow + col : nullptr;
                    sampleBilinear(src, sw, sh, pos[l].xs, pos[l].ys, lumaRow + col, c);
                }
            }
            for (; j < dw; ++j) {
                const float u = static_cast<float>(g.uLeft + j) * inv;
                float d[3], x, y, z;
                rayOf(row, sinf(u), cosf(u), d);
                project<Fma>(g.M, d, &x, &y, &z);
                uint8_t* c = chromaRow && (j & 1) == 0 && j + 1 < dw ? chromaRow + j : nullptr;
                sampleBilinear(src, sw, sh, x / z, y / z, lumaRow + j, c);
            }
        }
    }
};

}  // namespace

int32_t kamoWarpRows(const PanoWarpGeometry& g, const uint8_t* src, int32_t sw, int32_t sh,
                     uint8_t* dst, int32_t dw, int32_t dh, int32_t rowStart, int32_t rowEnd,
                     bool vector) {
    if (!src || !dst || sw < 1 || sh < 1 || dw < 1 || dh < 1) return -1;
    if (rowStart < 0) rowStart = 0;
    if (rowEnd > dh) rowEnd = dh;
    const int32_t n = dw & ~3;
    float* table = bexoAllocArray<float>(static_cast<size_t>(n) * 2 + 4);
    if (!table) {
        WARP_LOG("fail to allocate tmpPtr!\n");
        return -1;
    }
    float* sinU = table;
    float* cosU = table + n;
    const float inv = 1.0f / g.scale;
    for (int32_t j = 0; j < n; ++j) {
        const float u = static_cast<float>(g.uLeft + j) * inv;
        sinU[j] = sinf(u);
        cosU[j] = cosf(u);
    }
    kamoRunWithFma<WarpRows>(&g, src, sw, sh, dst, dw, dh, rowStart, rowEnd, vector, sinU, cosU,
                             n, inv);
    bexoFree(table);
    return 0;
}

