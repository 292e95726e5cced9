#include "platform/kdtree.h"

#include <cstring>

#include "platform/kernel_forms.h"
#include "platform/memory.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {
constexpr int kDims = 128;
constexpr int kLeafSize = 8;
constexpr int kMaxK = 8;
// Up to this many points a query scans them all: in 128 dimensions a tree
// over so few points prunes next to nothing, and the scan saves its walk.
constexpr int32_t kScanAtMost = 256;

struct Node {
    int32_t begin, end;  // range of order[] covered
    int32_t dim;         // split dimension, -1 for a leaf
    int32_t split;       // points with value < split go left
    int32_t left, right;
};
}  // namespace

struct hkdKDTree128u8f32 {
    int32_t n;
    uint8_t* data;   // n x 128 copy
    int32_t* norms;  // squared length of each point
    int32_t* order;  // point indices, grouped by node
    Node* nodes;
    int32_t nodeCount;
};

namespace {

// Builds the subtree over order[begin, end); returns its node index.
int32_t build(hkdKDTree128u8f32* t, int32_t begin, int32_t end) {
    const int32_t id = t->nodeCount++;
    Node& node = t->nodes[id];
    node = Node{begin, end, -1, 0, -1, -1};
    if (end - begin <= kLeafSize) return id;
    // Split on the dimension of widest spread, at the median value.
    // Point by point over all dimensions at once: the rows are contiguous.
    uint8_t lo[kDims], hi[kDims];
    std::memset(lo, 255, sizeof lo);
    std::memset(hi, 0, sizeof hi);
    for (int32_t i = begin; i < end; ++i) {
        const uint8_t* v = t->data + static_cast<size_t>(t->order[i]) * kDims;
        for (int d = 0; d < kDims; ++d) {
            lo[d] = v[d] < lo[d] ? v[d] : lo[d];
            hi[d] = v[d] > hi[d] ? v[d] : hi[d];
        }
    }
    int32_t bestDim = -1, bestSpread = 0;
    for (int d = 0; d < kDims; ++d) {
        if (hi[d] - lo[d] > bestSpread) {
            bestSpread = hi[d] - lo[d];
            bestDim = d;
        }
    }
    if (bestDim < 0) return id;  // all points equal
    // Counting sort of the range by the split dimension keeps it stable.
    int32_t counts[257] = {0};
    for (int32_t i = begin; i < end; ++i)
        ++counts[t->data[static_cast<size_t>(t->order[i]) * kDims + bestDim] + 1];
    for (int v = 0; v < 256; ++v) counts[v + 1] += counts[v];
    const int32_t half = (end - begin) / 2;
    int32_t split = 1;
    while (split < 256 && counts[split] < half) ++split;
    // Values below split go left; the spread is non-zero, so stepping down
    // from a split that leaves the right side empty ends at a proper one.
    while (split > 1 && counts[split] == end - begin) --split;
    int32_t* tmp = t->order + t->n;  // scratch half of the order array
    int32_t l = 0, r = 0, leftCount = counts[split];
    for (int32_t i = begin; i < end; ++i) {
        int32_t p = t->order[i];
        if (t->data[static_cast<size_t>(p) * kDims + bestDim] < split) tmp[l++] = p;
        else tmp[leftCount + r++] = p;
    }
    std::memcpy(t->order + begin, tmp, sizeof(int32_t) * static_cast<size_t>(end - begin));
    const int32_t mid = begin + leftCount;
    if (mid == begin || mid == end) return id;
    t->nodes[id].dim = bestDim;
    t->nodes[id].split = split;
    const int32_t left = build(t, begin, mid);
    const int32_t right = build(t, mid, end);
    t->nodes[id].left = left;
    t->nodes[id].right = right;
    return id;
}

struct Best {
    int32_t k, count;
    int32_t dist[kMaxK];
    int32_t index[kMaxK];
    bool before(int32_t d, int32_t i, int slot) const {
        return d < dist[slot] || (d == dist[slot] && i < index[slot]);
    }
    void offer(int32_t d, int32_t i) {
        if (count == k && !before(d, i, k - 1)) return;
        int slot = count < k ? count++ : k - 1;
        while (slot > 0 && before(d, i, slot - 1)) {
            dist[slot] = dist[slot - 1];
            index[slot] = index[slot - 1];
            --slot;
        }
        dist[slot] = d;
        index[slot] = i;
    }
    // Points farther than this bound cannot enter the list.
    int32_t bound() const { return count < k ? INT32_MAX : dist[k - 1]; }
};

// Squared distances, exact in 32 bits whichever way they are summed: at
// most 128 x 255^2.
using DistanceFn = int32_t (*)(const bexo::DescriptorQuery&, const uint8_t*, int32_t);

int32_t distancePortable(const bexo::DescriptorQuery& q, const uint8_t* p, int32_t) {
    return bexo::queryDistancePortable(q, p);
}

#if defined(__aarch64__)
int32_t distanceNeon(const bexo::DescriptorQuery& q, const uint8_t* p, int32_t) {
    uint32x4_t acc = vdupq_n_u32(0);
    for (int d = 0; d < kDims; d += 16) {
        const uint8x16_t e = vabdq_u8(vld1q_u8(q.bytes + d), vld1q_u8(p + d));
        acc = vpadalq_u16(acc, vmull_u8(vget_low_u8(e), vget_low_u8(e)));
        acc = vpadalq_u16(acc, vmull_high_u8(e, e));
    }
    return static_cast<int32_t>(vaddvq_u32(acc));
}
#elif defined(__SSE2__)
int32_t distanceSse2(const bexo::DescriptorQuery& q, const uint8_t* p, int32_t pointNorm) {
    // |q - p|^2 = |q|^2 + |p|^2 - 2 q.p: the products need the point's bytes
    // widened once, the query's were widened when it was prepared.
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (int d = 0; d < kDims; d += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + d));
        const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(q.wide + d));
        const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(q.wide + d + 8));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), lo));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), hi));
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    return q.norm + pointNorm - 2 * _mm_cvtsi128_si32(acc);
}
#endif

