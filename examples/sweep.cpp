#include "sweep.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "BEXOPanorama.h"
#include "jpeg_files.h"
#include "panorama_session.h"

namespace bexo_example {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// A vertical sweep, centred on the horizon, reaches this far up and down
// (radians); the scene is laid out for the sweep's length and a margin.
constexpr double kVerticalReach = 1.5;
constexpr double kSweepMargin = 1.08;
// The most a sweep's scene enlarges its photograph (key-frame pixels per
// photograph pixel) before a longer sweep repeats it instead.
constexpr double kMaxPhotoEnlargement = 2.0;

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Deterministic steps of 6 to 14 viewfinder pixels, like an unsteady hand.
double stepPixels(uint32_t i) {
    return 6.0 + 8.0 * (hashNoise(77, i) % 1000) / 999.0;
}

// The viewfinder: the 1920x1080 crop of the sensor, 65 degrees across its
// long side, delivered as landscape buffers whatever the phone's rotation.
constexpr int kSensorWidth = 1920, kSensorHeight = 1080;
// The default still of the 4:3 sensor.
constexpr int kKeySensorWidth = 2000, kKeySensorHeight = 1500;
constexpr double kHalfFieldTan = 0.63707026080749189;  // tan(32.5 degrees)
const double kViewfinderFocal = 0.5 * kSensorWidth / kHalfFieldTan;

// Focal of a frame whose long side spans the sensor's 65 degrees.
double longSideFocal(int width, int height) {
    return 0.5 * std::max(width, height) / kHalfFieldTan;
}

// The sizes a sweep works with, upright as the user sees them.
struct SweepGeometry {
    bool side = false;            // held portrait: frames turned by 90 or 270 degrees
    int viewW = 0, viewH = 0;     // upright viewfinder
    int keyW = 0, keyH = 0;       // upright key frame
    double keyFocal = 0;
    double spacing = 0;           // tracker's key-frame spacing, upright viewfinder pixels
    double keyAlongFov = 0, keyAcrossFov = 0;  // radians, along and across the panning axis
};

SweepGeometry sweepGeometry(const SweepOptions& o) {
    SweepGeometry g;
    g.side = o.rotation == 90 || o.rotation == 270;
    g.viewW = g.side ? kSensorHeight : kSensorWidth;
    g.viewH = g.side ? kSensorWidth : kSensorHeight;
    g.keyW = g.side ? o.keyHeight : o.keyWidth;
    g.keyH = g.side ? o.keyWidth : o.keyHeight;
    g.keyFocal = longSideFocal(o.keyWidth, o.keyHeight);
    // The tracker asks for a key frame each time the content has moved by
    // half of its tracking image, which is the viewfinder halved four times.
    g.spacing = 0.5 * (o.vertical ? g.viewH : g.viewW);
    const double along = o.vertical ? g.keyH : g.keyW, across = o.vertical ? g.keyW : g.keyH;
    g.keyAlongFov = 2.0 * std::atan(0.5 * along / g.keyFocal);
    g.keyAcrossFov = 2.0 * std::atan(0.5 * across / g.keyFocal);
    return g;
}

int projectionKind(Projection p) {
    return p == Projection::Cylindrical ? 1 : 2;
}

bool track(PanoramaSession& s, Nv21& frame, int rotation, BEXO::TrackingOutput* out, std::string* error) {
    return s.track(frame.data.data(), frame.width, frame.height, frame.stride, rotation, out, error);
}

// One key frame, raw or as its JPEG file.
bool addKeyFrame(PanoramaSession& s, Nv21* frame, const std::vector<uint8_t>* jpeg, int rotation, int X, int Y,
                 int direction, bool last, std::string* error) {
    if (jpeg) return s.addJpegKeyFrame(*jpeg, rotation, X, Y, direction, last, error);
    return s.addRawKeyFrame(frame->data.data(), frame->width, frame->height, frame->stride, rotation, X, Y,
                            direction, last, error);
}

}  // namespace

