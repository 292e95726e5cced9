#include "sweep_renderer.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

namespace bexo_example {
namespace {

constexpr double kTwoPi = 6.283185307179586;

uint8_t clampByte(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<uint8_t>(v + 0.5);
}

// Bilinear sample, edges replicated.
double sample(const std::vector<uint8_t>& plane, int w, int h, double x, double y) {
    x = std::min(std::max(x, 0.0), w - 1.0);
    y = std::min(std::max(y, 0.0), h - 1.0);
    const int x0 = std::min(static_cast<int>(x), w - 2 < 0 ? 0 : w - 2);
    const int y0 = std::min(static_cast<int>(y), h - 2 < 0 ? 0 : h - 2);
    const double fx = x - x0, fy = y - y0;
    const uint8_t* p = plane.data() + size_t(y0) * w + x0;
    const int dx = w > 1 ? 1 : 0;
    const size_t dy = h > 1 ? size_t(w) : 0;
    const double top = p[0] + fx * (p[dx] - p[0]);
    const double bottom = p[dy] + fx * (p[dy + dx] - p[dy]);
    return top + fy * (bottom - top);
}

// Splits rows over a few threads: full-HD frames in the tens of milliseconds.
template <typename F>
void parallelRows(int rows, F f) {
    const int n = std::max(1, std::min(8, static_cast<int>(std::thread::hardware_concurrency())));
    std::vector<std::thread> pool;
    for (int t = 0; t < n; ++t)
        pool.emplace_back([=] {
            for (int r = t; r < rows; r += n) f(r);
        });
    for (std::thread& th : pool) th.join();
}

// Scene angles (longitude, latitude) of a world direction.
void directionAngles(double dx, double dy, double dz, double* lon, double* lat) {
    *lon = std::atan2(dx, dz);
    *lat = std::atan2(dy, std::hypot(dx, dz));
}

// Picture position of the scene point at (lon, lat).
void sceneAt(const Scene& s, double lon, double lat, double* px, double* py) {
    *px = 0.5 * (s.picture->width - 1) + s.pixelsPerRadian * lon;
    if (s.mirrorRepeat) {
        const double period = 2.0 * (s.picture->width - 1);
        double t = std::fmod(*px, period);
        if (t < 0) t += period;
        *px = t > 0.5 * period ? period - t : t;
    }
    *py = 0.5 * (s.picture->height - 1) + s.pixelsPerRadian * lat;
}

// Picture position of the scene point seen along (dx, dy, dz).
void scenePoint(const Scene& s, double dx, double dy, double dz, double* px, double* py) {
    double lon, lat;
    directionAngles(dx, dy, dz, &lon, &lat);
    sceneAt(s, lon, lat, px, py);
}

// World direction of upright pixel (x, y) of a pinhole at `pose`.
void pixelRay(double x, double y, double cx, double cy, double focal, const Pose& pose, double* d) {
    const double c0 = (x - cx) / focal, c1 = (y - cy) / focal, c2 = 1.0;
    const double sp = std::sin(pose.pitch), cp = std::cos(pose.pitch);
    const double p1 = c1 * cp + c2 * sp, p2 = -c1 * sp + c2 * cp;
    const double sy = std::sin(pose.yaw), cy_ = std::cos(pose.yaw);
    d[0] = c0 * cy_ + p2 * sy;
    d[1] = p1;
    d[2] = -c0 * sy + p2 * cy_;
}

// Upright position of sensor pixel (xs, ys) when the sensor frame is turned
// clockwise by `rotation` to stand upright.
void sensorToUpright(int rotation, int sw, int sh, double xs, double ys, double* xu, double* yu) {
    switch (rotation) {
    case 90: *xu = sh - 1 - ys, *yu = xs; break;
    case 180: *xu = sw - 1 - xs, *yu = sh - 1 - ys; break;
    case 270: *xu = ys, *yu = sw - 1 - xs; break;
    default: *xu = xs, *yu = ys; break;
    }
}

}  // namespace

uint32_t hashNoise(uint32_t seed, uint32_t i) {
    uint32_t h = i * 2654435761u ^ (seed * 0x9E3779B9u + 0x7F4A7C15u);
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    h ^= h >> 15;
    return h;
}

namespace {

// Mild sensor noise (sum of two uniforms, about +-2 levels); none for seed 0.
double noiseAt(uint32_t seed, uint32_t i) {
    if (seed == 0) return 0.0;
    const uint32_t h = hashNoise(seed, i);
    return ((h & 0xFF) + ((h >> 8) & 0xFF)) / 255.0 - 1.0;
}

}  // namespace

namespace {

// Scene angles of every luma pixel and chroma sample of an unturned camera:
// turning it by yaw alone only adds the yaw to the longitude, so a
// horizontal sweep renders each frame from this table.
struct RayTable {
    int sw = 0, sh = 0, rotation = 0;
    double focal = 0;
    std::vector<float> lumaLon, lumaLat, chromaLon, chromaLat;
};

template <typename Lookup>
void forEachSample(int sw, int sh, bool chroma, Lookup f) {
    parallelRows(sh, [&](int y) {
        for (int x = 0; x < sw; ++x) f(x, y, false);
        if (!chroma || (y & 1)) return;
        for (int x = 0; x < sw; x += 2) f(x, y, true);
    });
}

}  // namespace

Nv21 renderFrame(const Scene& scene, int sw, int sh, int rotation, double focal, const Pose& pose,
                 bool lumaOnly, uint32_t noiseSeed, int stride) {
    Nv21 f;
    f.width = sw;
    f.height = sh;
    f.stride = stride > sw ? stride : sw;
    const int st = f.stride;
    f.data.assign(size_t(st) * sh * 3 / 2, 128);
    const bool side = rotation == 90 || rotation == 270;
    const double uw = side ? sh : sw, uh = side ? sw : sh;
    const double cx = 0.5 * (uw - 1), cy = 0.5 * (uh - 1);
    const Picture& pic = *scene.picture;
    auto angles = [&](double xs, double ys, const Pose& p, double* lon, double* lat) {
        double xu, yu, d[3];
        sensorToUpright(rotation, sw, sh, xs, ys, &xu, &yu);
        pixelRay(xu, yu, cx, cy, focal, p, d);
        directionAngles(d[0], d[1], d[2], lon, lat);
    };
    // The sweeps render one size and focal after another: keep the last table.
    static std::mutex tableMutex;
    static std::shared_ptr<const RayTable> lastTable;
    const bool yawOnly = pose.pitch == 0.0;
    std::shared_ptr<const RayTable> held;
    if (yawOnly) {
        std::lock_guard<std::mutex> lock(tableMutex);
        if (!lastTable || lastTable->sw != sw || lastTable->sh != sh || lastTable->rotation != rotation ||
            lastTable->focal != focal) {
            auto t = std::make_shared<RayTable>();
            t->sw = sw, t->sh = sh, t->rotation = rotation, t->focal = focal;
            t->lumaLon.assign(size_t(sw) * sh, 0.f);
            t->lumaLat.assign(size_t(sw) * sh, 0.f);
            t->chromaLon.assign(size_t(sw / 2) * (sh / 2), 0.f);
            t->chromaLat.assign(size_t(sw / 2) * (sh / 2), 0.f);
            RayTable& table = *t;
            forEachSample(sw, sh, true, [&](int x, int y, bool chroma) {
                double lon, lat;
                if (chroma) {
                    angles(x + 0.5, y + 0.5, Pose(), &lon, &lat);
                    const size_t i = size_t(y / 2) * (sw / 2) + x / 2;
                    table.chromaLon[i] = static_cast<float>(lon), table.chromaLat[i] = static_cast<float>(lat);
                } else {
                    angles(x, y, Pose(), &lon, &lat);
                    const size_t i = size_t(y) * sw + x;
                    table.lumaLon[i] = static_cast<float>(lon), table.lumaLat[i] = static_cast<float>(lat);
                }
            });
            lastTable = t;
        }
        held = lastTable;
    }
    const RayTable* table = held.get();
    uint8_t* vu = f.data.data() + size_t(st) * sh;
    forEachSample(sw, sh, !lumaOnly, [&](int x, int y, bool chroma) {
        double lon, lat, px, py;
        if (yawOnly) {
            const size_t i = chroma ? size_t(y / 2) * (sw / 2) + x / 2 : size_t(y) * sw + x;
            // Back into atan2's range, as every other view of the scene sees
            // it: a scene repeated around the circle need not close up.
            lon = std::remainder((chroma ? table->chromaLon : table->lumaLon)[i] + pose.yaw, kTwoPi);
            lat = (chroma ? table->chromaLat : table->lumaLat)[i];
        } else {
            angles(chroma ? x + 0.5 : x, chroma ? y + 0.5 : y, pose, &lon, &lat);
        }
        sceneAt(scene, lon, lat, &px, &py);
        if (chroma) {
            vu[size_t(y / 2) * st + x] = clampByte(sample(pic.v, pic.width, pic.height, px, py));
            vu[size_t(y / 2) * st + x + 1] = clampByte(sample(pic.u, pic.width, pic.height, px, py));
        } else {
            const double n = noiseAt(noiseSeed, uint32_t(y) * sw + x);
            f.data[size_t(y) * st + x] = clampByte(sample(pic.y, pic.width, pic.height, px, py) + n);
        }
    });
    return f;
}

std::vector<uint8_t> renderTruthPanorama(const Scene& scene, Projection projection, bool vertical, double F,
                                         int width, int height, double x0, double y0) {
    std::vector<uint8_t> out(size_t(width) * height);
    const Picture& pic = *scene.picture;
    parallelRows(height, [&](int y) {
        for (int x = 0; x < width; ++x) {
            // Angles along the panning axis and across it.
            const double a = (vertical ? y + y0 : x + x0) / F;
            const double b = (vertical ? x + x0 : y + y0) / F;
            double along, across, depth;
            if (projection == Projection::Spherical) {
                along = std::cos(b) * std::sin(a);
                across = std::sin(b);
                depth = std::cos(b) * std::cos(a);
            } else {
                along = std::sin(a);
                across = b;
                depth = std::cos(a);
            }
            double px, py;
            if (vertical)
                scenePoint(scene, across, along, depth, &px, &py);
            else
                scenePoint(scene, along, across, depth, &px, &py);
            out[size_t(y) * width + x] = clampByte(sample(pic.y, pic.width, pic.height, px, py));
        }
    });
    return out;
}

}  // namespace bexo_example