#if defined(__x86_64__)
// The query's widened bytes stay in registers for all points; the products
// are exact in 32 bits, so the sums are the portable form's integers.
__attribute__((target("avx2"))) void queryDistancesAvx2Lanes(const bexo::DescriptorQuery& q,
                                                              const uint8_t* points,
                                                              const int32_t* norms, int32_t n,
                                                              int32_t* out) {
    __m256i wide[kDims / 16];
    for (int k = 0; k < kDims / 16; ++k)
        wide[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q.wide + 16 * k));
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t* p = points + static_cast<size_t>(i) * kDims;
        __m256i acc = _mm256_setzero_si256();
        for (int k = 0; k < kDims / 16; ++k) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            const __m256i v = _mm256_cvtepu8_epi16(bytes);
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(v, wide[k]));
        }
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
        out[i] = q.norm + norms[i] - 2 * _mm_cvtsi128_si32(s);
    }
}
#endif

// The distances to n points, one after the other.
template <DistanceFn distance>
void distancesWith(const bexo::DescriptorQuery& q, const uint8_t* points, const int32_t* norms,
                   int32_t n, int32_t* out) {
    for (int32_t i = 0; i < n; ++i)
        out[i] = distance(q, points + static_cast<size_t>(i) * kDims, norms[i]);
}

// One point's distance (the tree's leaves) and the distances to many (the
// scan of small trees).
struct DistanceKernels {
    DistanceFn distance;
    bexo::QueryDistances distances;
};

const DistanceKernels kPortableDistanceKernels = {distancePortable,
                                                  distancesWith<distancePortable>};

DistanceKernels distanceKernelsForProcessor() {
#if defined(__aarch64__)
    return {distanceNeon, distancesWith<distanceNeon>};
#elif defined(__SSE2__)
    const bexo::QueryDistances avx2 = bexo::queryDistancesAvx2();
    return {distanceSse2, avx2 ? avx2 : distancesWith<distanceSse2>};
#else
    return kPortableDistanceKernels;
#endif
}

const DistanceKernels& distanceKernels() {
    return bexo::pickKernels<DistanceKernels, distanceKernelsForProcessor>(kPortableDistanceKernels);
}

// Every point in index order: the list takes the same neighbours as the
// tree's search, as both offer every point that can enter it.
void scan(const hkdKDTree128u8f32* t, const bexo::DescriptorQuery& q,
          bexo::QueryDistances distances, Best& best) {
    int32_t dist[kScanAtMost];
    distances(q, t->data, t->norms, t->n, dist);
    for (int32_t p = 0; p < t->n; ++p) best.offer(dist[p], p);
}

void search(const hkdKDTree128u8f32* t, int32_t nodeId, const bexo::DescriptorQuery& q,
            DistanceFn distance, Best& best) {
    const Node& node = t->nodes[nodeId];
    if (node.dim < 0) {
        for (int32_t i = node.begin; i < node.end; ++i) {
            int32_t p = t->order[i];
            best.offer(distance(q, t->data + static_cast<size_t>(p) * kDims, t->norms[p]), p);
        }
        return;
    }
    const int32_t diff = static_cast<int32_t>(q.bytes[node.dim]) - node.split;
    const bool goLeft = diff < 0;
    search(t, goLeft ? node.left : node.right, q, distance, best);
    // The far side's points differ by at least this much in the split
    // dimension; equal bounds are still visited so ties reach the lower index.
    const int32_t plane = goLeft ? -diff : diff + 1;
    if (plane * plane <= best.bound())
        search(t, goLeft ? node.right : node.left, q, distance, best);
}

}  // namespace

