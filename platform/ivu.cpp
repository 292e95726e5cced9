/*
 * Shrinks, flips and smooths 8-bit image planes addressed by byte strides, and hands out aligned
 * memory whose blocks are counted. The image entry points check their arguments first and return
 * -1 before a pixel is written, or 0 once the whole output is done. Shrinking picks a power-of-two
 * factor and averages square boxes; factor 4 goes through a row kernel chosen for the processor,
 * which does the bulk of a row and leaves the rest to a scalar loop. The paths for factors 2 and 4
 * and the general one round alike, halves upwards, so the path taken does not change the result.
 * The only state kept between calls is two atomic integers, an operation mode and an
 * initialisation balance, which the image code does not read.
 */
#include "platform/ivu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/kernel_forms.h"
#include "platform/memory.h"
#include "platform/test_hooks.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
std::atomic<int> gOperationMode{0};
// Initialisations minus de-initialisations. Nothing clamps it, so an unmatched ivuMemDeInit takes
// it below zero.
std::atomic<int> gMemInitCount{0};

bool planeArgsOk(const void* src, int32_t w, int32_t h, int32_t srcStride, const void* dst,
                 int32_t dstStride, int32_t unit) {
    // Strides are in bytes and must cover a full row of units, which also rules out negative
    // strides, so bottom-up planes are refused.
    return src && dst && w > 0 && h > 0 && srcStride >= w * unit && dstStride >= w * unit;
}

// A reduction reads srcRowBytes of each source row it uses and writes
// dstWidth * unit bytes of each destination row.
bool reductionArgsOk(const void* src, int32_t srcStride, int64_t srcRowBytes, const void* dst,
                     int32_t dstWidth, int32_t dstHeight, int32_t dstStride, int32_t unit) {
    return src && dst && dstWidth > 0 && dstHeight > 0 && srcStride >= srcRowBytes &&
           dstStride >= static_cast<int64_t>(dstWidth) * unit;
}

// Halving reads two source units per destination unit.
bool halvingArgsOk(const void* src, int32_t srcWidth, int32_t srcHeight, int32_t srcStride,
                   const void* dst, int32_t dstWidth, int32_t dstHeight, int32_t dstStride,
                   int32_t unit) {
    // The source may be larger than twice the output, and the surplus is ignored: a width of 5
    // halves to 2 (4 <= 5), but asking for 3 fails (6 > 5). The products are taken in 64 bits so
    // that a large output size cannot wrap and pass.
    return reductionArgsOk(src, srcStride, static_cast<int64_t>(dstWidth) * 2 * unit, dst, dstWidth,
                           dstHeight, dstStride, unit) &&
           static_cast<int64_t>(dstWidth) * 2 <= srcWidth &&
           static_cast<int64_t>(dstHeight) * 2 <= srcHeight;
}
}  // namespace

int ivuSetOperationMode(int mode) {
    gOperationMode.store(mode);
    return 0;
}
int ivuMemInit() {
    gMemInitCount.fetch_add(1);
    return 0;
}
int ivuMemDeInit() {
    gMemInitCount.fetch_sub(1);
    return 0;
}
int ivuCleanUp() {
    gOperationMode.store(0);
    return 0;
}

namespace bexo {

int operationMode() { return gOperationMode.load(); }
int memInitCount() { return gMemInitCount.load(); }

}  // namespace bexo

// Returns null on failure, and counts a block only once it exists, so that the count balances with
// ivuMemFree. posix_memalign wants a power of two that is a multiple of the pointer size: smaller
// requests, 0 included, are raised to that size, and others that are not powers of two are refused
// (24 & 23 is 16, not 0). A size of 0 becomes 1 byte, so success still yields a distinct pointer.
void* ivuMemAlloc(uint32_t size, uint32_t alignment) {
    if (bexo::hookShouldFail(bexo::hookAlloc)) return nullptr;
    size_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    if ((align & (align - 1)) != 0) return nullptr;
    void* p = nullptr;
    if (posix_memalign(&p, align, size ? size : 1) != 0) return nullptr;
    bexo::countAlloc(1);
    return p;
}

// Takes blocks from ivuMemAlloc. Null returns before the count is touched, since no block was
// counted for it.
void ivuMemFree(void* p) {
    if (!p) return;
    bexo::countAlloc(-1);
    std::free(p);
}

