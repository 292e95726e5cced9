/*
 * Turns registered key frames into the panorama's pixel geometry. Bundle adjustment fills the
 * state's boxes and receives the address of the image count, which is read only afterwards;
 * originAndHeight then fixes the left origin and the height, and computePanoramaStripLayout
 * measures each column offset from that origin. The three steps therefore have to run in this
 * order, and a lone image bypasses the last two.
 */
#include "camera/stitching_init.h"

#include <cmath>

#include "camera/bounding_boxes.h"
#include "common/saturate.h"
#include "platform/android_log.h"
#include "registration/image_register.h"

#define INIT_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "Panorama", __VA_ARGS__)

int computePanoramaStripLayout(PanoStitchingState* state, int* warpW, int* warpH, int imageCount,
                               int* offsets, int panoLeft, const PanoBoundingBox* boxes) {
    // The warp size comes from box 0 alone and counts both edge columns, hence the + 1: edges 10
    // and 1009 give 1000, which the mask below cuts to 992.
    const PanoBoundingBox& b0 = boxes[0];
    *warpW = bexo::saturateCast<int32_t>(b0.uRight) + 1 - bexo::saturateCast<int32_t>(b0.uLeft);
    *warpH = bexo::saturateCast<int32_t>(b0.vBottom) + 1 - bexo::saturateCast<int32_t>(b0.vTop);
    if (imageCount >= 1) {
        const int32_t turn = bexo::layoutTurn(state->projectionScale);
        for (int i = 0; i < imageCount; ++i) {
            int32_t o = bexo::saturateCast<int32_t>(boxes[i].uLeft) - panoLeft;
            // Offsets must not decrease from image to image. With a turn of 1000, an origin of 300
            // and a left edge of 100, o is -200 and becomes 800; after a previous offset of 900 it
            // becomes 1800.
            if (o < 0) o += turn;
            // A sweep may go round more than once: as many turns as it takes.
            while (i >= 1 && o < offsets[i - 1]) o += turn;
            offsets[i] = o;
        }
    }
    *warpW &= ~15;
    *warpH &= ~15;
    return 0;
}

namespace bexo {

void originAndHeight(const PanoBoundingBox* boxes, int imageCount, int* panoLeft, int* panoH) {
    // boxes needs imageCount + 1 entries, since the one after the images is read here.
    const PanoBoundingBox& u = boxes[imageCount];
    *panoLeft = saturateCast<int32_t>(std::ceil(boxes[0].uLeft));
    *panoH = (saturateCast<int32_t>(std::floor(u.vBottom)) -
              saturateCast<int32_t>(std::ceil(u.vTop)) + 1) & ~15;
}

}  // namespace bexo

int kamoPanoramaStitchingInit(PanoStitchingState* state, kamoImageRegister* reg, int* imageCount,
                              int* panoLeft, int* panoH, int* warpW, int* warpH) {
    int r = reg->ovkRegistrationBundleAdjustment(imageCount, &state->boundingBoxes[0].vTop);
    if (r != 0) {
        INIT_LOG("Error in bundle adjustment of image registration.\n");
        return r;
    }
    const int n = *imageCount;
    if (n < 1) {
        *imageCount = 1;
        INIT_LOG("Number of images less than 1 in kamoPanoramaStitchingInit\n");
        return 0;
    }
    if (n == 1) {
        // No box was computed for this panorama: the composition makes it
        // from the single stored key frame, so report its own size.
        *panoLeft = 0;
        *panoH = reg->srcH & ~15;
        *warpW = reg->srcW & ~15;
        *warpH = reg->srcH & ~15;
        state->panoImageOffsets[0] = 0;
        return 0;
    }
    bexo::originAndHeight(state->boundingBoxes, n, panoLeft, panoH);
    return computePanoramaStripLayout(state, warpW, warpH, n, state->panoImageOffsets, *panoLeft,
                                      state->boundingBoxes);
}
