// A composition ready to run: key frames rendered from a photograph wrapped
// around the camera (360 x 180 degrees), each with its known camera, box and
// panorama offset, stored as JPEG in a stitching state with its task pool.
// The truth of every panorama pixel is the photograph seen along that
// pixel's cylinder (or sphere) ray.
#ifndef BEXO_TESTS_PREPARED_PANORAMA_H
#define BEXO_TESTS_PREPARED_PANORAMA_H

#include <cstdint>
#include <vector>

#include "support/scene_renderer.h"

struct PanoStitchingState;

struct PreparedLayout {
    int warpW = 640;
    int warpH = 480;
    std::vector<int> offsets{0, 300, 610};
    int frameW = 800;  // key-frame size
    int frameH = 600;
    double focal = 600.0;  // key-frame focal, also the projection scale
    int projectionKind = 1;  // 1 cylindrical, 0 spherical
    std::vector<double> exposure;  // per key frame luma gain; empty: 1
};

// A layout of the given sizes (the rest as above).
PreparedLayout preparedLayout(int warpW, int warpH, int frameW, int frameH, double focal,
                              std::vector<int> offsets);

class PreparedPanorama {
public:
    explicit PreparedPanorama(const PreparedLayout& layout);
    ~PreparedPanorama();
    PreparedPanorama(const PreparedPanorama&) = delete;
    PreparedPanorama& operator=(const PreparedPanorama&) = delete;

    // (Re)stores the key frames and their colour statistics; the composition
    // frees the store, so call this before every run after the first.
    void store();
    // Starts the pool, composes, stops the pool. Empty on failure.
    std::vector<uint8_t> compose();
    uint8_t* composeRaw(uint32_t* size);
    // Composes on a pool the caller started.
    uint8_t* composeOnPool(uint32_t* size);

    // Truth luma of panorama column c (from pos 0) and row r.
    double truthLuma(double c, double r) const;

    PanoStitchingState* state = nullptr;
    PreparedLayout layout;
    std::vector<std::vector<uint8_t>> jpegs;
    int uLeft0 = 0, vTop = 0;
    const ScenePicture* photo = nullptr;
};

// The frame as a JPEG file (quality 90 unless given), through the library's encoder.
std::vector<uint8_t> encodeKeyFrameJpeg(const Nv21Image& frame, int quality = 90);

// Luma of the wrapped photograph along a world direction (x right, y down,
// z forward).
double photoLumaAlong(const ScenePicture& photo, const double direction[3]);

// Luma plane of a decoded JPEG (width x height).
struct DecodedLuma {
    int width = 0, height = 0;
    std::vector<uint8_t> y;
};
bool decodeLuma(const uint8_t* jpeg, size_t size, DecodedLuma* out);

// PSNR of the output (turned panorama) against the truth, over output rows
// [rowBegin, rowEnd) and all pixels; shift moves the truth column.
double outputPsnr(const PreparedPanorama& p, const DecodedLuma& out, int rowBegin, int rowEnd,
                  int margin = 2);

#endif
