#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/saturate.h"
#include "platform/android_log.h"
#include "platform/ivu.h"
#include "registration/camera_turn.h"
#include "registration/coarse_shift.h"
#include "registration/exchange_sort.h"
#include "registration/feature_start.h"
#include "registration/image_register.h"
#include "registration/overlap_check.h"

namespace {

const char kTag[] = "Panorama";
const int32_t kCoarseRadius = 30;
const int32_t kMinFeatures = 16;
const int32_t kKeptMatches = 80;
const float kKeptResidual = 8.0f;
// The tracker's displacement may be short by this factor (a tenth of it,
// and some).
const float kShiftUncertainty = 1.12f;
// Acceptance: level-0 matches within 3 pixels of the final homography, or
// 0.3 % of the frame's longer side where that is more (lens distortion,
// rolling shutter and near objects move matches by a share of the frame, not
// by a fixed number of pixels), and the detail of the overlap checked at the
// level whose longer side is nearest 480 pixels (level 2 of a 1920 x 1080
// frame), so that a tile covers the same share of every frame size.
const float kAgreeingPixels = 3.0f;
const float kAgreeingShare = 0.003f;
const int32_t kMinAgreeingMatches = 24;
// The coarsest level at least this long (480 / sqrt 2) is the nearest.
const int32_t kCheckLevelMinSide = 340;
const int32_t kRefineNoMemory = -2;
// Starts of the search along the whole panning axis, tried best first.
const int32_t kSweepStarts = 3;
// The start from features: matched at the finest level at most this wide.
const int32_t kFeatureLevelWidth = 2048;
// A layer that moves this share of the frame's width less than the joined
// one is another layer, not the same one refitted.
const float kFartherShare = 0.02f;
// A join with less than half of its detail in agreement whose homography
// stretches one way this much more than another (at its best focal) is no
// turn of the camera: a near surface, or a repeated pattern, was joined.
// Lens distortion and rolling shutter leave right joins under 1.07.
const double kTurnAnisotropy = 1.1;
// The search around the displacement covers what the estimate may be off:
// a tenth of the spacing, 2 % of scale and 12 viewfinder pixels.
const float kAroundShare = 0.15f;
const float kAroundSlack = 24.0f;
const float kOverlapShiftBase = 1.135f;
const float kOverlapShiftSlope = 0.379f;

#define REG_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, kTag, __VA_ARGS__)

// Squared distance of (u, v) from where the pixel homography G sends (x, y).
float squaredOffset(const float G[9], float x, float y, float u, float v) {
    const float w = 1.0f / (G[6] * x + G[7] * y + G[8]);
    const float dx = u - w * (G[0] * x + G[1] * y + G[2]);
    const float dy = v - w * (G[3] * x + G[4] * y + G[5]);
    return dx * dx + dy * dy;
}

// The three heap arrays of one level's correspondence record.
struct CorrespondenceBuffers {
    float* from = nullptr;
    float* to = nullptr;
    uint16_t* indices = nullptr;

    bool make(int32_t n) {
        const uint32_t pts = static_cast<uint32_t>(8 * n);
        from = static_cast<float*>(ivuMemAlloc(pts, 16));
        to = static_cast<float*>(ivuMemAlloc(pts, 16));
        indices = static_cast<uint16_t*>(ivuMemAlloc(static_cast<uint32_t>(2 * n), 16));
        return from && to && indices;
    }
    void release() {
        ivuMemFree(from);
        ivuMemFree(to);
        ivuMemFree(indices);
        from = to = nullptr;
        indices = nullptr;
    }
};

void normalise(const float* T, const float* rows, const float* cols, int32_t n, float* normRows,
               float* normCols) {
    for (int32_t i = 0; i < n; ++i) {
        normRows[i] = T[0] * rows[i] + T[6];
        normCols[i] = T[4] * cols[i] + T[7];
    }
}

// Column reach of the search around the tracker's displacement, in pixels
// of the coarsest level: the estimate's error (a tenth of it, and some) with
// room to spare. A wider window lets a sliver of overlap at its far end,
// where a smooth sky correlates with anything, outscore the true overlap;
// on small frames the fixed radius spans a large part of the level.
// The tracker measures the centre's displacement; across a pinhole pair's
// overlap the content moves less the farther the frames are apart (about
// 1.1 of it at a tenth of the width, 0.85 at three quarters, for the
// device's 65-degree field): a line in the spacing.
float overlapShift(float shift, int32_t width) {
    const float fraction = shift / static_cast<float>(width);
    return shift * (kOverlapShiftBase - kOverlapShiftSlope * fraction);
}

// Search only as far as the estimate can be off: the top level of a large
// frame is a few dozen pixels wide, and a window over most of it finds a
// chance peak in a small overlap.
int32_t aroundColumnRadius(int32_t top, float shift) {
    const float r = (shift * kAroundShare + kAroundSlack) / static_cast<float>(1 << top) + 1.0f;
    const int32_t columns = bexo::saturateCast<int32_t>(r);
    return columns < kCoarseRadius ? columns : kCoarseRadius;
}

}  // namespace

