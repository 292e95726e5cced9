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
const double kMinSmoothedDetailVariance = 0.25;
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

void scoreTiles(const TileSums* sums, int32_t count, double minVariance,
                bexo::OverlapAgreement* out) {
    for (int32_t t = 0; t < count; ++t) {
        const TileSums& s = sums[t];
        if (s.n < kMinTilePixels) continue;
        ++out->tiles;
        const double va = s.aa / s.n - (s.a / s.n) * (s.a / s.n);
        const double vb = s.bb / s.n - (s.b / s.n) * (s.b / s.n);
        if (!(va >= minVariance && vb >= minVariance)) continue;
        ++out->textured;
        const double cov = s.ab / s.n - (s.a / s.n) * (s.b / s.n);
        if (cov / std::sqrt(va * vb) >= kAgreeingNcc) ++out->agreeing;
    }
}

// One frame's rows, as floats (NaN outside the frame), optionally through
// a [1 4 6 4 1] / 16 blur in both directions; rows must be asked for in
// order. The blur keeps a ring of five rows blurred along the row.
class RowSource {
public:
    RowSource(const uint8_t* image, int32_t stride, int32_t width, int32_t height, const float* M,
              bool smoothed, float* buffer)
        : image_(image), stride_(stride), width_(width), height_(height), M_(M),
          smoothed_(smoothed), across_(buffer), raw_(buffer + 5 * static_cast<size_t>(width)) {}

    // Floats needed in `buffer`: 5 rows and one more.
    static size_t bufferRows() { return 6; }

    void row(int32_t r, float* out) {
        if (!smoothed_) {
            read(r, out);
            return;
        }
        const float kW[5] = {1.0f / 16, 4.0f / 16, 6.0f / 16, 4.0f / 16, 1.0f / 16};
        while (next_ <= r + 2) {
            float* dst = across_ + static_cast<size_t>(next_ % 5) * width_;
            if (next_ >= height_) {
                for (int32_t c = 0; c < width_; ++c) dst[c] = NAN;
            } else {
                read(next_, raw_);
                for (int32_t c = 0; c < width_; ++c) {
                    if (c < 2 || c + 2 >= width_) {
                        dst[c] = NAN;
                        continue;
                    }
                    float v = 0.0f;
                    for (int32_t k = 0; k < 5; ++k) v += kW[k] * raw_[c + k - 2];
                    dst[c] = v;
                }
            }
            ++next_;
        }
        if (r < 2 || r + 2 >= height_) {
            for (int32_t c = 0; c < width_; ++c) out[c] = NAN;
            return;
        }
        for (int32_t c = 0; c < width_; ++c) {
            float v = 0.0f;
            for (int32_t k = 0; k < 5; ++k)
                v += kW[k] * across_[static_cast<size_t>((r + k - 2) % 5) * width_ + c];
            out[c] = v;
        }
    }

private:
    void read(int32_t r, float* out) const {
        if (M_) {
            warpRow(image_, stride_, width_, height_, M_, r, out);
            return;
        }
        const uint8_t* p = image_ + static_cast<int64_t>(r) * stride_;
        for (int32_t c = 0; c < width_; ++c) out[c] = static_cast<float>(p[c]);
    }

    const uint8_t* image_;
    int32_t stride_, width_, height_;
    const float* M_;
    bool smoothed_;
    float* across_;
    float* raw_;
    int32_t next_ = 0;
};

}  // namespace

