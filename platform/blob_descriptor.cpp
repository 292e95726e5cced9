#include "platform/blob_descriptor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "platform/kernel_forms.h"
#include "platform/memory.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The lane kernels' bodies are inlined into each form below, so that each
// is compiled for that form's instruction set.
#define BEXO_KERNEL_BODY inline __attribute__((always_inline))

constexpr int kLevels = 5;          // Gaussian levels per octave: two searched scales
constexpr int kMaxOctaves = 3;
constexpr int kMinOctaveSide = 16;  // smaller octaves hold no stable blob
// The scale space starts at half the image size (2 x 2 means): tracking
// needs blobs of a few pixels and up, and the half-size start costs a quarter.
constexpr double kSigma0 = 0.8;     // blur of each octave's first level, octave pixels
constexpr double kInputSigma = 0.5; // blur assumed in the half-size image
constexpr float kContrast = 1.0f;   // least |DoG| response, in grey levels
constexpr double kEdgeRatio = 10.0; // principal-curvature ratio above which a blob is an edge
constexpr int kBorder = 4;
constexpr int kMaxRadius = 12;
constexpr int kMaxCandidates = 8192;
constexpr int kMaxDescRadius = 20;
constexpr int kSearched = kLevels - 3;  // DoG levels searched for blobs: 1 to kLevels - 3
// Per DoG level three rows of horizontal maxima and three of minima, and one
// row each of the 3 x 3 maxima and minima.
constexpr int kExtremeRows = (kLevels - 1) * 8;
constexpr int kCellPixels = 40;     // selection grid, in image pixels
constexpr double kLn2 = 0.69314718055994530942;

// 2^k for |k| <= 1010, built from its bits: scaling by it is exact, as the
// scaled sums below stay normal numbers.
BEXO_KERNEL_BODY double powerOfTwo(int64_t k) {
    const uint64_t bits = static_cast<uint64_t>(k + 1023) << 52;
    double p;
    std::memcpy(&p, &bits, sizeof p);
    return p;
}

// The series' sum scaled back by 2^k, the result for argument x.
BEXO_KERNEL_BODY double expScaled(double x, double sum, double k) {
    return x < -700.0 ? 0.0 : sum * powerOfTwo(static_cast<int64_t>(k));
}

// exp() from basic operations only, so every target gets the same bits; n
// arguments at once, so that the divisions of independent series overlap.
BEXO_KERNEL_BODY void detExpMany(const double* x, double* out, int n) {
    constexpr int kBatch = 8;
    for (int b = 0; b < n; b += kBatch) {
        const int m = n - b < kBatch ? n - b : kBatch;
        double r[kBatch], k[kBatch], term[kBatch], sum[kBatch];
        for (int l = 0; l < m; ++l) {
            const double v = x[b + l] > 700.0 ? 700.0 : x[b + l];
            k[l] = std::floor(v / kLn2 + 0.5);
            r[l] = v - k[l] * kLn2;
            term[l] = 1.0;
            sum[l] = 1.0;
        }
        for (int i = 1; i <= 14; ++i) {
            // A division by a power of two has the exact result of the
            // multiplication by its inverse: the same bits, without the divider.
            if ((i & (i - 1)) == 0) {
                const double inv = 1.0 / i;
                for (int l = 0; l < m; ++l) {
                    term[l] = term[l] * r[l] * inv;
                    sum[l] = sum[l] + term[l];
                }
                continue;
            }
            for (int l = 0; l < m; ++l) {
                term[l] = term[l] * r[l] / i;
                sum[l] = sum[l] + term[l];
            }
        }
        for (int l = 0; l < m; ++l) out[b + l] = expScaled(x[b + l], sum[l], k[l]);
    }
}

double detExp(double x) {
    double y;
    detExpMany(&x, &y, 1);
    return y;
}

struct Kernel {
    int radius;
    float w[2 * kMaxRadius + 1];
};

Kernel gaussianKernel(double sigma) {
    Kernel k{};
    k.radius = static_cast<int>(std::ceil(2.5 * sigma));
    if (k.radius < 1) k.radius = 1;
    if (k.radius > kMaxRadius) k.radius = kMaxRadius;
    double w[2 * kMaxRadius + 1];
    double sum = 0.0;
    for (int j = -k.radius; j <= k.radius; ++j) {
        w[j + k.radius] = detExp(-(j * j) / (2.0 * sigma * sigma));
        sum += w[j + k.radius];
    }
    for (int j = 0; j <= 2 * k.radius; ++j) k.w[j] = static_cast<float>(w[j] / sum);
    return k;
}

struct Octave {
    int32_t w, h;
    int32_t levels;
    float* level[kLevels];
    float* dog[kLevels - 1];  // level[i + 1] - level[i]
};

struct Candidate {
    float x, y;    // image pixels
    float ox, oy;  // octave pixels
    float sigma;   // octave pixels
    float response;
    int32_t octave, level;
};

}  // namespace

namespace bexo {

struct BlobDescriptor {
    int32_t width, height, stride;
    int32_t octaves;
    Octave oct[kMaxOctaves];
    float* tmp;      // width x height, separable-filter intermediate
    float* padRow;   // one row with replicated borders
    Candidate* cand; // kMaxCandidates
    int32_t* order;  // kMaxCandidates
    int32_t* rank;   // kMaxCandidates
    int32_t* link;   // kMaxCandidates: previous kept candidate of the same cell
    int32_t* cellHead;
    int32_t* cellCount;
    int32_t cellsX, cellsY;
    float* extremeRows;  // kExtremeRows rows of the first octave's width
    uint8_t* mask;       // candidate flags of each searched level (first-octave size)
    Kernel base;               // input blur up to kSigma0
    Kernel step[kLevels];      // level i-1 -> level i
    void* block;
};

}  // namespace bexo

