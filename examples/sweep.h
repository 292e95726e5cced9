// A camera sweep over a photograph, rendered and run through the public
// tracking and stitching objects. Shared by the bexo-pano program and the
// end-to-end acceptance tests; it depends on the public header only.
//
// The scene: the photograph wrapped onto the sphere around the camera,
// `pixelsPerRadian` picture pixels per radian of longitude and latitude,
// its centre straight ahead. The camera is a pinhole turned by yaw (to the
// right) and pitch (downwards); viewfinder frames and key frames are
// rendered from it, so the true panorama of any sweep is known.
#ifndef BEXO_EXAMPLES_SWEEP_H
#define BEXO_EXAMPLES_SWEEP_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bexo_example {

// Full-resolution Y, Cb, Cr planes.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;
};

// NV21 with equal luma and chroma strides (even sizes).
struct Nv21 {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<uint8_t> data;
};

bool decodeJpeg(const uint8_t* data, size_t size, Picture* out, std::string* error);
bool loadJpegFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);
bool loadJpegPicture(const std::string& path, Picture* out, std::string* error);
// YCbCr 4:2:0 baseline JPEG of an NV21 frame.
std::vector<uint8_t> encodeNv21Jpeg(const Nv21& frame, int quality);
// NV21 frame of a decoded picture (even sizes: the last odd row or column is dropped).
Nv21 pictureToNv21(const Picture& p);

struct Scene {
    const Picture* picture = nullptr;
    double pixelsPerRadian = 1000.0;
    bool mirrorRepeat = false;  // repeat the picture, mirrored, around the whole circle
};

struct Pose {
    double yaw = 0.0;    // radians, to the right
    double pitch = 0.0;  // radians, downwards
};

// Renders a sensor frame of sensorWidth x sensorHeight whose upright view
// (turned clockwise by `rotation`) is a pinhole of focal `focal` at `pose`;
// sensor noise from a non-zero seed; stride 0 packs the rows.
Nv21 renderFrame(const Scene& scene, int sensorWidth, int sensorHeight, int rotation, double focal,
                 const Pose& pose, bool lumaOnly, uint32_t noiseSeed, int stride);

enum class Projection { Cylindrical, Spherical };

// The true panorama (luma) of the scene as it is shown upright: pixel (x, y)
// lies at angles ((x + x0) / F, (y + y0) / F) from straight ahead, x to the
// right and y down; the panning axis is x, or y for vertical panning.
std::vector<uint8_t> renderTruthPanorama(const Scene& scene, Projection projection, bool vertical,
                                         double F, int width, int height, double u0, double v0);

// The phone: a 4:3 sensor whose long side spans 65 degrees; the viewfinder
// is its 1920x1080 16:9 crop (landscape sensor buffers); key frames are
// stills of the sensor, or 16:9 crops of it, at the same long-side field.
// Held portrait (rotation 90 or 270) the frames stand upright as portrait
// ones, so the viewfinder's horizontal field is its short side.
struct SweepOptions {
    std::string photo;           // JPEG of the scene
    bool vertical = false;
    bool reverse = false;        // pan left (or up)
    int rotation = 90;           // clockwise degrees that turn the sensor frame upright
    Projection projection = Projection::Cylindrical;
    bool jpegKeyFrames = false;  // key frames as JPEG files instead of raw NV21
    int keyFrames = 5;           // key frames to capture before ending
    int keyWidth = 2000;         // key frame as the sensor delivers it (landscape, even sizes)
    int keyHeight = 1500;
    int captureEvery = 1;        // capture every n-th key frame the tracker asks for (1: each)
    bool quiet = false;
};

// Key frames a horizontal sweep of the given options holds in one turn.
int keyFramesInTurn(const SweepOptions& options);
// The most key frames a vertical sweep of these options holds before the zenith.
int keyFramesInVerticalSweep(const SweepOptions& options);

// What the sweep did, with the truth needed to judge the panorama.
struct SweepReport {
    std::vector<uint8_t> panorama;  // the fetched JPEG
    bool cut = false;               // the stitcher kept fewer key frames than it was given
    int framesTracked = 0;
    int keyFramesCaptured = 0;
    double trackSeconds = 0, renderSeconds = 0, stitchSeconds = 0, finishSeconds = 0;
    std::vector<Pose> keyPoses;     // camera pose of each key frame (demo)
    std::vector<int> keyIndices;    // frame number of each key frame
    int keyRequests = 0;            // key frames the tracker asked for
    double keyFocal = 0;            // focal of the upright key frames, pixels
    int keyWidth = 0, keyHeight = 0;  // upright key-frame size
    Scene scene;
    Picture picture;                // the scene's photograph (the scene points here)
};

// Runs the whole sweep. False with a message on any failure.
bool runSweep(const SweepOptions& options, SweepReport* report, std::string* error, FILE* progress);

// Stitches viewfinder frames given as JPEG files, in sweep order: they are
// tracked and the key frames are the frames themselves, taken when the
// tracker asks.
bool runFrames(const std::vector<std::string>& files, Projection projection, SweepReport* report,
               std::string* error, FILE* progress);

// Stitches key frames rendered at the given yaw angles (no tracking): a
// fixed input for comparing platforms. Upright 2000x1500 key frames.
bool stitchRenderedKeyFrames(const Scene& scene, Projection projection, const std::vector<double>& yaws,
                             double keyFocal, bool jpeg, std::vector<uint8_t>* panorama, std::string* error);

// Feeds ready key frames (raw, or their JPEG files when `jpegs` is given)
// with their tracker X, horizontal panning, the sensor frames turned
// upright by `rotation` as the viewfinder's are; `finishSeconds` is the
// time from the last key frame's request to the fetched panorama.
// `pauseSeconds` between key frames gives the registration thread the time
// a real sweep gives it.
bool stitchKeyFrames(const std::vector<Nv21>& frames, const std::vector<std::vector<uint8_t>>* jpegs,
                     const std::vector<int>& X, Projection projection, std::vector<uint8_t>* panorama,
                     double* finishSeconds, std::string* error, double pauseSeconds = 0.0, int rotation = 0);

// Panorama width, height and EXIF orientation (0 when absent) of a JPEG.
bool panoramaInfo(const std::vector<uint8_t>& jpeg, int* width, int* height, int* orientation);

}  // namespace bexo_example

#endif