namespace {
// The viewfinder's usual factors, written for each: column sums of F rows,
// then sums of F columns, rounded.
template <int F>
void reduceRows(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstWidth,
                int32_t dstHeight, int32_t dstStride) {
    constexpr int32_t kChunk = 4096;  // columns per pass, a multiple of F
    // Adding half the box area before the shift rounds to nearest. For F = 2 a sum of 5 gives (5 +
    // 2) >> 2 = 1 and a sum of 6 gives 2. The shift is right only for F of 2 or 4.
    constexpr uint32_t kHalf = F * F / 2, kShift = F == 2 ? 2 : 4;
    uint16_t colSum[kChunk];
    // Source columns from here on belong to no output pixel and are not read.
    const int32_t used = dstWidth * F;
    for (int32_t y = 0; y < dstHeight; ++y) {
        uint8_t* out = dst + static_cast<int64_t>(y) * dstStride;
        for (int32_t x0 = 0; x0 < used; x0 += kChunk) {
            const int32_t n = used - x0 < kChunk ? used - x0 : kChunk;
            const uint8_t* r = src + static_cast<int64_t>(y * F) * srcStride + x0;
            if (F == 4) {
                const uint8_t* r1 = r + srcStride;
                const uint8_t* r2 = r1 + srcStride;
                const uint8_t* r3 = r2 + srcStride;
                // The next output row's source rows are fetched meanwhile:
                // the frame comes from memory, not from the cache.
                const bool ahead = y + 1 < dstHeight;
                // Bytes from a source row to its counterpart for the next output row. The loop
                // below works in blocks of 64 columns so that each block issues one prefetch per
                // source row, and the last output row issues none.
                const int64_t next = static_cast<int64_t>(4) * srcStride;
                for (int32_t i0 = 0; i0 < n; i0 += 64) {
                    if (ahead) {
                        __builtin_prefetch(r + next + i0);
                        __builtin_prefetch(r1 + next + i0);
                        __builtin_prefetch(r2 + next + i0);
                        __builtin_prefetch(r3 + next + i0);
                    }
                    const int32_t i1 = n - i0 < 64 ? n : i0 + 64;
                    for (int32_t i = i0; i < i1; ++i)
                        colSum[i] = static_cast<uint16_t>(r[i] + r1[i] + r2[i] + r3[i]);
                }
            } else {
                const uint8_t* r1 = r + srcStride;
                for (int32_t i = 0; i < n; ++i) colSum[i] = static_cast<uint16_t>(r[i] + r1[i]);
            }
            // Exact, because x0 is a multiple of kChunk and so of F; no box straddles two passes.
            uint8_t* o = out + x0 / F;
            if (F == 4) {
                // Four column sums (at most 1020 each) as the lanes of one
                // word: the product's top lane is their sum, without carries.
                for (int32_t i = 0; i < n / 4; ++i) {
                    // With column sums 10, 20, 30 and 40 the top lane becomes 100, and (100 + 8)
                    // >> 4 gives 6. The lower lanes hold partial sums of the same values, also far
                    // below 65536. Addition does not care about lane order, so the byte order of
                    // the machine does not matter, and memcpy lets the 16-bit array be read as one
                    // word.
                    uint64_t lanes;
                    std::memcpy(&lanes, colSum + 4 * i, sizeof lanes);
                    const uint32_t sum = static_cast<uint32_t>((lanes * 0x0001000100010001ull) >> 48);
                    o[i] = static_cast<uint8_t>((sum + kHalf) >> kShift);
                }
                continue;
            }
            for (int32_t i = 0; i < n / F; ++i) {
                uint32_t sum = 0;
                for (int32_t k = 0; k < F; ++k) sum += colSum[i * F + k];
                o[i] = static_cast<uint8_t>((sum + kHalf) >> kShift);
            }
        }
    }
}

// One output row of the 4 x 4 box: pair sums of each source row, the four
// rows added, then adjacent pairs, all exact in 16 and 32 bits. Returns the
// outputs written, a multiple of 16; the caller finishes the row. The frame
// comes from memory, not from the cache: with `ahead` the next output row's
// source rows are fetched meanwhile.
using RowBy4Fn = int32_t (*)(const uint8_t*, int64_t, uint8_t*, int32_t, bool);

// The source rows of one output row, and the fetch of the next one's.
struct SourceRows {
    const uint8_t* r0;
    const uint8_t* r1;
    const uint8_t* r2;
    const uint8_t* r3;
    // Bytes from each of the four rows to the same row of the next output row's box.
    int64_t next;
    bool ahead;
    SourceRows(const uint8_t* first, int64_t stride, bool fetchAhead)
        : r0(first), r1(first + stride), r2(first + 2 * stride), r3(first + 3 * stride),
          next(4 * stride), ahead(fetchAhead) {}
    // The offset i is in source bytes. The kernels call this once per 16 outputs, which is once
    // per 64 source bytes.
    void fetchNext(int32_t i) const {
        if (!ahead) return;
        for (const uint8_t* r : {r0, r1, r2, r3}) __builtin_prefetch(r + next + i);
    }
};

// Reports no outputs written, so the caller's scalar loop does the entire row.
int32_t reduceRowBy4None(const uint8_t*, int64_t, uint8_t*, int32_t, bool) { return 0; }

#if defined(__aarch64__)
// Each pass turns 64 source columns into 16 outputs. A pair lane gathers 8 pixels (at most 2040)
// and a quad lane the 16 pixels of one box (at most 4080), so narrowing to 16 bits loses nothing.
// The rounding narrow adds 8 before shifting by 4, as the scalar code does, and the largest result
// is 4088 >> 4 = 255.
int32_t reduceRowBy4Neon(const uint8_t* first, int64_t stride, uint8_t* out, int32_t width,
                         bool ahead) {
    const SourceRows rows(first, stride, ahead);
    const uint8_t *r0 = rows.r0, *r1 = rows.r1, *r2 = rows.r2, *r3 = rows.r3;
    int32_t x = 0;
    // Only full groups of 16 are done, so no load passes the columns the row needs. A width of 40
    // returns 32 and leaves 8 outputs to the caller.
    for (; x + 16 <= width; x += 16) {
        rows.fetchNext(4 * x);
        uint32x4_t quad[4];
        for (int k = 0; k < 4; ++k) {
            const int32_t i = 4 * x + 16 * k;
            uint16x8_t pairs = vpaddlq_u8(vld1q_u8(r0 + i));
            pairs = vpadalq_u8(pairs, vld1q_u8(r1 + i));
            pairs = vpadalq_u8(pairs, vld1q_u8(r2 + i));
            pairs = vpadalq_u8(pairs, vld1q_u8(r3 + i));
            quad[k] = vpaddlq_u16(pairs);
        }
        const uint16x8_t lo = vcombine_u16(vmovn_u32(quad[0]), vmovn_u32(quad[1]));
        const uint16x8_t hi = vcombine_u16(vmovn_u32(quad[2]), vmovn_u32(quad[3]));
        vst1q_u8(out + x, vcombine_u8(vrshrn_n_u16(lo, 4), vrshrn_n_u16(hi, 4)));
    }
    return x;
}
#elif defined(__SSE2__)
// Gives the same values as the scalar loop in scaleDownBy4. SSE2 has no pairwise byte addition, so
// the even bytes are masked out, the odd ones shifted down, and the two added as 16-bit lanes.
// Loads and stores are unaligned, so neither plane needs alignment.
int32_t reduceRowBy4Sse2(const uint8_t* first, int64_t stride, uint8_t* out, int32_t width,
                         bool ahead) {
    const SourceRows rows(first, stride, ahead);
    int32_t x = 0;
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i half = _mm_set1_epi16(8);
    for (; x + 16 <= width; x += 16) {
        rows.fetchNext(4 * x);
        __m128i quad[4];
        for (int k = 0; k < 4; ++k) {
            const int32_t i = 4 * x + 16 * k;
            __m128i pairs = _mm_setzero_si128();
            for (const uint8_t* r : {rows.r0, rows.r1, rows.r2, rows.r3}) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
                pairs = _mm_add_epi16(pairs, _mm_add_epi16(_mm_and_si128(v, lowBytes), _mm_srli_epi16(v, 8)));
            }
            // Multiplying by one and adding neighbours widens the pair sums to 32-bit sums of one
            // box each.
            quad[k] = _mm_madd_epi16(pairs, ones);  // at most 4080: fits the packs below
        }
        __m128i lo = _mm_packs_epi32(quad[0], quad[1]);
        __m128i hi = _mm_packs_epi32(quad[2], quad[3]);
        lo = _mm_srli_epi16(_mm_add_epi16(lo, half), 4);
        hi = _mm_srli_epi16(_mm_add_epi16(hi, half), 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(lo, hi));
    }
    return x;
}
#endif

