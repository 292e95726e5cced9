#include "platform/kdtree.h"

#include <cstring>

#include "platform/memory.h"

namespace {
constexpr int kDims = 128;
constexpr int kLeafSize = 8;
constexpr int kMaxK = 8;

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
    int32_t bestDim = -1, bestSpread = 0;
    for (int d = 0; d < kDims; ++d) {
        int lo = 255, hi = 0;
        for (int32_t i = begin; i < end; ++i) {
            int v = t->data[static_cast<size_t>(t->order[i]) * kDims + d];
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        if (hi - lo > bestSpread) {
            bestSpread = hi - lo;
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

int32_t squaredDistance(const uint8_t* a, const uint8_t* b) {
    int32_t s = 0;
    for (int d = 0; d < kDims; ++d) {
        int32_t e = static_cast<int32_t>(a[d]) - static_cast<int32_t>(b[d]);
        s += e * e;
    }
    return s;
}

void search(const hkdKDTree128u8f32* t, int32_t nodeId, const uint8_t* q, Best& best) {
    const Node& node = t->nodes[nodeId];
    if (node.dim < 0) {
        for (int32_t i = node.begin; i < node.end; ++i) {
            int32_t p = t->order[i];
            best.offer(squaredDistance(q, t->data + static_cast<size_t>(p) * kDims), p);
        }
        return;
    }
    const int32_t diff = static_cast<int32_t>(q[node.dim]) - node.split;
    const bool goLeft = diff < 0;
    search(t, goLeft ? node.left : node.right, q, best);
    // The far side's points differ by at least this much in the split
    // dimension; equal bounds are still visited so ties reach the lower index.
    const int32_t plane = goLeft ? -diff : diff + 1;
    if (plane * plane <= best.bound()) search(t, goLeft ? node.right : node.left, q, best);
}

}  // namespace

int32_t hkdKDTreeCreate128u8f32(int32_t mode, const uint8_t* descriptors, const float* invLengths,
                                int32_t n, hkdKDTreeHandle* out) {
    (void)mode;
    (void)invLengths;
    if (!out) return -1;
    *out = nullptr;
    if (n < 0 || (n > 0 && !descriptors)) return -1;
    hkdKDTree128u8f32* t = bexo::heapNew<hkdKDTree128u8f32>();
    if (!t) return -1;
    *t = hkdKDTree128u8f32{n, nullptr, nullptr, nullptr, 0};
    const size_t count = n > 0 ? static_cast<size_t>(n) : 1;
    t->data = bexo::heapArray<uint8_t>(count * kDims);
    t->order = bexo::heapArray<int32_t>(count * 2);
    t->nodes = bexo::heapArray<Node>(count * 2);
    if (!t->data || !t->order || !t->nodes) {
        hkdKDTreeDestroy128u8f32(t);
        return -1;
    }
    if (n > 0) {
        std::memcpy(t->data, descriptors, static_cast<size_t>(n) * kDims);
        for (int32_t i = 0; i < n; ++i) t->order[i] = i;
        build(t, 0, n);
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
    if (tree->n > 0) search(tree, 0, query, best);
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
    bexo::heapFree(tree->order);
    bexo::heapFree(tree->nodes);
    bexo::heapDelete(tree);
}
