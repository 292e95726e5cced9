#include "common/rotation.h"

#include <cstddef>
#include <cstring>

#include "platform/kernel_forms.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

// A tile is held as one 16-byte vector per row and transposed in place by
// interleaving neighbouring rows at doubling element sizes (trn1/trn2 of
// 1, 2, 4 and 8 bytes for byte tiles; 2, 4 and 8 bytes for tiles of pairs).
// Reading the rows bottom-up before the transpose gives the 90-degree turn,
// writing them bottom-up after it the 270-degree turn.

// Portable form: generic 16-byte vectors, the same lanes as the vector form.
// An interleave at element size E is a mask and a shift on lanes of 2E bytes
// (byte 0 of a lane is its low byte), so it stays in vector registers.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "lane order assumes little endian");

template <int E>
struct PairLane;
template <>
struct PairLane<1> {
    typedef uint16_t T;
};
template <>
struct PairLane<2> {
    typedef uint32_t T;
};
template <>
struct PairLane<4> {
    typedef uint64_t T;
};

struct PortableOps {
    typedef uint8_t V __attribute__((vector_size(16)));
    typedef uint64_t V64 __attribute__((vector_size(16)));
    static V load(const uint8_t* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(uint8_t* p, V v) { std::memcpy(p, &v, sizeof v); }
    // Even elements of a and b, interleaved.
    template <int E>
    static V trn1(V a, V b) {
        typedef typename PairLane<E>::T T;
        typedef T W __attribute__((vector_size(16)));
        const T low = T((T(1) << (8 * E)) - 1);
        return V((W(a) & low) | (W(b) << (8 * E)));
    }
    // Odd elements of a and b, interleaved.
    template <int E>
    static V trn2(V a, V b) {
        typedef typename PairLane<E>::T T;
        typedef T W __attribute__((vector_size(16)));
        const T low = T((T(1) << (8 * E)) - 1);
        return V((W(a) >> (8 * E)) | (W(b) & T(~low)));
    }
};

template <>
inline PortableOps::V PortableOps::trn1<8>(V a, V b) {
    return V(__builtin_shufflevector(V64(a), V64(b), 0, 2));
}
template <>
inline PortableOps::V PortableOps::trn2<8>(V a, V b) {
    return V(__builtin_shufflevector(V64(a), V64(b), 1, 3));
}

#if defined(__aarch64__)
struct NeonOps {
    typedef uint8x16_t V;
    static V load(const uint8_t* p) { return vld1q_u8(p); }
    static void store(uint8_t* p, V v) { vst1q_u8(p, v); }
    template <int E>
    static V trn1(V a, V b);
    template <int E>
    static V trn2(V a, V b);
};

template <>
inline uint8x16_t NeonOps::trn1<1>(V a, V b) { return vtrn1q_u8(a, b); }
template <>
inline uint8x16_t NeonOps::trn2<1>(V a, V b) { return vtrn2q_u8(a, b); }
template <>
inline uint8x16_t NeonOps::trn1<2>(V a, V b) {
    return vreinterpretq_u8_u16(vtrn1q_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b)));
}
template <>
inline uint8x16_t NeonOps::trn2<2>(V a, V b) {
    return vreinterpretq_u8_u16(vtrn2q_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b)));
}
template <>
inline uint8x16_t NeonOps::trn1<4>(V a, V b) {
    return vreinterpretq_u8_u32(vtrn1q_u32(vreinterpretq_u32_u8(a), vreinterpretq_u32_u8(b)));
}
template <>
inline uint8x16_t NeonOps::trn2<4>(V a, V b) {
    return vreinterpretq_u8_u32(vtrn2q_u32(vreinterpretq_u32_u8(a), vreinterpretq_u32_u8(b)));
}
template <>
inline uint8x16_t NeonOps::trn1<8>(V a, V b) {
    return vreinterpretq_u8_u64(vtrn1q_u64(vreinterpretq_u64_u8(a), vreinterpretq_u64_u8(b)));
}
template <>
inline uint8x16_t NeonOps::trn2<8>(V a, V b) {
    return vreinterpretq_u8_u64(vtrn2q_u64(vreinterpretq_u64_u8(a), vreinterpretq_u64_u8(b)));
}
#endif

// Interleaves rows g + i and g + i + D at element size E for every block of
// 2D rows.
template <class Ops, int E, int D, int Rows>
inline void interleave(typename Ops::V* r) {
    for (int g = 0; g < Rows; g += 2 * D) {
        for (int i = 0; i < D; ++i) {
            const typename Ops::V a = r[g + i];
            const typename Ops::V b = r[g + i + D];
            r[g + i] = Ops::template trn1<E>(a, b);
            r[g + i + D] = Ops::template trn2<E>(a, b);
        }
    }
}

template <class Ops, bool Turn90>
void tileU8(const uint8_t* src, uint32_t srcStride, uint8_t* dst, uint32_t dstStride) {
    typename Ops::V r[16];
    for (int k = 0; k < 16; ++k) r[k] = Ops::load(src + size_t(Turn90 ? 15 - k : k) * srcStride);
    interleave<Ops, 1, 1, 16>(r);
    interleave<Ops, 2, 2, 16>(r);
    interleave<Ops, 4, 4, 16>(r);
    interleave<Ops, 8, 8, 16>(r);
    for (int i = 0; i < 16; ++i) Ops::store(dst + size_t(Turn90 ? i : 15 - i) * dstStride, r[i]);
}

