// The synthetic camera: viewfinder frames, key frames and the true panorama
// of a sweep, rendered from a photograph wrapped onto the sphere.
//
// The scene: the photograph wrapped onto the sphere around the camera,
// `pixelsPerRadian` picture pixels per radian of longitude and latitude,
// its centre straight ahead. The camera is a pinhole turned by yaw (to the
// right) and pitch (downwards); viewfinder frames and key frames are
// rendered from it, so the true panorama of any sweep is known.
#ifndef BEXO_EXAMPLES_SWEEP_RENDERER_H
#define BEXO_EXAMPLES_SWEEP_RENDERER_H

#include <cstdint>
#include <vector>

#include "frames.h"

namespace bexo_example {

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

// A well-mixed hash of (seed, i): the renderer's noise and the sweep's hand shake.
uint32_t hashNoise(uint32_t seed, uint32_t i);

}  // namespace bexo_example

#endif
