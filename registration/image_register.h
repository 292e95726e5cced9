// The registration object of one panorama: key-frame geometry, level
// transforms, the two luma pyramids of the pair being registered, one matrix
// per key frame, sort scratch and the camera parameters read later by the
// camera estimation. Its virtual operations are the image kernels; the
// vector subclass overrides the patch and corner kernels.
#ifndef BEXO_REGISTRATION_IMAGE_REGISTER_H
#define BEXO_REGISTRATION_IMAGE_REGISTER_H

#include <stdint.h>

#include "platform/ivu_geom.h"
#include "registration/overlap_check.h"
#include "registration/registration_types.h"

struct PanoStitchingState;

// Per-level working arrays of one pairwise registration (on its stack).
struct PanoMatchArrays {
    float featRow[bexo::kMaxLevelFeatures];
    float featCol[bexo::kMaxLevelFeatures];
    float featScore[bexo::kMaxLevelFeatures];
    float normRow[bexo::kMaxLevelFeatures];
    float normCol[bexo::kMaxLevelFeatures];
    float matchRow[bexo::kMaxLevelFeatures];
    float matchCol[bexo::kMaxLevelFeatures];
    float matchNormRow[bexo::kMaxLevelFeatures];
    float matchNormCol[bexo::kMaxLevelFeatures];
    float ncc[bexo::kMaxLevelFeatures];
    uint16_t inliers[bexo::kMaxLevelFeatures];
    uint16_t scratchA[bexo::kMaxLevelFeatures];
    uint16_t scratchB[bexo::kMaxLevelFeatures];
};

class kamoImageRegister {
public:
    kamoImageRegister(PanoStitchingState* state, int32_t height, int32_t width, int32_t channels,
                      int32_t projectionKind, float focalLength, float pixelSize);
    virtual ~kamoImageRegister();

    // Patch kernels: zero-mean a patch in place (energy, or -1 when flat) and
    // correlate two zero-mean patches.
    virtual float _kamoPatchNcc(const float* a, const float* b, int32_t n, float energyA,
                                float energyB);
    virtual float _kamoPatchZeroMean(float* patch, int32_t n);
    // A row of candidates of a float window scored against a zero-mean
    // template (patch_ncc.h), with the bits of the two kernels above.
    virtual void _kamoPatchNccRun(const float* window, int32_t stride, int32_t side, int32_t len,
                                  const float* templ, float energyT, float* energies,
                                  float* scores);
    // Image kernels: each hands its arguments to the free function of the same
    // name (luma_pyramid.h, coarse_shift.h, grid_corners.h, fast10.h); the
    // coarse search adds the level's levelToNorm / normToLevel matrices, and
    // the extractors reach the detector and score below through `this`, so a
    // subclass's vector forms run inside them.
    virtual int32_t _kamoBuildPyramids(int32_t srcHeight, int32_t srcWidth, int32_t channels,
                                       const uint8_t* luma, int32_t levels, uint8_t** set,
                                       const int32_t* stride, const int32_t* bufHeight,
                                       const int32_t* unit, const int32_t* width,
                                       const int32_t* height);
    virtual void _kamoCoarseShiftSearch(float* H, int32_t radius, int32_t level,
                                        const uint8_t* imageA, int32_t stride, int32_t unit,
                                        int32_t widthA, int32_t heightA, const uint8_t* imageB,
                                        int32_t widthB, int32_t heightB);
    virtual int32_t _kamoFeatExtractCorners(const uint8_t* image, int32_t stride,
                                            int32_t bufHeight, int32_t width, int32_t height,
                                            int32_t rowMin, int32_t rowMax, int32_t colMin,
                                            int32_t colMax, float* rows, float* cols,
                                            float* scores, int32_t* count);
    virtual int32_t _kamoFeatExtractCornersAll(const uint8_t* image, int32_t stride,
                                               int32_t bufHeight, int32_t width, int32_t height,
                                               int32_t rowMin, int32_t rowMax, int32_t colMin,
                                               int32_t colMax, float* rows, float* cols,
                                               float* scores, int32_t* count);
    virtual void _kamoCornerFast10u8(const uint8_t* window, uint32_t width, uint32_t height,
                                     uint32_t stride, int32_t threshold, int32_t border,
                                     uint32_t* pairs, uint32_t maxCount, uint32_t* count);
    virtual uint32_t _kamoCornerScoreFast10u8(const uint8_t* pixel, const int32_t* offsets,
                                              int32_t lowerBound);
    // The two above along a row of n pixels (Fast10Ops::scoreRow).
    virtual void _kamoCornerScoreRowFast10u8(const uint8_t* row, const int32_t* offsets,
                                             int32_t threshold, uint32_t n, uint8_t* flags,
                                             uint8_t* scores);

