/*
 * Drives the public stitching and tracking classes from start to end on rendered views of a photo.
 * renderKeyFrames makes JPEG key frames with their X offsets, and runPanorama feeds them in order
 * through a StitchingSession and fetches the result. renderSweep and runTrackingSweep do the same
 * for raw viewfinder frames. Statuses are collected in the outcome rather than checked here, so
 * the caller decides what counts as a failure.
 */
#include "support/panorama_run.h"

#include "support/prepared_panorama.h"

#include <cmath>

#include "common/jpeg_codec.h"
#include "platform/memory.h"
#include "support/scene_renderer.h"

namespace {

Nv21Image renderView(int w, int h, double yaw) {
    const ScenePicture& photo = testPhoto("picos_de_europa.jpg");
    RotatingScene scene;
    // Both focal lengths scale with the width, so the horizontal field of view is the same at
    // every picture size.
    scene.surfaceFocal = 2.2 * w;
    FrameLayout layout;
    layout.width = w;
    layout.height = h;
    PinholeCamera cam;
    cam.focal = 0.9 * w;
    CameraPose pose;
    pose.yaw = yaw;
    return renderRotating(photo, scene, layout, cam, pose);
}

}  // namespace

KeyFrameSet renderKeyFrames(int count, int width, int height, double stepRad) {
    KeyFrameSet set;
    set.width = width;
    set.height = height;
    // Centres the sweep on yaw 0: three frames with a step of 0.2 are rendered at -0.2, 0 and 0.2.
    const double start = -0.5 * stepRad * (count - 1);
    for (int i = 0; i < count; ++i) {
        Nv21Image img = renderView(width, height, start + stepRad * i);
        set.jpegs.push_back(encodeKeyFrameJpeg(img));
        // X is measured from the first frame, not from the centre. The factor 0.9 * width must
        // match the camera focal length in renderView. With width 1000 and a step of 0.1, the
        // second frame gets -lround(0.1003 * 900) = -90.
        set.X.push_back(-static_cast<int32_t>(std::lround(std::tan(stepRad * i) * 0.9 * width)));
    }
    return set;
}

StitchingSession::StitchingSession(int width, int height, uint32_t projectionKind) {
    context = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
    BEXO::StitchingConfiguration config{};
    config.sDim.width = static_cast<BEXO::uint32>(width);
    config.sDim.height = static_cast<BEXO::uint32>(height);
    config.projectionKind = projectionKind;
    stitching = BEXO::PanoramaStitching::newInstance(context, config, nullptr, nullptr);
}

StitchingSession::~StitchingSession() {
    // The stitching object was created from the context, so it is deleted first.
    BEXO::PanoramaStitching::deleteInstance(stitching);
    BEXO::Context::deleteInstance(context);
}

int StitchingSession::fetchResult(std::vector<uint8_t>* jpeg) {
    jpeg->clear();
    BEXO::uint32 size = 0;
    // The first call, with a null buffer, asks only for the size; the second fills the buffer. The
    // returned status is that of the size query, so a copy that fails shows as status 0 with an
    // empty vector.
    const int status = stitching->GetPanoramaResult(nullptr, &size);
    if (status != 0) return status;
    jpeg->resize(size);
    if (stitching->GetPanoramaResult(jpeg->data(), &size) != 0) jpeg->clear();
    return status;
}

PanoramaOutcome runPanorama(const KeyFrameSet& set, uint32_t projectionKind) {
    PanoramaOutcome o;
    StitchingSession session(set.width, set.height, projectionKind);
    BEXO::PanoramaStitching* st = session.stitching;
    o.created = st != nullptr;
    if (st) {
        const size_t n = set.jpegs.size();
        for (size_t i = 0; i < n; ++i) {
            // The descriptors live on this loop's stack and point into the set's bytes, so they
            // are valid for one pass only; the request is made with Run_Sync inside that pass.
            BEXO::KeyFrameJPEG jpeg{set.jpegs[i].data(), static_cast<BEXO::uint32>(set.jpegs[i].size())};
            BEXO::KeyFrame kf{};
            kf.type = 1;
            kf.u.pKeyFrameJPEG = &jpeg;
            BEXO::StitchingInput in{};
            in.pImage = &kf;
            in.X = set.X[i];
            // The last key frame also carries the end flag, so its status is both the end status
            // and the last feed status. With a single frame, the same request has the first
            // frame's direction and the end flag.
            in.flags = i + 1 == n ? 2 : 0;
            in.direction = i == 0 ? -1 : 0;
            const int s = st->Run_Sync(in);
            if (i + 1 == n) o.endStatus = s;
            o.feedStatus.push_back(s);
        }
        o.resultStatus = session.fetchResult(&o.jpeg);
    }
    return o;
}