int keyFramesInTurn(const SweepOptions& o) {
    SweepOptions h = o;
    h.vertical = false;
    const SweepGeometry g = sweepGeometry(h);
    const double step = std::max(1, o.captureEvery) * g.spacing / kViewfinderFocal;
    return 1 + static_cast<int>((kTwoPi - g.keyAlongFov) / step);
}

int keyFramesInVerticalSweep(const SweepOptions& o) {
    SweepOptions v = o;
    v.vertical = true;
    const SweepGeometry g = sweepGeometry(v);
    const double step = std::max(1, o.captureEvery) * g.spacing / kViewfinderFocal;
    // The sweep is centred on the horizon and must stop short of the zenith.
    return 1 + static_cast<int>(std::floor((2.0 * kVerticalReach - g.keyAlongFov) / (kSweepMargin * step)));
}

bool runSweep(const SweepOptions& o, SweepReport* r, std::string* error, FILE* progress) {
    if (o.rotation != 0 && o.rotation != 90 && o.rotation != 180 && o.rotation != 270) {
        *error = "rotation must be 0, 90, 180 or 270";
        return false;
    }
    if (o.keyWidth < o.keyHeight || o.keyHeight < 64 || o.keyWidth > 4000 || (o.keyWidth | o.keyHeight) & 1) {
        *error = "key frames must be landscape sensor frames of even sizes, 64 to 4000 pixels";
        return false;
    }
    const int turn = keyFramesInTurn(o);
    if (o.keyFrames < 2 || o.keyFrames > std::max(2, turn)) {
        *error = "the number of key frames must be 2 to " + std::to_string(turn) + " (a full turn)";
        return false;
    }
    if (o.captureEvery < 1) {
        *error = "key frames are captured at every n-th request, n at least 1";
        return false;
    }
    if (!loadJpegPicture(o.photo, &r->picture, error)) return false;
    const SweepGeometry g = sweepGeometry(o);
    r->keyFocal = g.keyFocal;
    r->keyWidth = g.keyW;
    r->keyHeight = g.keyH;

    // Scale the photograph so that the whole sweep stays on it, as it is:
    // a mirrored copy looks like a stitching fault. Only a horizontal sweep
    // too long for the photograph enlarged kMaxPhotoEnlargement times
    // repeats it, mirrored, at the scale that fills the key frames across.
    const double step = o.captureEvery * g.spacing / kViewfinderFocal;
    const double sweep = step * (o.keyFrames - 1) * kSweepMargin;
    const double alongPic = o.vertical ? r->picture.height : r->picture.width;
    const double acrossPic = o.vertical ? r->picture.width : r->picture.height;
    r->scene.picture = &r->picture;
    const double acrossScale = acrossPic / g.keyAcrossFov, alongScale = alongPic / (sweep + g.keyAlongFov);
    const double wholeScale = 0.98 * std::min(alongScale, acrossScale);
    r->scene.mirrorRepeat = !o.vertical && wholeScale * kMaxPhotoEnlargement < g.keyFocal;
    r->scene.pixelsPerRadian = r->scene.mirrorRepeat ? 0.98 * acrossScale : wholeScale;
    if (r->scene.mirrorRepeat && 0.5 * (sweep + g.keyAlongFov) > 0.5 * kTwoPi - 0.2) {
        // A sweep that reaches behind the start sees whole mirrored periods
        // around the circle: the scene has no edge where the longitude wraps.
        const double period = 2.0 * (r->picture.width - 1);
        const double periods = std::floor(kTwoPi * r->scene.pixelsPerRadian / period);
        if (periods >= 1) r->scene.pixelsPerRadian = periods * period / kTwoPi;
    }
    if (o.vertical && 0.5 * (sweep + g.keyAlongFov) > kVerticalReach) {
        *error = "too many key frames for a vertical sweep";
        return false;
    }

    PanoramaSession s;
    if (!s.open(g.viewW, g.viewH, kSensorWidth, projectionKind(o.projection), error)) return false;
    const double sense = o.reverse ? -1.0 : 1.0;
    const double start = -sense * 0.5 * sweep;
    double angle = start;
    int lastDirection = -1, lastX = 0, lastY = 0;
    const int maxFrames = 8000;
    for (int i = 0; r->keyFramesCaptured < o.keyFrames; ++i) {
        if (i == maxFrames || std::fabs(angle - start) > 1.3 * sweep + 0.2) {
            *error = "the tracker asked for only " + std::to_string(r->keyRequests) + " key frames";
            return false;
        }
        Pose pose;
        (o.vertical ? pose.pitch : pose.yaw) = angle;
        Clock::time_point t0 = Clock::now();
        Nv21 frame = renderFrame(r->scene, kSensorWidth, kSensorHeight, o.rotation, kViewfinderFocal, pose, true,
                                 1000 + i, 0);
        r->renderSeconds += secondsSince(t0);
        t0 = Clock::now();
        BEXO::TrackingOutput out{};
        if (!track(s, frame, o.rotation, &out, error)) return false;
        r->trackSeconds += secondsSince(t0);
        ++r->framesTracked;
        lastDirection = out.direction;
        lastX = out.X;
        lastY = out.Y;
        if (out.isKeyFrame && r->keyRequests++ % o.captureEvery == 0) {
            t0 = Clock::now();
            Nv21 key = renderFrame(r->scene, o.keyWidth, o.keyHeight, o.rotation, g.keyFocal, pose, false,
                                   7 + r->keyFramesCaptured, 0);
            std::vector<uint8_t> jpeg;
            if (o.jpegKeyFrames) jpeg = encodeNv21Jpeg(key, 95);
            r->renderSeconds += secondsSince(t0);
            t0 = Clock::now();
            if (!addKeyFrame(s, &key, o.jpegKeyFrames ? &jpeg : nullptr, o.rotation, out.X, out.Y, out.direction,
                             false, error))
                return false;
            r->stitchSeconds += secondsSince(t0);
            r->keyPoses.push_back(pose);
            r->keyIndices.push_back(i);
            ++r->keyFramesCaptured;
            if (progress && !o.quiet)
                std::fprintf(progress, "  key frame %d at frame %d: X %d, Y %d, direction %d\n",
                             r->keyFramesCaptured, i, out.X, out.Y, out.direction);
        }
        if (progress && !o.quiet && r->framesTracked % 100 == 0)
            std::fprintf(progress, "  %d frames tracked\n", r->framesTracked);
        angle += sense * stepPixels(i) / kViewfinderFocal;
    }
    if (progress && !o.quiet)
        std::fprintf(progress, "tracked %d frames, captured %d key frames; making the panorama\n",
                     r->framesTracked, r->keyFramesCaptured);
    Clock::time_point t0 = Clock::now();
    if (!s.finish(lastX, lastY, lastDirection, &r->panorama, &r->cut, error)) return false;
    r->finishSeconds = secondsSince(t0);
    return s.release(error);
}

