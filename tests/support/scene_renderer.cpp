/*
 * Renders NV21 frames by asking, for each frame pixel, where it falls in a source picture and
 * sampling there. Pictures come from a decoded JPEG, from seeded noise or from one flat colour.
 * The planar, mapped and rotating entry points differ in the mapping they hand to renderWith,
 * which averages the motion samples and then applies blur, gain, noise and denoise to luma in that
 * order, and fills chroma last. Noise comes from one seeded stream, luma first and then chroma, so
 * changing the order of draws changes the frames of a given seed.
 */
#include "support/scene_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "support/bilinear.h"
#include "support/test_jpeg.h"

namespace {

uint8_t clampByte(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<uint8_t>(v + 0.5);
}

// Small, fast and the same everywhere.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    // The state just steps by a constant, wrapping at 64 bits, and the mixing works on a copy, so
    // the seed alone fixes the whole stream.
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and scales them by 2^-53. A double holds such a value exactly, so the
    // result lies in [0, 1) and cannot round up to 1.
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    // Sum of four uniforms: close enough to a unit normal for sensor noise.
    double normal() { return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508075688772; }
};

// Unit normal noise drawn from a fixed table: cheap enough for full-HD
// frames, and the same for a given seed everywhere. The seed is mixed first:
// Rng's streams of seeds s and s + 1 are one stream a step apart, so sweeps,
// which number their frames with consecutive seeds, would carry the same
// noise a few pixels along in consecutive frames, and a registration can
// join on that pattern.
class NoiseSource {
public:
    explicit NoiseSource(uint32_t seed) : rng_(mixed(seed)) {}
    // One 64-bit draw serves four samples, 16 bits at a time from the low end. The mask 0xFFFF and
    // the table's 65536 entries belong together: a smaller table would be read past its end.
    double next() {
        if (left_ == 0) {
            bits_ = rng_.next();
            left_ = 4;
        }
        const double v = table()[bits_ & 0xFFFF];
        bits_ >>= 16;
        --left_;
        return v;
    }

private:
    static uint64_t mixed(uint32_t seed) {
        uint64_t z = seed + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    static const std::vector<double>& table() {
        // Built on first use and shared by all sources; the language runs a local static's
        // initialiser once, even with concurrent callers. The fixed seed keeps the table the same
        // in every run.
        static const std::vector<double> t = [] {
            std::vector<double> v(65536);
            Rng r(12345);
            // A sum of four uniforms has variance 4 / 12, hence the factor sqrt(3) in normal(). It
            // also bounds the noise: no entry exceeds (4 - 2) * 1.732, about 3.46 sigma.
            for (double& x : v) x = r.normal();
            return v;
        }();
        return t;
    }
    Rng rng_;
    uint64_t bits_ = 0;
    int left_ = 0;
};

// [1 2 1] x [1 2 1] passes over a w x h plane, its edges replicated.
void smooth121(std::vector<float>* plane, int w, int h, int passes) {
    std::vector<float>& luma = *plane;
    for (int pass = 0; pass < passes; ++pass) {
        // The row pass writes to a second plane because its neighbours must still be unsmoothed
        // when read; the column pass then writes back. The weights sum to 1, so a flat plane keeps
        // its level. At a left edge of 10 then 20 the row pass gives (10 + 20 + 20) / 4 = 12.5.
        std::vector<float> tmp(luma.size());
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x) {
                const float* r = &luma[static_cast<size_t>(row) * w];
                tmp[static_cast<size_t>(row) * w + x] =
                    (r[std::max(x - 1, 0)] + 2 * r[x] + r[std::min(x + 1, w - 1)]) * 0.25f;
            }
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x)
                luma[static_cast<size_t>(row) * w + x] =
                    (tmp[static_cast<size_t>(std::max(row - 1, 0)) * w + x] + 2 * tmp[static_cast<size_t>(row) * w + x] +
                     tmp[static_cast<size_t>(std::min(row + 1, h - 1)) * w + x]) *
                    0.25f;
    }
}