namespace bexo {

bool measureOverlapAgreement(const uint8_t* imageB, const uint8_t* imageA, int32_t stride,
                             int32_t width, int32_t height, const float M[9],
                             OverlapAgreement* out, bool smoothed) {
    std::memset(out, 0, sizeof(*out));
    if (width < 3 || height < 3) return true;
    const int32_t tilesAcross = (width - 2 + kTile - 1) / kTile;
    const size_t w = static_cast<size_t>(width);
    const size_t sourceRows = RowSource::bufferRows();
    // Three rows of each frame for the Laplacian, then each source's own.
    float* rows = heapArray<float>((6 + 2 * sourceRows) * w);
    TileSums* sums = heapArray<TileSums>(static_cast<size_t>(tilesAcross));
    if (!rows || !sums) {
        heapFree(rows);
        heapFree(sums);
        return false;
    }
    float* rowsA = rows;
    float* rowsB = rows + 3 * w;
    RowSource sourceA(imageA, stride, width, height, M, smoothed, rows + 6 * w);
    RowSource sourceB(imageB, stride, width, height, nullptr, smoothed, rows + (6 + sourceRows) * w);
    for (int32_t r = 0; r < 2; ++r) {
        sourceA.row(r, rowsA + static_cast<size_t>(r) * w);
        sourceB.row(r, rowsB + static_cast<size_t>(r) * w);
    }
    // Smoothed detail is weaker than the raw Laplacian's: its floor is what
    // the blurred rounding to whole grey levels stays well below.
    const double minVariance = smoothed ? kMinSmoothedDetailVariance : kMinDetailVariance;
    for (int32_t r = 1; r + 1 < height; ++r) {
        const size_t up = static_cast<size_t>((r - 1) % 3) * w, mid = static_cast<size_t>(r % 3) * w,
                     down = static_cast<size_t>((r + 1) % 3) * w;
        sourceA.row(r + 1, rowsA + down);
        sourceB.row(r + 1, rowsB + down);
        // 4-neighbour Laplacian at column c of the middle row.
        auto detail = [up, mid, down](const float* p, int32_t c) {
            return 4.0f * p[mid + c] - p[up + c] - p[down + c] - p[mid + c - 1] - p[mid + c + 1];
        };
        for (int32_t c = 1; c + 1 < width; ++c) {
            const float wa = detail(rowsA, c), wb = detail(rowsB, c);
            if (std::isnan(wa) || std::isnan(wb)) continue;
            const double da = wa, db = wb;
            TileSums& s = sums[(c - 1) / kTile];
            s.n += 1;
            s.a += da;
            s.b += db;
            s.aa += da * da;
            s.bb += db * db;
            s.ab += da * db;
        }
        if (r % kTile == 0 || r + 2 == height) {
            scoreTiles(sums, tilesAcross, minVariance, out);
            std::memset(sums, 0, static_cast<size_t>(tilesAcross) * sizeof(TileSums));
        }
    }
    heapFree(rows);
    heapFree(sums);
    return true;
}

bool overlapAgrees(const OverlapAgreement& m, int32_t agreeingMatches, JoinStart start,
                   bool coarse) {
    // A coarser level's smoothed detail: a structure larger than the checked
    // level's tiles (a trunk, a ridge) lines up under a wrong homography in
    // half of the fewer, larger tiles, so three in five must agree; the
    // parallax clauses below would let such a join through.
    if (coarse) return m.agreeing >= kMinAgreeingTiles && 5 * m.agreeing >= 3 * m.textured;
    // Frames of a few tiles (far below a key frame's size) need fewer.
    int32_t need = m.tiles / 4 < kMinAgreeingTiles ? m.tiles / 4 : kMinAgreeingTiles;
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
    if (start == JoinStart::kSearch) return false;
    // A near object across most of the overlap leaves the background few of
    // its tiles. A start from the background's own features, which a camera
    // turn explains, has already shown where the frames meet: twice the
    // tiles, and a tenth of the detail, then suffice.
    if (m.agreeing >= kFeatureTiles && 10 * m.agreeing >= m.textured) return true;
    // Behind a join already accepted (the frames do meet), the layer that
    // moves less is the distant scene: a near object may hide all of it but
    // a strip, and its few tiles, backed by the matches, tell where it goes.
    return start == JoinStart::kFartherLayer && m.agreeing >= kMinParallaxTiles;
}

}  // namespace bexo