int32_t kamoImageRegister::pairIndex(int32_t k) const {
    return mDirection == 0 ? k - 1 : bexo::kMaxKeyframes - k;
}

int32_t kamoImageRegister::ovkRegistFirstImageCR(const uint8_t* luma, int32_t direction) {
    senseTurned = false;
    mDirection = direction;
    int32_t* status = results.registrationStatus;
    if (!status) return -1;
    for (int k = 0; k < bexo::kMaxKeyframes; ++k) status[k] = 0;
    REG_LOG("CPU-C IMAGE REGISTRATION\n");
    REG_LOG("%s, srcH = %d, srcW = %d", "ovkRegistFirstImageCR", srcH, srcW);
    // A frame too small for one level has no pyramid to build into.
    int32_t r = -1;
    if (numLevels >= 1)
        r = _kamoBuildPyramids(srcH, srcW, srcChannels, luma, numLevels,
                               direction ? pyramidSetA : pyramidSetB, levelStride,
                               levelBufHeight, levelUnit, levelWidth, levelHeight);
    status[0] = 1;
    if (r != 0) {
        REG_LOG("\nFailed to build pyramids in registration for first image.\n");
        status[0] = 0;
    }
    return r;
}

int32_t kamoImageRegister::ovkLocalRegistrationCR(int32_t k, const uint8_t* luma,
                                                  int32_t fedDirection, float expectedShift) {
    const int32_t direction = workingDirection(fedDirection);
    mDirection = direction;
    int32_t* status = results.registrationStatus;
    if (!status || k < 1 || k >= bexo::kMaxKeyframes) return -1;
    // Only a missing pyramid of the previous key frame stops this pair: a
    // pair that did not join still leaves its second key frame's pyramid for
    // the next one.
    if (k == 1 ? status[0] == 0 : !lastPyramidBuilt) {
        status[k] = 0;
        lastPyramidBuilt = false;
        REG_LOG("Image registration fail for previous image, skip the coming one [%d]!\n", k);
        return -1;
    }
    const clock_t t0 = clock();
    REG_LOG("%s, srcH = %d, srcW = %d mDirection = %d\n", "ovkLocalRegistrationCR", srcH, srcW,
            mDirection);
    int32_t r = -1;
    if (numLevels >= 1)
        r = _kamoBuildPyramids(srcH, srcW, srcChannels, luma, numLevels,
                               direction ? pyramidSetB : pyramidSetA, levelStride,
                               levelBufHeight, levelUnit, levelWidth, levelHeight);
    if (r != 0) {
        REG_LOG("\nFailed to build pyramids in registration.\n");
        status[k] = 0;
        lastPyramidBuilt = false;
        return r;
    }
    float entry[9];
    std::memcpy(entry, keyframeMatrices[k], sizeof(entry));
    r = registerPair(k, numLevels, expectedShift);
    if (r != 0 && k == 1 && direction == 0 && !(expectedShift > 0.0f)) {
        // Positions that do not move say nothing of the panning sense: the
        // second key frame may lie on the other side of the first. Key frame
        // 1 is then first in panorama order, as in a reverse sweep.
        exchangePyramidSets();
        mDirection = 1;
        std::memcpy(keyframeMatrices[k], entry, sizeof(entry));
        r = registerPair(k, numLevels, expectedShift);
        if (r == 0) {
            senseTurned = true;
            REG_LOG("Pair 1 joined the other way round: the panorama runs in the reverse sense\n");
        } else {
            exchangePyramidSets();
            mDirection = 0;
        }
    }
    REG_LOG("\novkLocalRegistrationCR, pyramid registration, time: %.2f millisecs\n",
            static_cast<float>(clock() - t0) * 0.001f);
    // Joined or not, key frame k + 1 is registered against key frame k.
    exchangePyramidSets();
    lastPyramidBuilt = true;
    status[k] = r == 0 ? 1 : 0;
    if (r == 0) return 0;
    REG_LOG("\nFailed to estimate trasform in registration.\n");
    return r;
}

void kamoImageRegister::exchangePyramidSets() {
    for (int32_t l = 0; l < numLevels; ++l) {
        uint8_t* t = pyramidSetA[l];
        pyramidSetA[l] = pyramidSetB[l];
        pyramidSetB[l] = t;
    }
}

int32_t kamoImageRegister::_kamoPyramidRegistration(int32_t k, int32_t levels) {
    return registerPair(k, levels, 0.0f);
}