std::vector<Nv21Image> renderSweep(int count, int width, int height, double stepRad) {
    std::vector<Nv21Image> frames;
    // Yaw starts at 0 and grows by the step, unlike the centred sweep of renderKeyFrames.
    for (int i = 0; i < count; ++i) frames.push_back(renderView(width, height, stepRad * i));
    return frames;
}

TrackingOutcome runTrackingSweep(const std::vector<Nv21Image>& frames) {
    TrackingOutcome o;
    if (frames.empty()) return o;
    BEXO::Context* ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
    BEXO::TrackingConfiguration config{};
    // The first frame's size and strides are used for the configuration and for every image below,
    // so all frames must share one geometry.
    config.sDim.width = static_cast<BEXO::uint32>(frames[0].width);
    config.sDim.height = static_cast<BEXO::uint32>(frames[0].height);
    config.sDim.planeStride[0] = static_cast<BEXO::uint32>(frames[0].strideY);
    config.sDim.planeStride[1] = static_cast<BEXO::uint32>(frames[0].strideUV);
    config.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
    config.cameraFOV = 60.0f;
    BEXO::PanoramaTracking* tr = BEXO::PanoramaTracking::newInstance(ctx, config, nullptr, nullptr);
    o.created = tr != nullptr;
    if (tr) {
        for (size_t i = 0; i < frames.size(); ++i) {
            BEXO::Image img{};
            img.pPtr = const_cast<uint8_t*>(frames[i].y());
            img.sDim = config.sDim;
            img.colorFormat = config.colorFormat;
            BEXO::TrackingInput in{};
            in.flags = i + 1 == frames.size() ? 2 : 0;
            BEXO::TrackingOutput out{};
            o.status.push_back(tr->Run_Sync(&img, in, &out));
            // The output is stored whatever the status was, which keeps index i of both lists on
            // frame i.
            o.output.push_back(out);
        }
    }
    BEXO::PanoramaTracking::deleteInstance(tr);
    BEXO::Context::deleteInstance(ctx);
    return o;
}

bool isPublicStatus(int status) {
    // The cast lets a negative status match constants with the top bit set: -1 is compared as
    // 4294967295.
    switch (static_cast<uint32_t>(status)) {
        case 0:
        case BEXO::BEXO_STATUS_GENERAL_FAILURE:
        case BEXO::BEXO_STATUS_OUT_OF_MEMORY:
        case BEXO::BEXO_STATUS_NULL_POINTER:
        case BEXO::BEXO_STATUS_NOT_SUPPORTED:
        case BEXO::BEXO_STATUS_NO_CALLBACK:
        case BEXO::BEXO_STATUS_ENGINE_32:
        case BEXO::BEXO_STATUS_QUEUE_FULL:
        case BEXO::BEXO_STATUS_ENGINE_1:
        case BEXO::BEXO_STATUS_ENGINE_2:
        case BEXO::BEXO_STATUS_AGAINST_PANNING:
        case BEXO::BEXO_STATUS_NO_RESULT:
        case BEXO::BEXO_STATUS_ENGINE_6: return true;
        default: return false;
    }
}

bool looksLikeJpeg(const std::vector<uint8_t>& v) {
    // Checks only the start marker FF D8 and the end marker FF D9; nothing between them is parsed.
    // The size test comes first so that the indexing stays in range.
    return v.size() >= 4 && v[0] == 0xFF && v[1] == 0xD8 && v[v.size() - 2] == 0xFF &&
           v.back() == 0xD9;
}
