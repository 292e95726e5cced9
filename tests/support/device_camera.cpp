/*
 * Derives the test camera's focal length from its field of view and carries a pixel from one pose
 * to another by way of its world direction. Only a direction is carried, so no scene depth enters.
 */
#include "support/device_camera.h"

#include <algorithm>
#include <cmath>

double deviceFocal(int width, int height) {
    const double kHalfField = 32.5 * 3.14159265358979323846 / 180.0;
    // Half the long side over tan(32.5 degrees), about 0.637: 1920x1080 and 1080x1920 both give
    // roughly 1507 px.
    return 0.5 * std::max(width, height) / std::tan(kHalfField);
}

DeviceCamera deviceCamera(int width, int height) {
    DeviceCamera d;
    d.scene.surface = SceneSurface::Equirectangular;
    d.layout.width = width;
    d.layout.height = height;
    d.camera.focal = deviceFocal(width, height);
    return d;
}

bool deviceTransfer(const DeviceCamera& d, const CameraPose& a, const CameraPose& b, double x,
                    double y, double* xb, double* yb) {
    // R maps world to camera: the ray's world direction is R^T times it.
    double R[9];
    poseMatrix(a, R);
    const double cx = (d.layout.width - 1) * 0.5, cy = (d.layout.height - 1) * 0.5;
    const double c[3] = {(x - cx) / d.camera.focal, (y - cy) / d.camera.focal, 1.0};
    const double w[3] = {R[0] * c[0] + R[3] * c[1] + R[6] * c[2],
                         R[1] * c[0] + R[4] * c[1] + R[7] * c[2],
                         R[2] * c[0] + R[5] * c[1] + R[8] * c[2]};
    return projectDirection(d.camera, d.layout, b, w, xb, yb);
}
