#include "camera/bounding_boxes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/projection_kind.h"
#include "common/saturate.h"
#include "platform/android_log.h"

#define BOX_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "Panorama", __VA_ARGS__)

namespace {

const float kPi = 3.1415927f;
const float kFloatMax = 3.4028235e38f;
// The composition needs at least one 16-row group in the common band.
const int32_t kMinBandRows = 16;
// The seam search needs five columns in common between neighbouring warped
// key frames, so a step must stay that far inside the warped width.
const int32_t kMinSeamColumns = 5;
// Neighbours need no share of their boxes beyond what the composition uses:
// the seam runs through the overlap and needs kMinSeamColumns of it, and the
// blend spreads the seam's differences over the current key frame from the
// seam on, whatever the overlap's width. The step check below holds every
// step to that on the warped widths as the layout rounds them.

// The last step that still leaves the seam room inside warped key frames of
// width minW + 1, rounded down to 16 columns as the layout rounds it.
int32_t maxStepFor(int32_t minW) { return ((minW + 1) & ~15) - kMinSeamColumns; }

// The step from left edge pL to left edge uL as the strip layout will place
// it: across the seam by the layout's own turn width, which can be one more
// than the boxes' 2P.
int32_t layoutStep(float uL, float pL, float fP, int32_t turn) {
    const int32_t d = static_cast<int32_t>(uL) - static_cast<int32_t>(pL);
    return std::fabs(uL - pL) > fP ? d + turn : d;
}

struct Uv {
    float u, v;
};

Uv project(const float m[9], float x, float y, float scale, int32_t kind) {
    const float r0 = m[0] * x + m[1] * y + m[2];
    const float r1 = m[3] * x + m[4] * y + m[5];
    const float r2 = m[6] * x + m[7] * y + m[8];
    Uv p;
    p.u = atan2f(r0, r2) * scale;
    if (kind == bexo::kProjectionSpherical) p.v = (kPi - acosf(r1 / sqrtf(r0 * r0 + r1 * r1 + r2 * r2))) * scale;
    else p.v = (scale * r1) / sqrtf(r0 * r0 + r2 * r2);
    return p;
}

}  // namespace

