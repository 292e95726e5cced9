/*
 * Builds a scene of upright textured cards in front of a photograph at infinity and renders it as
 * camera frames. parallaxCards turns key-frame angles into a plan; the constructor turns a plan
 * into rectangles in metres and one atlas, the photograph on top and the card textures below.
 * Rendering sends a ray through a pixel from the lens centre that centreOf gives, and hit picks
 * the nearest card or leaves the photograph. nearAlong and nearShare use the same hit test, so
 * what they count as covered agrees with what is drawn.
 */
#include "support/parallax_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

const double kPi = 3.14159265358979323846;

double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A reproducible number in [0, 1) per (seed, index).
double unit(uint32_t seed, int i) {
    // The seed fills the high half and the index is spread by an odd multiplier, all in wrapping
    // unsigned arithmetic, so the result is the same on every platform.
    uint64_t z = (uint64_t(seed) << 32) + uint64_t(i) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53: the largest
    // result is just below 1, never 1 itself.
    return double((z ^ (z >> 31)) >> 11) * (1.0 / 9007199254740992.0);
}

const int kTextureRows = 1024;

// The unit world rays of a frame's pixels.
struct FrameRays {
    double R[9], cx, cy, f;
    FrameRays(const FrameLayout& layout, const PinholeCamera& camera, const CameraPose& pose) {
        poseMatrix(pose, R);
        // A negative cx or cy selects the frame's middle between pixel centres: a width of 640
        // gives 319.5.
        cx = camera.cx < 0 ? (layout.width - 1) * 0.5 : camera.cx;
        cy = camera.cy < 0 ? (layout.height - 1) * 0.5 : camera.cy;
        f = camera.focal;
    }
    void at(double x, double y, double w[3]) const {
        const double c0 = (x - cx) / f, c1 = (y - cy) / f;
        // The rows of R are the camera's axes in world space, so this applies the transpose of R
        // to (c0, c1, 1). The result is scaled to length 1 because hit reads its ray parameter as
        // metres.
        w[0] = R[0] * c0 + R[3] * c1 + R[6];
        w[1] = R[1] * c0 + R[4] * c1 + R[7];
        w[2] = R[2] * c0 + R[5] * c1 + R[8];
        const double n = std::sqrt(dot(w, w));
        for (int k = 0; k < 3; ++k) w[k] /= n;
    }
};

}  // namespace

ParallaxSceneSpec parallaxCards(const std::vector<double>& keyAngles, bool vertical, int perStep, double widthDeg,
                                bool strong, uint32_t seed) {
    ParallaxSceneSpec s;
    s.vertical = vertical;
    s.seed = seed;
    const double deg = kPi / 180.0;
    int n = 0;
    // n counts cards and poles together and selects the random draws. The offsets 100 to 400 keep
    // the kinds of draw apart while fewer than 100 pieces are placed.
    auto add = [&](double angle, double width, double height, double across) {
        s.angles.push_back(angle);
        s.widths.push_back(width);
        s.heights.push_back(height);
        s.distances.push_back(1.6 + 3.4 * unit(seed, 100 + n));
        s.across.push_back(across);
        ++n;
    };
    for (size_t k = 0; k + 1 < keyAngles.size(); ++k) {
        const double a = keyAngles[k], b = keyAngles[k + 1];
        for (int i = 0; i < perStep; ++i) {
            // Each card stays in its own part of the step: with perStep 2 the first lands in [0.1,
            // 0.4) of the way from a to b, the second in [0.6, 0.9). A strong plan puts the first
            // at exactly 0.5.
            const double at = strong && i == 0 ? 0.5 : (i + 0.2 + 0.6 * unit(seed, n)) / perStep;
            const double width = widthDeg * deg * (strong ? 1.0 : 0.7 + 0.6 * unit(seed, 200 + n));
            const double height = (strong ? 45.0 : 12.0 + 14.0 * unit(seed, 300 + n)) * deg;
            // Cards stray up to 3 degrees off the axis when strong, otherwise up to 10. The pole
            // wraps round within the same step: a card at 0.8 has its pole at 0.17.
            add(a + (b - a) * at, width, height, (unit(seed, 400 + n) - 0.5) * (strong ? 6.0 : 20.0) * deg);
            // A thin pole beside it.
            add(a + (b - a) * std::fmod(at + 0.37, 1.0), 2.5 * deg, 70.0 * deg, 0.0);
        }
    }
    return s;
}

