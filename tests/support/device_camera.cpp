#include "support/device_camera.h"

#include <algorithm>
#include <cmath>

double deviceFocal(int width, int height) {
    const double kHalfField = 32.5 * 3.14159265358979323846 / 180.0;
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
