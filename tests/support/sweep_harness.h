// Whole-road sweeps through the public stitching object: key frames rendered
// from a photograph wrapped around the camera (360 x 180 degrees) along a
// known yaw or pitch sweep, fed as JPEG or raw NV21 with the tracker's
// content displacement, and the panorama compared with the photograph's
// true cylinder (or sphere) view, found by a search over its placement.
#ifndef BEXO_TESTS_SWEEP_HARNESS_H
#define BEXO_TESTS_SWEEP_HARNESS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/prepared_panorama.h"

struct SweepSpec {
    int frameW = 960;  // upright key-frame size
    int frameH = 720;
    double focal = 800.0;
    int count = 3;
    bool vertical = false;  // pitch sweep instead of yaw
    bool reverse = false;   // angles decreasing
    double stepFraction = 0.2;  // step as a fraction of the frame along the sweep
    double startAngle = 0;      // of the first key frame, radians (the photograph's
                                // edges meet at 180 degrees of yaw)
    bool raw = false;           // NV21 key frames instead of JPEG
    int rotation = 0;           // 0 or 90: raw frames handed over turned
    int projectionKind = 1;     // 1 cylindrical, 0 spherical
    double exposureSpread = 0;  // odd key frames get the luma gain 1 + spread
    std::string photo = "picos_de_europa.jpg";  // the scene, from tests/data
    // 0: X, Y in key-frame pixels. Otherwise in pixels of a viewfinder whose
    // long side of this many pixels spans the field of the key frames' long
    // side, off by 12 px + 2 % as the tracker's are.
    int viewfinderLongSide = 0;
    // With viewfinderLongSide: the stitcher is told that viewfinder's size (16:9,
    // oriented as the key frames), as an application tells it the size it
    // tracks at; otherwise the key frames' size.
    bool viewfinderConfig = false;
    bool zeroPositions = false;  // X = Y = 0, as an application without the tracker's positions
    bool mayBeCut = false;       // the last key frame may be answered 0xF0000001 (cut short)
    double stepJitter = 0;       // each step off by up to this share of it, as the tracker's are
    double wobble = 0;           // the hand's pitch and roll (yaw sweeps), up to this much either way (radians)
    double aim = 0;              // pitch of every key frame of a yaw sweep (radians, downwards)
    // What real footage has: sensor noise on luma (half of it on chroma),
    // motion along the sweep during the exposure (frame pixels), a luma gain
    // per key frame (cycled; overrides exposureSpread), JPEG through libjpeg
    // at this quality (raw key frames go through it and back; 0: JPEG key
    // frames through the library's own encoder at 90, raw ones untouched).
    double noiseSigma = 1.0;
    double motionBlur = 0;
    std::vector<double> exposures;
    int jpegQuality = 0;
    // The scene; empty: the photograph around the camera.
    std::function<Nv21Image(const FrameLayout&, const PinholeCamera&, const CameraPose&, const FrameEffects&)> render;
    // Panorama directions (from the pivot) that the photograph does not
    // show in some key frame of these poses: left out of every figure.
    std::function<bool(const std::vector<CameraPose>& poses, const double w[3])> hidden;
    bool measureTileShifts = false;
    int tileReach = 12;  // the farthest shift a tile is searched for (pixels)
    // Yaw sweeps as a camera application makes them: upright viewfinder
    // frames of 1920x1080 (1080x1920 for portrait key frames, both spanning
    // 65 degrees across their long side) go to the tracking object, and a key
    // frame is rendered wherever it asks for one, with its X, Y and
    // direction; the stitcher is told the viewfinder's size. The hand's pitch
    // and roll (wobble, aim) drift slowly from frame to frame. The steps and
    // positions above are not used; a viewfinderLongSide sets the
    // viewfinder's long side instead of 1920 (a phone tracking on a smaller
    // preview stream).
    bool tracked = false;
    // What a phone's sensor and lens add (viewfinder frames and key frames
    // alike; the truth stays the ideal camera). A steady turn of this many
    // degrees a second at 30 viewfinder frames a second, each frame's step
    // off by up to a quarter (tracked sweeps; 0: 6 to 14 viewfinder pixels a
    // frame); a rolling shutter whose readout lasts this share of the frame
    // interval (20-33 ms at 30 fps: 0.6-1.0; untracked sweeps turn at
    // turnRate during it); radial lens distortion (see PinholeCamera).
    double turnRate = 0;
    double readoutShare = 0;
    double lensK1 = 0, lensK2 = 0;
    // Soft frames, as from a smaller stream scaled up, a digital zoom or a
    // soft lens: every frame (viewfinder frames too) is drawn by the same
    // camera at 1/softScale of its size and enlarged bilinearly to its own;
    // 1: off. The truth stays the ideal camera's.
    double softScale = 1;
    // Low light: a luma gain on every frame, viewfinder frames too (times
    // the exposures above), before the noise; and the phone's denoise, this
    // many [1 2 1] passes on luma after the noise.
    double sceneLight = 1;
    int denoisePasses = 0;
};