struct ReduceKernels {
    RowBy4Fn rowBy4;
};

const ReduceKernels kPortableReduceKernels = {reduceRowBy4None};

// The choice is fixed when compiling, by the target's instruction set; scaleDownBy4 hands this
// function and the portable table to pickKernels.
ReduceKernels reduceKernelsForProcessor() {
#if defined(__aarch64__)
    return {reduceRowBy4Neon};
#elif defined(__SSE2__)
    return {reduceRowBy4Sse2};
#else
    return kPortableReduceKernels;
#endif
}

}  // namespace

namespace bexo {

// Does the whole image with plain code. It must stay bit-identical to scaleDownBy4: both form the
// exact sum of 16 pixels and then (sum + 8) >> 4.
void scaleDownBy4Portable(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstWidth,
                          int32_t dstHeight, int32_t dstStride) {
    reduceRows<4>(src, srcStride, dst, dstWidth, dstHeight, dstStride);
}

// Checks no arguments: the caller guarantees 4 * dstWidth readable columns and 4 * dstHeight
// readable rows.
void scaleDownBy4(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstWidth,
                  int32_t dstHeight, int32_t dstStride) {
    const RowBy4Fn lanes =
        pickKernels<ReduceKernels, reduceKernelsForProcessor>(kPortableReduceKernels).rowBy4;
    for (int32_t y = 0; y < dstHeight; ++y) {
        const uint8_t* r0 = src + static_cast<int64_t>(4 * y) * srcStride;
        uint8_t* out = dst + static_cast<int64_t>(y) * dstStride;
        // The kernel may prefetch only while another output row follows. Its return value is the
        // first column still to be written.
        const int32_t done = lanes(r0, srcStride, out, dstWidth, y + 1 < dstHeight);
        for (int32_t x = done; x < dstWidth; ++x) {
            uint32_t sum = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) sum += r0[static_cast<int64_t>(j) * srcStride + 4 * x + i];
            out[x] = static_cast<uint8_t>((sum + 8) >> 4);
        }
    }
}

}  // namespace bexo

