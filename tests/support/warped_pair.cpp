/*
 * Renders overlapping grey frames of a made-up scene together with the exact homographies between
 * them. A seeded canvas is drawn first, large enough for the views, and each frame samples it
 * backwards: every output pixel is traced to a canvas position and interpolated there.
 * renderWarpedSweep does this for turning cameras, and renderWarpedPair takes a sweep of two
 * unless the scene supplies its own homography, which goes to renderDirect. Rotations here take
 * canvas rays into the camera, so the step between frames is R_k R_{k-1}^T.
 */
#include "support/warped_pair.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <random>

namespace {

const double kPi = 3.14159265358979323846;

struct Mat3 {
    double m[9];
};

Mat3 mul(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r.m[i * 3 + j] += a.m[i * 3 + k] * b.m[k * 3 + j];
    return r;
}

Mat3 transpose(const Mat3& a) {
    Mat3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i * 3 + j] = a.m[j * 3 + i];
    return r;
}

// Camera rotation: yaw about the vertical axis, pitch about the horizontal
// one, roll about the optical axis.
Mat3 rotation(double yawDeg, double pitchDeg, double rollDeg) {
    const double y = yawDeg * kPi / 180, p = pitchDeg * kPi / 180, r = rollDeg * kPi / 180;
    const Mat3 ry{{std::cos(y), 0, std::sin(y), 0, 1, 0, -std::sin(y), 0, std::cos(y)}};
    const Mat3 rx{{1, 0, 0, 0, std::cos(p), -std::sin(p), 0, std::sin(p), std::cos(p)}};
    const Mat3 rz{{std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1}};
    // Yaw acts first, then pitch, then roll. Changing the order changes the frames and the
    // homographies alike, but no longer gives the turn described above.
    return mul(rz, mul(rx, ry));
}

// A scene canvas: fractal value noise (sky, foliage, ground texture) under
// hard-edged blocks and discs (buildings, windows, signs), lightly blurred
// like a lens would.
struct Canvas {
    int w, h;
    double cx, cy, f;
    std::vector<float> px;

    float at(double x, double y) const {  // bilinear, edge clamped
        // Stopping just short of the last column keeps x0 + 1 inside the row: with w = 100, x is
        // at most 98.999, so columns 98 and 99 are read. The same holds for rows, so the canvas
        // must be at least 2 x 2.
        x = std::min(std::max(x, 0.0), w - 1.001);
        y = std::min(std::max(y, 0.0), h - 1.001);
        const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
        const double fx = x - x0, fy = y - y0;
        const float* r0 = &px[static_cast<size_t>(y0) * w + x0];
        const float* r1 = r0 + w;
        return static_cast<float>((r0[0] * (1 - fx) + r0[1] * fx) * (1 - fy) +
                                  (r1[0] * (1 - fx) + r1[1] * fx) * fy);
    }
};

double hashNoise(int x, int y, uint32_t seed) {
    // Unsigned arithmetic wraps by definition, so negative lattice coordinates are fine and the
    // same inputs give the same value everywhere, from 0 to 1 inclusive.
    uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u +
                 seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    return (h & 0xffffff) / double(0xffffff);
}

double valueNoise(double x, double y, uint32_t seed) {
    // floor, not a plain cast, keeps the fractions within 0 to 1 for negative positions too.
    const int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
    const double fx = x - xi, fy = y - yi;
    // Smoothstep weights have zero slope at both ends, so the noise shows no creases along the
    // lattice lines.
    const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const double a = hashNoise(xi, yi, seed), b = hashNoise(xi + 1, yi, seed);
    const double c = hashNoise(xi, yi + 1, seed), d = hashNoise(xi + 1, yi + 1, seed);
    return (a * (1 - sx) + b * sx) * (1 - sy) + (c * (1 - sx) + d * sx) * sy;
}