    // Geometry and pyramid buffers.
    int32_t SetImageSize(int32_t height, int32_t width, int32_t channels);
    int32_t AllocPyramids();
    void ClearPyramids();
    int32_t FreePyramids();

    // Where the results go (the stitching state's arrays). Registration
    // calls fail while no status array is bound.
    void BindResults(const bexo::RegistrationResults& results);

    // Pairwise registration.
    int32_t ovkRegistFirstImageCR(const uint8_t* luma, int32_t direction);
    // Keeps the longest run of joined key frames (*imageCount lowered to it)
    // and, for two or more, estimates their cameras and boxes (0, or the
    // failure); a pair that does not fit the joint solve is cut.
    int ovkRegistrationBundleAdjustment(int* imageCount, float* boundingBoxes);
    // expectedShift: how far (level-0 pixels, along the columns) the pair's
    // second frame in panorama order is expected to lie to the right of the
    // first; 0 when unknown.
    int32_t ovkLocalRegistrationCR(int32_t k, const uint8_t* luma, int32_t direction,
                                   float expectedShift = 0.0f);
    int32_t _kamoPyramidRegistration(int32_t k, int32_t levels);

    // Overlap region and patch matching.
    void _kamoOverlapRegion(int32_t* rowMin, int32_t* rowMax, int32_t* colMin, int32_t* colMax,
                            int32_t height, int32_t width, int32_t level, const float H[9]);
    void _kamoMatchFeaturesNcc(float* normRow, float* normCol, float* matchRow, float* matchCol,
                               float* ncc, float* featRow, float* featCol, int32_t* count,
                               const float H[9], int32_t radius, int32_t level,
                               const uint8_t* imageA, int32_t stride, int32_t width,
                               int32_t height, const uint8_t* imageB);

    // Robust homography of one level's matches. Returns 0, or -1 when its
    // working memory cannot be had (no inliers then).
    int32_t _kamoEstimateHomography(float H[9], uint16_t* inliers, int32_t* inlierCount,
                                    const PanoCorrespondences* all, const float* ncc, int32_t n,
                                    uint16_t* scratchA, uint16_t* scratchB);

    // PanoLevelTransforms
    float levelToNormMatrices[bexo::kMaxPyramidLevels][9];
    float normToLevelMatrices[bexo::kMaxPyramidLevels][9];
    float keyframeMatrices[bexo::kMaxKeyframes + 1][9];
    float sortScratchKeys[bexo::kMaxLevelFeatures];
    int32_t sortScratchOrder[bexo::kMaxLevelFeatures];
    // PanoPyramidLevels
    uint8_t* pyramidSetA[bexo::kMaxPyramidLevels];
    uint8_t* pyramidSetB[bexo::kMaxPyramidLevels];
    int32_t levelStride[bexo::kMaxPyramidLevels];
    int32_t levelBufHeight[bexo::kMaxPyramidLevels];
    int32_t levelUnit[bexo::kMaxPyramidLevels];
    int32_t levelBorderOffset[bexo::kMaxPyramidLevels];
    int32_t levelWidth[bexo::kMaxPyramidLevels];
    int32_t levelHeight[bexo::kMaxPyramidLevels];

