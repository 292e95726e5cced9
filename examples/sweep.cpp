#include "sweep.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <jpeglib.h>

#include "BEXOPanorama.h"

namespace bexo_example {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// A vertical sweep, centred on the horizon, reaches this far up and down
// (radians); the scene is laid out for the sweep's length and a margin.
constexpr double kVerticalReach = 1.5;
constexpr double kSweepMargin = 1.08;

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr cinfo) {
    JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    longjmp(e->jump, 1);
}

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

uint32_t hashNoise(uint32_t seed, uint32_t i) {
    uint32_t h = i * 2654435761u ^ (seed * 0x9E3779B9u + 0x7F4A7C15u);
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    h ^= h >> 15;
    return h;
}

// Mild sensor noise (sum of two uniforms, about +-2 levels); none for seed 0.
double noiseAt(uint32_t seed, uint32_t i) {
    if (seed == 0) return 0.0;
    const uint32_t h = hashNoise(seed, i);
    return ((h & 0xFF) + ((h >> 8) & 0xFF)) / 255.0 - 1.0;
}

}  // namespace

bool loadJpegFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + path;
        return false;
    }
    bytes->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes->insert(bytes->end(), buf, buf + n);
    std::fclose(f);
    if (bytes->empty()) {
        *error = path + " is empty";
        return false;
    }
    return true;
}