bool stitchKeyFrames(const std::vector<Nv21>& frames, const std::vector<std::vector<uint8_t>>* jpegs,
                     const std::vector<int>& X, Projection projection, std::vector<uint8_t>* panorama,
                     double* finishSeconds, std::string* error, double pauseSeconds, int rotation) {
    PanoramaSession s;
    const bool side = rotation == 90 || rotation == 270;
    if (!s.open(side ? kSensorHeight : kSensorWidth, side ? kSensorWidth : kSensorHeight, kSensorWidth,
                projectionKind(projection),
                error))
        return false;
    Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
        Nv21 frame = jpegs ? Nv21() : frames[i];  // the frame's bytes are not const in the public record
        if (i > 0 && pauseSeconds > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(pauseSeconds));
        if (i + 1 == frames.size()) t0 = Clock::now();
        if (!addKeyFrame(s, &frame, jpegs ? &(*jpegs)[i] : nullptr, rotation, X[i], 0, i == 0 ? -1 : 0,
                         i + 1 == frames.size(), error))
            return false;
    }
    const bool ok = s.fetch(panorama, error);
    if (finishSeconds) *finishSeconds = secondsSince(t0);
    return ok && s.release(error);
}

bool stitchRenderedKeyFrames(const Scene& scene, Projection projection, const std::vector<double>& yaws,
                             double keyFocal, bool jpeg, std::vector<uint8_t>* panorama, std::string* error) {
    std::vector<Nv21> frames;
    std::vector<std::vector<uint8_t>> jpegs;
    std::vector<int> X;
    for (double yaw : yaws) {
        Pose pose;
        pose.yaw = yaw;
        frames.push_back(renderFrame(scene, kKeySensorWidth, kKeySensorHeight, 0, keyFocal, pose, false, 0, 0));
        if (jpeg) jpegs.push_back(encodeNv21Jpeg(frames.back(), 95));
        // The tracker's X: content displacement in viewfinder pixels.
        X.push_back(static_cast<int>(std::lround(-(yaw - yaws[0]) * keyFocal * kSensorWidth / kKeySensorWidth)));
    }
    return stitchKeyFrames(frames, jpeg ? &jpegs : nullptr, X, projection, panorama, nullptr, error);
}