    int32_t srcW;
    int32_t srcH;
    int32_t srcChannels;
    int32_t numLevels;
    float focalLengthParam;
    float pixelSizeParam;
    int32_t projectionKind;
    int32_t mDirection;
    float normMatrix[9];
    PanoStitchingState* stitchState;
    float projectionScale;
    bexo::RegistrationResults results;
    // What the acceptance of the last checked pair measured (for the logs
    // and tests).
    int32_t lastAgreeingMatches = 0;
    bexo::OverlapAgreement lastOverlapAgreement = {0, 0, 0};
    // The coarser level whose tiles alone accepted the last checked pair (0:
    // the checked level's did, or none).
    int32_t coarseCheckLevel = 0;
    // True when the last key frame registered has its pyramid in the set
    // that the next key frame is registered against.
    bool lastPyramidBuilt = false;
    // Set when the first pair, fed without positions that tell the panning
    // sense, joined only with its frames the other way round: the panorama
    // runs in the reverse sense from then on.
    bool senseTurned = false;
    // The direction a registration call of this panorama works in.
    int32_t workingDirection(int32_t direction) const { return senseTurned ? !direction : direction; }

private:
    // Set while a pair's starts are refined again with a level above the
    // last that fits no turn of the camera held to one (keepLevelATurn).
    bool turnLevels = false;
    // Set when registerPairFromStarts ended on a join it had held.
    bool heldStood = false;
    // Of the starts registerPairFromStarts tried, in order (startIndex
    // counts them), those where a level above the last fitted no turn of
    // the camera.
    uint32_t bentStarts = 0;
    int32_t startIndex = 0;
    // The features' start of the pair being registered, once found.
    bool featureStartKnown = false;
    int32_t featureStartLevel = -1;
    float featureStartH[9] = {};
    kamoImageRegister(const kamoImageRegister&) = delete;
    kamoImageRegister& operator=(const kamoImageRegister&) = delete;
    // Index of the pair record that key frame k's registration writes.
    int32_t pairIndex(int32_t k) const;
    // True when the coarse search from identity cannot reach the shift.
    bool shiftBeyondSearch(int32_t levels, float shift) const;
    // Registers pair k from every start; where none joins, or only one held
    // for want of a better, and a level above the last fitted no turn of
    // the camera, those starts once more with turnLevels set. 0 joined,
    // else refused (or out of memory).
    int32_t registerPair(int32_t k, int32_t levels, float expectedShift);
    int32_t registerPairFromStarts(int32_t k, int32_t levels, float expectedShift);
    // Counts a start; true when it is to be skipped: in the second pass, a
    // start whose levels all fitted turns in the first would give what it
    // gave then.
    bool startRepeats();
    // Refines from the start H and checks the result: 0 accepted (results
    // written), 1 not accepted, -1 out of memory. firstLevel: the level the
    // refinement of a start from features starts at (-1: a start from a
    // shift search, refined from the level below the top); fartherLayer:
    // the start is the layer behind a join already accepted.
    int32_t refineAndAccept(int32_t k, int32_t levels, const float H[9], PanoMatchArrays* arrays,
                            int32_t firstLevel = -1, bool fartherLayer = false);
    float topLevelColumn(const float H[9], int32_t top) const;
    // The start from the background's matched features (the layer that
    // moves least), in H; the level it was matched at, or -1 for none.
    int32_t featureStart(int32_t top, float H[9]);
    int32_t findFeatureStart(int32_t top, float H[9]);
    // Level-0 column of A that B's centre lands on under H.
    float centreColumn(const float H[9]);
    // After pair k joined with less than three quarters of its detail in
    // agreement: when the features show a layer moving clearly less, that
    // layer is refined and, if it is accepted (see bexo::JoinStart), replaces
    // the join. 0, or -1 when out of memory.
    int32_t preferFartherLayer(int32_t k, int32_t levels, PanoMatchArrays* arrays);
    // The same with the features' start H (matched at level fl; -1: none)
    // already found.
    int32_t tryFartherLayer(int32_t k, int32_t levels, PanoMatchArrays* arrays, int32_t fl,
                            const float H[9]);
    // The last accepted join has less than half of its textured tiles in
    // agreement.
    bool lastJoinWeak() const;
    // A join set aside while other starts are tried, with what it wrote.
    struct HeldJoin {
        bool held = false;
        bool hasPair = false;
        int32_t coarseLevel = 0;  // as coarseCheckLevel when it was kept
        float H[9];  // the pair homography is H's pixel form
        uint32_t count = 0;
        int32_t matches[2][bexo::kMaxPairMatches][2];
        int32_t agreeingMatches = 0;
        bexo::OverlapAgreement agreement = {0, 0, 0};
        void keep(const kamoImageRegister* reg, int32_t k);
        void restore(kamoImageRegister* reg, int32_t k) const;
    };
    // What registerPair does with refineAndAccept's answer `accepted`: a
    // join with less than half of its detail in agreement that is no turn
    // of the camera is held (the first one), and so is one that only the
    // coarser tiles accept (the one whose tiles agree best), and 1
    // returned, so that the other starts are tried; any other join is
    // settled (the farther layer preferred unless it came from the
    // features) and 0 returned; 1 and errors pass through.
    int32_t settle(int32_t k, int32_t levels, int32_t accepted, PanoMatchArrays* arrays,
                   HeldJoin* held, bool fromFeatures);
    // Whether the join just accepted on the coarser tiles beats the held
    // one: a larger share of its textured tiles agrees, or as large a share
    // and more matches on its homography.
    bool betterCoarseJoin(const HeldJoin& held) const;
    void exchangePyramidSets();
    // Coarse to fine from H down to lastLevel; that level's arrays (its
    // inliers' points in level-0 pixels) and inlier count stay in `arrays`
    // and `inlierCount`. 0, -1 (too few features at lastLevel) or -2 (no
    // memory).
    int32_t refineLevels(float H[9], int32_t levels, PanoMatchArrays* arrays,
                         int32_t* inlierCount, int32_t firstLevel = -1, int32_t lastLevel = 0);
    // Where level l (above the last) fitted H to its c inliers as no turn
    // of the camera: marks the start in bentStarts, and with turnLevels set
    // the turn nearest the inliers replaces H where it keeps three quarters
    // of them within the level's three pixels.
    void keepLevelATurn(int32_t l, const PanoMatchArrays& a, int32_t c, float H[9]);
    // H (normalised coordinates) as it maps level l's pixels (row-vector form).
    void levelForm(const float H[9], int32_t l, float M[9]) const;
    // Logs pair k's homography as it stands (the last line logged for a
    // pair is the join it keeps).
    void logPairHomography(int32_t k) const;
    // H (normalised coordinates, row-vector form) of G, a pixel homography
    // of level l (column-vector form).
    void normalisedForm(const float G[9], int32_t l, float H[9]) const;
    // Level-0 pixel homography (column-vector form, G[8] = 1) of H.
    void pixelHomography(const float H[9], float G[9]) const;
    // How far the pixel homography G is from a turn of the camera
    // (bexo::turnAnisotropy about the frame's centre).
    double turnStretch(const float G[9]) const;
    // start: where H's start came from; matchLevel: the level the matches
    // in `a` were made at.
    bool pairAgrees(const float H[9], const float G[9], const PanoMatchArrays& a, int32_t c,
                    int32_t levels, bexo::JoinStart start, int32_t matchLevel);
    // The last fit pairAgrees measured: its checked level's tiles would have
    // joined it but for the count of matches on its homography.
    bool refusedForMatches(bexo::JoinStart start) const;
};

