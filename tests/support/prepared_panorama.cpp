/*
 * Sets up a stitching state as if key frames had already been fed and aligned, so that composition
 * can be tested alone with exactly known geometry. The constructor renders frames of a photograph
 * from chosen yaws, writes the matching cameras, boxes and offsets into the state and stores the
 * JPEGs. compose, composeRaw and composeOnPool then run the compositor, differing in who handles
 * the task pool and the output buffer. truthLuma computes what a panorama pixel should show, and
 * outputPsnr compares a decoded result with it.
 */
#include "support/prepared_panorama.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "camera/camera_params.h"
#include "camera/keyframe_bundle.h"
#include "compositing/composition.h"
#include "engine/handle_layer.h"
#include "common/jpeg_codec.h"
#include "common/keyframe_store.h"
#include "common/stitching_state.h"
#include "common/task_pool.h"
#include "platform/memory.h"
#include "support/bilinear.h"
#include "support/test_jpeg.h"

namespace {

const double kPi = 3.14159265358979323846;

}  // namespace

// Copies the encoder's buffer into a vector and releases it with bexo::heapFree; an empty vector
// means that encoding failed.
std::vector<uint8_t> encodeKeyFrameJpeg(const Nv21Image& img, int quality) {
    std::vector<uint8_t> scratch(size_t(img.width) * img.height);
    uint64_t size = 0;
    uint8_t* out = encodeNV21ToJpeg(img.width, img.height, img.strideY, img.strideUV, img.y(),
                                    scratch.data(), img.chromaPadding, quality, &size);
    std::vector<uint8_t> v;
    if (out) v.assign(out, out + size);
    bexo::heapFree(out);
    return v;
}

PreparedLayout preparedLayout(int warpW, int warpH, int frameW, int frameH, double focal,
                              std::vector<int> offsets) {
    PreparedLayout l;
    l.warpW = warpW;
    l.warpH = warpH;
    l.frameW = frameW;
    l.frameH = frameH;
    l.focal = focal;
    l.offsets = std::move(offsets);
    return l;
}

PreparedPanorama::PreparedPanorama(const PreparedLayout& l) : layout(l) {
    photo = &testPhoto("picos_de_europa.jpg");
    state = bexoPanoStitchingInit(1920, 1080, l.projectionKind, 0.0f, 0.0f);
    // A failed init leaves state null and jpegs empty, so a test has to check state before
    // composing.
    if (!state) return;
    const int n = int(l.offsets.size());
    const double f = l.focal;
    uLeft0 = -l.warpW / 2;
    // The horizon runs through the middle of the warped height.
    vTop = l.projectionKind == 1 ? -l.warpH / 2 : int(std::lround(f * kPi / 2)) - l.warpH / 2;
    state->projectionKind = l.projectionKind;
    state->projectionScale = float(f);
    state->g_zslImageWidth = state->uprightWidth = l.frameW;
    state->g_zslImageHeight = state->uprightHeight = l.frameH;
    state->g_zslImageChannels = 3;
    state->keyFrameRotation = 0;
    state->warpW = l.warpW;
    state->warpH = l.warpH;
    state->panoH = l.warpH;
    state->numSrcImages = n;
    state->goodKeyFrameNo = n;
    EXPECT_TRUE(bexo::cameraVectorResize(&state->cameras, n));
    RotatingScene scene;
    scene.surface = SceneSurface::Equirectangular;
    FrameLayout frame;
    frame.width = l.frameW;
    frame.height = l.frameH;
    PinholeCamera cam;
    cam.focal = f;
    // The renderer and the stored camera below must share this principal point, or the frames
    // would sit off their computed place.
    cam.cx = l.frameW / 2.0;
    cam.cy = l.frameH / 2.0;
    for (int k = 0; k < n; ++k) {
        state->panoImageOffsets[k] = l.offsets[k];
        PanoBoundingBox& b = state->boundingBoxes[k];
        // Box edges are inclusive, hence the -1: a warp 600 wide at offset 300 spans u from 0 to
        // 599.
        b.uLeft = float(uLeft0 + l.offsets[k]);
        b.uRight = b.uLeft + l.warpW - 1;
        b.vTop = float(vTop);
        b.vBottom = float(vTop + l.warpH - 1);
        CameraPose pose;
        // uLeft0 and half the width cancel, also for odd widths, so the yaw is offset / f: 300
        // pixels at f = 1000 is 0.3 rad. Each frame thus looks at the middle of its own box.
        pose.yaw = (uLeft0 + l.offsets[k] + l.warpW / 2) / f;
        FrameEffects fx;
        // The exposure list may be shorter than the offsets; frames past its end keep the default
        // gain.
        if (k < int(l.exposure.size())) fx.exposureGain = l.exposure[k];
        jpegs.push_back(encodeKeyFrameJpeg(renderRotating(*photo, scene, frame, cam, pose, fx)));
        // A failed resize is only recorded by the EXPECT above and does not stop the constructor,
        // so this keeps the writes inside the array.
        if (k < state->cameras.size) {
            PanoCameraParams& c = state->cameras.data[k];
            c.focal = float(f);
            c.aspect = 1.0f;
            c.ppx = float(cam.cx);
            c.ppy = float(cam.cy);
            double R[9];
            poseMatrix(pose, R);
            // Camera ray to panorama space: the transpose of world-to-camera.
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) c.R.data[3 * i + j] = float(R[3 * j + i]);
        }
    }
    store();
}

