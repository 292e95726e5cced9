// The per-instance state of the stitching engine. The stitching handle is its
// address. Arrays are sized for the most key frames one panorama may hold.
// Only the record is here: its constructor, destructor and releases belong to
// the engine (engine/stitching_state_lifetime), which frees what it points to
// through the registration, camera and compositing code.
#ifndef BEXO_COMMON_STITCHING_STATE_H
#define BEXO_COMMON_STITCHING_STATE_H

#include <pthread.h>
#include <stdint.h>

#include "common/pano_limits.h"

// Projected box of one key frame in panorama coordinates (integral values).
struct PanoBoundingBox {
    float vTop;
    float vBottom;
    float uLeft;
    float uRight;
};

struct PanoCameraParams;
struct RegThreadContext;
struct TaskPool;
class kamoImageRegister;

namespace bexo {

// The cameras of a panorama: one per kept key frame.
struct CameraVector {
    PanoCameraParams* data;
    int32_t size;
};

}  // namespace bexo

struct PanoStitchingState {
    PanoStitchingState();
    ~PanoStitchingState();
    PanoStitchingState(const PanoStitchingState&) = delete;
    PanoStitchingState& operator=(const PanoStitchingState&) = delete;

    int32_t fedKeyFrameNo;   // key frames handed to the feed in this panorama (logged only)
    int32_t goodKeyFrameNo;  // key frames stored in this panorama
    // Set when a key frame after the first stored one was refused for another
    // reason than the panning sense: the ones after it could not be joined
    // across the gap, so the panorama takes no more until its end or a reset.
    int32_t intakeClosed;
    PanoBoundingBox boundingBoxes[bexo::kMaxKeyframes + 1];
    int32_t panoImageOffsets[bexo::kMaxKeyframes];
    int32_t registrationStatus[bexo::kMaxKeyframes];
    int32_t overlapColBegin[bexo::kMaxKeyframes][bexo::kMaxKeyframes];
    int32_t overlapColEnd[bexo::kMaxKeyframes][bexo::kMaxKeyframes];
    int32_t srcImageRotation;
    int32_t keyFrameRotation;
    uint8_t* keyFrameJpeg[bexo::kMaxKeyframes];
    uint32_t keyFrameJpegSize[bexo::kMaxKeyframes];
    float overlapLogMeanFwd[bexo::kMaxKeyframes][bexo::kMaxKeyframes][3];
    float overlapLogMeanBwd[bexo::kMaxKeyframes][bexo::kMaxKeyframes][3];
    int32_t gammaTable[256];
    float colorGains[bexo::kMaxKeyframes][3];
    int32_t keyFramePosX[bexo::kMaxKeyframes];
    int32_t keyFramePosY[bexo::kMaxKeyframes];
    int32_t colorStatsReversed;
    uint8_t* srcImageBuf;
    pthread_mutex_t nextImageMutex;
    pthread_mutex_t jpegWriterMutex;
    int32_t nextImageBusy;   // guarded by nextImageMutex
    int32_t jpegWriterBusy;  // guarded by jpegWriterMutex
    pthread_cond_t nextImageDone;   // signalled when nextImageBusy drops to 0
    pthread_cond_t jpegWriterDone;  // signalled when jpegWriterBusy drops to 0
    int32_t srcImageWidth;
    int32_t srcImageHeight;
    int32_t directionState;  // -1 undecided, 0 positions do not grow, 1 positions grow
    int32_t projectionKind;  // a bexo::ProjectionKind
    int32_t viewFinderWidth;
    int32_t viewFinderHeight;
    float posScale;
    float fCameraFocalLength;
    float fCameraPixelSize;
    uint8_t resultReady;
    uint8_t* resultJpeg;
    uint32_t resultSize;
    uint8_t* regFrameBufA;
    uint8_t* regFrameBufB;
    uint8_t* rawFrameBuf;
    uint8_t* rawScratchBuf;
    int32_t savedKeyFrame;
    int32_t directionAngle;
    int32_t g_zslImageWidth;
    int32_t g_zslImageHeight;
    int32_t g_zslImageChannels;
    int32_t warpW;
    int32_t warpH;
    int32_t panoW;
    int32_t panoH;
    int32_t panoLeft;
    int32_t numSrcImages;
    int32_t lastPosX;
    int32_t lastPosY;
    float projectionScale;
    float pairHomography[bexo::kMaxKeyframes][9];
    bexo::CameraVector cameras;
    uint32_t pairMatchCount[bexo::kMaxKeyframes];
    int32_t pairMatches[bexo::kMaxKeyframes][2][bexo::kMaxPairMatches][2];
    RegThreadContext* regThread;
    kamoImageRegister* imageRegister;
    TaskPool* taskPool;

    // Guards resultReady, resultJpeg and resultSize: the copy-out runs on the
    // application's thread and may meet a result making on the worker.
    pthread_mutex_t resultMutex;
    // The first key frame's JPEG size (after halving); later ones must match.
    int32_t firstJpegWidth;
    int32_t firstJpegHeight;
    // The first key frame's own rotation; later ones are stored turned alike.
    int32_t firstKeyFrameRotation;
    // What the last end answered, while its result can still be fetched.
    int32_t lastEndStatus;
    // The upright key-frame size fixed by the second key frame.
    int32_t uprightWidth;
    int32_t uprightHeight;
    // Raw layout of the panorama's first raw key frame (width 0: none yet);
    // later raw key frames must match it.
    int32_t firstRawStrideY;
    int32_t firstRawStrideUV;
    int32_t firstRawChromaPadding;
    int32_t firstRawWidth;
    int32_t firstRawHeight;
    int32_t firstRawRotation;
    bool mutexesMade;
    // True once the constructor made everything it owns.
    bool constructed;
};

#endif