// The factor is the largest power of two, up to 4096, at which the output still fits inside the
// source both ways. The image is cropped to the top left rather than stretched: 1920 x 1080 to 400
// x 300 stops at 2, since 4 would need 1200 rows, and so reads only the first 800 x 600 pixels. An
// output that cannot be at least halved into returns -1.
int ivuScaleDownu8_v2(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, int32_t srcStride,
                      uint8_t* dst, int32_t dstWidth, int32_t dstHeight, int32_t dstStride) {
    if (dstWidth <= 0 || dstHeight <= 0) return -1;
    int32_t f = 1;
    while (static_cast<int64_t>(dstWidth) * (f * 2) <= srcWidth &&
           static_cast<int64_t>(dstHeight) * (f * 2) <= srcHeight && f < 4096)
        f *= 2;
    if (f < 2) return -1;
    // Waits until the factor is known, because the bytes needed from each source row depend on it.
    if (!reductionArgsOk(src, srcStride, static_cast<int64_t>(dstWidth) * f, dst, dstWidth,
                         dstHeight, dstStride, 1))
        return -1;
    if (f == 2) {
        reduceRows<2>(src, srcStride, dst, dstWidth, dstHeight, dstStride);
        return 0;
    }
    if (f == 4) {
        bexo::scaleDownBy4(src, srcStride, dst, dstWidth, dstHeight, dstStride);
        return 0;
    }
    // The cap of 4096 keeps the sum in 32 bits: 255 * 4096 * 4096 plus half the area is
    // 4286578688, just under 2^32. A factor of 8192 would overflow.
    const int32_t area = f * f;
    for (int32_t y = 0; y < dstHeight; ++y) {
        uint8_t* out = dst + static_cast<int64_t>(y) * dstStride;
        for (int32_t x = 0; x < dstWidth; ++x) {
            uint32_t sum = 0;
            for (int32_t j = 0; j < f; ++j) {
                const uint8_t* row = src + static_cast<int64_t>(y * f + j) * srcStride + x * f;
                for (int32_t i = 0; i < f; ++i) sum += row[i];
            }
            out[x] = static_cast<uint8_t>((sum + area / 2) / area);
        }
    }
    return 0;
}