bool kamoImageRegister::shiftBeyondSearch(int32_t levels, float shift) const {
    if (!(shift > 0.0f) || levels < 1) return false;
    const int32_t top = levels - 1;
    const int32_t rx = levelWidth[top] / 2 < kCoarseRadius ? levelWidth[top] / 2 : kCoarseRadius;
    // The tracker's estimate may be short by a tenth of the displacement;
    // keep two top-level pixels for the finer levels to settle.
    const float reach = static_cast<float>(rx - 2) * static_cast<float>(1 << top);
    return shift * kShiftUncertainty > reach;
}

int32_t kamoImageRegister::registerPair(int32_t k, int32_t levels, float expectedShift) {
    float entry[9];
    std::memcpy(entry, keyframeMatrices[k], sizeof(entry));
    heldStood = false;
    bentStarts = 0;
    startIndex = 0;
    featureStartKnown = false;
    const int32_t r = registerPairFromStarts(k, levels, expectedShift);
    if ((r == 0 && !heldStood) || bentStarts == 0) return r;
    // No start joined, or only as a join held for want of a better one
    // (on the coarser tiles, or weak and no turn), and a level above the
    // last fitted no turn of the camera. A fit to matches on one band of
    // the frame (a row of furniture between a bare floor and wall) is free
    // to bend across the rest of it, and a coarse level that bends hands
    // the bend on to the finer ones: the starts where one bent are refined
    // again with such levels held to a turn.
    HeldJoin first;
    if (r == 0) first.keep(this, k);
    std::memcpy(keyframeMatrices[k], entry, sizeof(entry));
    turnLevels = true;
    heldStood = false;
    startIndex = 0;
    const int32_t again = registerPairFromStarts(k, levels, expectedShift);
    turnLevels = false;
    // Over a held join, only one that the checked level's tiles accept with
    // half of them in agreement.
    if (again == 0 && (r != 0 || (!heldStood && !lastJoinWeak()))) {
        REG_LOG("Pair %d joined with its coarser levels held to a turn\n", k);
        return 0;
    }
    if (r != 0) return again;
    first.restore(this, k);
    REG_LOG("Pair %d: the join held before kept\n", k);
    logPairHomography(k);
    return 0;
}

int32_t kamoImageRegister::registerPairFromStarts(int32_t k, int32_t levels, float expectedShift) {
    if (levels < 1 || levels > bexo::kMaxPyramidLevels || k < 1 || k >= bexo::kMaxKeyframes)
        return -1;
    const int32_t top = levels - 1;
    // From where the set-up left the entry (identity), as ever; from the
    // expected displacement first when that lies beyond the search's reach,
    // and as a second try when the first does not bring the frames together.
    float start[9];
    std::memcpy(start, keyframeMatrices[k], sizeof(start));
    const bool haveShift = expectedShift > 0.0f && std::isfinite(expectedShift);
    const bool shiftFirst = haveShift && shiftBeyondSearch(levels, expectedShift);
    PanoMatchArrays a;
    HeldJoin held;
    float tried[3];
    int32_t triedCount = 0;
    for (int attempt = 0; attempt < (haveShift ? 2 : 1); ++attempt) {
        const bool fromShift = shiftFirst == (attempt == 0);
        float* H = keyframeMatrices[k];
        std::memcpy(H, start, sizeof(start));
        if (fromShift) {
            const float centre = overlapShift(expectedShift, levelWidth[0]);
            H[7] -= centre * normMatrix[4];
            bexo::coarseShiftSearchAround(H, kCoarseRadius, aroundColumnRadius(top, centre),
                                          levelToNormMatrices[top],
                                          normToLevelMatrices[top], pyramidSetA[top],
                                          levelStride[top], levelWidth[top], levelHeight[top],
                                          pyramidSetB[top], levelWidth[top], levelHeight[top]);
        } else {
            _kamoCoarseShiftSearch(H, kCoarseRadius, top, pyramidSetA[top], levelStride[top],
                                   levelUnit[top], levelWidth[top], levelHeight[top],
                                   pyramidSetB[top], levelWidth[top], levelHeight[top]);
        }
        tried[triedCount++] = topLevelColumn(H, top);
        if (startRepeats()) continue;
        const int32_t r = settle(k, levels, refineAndAccept(k, levels, H, &a), &a, &held, false);
        if (r != 1) return r;
    }
    // Neither start brought the frames together: the positions were missing
    // or far off. Every shift along the panning axis is scored at the top
    // level and the best peaks are tried in turn.
    float starts[kSweepStarts][9];
    const int32_t minColumns = levelWidth[top] / 8 > 4 ? levelWidth[top] / 8 : 4;
    const int32_t n = bexo::coarseShiftCandidates(
        start, kCoarseRadius, minColumns, levelToNormMatrices[top], normToLevelMatrices[top],
        pyramidSetA[top], levelStride[top], levelWidth[top], levelHeight[top], pyramidSetB[top],
        levelWidth[top], levelHeight[top], starts, kSweepStarts);
    for (int32_t c = 0; c < n; ++c) {
        const float column = topLevelColumn(starts[c], top);
        bool seen = false;
        for (int32_t t = 0; t < triedCount; ++t)
            if (std::fabs(column - tried[t]) <= 1.5f) seen = true;
        if (seen) continue;
        if (startRepeats()) continue;
        float* H = keyframeMatrices[k];
        std::memcpy(H, starts[c], sizeof(starts[c]));
        const int32_t r = settle(k, levels, refineAndAccept(k, levels, H, &a), &a, &held, false);
        if (r != 1) return r;
    }
    // Near objects over much of the frame draw every shift search to
    // themselves; the background's features, matched by their descriptors,
    // give the start that is tried last. It is good to a pixel or two, so
    // the refinement starts at the level the features came from.
    float H[9];
    const int32_t fl = featureStart(top, H);
    if (fl >= 0 && !startRepeats()) {
        std::memcpy(keyframeMatrices[k], H, sizeof(H));
        REG_LOG("Pair %d: start from features\n", k);
        const int32_t r =
            settle(k, levels, refineAndAccept(k, levels, keyframeMatrices[k], &a, fl), &a, &held, true);
        if (r != 1) return r;
    }
    if (!held.held) return -1;
    // No start gave a join the checked level accepts as a turn of the
    // camera: the held join stands, and the features' start just found is
    // its farther layer.
    held.restore(this, k);
    heldStood = true;
    logPairHomography(k);
    if (held.coarseLevel > 0)
        REG_LOG("Pair %d: no start joins on the checked level's tiles, the best-agreeing join kept\n",
                k);
    else
        REG_LOG("Pair %d: no start joins as a turn of the camera, the first join kept\n", k);
    return tryFartherLayer(k, levels, &a, fl, H);
}