namespace bexo {

int32_t descriptorSquaredLength(const uint8_t* p) {
    int32_t s = 0;
    for (int d = 0; d < kDims; ++d) s += static_cast<int32_t>(p[d]) * p[d];
    return s;
}

void prepareDescriptorQuery(const uint8_t* bytes, DescriptorQuery* q) {
    q->bytes = bytes;
    for (int d = 0; d < kDims; ++d) q->wide[d] = bytes[d];
    q->norm = descriptorSquaredLength(bytes);
}

int32_t queryDistancePortable(const DescriptorQuery& q, const uint8_t* p) {
    int32_t s = 0;
    for (int d = 0; d < kDims; ++d) {
        const int32_t e = static_cast<int32_t>(q.bytes[d]) - static_cast<int32_t>(p[d]);
        s += e * e;
    }
    return s;
}

int32_t queryDistance(const DescriptorQuery& q, const uint8_t* p, int32_t pointNorm) {
    return distanceKernels().distance(q, p, pointNorm);
}

void queryDistancesPortable(const DescriptorQuery& q, const uint8_t* points, const int32_t* norms,
                            int32_t n, int32_t* out) {
    for (int32_t i = 0; i < n; ++i)
        out[i] = queryDistance(q, points + static_cast<size_t>(i) * kDims, norms[i]);
}

QueryDistances queryDistancesAvx2() {
#if defined(__x86_64__)
    return processorFeatures().avx2 ? queryDistancesAvx2Lanes : nullptr;
#else
    return nullptr;
#endif
}

}  // namespace bexo

int32_t hkdKDTreeCreate128u8f32(int32_t mode, const uint8_t* descriptors, const float* invLengths,
                                int32_t n, hkdKDTreeHandle* out) {
    (void)mode;
    (void)invLengths;
    if (!out) return -1;
    *out = nullptr;
    if (n < 0 || (n > 0 && !descriptors)) return -1;
    hkdKDTree128u8f32* t = bexo::heapNew<hkdKDTree128u8f32>();
    if (!t) return -1;
    *t = hkdKDTree128u8f32{n, nullptr, nullptr, nullptr, nullptr, 0};
    const size_t count = n > 0 ? static_cast<size_t>(n) : 1;
    t->data = bexo::heapArray<uint8_t>(count * kDims);
    t->norms = bexo::heapArray<int32_t>(count);
    t->order = bexo::heapArray<int32_t>(count * 2);
    t->nodes = bexo::heapArray<Node>(count * 2);
    if (!t->data || !t->norms || !t->order || !t->nodes) {
        hkdKDTreeDestroy128u8f32(t);
        return -1;
    }
    if (n > 0) {
        std::memcpy(t->data, descriptors, static_cast<size_t>(n) * kDims);
        for (int32_t i = 0; i < n; ++i) {
            t->order[i] = i;
            t->norms[i] = bexo::descriptorSquaredLength(t->data + static_cast<size_t>(i) * kDims);
        }
        if (n > kScanAtMost) build(t, 0, n);
    }
    *out = t;
    return 0;
}

int32_t hkdKDTreeQuery128u8f32(hkdKDTreeHandle tree, const uint8_t* query, float invLength,
                               int32_t k, int32_t bound, const void* reserved, int32_t* found,
                               int32_t* indices, float* distances, float param) {
    (void)invLength;
    (void)bound;
    (void)reserved;
    (void)param;
    if (found) *found = 0;
    if (!tree || !query || !found || !indices || k < 1 || k > kMaxK) return -1;
    Best best{};
    best.k = k;
    if (tree->n > 0) {
        bexo::DescriptorQuery q;
        bexo::prepareDescriptorQuery(query, &q);
        const DistanceKernels& kernels = distanceKernels();
        if (tree->nodeCount == 0) scan(tree, q, kernels.distances, best);
        else search(tree, 0, q, kernels.distance, best);
    }
    for (int32_t i = 0; i < best.count; ++i) {
        indices[i] = best.index[i];
        // Exact: at most 128 x 255^2, well inside float's integer range.
        if (distances) distances[i] = static_cast<float>(best.dist[i]);
    }
    *found = best.count;
    return 0;
}

void hkdKDTreeDestroy128u8f32(hkdKDTreeHandle tree) {
    if (!tree) return;
    bexo::heapFree(tree->data);
    bexo::heapFree(tree->norms);
    bexo::heapFree(tree->order);
    bexo::heapFree(tree->nodes);
    bexo::heapDelete(tree);
}
