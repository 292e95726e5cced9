// The phone's camera as the tests render it: every frame (the 4:3 sensor's
// stills, the 1920x1080 16:9 viewfinder crop, smaller test sizes) spans 65
// degrees across its long side.
#ifndef BEXO_TESTS_DEVICE_CAMERA_H
#define BEXO_TESTS_DEVICE_CAMERA_H

#include "support/scene_renderer.h"

// Focal length in pixels of a frame of the device: its long side spans 65 degrees.
double deviceFocal(int width, int height);

// A width x height frame of the device looking at an equirectangular
// photograph: the scene, the packed frame layout and the pinhole.
struct DeviceCamera {
    RotatingScene scene;
    FrameLayout layout;
    PinholeCamera camera;
};
DeviceCamera deviceCamera(int width, int height);

// The frame position of pose b that shows what frame position (x, y) of
// pose a shows; false when that lies behind b.
bool deviceTransfer(const DeviceCamera& d, const CameraPose& a, const CameraPose& b, double x,
                    double y, double* xb, double* yb);

#endif