Canvas makeCanvas(int w, int h, double f, uint32_t seed, bool flat) {
    Canvas cv{w, h, w / 2.0, h / 2.0, f, std::vector<float>(static_cast<size_t>(w) * h)};
    // A flat scene has no texture at all; gain and noise are still applied later where the
    // renderer uses them.
    if (flat) {
        std::fill(cv.px.begin(), cv.px.end(), 118.0f);
        return cv;
    }
    std::vector<float> raw(cv.px.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double v = 0, amp = 1, freq = 1.0 / 96, norm = 0;
            // Six octaves with cells from 96 pixels down to 3. Each has its own seed so their
            // lattices do not repeat one another, and dividing by norm brings the sum back to 0 to
            // 1. Before the shapes, levels thus lie between 40 and 220.
            for (int o = 0; o < 6; ++o) {
                v += amp * valueNoise(x * freq, y * freq, seed + o);
                norm += amp;
                amp *= 0.55;
                freq *= 2.0;
            }
            // Brighter towards the top, like sky over ground.
            raw[static_cast<size_t>(y) * w + x] = static_cast<float>(40 + 150 * v / norm + 30.0 * (h - y) / h);
        }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    // One shape per 2500 pixels on average, each 6 to 66 pixels a side, so a 1000 x 500 canvas
    // gets 200. The order of the random draws below is part of the scene: adding or moving one
    // changes every later shape for the same seed.
    const int shapes = w * h / 2500;
    for (int s = 0; s < shapes; ++s) {
        const double x0 = u(rng) * w, y0 = u(rng) * h;
        const double sw = 6 + u(rng) * 60, sh = 6 + u(rng) * 60;
        const float level = static_cast<float>(20 + u(rng) * 215);
        const bool disc = u(rng) < 0.3;
        for (int y = std::max(0, int(y0)); y < std::min(h, int(y0 + sh)); ++y)
            for (int x = std::max(0, int(x0)); x < std::min(w, int(x0 + sw)); ++x) {
                if (disc) {
                    // Offsets are scaled by the half sides, so a disc is the ellipse that fills
                    // its box, and pixels outside it are skipped.
                    const double dx = (x - x0 - sw / 2) / (sw / 2), dy = (y - y0 - sh / 2) / (sh / 2);
                    if (dx * dx + dy * dy > 1) continue;
                }
                float& p = raw[static_cast<size_t>(y) * w + x];
                // A quarter of what lies beneath shows through, so shapes keep some texture
                // inside, and later ones cover earlier ones.
                p = 0.25f * p + 0.75f * level;
            }
    }
    // 3x3 binomial blur.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int xx = std::min(std::max(x + dx, 0), w - 1);
                    const int yy = std::min(std::max(y + dy, 0), h - 1);
                    // The weights are 4 in the middle, 2 beside it and 1 at the corners, 16 in
                    // sum. Reading raw and writing cv.px keeps blurred values out of their
                    // neighbours' sums.
                    s += raw[static_cast<size_t>(yy) * w + xx] * (2 - std::abs(dx)) * (2 - std::abs(dy));
                }
            cv.px[static_cast<size_t>(y) * w + x] = static_cast<float>(s / 16);
        }
    return cv;
}

// Renders the frame of a camera with rotation R (reference camera = canvas).
void renderFrame(const Canvas& cv, const Mat3& R, int w, int h, double f, double gain,
                 double sigma, std::mt19937& rng, std::vector<uint8_t>* out) {
    // The distribution needs a positive deviation, so 1.0 stands in when there is no noise; it is
    // then never drawn from. rng is the caller's, so successive frames get different noise.
    std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
    const Mat3 Rt = transpose(R);
    out->resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The optical axis passes through x = w / 2, y = h / 2, the same centre as in the K of
            // renderWarpedSweep. Changing one alone would shift the frames against their
            // homographies.
            const double d[3] = {(x - w / 2.0) / f, (y - h / 2.0) / f, 1.0};
            double r[3];
            for (int i = 0; i < 3; ++i) r[i] = Rt.m[i * 3] * d[0] + Rt.m[i * 3 + 1] * d[1] + Rt.m[i * 3 + 2] * d[2];
            // Projection onto the flat canvas holds only for rays in front of it (r[2] > 0).
            // Positions beyond the canvas repeat its edge.
            const double cx = cv.cx + cv.f * r[0] / r[2], cy = cv.cy + cv.f * r[1] / r[2];
            double v = cv.at(cx, cy) * gain;
            if (sigma > 0) v += noise(rng);
            (*out)[static_cast<size_t>(y) * w + x] =
                static_cast<uint8_t>(std::lround(std::min(std::max(v, 0.0), 255.0)));
        }
}

Mat3 inverse(const Mat3& a) {
    const double* m = a.m;
    // The adjugate, divided by the determinant below, so the matrix must not be singular.
    Mat3 r{{m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
            m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
            m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]}};
    const double det = m[0] * r.m[0] + m[1] * r.m[3] + m[2] * r.m[6];
    for (double& v : r.m) v /= det;
    return r;
}

WarpedPair renderDirect(const PairScene& s) {
    const int margin = 64;
    // The first frame sits in the left half of the canvas, which leaves a frame's width of real
    // scene on its right for a homography that moves content left. Angles and noise settings have
    // no effect on this path.
    const Canvas cv = makeCanvas(2 * s.width + 2 * margin, s.height + 2 * margin, s.focal, s.seed, s.flat);
    WarpedPair p;
    p.width = s.width;
    p.height = s.height;
    Mat3 H;
    for (int i = 0; i < 9; ++i) H.m[i] = s.directH[i] / s.directH[8];
    const Mat3 Hi = inverse(H);
    p.first.resize(static_cast<size_t>(s.width) * s.height);
    p.second.resize(p.first.size());
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            const size_t o = static_cast<size_t>(y) * s.width + x;
            const double v0 = cv.at(x + margin, y + margin);
            const double w = Hi.m[6] * x + Hi.m[7] * y + Hi.m[8];
            // Hi leads from the second frame back to the first. If H shifts content by -40 in x,
            // pixel 0 of the second frame shows what pixel 40 of the first one does.
            const double bx = (Hi.m[0] * x + Hi.m[1] * y + Hi.m[2]) / w;
            const double by = (Hi.m[3] * x + Hi.m[4] * y + Hi.m[5]) / w;
            const double v1 = cv.at(bx + margin, by + margin) * s.gain;
            // Adding 0.5 before the cast rounds to nearest; the clamp comes first, so 255.5 still
            // becomes 255.
            p.first[o] = static_cast<uint8_t>(std::min(std::max(v0, 0.0), 255.0) + 0.5);
            p.second[o] = static_cast<uint8_t>(std::min(std::max(v1, 0.0), 255.0) + 0.5);
        }
    for (int i = 0; i < 9; ++i) p.H[i] = H.m[i];
    return p;
}

}  // namespace

