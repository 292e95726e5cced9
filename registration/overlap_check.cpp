#include "registration/overlap_check.h"

#include <cmath>
#include <cstring>

#include "common/saturate.h"
#include "platform/memory.h"

namespace {

const int32_t kTile = 16;
// Tiles need most of their pixels inside both frames.
const int32_t kMinTilePixels = kTile * kTile * 3 / 4;
// Detail variance (grey levels squared) that sensor noise at the checked
// level stays well below.
const double kMinDetailVariance = 16.0;
const double kAgreeingNcc = 0.5;
const int32_t kMinAgreeingTiles = 4;
const int32_t kMinParallaxTiles = 8;
const int32_t kParallaxMatches = 48;
const int32_t kFeatureTiles = 16;

struct TileSums {
    double n, a, b, aa, bb, ab;
};

// Bilinear sample of `img` at (r, c); NaN outside the image.
float sample(const uint8_t* img, int32_t stride, int32_t width, int32_t height, float r, float c) {
    if (!(r >= 0.0f && c >= 0.0f && r <= static_cast<float>(height - 1) &&
          c <= static_cast<float>(width - 1)))
        return NAN;
    const int32_t r0 = bexo::saturateCast<int32_t>(r), c0 = bexo::saturateCast<int32_t>(c);
    const int32_t r1 = r0 + 1 < height ? r0 + 1 : r0, c1 = c0 + 1 < width ? c0 + 1 : c0;
    const float fr = r - static_cast<float>(r0), fc = c - static_cast<float>(c0);
    const uint8_t* p0 = img + static_cast<int64_t>(r0) * stride;
    const uint8_t* p1 = img + static_cast<int64_t>(r1) * stride;
    const float top = static_cast<float>(p0[c0]) + fc * static_cast<float>(p0[c1] - p0[c0]);
    const float bottom = static_cast<float>(p1[c0]) + fc * static_cast<float>(p1[c1] - p1[c0]);
    return top + fr * (bottom - top);
}

void warpRow(const uint8_t* imageA, int32_t stride, int32_t width, int32_t height, const float M[9],
             int32_t r, float* out) {
    const float rf = static_cast<float>(r);
    for (int32_t c = 0; c < width; ++c) {
        const float cf = static_cast<float>(c);
        const float x = rf * M[0] + cf * M[3] + M[6];
        const float y = rf * M[1] + cf * M[4] + M[7];
        const float z = rf * M[2] + cf * M[5] + M[8];
        out[c] = z > 0.0f ? sample(imageA, stride, width, height, x / z, y / z) : NAN;
    }
}

void scoreTiles(const TileSums* sums, int32_t count, bexo::OverlapAgreement* out) {
    for (int32_t t = 0; t < count; ++t) {
        const TileSums& s = sums[t];
        if (s.n < kMinTilePixels) continue;
        ++out->tiles;
        const double va = s.aa / s.n - (s.a / s.n) * (s.a / s.n);
        const double vb = s.bb / s.n - (s.b / s.n) * (s.b / s.n);
        if (!(va >= kMinDetailVariance && vb >= kMinDetailVariance)) continue;
        ++out->textured;
        const double cov = s.ab / s.n - (s.a / s.n) * (s.b / s.n);
        if (cov / std::sqrt(va * vb) >= kAgreeingNcc) ++out->agreeing;
    }
}

}  // namespace

namespace bexo {

bool measureOverlapAgreement(const uint8_t* imageB, const uint8_t* imageA, int32_t stride,
                             int32_t width, int32_t height, const float M[9],
                             OverlapAgreement* out) {
    std::memset(out, 0, sizeof(*out));
    if (width < 3 || height < 3) return true;
    const int32_t tilesAcross = (width - 2 + kTile - 1) / kTile;
    const size_t rowBytes = static_cast<size_t>(width) * sizeof(float);
    float* rows = static_cast<float*>(heapAlloc(3 * rowBytes));
    TileSums* sums =
        static_cast<TileSums*>(heapAlloc(static_cast<size_t>(tilesAcross) * sizeof(TileSums)));
    if (!rows || !sums) {
        heapFree(rows);
        heapFree(sums);
        return false;
    }
    std::memset(sums, 0, static_cast<size_t>(tilesAcross) * sizeof(TileSums));
    warpRow(imageA, stride, width, height, M, 0, rows);
    warpRow(imageA, stride, width, height, M, 1, rows + width);
    for (int32_t r = 1; r + 1 < height; ++r) {
        float* up = rows + static_cast<size_t>((r - 1) % 3) * width;
        float* mid = rows + static_cast<size_t>(r % 3) * width;
        float* down = rows + static_cast<size_t>((r + 1) % 3) * width;
        warpRow(imageA, stride, width, height, M, r + 1, down);
        const uint8_t* b = imageB + static_cast<int64_t>(r) * stride;
        for (int32_t c = 1; c + 1 < width; ++c) {
            const float wa = 4.0f * mid[c] - up[c] - down[c] - mid[c - 1] - mid[c + 1];
            if (std::isnan(wa)) continue;
            const double da = wa;
            const double db = 4 * b[c] - b[c - stride] - b[c + stride] - b[c - 1] - b[c + 1];
            TileSums& s = sums[(c - 1) / kTile];
            s.n += 1;
            s.a += da;
            s.b += db;
            s.aa += da * da;
            s.bb += db * db;
            s.ab += da * db;
        }
        if (r % kTile == 0 || r + 2 == height) {
            scoreTiles(sums, tilesAcross, out);
            std::memset(sums, 0, static_cast<size_t>(tilesAcross) * sizeof(TileSums));
        }
    }
    heapFree(rows);
    heapFree(sums);
    return true;
}

bool overlapAgrees(const OverlapAgreement& m, int32_t agreeingMatches, bool fromFeatures,
                   bool fullCount) {
    // Frames of a few tiles (far below a key frame's size) need fewer.
    int32_t need = m.tiles / 4 < kMinAgreeingTiles && !fullCount ? m.tiles / 4 : kMinAgreeingTiles;
    if (need < 1) need = 1;
    if (m.agreeing < need) return false;
    if (2 * m.agreeing >= m.textured) return true;
    // A handheld phone turns about the wrist, not the lens: near objects
    // shift against the distant scene, and their tiles disagree under any
    // one homography. A fifth of the detail in agreement still takes more
    // than chance gives (frames that do not meet agree in next to no tile),
    // when the matches back it up twice over.
    if (agreeingMatches < kParallaxMatches) return false;
    if (m.agreeing >= kMinParallaxTiles && 5 * m.agreeing >= m.textured) return true;
    // A near object across most of the overlap leaves the background few of
    // its tiles. A start from the background's own features, which a camera
    // turn explains, has already shown where the frames meet: twice the
    // tiles, and a tenth of the detail, then suffice.
    return fromFeatures && m.agreeing >= kFeatureTiles && 10 * m.agreeing >= m.textured;
}

}  // namespace bexo