template <class Ops, bool Turn90>
void tileU16(const uint8_t* src, uint32_t srcStride, uint8_t* dst, uint32_t dstStride) {
    typename Ops::V r[8];
    for (int k = 0; k < 8; ++k) r[k] = Ops::load(src + size_t(Turn90 ? 7 - k : k) * srcStride);
    interleave<Ops, 2, 1, 8>(r);
    interleave<Ops, 4, 2, 8>(r);
    interleave<Ops, 8, 4, 8>(r);
    for (int i = 0; i < 8; ++i) Ops::store(dst + size_t(Turn90 ? i : 7 - i) * dstStride, r[i]);
}

const bexo::RotateTileCores kPortableCores = {
    tileU8<PortableOps, true>, tileU8<PortableOps, false>,
    tileU16<PortableOps, true>, tileU16<PortableOps, false>};

#if defined(__aarch64__)
const bexo::RotateTileCores kVectorCores = {
    tileU8<NeonOps, true>, tileU8<NeonOps, false>,
    tileU16<NeonOps, true>, tileU16<NeonOps, false>};
#endif

bexo::RotateTileCores coresForProcessor() {
#if defined(__aarch64__)
    return kVectorCores;
#else
    return kPortableCores;
#endif
}

const bexo::RotateTileCores& activeCores() {
    return bexo::pickKernels<bexo::RotateTileCores, coresForProcessor>(kPortableCores);
}

// Plane of E-byte elements (E = 1 bytes, E = 2 V,U pairs); w and h count
// elements, strides count bytes.
struct Plane {
    const uint8_t* src;
    size_t w, h, srcStride;
    uint8_t* dst;
    size_t dstStride;
    bool turn90;
};

// Every whole tile of side T = 16 / E into its turned place.
template <size_t E>
void turnTiles(const Plane& p, bexo::RotateTileFn tile) {
    constexpr size_t T = 16 / E;
    const size_t w0 = p.w & ~(T - 1);
    const size_t h0 = p.h & ~(T - 1);
    for (size_t ty = 0; ty < h0; ty += T) {
        const uint8_t* row = p.src + ty * p.srcStride;
        for (size_t tx = 0; tx < w0; tx += T) {
            const size_t dRow = p.turn90 ? tx : p.w - T - tx;
            const size_t dCol = p.turn90 ? p.h - T - ty : ty;
            tile(row + tx * E, uint32_t(p.srcStride), p.dst + dRow * p.dstStride + dCol * E,
                 uint32_t(p.dstStride));
        }
    }
}

// The elements no whole tile covers: the right edge for all rows, then the
// bottom edge under the tiles.
template <size_t E>
void turnEdges(const Plane& p) {
    constexpr size_t T = 16 / E;
    const size_t w0 = p.w & ~(T - 1);
    const size_t h0 = p.h & ~(T - 1);
    auto move = [&p](size_t y, size_t x) {
        const size_t dRow = p.turn90 ? x : p.w - 1 - x;
        const size_t dCol = p.turn90 ? p.h - 1 - y : y;
        std::memcpy(p.dst + dRow * p.dstStride + dCol * E, p.src + y * p.srcStride + x * E, E);
    };
    for (size_t y = 0; y < p.h; ++y)
        for (size_t x = w0; x < p.w; ++x) move(y, x);
    for (size_t y = h0; y < p.h; ++y)
        for (size_t x = 0; x < w0; ++x) move(y, x);
}

template <size_t E>
void turnPlane(const Plane& p) {
    const bexo::RotateTileCores& c = activeCores();
    if (E == 1)
        turnTiles<E>(p, p.turn90 ? c.u8Turn90 : c.u8Turn270);
    else
        turnTiles<E>(p, p.turn90 ? c.u16Turn90 : c.u16Turn270);
    turnEdges<E>(p);
}

}  // namespace

namespace bexo {

const RotateTileCores& rotateTileCoresPortable() { return kPortableCores; }

const RotateTileCores* rotateTileCoresVector() {
#if defined(__aarch64__)
    return &kVectorCores;
#else
    return nullptr;
#endif
}

}  // namespace bexo

void kamoRotateU8Block16(uint32_t srcWidth, uint32_t srcHeight, uint32_t srcStride,
                         const uint8_t* src, uint32_t dstStride, uint8_t* dst) {
    if (srcHeight < 16) return;
    const Plane p = {src, srcWidth, srcHeight, srcStride, dst, dstStride, true};
    turnTiles<1>(p, activeCores().u8Turn90);
}

int32_t kamoRotateU8(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight,
                     uint32_t srcStride, uint8_t* dst, uint32_t dstStride, int32_t angle) {
    if (angle != 90 && angle != 270) return -1;
    if (!src || !dst || srcStride < srcWidth || dstStride < srcHeight) return -1;
    if (angle == 90) {
        kamoRotateU8Block16(srcWidth, srcHeight, srcStride, src, dstStride, dst);
        turnEdges<1>(Plane{src, srcWidth, srcHeight, srcStride, dst, dstStride, true});
    } else {
        turnPlane<1>(Plane{src, srcWidth, srcHeight, srcStride, dst, dstStride, false});
    }
    return 0;
}

int32_t kamoRotateNV21(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight,
                       uint32_t srcStride, uint32_t chromaPadding, uint8_t* dst,
                       uint32_t dstStride, int32_t angle) {
    if (angle != 90 && angle != 270) return -1;
    if ((srcWidth | srcHeight | srcStride | dstStride) & 1u) return -1;
    if (!src || !dst || srcStride < srcWidth || dstStride < srcHeight) return -1;
    if (kamoRotateU8(src, srcWidth, srcHeight, srcStride, dst, dstStride, angle) != 0) return -1;
    const uint8_t* srcVu = src + size_t(srcStride) * srcHeight + chromaPadding;
    uint8_t* dstVu = dst + size_t(dstStride) * srcWidth;
    turnPlane<2>(Plane{srcVu, srcWidth / 2u, srcHeight / 2u, srcStride, dstVu, dstStride,
                       angle == 90});
    return 0;
}
