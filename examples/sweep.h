// A camera sweep over a photograph, rendered (sweep_renderer.h) and run
// through the public tracking and stitching objects (panorama_session.h).
// Shared by the bexo-pano program and the end-to-end acceptance tests; it
// depends on the public header only.
#ifndef BEXO_EXAMPLES_SWEEP_H
#define BEXO_EXAMPLES_SWEEP_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frames.h"
#include "jpeg_files.h"
#include "sweep_renderer.h"

namespace bexo_example {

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
// tracker asks. `rotation` (0, 90, 180, 270) turns frames stored as the
// sensor gives them clockwise upright, for the tracker and each key frame.
bool runFrames(const std::vector<std::string>& files, Projection projection, SweepReport* report,
               std::string* error, FILE* progress, int rotation = 0);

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

}  // namespace bexo_example

#endif