// Renders through a mapping from frame position to picture position. Luma
// is the mean of the samples along the motion vector; a fixed-scale cut
// (an affine map) is sampled through separable column and row tables.
template <typename Map>
Nv21Image renderWith(const ScenePicture& pic, const FrameLayout& layout, const FrameEffects& fx,
                     const Map& map) {
    Nv21Image img = makeNv21(layout.width, layout.height, layout.strideY, layout.strideUV,
                             layout.chromaPadding);
    // The samplers below need at least one picture pixel. testPhoto hands out an empty picture
    // after a failed load, and the frame then stays as makeNv21 built it.
    if (pic.width < 1 || pic.height < 1) return img;
    const int w = layout.width, h = layout.height;
    const double motionLength = std::hypot(fx.motionX, fx.motionY);
    // One more sample than the length rounded up keeps neighbouring samples at most a pixel apart:
    // a motion of 3 pixels takes 4. Past 7 pixels the cap of 8 holds and the spacing grows.
    const int taps = motionLength > 0.0 ? std::min(8, static_cast<int>(std::ceil(motionLength)) + 1) : 1;
    std::vector<float> luma(static_cast<size_t>(w) * h, 0.0f);
    // A general mapping can miss the picture for some samples of a pixel, so hits are counted per
    // pixel. An affine one hits with all of them and needs no counts.
    std::vector<float> count(Map::affine ? 0 : luma.size(), 0.0f);
    for (int t = 0; t < taps; ++t) {
        // Runs from -0.5 to 0.5, so the smear is centred on the pixel's nominal position. Four
        // samples sit at -1/2, -1/6, 1/6 and 1/2 of the motion vector.
        const double a = taps > 1 ? static_cast<double>(t) / (taps - 1) - 0.5 : 0.0;
        const double mx = a * fx.motionX, my = a * fx.motionY;
        // This path relies on picture x depending on frame x alone, and y on y alone, so one pass
        // per axis fills the tables. A mapping that turns or shears the frame must not declare
        // itself affine.
        if (Map::affine) {
            std::vector<int> x0(w), x1(w), y0(h), y1(h);
            std::vector<float> fxs(w), fys(h);
            // Splits a clamped position into two neighbours and a weight. The last pixel is
            // reached as the upper neighbour: p = 99 of 100 gives 98, 99 and weight 1. A picture
            // one pixel wide gives 0 and 0, so no index leaves it.
            auto axis = [](double p, int n, int* lo, int* hi, float* f) {
                p = std::min(std::max(p, 0.0), static_cast<double>(n - 1));
                int i = static_cast<int>(p);
                if (i > n - 2) i = std::max(0, n - 2);
                *lo = i;
                *hi = std::min(i + 1, n - 1);
                *f = static_cast<float>(p - i);
            };
            for (int x = 0; x < w; ++x) {
                double px, py;
                map.at(x + mx, my, &px, &py);
                axis(px, pic.width, &x0[x], &x1[x], &fxs[x]);
            }
            for (int y = 0; y < h; ++y) {
                double px, py;
                map.at(mx, y + my, &px, &py);
                axis(py, pic.height, &y0[y], &y1[y], &fys[y]);
            }
            for (int row = 0; row < h; ++row) {
                const uint8_t* r0 = pic.y.data() + static_cast<size_t>(y0[row]) * pic.width;
                const uint8_t* r1 = pic.y.data() + static_cast<size_t>(y1[row]) * pic.width;
                const float fy = fys[row];
                float* out = &luma[static_cast<size_t>(row) * w];
                for (int x = 0; x < w; ++x) {
                    const float a0 = r0[x0[x]], b0 = r0[x1[x]], a1 = r1[x0[x]], b1 = r1[x1[x]];
                    const float top = a0 + (b0 - a0) * fxs[x];
                    const float bottom = a1 + (b1 - a1) * fxs[x];
                    out[x] += top + (bottom - top) * fy;
                }
            }
        } else {
            for (int row = 0; row < h; ++row)
                for (int x = 0; x < w; ++x) {
                    double px, py;
                    // A miss adds neither light nor count, so a pixel at the picture's border
                    // averages just the samples that landed and does not darken.
                    if (!map.at(x + mx, row + my, &px, &py)) continue;
                    const size_t i = static_cast<size_t>(row) * w + x;
                    luma[i] += static_cast<float>(bilinearSample(pic.y, pic.width, pic.height, px, py));
                    count[i] += 1.0f;
                }
        }
    }
    for (size_t i = 0; i < luma.size(); ++i) {
        const float n = Map::affine ? static_cast<float>(taps) : count[i];
        // A pixel that no sample hit stays black here instead of dividing by zero.
        luma[i] = n > 0.0f ? luma[i] / n : 0.0f;
    }
    // Blurring before the noise keeps the grain sharp, as defocus happens in the lens and noise on
    // the sensor.
    smooth121(&luma, w, h, fx.blurPasses);
    NoiseSource rng(fx.seed);
    const float gain = static_cast<float>(fx.exposureGain), sigma = static_cast<float>(fx.noiseSigma);
    for (int row = 0; row < h; ++row) {
        float* in = &luma[static_cast<size_t>(row) * w];
        uint8_t* out = img.y() + static_cast<size_t>(row) * img.strideY;
        for (int x = 0; x < w; ++x) {
            float v = in[x] * gain;
            // Draws follow the visible pixels in raster order, so the strides do not affect the
            // pattern. With sigma 0 nothing is drawn.
            if (sigma > 0.0f) v += sigma * static_cast<float>(rng.next());
            out[x] = clampByte(v);
            // Hands the rounded and clipped value back to the float plane, which the denoise
            // passes below start from.
            in[x] = out[x];
        }
    }
    if (fx.denoisePasses > 0) {
        // The sensor's clipped values, smoothed.
        smooth121(&luma, w, h, fx.denoisePasses);
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x)
                img.y()[static_cast<size_t>(row) * img.strideY + x] = clampByte(luma[static_cast<size_t>(row) * w + x]);
    }
    // Rounds down, so an odd last column or row gets no chroma sample of its own.
    const int cw = layout.width / 2, ch = layout.height / 2;
    for (int crow = 0; crow < ch; ++crow) {
        uint8_t* out = img.vu() + static_cast<size_t>(crow) * img.strideUV;
        for (int cx = 0; cx < cw; ++cx) {
            double u = 128.0, v = 128.0, px, py;
            // The centre of the 2 x 2 luma block: chroma column 3 covers luma columns 6 and 7 and
            // samples at 6.5. Chroma is sampled once at the nominal position, without motion, blur
            // or gain.
            if (!layout.lumaOnly && map.at(2 * cx + 0.5, 2 * crow + 0.5, &px, &py)) {
                u = bilinearSample(pic.u, pic.width, pic.height, px, py);
                v = bilinearSample(pic.v, pic.width, pic.height, px, py);
                // Continues the luma noise stream. Samples that miss the picture stay at 128 and
                // draw nothing, so they also shift the noise of the samples after them.
                if (fx.noiseSigma > 0.0) {
                    u += 0.5 * fx.noiseSigma * rng.next();
                    v += 0.5 * fx.noiseSigma * rng.next();
                }
            }
            // NV21 stores V before U.
            out[2 * cx] = clampByte(v);
            out[2 * cx + 1] = clampByte(u);
        }
    }
    return img;
}

}  // namespace