bool kamoImageRegister::startRepeats() {
    const int32_t s = startIndex++;
    return turnLevels && !(s < 32 && (bentStarts >> s & 1u));
}

bool kamoImageRegister::betterCoarseJoin(const HeldJoin& held) const {
    const int64_t now = static_cast<int64_t>(lastOverlapAgreement.agreeing) * held.agreement.textured;
    const int64_t then = static_cast<int64_t>(held.agreement.agreeing) * lastOverlapAgreement.textured;
    if (now != then) return now > then;
    return lastAgreeingMatches > held.agreeingMatches;
}

void kamoImageRegister::HeldJoin::keep(const kamoImageRegister* reg, int32_t k) {
    held = true;
    coarseLevel = reg->coarseCheckLevel;
    std::memcpy(H, reg->keyframeMatrices[k], sizeof(H));
    agreeingMatches = reg->lastAgreeingMatches;
    agreement = reg->lastOverlapAgreement;
    const int32_t j = reg->pairIndex(k);
    const PanoPairRegistration& pair = reg->results.pairs;
    hasPair = pair.pairHomography && pair.pairMatchCount && pair.pairMatches;
    if (!hasPair) return;
    count = pair.pairMatchCount[j];
    std::memcpy(matches, pair.pairMatches[j], sizeof(matches));
}

void kamoImageRegister::HeldJoin::restore(kamoImageRegister* reg, int32_t k) const {
    std::memcpy(reg->keyframeMatrices[k], H, sizeof(H));
    reg->lastAgreeingMatches = agreeingMatches;
    reg->lastOverlapAgreement = agreement;
    if (!hasPair) return;
    const int32_t j = reg->pairIndex(k);
    const PanoPairRegistration& pair = reg->results.pairs;
    reg->pixelHomography(H, pair.pairHomography[j]);
    pair.pairMatchCount[j] = count;
    std::memcpy(pair.pairMatches[j], matches, sizeof(matches));
}

int32_t kamoImageRegister::settle(int32_t k, int32_t levels, int32_t accepted,
                                  PanoMatchArrays* arrays, HeldJoin* held, bool fromFeatures) {
    if (accepted != 0) return accepted;
    // A join that only a coarser level's tiles accepted (a turn of the
    // camera, see pairAgrees) is less sure of its pixels: every other start
    // is tried for one that the checked level accepts.
    if (coarseCheckLevel > 0) {
        REG_LOG("Pair %d: joined on level %d's tiles only, other starts tried\n", k,
                coarseCheckLevel);
        // The coarser tiles still agree a few pixels off, but less so: of
        // such joins the one with the largest share of its tiles in
        // agreement is kept (then the one with more matches on it).
        if (!held->held || (held->coarseLevel > 0 && betterCoarseJoin(*held)))
            held->keep(this, k);
        return 1;
    }
    if (lastJoinWeak()) {
        float G[9];
        pixelHomography(keyframeMatrices[k], G);
        const double stretch = turnStretch(G);
        if (stretch > kTurnAnisotropy) {
            REG_LOG("Pair %d: the join is no turn of the camera (stretch %.3f), other starts tried\n",
                    k, stretch);
            if (!held->held) held->keep(this, k);
            return 1;
        }
    }
    // A join from the features is already the layer that moves least.
    return fromFeatures ? 0 : preferFartherLayer(k, levels, arrays);
}

