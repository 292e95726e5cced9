/*
 * Holds the set-up of the registration object: its 3x3 matrix helpers, the conversions between
 * level pixels and normalised coordinates, and the two image pyramids. The constructor calls
 * SetImageSize, which derives the conversions for all levels; AllocPyramids then sizes its buffers
 * from the stored height and width. Pyramid pointers address the first image pixel inside a zeroed
 * border, so clearing and freeing step back by the level's stored offset. FreePyramids must run
 * before a second AllocPyramids, which drops the old pointers.
 */
#include "registration/image_register.h"

#include <cmath>
#include <cstring>

#include "platform/memory.h"

namespace {
const int32_t kMinLevelSide = 41;  // the smallest side a pyramid level may have
const int32_t kMaxLevels = 7;
const int32_t kBorder = 16;
}  // namespace

void mat3SetIdentity(float m[9]) {
    static const float kIdentity[9] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(m, kIdentity, sizeof(kIdentity));
}

// Inverse as adjugate over determinant. The adjugate is built in its own array because each entry
// still reads the original values of m.
void mat3InvertInPlace(float m[9]) {
    float adj[9];
    adj[0] = m[4] * m[8] - m[5] * m[7];
    adj[1] = m[2] * m[7] - m[1] * m[8];
    adj[2] = m[1] * m[5] - m[2] * m[4];
    adj[3] = m[5] * m[6] - m[3] * m[8];
    adj[4] = m[0] * m[8] - m[2] * m[6];
    adj[5] = m[2] * m[3] - m[0] * m[5];
    adj[6] = m[3] * m[7] - m[4] * m[6];
    adj[7] = m[1] * m[6] - m[0] * m[7];
    adj[8] = m[0] * m[4] - m[1] * m[3];
    const float det = m[0] * adj[0] + m[3] * adj[1] + m[6] * adj[2];
    std::memcpy(m, adj, sizeof(adj));
    // A singular matrix keeps its adjugate rather than turning into infinities.
    if (std::fabs(det) > 1e-15f) {
        const float inv = 1.0f / det;
        for (int i = 0; i < 9; ++i) m[i] *= inv;
    }
}

// Each output entry reads a whole row of a and column of b, so out must be neither a nor b.
void bexo::mat3Multiply(const float a[9], const float b[9], float out[9]) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
}

kamoImageRegister::kamoImageRegister(PanoStitchingState* state, int32_t height, int32_t width,
                                     int32_t channels, int32_t projection, float focalLength,
                                     float pixelSize) {
    std::memset(keyframeMatrices, 0, sizeof(keyframeMatrices));
    std::memset(sortScratchKeys, 0, sizeof(sortScratchKeys));
    std::memset(sortScratchOrder, 0, sizeof(sortScratchOrder));
    std::memset(levelStride, 0, sizeof(levelStride));
    std::memset(levelBufHeight, 0, sizeof(levelBufHeight));
    std::memset(levelUnit, 0, sizeof(levelUnit));
    std::memset(levelBorderOffset, 0, sizeof(levelBorderOffset));
    std::memset(levelWidth, 0, sizeof(levelWidth));
    std::memset(levelHeight, 0, sizeof(levelHeight));
    numLevels = 0;
    mDirection = 0;
    results = bexo::RegistrationResults{};

    mat3SetIdentity(normMatrix);
    projectionKind = projection;
    // Comparisons written so that NaN takes the default.
    if (focalLength >= 0.1f)
        focalLengthParam = focalLength < 1.0f ? 1.0f : (focalLength > 5.0f ? 5.0f : focalLength);
    else
        focalLengthParam = 1.708137f;
    if (pixelSize >= 0.1f)
        pixelSizeParam = pixelSize < 1.0f ? 1.0f : (pixelSize > 2.0f ? 2.0f : pixelSize);
    else
        pixelSizeParam = 1.0f;
    // Must follow the two parameters above, which enter the scale of the matrices.
    SetImageSize(height, width, channels);
    projectionScale = 0.0f;
    for (int l = 0; l < bexo::kMaxPyramidLevels; ++l) {
        pyramidSetA[l] = nullptr;
        pyramidSetB[l] = nullptr;
    }
    stitchState = state;
}

// The pyramids are not released here; whoever allocated them has to call FreePyramids before the
// object goes.
kamoImageRegister::~kamoImageRegister() {}

kamoImageRegisterTarsa::~kamoImageRegisterTarsa() {}

