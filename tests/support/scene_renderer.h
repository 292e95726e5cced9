// A test camera that renders NV21 viewfinder frames and key frames with known
// geometry from a real photograph or a procedural texture, with sensor noise,
// blur and exposure changes. Two modes:
//  - planar: the frame is a cut of the picture at a fractional origin and a
//    scale (a pure translation between frames);
//  - rotating: a pinhole camera with focal length f turned by yaw, pitch and
//    roll looks at an equirectangular panorama or at a flat picture placed
//    on the plane z = 1 in front of it.
#ifndef BEXO_TESTS_SCENE_RENDERER_H
#define BEXO_TESTS_SCENE_RENDERER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/nv21.h"

// Full-range BT.601 (the JPEG convention), rounded and clamped.
void rgbToYuv(uint8_t r, uint8_t g, uint8_t b, uint8_t* y, uint8_t* u, uint8_t* v);
void yuvToRgb(uint8_t y, uint8_t u, uint8_t v, uint8_t* r, uint8_t* g, uint8_t* b);

// A picture as three full-resolution planes: luma Y, chroma U (Cb), V (Cr).
struct ScenePicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;
};

// Decodes a JPEG file (through libjpeg). False, with a message, on failure.
bool loadJpegPicture(const std::string& path, ScenePicture* out, std::string* error = nullptr);
// A photograph from tests/data by file name, decoded once per process. Fails
// the running test (and returns an empty picture) when it cannot be read.
const ScenePicture& testPhoto(const std::string& fileName);
// Coloured value noise over several octaves plus a few hard-edged shapes:
// texture at every scale, reproducible from the seed.
ScenePicture makeProceduralPicture(int width, int height, uint32_t seed);
// One flat colour.
ScenePicture makeFlatPicture(int width, int height, uint8_t y, uint8_t u = 128, uint8_t v = 128);

// Rotating mode. R = Rz(roll) Rx(pitch) Ry(yaw) takes world directions to
// camera ones (x right, y down, z forward): positive yaw turns the camera
// toward +x (the content moves left), positive pitch toward +y (the content
// moves up), positive roll turns the content clockwise in the frame.
struct CameraPose {
    double yaw = 0.0;  // radians
    double pitch = 0.0;
    double roll = 0.0;
};

struct FrameEffects {
    double noiseSigma = 0.0;      // sensor noise on luma (and half of it on chroma), grey levels
    double exposureGain = 1.0;    // luma multiplier
    int blurPasses = 0;           // [1 2 1] x [1 2 1] smoothing passes on luma (slight defocus)
    double motionX = 0.0;         // motion during the exposure, frame pixels: the frame is
    double motionY = 0.0;         // the mean of up to 8 samples spread over this vector
    uint32_t seed = 1;            // noise seed; the same seed gives the same noise, and
                                  // different seeds independent noise
    int denoisePasses = 0;        // [1 2 1] x [1 2 1] passes on luma after the noise, as a
                                  // phone's denoise smears a dark frame's detail
    // Rotating mode, rolling shutter: the pose's change while the sensor's rows
    // are read out. The sensor's row at readout share s in [0, 1] sees
    // pose + (s - 0.5) * readoutTurn. The sensor is landscape: its rows are the
    // frame's rows (top first) in a landscape frame, and the frame's columns
    // (rightmost first) in a portrait one, the phone held upright.
    CameraPose readoutTurn;
};

struct FrameLayout {
    int width = 0;
    int height = 0;
    int strideY = 0;  // 0: packed
    int strideUV = 0;
    int chromaPadding = 0;
    bool lumaOnly = false;  // leave chroma neutral (faster when only luma is read)
};

// Planar mode: frame pixel (x, y) shows picture point
// (originX + scale * x, originY + scale * y); a scale below 1 magnifies.
struct PlanarView {
    double originX = 0.0;
    double originY = 0.0;
    double scale = 1.0;
};
Nv21Image renderPlanar(const ScenePicture& picture, const FrameLayout& layout, const PlanarView& view,
                       const FrameEffects& effects = FrameEffects());

// Lens distortion, radial about the principal point: an ideal point at radius
// r (in units of the frame's half-diagonal) is seen at r (1 + k1 r^2 + k2 r^4);
// k1 < 0 is barrel, k1 > 0 pincushion. Rendering inverts it per pixel.
struct PinholeCamera {
    double focal = 1000.0;  // pixels
    double cx = -1.0;       // principal point; negative: the frame centre
    double cy = -1.0;
    double k1 = 0.0;
    double k2 = 0.0;
};
enum class SceneSurface {
    Equirectangular,  // the picture spans 360 x 180 degrees
    FlatPlane         // the picture on z = 1, centred, `surfaceFocal` picture pixels per unit
};
struct RotatingScene {
    SceneSurface surface = SceneSurface::FlatPlane;
    double surfaceFocal = 1000.0;
};
Nv21Image renderRotating(const ScenePicture& picture, const RotatingScene& scene,
                         const FrameLayout& layout, const PinholeCamera& camera,
                         const CameraPose& pose, const FrameEffects& effects = FrameEffects());

// Any mapping from frame position to picture position; false leaves the
// sample black (luma 0, neutral chroma).
using FrameToPicture = std::function<bool(double x, double y, double* px, double* py)>;
Nv21Image renderMapped(const ScenePicture& picture, const FrameLayout& layout, const FrameToPicture& map,
                       const FrameEffects& effects = FrameEffects());

// Row-major R of a pose, and the frame position of a world direction (false
// when it lies behind the camera) through the ideal pinhole: no distortion,
// every row at the pose.
void poseMatrix(const CameraPose& pose, double R[9]);
bool projectDirection(const PinholeCamera& camera, const FrameLayout& layout, const CameraPose& pose,
                      const double direction[3], double* x, double* y);

#endif
