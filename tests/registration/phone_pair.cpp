/*
 * Renders two overlapping luma frames of a camera that turns about its centre, together with the
 * homography between them. The two camera poses drive everything: they fix how large the scenery
 * must be, each frame is rendered from its own pose, and the homography is computed from the same
 * rotations, so the truth does not depend on matching. Frames may be rendered small and enlarged
 * to lose fine detail. Noise frames bypass the renderer and have no relation to the homography.
 */
#include "phone_pair.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "support/device_camera.h"
#include "support/scene_renderer.h"

namespace {

const double kPi = 3.14159265358979323846;

// Generated pictures are made on first use and kept for the whole run. The returned references
// stay valid when another is added, because a std::map does not move its elements.
const ScenePicture& picture(PairScenery s) {
    static std::map<int, ScenePicture> made;
    switch (s) {
        case PairScenery::Aitzgorri:
            return testPhoto("aitzgorri.jpg");
        case PairScenery::Picos:
            return testPhoto("picos_de_europa.jpg");
        case PairScenery::Flat: {
            auto it = made.find(1);
            if (it == made.end()) it = made.emplace(1, makeFlatPicture(64, 64, 128)).first;
            return it->second;
        }
        default: {
            auto it = made.find(0);
            if (it == made.end()) it = made.emplace(0, makeProceduralPicture(3000, 2200, 11)).first;
            return it->second;
        }
    }
}

// Row-major 3 by 3 product. out must not be a or b, as it is written while both are still being
// read.
void mul(const double* a, const double* b, double* out) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
}

// Largest |x / z| and |y / z| of the world directions of a frame's border.
void planeExtent(const double* R, double f, int w, int h, double* ex, double* ey) {
    // Pixel centres lie on whole coordinates, so the middle of 1920 columns is 959.5. The maxima
    // are only ever raised, never reset: the caller starts them at zero and passes the same pair
    // for both frames.
    const double cx = (w - 1) * 0.5, cy = (h - 1) * 0.5;
    for (int i = 0; i <= 20; ++i)
        for (int side = 0; side < 4; ++side) {
            const double t = i / 20.0;
            double x = side < 2 ? t * (w - 1) : (side == 2 ? 0 : w - 1);
            double y = side < 2 ? (side == 0 ? 0 : h - 1) : t * (h - 1);
            const double c0 = (x - cx) / f, c1 = (y - cy) / f;
            // R takes world directions to camera directions, so its transpose, read here column by
            // column, takes the pixel's ray back to the world.
            const double w0 = R[0] * c0 + R[3] * c1 + R[6];
            const double w1 = R[1] * c0 + R[4] * c1 + R[7];
            const double w2 = R[2] * c0 + R[5] * c1 + R[8];
            *ex = std::max(*ex, std::fabs(w0 / w2));
            *ey = std::max(*ey, std::fabs(w1 / w2));
        }
}

// Copies row by row because the image's stride may exceed its width; the result has no padding.
std::vector<uint8_t> luma(const Nv21Image& img) {
    std::vector<uint8_t> out(static_cast<size_t>(img.width) * img.height);
    for (int r = 0; r < img.height; ++r)
        std::copy(img.y() + static_cast<size_t>(r) * img.strideY,
                  img.y() + static_cast<size_t>(r) * img.strideY + img.width,
                  out.begin() + static_cast<size_t>(r) * img.width);
    return out;
}

std::vector<uint8_t> noiseFrame(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(128.0, 40.0);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    // The clamp has to come before the cast: a normal distribution has no bounds, and converting a
    // double outside the byte range is undefined.
    for (uint8_t& v : out)
        v = static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(n(rng)))));
    return out;
}

// Bilinear, pixel centres aligned, clamped at the border.
std::vector<uint8_t> scaleUp(const std::vector<uint8_t>& in, int w, int h, int outW, int outH,
                             double scale) {
    std::vector<uint8_t> out(static_cast<size_t>(outW) * outH);
    for (int y = 0; y < outH; ++y) {
        // At scale 2, output row 3 reads from (3 + 0.5) / 2 - 0.5 = 1.25, a quarter of the way
        // from row 1 to row 2. Row 0 would read from -0.25 and is clamped to 0.
        const double sy = std::min(std::max((y + 0.5) / scale - 0.5, 0.0), h - 1.0);
        // Stopping at h - 2 keeps a row below for the blend; on the last row fy becomes 1 instead.
        // A single-row image uses row 0 twice.
        const int y0 = std::min(static_cast<int>(sy), h - 2 < 0 ? 0 : h - 2);
        const int y1 = std::min(y0 + 1, h - 1);
        const double fy = sy - y0;
        for (int x = 0; x < outW; ++x) {
            const double sx = std::min(std::max((x + 0.5) / scale - 0.5, 0.0), w - 1.0);
            const int x0 = std::min(static_cast<int>(sx), w - 2 < 0 ? 0 : w - 2);
            const int x1 = std::min(x0 + 1, w - 1);
            const double fx = sx - x0;
            const auto at = [&](int r, int c) { return static_cast<double>(in[static_cast<size_t>(r) * w + c]); };
            const double v = (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x1)) +
                             fy * ((1 - fx) * at(y1, x0) + fx * at(y1, x1));
            out[static_cast<size_t>(y) * outW + x] = static_cast<uint8_t>(std::lround(v));
        }
    }
    return out;
}

}  // namespace