// The vector forms of the patch and corner kernels.
class kamoImageRegisterTarsa : public kamoImageRegister {
public:
    using kamoImageRegister::kamoImageRegister;
    ~kamoImageRegisterTarsa() override;
    float _kamoPatchNcc(const float* a, const float* b, int32_t n, float energyA,
                        float energyB) override;
    float _kamoPatchZeroMean(float* patch, int32_t n) override;
    void _kamoPatchNccRun(const float* window, int32_t stride, int32_t side, int32_t len,
                          const float* templ, float energyT, float* energies,
                          float* scores) override;
    void _kamoCornerFast10u8(const uint8_t* window, uint32_t width, uint32_t height,
                             uint32_t stride, int32_t threshold, int32_t border, uint32_t* pairs,
                             uint32_t maxCount, uint32_t* count) override;
    uint32_t _kamoCornerScoreFast10u8(const uint8_t* pixel, const int32_t* offsets,
                                      int32_t lowerBound) override;
    void _kamoCornerScoreRowFast10u8(const uint8_t* row, const int32_t* offsets,
                                     int32_t threshold, uint32_t n, uint8_t* flags,
                                     uint8_t* scores) override;
};

namespace bexo {

// Orders the level-0 inliers by their squared residual under the pair
// homography G (column-vector form), writes the (x, y) points of the best
// ones (80 always, then up to 160 while the squared residual stays at or
// below 8) and returns their number. The sort uses the given scratch.
int32_t selectPairMatches(const float G[9], const PanoMatchArrays& a, int32_t inlierCount,
                          float* sortKeys, int32_t* sortOrder,
                              int32_t (*points)[kMaxPairMatches][2]);

}  // namespace bexo

void mat3SetIdentity(float m[9]);
void mat3InvertInPlace(float m[9]);
namespace bexo {
// out = a . b (row-vector convention: a applies first). out may alias neither.
void mat3Multiply(const float a[9], const float b[9], float out[9]);
}  // namespace bexo

#endif