int32_t kamoImageRegister::featureStart(int32_t top, float H[9]) {
    // One pair's pyramids give one answer: the second pass reuses it.
    if (featureStartKnown) {
        std::memcpy(H, featureStartH, sizeof(featureStartH));
        return featureStartLevel;
    }
    featureStartKnown = true;
    featureStartLevel = findFeatureStart(top, featureStartH);
    std::memcpy(H, featureStartH, sizeof(featureStartH));
    return featureStartLevel;
}

int32_t kamoImageRegister::findFeatureStart(int32_t top, float H[9]) {
    int32_t fl = 0;
    while (fl < top && levelWidth[fl] > kFeatureLevelWidth) ++fl;
    double fs[1][9];
    if (bexo::featureStarts(pyramidSetB[fl], pyramidSetA[fl], levelStride[fl], levelWidth[fl],
                            levelHeight[fl], fs, 1) != 1)
        return -1;
    float G[9];
    for (int i = 0; i < 9; ++i) G[i] = static_cast<float>(fs[0][i]);
    normalisedForm(G, fl, H);
    return fl;
}

float kamoImageRegister::centreColumn(const float H[9]) {
    float G[9];
    pixelHomography(H, G);
    const float x = 0.5f * static_cast<float>(levelWidth[0]);
    const float y = 0.5f * static_cast<float>(levelHeight[0]);
    return (G[0] * x + G[1] * y + G[2]) / (G[6] * x + G[7] * y + G[8]);
}

bool kamoImageRegister::lastJoinWeak() const {
    return 2 * lastOverlapAgreement.agreeing < lastOverlapAgreement.textured;
}

int32_t kamoImageRegister::preferFartherLayer(int32_t k, int32_t levels, PanoMatchArrays* arrays) {
    // Joined with most of the detail in agreement: one layer. A near object
    // over half of the overlap draws the join to itself with half of it.
    if (4 * lastOverlapAgreement.agreeing >= 3 * lastOverlapAgreement.textured) return 0;
    float H[9];
    const int32_t fl = featureStart(levels - 1, H);
    return tryFartherLayer(k, levels, arrays, fl, H);
}

int32_t kamoImageRegister::tryFartherLayer(int32_t k, int32_t levels, PanoMatchArrays* arrays,
                                           int32_t fl, const float H[9]) {
    // The phone turns about a point behind the lens, so near content moves
    // further between the frames than the distant scene: when the matched
    // features show a layer that moves clearly less than the joined one,
    // the join was on a near object and the farther layer is the scene.
    if (fl < 0) return 0;
    const float joined = centreColumn(keyframeMatrices[k]);
    const float farther = centreColumn(H);
    if (!(farther > joined + kFartherShare * static_cast<float>(levelWidth[0]))) return 0;
    REG_LOG("Pair %d: a farther layer moves %.1f columns less, tried\n", k,
            static_cast<double>(farther - joined));
    const int32_t r = refineAndAccept(k, levels, H, arrays, fl, true);
    return r < 0 ? r : 0;
}

void kamoImageRegister::levelForm(const float H[9], int32_t l, float M[9]) const {
    float LH[9];
    bexo::mat3Multiply(levelToNormMatrices[l], H, LH);
    bexo::mat3Multiply(LH, normToLevelMatrices[l], M);
}

float kamoImageRegister::topLevelColumn(const float H[9], int32_t top) const {
    float M[9];
    levelForm(H, top, M);
    return M[7];
}

