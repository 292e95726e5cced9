// C-style engine functions between the public objects and the engines.
#ifndef BEXO_ENGINE_HANDLE_LAYER_H
#define BEXO_ENGINE_HANDLE_LAYER_H

#include <stdint.h>

struct PanoStitchingState;

namespace bexo {

// Handle-layer statuses. 2, 6, 17, 18 and 32 are never produced by the
// engine; they keep their place and their public translation, so that the
// public objects still answer them if a handle layer ever does.
enum {
    kStatusOk = 0,
    kStatusSweepEnded = 1,       // the tracker ended the sweep by itself
    kStatusEngine2 = 2,          // never produced
    kStatusAgainstPanning = 3,
    kStatusNullHandle = 4,
    kStatusNotSupported = 5,     // a key frame of a size, layout, format or direction not used
    kStatusEngine6 = 6,          // never produced
    kStatusFailed = 8,           // a file that cannot be decoded; a panorama that cannot be made
    kStatusOutOfMemory = 16,
    kStatusOutOfMemory17 = 17,   // never produced; 17 and 18 would mean what 16 means
    kStatusOutOfMemory18 = 18,   // never produced
    kStatusNoResult = 19,
    kStatusNullSize = 20,
    kStatusBufferTooSmall = 21,  // the destination cannot hold the result
    kStatusClosed = 22,          // a key frame after a refusal that ended the panorama's intake
    kStatusCut = 23,             // a panorama made of fewer key frames than were stored
    kStatusEngine32 = 32         // never produced
};

}  // namespace bexo

struct PanoTrackingHandle {
    uint32_t started;        // 1 while a sweep runs
    uint32_t keyFrameCount;  // frames answered as key frames in this sweep (logged only)
};

PanoTrackingHandle* bexoPanoTrackingInit(int32_t srcWidth, int32_t srcHeight, int32_t srcStrideY,
                                         int32_t srcStrideUV, int32_t clrFormat, float cameraFOV);
int bexoPanoTracking(PanoTrackingHandle* handle, const uint8_t* src, int32_t rotation,
                     uint32_t flags, int32_t* isKeyFrame, int32_t* pX, int32_t* pY,
                     int32_t* pSpeed, int32_t* pDirection);
void bexoPanoTrackingRelease(PanoTrackingHandle* handle);

PanoStitchingState* bexoPanoStitchingInit(int32_t viewFinderWidth, int32_t viewFinderHeight,
                                          int32_t projectionKind, float fCameraFocalLength,
                                          float fCameraPixelSize);
int bexoPanoStitchingFeedKeyframeJPEG(PanoStitchingState* handle, const uint8_t* pData,
                                      uint32_t size, int32_t rotation, uint32_t flags, int32_t X,
                                      int32_t Y, int32_t direction);
int bexoPanoStitchingFeedKeyframeRaw(PanoStitchingState* handle, const uint8_t* pData,
                                     int32_t srcWidth, int32_t srcHeight, int32_t srcStrideY,
                                     int32_t srcStrideUV, int32_t chromaPadding,
                                     int32_t clrFormat, int32_t rotation, uint32_t flags,
                                     int32_t X, int32_t Y, int32_t direction);
int bexoPanoStitchingGetResult(PanoStitchingState* handle, void* pDst, uint32_t* pSize);
void bexoPanoStitchingRelease(PanoStitchingState* handle);

#endif