// The weights of each chroma row sum to zero, so any grey comes out neutral: 100, 100, 100 gives Y
// 100 and U = V = 128.
void rgbToYuv(uint8_t r, uint8_t g, uint8_t b, uint8_t* y, uint8_t* u, uint8_t* v) {
    *y = clampByte(0.299 * r + 0.587 * g + 0.114 * b);
    *u = clampByte(128.0 - 0.168735892 * r - 0.331264108 * g + 0.5 * b);
    *v = clampByte(128.0 + 0.5 * r - 0.418687589 * g - 0.081312411 * b);
}

// Many byte triples lie outside the RGB cube and get clipped: Y 255 with V 255 asks for a red of
// about 433 and gets 255. A round trip through rgbToYuv is therefore not exact in general.
void yuvToRgb(uint8_t y, uint8_t u, uint8_t v, uint8_t* r, uint8_t* g, uint8_t* b) {
    const double cb = u - 128.0, cr = v - 128.0;
    *r = clampByte(y + 1.402 * cr);
    *g = clampByte(y - 0.344136286 * cb - 0.714136286 * cr);
    *b = clampByte(y + 1.772 * cb);
}

// Fills a local picture and moves it out as the last step, so a failure leaves the caller's
// picture as it was.
bool loadJpegPicture(const std::string& path, ScenePicture* out, std::string* error) {
    std::vector<uint8_t> bytes;
    JpegSamples d;
    if (!readFileBytes(path, &bytes, error) ||
        !libjpegDecode(bytes.data(), bytes.size(), JpegDecodeAs::Coded, true, &d, error))
        return false;
    ScenePicture pic;
    pic.width = d.width;
    pic.height = d.height;
    const int comps = d.components;
    const size_t area = static_cast<size_t>(pic.width) * pic.height;
    pic.y.resize(area);
    pic.u.assign(area, 128);
    pic.v.assign(area, 128);
    for (size_t i = 0; i < area; ++i) {
        pic.y[i] = d.data[i * comps];
        // Samples are interleaved per pixel. With any other component count the first one serves
        // as luma and chroma keeps its neutral 128.
        if (comps == 3) {
            pic.u[i] = d.data[i * 3 + 1];
            pic.v[i] = d.data[i * 3 + 2];
        }
    }
    *out = std::move(pic);
    return true;
}