void applyHomography(const double* H, double x, double y, double* u, double* v) {
    // The overall scale of H cancels out, so it need not be normalised. Points where w is 0 have
    // no finite image.
    const double w = H[6] * x + H[7] * y + H[8];
    *u = (H[0] * x + H[1] * y + H[2]) / w;
    *v = (H[3] * x + H[4] * y + H[5]) / w;
}

WarpedPair renderWarpedPair(const PairScene& s) {
    if (s.useDirectH) return renderDirect(s);
    const WarpedSweep sweep = renderWarpedSweep(s, 2);
    WarpedPair p;
    p.width = s.width;
    p.height = s.height;
    p.first = sweep.frames[0];
    p.second = sweep.frames[1];
    std::memcpy(p.H, sweep.H[0].data(), sizeof(p.H));
    return p;
}

WarpedSweep renderWarpedSweep(const PairScene& s, int count) {
    // Camera k turns by k steps; the sweep is centred on the canvas camera.
    // A positive yaw moves the content of each next frame to the left.
    std::vector<Mat3> R;
    for (int k = 0; k < count; ++k) {
        const double t = k - (count - 1) / 2.0;
        const double sign = (k % 2) ? 1.0 : -1.0;  // roll and pitch alternate
        // For two frames with a yaw of 10 and a pitch of 4 degrees, the yaw angles are 5 and -5
        // and the pitches -2 and 2, so neighbours differ by the full step. Alternating signs keep
        // pitch and roll from building up over a long sweep.
        R.push_back(rotation(-t * s.yawDeg, sign * s.pitchDeg / 2, sign * s.rollDeg / 2));
    }
    const double halfSpan = (std::fabs(s.yawDeg) * (count - 1) / 2 + 2) * kPi / 180;
    // Widest angle seen: half the field of view, half the sweep and 2 degrees to spare. At 640 x
    // 480, focal 640, two frames and 10 degrees of yaw it is about 33.6 degrees, giving a canvas
    // of 913 x 697.
    const double edge = std::atan(s.width / 2.0 / s.focal) + halfSpan;
    // The tangent grows without bound towards 90 degrees, so the angle is capped at 1.45 rad.
    // Wider sweeps see the repeated canvas edge in their outer parts.
    const double reachX = std::tan(std::min(edge, 1.45)) * s.focal;
    const double reachY = (s.height / 2.0) / std::cos(std::min(edge, 1.45));
    const int cw = static_cast<int>(2 * reachX) + 64, ch = static_cast<int>(2 * reachY * 1.1) + 64;
    const Canvas cv = makeCanvas(cw, ch, s.focal, s.seed, s.flat);

    WarpedSweep out;
    out.width = s.width;
    out.height = s.height;
    // A stream apart from the one that draws the shapes, so noise settings leave the scene itself
    // unchanged.
    std::mt19937 rng(s.seed * 7919u + 1);
    const Mat3 K{{s.focal, 0, s.width / 2.0, 0, s.focal, s.height / 2.0, 0, 0, 1}};
    const Mat3 Ki{{1 / s.focal, 0, -s.width / 2.0 / s.focal, 0, 1 / s.focal,
                   -s.height / 2.0 / s.focal, 0, 0, 1}};
    for (int k = 0; k < count; ++k) {
        out.frames.emplace_back();
        const double gain = (k % 2) ? s.gain : 1.0;
        renderFrame(cv, R[k], s.width, s.height, s.focal, gain, s.noiseSigma, rng, &out.frames.back());
        // The first frame has no predecessor: count frames yield count - 1 homographies, and H[k -
        // 1] leads from frame k - 1 to frame k.
        if (k == 0) continue;
        // x_k ~ K R_k R_{k-1}^T K^-1 x_{k-1}.
        const Mat3 H = mul(K, mul(mul(R[k], transpose(R[k - 1])), Ki));
        std::array<double, 9> h;
        for (int i = 0; i < 9; ++i) h[i] = H.m[i] / H.m[8];
        out.H.push_back(h);
    }
    return out;
}
