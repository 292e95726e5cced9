/*
 * Renders three views of a photograph and one flat grey frame, encodes them as JPEG key frames and
 * stitches them through the handle layer in two orders. The count of images kept is read from the
 * captured log and the finished panorama from the result call. The forward and the reverse
 * panorama are then decoded and compared pixel by pixel, so a camera paired with the wrong key
 * frame shows up as a difference in luma.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/handle_layer.h"
#include "common/jpeg_codec.h"
#include "engine/registration_thread.h"
#include "common/stitching_state.h"
#include "platform/memory.h"
#include "support/log_capture.h"
#include "support/nv21.h"
#include "support/prepared_panorama.h"
#include "support/scene_renderer.h"

namespace {

std::vector<uint8_t> encode(const Nv21Image& img) { return encodeKeyFrameJpeg(img); }

struct Shot {
    std::vector<uint8_t> jpeg;
    // Falls as the yaw grows, so a forward pan feeds decreasing values and a reverse pan
    // increasing ones.
    int32_t X;
};

// A flat shot ignores the yaw for its picture but still derives X from it. For yaw 0.15, tan gives
// 0.1511, times 560 times 3 is 253.9, so X is -254.
Shot shot(double yaw, bool flat) {
    RotatingScene scene;
    scene.surface = SceneSurface::FlatPlane;
    scene.surfaceFocal = 1400.0;
    FrameLayout layout;
    layout.width = 640;
    layout.height = 480;
    PinholeCamera cam;
    cam.focal = 560.0;
    CameraPose pose;
    pose.yaw = yaw;
    Nv21Image img = flat ? renderRotating(makeFlatPicture(800, 600, 90), scene, layout, cam, CameraPose())
                              : renderRotating(testPhoto("aitzgorri.jpg"), scene, layout, cam, pose);
    // Viewfinder 1920 wide: posScale 1/3.
    return {encode(img), -static_cast<int32_t>(std::lround(std::tan(yaw) * 560.0 * 3.0))};
}

// Feeds the shots in the given order and returns the panorama and the run.
std::vector<uint8_t> panorama(const std::vector<Shot>& shots, int32_t* kept) {
    PanoStitchingState* s = bexoPanoStitchingInit(1920, 1440, 1, 0.0f, 0.0f);
    // Has to exist before the first feed, because the kept count is taken only from a line logged
    // during the run.
    LogCapture log;
    for (size_t i = 0; i < shots.size(); ++i)
        bexoPanoStitchingFeedKeyframeJPEG(s, shots[i].jpeg.data(),
                                          static_cast<uint32_t>(shots[i].jpeg.size()), 0,
                                          i + 1 == shots.size() ? 2 : 0, shots[i].X, 0,
                                          i == 0 ? -1 : 0);
    *kept = 0;
    // The last matching line wins; without one the count stays 0.
    for (const LogLine& l : log.lines()) {
        int from = 0, to = 0;
        if (std::sscanf(l.text.c_str(),
                        "ovkRegistrationBundleAdjustment:402 image number is recalculated from %d to %d",
                        &from, &to) == 2)
            *kept = to;
    }
    uint32_t size = 0;
    std::vector<uint8_t> out;
    // The call with a null buffer only asks for the size; if it fails, the returned vector stays
    // empty.
    if (bexoPanoStitchingGetResult(s, nullptr, &size) == 0) {
        out.resize(size);
        bexoPanoStitchingGetResult(s, out.data(), &size);
    }
    bexoPanoStitchingRelease(s);
    return out;
}

// Unreadable headers or differing sizes give 1e9, which fails the caller's limit.
double meanAbsLumaDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int32_t wa, ha, ca, wb, hb, cb;
    if (readJpegHeader(a.data(), static_cast<uint32_t>(a.size()), &wa, &ha, &ca) != 0 ||
        readJpegHeader(b.data(), static_cast<uint32_t>(b.size()), &wb, &hb, &cb) != 0 || wa != wb ||
        ha != hb)
        return 1e9;
    std::vector<uint8_t> da(bexo::jpegNv21Bytes(wa, ha)), db(da.size());
    uint8_t* pa = da.data();
    uint8_t* pb = db.data();
    decodeJpegToNV21(a.data(), static_cast<uint32_t>(a.size()), &wa, &ha, &ca, &pa, da.size());
    decodeJpegToNV21(b.data(), static_cast<uint32_t>(b.size()), &wb, &hb, &cb, &pb, db.size());
    double sum = 0;
    // The first wa * ha bytes of NV21 are the luma plane, so chroma is left out. The bytes are
    // promoted to int before subtracting, so 10 - 20 is -10 and does not wrap.
    for (int64_t i = 0; i < static_cast<int64_t>(wa) * ha; ++i) sum += std::abs(da[i] - db[i]);
    return sum / (static_cast<double>(wa) * ha);
}

// Panning in reverse, the registration of the third key frame fed (a flat frame) fails:
// the panorama is the run fed before it, each key frame with its own camera,
// the mirror of the same run panned forward.
TEST(ReversePanning, RunBeforeAFailureKeepsItsOwnKeyFrames) {
    bexo::regThreadSetExitDelayForTesting(0);
    const Shot b = shot(-0.15, false), c = shot(0.0, false), d = shot(0.15, false);
    Shot blank = shot(0.0, true);
    // With c at 0 and b at 254 this is 127, so the reverse run feeds -254, 0, 127, 254.
    blank.X = (c.X + b.X) / 2;  // positions keep growing: the panning sense holds
    int32_t keptForward = 0, keptReverse = 0;
    std::vector<uint8_t> forward = panorama({c, d}, &keptForward);
    std::vector<uint8_t> reverse = panorama({d, c, blank, b}, &keptReverse);
    ASSERT_EQ(keptForward, 2);
    EXPECT_EQ(keptReverse, 2);
    ASSERT_FALSE(forward.empty());
    ASSERT_FALSE(reverse.empty());
    EXPECT_LT(meanAbsLumaDiff(forward, reverse), 4.0);
    bexo::regThreadSetExitDelayForTesting(1000000);
}

}  // namespace