// Averages 2 x 2 boxes whatever the size ratio, unlike ivuScaleDownu8_v2, which picks its factor.
// Pixels 10, 11, 12 and 14 give (47 + 2) >> 2 = 12.
int ivuScaleDownMNu8(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, int32_t srcStride,
                     uint8_t* dst, int32_t dstWidth, int32_t dstHeight, int32_t dstStride) {
    if (!halvingArgsOk(src, srcWidth, srcHeight, srcStride, dst, dstWidth, dstHeight, dstStride, 1))
        return -1;
    for (int32_t y = 0; y < dstHeight; ++y) {
        const uint8_t* r0 = src + static_cast<int64_t>(2 * y) * srcStride;
        const uint8_t* r1 = r0 + srcStride;
        uint8_t* out = dst + static_cast<int64_t>(y) * dstStride;
        for (int32_t x = 0; x < dstWidth; ++x)
            out[x] = static_cast<uint8_t>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2) >> 2);
    }
    return 0;
}

// Halves a plane of interleaved byte pairs, keeping the two channels apart. Widths count pairs and
// strides count bytes.
int ivuScaleDownMNInterleaveu8(const uint8_t* src, int32_t srcWidth, int32_t srcHeight,
                               int32_t srcStride, uint8_t* dst, int32_t dstWidth,
                               int32_t dstHeight, int32_t dstStride) {
    if (!halvingArgsOk(src, srcWidth, srcHeight, srcStride, dst, dstWidth, dstHeight, dstStride, 2))
        return -1;
    for (int32_t y = 0; y < dstHeight; ++y) {
        const uint8_t* r0 = src + static_cast<int64_t>(2 * y) * srcStride;
        const uint8_t* r1 = r0 + srcStride;
        uint8_t* out = dst + static_cast<int64_t>(y) * dstStride;
        for (int32_t x = 0; x < dstWidth; ++x) {
            for (int c = 0; c < 2; ++c) {
                // Neighbouring samples of a channel lie 2 bytes apart. For x = 1 and c = 0 these
                // are bytes 4 and 6 of both rows, and the result goes to output byte 2.
                int a = r0[4 * x + c], b = r0[4 * x + 2 + c], d = r1[4 * x + c], e = r1[4 * x + 2 + c];
                out[2 * x + c] = static_cast<uint8_t>((a + b + d + e + 2) >> 2);
            }
        }
    }
    return 0;
}

namespace {
// The direction is a pair of bits: 1 mirrors left to right, 2 turns upside down, and 3 does both,
// a half turn. Units are moved whole, so the bytes within one keep their order. Only equal
// pointers select the in-place path; the copying path needs planes that do not overlap.
int flipUnits(const uint8_t* src, int32_t width, int32_t height, int32_t srcStride, uint8_t* dst,
              int32_t dstStride, int32_t direction, int32_t unit) {
    if (!planeArgsOk(src, width, height, srcStride, dst, dstStride, unit)) return -1;
    if (direction < 1 || direction > 3) return -1;
    const bool mirror = direction & 1, upside = direction & 2;
    if (src == dst) {
        // One stride has to describe both ends of a swap, as they lie in the same plane.
        if (srcStride != dstStride) return -1;
        // In place: swap each unit with its image, visiting every pair once.
        const int64_t total = static_cast<int64_t>(width) * height;
        // Room for the largest unit the callers pass, 2 bytes; a wider unit needs a larger buffer.
        uint8_t tmp[2];
        for (int64_t k = 0; k < total; ++k) {
            int32_t y = static_cast<int32_t>(k / width), x = static_cast<int32_t>(k % width);
            int32_t ty = upside ? height - 1 - y : y, tx = mirror ? width - 1 - x : x;
            int64_t tk = static_cast<int64_t>(ty) * width + tx;
            // Skips units that map to themselves and pairs already swapped, which a second swap
            // would undo. Mirroring a row of 3: k = 0 swaps with 2, k = 1 is its own image, and k
            // = 2 maps back to 0 and is skipped.
            if (tk <= k) continue;
            uint8_t* a = dst + static_cast<int64_t>(y) * dstStride + x * unit;
            uint8_t* b = dst + static_cast<int64_t>(ty) * dstStride + tx * unit;
            std::memcpy(tmp, a, unit);
            std::memcpy(a, b, unit);
            std::memcpy(b, tmp, unit);
        }
        return 0;
    }
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* in = src + static_cast<int64_t>(upside ? height - 1 - y : y) * srcStride;
        uint8_t* out = dst + static_cast<int64_t>(y) * dstStride;
        if (!mirror) {
            std::memcpy(out, in, static_cast<size_t>(width) * unit);
            continue;
        }
        for (int32_t x = 0; x < width; ++x)
            std::memcpy(out + x * unit, in + (width - 1 - x) * unit, unit);
    }
    return 0;
}
}  // namespace