bool runFrames(const std::vector<std::string>& files, Projection projection, SweepReport* r, std::string* error,
               FILE* progress, int rotation) {
    if (files.size() < 2) {
        *error = "need at least two viewfinder frames";
        return false;
    }
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
        *error = "rotation must be 0, 90, 180 or 270";
        return false;
    }
    const bool side = rotation == 90 || rotation == 270;
    PanoramaSession s;
    int lastDirection = -1, lastX = 0, lastY = 0;
    int storedWidth = 0, storedHeight = 0;  // as the files hold them, before the rotation
    bool opened = false;
    for (size_t i = 0; i < files.size(); ++i) {
        Clock::time_point t0 = Clock::now();
        std::vector<uint8_t> bytes;
        Picture pic;
        if (!loadJpegFile(files[i], &bytes, error) || !decodeJpeg(bytes.data(), bytes.size(), &pic, error)) {
            *error = files[i] + ": " + *error;
            return false;
        }
        Nv21 frame = pictureToNv21(pic);
        r->renderSeconds += secondsSince(t0);
        if (!opened) {
            // The tracker and the stitcher are configured with the upright view.
            r->keyWidth = side ? frame.height : frame.width;
            r->keyHeight = side ? frame.width : frame.height;
            if (!s.open(r->keyWidth, r->keyHeight, frame.stride, projectionKind(projection), error)) return false;
            storedWidth = frame.width;
            storedHeight = frame.height;
            opened = true;
        } else if (frame.width != storedWidth || frame.height != storedHeight) {
            *error = files[i] + ": all frames must have the size of the first";
            return false;
        }
        t0 = Clock::now();
        BEXO::TrackingOutput out{};
        if (!track(s, frame, rotation, &out, error)) return false;
        r->trackSeconds += secondsSince(t0);
        ++r->framesTracked;
        lastDirection = out.direction;
        lastX = out.X;
        lastY = out.Y;
        if (out.isKeyFrame) {
            ++r->keyRequests;
            r->keyIndices.push_back(static_cast<int>(i));
            t0 = Clock::now();
            if (!s.addJpegKeyFrame(bytes, rotation, out.X, out.Y, out.direction, false, error)) return false;
            r->stitchSeconds += secondsSince(t0);
            ++r->keyFramesCaptured;
            if (progress)
                std::fprintf(progress, "  key frame %d: %s, X %d, Y %d, direction %d\n", r->keyFramesCaptured,
                             files[i].c_str(), out.X, out.Y, out.direction);
        }
    }
    if (progress)
        std::fprintf(progress, "tracked %d frames, captured %d key frames; making the panorama\n",
                     r->framesTracked, r->keyFramesCaptured);
    Clock::time_point t0 = Clock::now();
    if (!s.finish(lastX, lastY, lastDirection, &r->panorama, &r->cut, error)) return false;
    r->finishSeconds = secondsSince(t0);
    return s.release(error);
}

}  // namespace bexo_example