ParallaxScene::ParallaxScene(const ParallaxSceneSpec& plan)
    : photo_(&testPhoto(plan.photo)), lensOffset_(plan.lensOffset) {
    const ScenePicture& photo = *photo_;
    const ScenePicture tex = makeProceduralPicture(std::max(photo.width, 64), kTextureRows, plan.seed);
    atlas_.width = photo.width;
    atlas_.height = photo.height + kTextureRows;
    // Appends the texture rows to a photograph plane, each cut to the photograph's width because
    // one plane has a single row length. The texture may be wider, as it is made at least 64
    // pixels across.
    auto stack = [&](const std::vector<uint8_t>& top, const std::vector<uint8_t>& below, std::vector<uint8_t>* out) {
        *out = top;
        for (int row = 0; row < kTextureRows; ++row)
            out->insert(out->end(), below.begin() + size_t(row) * tex.width,
                        below.begin() + size_t(row) * tex.width + photo.width);
    };
    stack(photo.y, tex.y, &atlas_.y);
    stack(photo.u, tex.u, &atlas_.u);
    stack(photo.v, tex.v, &atlas_.v);
    const size_t n = plan.angles.size();
    // Each card owns an equal vertical strip of the texture area; max avoids a division by zero
    // for a plan without cards.
    const double slot = double(photo.width) / std::max<size_t>(n, 1);
    for (size_t i = 0; i < n; ++i) {
        Card c;
        const double along = plan.angles[i], off = plan.across[i];
        const double yaw = plan.vertical ? off : along, pitch = plan.vertical ? along : off;
        // Direction of the card's centre from the pivot, the renderer's
        // convention (x right, y down, z forward; a pose of this yaw and
        // pitch looks along it).
        CameraPose pose;
        pose.yaw = yaw;
        pose.pitch = pitch;
        double R[9];
        poseMatrix(pose, R);
        const double dir[3] = {R[6], R[7], R[8]};
        const double right[3] = {R[0], R[1], R[2]};
        // This is the camera's y axis, which points down the image, so b in hit grows downwards
        // like the atlas rows.
        const double up[3] = {R[3], R[4], R[5]};
        const double d = plan.distances[i];
        for (int k = 0; k < 3; ++k) {
            c.centre[k] = d * dir[k];
            c.right[k] = right[k];
            c.up[k] = up[k];
            c.normal[k] = dir[k];
        }
        // Turns an angular width into metres: 18 degrees seen from 2 m gives 2 * tan(9 degrees),
        // about 0.32 m each side of the centre.
        c.halfW = d * std::tan(0.5 * plan.widths[i]);
        c.halfH = d * std::tan(0.5 * plan.heights[i]);
        // A cut of the texture of the card's own aspect, 400 texture pixels
        // per metre at most (finer than the frames see it from 2 m).
        c.texW = std::min(slot - 4.0, 800.0 * c.halfW);
        c.texH = std::min(double(kTextureRows - 4), 800.0 * c.halfH);
        // Starts 2 pixels inside the strip, and texW is at most the strip less 4, so interpolation
        // at a card's edge does not pick up its neighbour's texture.
        c.texX0 = slot * double(i) + 2.0;
        c.texY0 = photo.height + 2.0;
        cards_.push_back(c);
    }
    // The pointers are taken only once cards_ is complete, since a push_back that reallocates
    // would leave them dangling.
    for (const Card& c : cards_) all_.push_back(&c);
}

void ParallaxScene::centreOf(const CameraPose& pose, double c[3]) const {
    double R[9];
    poseMatrix(pose, R);
    for (int k = 0; k < 3; ++k) c[k] = lensOffset_ * R[6 + k];
}

