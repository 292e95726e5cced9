// Viewfinder tracker: one process-wide capture state that turns each
// viewfinder frame into a small grey tracking image, follows its content with
// the BlurD tracker and answers key-frame hint, offset, speed and direction.
#ifndef BEXO_TRACKING_VIEWFINDER_TRACKER_H
#define BEXO_TRACKING_VIEWFINDER_TRACKER_H

#include <stdint.h>

#include "tracking/blurd_tracker.h"

namespace bexo {

struct Vec2i {
    int32_t x, y;
};
struct Vec2f {
    float x, y;
};

}  // namespace bexo

struct PanoramaCaptureState {
    BlurDTrack* track;
    uint8_t* trackImage;     // alignedTrackBufSz.x x .y luma, rows packed
    uint8_t* rotateScratch;  // the same size, for frames turned by 90 or 270
    bexo::Vec2i previewImgSz;
    int32_t strideY;         // every frame's luma is read at this stride
    bexo::Vec2i alignedTrackBufSz;
    int32_t trackImageSize;
    bexo::Vec2f scale;       // viewfinder pixels per tracking pixel
    bexo::Vec2i lastKeyOffset;
    bexo::Vec2i prevKeyOffset;
    int32_t trackDirection;  // -1 undecided, 0 -x, 1 +x, 2 -y, 3 +y
    uint8_t needsReference;
    uint8_t active;
    uint8_t initialised;
    uint32_t speedStarted;
    bexo::Vec2i prevOffset;
    bexo::Vec2i dirThreshold;
    bexo::Vec2i keyThreshold;
};

// The process-wide state; only the handle layer drives it.
extern PanoramaCaptureState state;

int32_t BEXO_panorama_capture_init(int32_t srcWidth, int32_t srcHeight, int32_t srcStrideY,
                                   int32_t srcStrideUV, int32_t unused);
void BEXO_panorama_capture_start();
void BEXO_panorama_capture_stop();
int32_t BEXO_panorama_capture_update(const uint8_t* src, int32_t firstFrame, void* reserved,
                                     int32_t rotation, int32_t* done, int32_t* isKeyFrame,
                                     int32_t* pX, int32_t* pY, int32_t* pSpeed,
                                     int32_t* pDirection);
void BEXO_panorama_capture_release();

#endif
