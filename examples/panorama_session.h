// One panorama made with the library's public objects, as a camera app
// drives them. Copy this file into your app: it needs BEXOPanorama.h only.
//
//   PanoramaSession s;
//   s.open(viewWidth, viewHeight, viewStride, 1 /* cylindrical */, &error);
//   for each viewfinder frame (the preview callback's NV21 buffer):
//       s.track(frame, width, height, stride, rotation, &out, &error);
//       if (out.isKeyFrame)  // take a still now, from where the camera points
//           s.addRawKeyFrame(still, w, h, stride, rotation, out.X, out.Y, out.direction,
//                            false, &error);
//   s.finish(last.X, last.Y, last.direction, &jpeg, &cut, &error);  // last tracked output
//   s.release(&error);  // or let the destructor do it
//
// The tracker asks for a key frame each time the view has moved by half of
// the viewfinder along the panning direction. Every call here runs
// synchronously on the caller's thread; in an app, keep it off the UI
// thread. Each returns false with a readable message when the library
// answers anything but 0; the sweeps of this example then give up, an app
// may also go on (a refused key frame is simply not stored).
#ifndef BEXO_EXAMPLES_PANORAMA_SESSION_H
#define BEXO_EXAMPLES_PANORAMA_SESSION_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "BEXOPanorama.h"

namespace bexo_example {

inline std::string statusText(int status) {
    char b[64];
    std::snprintf(b, sizeof b, "status 0x%08X", static_cast<unsigned>(status));
    return b;
}

// The context, tracking and stitching objects of one panorama.
class PanoramaSession {
public:
    PanoramaSession() = default;
    PanoramaSession(const PanoramaSession&) = delete;
    PanoramaSession& operator=(const PanoramaSession&) = delete;
    ~PanoramaSession() { release(nullptr); }

    // Releases the objects, the context last: both objects use it.
    bool release(std::string* error) {
        const int st[3] = {BEXO::PanoramaTracking::deleteInstance(tracking_),
                           BEXO::PanoramaStitching::deleteInstance(stitching_),
                           BEXO::Context::deleteInstance(context_)};
        tracking_ = nullptr;
        stitching_ = nullptr;
        context_ = nullptr;
        for (int s : st)
            if (s != 0) {
                if (error) *error = "releasing the panorama objects failed: " + statusText(s);
                return false;
            }
        return true;
    }

    // Viewfinder frames of viewW x viewH as the user sees them (upright),
    // NV21 rows `viewStride` bytes apart. projectionKind: 1 cylindrical,
    // 2 spherical.
    bool open(int viewW, int viewH, int viewStride, int projectionKind, std::string* error) {
        context_ = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
        if (!context_) {
            *error = "cannot create the context";
            return false;
        }
        BEXO::TrackingConfiguration tc{};
        tc.sDim.width = viewW;
        tc.sDim.height = viewH;
        tc.sDim.planeStride[0] = tc.sDim.planeStride[1] = viewStride;
        tc.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
        tc.cameraFOV = 65.0f;  // degrees across the camera's long side
        tracking_ = BEXO::PanoramaTracking::newInstance(context_, tc, nullptr, nullptr);
        if (!tracking_) {
            *error = "cannot create the tracking object";
            return false;
        }
        BEXO::StitchingConfiguration sc{};
        sc.sDim.width = viewW;
        sc.sDim.height = viewH;
        sc.projectionKind = projectionKind;
        stitching_ = BEXO::PanoramaStitching::newInstance(context_, sc, nullptr, nullptr);
        if (!stitching_) {
            *error = "cannot create the stitching object";
            return false;
        }
        return true;
    }

    // Tracks one viewfinder frame, as the sensor delivers it; `rotation`
    // (0, 90, 180, 270) turns it clockwise upright. `out` says where the view
    // is (X, Y, direction) and whether to take a key frame now.
    bool track(uint8_t* nv21, int width, int height, int stride, int rotation, BEXO::TrackingOutput* out,
               std::string* error) {
        BEXO::Image img = nv21Image(nv21, width, height, stride);
        BEXO::TrackingInput in{};
        in.rotation = rotation;
        in.flags = 0;  // the first frame starts the sweep; flag 1 would reset it
        const int st = tracking_->Run_Sync(&img, in, out);
        if (st != 0) {
            *error = "tracking failed: " + statusText(st);
            return false;
        }
        return true;
    }

