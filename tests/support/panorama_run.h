// Whole panoramas and tracking sweeps through the public objects, on small
// rendered frames: the runs that fault-injection, soak and concurrency tests
// repeat.
#ifndef BEXO_TESTS_PANORAMA_RUN_H
#define BEXO_TESTS_PANORAMA_RUN_H

#include <cstdint>
#include <vector>

#include "BEXOPanorama.h"
#include "support/nv21.h"

// Key frames `stepRad` of yaw apart, seen by a camera of focal 0.9 * width,
// with the tracker positions that go with them (viewfinder = key frame size).
struct KeyFrameSet {
    int width = 0;
    int height = 0;
    std::vector<std::vector<uint8_t>> jpegs;
    std::vector<int32_t> X;
};
KeyFrameSet renderKeyFrames(int count, int width, int height, double stepRad = 0.2);

// A context and a stitching object for a viewfinder of width x height
// (focal length and pixel size left 0), both deleted with the session;
// `stitching` is null when its creation failed.
class StitchingSession {
public:
    StitchingSession(int width, int height, uint32_t projectionKind = 1);
    ~StitchingSession();
    StitchingSession(const StitchingSession&) = delete;
    StitchingSession& operator=(const StitchingSession&) = delete;
    // The status of GetPanoramaResult's size query; when it is 0 the result
    // is fetched into *jpeg, which stays empty if the fetch fails.
    int fetchResult(std::vector<uint8_t>* jpeg);

    BEXO::Context* context = nullptr;
    BEXO::PanoramaStitching* stitching = nullptr;
};

struct PanoramaOutcome {
    bool created = false;
    std::vector<int> feedStatus;  // one per key frame
    int endStatus = 0;
    int resultStatus = 0;         // of GetPanoramaResult (size query)
    std::vector<uint8_t> jpeg;    // empty when no result
};
// Creates a context and a stitching object, feeds every key frame (the last
// with flag 2), fetches the result and deletes everything.
PanoramaOutcome runPanorama(const KeyFrameSet& set, uint32_t projectionKind = 1);

// Viewfinder frames of a sweep: `count` frames `stepRad` of yaw apart.
std::vector<Nv21Image> renderSweep(int count, int width, int height, double stepRad = 0.02);

struct TrackingOutcome {
    bool created = false;
    std::vector<int> status;
    std::vector<BEXO::TrackingOutput> output;
};
// Creates a context and a tracking object, tracks every frame (flag 2 on the
// last), deletes everything.
TrackingOutcome runTrackingSweep(const std::vector<Nv21Image>& frames);

// True for 0 and every public status code.
bool isPublicStatus(int status);
// A complete JPEG file: starts with SOI and ends with EOI.
bool looksLikeJpeg(const std::vector<uint8_t>& v);

#endif