namespace bexo {

int32_t halfTurn(float scale) {
    return saturateCast<int32_t>(static_cast<double>(scale) * 3.14159265358979);
}

int32_t layoutTurn(float scale) {
    return saturateCast<int32_t>(static_cast<double>(scale) * 6.28318530717958);
}

bool keyframeBox(const float m[9], int32_t W, int32_t H, float scale, int32_t kind,
                 int32_t box[4]) {
    float vTop = -kFloatMax, vBottom = kFloatMax, uLeft = -kFloatMax, uRight = kFloatMax;
    for (int32_t x = 0; x < W; x += 4) {
        const float fx = static_cast<float>(x);
        Uv t = project(m, fx, 0.0f, scale, kind);
        Uv b = project(m, fx, static_cast<float>(H - 1), scale, kind);
        if (t.v > vTop) vTop = t.v;
        if (b.v < vBottom) vBottom = b.v;
    }
    for (int32_t y = 0; y < H; y += 4) {
        const float fy = static_cast<float>(y);
        Uv l = project(m, 0.0f, fy, scale, kind);
        Uv r = project(m, static_cast<float>(W - 1), fy, scale, kind);
        if (l.u > uLeft) uLeft = l.u;
        if (r.u < uRight) uRight = r.u;
    }
    // An edge that no sample reached, or one beyond any panorama, means the
    // camera is unusable.
    const float limit = 1e8f;
    if (!(std::fabs(vTop) < limit && std::fabs(vBottom) < limit && std::fabs(uLeft) < limit &&
          std::fabs(uRight) < limit))
        return false;
    box[0] = static_cast<int32_t>(vTop);
    box[1] = static_cast<int32_t>(vBottom);
    box[2] = static_cast<int32_t>(uLeft);
    box[3] = static_cast<int32_t>(uRight);
    return true;
}

bool boundingBoxesWithCut(const float (*rkinv)[9], int32_t count, int32_t W, int32_t H,
                          float scale, int32_t kind, PanoBoundingBox* boxes, int32_t* kept) {
    const int32_t P = halfTurn(scale);
    const float fP = static_cast<float>(P);
    const int32_t turn = layoutTurn(scale);
    int32_t minW = W;
    int32_t n = count;
    int32_t uTop = 0, uBottom = 0;  // the common band so far
    int32_t maxStep = 0;
    for (int32_t i = 0; i < count; ++i) {
        int32_t b[4];
        if (!keyframeBox(rkinv[i], W, H, scale, kind, b)) return false;
        int32_t vT = b[0], vB = b[1], uL = b[2], uR = b[3];
        if (uL > uR) uL -= 2 * P;
        int32_t w = std::abs(uR - uL);
        if (w > P) w = 2 * P - w;
        if (w < minW) minW = w;
        boxes[i] = {static_cast<float>(vT), static_cast<float>(vB), static_cast<float>(uL),
                    static_cast<float>(uR)};
        if (i == 0) {
            uTop = vT;
            uBottom = vB;
            if (vB - vT + 1 < kMinBandRows) {
                n = 1;
                break;
            }
            continue;
        }
        const PanoBoundingBox& p = boxes[i - 1];
        if (static_cast<float>(vT) >= p.vBottom && vB <= vT) {
            BOX_LOG("keyframe %d overlap with previous vertical check fail (no overlap), cut here\n", i);
            n = i;
            break;
        }
        const float overlapV = static_cast<float>(std::min(static_cast<float>(vB), p.vBottom) -
                                                  std::max(static_cast<float>(vT), p.vTop));
        if (overlapV < 0.5f * (p.vBottom - p.vTop)) {
            BOX_LOG("keyframe %d overlap with previous vertical check fail (not enough), cut here\n", i);
            n = i;
            break;
        }
        const float fuR = static_cast<float>(uR), fuL = static_cast<float>(uL);
        const float uR2 = std::fabs(fuR - p.uRight) > fP ? fuR + 2.0f * fP : fuR;
        const float uL2 = std::fabs(fuL - p.uLeft) > fP ? fuL + 2.0f * fP : fuL;
        const float halfPrev = 0.5f * (p.uRight - p.uLeft);
        const float minOverlap = static_cast<float>(kMinSeamColumns);
        if (uR2 <= p.uRight || uL2 <= p.uLeft || p.uRight - uL2 < minOverlap) {
            BOX_LOG("before %d %.2f %d %.2f %.2f %.2f\n", uR, static_cast<double>(p.uRight), uL,
                    static_cast<double>(p.uLeft), static_cast<double>(p.uRight - fuL),
                    static_cast<double>(halfPrev));
            BOX_LOG("after %d %.2f %d %.2f %.2f %.2f\n", static_cast<int32_t>(uR2),
                    static_cast<double>(p.uRight), static_cast<int32_t>(uL2),
                    static_cast<double>(p.uLeft), static_cast<double>(p.uRight - uL2),
                    static_cast<double>(halfPrev));
            BOX_LOG("keyframe %d overlap with previous horizontal check fail, cut here\n", i);
            n = i;
            break;
        }
        // The checks above compare neighbours only; the panorama's band is
        // common to all kept key frames and every warped key frame must reach
        // far enough past its successor's start for the seam.
        const int32_t newTop = std::max(uTop, vT), newBottom = std::min(uBottom, vB);
        const int32_t step = layoutStep(fuL, p.uLeft, fP, turn);
        const int32_t newMaxStep = std::max(maxStep, step);
        if (newBottom - newTop + 1 < kMinBandRows || newMaxStep > maxStepFor(minW)) {
            BOX_LOG("keyframe %d leaves no common band, cut here\n", i);
            n = i;
            break;
        }
        maxStep = newMaxStep;
        uTop = newTop;
        uBottom = newBottom;
    }
    // The key frame at the cut still narrows every warped key frame, so a
    // step that was inside the width when it was checked may not be now.
    const int32_t stepLimit = maxStepFor(minW);
    for (int32_t i = 1; i < n; ++i) {
        if (layoutStep(boxes[i].uLeft, boxes[i - 1].uLeft, fP, turn) > stepLimit) {
            BOX_LOG("keyframe %d leaves no common band, cut here\n", i);
            n = i;
            break;
        }
    }
    PanoBoundingBox all = boxes[0];
    for (int32_t i = 1; i < n; ++i) {
        all.vTop = std::max(all.vTop, boxes[i].vTop);
        all.vBottom = std::min(all.vBottom, boxes[i].vBottom);
        all.uLeft = std::min(all.uLeft, boxes[i].uLeft);
        all.uRight = std::max(all.uRight, boxes[i].uRight);
    }
    boxes[n] = all;
    for (int32_t i = 0; i < n; ++i) {
        boxes[i].vTop = boxes[n].vTop;
        boxes[i].vBottom = boxes[n].vBottom;
        float right = boxes[i].uLeft + static_cast<float>(minW);
        if (right > fP) right -= 2.0f * fP;
        boxes[i].uRight = right;
    }
    *kept = n;
    return true;
}

}  // namespace bexo