int32_t kamoImageRegister::refineAndAccept(int32_t k, int32_t levels, const float H[9],
                                           PanoMatchArrays* arrays, int32_t firstLevel,
                                           bool fartherLayer) {
    PanoMatchArrays& a = *arrays;
    float refined[9];
    float G[9];
    int32_t c = 0;
    // Level 0 first; where it holds too little detail for the matches to
    // sit on one homography (a frame scaled up, smeared by denoising or
    // blurred), level 1 holds what detail there is and its fit is tried.
    const int32_t lastLevel = levels > 2 ? 1 : 0;
    int32_t matchLevel = 0;
    bool joined = false;
    for (; matchLevel <= lastLevel; ++matchLevel) {
        std::memcpy(refined, H, sizeof(refined));
        const int32_t r = refineLevels(refined, levels, &a, &c, firstLevel, matchLevel);
        if (r == kRefineNoMemory) return -1;
        if (r != 0) continue;
        pixelHomography(refined, G);
        const bexo::JoinStart start = fartherLayer      ? bexo::JoinStart::kFartherLayer
                                      : firstLevel >= 0 ? bexo::JoinStart::kFeatures
                                                        : bexo::JoinStart::kSearch;
        joined = pairAgrees(refined, G, a, c, levels, start, matchLevel);
        if (joined) break;
        REG_LOG("Pair registration rejected: the frames disagree after the warp\n");
        if (lastOverlapAgreement.tiles == 0)
            REG_LOG("Pair %d: %d matches on the homography, no tiles checked\n", k,
                    lastAgreeingMatches);
        else
            REG_LOG("Pair %d: %d matches on the homography, %d of %d textured tiles agree\n", k,
                    lastAgreeingMatches, lastOverlapAgreement.agreeing,
                    lastOverlapAgreement.textured);
        // Only a fit with too few matches on it is tried coarser: the tiles
        // have judged one that had enough. Tiles that agree for a near
        // object's share of the detail ask for more matches than a fit needs
        // to be judged at all, and a soft level 0 may give fewer.
        if (lastOverlapAgreement.tiles != 0 && !refusedForMatches(start)) return 1;
    }
    if (!joined) return 1;
    if (matchLevel > 0)
        REG_LOG("Pair %d: level 0 too soft for its matches, joined on level %d's\n", k,
                matchLevel);
    REG_LOG("Pair %d joined: %d matches on the homography, %d of %d textured tiles agree\n", k,
            lastAgreeingMatches, lastOverlapAgreement.agreeing, lastOverlapAgreement.textured);
    std::memcpy(keyframeMatrices[k], refined, sizeof(refined));
    logPairHomography(k);
    const int32_t j = pairIndex(k);
    const PanoPairRegistration& pair = results.pairs;
    if (pair.pairHomography && pair.pairMatchCount && pair.pairMatches) {
        std::memcpy(pair.pairHomography[j], G, sizeof(G));
        pair.pairMatchCount[j] = static_cast<uint32_t>(bexo::selectPairMatches(
            G, a, c, sortScratchKeys, sortScratchOrder, pair.pairMatches[j]));
    }
    return 0;
}

void kamoImageRegister::logPairHomography(int32_t k) const {
    float G[9];
    pixelHomography(keyframeMatrices[k], G);
    REG_LOG("Pair %d homography %.7g %.7g %.7g %.7g %.7g %.7g %.7g %.7g\n", k, G[0], G[1], G[2], G[3],
            G[4], G[5], G[6], G[7]);
}

void kamoImageRegister::normalisedForm(const float G[9], int32_t l, float H[9]) const {
    const float M[9] = {G[4], G[1], G[7], G[3], G[0], G[6], G[5], G[2], G[8]};
    float T[9];
    bexo::mat3Multiply(normToLevelMatrices[l], M, T);
    bexo::mat3Multiply(T, levelToNormMatrices[l], H);
}

void kamoImageRegister::pixelHomography(const float H[9], float G[9]) const {
    float M[9];
    levelForm(H, 0, M);
    const float inv = 1.0f / M[8];
    const float colForm[9] = {M[4], M[1], M[7], M[3], M[0], M[6], M[5], M[2], M[8]};
    for (int i = 0; i < 8; ++i) G[i] = colForm[i] * inv;
    G[8] = 1.0f;
}

bool kamoImageRegister::pairAgrees(const float H[9], const float G[9], const PanoMatchArrays& a,
                                   int32_t c, int32_t levels, bexo::JoinStart start,
                                   int32_t matchLevel) {
    // Nothing measured yet for this homography (the logs must not show the
    // figures of an earlier one).
    coarseCheckLevel = 0;
    lastAgreeingMatches = 0;
    lastOverlapAgreement = bexo::OverlapAgreement{0, 0, 0};
    // Enough level-0 matches that scored and sit on the final homography; an
    // unscored feature keeps its predicted position and proves nothing.
    if (levels >= 2) {
        const int32_t longSide = levelWidth[0] > levelHeight[0] ? levelWidth[0] : levelHeight[0];
        const float most =
            std::max(kAgreeingPixels * static_cast<float>(1 << matchLevel),
                     kAgreeingShare * static_cast<float>(longSide));
        const float mostSquared = most * most;
        int32_t agreeing = 0;
        for (int32_t i = 0; i < c; ++i) {
            const int32_t f = a.inliers[i];
            if (!(a.ncc[f] > 0.0f)) continue;
            if (squaredOffset(G, a.featCol[f], a.featRow[f], a.matchCol[f], a.matchRow[f]) <=
                mostSquared)
                ++agreeing;
        }
        lastAgreeingMatches = agreeing;
        if (agreeing < kMinAgreeingMatches) return false;
    }
    const int32_t matches = levels >= 2 ? lastAgreeingMatches : 0;
    int32_t checked = 0;
    for (int32_t l = 1; l < levels; ++l)
        if ((levelWidth[l] > levelHeight[l] ? levelWidth[l] : levelHeight[l]) >= kCheckLevelMinSide)
            checked = l;
    // Where the checked level's detail is swamped by noise or too faint for
    // its texture floor (low light, heavy compression), one level coarser
    // quarters white noise's share, and its detail is taken through a blur
    // that leaves the noise little more. Its larger tiles tell less of where
    // the pixels go: with the matches already on the homography, most of
    // them must agree (see overlapAgrees), however few the frame has.
    const int32_t coarsest = checked + 1 < levels ? checked + 1 : checked;
    for (int32_t l = checked; l <= coarsest; ++l) {
        float M[9];
        levelForm(H, l, M);
        bexo::OverlapAgreement m;
        if (!bexo::measureOverlapAgreement(pyramidSetB[l], pyramidSetA[l], levelStride[l],
                                           levelWidth[l], levelHeight[l], M, &m, l > checked))
            return false;
        if (l == checked) lastOverlapAgreement = m;
        if (!bexo::overlapAgrees(m, matches, start, l > checked)) continue;
        // The farther layer's few tiles, like the coarser tiles, tell less
        // of where the pixels go than the checked level's own rule asks.
        const bool fewTiles = start == bexo::JoinStart::kFartherLayer &&
                              !bexo::overlapAgrees(m, matches, bexo::JoinStart::kFeatures);
        if (l == checked && !fewTiles) return true;
        // The homography must also be one that a turn of the camera gives.
        const double stretch = turnStretch(G);
        if (!(stretch <= kTurnAnisotropy)) {
            REG_LOG("Level %d's tiles agree, %d of %d, but the join is no turn of the camera "
                    "(stretch %.3f)\n",
                    l, m.agreeing, m.textured, stretch);
            return false;
        }
        if (l == checked) return true;
        lastOverlapAgreement = m;
        coarseCheckLevel = l;
        return true;
    }
    return false;
}