namespace {

// Separable blur with a symmetric kernel: the centre tap, then each pair of
// mirrored taps summed before weighting. Per pixel the order is fixed, so
// vectorising across pixels does not change the result. The pass is written
// for each radius the scale space uses, so that the taps stay in registers.
template <int R>
BEXO_KERNEL_BODY void blurPass(const float* const* a, const float* const* b, const float* c,
                               const float* wt, float* __restrict out, int32_t w) {
    float wj[R + 1];
    for (int j = 0; j <= R; ++j) wj[j] = wt[j];
    for (int32_t x = 0; x < w; ++x) {
        float acc = wj[0] * c[x];
        for (int j = 1; j <= R; ++j) acc = acc + wj[j] * (a[j][x] + b[j][x]);
        out[x] = acc;
    }
}

BEXO_KERNEL_BODY void blurPassAny(const float* const* a, const float* const* b, const float* c,
                                  const float* wt, int r, float* __restrict out, int32_t w) {
    switch (r) {
    case 1: blurPass<1>(a, b, c, wt, out, w); return;
    case 2: blurPass<2>(a, b, c, wt, out, w); return;
    case 3: blurPass<3>(a, b, c, wt, out, w); return;
    case 4: blurPass<4>(a, b, c, wt, out, w); return;
    case 5: blurPass<5>(a, b, c, wt, out, w); return;
    case 6: blurPass<6>(a, b, c, wt, out, w); return;
    default: break;
    }
    const float w0 = wt[0];
    for (int32_t x = 0; x < w; ++x) out[x] = w0 * c[x];
    for (int j = 1; j <= r; ++j) {
        const float wj = wt[j];
        const float* __restrict aj = a[j];
        const float* __restrict bj = b[j];
        for (int32_t x = 0; x < w; ++x) out[x] = out[x] + wj * (aj[x] + bj[x]);
    }
}

BEXO_KERNEL_BODY void blurBody(const float* src, float* dst, int32_t w, int32_t h, int32_t r,
                               const float* wt, float* tmp, float* pad, float* dog) {
    const float* a[kMaxRadius + 1];
    const float* b[kMaxRadius + 1];
    for (int32_t y = 0; y < h; ++y) {
        const float* in = src + static_cast<size_t>(y) * w;
        for (int j = 0; j < r; ++j) {
            pad[j] = in[0];
            pad[r + w + j] = in[w - 1];
        }
        std::memcpy(pad + r, in, sizeof(float) * static_cast<size_t>(w));
        const float* c = pad + r;
        for (int j = 1; j <= r; ++j) {
            a[j] = c - j;
            b[j] = c + j;
        }
        blurPassAny(a, b, c, wt, r, tmp + static_cast<size_t>(y) * w, w);
    }
    for (int32_t y = 0; y < h; ++y) {
        for (int j = 1; j <= r; ++j) {
            const int32_t ya = y - j < 0 ? 0 : y - j;
            const int32_t yb = y + j >= h ? h - 1 : y + j;
            a[j] = tmp + static_cast<size_t>(ya) * w;
            b[j] = tmp + static_cast<size_t>(yb) * w;
        }
        float* out = dst + static_cast<size_t>(y) * w;
        blurPassAny(a, b, tmp + static_cast<size_t>(y) * w, wt, r, out, w);
        if (!dog) continue;
        const float* __restrict in = src + static_cast<size_t>(y) * w;
        float* __restrict diff = dog + static_cast<size_t>(y) * w;
        for (int32_t x = 0; x < w; ++x) diff[x] = out[x] - in[x];
    }
}

// Horizontal 3-maximum and 3-minimum of one row, for x in [x0, x1).
BEXO_KERNEL_BODY void rowExtremes(const float* in, float* __restrict hmax, float* __restrict hmin,
                                  int32_t x0, int32_t x1) {
    for (int32_t x = x0; x < x1; ++x) {
        const float a = in[x - 1], b = in[x], c = in[x + 1];
        const float m = a > b ? a : b;
        hmax[x] = m > c ? m : c;
        const float n = a < b ? a : b;
        hmin[x] = n < c ? n : c;
    }
}

inline float* extremeRing(float* rows, size_t w, int l, int which, int32_t y) {
    return rows + (static_cast<size_t>(l) * 8 + which * 3 + y % 3) * w;
}

// Flags the pixels of each searched level that pass the cheap test: beyond
// the contrast floor and at least as extreme as their 3 x 3 neighbourhood in
// their own level, strictly more than the 3 x 3 neighbourhoods of the levels
// above and below. Row by row, so the neighbourhood extremes stay in a few
// rows of scratch instead of planes.
BEXO_KERNEL_BODY void flagBody(const float* const* dog, int32_t dogs, int32_t width, int32_t height,
                               float floor, float* rows, uint8_t* mask) {
    const int32_t x0 = kBorder, x1 = width - kBorder;
    const size_t w = static_cast<size_t>(width);
    for (int32_t y = kBorder - 1; y <= kBorder; ++y)
        for (int l = 0; l < dogs; ++l)
            rowExtremes(dog[l] + y * w, extremeRing(rows, w, l, 0, y), extremeRing(rows, w, l, 1, y), x0, x1);
    for (int32_t y = kBorder; y < height - kBorder; ++y) {
        for (int l = 0; l < dogs; ++l)
            rowExtremes(dog[l] + (y + 1) * w, extremeRing(rows, w, l, 0, y + 1),
                        extremeRing(rows, w, l, 1, y + 1), x0, x1);
        for (int l = 0; l < dogs; ++l) {
            float* __restrict outMax = rows + (static_cast<size_t>(l) * 8 + 6) * w;
            float* __restrict outMin = outMax + w;
            const float* a = extremeRing(rows, w, l, 0, y - 1);
            const float* b = extremeRing(rows, w, l, 0, y);
            const float* c = extremeRing(rows, w, l, 0, y + 1);
            for (int32_t x = x0; x < x1; ++x) {
                const float m = a[x] > b[x] ? a[x] : b[x];
                outMax[x] = m > c[x] ? m : c[x];
            }
            a = extremeRing(rows, w, l, 1, y - 1);
            b = extremeRing(rows, w, l, 1, y);
            c = extremeRing(rows, w, l, 1, y + 1);
            for (int32_t x = x0; x < x1; ++x) {
                const float m = a[x] < b[x] ? a[x] : b[x];
                outMin[x] = m < c[x] ? m : c[x];
            }
        }
        for (int s = 1; s <= dogs - 2; ++s) {
            const float* v = dog[s] + y * w;
            const float* mx0 = rows + (static_cast<size_t>(s - 1) * 8 + 6) * w;
            const float* mx1 = rows + (static_cast<size_t>(s) * 8 + 6) * w;
            const float* mx2 = rows + (static_cast<size_t>(s + 1) * 8 + 6) * w;
            const float* mn0 = mx0 + w;
            const float* mn1 = mx1 + w;
            const float* mn2 = mx2 + w;
            uint8_t* __restrict flags = mask + (static_cast<size_t>(s - 1) * height + y) * w;
            for (int32_t x = x0; x < x1; ++x) {
                const float c = v[x];
                const int32_t hi = static_cast<int32_t>(c > floor) & static_cast<int32_t>(c >= mx1[x]) &
                                   static_cast<int32_t>(c > mx0[x]) & static_cast<int32_t>(c > mx2[x]);
                const int32_t lo = static_cast<int32_t>(c < -floor) & static_cast<int32_t>(c <= mn1[x]) &
                                   static_cast<int32_t>(c < mn0[x]) & static_cast<int32_t>(c < mn2[x]);
                flags[x] = static_cast<uint8_t>(hi | lo);
            }
        }
    }
}

inline float dog(const Octave& o, int s, int32_t x, int32_t y) {
    return o.dog[s][static_cast<size_t>(y) * o.w + x];
}

// Strict extremum of the 26 neighbours; the own scale is tested first since
// it rejects most pixels.
bool isExtremum(const Octave& o, int s, int32_t x, int32_t y, float v) {
    static const int kOrder[3] = {0, -1, 1};
    for (int k = 0; k < 3; ++k) {
        const int ds = kOrder[k];
        const float* row = o.dog[s + ds] + static_cast<size_t>(y) * o.w + x;
        for (int dy = -1; dy <= 1; ++dy) {
            const float* r = row + static_cast<ptrdiff_t>(dy) * o.w;
            for (int dx = -1; dx <= 1; ++dx) {
                if (!ds && !dy && !dx) continue;
                const float n = r[dx];
                if (v > 0 ? !(v > n) : !(v < n)) return false;
            }
        }
    }
    return true;
}

// Solves A x = b (3x3) by elimination with partial pivoting.
bool solve3(double a[3][3], double b[3], double x[3]) {
    for (int c = 0; c < 3; ++c) {
        int p = c;
        for (int r = c + 1; r < 3; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
        if (std::fabs(a[p][c]) < 1e-12) return false;
        if (p != c) {
            for (int k = 0; k < 3; ++k) std::swap(a[p][k], a[c][k]);
            std::swap(b[p], b[c]);
        }
        for (int r = c + 1; r < 3; ++r) {
            const double f = a[r][c] / a[c][c];
            for (int k = c; k < 3; ++k) a[r][k] = a[r][k] - f * a[c][k];
            b[r] = b[r] - f * b[c];
        }
    }
    for (int r = 2; r >= 0; --r) {
        double s = b[r];
        for (int k = r + 1; k < 3; ++k) s = s - a[r][k] * x[k];
        x[r] = s / a[r][r];
    }
    return true;
}

// Fits a quadratic to the DoG around (x, y, s), moving to the neighbour the
// fit points at; false when it does not settle, is weak or lies on an edge.
bool refine(const Octave& o, int32_t octave, int32_t x, int32_t y, int s, Candidate* out) {
    double off[3] = {0, 0, 0};
    double grad[3] = {0, 0, 0};
    double dxx = 0, dyy = 0, dxy = 0;
    float v = 0;
    int iter = 0;
    for (;; ++iter) {
        if (iter == 5) return false;
        v = dog(o, s, x, y);
        grad[0] = 0.5 * (dog(o, s, x + 1, y) - dog(o, s, x - 1, y));
        grad[1] = 0.5 * (dog(o, s, x, y + 1) - dog(o, s, x, y - 1));
        grad[2] = 0.5 * (dog(o, s + 1, x, y) - dog(o, s - 1, x, y));
        const double v2 = 2.0 * v;
        dxx = dog(o, s, x + 1, y) + dog(o, s, x - 1, y) - v2;
        dyy = dog(o, s, x, y + 1) + dog(o, s, x, y - 1) - v2;
        const double dss = dog(o, s + 1, x, y) + dog(o, s - 1, x, y) - v2;
        dxy = 0.25 * ((dog(o, s, x + 1, y + 1) - dog(o, s, x - 1, y + 1)) -
                      (dog(o, s, x + 1, y - 1) - dog(o, s, x - 1, y - 1)));
        const double dxs = 0.25 * ((dog(o, s + 1, x + 1, y) - dog(o, s + 1, x - 1, y)) -
                                   (dog(o, s - 1, x + 1, y) - dog(o, s - 1, x - 1, y)));
        const double dys = 0.25 * ((dog(o, s + 1, x, y + 1) - dog(o, s + 1, x, y - 1)) -
                                   (dog(o, s - 1, x, y + 1) - dog(o, s - 1, x, y - 1)));
        double a[3][3] = {{dxx, dxy, dxs}, {dxy, dyy, dys}, {dxs, dys, dss}};
        double b[3] = {-grad[0], -grad[1], -grad[2]};
        if (!solve3(a, b, off)) return false;
        if (std::fabs(off[0]) < 0.5 && std::fabs(off[1]) < 0.5 && std::fabs(off[2]) < 0.5) break;
        x += static_cast<int32_t>(std::floor(off[0] + 0.5));
        y += static_cast<int32_t>(std::floor(off[1] + 0.5));
        s += static_cast<int>(std::floor(off[2] + 0.5));
        if (s < 1 || s > o.levels - 3 || x < kBorder || x >= o.w - kBorder || y < kBorder ||
            y >= o.h - kBorder)
            return false;
    }
    const double response = v + 0.5 * (grad[0] * off[0] + grad[1] * off[1] + grad[2] * off[2]);
    if (std::fabs(response) < kContrast) return false;
    const double tr = dxx + dyy, det = dxx * dyy - dxy * dxy;
    if (det <= 0 || tr * tr * kEdgeRatio >= (kEdgeRatio + 1) * (kEdgeRatio + 1) * det) return false;
    const double scale = std::ldexp(1.0, octave + 1);
    out->ox = static_cast<float>(x + off[0]);
    out->oy = static_cast<float>(y + off[1]);
    out->x = static_cast<float>((x + off[0]) * scale + 0.5);
    out->y = static_cast<float>((y + off[1]) * scale + 0.5);
    out->sigma = static_cast<float>(kSigma0 * detExp((s + off[2]) * 0.5 * kLn2));
    out->response = static_cast<float>(response);
    out->octave = octave;
    out->level = s;
    return true;
}

int32_t detect(bexo::BlobDescriptor* d, const bexo::BlobKernels& k) {
    int32_t n = 0;
    for (int32_t oi = 0; oi < d->octaves; ++oi) {
        const Octave& o = d->oct[oi];
        // The few pixels that pass the cheap test are then checked strictly,
        // level by level and row by row.
        if (o.h <= 2 * kBorder || o.w <= 2 * kBorder) continue;
        k.flag(o.dog, o.levels - 1, o.w, o.h, 0.5f * kContrast, d->extremeRows, d->mask);
        for (int s = 1; s <= o.levels - 3; ++s)
            for (int32_t y = kBorder; y < o.h - kBorder; ++y) {
                const size_t row = static_cast<size_t>(y) * o.w;
                const float* v = o.dog[s] + row;
                const uint8_t* mask = d->mask + static_cast<size_t>(s - 1) * o.h * o.w + row;
                const int32_t xEnd = o.w - kBorder;
                // Few pixels pass: step over eight clear flags at a time.
                for (int32_t x = kBorder; x < xEnd; ++x) {
                    if (x + 8 <= xEnd) {
                        uint64_t word;
                        std::memcpy(&word, mask + x, sizeof word);
                        if (!word) {
                            x += 7;
                            continue;
                        }
                    }
                    if (!mask[x]) continue;
                    if (!isExtremum(o, s, x, y, v[x])) continue;
                    if (n == kMaxCandidates) return n;
                    if (refine(o, oi, x, y, s, &d->cand[n])) ++n;
                }
            }
    }
    return n;
}

// a when c, else b, without a branch: both sides are computed anyway, and
// the loops below then vectorise.
BEXO_KERNEL_BODY float pick(bool c, float a, float b) {
    uint32_t ua, ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    const uint32_t m = 0u - static_cast<uint32_t>(c);
    const uint32_t r = (ua & m) | (ub & ~m);
    float out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}

// Angle of (gx, gy) in eighths of a turn, [0, 8), from basic operations;
// (0, 0) gives 0.
BEXO_KERNEL_BODY float orientationBin(float gx, float gy) {
    const float ax = std::fabs(gx), ay = std::fabs(gy);
    const float mx = pick(ax > ay, ax, ay);
    const float mn = pick(ax > ay, ay, ax);
    // Never 0 / 0: a zero gradient divides 0 by 1.
    const float z = mn / pick(mx == 0.0f, 1.0f, mx);
    // atan(z) / (pi / 4) to within 0.005 of a bin.
    float t = z + 0.3476f * z * (1.0f - z);
    t = pick(ay > ax, 2.0f - t, t);
    t = pick(gx < 0, 4.0f - t, t);
    t = pick(gy < 0, 8.0f - t, t);
    return pick(t >= 8.0f, t - 8.0f, t);
}

// Gradient length and orientation bin of n samples every Step pixels along
// a row.
template <int Step>
BEXO_KERNEL_BODY void gradientRow(const float* line, int32_t stride, int n, float* __restrict mag,
                                  float* __restrict bin) {
    for (int i = 0; i < n; ++i) {
        const float* p = line + Step * i;
        const float gx = p[1] - p[-1];
        const float gy = p[stride] - p[-stride];
        mag[i] = gx * gx + gy * gy;
        bin[i] = orientationBin(gx, gy);
    }
    // Apart, as the square root's error handling keeps a loop scalar.
    for (int i = 0; i < n; ++i) mag[i] = std::sqrt(mag[i]);
}

BEXO_KERNEL_BODY void gradientsBody(const float* line, int32_t stride, int32_t n, int32_t step,
                                    float* mag, float* bin) {
    if (step == 1) gradientRow<1>(line, stride, n, mag, bin);
    else gradientRow<2>(line, stride, n, mag, bin);
}

// Each form runs the same float operations per lane in the same order (no
// fused multiply-adds), so all give the same bits.
void blurPortable(const float* src, float* dst, int32_t w, int32_t h, int32_t r, const float* wt,
                  float* tmp, float* pad, float* dog) {
    blurBody(src, dst, w, h, r, wt, tmp, pad, dog);
}
void flagPortable(const float* const* dog, int32_t dogs, int32_t w, int32_t h, float floor,
                  float* rows, uint8_t* mask) {
    flagBody(dog, dogs, w, h, floor, rows, mask);
}
void gradientsPortable(const float* line, int32_t stride, int32_t n, int32_t step, float* mag,
                       float* bin) {
    gradientsBody(line, stride, n, step, mag, bin);
}
void expsPortable(const double* x, double* out, int32_t n) { detExpMany(x, out, n); }

#if defined(__x86_64__)
#define BEXO_AVX2 __attribute__((target("avx2")))
BEXO_AVX2 void blurAvx2(const float* src, float* dst, int32_t w, int32_t h, int32_t r,
                        const float* wt, float* tmp, float* pad, float* dog) {
    blurBody(src, dst, w, h, r, wt, tmp, pad, dog);
}
BEXO_AVX2 void flagAvx2(const float* const* dog, int32_t dogs, int32_t w, int32_t h, float floor,
                        float* rows, uint8_t* mask) {
    flagBody(dog, dogs, w, h, floor, rows, mask);
}
BEXO_AVX2 void gradientsAvx2(const float* line, int32_t stride, int32_t n, int32_t step,
                             float* mag, float* bin) {
    gradientsBody(line, stride, n, step, mag, bin);
}
// Eight series in two registers, each argument through the portable form's
// operations in its order; the divisions of a register run together.
BEXO_AVX2 void expsAvx2(const double* x, double* out, int32_t n) {
    const __m256d cap = _mm256_set1_pd(700.0), ln2 = _mm256_set1_pd(kLn2);
    const __m256d half = _mm256_set1_pd(0.5), one = _mm256_set1_pd(1.0);
    int32_t b = 0;
    for (; b + 8 <= n; b += 8) {
        __m256d r[2], k[2], term[2], sum[2];
        for (int h = 0; h < 2; ++h) {
            const __m256d xv = _mm256_loadu_pd(x + b + 4 * h);
            const __m256d v = _mm256_blendv_pd(xv, cap, _mm256_cmp_pd(xv, cap, _CMP_GT_OQ));
            k[h] = _mm256_floor_pd(_mm256_add_pd(_mm256_div_pd(v, ln2), half));
            r[h] = _mm256_sub_pd(v, _mm256_mul_pd(k[h], ln2));
            term[h] = one;
            sum[h] = one;
        }
        for (int i = 1; i <= 14; ++i) {
            const bool powerOf2 = (i & (i - 1)) == 0;
            const __m256d c = _mm256_set1_pd(powerOf2 ? 1.0 / i : static_cast<double>(i));
            for (int h = 0; h < 2; ++h) {
                const __m256d t = _mm256_mul_pd(term[h], r[h]);
                term[h] = powerOf2 ? _mm256_mul_pd(t, c) : _mm256_div_pd(t, c);
                sum[h] = _mm256_add_pd(sum[h], term[h]);
            }
        }
        alignas(32) double s[8], kk[8];
        for (int h = 0; h < 2; ++h) {
            _mm256_store_pd(s + 4 * h, sum[h]);
            _mm256_store_pd(kk + 4 * h, k[h]);
        }
        for (int l = 0; l < 8; ++l) out[b + l] = expScaled(x[b + l], s[l], kk[l]);
    }
    if (b < n) detExpMany(x + b, out + b, n - b);
}
#endif

const bexo::BlobKernels kPortable = {blurPortable, flagPortable, gradientsPortable, expsPortable};

bexo::BlobKernels blobKernelsForProcessor() {
    const bexo::BlobKernels* avx2 = bexo::blobKernelsAvx2();
    return avx2 ? *avx2 : kPortable;
}

const bexo::BlobKernels& blobKernels() {
    return bexo::pickKernels<bexo::BlobKernels, blobKernelsForProcessor>(kPortable);
}

// Where one sample column (or row) falls in the 4 x 4 cell grid: its cell
// position, the cell below it and the fraction towards the next, and its
// Gaussian window factor.
struct Axis {
    int32_t at;  // octave pixel
    int32_t cell;
    float frac;
    float weight;
};

// The 4 x 4 x 8 gradient histogram of one blob, not yet normalised.
void describe(const bexo::BlobDescriptor* d, const bexo::BlobKernels& k, const Candidate& c,
              float* outHist) {
    const Octave& o = d->oct[c.octave];
    const float* img = o.level[c.level];
    // One cell of margin all round takes the samples that spill over the
    // grid's edge, which are then dropped: no test per sample.
    float hist[6][6][8];
    std::memset(hist, 0, sizeof(hist));
    const float cw = 2.0f * c.sigma;  // cell width, octave pixels
    const float invCw = 1.0f / cw;
    // Wide windows are smooth enough to be sampled every second pixel.
    const int stepPx = cw >= 4.0f ? 2 : 1;
    int radius = static_cast<int>(std::ceil(2.5f * cw));
    if (radius > kMaxDescRadius) radius = kMaxDescRadius;
    const int32_t cx = static_cast<int32_t>(std::floor(c.ox + 0.5f));
    const int32_t cy = static_cast<int32_t>(std::floor(c.oy + 0.5f));
    const double weightScale = -1.0 / (2.0 * (2.0 * cw) * (2.0 * cw));
    // The sampled columns and rows inside the image and the grid; the window
    // is separable, one factor per column and per row.
    Axis cols[2 * kMaxDescRadius + 1], rows[2 * kMaxDescRadius + 1];
    double expArg[2 * (2 * kMaxDescRadius + 1)], expVal[2 * (2 * kMaxDescRadius + 1)];
    int nCols = 0, nRows = 0;
    auto collect = [&](int32_t centre, float pos, int32_t size, Axis* axis, int* count) {
        for (int32_t p = centre - radius; p <= centre + radius; p += stepPx) {
            if (p < 1 || p >= size - 1) continue;
            const float f = (static_cast<float>(p) - pos) * invCw + 1.5f;
            if (!(f > -1.0f && f < 4.0f)) continue;
            int32_t below = static_cast<int32_t>(f);  // floor, for f > -1
            if (static_cast<float>(below) > f) --below;
            Axis& a = axis[(*count)++];
            a.at = p;
            a.cell = below;
            a.frac = f - static_cast<float>(below);
            a.weight = 0.0f;
        }
    };
    collect(cx, c.ox, o.w, cols, &nCols);
    collect(cy, c.oy, o.h, rows, &nRows);
    for (int i = 0; i < nCols; ++i) {
        const double e = static_cast<double>(static_cast<float>(cols[i].at) - c.ox);
        expArg[i] = e * e * weightScale;
    }
    for (int i = 0; i < nRows; ++i) {
        const double e = static_cast<double>(static_cast<float>(rows[i].at) - c.oy);
        expArg[nCols + i] = e * e * weightScale;
    }
    k.exps(expArg, expVal, nCols + nRows);
    for (int i = 0; i < nCols; ++i) cols[i].weight = static_cast<float>(expVal[i]);
    for (int i = 0; i < nRows; ++i) rows[i].weight = static_cast<float>(expVal[nCols + i]);

    // Per row first the gradients of all its samples (independent, so they
    // vectorise), then their votes in sample order.
    float magRow[2 * kMaxDescRadius + 1], binRow[2 * kMaxDescRadius + 1];
    for (int ri = 0; ri < nRows; ++ri) {
        const Axis& ry = rows[ri];
        const float* line = img + static_cast<size_t>(ry.at) * o.w + (nCols ? cols[0].at : 0);
        k.gradients(line, o.w, nCols, stepPx, magRow, binRow);
        const float fy = ry.frac;
        const float wy[2] = {1.0f - fy, fy};
        float(*histRow)[6][8] = &hist[ry.cell + 1];
        for (int ci = 0; ci < nCols; ++ci) {
            const float mag = magRow[ci];
            if (mag == 0.0f) continue;
            const Axis& rx = cols[ci];
            const float wgt = mag * (ry.weight * rx.weight);
            const float ob = binRow[ci];
            const int o0 = static_cast<int>(ob);  // ob >= 0
            const float fo = ob - static_cast<float>(o0);
            const float fx = rx.frac;
            const float wx[2] = {1.0f - fx, fx};
            const int b0 = o0 & 7, b1 = (o0 + 1) & 7;
            for (int yy = 0; yy < 2; ++yy) {
                float(*cell)[8] = &histRow[yy][rx.cell + 1];
                for (int xx = 0; xx < 2; ++xx) {
                    const float wxy = wgt * wy[yy] * wx[xx];
                    cell[xx][b0] += wxy * (1.0f - fo);
                    cell[xx][b1] += wxy * fo;
                }
            }
        }
    }
    for (int r = 0; r < 4; ++r)
        for (int q = 0; q < 4; ++q) std::memcpy(outHist + 32 * r + 8 * q, hist[r + 1][q + 1], sizeof hist[0][0]);
}

constexpr int kDescribedTogether = 4;

// Normalises (twice, clipping in between) and quantises up to four
// histograms. Each length is still summed in its own order; the sums of the
// different histograms run side by side, so that their additions overlap.
void finishDescriptors(float (*h)[128], int count, uint8_t* outBytes) {
    bool zero[kDescribedTogether] = {false, false, false, false};
    for (int pass = 0; pass < 2; ++pass) {
        float sum[kDescribedTogether] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int j = 0; j < 128; ++j)
            for (int l = 0; l < count; ++l) sum[l] += h[l][j] * h[l][j];
        for (int l = 0; l < count; ++l) {
            if (zero[l]) continue;
            const float norm = std::sqrt(sum[l]);
            if (norm == 0.0f) {
                zero[l] = true;
                continue;
            }
            for (int j = 0; j < 128; ++j) {
                const float v = h[l][j] / norm;
                // Clipping keeps one strong edge from dominating the descriptor.
                h[l][j] = pass == 0 && v > 0.2f ? 0.2f : v;
            }
        }
    }
    for (int l = 0; l < count; ++l)
        for (int j = 0; j < 128; ++j) {
            // The histogram holds no negative value, so v >= 0.5 and the
            // truncation below is the rounding down.
            const float v = h[l][j] * 512.0f + 0.5f;
            const float clamped = v < 256.0f ? (v > 0.0f ? v : 0.0f) : 255.0f;
            outBytes[128 * l + j] = static_cast<uint8_t>(static_cast<int32_t>(clamped));
        }
}

}  // namespace