bool decodeJpeg(const uint8_t* data, size_t size, Picture* out, std::string* error) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    std::vector<uint8_t> row;
    if (setjmp(err.jump)) {
        *error = std::string("JPEG decoding failed: ") + err.message;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, const_cast<unsigned char*>(data), static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&cinfo);
    const int w = static_cast<int>(cinfo.output_width), h = static_cast<int>(cinfo.output_height);
    if (cinfo.output_components != 3) {
        jpeg_destroy_decompress(&cinfo);
        *error = "JPEG is not a colour picture";
        return false;
    }
    out->width = w;
    out->height = h;
    out->y.assign(size_t(w) * h, 0);
    out->u.assign(size_t(w) * h, 0);
    out->v.assign(size_t(w) * h, 0);
    row.resize(size_t(w) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = row.data();
        const size_t y = cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &r, 1);
        for (int x = 0; x < w; ++x) {
            out->y[y * w + x] = row[3 * x];
            out->u[y * w + x] = row[3 * x + 1];
            out->v[y * w + x] = row[3 * x + 2];
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool loadJpegPicture(const std::string& path, Picture* out, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!loadJpegFile(path, &bytes, error)) return false;
    if (!decodeJpeg(bytes.data(), bytes.size(), out, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

std::vector<uint8_t> encodeNv21Jpeg(const Nv21& f, int quality) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long memSize = 0;
    jpeg_mem_dest(&cinfo, &mem, &memSize);
    cinfo.image_width = f.width;
    cinfo.image_height = f.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(size_t(f.width) * 3);
    const size_t st = f.stride > f.width ? f.stride : f.width;
    const uint8_t* vu = f.data.data() + st * f.height;
    while (cinfo.next_scanline < cinfo.image_height) {
        const size_t y = cinfo.next_scanline;
        for (int x = 0; x < f.width; ++x) {
            const uint8_t* c = vu + (y / 2) * st + (x / 2) * 2;
            row[3 * x] = f.data[y * st + x];
            row[3 * x + 1] = c[1];
            row[3 * x + 2] = c[0];
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> out(mem, mem + memSize);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return out;
}

Nv21 pictureToNv21(const Picture& p) {
    Nv21 f;
    f.width = p.width & ~1;
    f.height = p.height & ~1;
    f.stride = f.width;
    f.data.assign(size_t(f.width) * f.height * 3 / 2, 128);
    for (int y = 0; y < f.height; ++y)
        std::memcpy(&f.data[size_t(y) * f.width], &p.y[size_t(y) * p.width], f.width);
    uint8_t* vu = f.data.data() + size_t(f.width) * f.height;
    for (int cy = 0; cy < f.height / 2; ++cy)
        for (int cx = 0; cx < f.width / 2; ++cx) {
            int su = 0, sv = 0;
            for (int k = 0; k < 4; ++k) {
                const size_t i = size_t(2 * cy + k / 2) * p.width + 2 * cx + k % 2;
                su += p.u[i];
                sv += p.v[i];
            }
            vu[size_t(cy) * f.width + 2 * cx] = static_cast<uint8_t>((sv + 2) / 4);
            vu[size_t(cy) * f.width + 2 * cx + 1] = static_cast<uint8_t>((su + 2) / 4);
        }
    return f;
}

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

bool panoramaInfo(const std::vector<uint8_t>& jpeg, int* width, int* height, int* orientation) {
    *orientation = 0;
    if (jpeg.size() > 36 && jpeg[2] == 0xFF && jpeg[3] == 0xE1 && std::memcmp(&jpeg[6], "Exif", 4) == 0)
        *orientation = jpeg[31];
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, const_cast<unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    *width = static_cast<int>(cinfo.image_width);
    *height = static_cast<int>(cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

namespace {

std::string statusText(int status) {
    char b[64];
    std::snprintf(b, sizeof b, "status 0x%08X", static_cast<unsigned>(status));
    return b;
}

// The tracking and stitching objects of one panorama, torn down in order.
class Session {
public:
    ~Session() {
        BEXO::PanoramaTracking::deleteInstance(tracking);
        BEXO::PanoramaStitching::deleteInstance(stitching);
        BEXO::Context::deleteInstance(context);
    }
    // Tracking and stitching of upright viewW x viewH viewfinder frames,
    // read at `viewStride`.
    bool open(int viewW, int viewH, int viewStride, Projection projection, std::string* error) {
        context = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
        if (!context) {
            *error = "cannot create the context";
            return false;
        }
        BEXO::TrackingConfiguration tc{};
        tc.sDim.width = viewW;
        tc.sDim.height = viewH;
        tc.sDim.planeStride[0] = tc.sDim.planeStride[1] = viewStride;
        tc.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
        tc.cameraFOV = 65.0f;
        tracking = BEXO::PanoramaTracking::newInstance(context, tc, nullptr, nullptr);
        if (!tracking) {
            *error = "cannot create the tracking object";
            return false;
        }
        BEXO::StitchingConfiguration sc{};
        sc.sDim.width = viewW;
        sc.sDim.height = viewH;
        sc.projectionKind = projection == Projection::Cylindrical ? 1 : 2;
        stitching = BEXO::PanoramaStitching::newInstance(context, sc, nullptr, nullptr);
        if (!stitching) {
            *error = "cannot create the stitching object";
            return false;
        }
        return true;
    }
    bool track(Nv21& frame, int rotation, BEXO::TrackingOutput* out, std::string* error) {
        BEXO::Image img{};
        img.pPtr = frame.data.data();
        img.sDim.width = frame.width;
        img.sDim.height = frame.height;
        img.sDim.planeStride[0] = img.sDim.planeStride[1] = frame.stride;
        img.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
        BEXO::TrackingInput in{};
        in.rotation = rotation;
        in.flags = 0;  // the first frame starts the sweep; flag 1 would reset it
        const int st = tracking->Run_Sync(&img, in, out);
        if (st != 0) {
            *error = "tracking failed: " + statusText(st);
            return false;
        }
        return true;
    }
    // One key frame (raw NV21 or its JPEG), or none with the end flag.
    bool stitch(Nv21* frame, const std::vector<uint8_t>* jpeg, int rotation, int X, int Y, uint32_t flags,
                int direction, std::string* error) {
        BEXO::Image img{};
        BEXO::KeyFrameJPEG kj{};
        BEXO::KeyFrame kf{};
        BEXO::StitchingInput in{};
        if (frame || jpeg) {
            if (jpeg) {
                kj.pData = jpeg->data();
                kj.size = static_cast<uint32_t>(jpeg->size());
                kf.u.pKeyFrameJPEG = &kj;
                kf.type = 1;
            } else {
                img.pPtr = frame->data.data();
                img.sDim.width = frame->width;
                img.sDim.height = frame->height;
                img.sDim.planeStride[0] = img.sDim.planeStride[1] = frame->stride;
                img.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
                kf.u.pKeyFrameRaw = &img;
                kf.type = 0;
            }
            kf.rotation = rotation;
            in.pImage = &kf;
        }
        in.X = X;
        in.Y = Y;
        in.flags = flags;
        in.direction = direction;
        const int st = stitching->Run_Sync(in);
        lastStatus = st;
        if (st != 0) {
            *error = (flags == 2 ? "ending the panorama failed: " : "stitching a key frame failed: ") +
                     statusText(st);
            return false;
        }
        return true;
    }
    // Ends the panorama and fetches it. An end answered 0xF0000001 with a
    // result still to fetch is a panorama cut short: it holds the key frames
    // up to the first pair that could not be joined.
    bool finish(int rotation, int X, int Y, int direction, std::vector<uint8_t>* out, bool* cut,
                std::string* error) {
        *cut = false;
        if (!stitch(nullptr, nullptr, rotation, X, Y, 2, direction, error)) {
            std::string ignored;
            if (lastStatus != static_cast<int>(BEXO::BEXO_STATUS_GENERAL_FAILURE) || !fetch(out, &ignored))
                return false;
            *cut = true;
            error->clear();
            return true;
        }
        return fetch(out, error);
    }
    bool fetch(std::vector<uint8_t>* out, std::string* error) {
        BEXO::uint32 size = 0;
        int st = stitching->GetPanoramaResult(nullptr, &size);
        if (st != 0 || size == 0) {
            *error = st == static_cast<int>(BEXO::BEXO_STATUS_NO_RESULT)
                         ? "no panorama was made (the key frames could not be registered)"
                         : "fetching the panorama failed: " + statusText(st);
            return false;
        }
        out->resize(size);
        st = stitching->GetPanoramaResult(out->data(), &size);
        if (st != 0) {
            *error = "fetching the panorama failed: " + statusText(st);
            return false;
        }
        out->resize(size);
        return true;
    }

    BEXO::Context* context = nullptr;
    BEXO::PanoramaTracking* tracking = nullptr;
    BEXO::PanoramaStitching* stitching = nullptr;
    int lastStatus = 0;
};

// Deterministic steps of 6 to 14 viewfinder pixels, like an unsteady hand.
double stepPixels(uint32_t i) {
    return 6.0 + 8.0 * (hashNoise(77, i) % 1000) / 999.0;
}

// The viewfinder: the 1920x1080 crop of the sensor, 65 degrees across its
// long side, delivered as landscape buffers whatever the phone's rotation.
constexpr int kSensorWidth = 1920, kSensorHeight = 1080;
// The default still of the 4:3 sensor.
constexpr int kKeySensorWidth = 2000, kKeySensorHeight = 1500;
constexpr double kHalfFieldTan = 0.63707026080749189;  // tan(32.5 degrees)
const double kViewfinderFocal = 0.5 * kSensorWidth / kHalfFieldTan;

// Focal of a frame whose long side spans the sensor's 65 degrees.
double longSideFocal(int width, int height) {
    return 0.5 * std::max(width, height) / kHalfFieldTan;
}

// The sizes a sweep works with, upright as the user sees them.
struct SweepGeometry {
    bool side = false;            // held portrait: frames turned by 90 or 270 degrees
    int viewW = 0, viewH = 0;     // upright viewfinder
    int keyW = 0, keyH = 0;       // upright key frame
    double keyFocal = 0;
    double spacing = 0;           // tracker's key-frame spacing, upright viewfinder pixels
    double keyAlongFov = 0, keyAcrossFov = 0;  // radians, along and across the panning axis
};

SweepGeometry sweepGeometry(const SweepOptions& o) {
    SweepGeometry g;
    g.side = o.rotation == 90 || o.rotation == 270;
    g.viewW = g.side ? kSensorHeight : kSensorWidth;
    g.viewH = g.side ? kSensorWidth : kSensorHeight;
    g.keyW = g.side ? o.keyHeight : o.keyWidth;
    g.keyH = g.side ? o.keyWidth : o.keyHeight;
    g.keyFocal = longSideFocal(o.keyWidth, o.keyHeight);
    // The tracker asks for a key frame each time the content has moved by
    // half of its tracking image, which is the viewfinder halved four times.
    g.spacing = 0.5 * (o.vertical ? g.viewH : g.viewW);
    const double along = o.vertical ? g.keyH : g.keyW, across = o.vertical ? g.keyW : g.keyH;
    g.keyAlongFov = 2.0 * std::atan(0.5 * along / g.keyFocal);
    g.keyAcrossFov = 2.0 * std::atan(0.5 * across / g.keyFocal);
    return g;
}

}  // namespace

int keyFramesInTurn(const SweepOptions& o) {
    SweepOptions h = o;
    h.vertical = false;
    const SweepGeometry g = sweepGeometry(h);
    const double step = std::max(1, o.captureEvery) * g.spacing / kViewfinderFocal;
    return 1 + static_cast<int>((kTwoPi - g.keyAlongFov) / step);
}

int keyFramesInVerticalSweep(const SweepOptions& o) {
    SweepOptions v = o;
    v.vertical = true;
    const SweepGeometry g = sweepGeometry(v);
    const double step = std::max(1, o.captureEvery) * g.spacing / kViewfinderFocal;
    // The sweep is centred on the horizon and must stop short of the zenith.
    return 1 + static_cast<int>(std::floor((2.0 * kVerticalReach - g.keyAlongFov) / (kSweepMargin * step)));
}

bool runSweep(const SweepOptions& o, SweepReport* r, std::string* error, FILE* progress) {
    if (o.rotation != 0 && o.rotation != 90 && o.rotation != 180 && o.rotation != 270) {
        *error = "rotation must be 0, 90, 180 or 270";
        return false;
    }
    if (o.keyWidth < o.keyHeight || o.keyHeight < 64 || o.keyWidth > 4000 || (o.keyWidth | o.keyHeight) & 1) {
        *error = "key frames must be landscape sensor frames of even sizes, 64 to 4000 pixels";
        return false;
    }
    const int turn = keyFramesInTurn(o);
    if (o.keyFrames < 2 || o.keyFrames > std::max(2, turn)) {
        *error = "the number of key frames must be 2 to " + std::to_string(turn) + " (a full turn)";
        return false;
    }
    if (o.captureEvery < 1) {
        *error = "key frames are captured at every n-th request, n at least 1";
        return false;
    }
    if (!loadJpegPicture(o.photo, &r->picture, error)) return false;
    const SweepGeometry g = sweepGeometry(o);
    r->keyFocal = g.keyFocal;
    r->keyWidth = g.keyW;
    r->keyHeight = g.keyH;

    // Scale the photograph so that the whole sweep stays on it; a long
    // horizontal sweep repeats it, mirrored, rather than shrink it.
    const double step = o.captureEvery * g.spacing / kViewfinderFocal;
    const double sweep = step * (o.keyFrames - 1) * kSweepMargin;
    const double alongPic = o.vertical ? r->picture.height : r->picture.width;
    const double acrossPic = o.vertical ? r->picture.width : r->picture.height;
    r->scene.picture = &r->picture;
    const double acrossScale = acrossPic / g.keyAcrossFov, alongScale = alongPic / (sweep + g.keyAlongFov);
    r->scene.mirrorRepeat = !o.vertical && alongScale < acrossScale;
    r->scene.pixelsPerRadian = 0.98 * (r->scene.mirrorRepeat ? acrossScale : std::min(alongScale, acrossScale));
    if (r->scene.mirrorRepeat && 0.5 * (sweep + g.keyAlongFov) > 0.5 * kTwoPi - 0.2) {
        // A sweep that reaches behind the start sees whole mirrored periods
        // around the circle: the scene has no edge where the longitude wraps.
        const double period = 2.0 * (r->picture.width - 1);
        const double periods = std::floor(kTwoPi * r->scene.pixelsPerRadian / period);
        if (periods >= 1) r->scene.pixelsPerRadian = periods * period / kTwoPi;
    }
    if (o.vertical && 0.5 * (sweep + g.keyAlongFov) > kVerticalReach) {
        *error = "too many key frames for a vertical sweep";
        return false;
    }

    Session s;
    if (!s.open(g.viewW, g.viewH, kSensorWidth, o.projection, error)) return false;
    const double sense = o.reverse ? -1.0 : 1.0;
    const double start = -sense * 0.5 * sweep;
    double angle = start;
    int lastDirection = -1, lastX = 0, lastY = 0;
    const int maxFrames = 8000;
    for (int i = 0; r->keyFramesCaptured < o.keyFrames; ++i) {
        if (i == maxFrames || std::fabs(angle - start) > 1.3 * sweep + 0.2) {
            *error = "the tracker asked for only " + std::to_string(r->keyRequests) + " key frames";
            return false;
        }
        Pose pose;
        (o.vertical ? pose.pitch : pose.yaw) = angle;
        Clock::time_point t0 = Clock::now();
        Nv21 frame = renderFrame(r->scene, kSensorWidth, kSensorHeight, o.rotation, kViewfinderFocal, pose, true,
                                 1000 + i, 0);
        r->renderSeconds += secondsSince(t0);
        t0 = Clock::now();
        BEXO::TrackingOutput out{};
        if (!s.track(frame, o.rotation, &out, error)) return false;
        r->trackSeconds += secondsSince(t0);
        ++r->framesTracked;
        lastDirection = out.direction;
        lastX = out.X;
        lastY = out.Y;
        if (out.isKeyFrame && r->keyRequests++ % o.captureEvery == 0) {
            t0 = Clock::now();
            Nv21 key = renderFrame(r->scene, o.keyWidth, o.keyHeight, o.rotation, g.keyFocal, pose, false,
                                   7 + r->keyFramesCaptured, 0);
            std::vector<uint8_t> jpeg;
            if (o.jpegKeyFrames) jpeg = encodeNv21Jpeg(key, 95);
            r->renderSeconds += secondsSince(t0);
            t0 = Clock::now();
            if (!s.stitch(o.jpegKeyFrames ? nullptr : &key, o.jpegKeyFrames ? &jpeg : nullptr, o.rotation, out.X,
                          out.Y, 0, out.direction, error))
                return false;
            r->stitchSeconds += secondsSince(t0);
            r->keyPoses.push_back(pose);
            r->keyIndices.push_back(i);
            ++r->keyFramesCaptured;
            if (progress && !o.quiet)
                std::fprintf(progress, "  key frame %d at frame %d: X %d, Y %d, direction %d\n",
                             r->keyFramesCaptured, i, out.X, out.Y, out.direction);
        }
        if (progress && !o.quiet && r->framesTracked % 100 == 0)
            std::fprintf(progress, "  %d frames tracked\n", r->framesTracked);
        angle += sense * stepPixels(i) / kViewfinderFocal;
    }
    if (progress && !o.quiet)
        std::fprintf(progress, "tracked %d frames, captured %d key frames; making the panorama\n",
                     r->framesTracked, r->keyFramesCaptured);
    Clock::time_point t0 = Clock::now();
    if (!s.finish(o.rotation, lastX, lastY, lastDirection, &r->panorama, &r->cut, error)) return false;
    r->finishSeconds = secondsSince(t0);
    return true;
}

bool stitchKeyFrames(const std::vector<Nv21>& frames, const std::vector<std::vector<uint8_t>>* jpegs,
                     const std::vector<int>& X, Projection projection, std::vector<uint8_t>* panorama,
                     double* finishSeconds, std::string* error, double pauseSeconds, int rotation) {
    Session s;
    const bool side = rotation == 90 || rotation == 270;
    if (!s.open(side ? kSensorHeight : kSensorWidth, side ? kSensorWidth : kSensorHeight, kSensorWidth, projection,
                error))
        return false;
    Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
        Nv21 frame = jpegs ? Nv21() : frames[i];  // the frame's bytes are not const in the public record
        if (i > 0 && pauseSeconds > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(pauseSeconds));
        if (i + 1 == frames.size()) t0 = Clock::now();
        if (!s.stitch(jpegs ? nullptr : &frame, jpegs ? &(*jpegs)[i] : nullptr, rotation, X[i], 0,
                      i + 1 == frames.size() ? 2 : 0, i == 0 ? -1 : 0, error))
            return false;
    }
    const bool ok = s.fetch(panorama, error);
    if (finishSeconds) *finishSeconds = secondsSince(t0);
    return ok;
}

bool stitchRenderedKeyFrames(const Scene& scene, Projection projection, const std::vector<double>& yaws,
                             double keyFocal, bool jpeg, std::vector<uint8_t>* panorama, std::string* error) {
    std::vector<Nv21> frames;
    std::vector<std::vector<uint8_t>> jpegs;
    std::vector<int> X;
    for (double yaw : yaws) {
        Pose pose;
        pose.yaw = yaw;
        frames.push_back(renderFrame(scene, kKeySensorWidth, kKeySensorHeight, 0, keyFocal, pose, false, 0, 0));
        if (jpeg) jpegs.push_back(encodeNv21Jpeg(frames.back(), 95));
        // The tracker's X: content displacement in viewfinder pixels.
        X.push_back(static_cast<int>(std::lround(-(yaw - yaws[0]) * keyFocal * kSensorWidth / kKeySensorWidth)));
    }
    return stitchKeyFrames(frames, jpeg ? &jpegs : nullptr, X, projection, panorama, nullptr, error);
}

bool runFrames(const std::vector<std::string>& files, Projection projection, SweepReport* r, std::string* error,
               FILE* progress) {
    if (files.size() < 2) {
        *error = "need at least two viewfinder frames";
        return false;
    }
    Session s;
    int lastDirection = -1, lastX = 0, lastY = 0;
    bool opened = false;
    for (size_t i = 0; i < files.size(); ++i) {
        Clock::time_point t0 = Clock::now();
        std::vector<uint8_t> bytes;
        Picture pic;
        if (!loadJpegFile(files[i], &bytes, error) || !decodeJpeg(bytes.data(), bytes.size(), &pic, error)) {
            *error = files[i] + ": " + *error;
            return false;
        }
        Nv21 frame = pictureToNv21(pic);
        r->renderSeconds += secondsSince(t0);
        if (!opened) {
            if (!s.open(frame.width, frame.height, frame.stride, projection, error)) return false;
            r->keyWidth = frame.width;
            r->keyHeight = frame.height;
            opened = true;
        } else if (frame.width != r->keyWidth || frame.height != r->keyHeight) {
            *error = files[i] + ": all frames must have the size of the first";
            return false;
        }
        t0 = Clock::now();
        BEXO::TrackingOutput out{};
        if (!s.track(frame, 0, &out, error)) return false;
        r->trackSeconds += secondsSince(t0);
        ++r->framesTracked;
        lastDirection = out.direction;
        lastX = out.X;
        lastY = out.Y;
        if (out.isKeyFrame) {
            ++r->keyRequests;
            r->keyIndices.push_back(static_cast<int>(i));
            t0 = Clock::now();
            if (!s.stitch(nullptr, &bytes, 0, out.X, out.Y, 0, out.direction, error)) return false;
            r->stitchSeconds += secondsSince(t0);
            ++r->keyFramesCaptured;
            if (progress)
                std::fprintf(progress, "  key frame %d: %s, X %d, Y %d, direction %d\n", r->keyFramesCaptured,
                             files[i].c_str(), out.X, out.Y, out.direction);
        }
    }
    if (progress)
        std::fprintf(progress, "tracked %d frames, captured %d key frames; making the panorama\n",
                     r->framesTracked, r->keyFramesCaptured);
    Clock::time_point t0 = Clock::now();
    if (!s.finish(0, lastX, lastY, lastDirection, &r->panorama, &r->cut, error)) return false;
    r->finishSeconds = secondsSince(t0);
    return true;
}

}  // namespace bexo_example