bool kamoImageRegister::refusedForMatches(bexo::JoinStart start) const {
    return bexo::overlapAgrees(lastOverlapAgreement, std::numeric_limits<int32_t>::max(), start) &&
           !bexo::overlapAgrees(lastOverlapAgreement, lastAgreeingMatches, start);
}

double kamoImageRegister::turnStretch(const float G[9]) const {
    return bexo::turnAnisotropy(G, 0.5 * levelWidth[0], 0.5 * levelHeight[0],
                                static_cast<double>(levelWidth[0]));
}

int32_t kamoImageRegister::refineLevels(float H[9], int32_t levels, PanoMatchArrays* arrays,
                                        int32_t* inlierCount, int32_t firstLevel,
                                        int32_t lastLevel) {
    PanoMatchArrays& a = *arrays;
    int32_t& c = *inlierCount;
    c = 0;
    int32_t r = 4;
    int32_t from = firstLevel < 0 || firstLevel > levels - 2 ? levels - 2 : firstLevel;
    // A start from level 0's features is refined from the last level.
    if (from >= 0 && from < lastLevel) from = lastLevel;
    for (int32_t l = from; l >= lastLevel; --l) {
        int32_t rowMin, rowMax, colMin, colMax;
        _kamoOverlapRegion(&rowMin, &rowMax, &colMin, &colMax, levelHeight[l], levelWidth[l], l,
                           H);
        int32_t n = 0;
        _kamoFeatExtractCorners(pyramidSetB[l], levelStride[l], levelBufHeight[l], levelWidth[l],
                                levelHeight[l], rowMin, rowMax, colMin, colMax, a.featRow,
                                a.featCol, a.featScore, &n);
        if (l == 0 && n < kMinFeatures) {
            REG_LOG("No minimum features found!\n");
            return -1;
        }
        if (n < kMinFeatures) {
            _kamoFeatExtractCornersAll(pyramidSetB[l], levelStride[l], levelBufHeight[l],
                                       levelWidth[l], levelHeight[l], rowMin, rowMax, colMin,
                                       colMax, a.featRow, a.featCol, a.featScore, &n);
            if (n < kMinFeatures && l == lastLevel) return -1;
            if (n < kMinFeatures) continue;
        }
        if (n > bexo::kMaxLevelFeatures) n = bexo::kMaxLevelFeatures;
        const float* T = levelToNormMatrices[l];
        normalise(T, a.featRow, a.featCol, n, a.normRow, a.normCol);
        const int32_t ru = l > 0 ? r : 2 * r;
        _kamoMatchFeaturesNcc(a.normRow, a.normCol, a.matchRow, a.matchCol, a.ncc, a.featRow,
                              a.featCol, &n, H, ru, l, pyramidSetA[l], levelStride[l],
                              levelWidth[l], levelHeight[l], pyramidSetB[l]);
        normalise(T, a.matchRow, a.matchCol, n, a.matchNormRow, a.matchNormCol);

        CorrespondenceBuffers buf;
        if (!buf.make(n)) {
            buf.release();
            return kRefineNoMemory;
        }
        for (int32_t i = 0; i < n; ++i) {
            buf.from[2 * i] = a.normCol[i];
            buf.from[2 * i + 1] = a.normRow[i];
            buf.to[2 * i] = a.matchNormCol[i];
            buf.to[2 * i + 1] = a.matchNormRow[i];
            buf.indices[i] = static_cast<uint16_t>(i);
        }
        PanoCorrespondences rec;
        rec.from = buf.from;
        rec.to = buf.to;
        rec.fromStride = 2;
        rec.toStride = 2;
        rec.count = static_cast<uint32_t>(n);
        rec.indices = buf.indices;
        rec.indexCount = static_cast<uint32_t>(n);

        float E[9];
        mat3SetIdentity(E);
        const int32_t e =
            _kamoEstimateHomography(E, a.inliers, &c, &rec, a.ncc, n, a.scratchA, a.scratchB);
        buf.release();
        if (e != 0) return kRefineNoMemory;
        if (c > kMinFeatures) {
            const float rowForm[9] = {E[4], E[1], E[7], E[3], E[0], E[6], E[5], E[2], E[8]};
            std::memcpy(H, rowForm, 9 * sizeof(float));
            if (l > lastLevel) keepLevelATurn(l, a, c, H);
        }
        r = 2 * ru < 8 ? 2 * ru : 8;
    }
    // The last level's inliers in level-0 pixels (the levels share their
    // origin; each halves the scale).
    const float up = static_cast<float>(1 << lastLevel);
    for (int32_t i = 0; lastLevel > 0 && i < c; ++i) {
        const int32_t f = a.inliers[i];
        a.featRow[f] *= up;
        a.featCol[f] *= up;
        a.matchRow[f] *= up;
        a.matchCol[f] *= up;
    }
    return 0;
}