PhonePair renderPhonePair(const PhonePairPlan& s) {
    PhonePair p;
    p.width = s.width;
    p.height = s.height;
    const double f = deviceFocal(s.width, s.height);
    p.shift = s.spacing * s.width;
    // Turning by an angle moves the centre by f * tan(angle), so the arctangent gives the turn for
    // the wanted shift: 0.3 of 1920 columns is 576 pixels. Half of it goes to each side of the
    // heading.
    const double yaw = std::atan(p.shift / f);
    CameraPose a, b;
    a.yaw = s.headingDeg * kPi / 180 - yaw / 2;
    b.yaw = s.headingDeg * kPi / 180 + yaw / 2;
    // Dividing by 360 instead of 180 halves the angle: a pitch of 0.4 degrees becomes -0.2 for the
    // first frame and 0.2 for the second. The roll goes wholly to the second.
    a.pitch = -s.pitchDeg * kPi / 360;
    b.pitch = s.pitchDeg * kPi / 360;
    b.roll = s.rollDeg * kPi / 180;
    double Ra[9], Rb[9];
    poseMatrix(a, Ra);
    poseMatrix(b, Rb);

    // The plane's picture is scaled so that both frames stay on it.
    double ex = 0, ey = 0;
    planeExtent(Ra, f, s.width, s.height, &ex, &ey);
    planeExtent(Rb, f, s.width, s.height, &ex, &ey);
    // Rendered at the small size with the focal scaled alike: pixel centres
    // map as x = scale (x_small + 1/2) - 1/2, so the principal point and the
    // truth below stay those of the full frame.
    const int smallW = static_cast<int>(std::lround(s.width / s.softScale));
    const int smallH = static_cast<int>(std::lround(s.height / s.softScale));
    const double scale = static_cast<double>(s.width) / smallW;
    auto render = [&](PairScenery which, const CameraPose& pose, const FrameEffects& fx) {
        if (which == PairScenery::Noise) return noiseFrame(s.width, s.height, fx.seed);
        const ScenePicture& pic = picture(which);
        RotatingScene scene;
        scene.surface = s.wholeSphere ? SceneSurface::Equirectangular : SceneSurface::FlatPlane;
        // The tighter axis decides. With a 3000-pixel-wide picture and ex = 0.9, the width allows
        // 0.98 * 1499.5 / 0.9, about 1633, which puts the outermost ray about 1470 pixels from the
        // centre and leaves a 2 percent margin.
        scene.surfaceFocal =
            0.98 * std::min((pic.width - 1) * 0.5 / ex, (pic.height - 1) * 0.5 / ey);
        FrameLayout layout;
        layout.width = smallW;
        layout.height = smallH;
        layout.lumaOnly = true;
        PinholeCamera cam;
        // Dividing the focal by the same factor as the frame keeps the field of view.
        cam.focal = f / scale;
        const std::vector<uint8_t> small = luma(renderRotating(pic, scene, layout, cam, pose, fx));
        return smallW == s.width ? small : scaleUp(small, smallW, smallH, s.width, s.height, scale);
    };
    FrameEffects fa, fb;
    fa.noiseSigma = fb.noiseSigma = s.noiseSigma;
    // Odd and even seeds keep the noise of the two frames apart, also between plans: seed 1 gives
    // 3 and 4, seed 2 gives 5 and 6.
    fa.seed = 2 * s.seed + 1;
    fb.seed = 2 * s.seed + 2;
    fa.exposureGain = s.firstGain;
    fb.exposureGain = s.gain;
    fb.blurPasses = s.blurPasses;
    p.left = render(s.first, a, fa);
    p.right = render(s.second, b, fb);

    // right = K Rb Ra^T K^-1 left.
    const double cx = (s.width - 1) * 0.5, cy = (s.height - 1) * 0.5;
    const double K[9] = {f, 0, cx, 0, f, cy, 0, 0, 1};
    const double Ki[9] = {1 / f, 0, -cx / f, 0, 1 / f, -cy / f, 0, 0, 1};
    // The inverse of a rotation is its transpose, so this takes the left camera's directions back
    // to the world before Rb takes them into the right camera.
    double RaT[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) RaT[3 * i + j] = Ra[3 * j + i];
    double t0[9], t1[9], H[9];
    mul(Rb, RaT, t0);
    mul(K, t0, t1);
    mul(t1, Ki, H);
    // A homography is defined only up to a factor; dividing by the last element fixes it at 1.
    for (int i = 0; i < 9; ++i) p.H[i] = H[i] / H[8];
    return p;
}