PreparedPanorama::~PreparedPanorama() {
    if (state) bexoPanoStitchingRelease(state);
}

// Puts the JPEGs into the state under their index and fills in the colour statistics that feeding
// would have measured.
void PreparedPanorama::store() {
    const int n = int(jpegs.size());
    for (int k = 0; k < n; ++k)
        EXPECT_TRUE(storeKeyFrameforStitching(state, k, jpegs[k].data(),
                                              uint32_t(jpegs[k].size()), 0, 0));
    // Equal statistics both ways over each pair, scaled by the exposures.
    for (int k = 0; k + 1 < n; ++k)
        for (int c = 0; c < 3; ++c) {
            // Only channel 0 carries the exposure; the other two get equal means. With gains 1.0
            // and 1.2 the pair stores log 0.30 = -1.204 and log 0.36 = -1.022, and the difference
            // 0.182 is log 1.2.
            const double ga = k < int(layout.exposure.size()) && c == 0 ? layout.exposure[k] : 1.0;
            const double gb =
                k + 1 < int(layout.exposure.size()) && c == 0 ? layout.exposure[k + 1] : 1.0;
            state->overlapLogMeanFwd[k][k + 1][c] = float(std::log(0.3 * ga));
            state->overlapLogMeanBwd[k + 1][k][c] = float(std::log(0.3 * gb));
        }
    state->colorStatsReversed = 0;
}

// Expects the state's task pool to be running already, which composeRaw takes care of. The caller
// owns the returned buffer.
uint8_t* PreparedPanorama::composeOnPool(uint32_t* size) {
    int32_t n = int32_t(jpegs.size());
    return kamoPanoramaStitchingCompose(state, &n, layout.frameW, layout.frameH, 3, layout.warpW,
                                        layout.warpH, layout.warpH, size, layout.projectionKind);
}

uint8_t* PreparedPanorama::composeRaw(uint32_t* size) {
    taskPoolCreate(state->taskPool, 4);
    uint8_t* out = composeOnPool(size);
    // The pool is stopped whether or not composition gave a result, so each composeRaw call starts
    // its own.
    bexo::taskPoolStopAll(state->taskPool);
    return out;
}

// Takes over the raw buffer's release; a null result becomes an empty vector.
std::vector<uint8_t> PreparedPanorama::compose() {
    uint32_t size = 0;
    uint8_t* out = composeRaw(&size);
    std::vector<uint8_t> v;
    if (out) v.assign(out, out + size);
    bexo::heapFree(out);
    return v;
}

// Undoes the projection: panorama column and row go back to u and v in radians, then to a world
// direction with y down.
double PreparedPanorama::truthLuma(double c, double r) const {
    const double u = (uLeft0 + c) / layout.focal, v = (vTop + r) / layout.focal;
    double d[3];
    if (layout.projectionKind == 1) {
        d[0] = std::sin(u);
        d[1] = v;
        d[2] = std::cos(u);
    } else {
        // With a = pi - v, the horizon v = pi / 2 gives y = 0 and smaller v gives negative y,
        // which is up.
        const double a = kPi - v;
        d[0] = std::sin(a) * std::sin(u);
        d[1] = std::cos(a);
        d[2] = std::sin(a) * std::cos(u);
    }
    return photoLumaAlong(*photo, d);
}

// d need not have unit length, because atan2 uses only ratios; the cylinder's directions above
// rely on this. Straight ahead, (0, 0, 1), samples the photograph's centre.
double photoLumaAlong(const ScenePicture& photo, const double d[3]) {
    const double lon = std::atan2(d[0], d[2]), lat = std::atan2(d[1], std::hypot(d[0], d[2]));
    return bilinearSample(photo.y, photo.width, photo.height, (lon / (2 * kPi) + 0.5) * photo.width,
                       (lat / kPi + 0.5) * photo.height);
}

// On failure *out is left as it was.
bool decodeLuma(const uint8_t* jpeg, size_t size, DecodedLuma* out) {
    JpegSamples grey;
    if (!libjpegDecode(jpeg, size, JpegDecodeAs::Grey, true, &grey)) return false;
    out->width = grey.width;
    out->height = grey.height;
    out->y = std::move(grey.data);
    return true;
}

// The rows must lie within the output, as they are not clamped. margin leaves out that many pixels
// at both ends of each row, which are the panorama's top and bottom edges.
double outputPsnr(const PreparedPanorama& p, const DecodedLuma& out, int rowBegin, int rowEnd,
                  int margin) {
    double se = 0;
    int64_t n = 0;
    for (int t = rowBegin; t < rowEnd; ++t)
        for (int j = margin; j < out.width - margin; ++j) {
            // Output row t is panorama column t; pixel j is panorama row warpH-1-j.
            const double truth = p.truthLuma(t, out.width - 1 - j);
            const double d = out.y[size_t(t) * out.width + j] - truth;
            se += d * d;
            ++n;
        }
    // An empty region scores 0, so it fails a minimum instead of passing unnoticed. A perfect
    // match is reported as 99, and a mean squared error of 6.5 gives about 40 dB.
    if (!n) return 0;
    const double mse = se / n;
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}
