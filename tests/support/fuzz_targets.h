// Bodies of the fuzz targets. The libFuzzer programs in tests/fuzz/ call
// them, and the end-to-end suite replays the kept inputs through them, so a
// fixed crash stays fixed in every build.
//
// Each body creates its own context and object, feeds what the input
// describes through the public classes and deletes everything again; it
// aborts when library memory or a thread outlives the object.
#ifndef BEXO_TESTS_FUZZ_TARGETS_H
#define BEXO_TESTS_FUZZ_TARGETS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One to three JPEG key frames, then the end request and the result.
int fuzzStitchJpeg(const uint8_t* data, size_t size);
// Raw NV21 key frames of fuzzed geometry, rotation and direction.
int fuzzStitchRaw(const uint8_t* data, size_t size);
// A tracking configuration and a run of viewfinder frames.
int fuzzTracking(const uint8_t* data, size_t size);

// A run of requests in any order through the stitching object: good and bad
// key frames (raw ones with unusual layouts among them), synchronous and
// asynchronous, resets, ends, fetches, the object deleted and made again
// (also while it is still being deleted on another thread), and a tracking
// object whose callback calls the stitching object while the stitching
// callback calls it. Aborts when a request is answered twice or
// never, a status is not a public one, a fetched result is not a whole JPEG,
// a bad key frame is answered 0, or an end answered 0 leaves out a key
// frame answered 0 (no result, or one key frame's file for several).
int fuzzRequests(const uint8_t* data, size_t size);

// True when the last body run fetched a panorama (or, for tracking,
// answered a frame with success).
bool fuzzLastRunReachedTheEnd();

// Silences the log and drops the registration thread's exit sleep.
void fuzzSetUp();

// Input writers for seeds (and tests): the byte layouts the bodies read.
struct FuzzJpegFrame {
    std::vector<uint8_t> jpeg;
    int16_t X = 0;
    int16_t Y = 0;
};
std::vector<uint8_t> fuzzJpegInput(const std::vector<FuzzJpegFrame>& frames, uint8_t rotationSel,
                                   uint8_t directionSel, uint8_t configSel);

struct FuzzRawInput {
    uint16_t width = 64, height = 48;
    uint8_t strideSel = 0;    // 0: default stride; otherwise width + sel - 8
    uint8_t strideUVSel = 0;  // 0: default; otherwise width + sel - 8
    uint8_t padding = 0;
    uint8_t colorFormat = 1;
    uint8_t rotationSel = 0;
    uint8_t directionSel = 1;
    uint8_t frames = 2;
    int16_t step = -20;  // X step per frame
    std::vector<uint8_t> pixels;
};
std::vector<uint8_t> fuzzRawInput(const FuzzRawInput& in);

struct FuzzTrackingInput {
    uint16_t width = 160, height = 120;
    uint8_t strideSel = 0;
    uint8_t colorFormat = 1;
    float fov = 60.0f;
    struct Frame {
        uint8_t rotationSel = 0;
        uint8_t flags = 0;
        uint8_t sizeSel = 0;  // 0: as configured, 1: swapped, 2: other
        uint16_t shift = 0;   // pixel offset into the picture bytes
    };
    std::vector<Frame> frames;
    std::vector<uint8_t> pixels;
};
std::vector<uint8_t> fuzzTrackingInput(const FuzzTrackingInput& in);

// The files of a directory, sorted by name (empty when it does not exist).
std::vector<std::string> fuzzListFiles(const std::string& dir);
std::vector<uint8_t> fuzzReadFile(const std::string& path);

#endif