void kamoImageRegister::keepLevelATurn(int32_t l, const PanoMatchArrays& a, int32_t c,
                                       float H[9]) {
    float G[9];
    pixelHomography(H, G);
    if (!(turnStretch(G) > kTurnAnisotropy)) return;
    // The start being refined is the last one counted.
    const int32_t s = startIndex - 1;
    if (s >= 0 && s < 32) bentStarts |= 1u << s;
    if (!turnLevels) return;
    // The inliers in level-0 pixels, (x, y) pairs: features, then matches.
    float from[2 * bexo::kMaxLevelFeatures], to[2 * bexo::kMaxLevelFeatures];
    const float up = static_cast<float>(1 << l);
    const int32_t n = c < bexo::kMaxLevelFeatures ? c : bexo::kMaxLevelFeatures;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t f = a.inliers[i];
        from[2 * i] = a.featCol[f] * up;
        from[2 * i + 1] = a.featRow[f] * up;
        to[2 * i] = a.matchCol[f] * up;
        to[2 * i + 1] = a.matchRow[f] * up;
    }
    // Distances capped well above the level's agreeing pixels: the free
    // fit's inliers, a few of them stragglers.
    const float reach = kAgreeingPixels * up;
    float T[9];
    if (!bexo::fitCameraTurn(from, to, n, 0.5 * levelWidth[0], 0.5 * levelHeight[0],
                             static_cast<double>(levelWidth[0]), 8.0 * reach, T))
        return;
    int32_t near = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (squaredOffset(T, from[2 * i], from[2 * i + 1], to[2 * i], to[2 * i + 1]) <= reach * reach)
            ++near;
    }
    if (near <= kMinFeatures || 4 * near < 3 * n) return;
    normalisedForm(T, 0, H);
}

namespace bexo {

int32_t selectPairMatches(const float G[9], const PanoMatchArrays& a, int32_t inlierCount,
                          float* sortKeys, int32_t* sortOrder,
                          int32_t (*pts)[kMaxPairMatches][2]) {
    const int32_t m = inlierCount < kMaxLevelFeatures ? inlierCount : kMaxLevelFeatures;
    for (int32_t i = 0; i < m; ++i) {
        const int32_t f = a.inliers[i];
        sortKeys[i] = squaredOffset(G, a.featCol[f], a.featRow[f], a.matchCol[f], a.matchRow[f]);
        sortOrder[i] = i;
    }
    bexo::registrationExchangeSort(sortKeys, sortOrder, m, false);

    // The best 80 always; then more while they stay close to the estimate.
    int32_t count = m < kMaxPairMatches ? m : kMaxPairMatches;
    for (int32_t s = 0; s < count; ++s) {
        const int32_t f = a.inliers[sortOrder[s]];
        pts[0][s][0] = saturateCast<int32_t>(a.featCol[f]);
        pts[0][s][1] = saturateCast<int32_t>(a.featRow[f]);
        pts[1][s][0] = saturateCast<int32_t>(a.matchCol[f]);
        pts[1][s][1] = saturateCast<int32_t>(a.matchRow[f]);
        if (s >= kKeptMatches && sortKeys[s] > kKeptResidual) {
            count = s;
            break;
        }
    }
    return count;
}

}  // namespace bexo