struct SweepResult {
    int status = -1;             // of the last Run_Sync
    std::vector<uint8_t> jpeg;   // the panorama file (empty when none)
    DecodedLuma luma;
    int orientation = -1;        // the EXIF orientation value
    // Best placement of the truth.
    double psnr = 0;
    double gain = 1, offset = 0;  // truth fitted to the output luma
    double maxSeamStep = 0;       // largest jump of the mean residual between output rows
    // Output luma minus the truth's (not fitted): over the panorama, and
    // where the truth is 200 or brighter (0 when there is no such pixel).
    double meanLumaError = 0, brightLumaError = 0;
    int maxSeamStepRow = -1;      // the output row after that jump
    std::string placement;
    // The orientation found: the sweep axis, and the directions in which the
    // output's pixels (+1: the sweep angle's growth, or right/down) and rows run.
    bool foundVertical = false;
    int pixelSense = 0, rowSense = 0;
    std::vector<CameraPose> poses;  // of the key frames
    double judgedShare = 1;         // of the panorama's pixels, the rest hidden
    // Local shift of the panorama against the truth at the best placement,
    // over textured 96-pixel tiles clear of hidden directions (pixels).
    int tiles = 0, tilesHidden = 0, tilesFlat = 0;
    double shiftMedian = 0, shiftP95 = 0, shiftMax = 0;
    struct TileShift {
        int x0, y0;     // the tile's top-left output pixel
        double dx, dy;  // where the truth's content lies from it
    };
    std::vector<TileShift> tileShifts;  // of the tiles measured, at the best placement
    // The same with the truth's horizon turned to fit the panorama's best:
    // the levelling's guess of the up taken out. The turn found (radians).
    double tiltedShiftMedian = 0, tiltedShiftP95 = 0, horizonTilt = 0;
};

SweepResult runSweep(const SweepSpec& plan);

// A tracked yaw sweep of five key frames of this upright size at the
// phone's focal, as a camera application takes them: portrait ones handed
// over raw, turned by 90; the first 1.2 rad to one side of the photograph's
// middle, turning toward it.
SweepSpec trackedPhoneSweep(int width, int height, bool reverse, int projectionKind, const std::string& photo);
// The yaw the key frames of a sweep span, first to last (radians).
double yawSpan(const SweepResult& r);

// Local shift of each textured 96-pixel tile of `out` against the truth
// (truthAt: the true luma at an output pixel, fitted to the output's), the
// tiles that touch a hidden pixel left out: into r's tile figures. Shifts
// are searched up to reach - 1 pixels each way.
void measureTileShifts(const DecodedLuma& out, const std::function<double(int x, int y)>& truthAt,
                       const std::function<bool(int x, int y)>& hiddenAt, SweepResult* r, int reach = 12);

// The seams: the step of the tiles' shift from one band of tiles to the
// next along the sweep, the median over each band; the largest of them.
// Smooth effects move tiles smoothly; a key frame joined off moves its whole
// band at once.
double worstBandStep(const SweepResult& r);

#endif