const ScenePicture& testPhoto(const std::string& fileName) {
    static std::mutex mutex;
    static std::map<std::string, ScenePicture> cache;
    // Held through the decode too, so two threads asking for the same photograph do not both load
    // it. The returned reference outlives the lock because a std::map does not move its entries on
    // insertion and nothing here erases them.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(fileName);
    if (it != cache.end()) return it->second;
    ScenePicture pic;
    std::string error;
    if (!loadJpegPicture(std::string(BEXO_TEST_DATA_DIR) + "/" + fileName, &pic, &error)) {
        ADD_FAILURE() << error;
        pic = ScenePicture();
    }
    return cache.emplace(fileName, std::move(pic)).first->second;
}

ScenePicture makeProceduralPicture(int width, int height, uint32_t seed) {
    ScenePicture pic;
    pic.width = width;
    pic.height = height;
    const size_t area = static_cast<size_t>(width) * height;
    // Sums of red, green and blue offsets around zero; 128 is added once at the end, so the noise
    // octaves and the discs can simply be accumulated.
    std::vector<double> acc[3];
    for (auto& a : acc) a.assign(area, 0.0);
    // The lattices and the discs share this one stream. An added or reordered draw changes the
    // picture of every seed.
    Rng rng(seed);
    // Value noise: random lattices from coarse to fine, bilinearly spread.
    for (int cell = 256; cell >= 4; cell /= 2) {
        // Interpolation reads one lattice point past the pixel's cell. With width 640 and cell 256
        // there are 2 + 2 = 4 columns, and x = 639 in cell 2 reads columns 2 and 3.
        const int gw = width / cell + 2, gh = height / cell + 2;
        // Falls with the cell size, from 36 at 256 to 30 / 8 + 6 = 9.75 at 4; the constant 6 keeps
        // the finest octave visible.
        const double amp = 30.0 * std::sqrt(cell / 256.0) + 6.0;
        for (int c = 0; c < 3; ++c) {
            std::vector<double> grid(static_cast<size_t>(gw) * gh);
            for (double& g : grid) g = (rng.uniform() - 0.5) * 2.0 * amp;
            for (int y = 0; y < height; ++y) {
                const double gy = static_cast<double>(y) / cell;
                const int y0 = static_cast<int>(gy);
                const double fy = gy - y0;
                for (int x = 0; x < width; ++x) {
                    const double gx = static_cast<double>(x) / cell;
                    const int x0 = static_cast<int>(gx);
                    const double fxv = gx - x0;
                    const double* g0 = &grid[static_cast<size_t>(y0) * gw];
                    const double* g1 = g0 + gw;
                    const double top = g0[x0] + (g0[x0 + 1] - g0[x0]) * fxv;
                    const double bot = g1[x0] + (g1[x0 + 1] - g1[x0]) * fxv;
                    acc[c][static_cast<size_t>(y) * width + x] += top + (bot - top) * fy;
                }
            }
        }
    }
    // Hard-edged discs give corners and blobs at known contrast.
    const int discs = static_cast<int>(area / 6000) + 4;
    // A 640 x 480 picture gets 51 + 4 = 55 discs of radius 3 to 28. Shades of up to 60 either way
    // are added to what is there, so overlapping discs stack.
    for (int i = 0; i < discs; ++i) {
        const double cx = rng.uniform() * width, cy = rng.uniform() * height;
        const double r = 3.0 + rng.uniform() * 25.0;
        const double shade[3] = {(rng.uniform() - 0.5) * 120, (rng.uniform() - 0.5) * 120,
                                 (rng.uniform() - 0.5) * 120};
        // The disc's bounding box cut to the picture, since a centre near the border lets the disc
        // run over it.
        for (int y = std::max(0, static_cast<int>(cy - r)); y < std::min(height, static_cast<int>(cy + r) + 1); ++y)
            for (int x = std::max(0, static_cast<int>(cx - r)); x < std::min(width, static_cast<int>(cx + r) + 1); ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
                    for (int c = 0; c < 3; ++c) acc[c][static_cast<size_t>(y) * width + x] += shade[c];
    }
    pic.y.resize(area);
    pic.u.resize(area);
    pic.v.resize(area);
    // The accumulated offsets can leave the byte range; clampByte cuts them before the colour
    // conversion.
    for (size_t i = 0; i < area; ++i)
        rgbToYuv(clampByte(128 + acc[0][i]), clampByte(128 + acc[1][i]), clampByte(128 + acc[2][i]), &pic.y[i],
                 &pic.u[i], &pic.v[i]);
    return pic;
}

ScenePicture makeFlatPicture(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
    ScenePicture pic;
    pic.width = width;
    pic.height = height;
    const size_t area = static_cast<size_t>(width) * height;
    pic.y.assign(area, y);
    pic.u.assign(area, u);
    pic.v.assign(area, v);
    return pic;
}

namespace {
// The affine flag sends renderWith down its table path, which ignores the return value of at(), so
// this mapping must succeed everywhere.
struct PlanarMap {
    static constexpr bool affine = true;
    double originX, originY, scale;
    bool at(double x, double y, double* px, double* py) const {
        *px = originX + scale * x;
        *py = originY + scale * y;
        return true;
    }
};
template <typename F>
struct GeneralMap {
    // Makes renderWith call f for each pixel and motion sample and respect a false result.
    static constexpr bool affine = false;
    double originX = 0, originY = 0, scale = 1;
    F f;
    bool at(double x, double y, double* px, double* py) const { return f(x, y, px, py); }
};
template <typename F>
GeneralMap<F> generalMap(F f) {
    // Deduces F from the argument, because the type of a lambda cannot be written out.
    return GeneralMap<F>{0, 0, 1, f};
}
}  // namespace

Nv21Image renderPlanar(const ScenePicture& picture, const FrameLayout& layout, const PlanarView& view,
                       const FrameEffects& effects) {
    return renderWith(picture, layout, effects, PlanarMap{view.originX, view.originY, view.scale});
}

Nv21Image renderMapped(const ScenePicture& picture, const FrameLayout& layout, const FrameToPicture& map,
                       const FrameEffects& effects) {
    return renderWith(picture, layout, effects, generalMap(map));
}

void poseMatrix(const CameraPose& pose, double R[9]) {
    const double cy = std::cos(pose.yaw), sy = std::sin(pose.yaw);
    const double cp = std::cos(pose.pitch), sp = std::sin(pose.pitch);
    const double cr = std::cos(pose.roll), sr = std::sin(pose.roll);
    // Yaw acts on the world direction first. At 90 degrees this matrix takes (1, 0, 0) to (0, 0,
    // 1): what lay to the right is now straight ahead.
    const double Y[9] = {cy, 0, -sy, 0, 1, 0, sy, 0, cy};
    const double P[9] = {1, 0, 0, 0, cp, -sp, 0, sp, cp};
    const double Z[9] = {cr, -sr, 0, sr, cr, 0, 0, 0, 1};
    double PY[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            PY[3 * i + j] = 0;
            for (int k = 0; k < 3; ++k) PY[3 * i + j] += P[3 * i + k] * Y[3 * k + j];
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            R[3 * i + j] = 0;
            for (int k = 0; k < 3; ++k) R[3 * i + j] += Z[3 * i + k] * PY[3 * k + j];
        }
}

namespace {
// Pixel centres sit at whole numbers, so the middle of 640 columns is 319.5. Each coordinate falls
// back to the centre on its own.
void principalPoint(const PinholeCamera& cam, const FrameLayout& layout, double* cx, double* cy) {
    *cx = cam.cx < 0 ? (layout.width - 1) * 0.5 : cam.cx;
    *cy = cam.cy < 0 ? (layout.height - 1) * 0.5 : cam.cy;
}
}  // namespace

bool projectDirection(const PinholeCamera& camera, const FrameLayout& layout, const CameraPose& pose,
                      const double d[3], double* x, double* y) {
    double R[9];
    poseMatrix(pose, R);
    const double c0 = R[0] * d[0] + R[1] * d[1] + R[2] * d[2];
    const double c1 = R[3] * d[0] + R[4] * d[1] + R[5] * d[2];
    const double c2 = R[6] * d[0] + R[7] * d[1] + R[8] * d[2];
    // A direction in or behind the camera's plane has no image, and dividing by c2 would fail or
    // mirror it. The outputs stay untouched then. Positions outside the frame still return true.
    if (c2 <= 0) return false;
    double cx, cy;
    principalPoint(camera, layout, &cx, &cy);
    *x = cx + camera.focal * c0 / c2;
    *y = cy + camera.focal * c1 / c2;
    return true;
}

namespace {
// The picture position of a world direction on the scene's surface.
bool pictureOf(const ScenePicture& picture, const RotatingScene& scene, double w0, double w1, double w2, double* px,
               double* py) {
    const double kPi = 3.14159265358979323846;
    if (scene.surface == SceneSurface::Equirectangular) {
        // Straight ahead is the picture's centre, and (1, 0, 0) has longitude pi / 2, which is
        // column 3000 of 4000. Just ratios of the components count here and on the plane, so
        // callers need not normalise.
        const double lon = std::atan2(w0, w2), lat = std::atan2(w1, std::hypot(w0, w2));
        *px = (lon / (2 * kPi) + 0.5) * picture.width;
        *py = (lat / kPi + 0.5) * picture.height;
        return true;
    }
    // The plane lies in front of the camera's origin; directions at or behind its horizon never
    // meet it, and the limit also keeps the quotients finite.
    if (w2 <= 1e-9) return false;
    *px = (picture.width - 1) * 0.5 + scene.surfaceFocal * w0 / w2;
    *py = (picture.height - 1) * 0.5 + scene.surfaceFocal * w1 / w2;
    return true;
}

// The ideal offset from the principal point of a distorted one (pixels):
// fixed-point steps on r_ideal = r_seen / (1 + k1 r^2 + k2 r^4). Each step
// shrinks the error by about 2 |k1| r^2, so eight reach far below a
// thousandth of a pixel for the lenses of phones.
void undistort(const PinholeCamera& cam, double halfDiagonal, double dx, double dy, double* ux, double* uy) {
    const double sx = dx / halfDiagonal, sy = dy / halfDiagonal;
    // Starts from the seen point itself. With sx = 0.5, sy = 0 and k1 = -0.1 the first step gives
    // 0.5 / 0.975 = 0.5128, already near the limit of about 0.5135.
    double x = sx, y = sy;
    for (int i = 0; i < 8; ++i) {
        const double r2 = x * x + y * y;
        const double g = 1.0 + cam.k1 * r2 + cam.k2 * r2 * r2;
        x = sx / g;
        y = sy / g;
    }
    *ux = x * halfDiagonal;
    *uy = y * halfDiagonal;
}
}  // namespace

Nv21Image renderRotating(const ScenePicture& picture, const RotatingScene& scene, const FrameLayout& layout,
                         const PinholeCamera& camera, const CameraPose& pose, const FrameEffects& effects) {
    double R[9];
    poseMatrix(pose, R);
    double cx, cy;
    principalPoint(camera, layout, &cx, &cy);
    const CameraPose& turn = effects.readoutTurn;
    const bool rolling = turn.yaw != 0 || turn.pitch != 0 || turn.roll != 0;
    // With one pose for the whole frame and no distortion, a single matrix serves all pixels and
    // the row table below is not needed.
    if (!rolling && camera.k1 == 0 && camera.k2 == 0)
        return renderWith(picture, layout, effects, generalMap([&](double x, double y, double* px, double* py) {
            const double c0 = (x - cx) / camera.focal, c1 = (y - cy) / camera.focal;
            // World direction = R^T (c0, c1, 1).
            const double w0 = R[0] * c0 + R[3] * c1 + R[6];
            const double w1 = R[1] * c0 + R[4] * c1 + R[7];
            const double w2 = R[2] * c0 + R[5] * c1 + R[8];
            return pictureOf(picture, scene, w0, w1, w2, px, py);
        }));
    // One pose per sensor row, interpolated between them: the turn over one
    // row is tiny, so the blend of neighbouring matrices is a rotation to far
    // below a pixel.
    const bool columns = layout.height > layout.width;
    const int lines = columns ? layout.width : layout.height;
    // One pose more than there are lines, so that the last line also has a successor to blend
    // with.
    std::vector<double> rows(size_t(lines + 1) * 9);
    for (int i = 0; i <= lines; ++i) {
        const double s = double(i) / lines - 0.5;
        const CameraPose p{pose.yaw + s * turn.yaw, pose.pitch + s * turn.pitch, pose.roll + s * turn.roll};
        poseMatrix(p, &rows[size_t(i) * 9]);
    }
    const double halfDiagonal = 0.5 * std::hypot(double(layout.width), double(layout.height));
    return renderWith(picture, layout, effects, generalMap([&](double x, double y, double* px, double* py) {
        double ux = x - cx, uy = y - cy;
        // Distortion is defined on offsets from the principal point, so it is removed before
        // dividing by the focal. The readout line below still uses the raw x and y, since it
        // depends on where the light lands on the sensor.
        if (camera.k1 != 0 || camera.k2 != 0) undistort(camera, halfDiagonal, ux, uy, &ux, &uy);
        const double c0 = ux / camera.focal, c1 = uy / camera.focal;
        // The sensor row this sample is read on.
        const double line = std::min(std::max(columns ? layout.width - 1 - x : y, 0.0), double(lines));
        const int i = std::min(int(line), lines - 1);
        const double f = line - i;
        const double* a = &rows[size_t(i) * 9];
        const double* b = a + 9;
        double M[9];
        for (int k = 0; k < 9; ++k) M[k] = a[k] + (b[k] - a[k]) * f;
        const double w0 = M[0] * c0 + M[3] * c1 + M[6];
        const double w1 = M[1] * c0 + M[4] * c1 + M[7];
        const double w2 = M[2] * c0 + M[5] * c1 + M[8];
        return pictureOf(picture, scene, w0, w1, w2, px, py);
    }));
}
