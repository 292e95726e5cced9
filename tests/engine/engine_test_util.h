// Helpers of the engine suites: JPEG key frames and a stitching state made
// through the handle layer.
#ifndef BEXO_TESTS_ENGINE_TEST_UTIL_H
#define BEXO_TESTS_ENGINE_TEST_UTIL_H

#include <cstdint>
#include <vector>

#include "engine/handle_layer.h"
#include "common/jpeg_codec.h"
#include "engine/registration_thread.h"
#include "common/stitching_state.h"
#include "platform/memory.h"
#include "support/nv21.h"
#include "support/prepared_panorama.h"

inline std::vector<uint8_t> jpegOf(const Nv21Image& img, int quality = 90) {
    return encodeKeyFrameJpeg(img, quality);
}

inline std::vector<uint8_t> smoothJpeg(int w, int h) { return jpegOf(makeNaturalNv21(w, h)); }

inline void jpegSize(const std::vector<uint8_t>& j, int* w, int* h) {
    int32_t ww = 0, hh = 0, c = 0;
    readJpegHeader(j.data(), static_cast<uint32_t>(j.size()), &ww, &hh, &c);
    *w = ww;
    *h = hh;
}

// A stitching state for a 1920 x 1080 viewfinder; the registration thread
// leaves without its final sleep.
class StitchingStateFixture {
public:
    explicit StitchingStateFixture(int32_t projectionKind = 1) {
        bexo::regThreadSetExitDelayForTesting(0);
        state = bexoPanoStitchingInit(1920, 1080, projectionKind, 0.0f, 0.0f);
    }
    ~StitchingStateFixture() {
        bexoPanoStitchingRelease(state);
        bexo::regThreadSetExitDelayForTesting(1000000);
    }
    int feed(const std::vector<uint8_t>& jpeg, int32_t X, int32_t Y, int32_t direction,
             uint32_t flags = 0, int32_t rotation = 0) {
        return bexoPanoStitchingFeedKeyframeJPEG(state, jpeg.empty() ? nullptr : jpeg.data(),
                                                 static_cast<uint32_t>(jpeg.size()), rotation,
                                                 flags, X, Y, direction);
    }
    PanoStitchingState* state;
};

#endif