namespace bexo {

const BlobKernels& blobKernelsPortable() { return kPortable; }

const BlobKernels* blobKernelsAvx2() {
#if defined(__x86_64__)
    static const BlobKernels kAvx2 = {blurAvx2, flagAvx2, gradientsAvx2, expsAvx2};
    return processorFeatures().avx2 ? &kAvx2 : nullptr;
#else
    return nullptr;
#endif
}

}  // namespace bexo

bexo::BlobDescriptor* bexoBlobDescriptorInitC(int32_t width, int32_t height, int32_t stride) {
    if (width < 1 || height < 1 || stride < width) return nullptr;
    if (static_cast<int64_t>(width) * height > (int64_t{1} << 26)) return nullptr;
    bexo::BlobDescriptor* d = bexo::heapNew<bexo::BlobDescriptor>();
    if (!d) return nullptr;
    std::memset(static_cast<void*>(d), 0, sizeof(*d));
    d->width = width;
    d->height = height;
    d->stride = stride;
    int64_t floats = 0;
    int32_t w = width / 2, h = height / 2;
    while (d->octaves < kMaxOctaves && w >= kMinOctaveSide && h >= kMinOctaveSide) {
        d->oct[d->octaves].w = w;
        d->oct[d->octaves].h = h;
        d->oct[d->octaves].levels = kLevels;
        floats += static_cast<int64_t>(w) * h * (2 * d->oct[d->octaves].levels - 1);
        ++d->octaves;
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    // Working planes have the size of the first octave.
    const int64_t pixels = d->octaves ? static_cast<int64_t>(d->oct[0].w) * d->oct[0].h : 1;
    const int64_t rowFloats = d->octaves ? d->oct[0].w : 1;
    floats += pixels + kExtremeRows * rowFloats + width + 2 * kMaxRadius;
    d->cellsX = std::max(1, width / kCellPixels);
    d->cellsY = std::max(1, height / kCellPixels);
    const int64_t cells = static_cast<int64_t>(d->cellsX) * d->cellsY;
    const int64_t bytes = floats * static_cast<int64_t>(sizeof(float)) +
                          static_cast<int64_t>(kMaxCandidates) * (sizeof(Candidate) + 3 * sizeof(int32_t)) +
                          cells * 2 * static_cast<int64_t>(sizeof(int32_t)) + kSearched * pixels;
    uint8_t* block = static_cast<uint8_t*>(bexo::heapAlloc(static_cast<size_t>(bytes)));
    if (!block) {
        bexo::heapDelete(d);
        return nullptr;
    }
    d->block = block;
    float* f = reinterpret_cast<float*>(block);
    for (int32_t oi = 0; oi < d->octaves; ++oi) {
        const size_t area = static_cast<size_t>(d->oct[oi].w) * d->oct[oi].h;
        for (int l = 0; l < d->oct[oi].levels; ++l) {
            d->oct[oi].level[l] = f;
            f += area;
        }
        for (int l = 0; l + 1 < d->oct[oi].levels; ++l) {
            d->oct[oi].dog[l] = f;
            f += area;
        }
    }
    d->tmp = f;
    f += pixels;
    d->extremeRows = f;
    f += static_cast<size_t>(kExtremeRows * rowFloats);
    d->padRow = f;
    f += width + 2 * kMaxRadius;
    d->cand = reinterpret_cast<Candidate*>(f);
    d->order = reinterpret_cast<int32_t*>(d->cand + kMaxCandidates);
    d->rank = d->order + kMaxCandidates;
    d->link = d->rank + kMaxCandidates;
    d->cellHead = d->link + kMaxCandidates;
    d->cellCount = d->cellHead + cells;
    d->mask = reinterpret_cast<uint8_t*>(d->cellCount + cells);
    d->base = gaussianKernel(std::sqrt(kSigma0 * kSigma0 - kInputSigma * kInputSigma));
    for (int l = 1; l < kLevels; ++l) {
        // Level l has blur kSigma0 * 2^(l/2); the step adds the difference.
        const double prev = kSigma0 * detExp((l - 1) * 0.5 * kLn2);
        d->step[l] = gaussianKernel(prev);  // sqrt((2 - 1) * prev^2)
    }
    return d;
}

int32_t bexoBlobDescriptorFeaturesC(bexo::BlobDescriptor* d, const uint8_t* image, int32_t maxFeatures,
                                    BlurDKeypoint* keypoints, uint8_t* descriptors, int32_t* count) {
    if (count) *count = 0;
    if (!d || !image || !count || maxFeatures < 0 || (maxFeatures > 0 && (!keypoints || !descriptors)))
        return -1;
    if (d->octaves == 0 || maxFeatures == 0) return 0;

    const bexo::BlobKernels& k = blobKernels();
    // Scale space.
    Octave& o0 = d->oct[0];
    float* in = o0.level[1];
    for (int32_t y = 0; y < o0.h; ++y) {
        const uint8_t* r0 = image + static_cast<int64_t>(2 * y) * d->stride;
        const uint8_t* r1 = r0 + d->stride;
        float* out = in + static_cast<size_t>(y) * o0.w;
        for (int32_t x = 0; x < o0.w; ++x)
            out[x] = 0.25f * static_cast<float>(r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]);
    }
    k.blur(in, o0.level[0], o0.w, o0.h, d->base.radius, d->base.w + d->base.radius, d->tmp,
           d->padRow, nullptr);
    for (int32_t oi = 0; oi < d->octaves; ++oi) {
        Octave& o = d->oct[oi];
        if (oi > 0) {
            // Level 2 of the previous octave has twice the first blur: keep
            // every second pixel of it.
            const Octave& p = d->oct[oi - 1];
            for (int32_t y = 0; y < o.h; ++y)
                for (int32_t x = 0; x < o.w; ++x)
                    o.level[0][static_cast<size_t>(y) * o.w + x] =
                        p.level[2][static_cast<size_t>(2 * y) * p.w + 2 * x];
        }
        for (int l = 1; l < o.levels; ++l)
            k.blur(o.level[l - 1], o.level[l], o.w, o.h, d->step[l].radius, d->step[l].w + d->step[l].radius,
                   d->tmp, d->padRow, o.dog[l - 1]);
    }

    const int32_t n = detect(d, k);

    // Strongest first; ties by row, column, octave, level.
    for (int32_t i = 0; i < n; ++i) d->order[i] = i;
    const Candidate* cand = d->cand;
    std::sort(d->order, d->order + n, [cand](int32_t a, int32_t b) {
        const Candidate& p = cand[a];
        const Candidate& q = cand[b];
        const float rp = std::fabs(p.response), rq = std::fabs(q.response);
        if (rp != rq) return rp > rq;
        if (p.y != q.y) return p.y < q.y;
        if (p.x != q.x) return p.x < q.x;
        if (p.octave != q.octave) return p.octave < q.octave;
        return p.level < q.level;
    });

    // Spread: within each grid cell rank the blobs by strength, dropping one
    // that repeats a stronger blob of the same cell; then take rank 0 of
    // every cell, rank 1, ... in order of strength.
    const int32_t cells = d->cellsX * d->cellsY;
    for (int32_t c = 0; c < cells; ++c) {
        d->cellHead[c] = -1;
        d->cellCount[c] = 0;
    }
    int32_t kept = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t i = d->order[k];
        const Candidate& c = cand[i];
        int32_t gx = static_cast<int32_t>(c.x) * d->cellsX / d->width;
        int32_t gy = static_cast<int32_t>(c.y) * d->cellsY / d->height;
        gx = gx < 0 ? 0 : (gx >= d->cellsX ? d->cellsX - 1 : gx);
        gy = gy < 0 ? 0 : (gy >= d->cellsY ? d->cellsY - 1 : gy);
        const int32_t cell = gy * d->cellsX + gx;
        bool repeat = false;
        for (int32_t j = d->cellHead[cell]; j >= 0; j = d->link[j]) {
            const float ex = cand[j].x - c.x, ey = cand[j].y - c.y;
            if (ex * ex + ey * ey < 1.0f) {
                repeat = true;
                break;
            }
        }
        if (repeat) continue;
        d->link[i] = d->cellHead[cell];
        d->cellHead[cell] = i;
        d->rank[kept] = d->cellCount[cell]++;
        d->order[kept++] = i;  // kept <= k: overwrites only visited entries
    }
    // Stable sort by rank keeps the strength order within a rank.
    int32_t* pos = d->link;  // reuse: position in strength order
    for (int32_t k = 0; k < kept; ++k) pos[k] = k;
    const int32_t* rank = d->rank;
    std::sort(pos, pos + kept, [rank](int32_t a, int32_t b) {
        if (rank[a] != rank[b]) return rank[a] < rank[b];
        return a < b;
    });
    const int32_t take = kept < maxFeatures ? kept : maxFeatures;
    std::sort(pos, pos + take);  // back to strength order
    float hist[kDescribedTogether][128];
    for (int32_t k0 = 0; k0 < take; k0 += kDescribedTogether) {
        const int group = take - k0 < kDescribedTogether ? take - k0 : kDescribedTogether;
        for (int l = 0; l < group; ++l) {
            const Candidate& c = cand[d->order[pos[k0 + l]]];
            BlurDKeypoint& kp = keypoints[k0 + l];
            kp.x = c.x;
            kp.y = c.y;
            const float scale = c.sigma * static_cast<float>(2 << c.octave);
            std::memcpy(&kp.words[0], &scale, sizeof(float));
            std::memcpy(&kp.words[1], &c.response, sizeof(float));
            kp.words[2] = static_cast<uint32_t>(c.octave);
            kp.words[3] = static_cast<uint32_t>(c.level);
            describe(d, k, c, hist[l]);
        }
        finishDescriptors(hist, group, descriptors + static_cast<size_t>(k0) * 128);
    }
    *count = take;
    return 0;
}

void bexoBlobDescriptorReleaseC(bexo::BlobDescriptor* d) {
    if (!d) return;
    bexo::heapFree(d->block);
    bexo::heapDelete(d);
}