    // Hands the stitcher the key frame the tracker asked for, at the X, Y and
    // direction the tracker gave with the request. `last` also ends the
    // panorama (then fetch() it).
    bool addRawKeyFrame(uint8_t* nv21, int width, int height, int stride, int rotation, int X, int Y,
                        int direction, bool last, std::string* error) {
        BEXO::Image img = nv21Image(nv21, width, height, stride);
        BEXO::KeyFrame kf{};
        kf.u.pKeyFrameRaw = &img;
        kf.type = 0;
        kf.rotation = rotation;
        return stitch(&kf, X, Y, last ? 2 : 0, direction, error);
    }
    // The same with the still as a JPEG file's bytes.
    bool addJpegKeyFrame(const std::vector<uint8_t>& jpeg, int rotation, int X, int Y, int direction, bool last,
                         std::string* error) {
        BEXO::KeyFrameJPEG kj{};
        kj.pData = jpeg.data();
        kj.size = static_cast<uint32_t>(jpeg.size());
        BEXO::KeyFrame kf{};
        kf.u.pKeyFrameJPEG = &kj;
        kf.type = 1;
        kf.rotation = rotation;
        return stitch(&kf, X, Y, last ? 2 : 0, direction, error);
    }

    // Ends the panorama at the last tracked position and fetches its JPEG.
    // An end answered 0xF0000001 with a result still to fetch is a panorama
    // cut short: it holds the key frames up to the first pair that could not
    // be joined; `cut` says so.
    bool finish(int X, int Y, int direction, std::vector<uint8_t>* jpeg, bool* cut, std::string* error) {
        *cut = false;
        if (!stitch(nullptr, X, Y, 2, direction, error)) {
            std::string ignored;
            if (lastStatus_ != static_cast<int>(BEXO::BEXO_STATUS_GENERAL_FAILURE) || !fetch(jpeg, &ignored))
                return false;
            *cut = true;
            error->clear();
            return true;
        }
        return fetch(jpeg, error);
    }

    // The finished panorama: ask its size first, then fill a buffer that big.
    bool fetch(std::vector<uint8_t>* jpeg, std::string* error) {
        BEXO::uint32 size = 0;
        int st = stitching_->GetPanoramaResult(nullptr, &size);
        if (st != 0 || size == 0) {
            *error = st == static_cast<int>(BEXO::BEXO_STATUS_NO_RESULT)
                         ? "no panorama was made (the key frames could not be registered)"
                         : "fetching the panorama failed: " + statusText(st);
            return false;
        }
        jpeg->resize(size);
        st = stitching_->GetPanoramaResult(jpeg->data(), &size);
        if (st != 0) {
            *error = "fetching the panorama failed: " + statusText(st);
            return false;
        }
        jpeg->resize(size);
        return true;
    }

private:
    static BEXO::Image nv21Image(uint8_t* nv21, int width, int height, int stride) {
        BEXO::Image img{};
        img.pPtr = nv21;
        img.sDim.width = width;
        img.sDim.height = height;
        img.sDim.planeStride[0] = img.sDim.planeStride[1] = stride;  // chroma rows as wide as luma rows
        img.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
        return img;
    }

    // flags 0: a key frame; 2: the end (with or without a last key frame).
    bool stitch(BEXO::KeyFrame* keyFrame, int X, int Y, uint32_t flags, int direction, std::string* error) {
        BEXO::StitchingInput in{};
        in.pImage = keyFrame;
        in.X = X;
        in.Y = Y;
        in.flags = flags;
        in.direction = direction;
        const int st = stitching_->Run_Sync(in);
        lastStatus_ = st;
        if (st != 0) {
            *error = (flags == 2 ? "ending the panorama failed: " : "stitching a key frame failed: ") +
                     statusText(st);
            return false;
        }
        return true;
    }

    BEXO::Context* context_ = nullptr;
    BEXO::PanoramaTracking* tracking_ = nullptr;
    BEXO::PanoramaStitching* stitching_ = nullptr;
    int lastStatus_ = 0;
};

}  // namespace bexo_example

#endif