int ivuFlipu8(const uint8_t* src, int32_t width, int32_t height, int32_t srcStride, uint8_t* dst,
              int32_t dstStride, int32_t direction) {
    return flipUnits(src, width, height, srcStride, dst, dstStride, direction, 1);
}

// The width counts 2-byte units while the strides stay in bytes. Units go through memcpy, so the
// planes need no 16-bit alignment.
int ivuFlipu16(const uint8_t* src, int32_t width, int32_t height, int32_t srcStride, uint8_t* dst,
               int32_t dstStride, int32_t direction) {
    return flipUnits(src, width, height, srcStride, dst, dstStride, direction, 2);
}

// Smooths with weights 1 2 1 in each direction, repeating the outermost pixels beyond the edges.
// Rows are kept at full precision and rounded once at the end; only three filtered rows are held
// at a time, whatever the height.
int ivuFilterGaussian3x3u8_v2(const uint8_t* src, int32_t width, int32_t height,
                              int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t border) {
    if (!planeArgsOk(src, width, height, srcStride, dst, dstStride, 1)) return -1;
    if (src == dst) return -1;
    // Horizontal pass into a 16-bit scratch row triple, then vertical.
    uint16_t* rows = bexo::heapArray<uint16_t>(static_cast<size_t>(width) * 3);
    if (!rows) return -1;
    // The edge columns repeat their pixel; the inner ones have no branch,
    // so the compiler can vectorise them.
    auto hpass = [&](int32_t y, uint16_t* out) {
        const uint8_t* in = src + static_cast<int64_t>(y) * srcStride;
        const int32_t last = width - 1;
        // The missing left neighbour is in[0] itself, so its weight rises from 2 to 3. At width 1
        // the right neighbour is in[0] as well, giving 4 * in[0], and the last-column line below
        // is skipped so that it does not read in[-1].
        out[0] = static_cast<uint16_t>(3 * in[0] + in[width > 1 ? 1 : 0]);
        for (int32_t x = 1; x < last; ++x)
            out[x] = static_cast<uint16_t>(in[x - 1] + 2 * in[x] + in[x + 1]);
        if (last > 0) out[last] = static_cast<uint16_t>(in[last - 1] + 3 * in[last]);
    };
    // On entry to each turn of the loop, prev and cur hold the filtered rows y - 1 and y, and next
    // is free to overwrite. Row 0 has no row above, so prev starts as a copy of cur.
    uint16_t* prev = rows;
    uint16_t* cur = rows + width;
    uint16_t* next = rows + 2 * width;
    hpass(0, cur);
    std::memcpy(prev, cur, sizeof(uint16_t) * width);
    for (int32_t y = 0; y < height; ++y) {
        // The last row stands in for the one below it. With a height of 1 all three rows are
        // equal, and only the horizontal smoothing shows.
        if (y + 1 < height) hpass(y + 1, next);
        else std::memcpy(next, cur, sizeof(uint16_t) * width);
        uint8_t* out = dst + static_cast<int64_t>(y) * dstStride;
        // Each filtered value is at most 1020, so the sum is at most 4080 and the result fits a
        // byte. A lone 255 among zeros leaves 510 in cur and comes out as (1020 + 8) >> 4 = 64.
        for (int32_t x = 0; x < width; ++x)
            out[x] = static_cast<uint8_t>((prev[x] + 2 * cur[x] + next[x] + 8) >> 4);
        // Rotates the pointers instead of copying rows; the oldest row becomes the next scratch
        // row.
        uint16_t* t = prev;
        prev = cur;
        cur = next;
        next = t;
    }
    // Freed through rows, since after the rotations prev, cur and next may each point at any third
    // of the block.
    bexo::heapFree(rows);
    (void)border;
    return 0;
}