// Also resets all keyframe matrices to identity. Existing pyramid buffers keep their old size
// until they are freed and allocated again.
int32_t kamoImageRegister::SetImageSize(int32_t height, int32_t width, int32_t channels) {
    srcH = height;
    srcW = width;
    srcChannels = channels;
    for (int k = 0; k < bexo::kMaxKeyframes; ++k) mat3SetIdentity(keyframeMatrices[k]);

    const float s = pixelSizeParam * focalLengthParam * static_cast<float>(width > height ? width : height);
    const float twoOverS = 2.0f / s;
    const float oneOverS = 1.0f / s;
    // The translation sits in elements 6 and 7, and the row is the first coordinate: a row r maps
    // to (2r - height) / s. For 480 x 640 with both parameters at 1, s is 640, so rows 0 to 480
    // map to -0.75 to 0.75 and columns 0 to 640 to -1 to 1.
    const float m[9] = {twoOverS, 0.0f, 0.0f, 0.0f, twoOverS, 0.0f,
                        -(static_cast<float>(height) * oneOverS),
                        -(static_cast<float>(width) * oneOverS), 1.0f};
    std::memcpy(normMatrix, m, sizeof(m));
    std::memcpy(levelToNormMatrices[0], normMatrix, sizeof(normMatrix));
    for (int l = 1; l < bexo::kMaxPyramidLevels; ++l) {
        std::memcpy(levelToNormMatrices[l], levelToNormMatrices[l - 1], sizeof(normMatrix));
        // One pixel of a level spans two of the level below it, so only the scale doubles; the
        // translation stays, since pixel 0 is the same corner in every level.
        levelToNormMatrices[l][0] *= 2.0f;
        levelToNormMatrices[l][4] *= 2.0f;
    }
    for (int l = 0; l < bexo::kMaxPyramidLevels; ++l) {
        std::memcpy(normToLevelMatrices[l], levelToNormMatrices[l], sizeof(normMatrix));
        mat3InvertInPlace(normToLevelMatrices[l]);
    }
    return 0;
}

int32_t kamoImageRegister::AllocPyramids() {
    for (int l = 0; l < bexo::kMaxPyramidLevels; ++l) {
        pyramidSetA[l] = nullptr;
        pyramidSetB[l] = nullptr;
    }
    numLevels = 0;
    int64_t h = srcH, w = srcW;
    int64_t m = h < w ? h : w;
    // Too small an image is not an error: the result is 0 with numLevels 0, so callers must check
    // numLevels as well.
    if (m < kMinLevelSide) return 0;

    int32_t count = 0;
    for (;;) {
        const int64_t stride = w + 2 * kBorder;
        const int64_t bufHeight = h + 2 * kBorder;
        // Computed in 64 bits, so a level whose size does not fit int32_t is seen below and
        // treated like a failed allocation.
        const int64_t bytes = stride * bufHeight;
        uint8_t* a = nullptr;
        uint8_t* b = nullptr;
        if (bytes <= INT32_MAX) {
            a = static_cast<uint8_t*>(bexo::heapAllocZeroed(static_cast<size_t>(bytes), 1));
            b = static_cast<uint8_t*>(bexo::heapAllocZeroed(static_cast<size_t>(bytes), 1));
        }
        if (!a || !b) {
            // Leave no half-made pyramid: the registration then fails cleanly.
            bexo::heapFree(a);
            bexo::heapFree(b);
            // FreePyramids takes the finished levels from their pointers, which are null for the
            // rest. It leaves numLevels alone, hence the reset after it.
            numLevels = count;
            FreePyramids();
            numLevels = 0;
            return -1;
        }
        // Skips 16 border rows and 16 border columns: for a width of 640 the stride is 672 and the
        // offset 16 x 672 + 16 = 10768.
        const int32_t offset = static_cast<int32_t>(kBorder * stride + kBorder);
        pyramidSetA[count] = a + offset;
        pyramidSetB[count] = b + offset;
        levelStride[count] = static_cast<int32_t>(stride);
        levelBufHeight[count] = static_cast<int32_t>(bufHeight);
        levelUnit[count] = 1;
        levelBorderOffset[count] = offset;
        levelWidth[count] = static_cast<int32_t>(w);
        levelHeight[count] = static_cast<int32_t>(h);
        ++count;
        // A shorter side of 480 gives levels of 480, 240, 120 and 60, and stops there because 30
        // is below 41. All seven levels need a shorter side of at least 41 x 64 = 2624.
        if (count == kMaxLevels || m / 2 < kMinLevelSide) break;
        h /= 2;
        w /= 2;
        m /= 2;
    }
    numLevels = count;
    return 0;
}

// Gets the object ready for another run without new allocations: the matrices are rebuilt for the
// same size and the buffers zeroed, borders included.
void kamoImageRegister::ClearPyramids() {
    SetImageSize(srcH, srcW, srcChannels);
    for (int l = 0; l < numLevels; ++l) {
        const size_t bytes = static_cast<size_t>(levelStride[l]) * levelBufHeight[l] * levelUnit[l];
        if (pyramidSetA[l]) std::memset(pyramidSetA[l] - levelBorderOffset[l], 0, bytes);
        if (pyramidSetB[l]) std::memset(pyramidSetB[l] - levelBorderOffset[l], 0, bytes);
    }
}

int32_t kamoImageRegister::FreePyramids() {
    // Visits every slot rather than numLevels of them, and nulls the pointers, so a second call
    // finds nothing to free.
    for (int l = 0; l < bexo::kMaxPyramidLevels; ++l) {
        if (pyramidSetA[l]) bexo::heapFree(pyramidSetA[l] - levelBorderOffset[l]);
        if (pyramidSetB[l]) bexo::heapFree(pyramidSetB[l] - levelBorderOffset[l]);
        pyramidSetA[l] = nullptr;
        pyramidSetB[l] = nullptr;
    }
    return 0;
}

void kamoImageRegister::BindResults(const bexo::RegistrationResults& r) { results = r; }
