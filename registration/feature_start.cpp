#include "registration/feature_start.h"

#include <cmath>
#include <cstring>

#include "platform/blob_descriptor.h"
#include "platform/kdtree.h"
#include "platform/memory.h"

namespace {

const int32_t kSamples = 4000;
const int32_t kRefits = 3;
const int32_t kMaxBlobs = 2000;
const int32_t kDescriptorBytes = 128;
// Nearest descriptor against the second nearest (squared distances: 0.8).
const float kRatio = 0.64f;
// Level pixels: blob positions are good to about a pixel; the start needs
// to be good to a few pixels at the next finer level.
const double kBound = 3.0;
const int32_t kMinSupport = 24;
// Later sets, from the matches the larger ones leave, need fewer.
const int32_t kMinLaterSupport = 12;
const int32_t kMaxSets = 4;
// A set whose homography is no camera turn at any focal (chance, or
// repeated structure) is passed over.
const double kMaxTurnResidual = 0.03;
const int32_t kTurnFocals = 256;
const double kTurnFocalStep = 1.0108892860517005;  // 16^(1/256)

// Solves the n x n system a x = b in place (partial pivoting); false when
// singular.
bool solve(double* a, double* b, int32_t n) {
    for (int32_t c = 0; c < n; ++c) {
        int32_t p = c;
        for (int32_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
        if (!(std::fabs(a[p * n + c]) > 1e-12)) return false;
        if (p != c) {
            for (int32_t j = 0; j < n; ++j) {
                const double t = a[c * n + j];
                a[c * n + j] = a[p * n + j];
                a[p * n + j] = t;
            }
            const double t = b[c];
            b[c] = b[p];
            b[p] = t;
        }
        for (int32_t r = c + 1; r < n; ++r) {
            const double f = a[r * n + c] / a[c * n + c];
            for (int32_t j = c; j < n; ++j) a[r * n + j] -= f * a[c * n + j];
            b[r] -= f * b[c];
        }
    }
    for (int32_t r = n - 1; r >= 0; --r) {
        double s = b[r];
        for (int32_t j = r + 1; j < n; ++j) s -= a[r * n + j] * b[j];
        b[r] = s / a[r * n + r];
    }
    return true;
}

// Similarity that centres points and brings their mean distance to sqrt 2.
struct Normaliser {
    double cx = 0, cy = 0, s = 1;
};

Normaliser normaliser(const double* x, const double* y, int32_t n) {
    Normaliser t;
    for (int32_t i = 0; i < n; ++i) {
        t.cx += x[i];
        t.cy += y[i];
    }
    t.cx /= n;
    t.cy /= n;
    double d = 0;
    for (int32_t i = 0; i < n; ++i) d += std::sqrt((x[i] - t.cx) * (x[i] - t.cx) + (y[i] - t.cy) * (y[i] - t.cy));
    d /= n;
    t.s = d > 0 ? std::sqrt(2.0) / d : 1.0;
    return t;
}

void multiply3(const double* a, const double* b, double* out) {
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 3; ++c)
            out[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
}

// Least squares homography (h[8] = 1) of the listed matches, in the
// normalised frames and back; false when degenerate.
bool fitHomography(const double* fx, const double* fy, const double* tx, const double* ty,
                   const int32_t* list, int32_t m, const Normaliser& nf, const Normaliser& nt,
                   double h[9]) {
    double ata[64] = {0}, atb[8] = {0};
    for (int32_t k = 0; k < m; ++k) {
        const int32_t i = list[k];
        const double x = (fx[i] - nf.cx) * nf.s, y = (fy[i] - nf.cy) * nf.s;
        const double u = (tx[i] - nt.cx) * nt.s, v = (ty[i] - nt.cy) * nt.s;
        const double r0[8] = {x, y, 1, 0, 0, 0, -u * x, -u * y};
        const double r1[8] = {0, 0, 0, x, y, 1, -v * x, -v * y};
        for (int32_t a = 0; a < 8; ++a) {
            for (int32_t b = 0; b < 8; ++b) ata[a * 8 + b] += r0[a] * r0[b] + r1[a] * r1[b];
            atb[a] += r0[a] * u + r1[a] * v;
        }
    }
    if (!solve(ata, atb, 8)) return false;
    // h = Tt^-1 Hn Tf.
    const double hn[9] = {atb[0], atb[1], atb[2], atb[3], atb[4], atb[5], atb[6], atb[7], 1.0};
    const double tf[9] = {nf.s, 0, -nf.s * nf.cx, 0, nf.s, -nf.s * nf.cy, 0, 0, 1};
    const double ti[9] = {1 / nt.s, 0, nt.cx, 0, 1 / nt.s, nt.cy, 0, 0, 1};
    double t[9];
    multiply3(hn, tf, t);
    multiply3(ti, t, h);
    if (!(std::fabs(h[8]) > 1e-12)) return false;
    const double inv = 1.0 / h[8];
    for (int32_t j = 0; j < 9; ++j) h[j] *= inv;
    for (int32_t j = 0; j < 9; ++j)
        if (!std::isfinite(h[j])) return false;
    return true;
}

// Squared distance of match i's to-point from its from-point under h.
double residual(const double h[9], double x, double y, double u, double v) {
    const double w = h[6] * x + h[7] * y + h[8];
    if (!(w > 1e-9)) return 1e300;
    const double px = (h[0] * x + h[1] * y + h[2]) / w;
    const double py = (h[3] * x + h[4] * y + h[5]) / w;
    return (px - u) * (px - u) + (py - v) * (py - v);
}

// Three of the four sample points on one line leave the homography open.
bool spread(const double* x, const double* y, const int32_t s[4]) {
    for (int32_t a = 0; a < 4; ++a)
        for (int32_t b = a + 1; b < 4; ++b)
            for (int32_t c = b + 1; c < 4; ++c) {
                const double area = (x[s[b]] - x[s[a]]) * (y[s[c]] - y[s[a]]) -
                                    (y[s[b]] - y[s[a]]) * (x[s[c]] - x[s[a]]);
                if (std::fabs(area) < 4.0) return false;
            }
    return true;
}

// A camera turn keeps the image's orientation and, over the frame, scales
// it within two either way.
bool cameraLike(const double h[9], double x, double y) {
    const double w = h[6] * x + h[7] * y + h[8];
    if (!(w > 0)) return false;
    const double px = (h[0] * x + h[1] * y + h[2]) / w;
    const double py = (h[3] * x + h[4] * y + h[5]) / w;
    const double j00 = (h[0] - h[6] * px) / w, j01 = (h[1] - h[7] * px) / w;
    const double j10 = (h[3] - h[6] * py) / w, j11 = (h[4] - h[7] * py) / w;
    const double det = j00 * j11 - j01 * j10;
    return det > 0.25 && det < 4.0;
}

struct Arrays {
    double *fx = nullptr, *fy = nullptr, *tx = nullptr, *ty = nullptr;
    int32_t *left = nullptr, *inl = nullptr, *best = nullptr;
    bool make(int32_t n) {
        const size_t m = static_cast<size_t>(n);
        fx = bexo::heapArray<double>(m);
        fy = bexo::heapArray<double>(m);
        tx = bexo::heapArray<double>(m);
        ty = bexo::heapArray<double>(m);
        left = bexo::heapArray<int32_t>(m);
        inl = bexo::heapArray<int32_t>(m);
        best = bexo::heapArray<int32_t>(m);
        return fx && fy && tx && ty && left && inl && best;
    }
    ~Arrays() {
        bexo::heapFree(fx);
        bexo::heapFree(fy);
        bexo::heapFree(tx);
        bexo::heapFree(ty);
        bexo::heapFree(left);
        bexo::heapFree(inl);
        bexo::heapFree(best);
    }
};

// Sum over the listed matches of the squared residual, capped at bound2.
// A later set is drawn from the matches the larger ones leave, among them
// stragglers of a larger layer a few pixels off its homography: counted,
// a homography that bends to take in stragglers and a second layer beats
// that layer alone; by this cost, the one layer's tight fit wins.
double truncatedCost(const double h[9], const Arrays& a, const int32_t* list, int32_t m,
                     double bound2) {
    double cost = 0;
    for (int32_t k = 0; k < m; ++k) {
        const int32_t i = list[k];
        const double r = residual(h, a.fx[i], a.fy[i], a.tx[i], a.ty[i]);
        cost += r < bound2 ? r : bound2;
    }
    return cost;
}

// Inliers of h among the listed matches, into out; their number.
int32_t inliersOf(const double h[9], const Arrays& a, const int32_t* list, int32_t m,
                  double bound2, int32_t* out) {
    int32_t c = 0;
    for (int32_t k = 0; k < m; ++k) {
        const int32_t i = list[k];
        if (residual(h, a.fx[i], a.fy[i], a.tx[i], a.ty[i]) <= bound2) out[c++] = i;
    }
    return c;
}

}  // namespace

namespace bexo {

int32_t consensusHomographies(const PointMatch* matches, int32_t n, double bound,
                              int32_t minSupport, double (*out)[9], int32_t* support,
                              int32_t maxOut) {
    if (n < 4 || maxOut < 1 || minSupport < 4) return 0;
    Arrays a;
    if (!a.make(n)) return 0;
    for (int32_t i = 0; i < n; ++i) {
        a.fx[i] = matches[i].fromX;
        a.fy[i] = matches[i].fromY;
        a.tx[i] = matches[i].toX;
        a.ty[i] = matches[i].toY;
        a.left[i] = i;
    }
    const Normaliser nf = normaliser(a.fx, a.fy, n);
    const Normaliser nt = normaliser(a.tx, a.ty, n);
    const double bound2 = bound * bound;
    uint32_t seed = 0x2545F491u;
    int32_t m = n;
    int32_t found = 0;
    while (found < maxOut && m >= minSupport) {
        double bestCost = HUGE_VAL;
        double bestH[9];
        for (int32_t it = 0; it < kSamples; ++it) {
            int32_t s[4];
            for (int32_t j = 0; j < 4; ++j) {
                seed ^= seed << 13;
                seed ^= seed >> 17;
                seed ^= seed << 5;
                s[j] = a.left[seed % static_cast<uint32_t>(m)];
            }
            if (s[0] == s[1] || s[0] == s[2] || s[0] == s[3] || s[1] == s[2] || s[1] == s[3] ||
                s[2] == s[3] || !spread(a.fx, a.fy, s) || !spread(a.tx, a.ty, s))
                continue;
            double h[9];
            if (!fitHomography(a.fx, a.fy, a.tx, a.ty, s, 4, nf, nt, h)) continue;
            // The first, largest set by its count: on dim noisy frames the
            // cost favours a small tight set over the scene's layer.
            const double cost = found == 0
                                    ? -static_cast<double>(inliersOf(h, a, a.left, m, bound2, a.inl))
                                    : truncatedCost(h, a, a.left, m, bound2);
            if (cost < bestCost) {
                bestCost = cost;
                std::memcpy(bestH, h, sizeof bestH);
            }
        }
        if (bestCost == HUGE_VAL) break;  // no sample gave a homography
        int32_t count = inliersOf(bestH, a, a.left, m, bound2, a.best);
        if (count < minSupport) break;
        // Refit on the set, which may then grow.
        for (int32_t r = 0; r < kRefits; ++r) {
            double h[9];
            if (!fitHomography(a.fx, a.fy, a.tx, a.ty, a.best, count, nf, nt, h)) break;
            const int32_t c = inliersOf(h, a, a.left, m, bound2, a.inl);
            if (c < count) break;
            std::memcpy(bestH, h, sizeof bestH);
            std::memcpy(a.best, a.inl, sizeof(int32_t) * static_cast<size_t>(c));
            count = c;
        }
        if (count < minSupport || !cameraLike(bestH, nf.cx, nf.cy)) break;
        std::memcpy(out[found], bestH, sizeof bestH);
        support[found] = count;
        ++found;
        // The next set from the matches this one leaves.
        int32_t kept = 0;
        for (int32_t k = 0, b = 0; k < m; ++k) {
            const int32_t i = a.left[k];
            if (b < count && a.best[b] == i) {
                ++b;
                continue;
            }
            a.left[kept++] = i;
        }
        m = kept;
    }
    return found;
}

// Basic operations only, so that every target takes the same decision.
// The departure of K^-1 A K from a rotation at focal f (see turnResidual).
double turnDeparture(const double a[9], double f) {
    // R = K^-1 A K, K = diag(f, f, 1).
    const double R[9] = {a[0], a[1], a[2] / f, a[3], a[4], a[5] / f, a[6] * f, a[7] * f, a[8]};
    double dot[3][3];
    for (int32_t p = 0; p < 3; ++p)
        for (int32_t q = p; q < 3; ++q)
            dot[p][q] = R[p] * R[q] + R[3 + p] * R[3 + q] + R[6 + p] * R[6 + q];
    const double mean = (dot[0][0] + dot[1][1] + dot[2][2]) / 3.0;
    if (!(mean > 0)) return 1e300;
    double worst = 0;
    for (int32_t p = 0; p < 3; ++p)
        for (int32_t q = p; q < 3; ++q) {
            const double d = std::fabs((p == q ? dot[p][q] - mean : dot[p][q]) / mean);
            if (d > worst) worst = d;
        }
    return worst;
}

double turnResidual(const double h[9], int32_t width, int32_t height) {
    const double cx = 0.5 * width, cy = 0.5 * height;
    // A = C^-1 h C with C the shift to the centre.
    double a[9];
    for (int32_t r = 0; r < 3; ++r) {
        const double o = r == 0 ? cx : r == 1 ? cy : 0.0;
        a[r * 3 + 0] = h[r * 3 + 0] - o * h[6];
        a[r * 3 + 1] = h[r * 3 + 1] - o * h[7];
        a[r * 3 + 2] = h[r * 3 + 0] * cx + h[r * 3 + 1] * cy + h[r * 3 + 2] -
                       o * (h[6] * cx + h[7] * cy + h[8]);
    }
    // Focals on a geometric scale, then finer between the best one's
    // neighbours.
    double f = 0.25 * (width > height ? width : height);
    double best = 1e300, bestF = f;
    for (int32_t i = 0; i <= kTurnFocals; ++i, f *= kTurnFocalStep) {
        const double d = turnDeparture(a, f);
        if (d < best) {
            best = d;
            bestF = f;
        }
    }
    const double lo = bestF / kTurnFocalStep, span = bestF * kTurnFocalStep - lo;
    for (int32_t i = 0; i <= kTurnFocals; ++i) {
        const double d = turnDeparture(a, lo + span * i / kTurnFocals);
        if (d < best) best = d;
    }
    return best;
}

int32_t featureStarts(const uint8_t* imageB, const uint8_t* imageA, int32_t stride,
                      int32_t width, int32_t height, double (*out)[9], int32_t maxOut) {
    if (maxOut < 1) return 0;
    BlobDescriptor* d = bexoBlobDescriptorInitC(width, height, stride);
    if (!d) return 0;
    const size_t slots = kMaxBlobs;
    BlurDKeypoint* kb = heapArray<BlurDKeypoint>(slots);
    BlurDKeypoint* ka = heapArray<BlurDKeypoint>(slots);
    uint8_t* db = heapArray<uint8_t>(slots * kDescriptorBytes);
    uint8_t* da = heapArray<uint8_t>(slots * kDescriptorBytes);
    PointMatch* matches = heapArray<PointMatch>(slots);
    int32_t nb = 0, na = 0, found = 0;
    hkdKDTreeHandle tree = nullptr;
    if (kb && ka && db && da && matches &&
        bexoBlobDescriptorFeaturesC(d, imageB, kMaxBlobs, kb, db, &nb) == 0 &&
        bexoBlobDescriptorFeaturesC(d, imageA, kMaxBlobs, ka, da, &na) == 0 && nb >= 4 &&
        na >= 2 && hkdKDTreeCreate128u8f32(1, da, nullptr, na, &tree) == 0) {
        if (nb > kMaxBlobs) nb = kMaxBlobs;
        int32_t n = 0;
        for (int32_t i = 0; i < nb; ++i) {
            int32_t got = 0, idx[2] = {-1, -1};
            float dist[2] = {0.0f, 0.0f};
            if (hkdKDTreeQuery128u8f32(tree, db + static_cast<size_t>(i) * kDescriptorBytes, 1.0f,
                                       2, 0, nullptr, &got, idx, dist, 0.0f) != 0 ||
                got < 2 || idx[0] < 0 || idx[0] >= na)
                continue;
            if (!(dist[0] < kRatio * dist[1])) continue;
            matches[n].fromX = kb[i].x;
            matches[n].fromY = kb[i].y;
            matches[n].toX = ka[idx[0]].x;
            matches[n].toY = ka[idx[0]].y;
            ++n;
        }
        double h[kMaxSets][9];
        int32_t support[kMaxSets];
        const int32_t m = consensusHomographies(matches, n, kBound, kMinLaterSupport, h, support,
                                                kMaxSets);
        // Near content moves further than the background between the
        // frames of a turn about the wrist: of the sets found, the one that
        // moves B's centre least is the background, and only it is handed
        // on. The second frame lies on the panning side: B's centre moves
        // to lower columns of A.
        const double cx = 0.5 * width, cy = 0.5 * height;
        int32_t pick = -1;
        double pickColumn = 0;
        if (m > 0 && support[0] >= kMinSupport) {
            for (int32_t c = 0; c < m; ++c) {
                if (!(turnResidual(h[c], width, height) <= kMaxTurnResidual)) continue;
                const double w = h[c][6] * cx + h[c][7] * cy + h[c][8];
                const double column = (h[c][0] * cx + h[c][1] * cy + h[c][2]) / w;
                if (pick < 0 || column > pickColumn) {
                    pick = c;
                    pickColumn = column;
                }
            }
        }
        if (pick >= 0 && pickColumn < cx) std::memcpy(out[found++], h[pick], sizeof h[pick]);
    }
    hkdKDTreeDestroy128u8f32(tree);
    heapFree(kb);
    heapFree(ka);
    heapFree(db);
    heapFree(da);
    heapFree(matches);
    bexoBlobDescriptorReleaseC(d);
    return found;
}

}  // namespace bexo