// Intersects the ray with each card's plane. The index returned refers to the list passed in, not
// to cards_, and t, a and b are written only when a card is hit.
int ParallaxScene::hit(const std::vector<const Card*>& cards, const double c[3], const double w[3], double grow,
                       double* t, double* a, double* b) {
    int best = -1;
    for (size_t i = 0; i < cards.size(); ++i) {
        const Card& k = *cards[i];
        const double den = dot(w, k.normal);
        // Normals point away from the pivot, so this drops cards seen edge-on or from behind and
        // keeps the division below finite.
        if (den <= 1e-9) continue;
        const double rel[3] = {k.centre[0] - c[0], k.centre[1] - c[1], k.centre[2] - c[2]};
        const double ti = dot(rel, k.normal) / den;
        if (ti <= 0 || (best >= 0 && ti >= *t)) continue;
        const double p[3] = {c[0] + ti * w[0] - k.centre[0], c[1] + ti * w[1] - k.centre[1],
                             c[2] + ti * w[2] - k.centre[2]};
        const double ai = dot(p, k.right), bi = dot(p, k.up);
        // grow is an angle, so the added border widens with distance: 0.05 rad at 2 m adds 0.1 m
        // on each side.
        const double g = grow * ti;
        if (std::fabs(ai) > k.halfW + g || std::fabs(bi) > k.halfH + g) continue;
        best = int(i);
        *t = ti;
        *a = ai;
        *b = bi;
    }
    return best;
}

bool ParallaxScene::nearAlong(const double c[3], const double w[3], double margin) const {
    double t, a, b;
    return hit(all_, c, w, margin, &t, &a, &b) >= 0;
}

Nv21Image ParallaxScene::render(const FrameLayout& layout, const PinholeCamera& camera, const CameraPose& pose,
                                const FrameEffects& effects) const {
    const FrameRays rays(layout, camera, pose);
    const double* R = rays.R;
    double c[3];
    centreOf(pose, c);
    const double f = camera.focal;
    const ScenePicture& photo = *photo_;
    // Only the cards this frame can see.
    std::vector<const Card*> visible;
    // The frame's half diagonal in tangent units, the same units as x, y and size below. Comparing
    // circles may keep a card that is just out of view, which costs only time.
    const double reach = std::hypot(layout.width, layout.height) * 0.5 / f;
    for (const Card& k : cards_) {
        const double rel[3] = {k.centre[0] - c[0], k.centre[1] - c[1], k.centre[2] - c[2]};
        const double z = R[6] * rel[0] + R[7] * rel[1] + R[8] * rel[2];
        if (z <= 0.05) {
            visible.push_back(&k);  // beside or behind the lens: keep, the ray test decides
            continue;
        }
        const double x = (R[0] * rel[0] + R[1] * rel[1] + R[2] * rel[2]) / z;
        const double y = (R[3] * rel[0] + R[4] * rel[1] + R[5] * rel[2]) / z;
        const double size = std::hypot(k.halfW, k.halfH) / z;
        if (std::hypot(x, y) - size <= reach) visible.push_back(&k);
    }
    return renderMapped(atlas_, layout, [&](double x, double y, double* px, double* py) {
        double w[3];
        rays.at(x, y, w);
        double t, a, b;
        const int i = hit(visible, c, w, 0.0, &t, &a, &b);
        if (i >= 0) {
            // Maps a from [-halfW, halfW] and b from [-halfH, halfH] onto the card's cut of the
            // atlas; the card's centre lands in the middle of the cut.
            const Card& k = *visible[size_t(i)];
            *px = k.texX0 + (a / k.halfW * 0.5 + 0.5) * k.texW;
            *py = k.texY0 + (b / k.halfH * 0.5 + 0.5) * k.texH;
            return true;
        }
        // The background depends on the ray's direction alone and not on c, which is what puts it
        // at infinity. The row is capped at the photograph's last one because card textures follow
        // directly below it in the atlas.
        const double lon = std::atan2(w[0], w[2]), lat = std::atan2(w[1], std::hypot(w[0], w[2]));
        *px = (lon / (2 * kPi) + 0.5) * photo.width;
        *py = std::min((lat / kPi + 0.5) * photo.height, photo.height - 1.0);
        return true;
    }, effects);
}

double ParallaxScene::nearShare(const FrameLayout& layout, const PinholeCamera& camera, const CameraPose& pose) const {
    const FrameRays rays(layout, camera, pose);
    double c[3];
    centreOf(pose, c);
    int in = 0, all = 0;
    // Samples every 8th pixel both ways, so a 640 x 480 frame costs 80 * 60 = 4800 rays.
    for (int y = 0; y < layout.height; y += 8)
        for (int x = 0; x < layout.width; x += 8) {
            double w[3];
            rays.at(x, y, w);
            in += nearAlong(c, w, 0.0);
            ++all;
        }
    return all ? double(in) / all : 0.0;
}
