/*
 * Draws the key frames of a camera sweep from one known picture, feeds them to the panorama
 * stitcher and scores the panorama that comes back against that same picture. runSweep drives it
 * all: each key frame gets a pose, is rendered, optionally softened, turned or compressed, and
 * goes to the stitcher with its position. With tracking on, trackSweep first runs a simulated
 * viewfinder stream and supplies the poses, positions and directions. After the last key frame the
 * JPEG is fetched and decoded, and place searches for the mapping from output pixels to world rays
 * that correlates best with the picture. The luma, seam and tile scores all rest on that mapping,
 * so it must be found before any of them is taken.
 */
#include "support/sweep_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "BEXOPanorama.h"
#include "common/jpeg_codec.h"
#include "engine/registration_thread.h"
#include "platform/memory.h"
#include "support/bilinear.h"
#include "support/device_camera.h"
#include "support/test_jpeg.h"

namespace {

const double kPi = 3.14159265358979323846;

// The sensor frame of an upright one that turns upright clockwise by 90.
Nv21Image turnCounterClockwise(const Nv21Image& u) {
    const int w = u.width, h = u.height;
    Nv21Image r = makeNv21(h, w);
    // Row yr of the result is column w - 1 - yr of the upright frame, read downwards. With w = 4
    // the first sensor row is therefore the upright frame's column 3, and a clockwise turn puts it
    // back on the right.
    for (int yr = 0; yr < w; ++yr)
        for (int xr = 0; xr < h; ++xr) r.y()[size_t(yr) * r.strideY + xr] = u.y()[size_t(xr) * u.strideY + (w - 1 - yr)];
    // Chroma turns by whole pairs: k walks the two bytes of a pair in their stored order, so V and
    // U never change places.
    for (int cyr = 0; cyr < w / 2; ++cyr)
        for (int cxr = 0; cxr < h / 2; ++cxr)
            for (int k = 0; k < 2; ++k)
                r.vu()[size_t(cyr) * r.strideUV + 2 * cxr + k] =
                    u.vu()[size_t(cxr) * u.strideUV + 2 * (w / 2 - 1 - cyr) + k];
    return r;
}

// A frame as a phone's scaler gives it from a stream 1/scale of its size:
// `draw` renders the small frame (the same camera, focal and principal point
// scaled, a pixel's border around), which is enlarged bilinearly. A lens's
// distortion and a shutter's readout are drawn over the small frame's own
// diagonal and rows, that border included (a fraction of a per cent).
Nv21Image softFrame(const FrameLayout& layout, const PinholeCamera& cam, double scale,
                    const std::function<Nv21Image(const FrameLayout&, const PinholeCamera&)>& draw) {
    // At a scale of 1 or less nothing is resampled, so the frame keeps exactly the pixels that
    // draw gave it.
    if (!(scale > 1)) return draw(layout, cam);
    // Full-size position x lies at (x + 0.5) / scale + 0.5 of the small frame.
    auto small = [scale](double x) { return (x + 0.5) / scale + 0.5; };
    FrameLayout s = layout;
    // The even size leaves a right-hand neighbour for the last sample. For width 1920 at scale 2,
    // small(1920) is 960.75 and the width becomes 962; the last pixel, 1919, lands at 960.25 and
    // needs columns 960 and 961.
    s.width = 2 * int(std::ceil(small(layout.width) / 2 + 0.5));
    s.height = 2 * int(std::ceil(small(layout.height) / 2 + 0.5));
    // The small frame drops the padding asked for; strides and chroma padding are applied only to
    // the enlarged frame at the end.
    s.strideY = s.strideUV = s.chromaPadding = 0;
    PinholeCamera sc = cam;
    sc.focal = cam.focal / scale;
    // A negative centre stands for the middle of the full-size frame. It is resolved here, before
    // scaling, because the small frame's rounded size need not have its own middle at the same
    // place.
    sc.cx = small(cam.cx < 0 ? (layout.width - 1) * 0.5 : cam.cx);
    sc.cy = small(cam.cy < 0 ? (layout.height - 1) * 0.5 : cam.cy);
    const Nv21Image f = draw(s, sc);
    const int cw = s.width / 2, ch = s.height / 2;
    // The interleaved pairs are split into two planes so that each can be sampled bilinearly as an
    // ordinary one-channel picture.
    std::vector<uint8_t> v(size_t(cw) * ch), u(v.size());
    for (int cy = 0; cy < ch; ++cy)
        for (int cx = 0; cx < cw; ++cx) {
            v[size_t(cy) * cw + cx] = f.vAt(cx, cy);
            u[size_t(cy) * cw + cx] = f.uAt(cx, cy);
        }
    // Adding 0.5 before the truncating cast rounds to nearest, and the clamp keeps the cast within
    // 0 to 255.
    auto byte = [](double a) { return uint8_t(std::min(255.0, std::max(0.0, a + 0.5))); };
    // A chroma pair's centre, 2c + 0.5, in small chroma pairs.
    auto chroma = [&](int c) { return (small(2 * c + 0.5) - 0.5) / 2; };
    return makeNv21(
        layout.width, layout.height,
        [&](int x, int y) { return byte(bilinearSample(f.y(), f.strideY, s.height, small(x), small(y))); },
        [&](int cx, int cy, uint8_t* vv, uint8_t* uu) {
            *vv = byte(bilinearSample(v, cw, ch, chroma(cx), chroma(cy)));
            *uu = byte(bilinearSample(u, cw, ch, chroma(cx), chroma(cy)));
        },
        layout.strideY, layout.strideUV, layout.chromaPadding);
}

// A reproducible number in [-1, 1] per key frame.
double jitterOf(int k) {
    // The value depends on k alone, so repeated calls for one frame agree, as trackSweep needs.
    // The fraction lies in [0, 1), which the next line stretches to [-1, 1).
    const double v = std::sin(k * 12.9898 + 78.233) * 43758.5453;
    return 2.0 * (v - std::floor(v)) - 1.0;
}

// The frame through libjpeg (4:2:0) at this quality, and back.
std::vector<uint8_t> libjpegNv21(const Nv21Image& f, int quality) {
    JpegSamples s;
    s.width = f.width;
    s.height = f.height;
    s.components = 3;
    s.data.resize(size_t(f.width) * f.height * 3);
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
            uint8_t* p = &s.data[(size_t(y) * f.width + x) * 3];
            // Each chroma pair is repeated over its 2 by 2 pixels, so halving the chroma again
            // averages equal values. The min covers odd sides: with width 5 there are two pairs,
            // and column 4 reuses pair 1 instead of asking for pair 2.
            const int cx = std::min(x / 2, f.width / 2 - 1), cy = std::min(y / 2, f.height / 2 - 1);
            p[0] = f.lumaAt(x, y);
            p[1] = f.uAt(cx, cy);
            p[2] = f.vAt(cx, cy);
        }
    JpegEncodeSettings settings;
    settings.quality = quality;
    return libjpegEncode(s, settings);
}

Nv21Image nv21OfJpeg(const std::vector<uint8_t>& jpeg) {
    JpegSamples d;
    // A failed decode yields a default-built image, which runSweep's width check then compares
    // with the size it expects.
    if (!libjpegDecode(jpeg.data(), jpeg.size(), JpegDecodeAs::YCbCr, true, &d)) return Nv21Image();
    return makeNv21(
        d.width, d.height, [&](int x, int y) { return d.data[(size_t(y) * d.width + x) * 3]; },
        [&](int cx, int cy, uint8_t* v, uint8_t* u) {
            // The decoder's chroma is at full size here, so each pair is the rounded mean of its
            // four pixels.
            double su = 0, sv = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const uint8_t* p = &d.data[(size_t(2 * cy + dy) * d.width + 2 * cx + dx) * 3];
                    su += p[1];
                    sv += p[2];
                }
            *u = uint8_t(su / 4 + 0.5);
            *v = uint8_t(sv / 4 + 0.5);
        });
}

// Maps an output pixel (j, t) to a world direction: rows advance the angle along the sweep from
// u0, columns run across it from jc, and f is the scale in pixels per radian along the rows. The
// signs sj and st, each 1 or -1, say which way either axis runs, and vertical swaps the roles of
// world x and y.
struct Placement {
    bool vertical;
    int sj, st;
    double u0, jc, f;
    double tiltX = 0, tiltZ = 0;  // the panorama's horizon turned about the world's x and z axes (radians)
};

inline void worldRay(const Placement& p, int kind, double j, double t, double w[3]) {
    // With f = 1000 and st = 1, going 100 rows down turns the ray by 0.1 radian; st = -1 turns it
    // the other way.
    const double u = p.u0 + p.st * t / p.f, q = p.sj * (j - p.jc) / p.f;
    double a, b, c;
    if (kind == 1) {
        // For kind 1 the offset across is a height on a unit cylinder, so the ray's length is
        // sqrt(1 + q * q) and not 1. The other branch treats q as an angle on a sphere and gives
        // unit rays.
        a = std::sin(u);
        b = q;
        c = std::cos(u);
    } else {
        a = std::cos(q) * std::sin(u);
        b = std::sin(q);
        c = std::cos(q) * std::cos(u);
    }
    if (p.vertical) std::swap(a, b);
    // The tilt comes after the swap, so it acts about world axes whichever way the sweep runs:
    // first about x, then about z. With both at zero the trigonometry is skipped, which matters in
    // the search's many thousands of calls.
    if (p.tiltX != 0 || p.tiltZ != 0) {
        const double cx = std::cos(p.tiltX), sx = std::sin(p.tiltX), cz = std::cos(p.tiltZ), sz = std::sin(p.tiltZ);
        const double b1 = cx * b - sx * c, c1 = sx * b + cx * c;
        const double a2 = cz * a - sz * b1, b2 = sz * a + cz * b1;
        a = a2;
        b = b2;
        c = c1;
    }
    w[0] = a;
    w[1] = b;
    w[2] = c;
}

struct Fit {
    // The starting correlation lies below the real minimum of -1, so the first measurable
    // candidate replaces it.
    double corr = -2, gain = 1, offset = 0, mse = 1e30;
};

// Correlation of the output with the truth over a set of pixels, and the
// least-squares gain and offset of the truth.
Fit fitAt(const ScenePicture& photo, const DecodedLuma& out, int kind, const Placement& p,
          const std::vector<std::pair<int, int>>& pixels) {
    // One pass gathers the sums for every figure of the fit. The sums of t belong to the
    // photograph and those of o to the output; pixels are (column, row) pairs that must lie inside
    // the output.
    double st = 0, so = 0, stt = 0, soo = 0, sto = 0;
    for (const auto& px : pixels) {
        double w[3];
        worldRay(p, kind, px.first, px.second, w);
        const double t = photoLumaAlong(photo, w);
        const double o = out.y[size_t(px.second) * out.width + px.first];
        st += t;
        so += o;
        stt += t * t;
        soo += o * o;
        sto += t * o;
    }
    const double n = double(pixels.size());
    // These are sums of squared deviations, not yet divided by n; the correlation needs no
    // division since n cancels, and only the mean squared error divides by it.
    const double vt = stt - st * st / n, vo = soo - so * so / n, cto = sto - st * so / n;
    Fit f;
    // A flat truth or a flat output has no correlation to speak of, and dividing by its zero
    // spread would fail. The default result loses against any real candidate.
    if (vt <= 0 || vo <= 0) return f;
    // Correlation ignores brightness and contrast, so the search is not steered by the stitcher's
    // exposure, while an inverted match scores negative and loses.
    f.corr = cto / std::sqrt(vt * vo);
    f.gain = cto / vt;
    f.offset = (so - f.gain * st) / n;
    // What is left of the output's variance once the best gain and offset have explained their
    // part.
    f.mse = (vo - cto * cto / vt) / n;
    return f;
}

// Returns (column, row) pairs in row order, keeping margin pixels clear on every side; an output
// too small for its margins gives an empty list.
std::vector<std::pair<int, int>> gridPixels(const DecodedLuma& out, int step, int margin) {
    std::vector<std::pair<int, int>> v;
    for (int t = margin; t < out.height - margin; t += step)
        for (int j = margin; j < out.width - margin; j += step) v.push_back({j, t});
    return v;
}

// Pixels of a grid whose world rays are not hidden.
std::vector<std::pair<int, int>> visiblePixels(const std::vector<std::pair<int, int>>& pixels,
                                               const std::vector<uint8_t>& hiddenMask, int maskW) {
    // An empty mask means that nothing is hidden. Otherwise one mask cell covers 2 by 2 output
    // pixels, so pixel (101, 40) looks up cell (50, 20).
    if (hiddenMask.empty()) return pixels;
    std::vector<std::pair<int, int>> v;
    for (const auto& px : pixels)
        if (!hiddenMask[size_t(px.second / 2) * maskW + px.first / 2]) v.push_back(px);
    return v;
}

// Sum of squared differences of the output tile at (x0, y0) against the
// truth table shifted by (sx, sy), over every `step`-th pixel.
double tileCost(const DecodedLuma& out, const std::vector<float>& truth, int tw, int reach, int x0, int y0, int size,
                int sx, int sy, int step) {
    double e = 0;
    for (int y = 0; y < size; y += step)
        for (int x = 0; x < size; x += step) {
            // The truth table has reach extra pixels on each side of the tile, so shifts up to
            // reach in size stay inside it. A positive sx means that the output shows at x what
            // the truth has at x + sx.
            const double d = out.y[size_t(y0 + y) * out.width + x0 + x] -
                             truth[size_t(y + reach + sy) * tw + x + reach + sx];
            e += d * d;
        }
    return e;
}

}  // namespace

// Shift of each textured tile of the output against the truth: the
// whole-pixel minimum of the tile's squared differences (coarse, then fine),
// refined by a parabola through its neighbours.
void measureTileShifts(const DecodedLuma& out, const std::function<double(int x, int y)>& truthAt,
                       const std::function<bool(int x, int y)>& hiddenAt, SweepResult* r, int reach) {
    const int size = 96, tw = size + 2 * reach;
    std::vector<double> shifts;
    std::vector<float> truth(size_t(tw) * tw);
    // Tiles lie on a 96-pixel lattice, and each must have its reach plus 4 pixels of room inside
    // the output. worstBandStep looks for neighbours exactly 96 pixels apart, so the tile size and
    // that function must change together.
    for (int y0 = reach + 4; y0 + size + reach + 4 <= out.height; y0 += size)
        for (int x0 = reach + 4; x0 + size + reach + 4 <= out.width; x0 += size) {
            bool hidden = false;
            // The surround counts as well as the tile, since the shifted comparisons read truth
            // from there. One hidden sample, taken every second pixel, drops the whole tile.
            if (hiddenAt)
                for (int y = y0 - reach; y < y0 + size + reach && !hidden; y += 2)
                    for (int x = x0 - reach; x < x0 + size + reach && !hidden; x += 2) hidden = hiddenAt(x, y);
            if (hidden) {
                ++r->tilesHidden;
                continue;
            }
            double sum = 0, sum2 = 0;
            for (int y = 0; y < tw; ++y)
                for (int x = 0; x < tw; ++x) {
                    const double t = truthAt(x0 - reach + x, y0 - reach + y);
                    truth[size_t(y) * tw + x] = float(t);
                    // The table is filled with its surround, but the contrast is judged over the
                    // tile's own pixels only.
                    if (x >= reach && x < reach + size && y >= reach && y < reach + size) sum += t, sum2 += t * t;
                }
            const double n = double(size) * size, sd = std::sqrt(std::max(0.0, sum2 / n - sum * sum / (n * n)));
            // A tile with hardly any texture matches almost equally well at many shifts, so its
            // minimum would say little. It is counted and left out of the statistics.
            if (sd < 6.0) {
                ++r->tilesFlat;
                continue;
            }
            int bx = 0, by = 0;
            double bestCost = 1e300;
            // The coarse pass tries every second shift on every second pixel in each direction,
            // which costs about a sixteenth of a full search.
            for (int sy = -reach + 2; sy <= reach - 2; sy += 2)
                for (int sx = -reach + 2; sx <= reach - 2; sx += 2) {
                    const double e = tileCost(out, truth, tw, reach, x0, y0, size, sx, sy, 2);
                    if (e < bestCost) bestCost = e, bx = sx, by = sy;
                }
            int fx = bx, fy = by;
            // The best cost starts afresh because the coarse sums cover a quarter of the pixels
            // and cannot be compared with full ones.
            bestCost = 1e300;
            for (int sy = by - 2; sy <= by + 2; ++sy)
                for (int sx = bx - 2; sx <= bx + 2; ++sx) {
                    // The fine window may stick out past the coarse range; this keeps the shifts
                    // to reach - 1 at most.
                    if (std::abs(sx) > reach - 1 || std::abs(sy) > reach - 1) continue;
                    const double e = tileCost(out, truth, tw, reach, x0, y0, size, sx, sy, 1);
                    if (e < bestCost) bestCost = e, fx = sx, fy = sy;
                }
            // Finds the lowest point of the parabola through the costs on both sides of the
            // minimum. Costs of 30, 10 and 20 give den = 30 and a correction of 0.5 * 10 / 30,
            // about 0.17 towards the cheaper side. A curve that does not open upwards gives 0, and
            // no correction exceeds half a pixel.
            auto vertex = [&](int dx, int dy) {
                const double m = tileCost(out, truth, tw, reach, x0, y0, size, fx - dx, fy - dy, 1);
                const double p = tileCost(out, truth, tw, reach, x0, y0, size, fx + dx, fy + dy, 1);
                const double den = m - 2 * bestCost + p;
                return den > 0 ? std::max(-0.5, std::min(0.5, 0.5 * (m - p) / den)) : 0.0;
            };
            // At the limit of the search the minimum may lie beyond it, so the whole-pixel shift
            // is kept unrefined.
            const double sx = fx + (std::abs(fx) < reach - 1 ? vertex(1, 0) : 0.0);
            const double sy = fy + (std::abs(fy) < reach - 1 ? vertex(0, 1) : 0.0);
            shifts.push_back(std::hypot(sx, sy));
            r->tileShifts.push_back({x0, y0, sx, sy});
        }
    // The count is overwritten, whereas the hidden and flat counters and the list of tile shifts
    // grow with each call. A second measurement therefore needs a result of its own.
    r->tiles = int(shifts.size());
    // With no usable tile the shift figures keep the values they came with; tiles being 0 is what
    // tells the two cases apart.
    if (shifts.empty()) return;
    std::sort(shifts.begin(), shifts.end());
    r->shiftMedian = shifts[shifts.size() / 2];
    // The smallest shift that at least 95 per cent of the tiles do not exceed: of 50 tiles,
    // ceil(47.5) - 1 picks index 47.
    r->shiftP95 = shifts[std::min(shifts.size() - 1, size_t(std::ceil(0.95 * shifts.size())) - 1)];
    r->shiftMax = shifts.back();
}

namespace {

// The tiles against the photograph at the placement found, the truth fitted
// to the output's luma.
void measureTiles(const ScenePicture& photo, const DecodedLuma& out, int kind, const Placement& best, const Fit& fit,
                  const std::vector<uint8_t>& hiddenMask, int maskW, int reach, SweepResult* r) {
    std::function<bool(int, int)> hiddenAt;
    // Without a mask the function stays empty, and measureTileShifts then skips its visibility
    // check.
    if (!hiddenMask.empty())
        hiddenAt = [&](int x, int y) { return hiddenMask[size_t(y / 2) * maskW + x / 2] != 0; };
    // Squared differences, unlike correlation, do react to brightness, so the truth must carry the
    // fitted gain and offset or exposure would be mistaken for misplacement.
    measureTileShifts(
        out,
        [&](int x, int y) {
            double w[3];
            worldRay(best, kind, x, y, w);
            return fit.gain * photoLumaAlong(photo, w) + fit.offset;
        },
        hiddenAt, r, reach);
}

// Finds where the output's pixels look in the world, then fills in the scores. It needs r's luma
// already decoded, r's poses when directions may be hidden, and at least one angle, since the
// extremes are dereferenced.
void place(const SweepSpec& plan, const std::vector<double>& angles, SweepResult* r) {
    const ScenePicture& photo = testPhoto(plan.photo);
    const DecodedLuma& out = r->luma;
    // The feed halves key frames with a side above 2000 pixels.
    const double focal = plan.focal * (std::max(plan.frameW, plan.frameH) > 2000 ? 0.5 : 1.0);
    const int kind = plan.projectionKind;
    const double lo = *std::min_element(angles.begin(), angles.end());
    const double hi = *std::max_element(angles.begin(), angles.end());
    // Half the angle one frame covers along the sweep, which is how far the panorama can reach
    // past the outermost frame centres.
    const double half = std::atan((plan.vertical ? plan.frameH : plan.frameW) * 0.5 / focal);
    // Coarse: about 400 pixels, every orientation.
    const int coarseStep = std::max(4, int(std::sqrt(double(out.width) * out.height / 400.0)));
    // An 800 by 2000 output gives a step of 63 and a grid of 13 by 32, or 416 pixels.
    const std::vector<std::pair<int, int>> coarse = gridPixels(out, coarseStep, 6);
    // The horizon lies near the panorama's middle across, or as far off as
    // the sweep was aimed.
    const double jcReach = 48 + std::fabs(plan.aim) * focal;
    Placement best{};
    Fit bestFit;
    // The output's orientation is found from the picture and not assumed, so a mirrored or turned
    // panorama still gets a placement, and its signs are reported in the result.
    for (int vertical = 0; vertical < 2; ++vertical)
        for (int sj : {1, -1})
            for (int st : {1, -1}) {
                // Row 0 of the output lies at one end of the covered angles.
                const double from = st > 0 ? lo - half : hi, to = st > 0 ? lo : hi + half;
                // The start is bounded by the outermost frame's centre and its outer edge, as the
                // stitcher may trim the ends. The tiny tolerance keeps accumulated rounding from
                // dropping the last candidate.
                for (double u0 = from; u0 <= to + 1e-9; u0 += 0.01)
                    for (double jc = out.width / 2.0 - jcReach; jc <= out.width / 2.0 + jcReach; jc += 8)
                        for (double fs : {0.98, 1.0, 1.02}) {
                            const Placement p{vertical == 1, sj, st, u0, jc, focal * fs};
                            const Fit f = fitAt(photo, out, kind, p, coarse);
                            if (f.corr > bestFit.corr) {
                                bestFit = f;
                                best = p;
                            }
                        }
            }
    // Fine: a few rounds of halving steps around the best; where directions
    // are hidden, once more without them at the placement found.
    const std::vector<std::pair<int, int>> fineGrid = gridPixels(out, std::max(2, coarseStep / 2), 6);
    std::vector<uint8_t> hiddenMask;
    // The extra cell per side covers odd sizes: for width 101 the last column, 100, falls in cell
    // 50 of 51.
    const int maskW = out.width / 2 + 1, maskH = out.height / 2 + 1;
    // Climbs one parameter at a time, repeating a step size as long as some move helps. Steps
    // start at the coarse search's spacing and the seventh round uses a 64th of it, so jc ends on
    // steps of 0.125 pixel. The first three axes are start angle, middle column and scale; passing
    // 5 also frees the two tilts.
    auto refine = [&](const std::vector<std::pair<int, int>>& fine, int axes) {
        double du = 0.01, dj = 8, df = 0.02 * focal, dt = 0.004;
        // The old score came from other pixels, and correlations over different sets cannot be
        // compared, so the current best is scored again first.
        bestFit = fitAt(photo, out, kind, best, fine);
        for (int round = 0; round < 7; ++round) {
            bool moved = true;
            while (moved) {
                moved = false;
                for (int axis = 0; axis < axes; ++axis)
                    for (int sgn : {1, -1}) {
                        Placement p = best;
                        if (axis == 0) p.u0 += sgn * du;
                        if (axis == 1) p.jc += sgn * dj;
                        if (axis == 2) {
                            // About the middle row: the shift and the scale apart,
                            // or a stretch stalls against the shift it brings.
                            const double mid = 0.5 * out.height, f0 = p.f;
                            p.f += sgn * df;
                            // Keeps the middle row's angle fixed while the scale changes. With mid
                            // = 500, st = 1 and f going from 1000 to 1020, u0 gains about 0.0098,
                            // and the middle row still looks at u0 + 0.5 of the old placement.
                            p.u0 += p.st * mid * (1 / f0 - 1 / p.f);
                        }
                        if (axis == 3) p.tiltX += sgn * dt;
                        if (axis == 4) p.tiltZ += sgn * dt;
                        const Fit f = fitAt(photo, out, kind, p, fine);
                        // Only a strict gain counts as a move; accepting ties could let the loop
                        // step back and forth forever.
                        if (f.corr > bestFit.corr) {
                            bestFit = f;
                            best = p;
                            moved = true;
                        }
                    }
            }
            du /= 2;
            dj /= 2;
            df /= 2;
            dt /= 2;
        }
    };
    refine(fineGrid, 3);
    if (plan.hidden) {
        // The mask is built once, from the placement found over all pixels, and stays as it is
        // through the later refinements.
        hiddenMask.assign(size_t(maskW) * maskH, 0);
        for (int t = 0; t < maskH; ++t)
            for (int j = 0; j < maskW; ++j) {
                double w[3];
                // Each cell is judged at the centre of its four pixels, which for pixels 2j and 2j
                // + 1 is 2j + 0.5.
                worldRay(best, kind, 2 * j + 0.5, 2 * t + 0.5, w);
                hiddenMask[size_t(t) * maskW + j] = plan.hidden(r->poses, w) ? 1 : 0;
            }
        refine(visiblePixels(fineGrid, hiddenMask, maskW), 3);
    }
    // Every pixel but a thin border: PSNR after the fitted gain, and the
    // mean residual per output row (a seam shows up as a jump in it).
    const int margin = 4;
    const std::vector<std::pair<int, int>> frame = gridPixels(out, 1, margin);
    const std::vector<std::pair<int, int>> all = visiblePixels(frame, hiddenMask, maskW);
    // The share of the output that the scores speak for; it is 1 when nothing is hidden.
    r->judgedShare = frame.empty() ? 0.0 : double(all.size()) / double(frame.size());
    const Fit f = fitAt(photo, out, kind, best, all);
    r->gain = f.gain;
    r->offset = f.offset;
    // An mse of 4 gives about 42.1 dB. The floor keeps a perfect match finite, at about 138 dB.
    r->psnr = 10.0 * std::log10(255.0 * 255.0 / std::max(f.mse, 1e-9));
    std::vector<double> rowSum(out.height, 0.0);
    std::vector<int> rowCount(out.height, 0);
    for (const auto& px : all) {
        double w[3];
        worldRay(best, kind, px.first, px.second, w);
        const double t = f.gain * photoLumaAlong(photo, w) + f.offset;
        rowSum[px.second] += out.y[size_t(px.second) * out.width + px.first] - t;
        ++rowCount[px.second];
    }
    double errSum = 0, brightSum = 0;
    size_t bright = 0;
    // Here the truth is taken without gain or offset, so these means show brightness errors that
    // the fit above removes.
    for (const auto& px : all) {
        double w[3];
        worldRay(best, kind, px.first, px.second, w);
        const double t = photoLumaAlong(photo, w);
        const double e = out.y[size_t(px.second) * out.width + px.first] - t;
        errSum += e;
        if (t >= 200) brightSum += e, ++bright;
    }
    r->meanLumaError = all.empty() ? 0.0 : errSum / double(all.size());
    r->brightLumaError = bright ? brightSum / double(bright) : 0.0;
    r->maxSeamStep = 0;
    // Rows of which a quarter or more is judged.
    const int enough = std::max(1, (out.width - 2 * margin) / 4);
    for (int t = margin + 1; t < out.height - margin; ++t) {
        // Neighbouring rows are compared only if both have enough judged pixels, as the mean of a
        // few could jump without any seam.
        if (rowCount[t] < enough || rowCount[t - 1] < enough) continue;
        const double step = std::fabs(rowSum[t] / rowCount[t] - rowSum[t - 1] / rowCount[t - 1]);
        if (step > r->maxSeamStep) {
            r->maxSeamStep = step;
            r->maxSeamStepRow = t;
        }
    }
    char text[200];
    // Recorded before the horizon is freed below, which changes best; the text and the senses
    // describe the placement the main scores used.
    std::snprintf(text, sizeof text, "vertical=%d sj=%d st=%d u0=%.4f jc=%.1f f=%.1f corr=%.4f",
                  int(best.vertical), best.sj, best.st, best.u0, best.jc, best.f, f.corr);
    r->placement = text;
    r->foundVertical = best.vertical;
    r->pixelSense = best.sj;
    r->rowSense = best.st;
    if (plan.measureTileShifts) {
        measureTiles(photo, out, kind, best, f, hiddenMask, maskW, plan.tileReach, r);
        // Once more with the horizon free: what is left is the stitching's own.
        refine(visiblePixels(fineGrid, hiddenMask, maskW), 5);
        // A separate result keeps the tile list and counters of the first measurement as they are;
        // only the figures copied below reach the caller.
        SweepResult tilted;
        measureTiles(photo, out, kind, best, fitAt(photo, out, kind, best, all), hiddenMask, maskW, plan.tileReach,
                     &tilted);
        r->tiltedShiftMedian = tilted.shiftMedian;
        r->tiltedShiftP95 = tilted.shiftP95;
        r->horizonTilt = std::hypot(best.tiltX, best.tiltZ);
    }
}

// The key frames' poses and the tracker's answers of a tracked sweep.
struct TrackedKey {
    CameraPose pose;
    int32_t X = 0, Y = 0, direction = -1;
    CameraPose readoutTurn;
};

// Plays a viewfinder stream to the tracker, frame by frame along the sweep, and notes the true
// pose and the tracker's answer each time it asks for a key frame. It stops at plan.count key
// frames or after 2000 frames, so the list may be shorter than asked for, and it is empty if no
// tracker could be created.
std::vector<TrackedKey> trackSweep(const SweepSpec& plan, const ScenePicture& photo, const RotatingScene& scene,
                                   int viewW, int viewH) {
    std::vector<TrackedKey> keys;
    FrameLayout view;
    view.width = viewW;
    view.height = viewH;
    view.lumaOnly = true;
    PinholeCamera cam;
    cam.focal = deviceFocal(viewW, viewH);
    cam.k1 = plan.lensK1;
    cam.k2 = plan.lensK2;
    BEXO::Context* ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
    BEXO::TrackingConfiguration config{};
    config.sDim.width = uint32_t(viewW);
    config.sDim.height = uint32_t(viewH);
    config.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
    config.cameraFOV = 65.0f;
    BEXO::PanoramaTracking* tr = BEXO::PanoramaTracking::newInstance(ctx, config, nullptr, nullptr);
    EXPECT_NE(tr, nullptr);
    const double sense = plan.reverse ? -1 : 1;
    // The yaw is handed in because it accumulates, while pitch and roll follow from the frame
    // number alone. Any frame's pose can thus be worked out ahead of time.
    auto poseAt = [&](int i, double yaw) {
        CameraPose pose;
        pose.yaw = yaw;
        pose.pitch = plan.aim + plan.wobble * std::sin(0.031 * i + 0.4);
        pose.roll = plan.wobble * std::cos(0.047 * i + 1.1);
        return pose;
    };
    auto stepAfter = [&](int i) {
        // A rate of 30 gives 1 degree per frame, varied by up to a quarter either way.
        if (plan.turnRate > 0) return sense * plan.turnRate * (kPi / 180.0) / 30.0 * (1.0 + 0.25 * jitterOf(i + 101));
        // 6 to 14 viewfinder pixels a frame, as an unsteady hand turns.
        return sense * (6.0 + 8.0 * (0.5 + 0.5 * jitterOf(i + 101))) / cam.focal;
    };
    // The start angle is where the first viewfinder frame looks, not necessarily where the first
    // key frame is taken.
    double yaw = plan.startAngle;
    for (int i = 0; tr && i < 2000 && int(keys.size()) < plan.count; ++i) {
        const CameraPose pose = poseAt(i, yaw);
        FrameEffects fx;
        fx.seed = uint32_t(500 + i);
        fx.noiseSigma = plan.noiseSigma;
        fx.exposureGain = plan.sceneLight;
        fx.denoisePasses = plan.denoisePasses;
        if (plan.readoutShare > 0) {
            // The turn from this frame to the next, over the readout's share of it.
            const CameraPose next = poseAt(i + 1, yaw + stepAfter(i));
            fx.readoutTurn = CameraPose{(next.yaw - pose.yaw) * plan.readoutShare,
                                        (next.pitch - pose.pitch) * plan.readoutShare,
                                        (next.roll - pose.roll) * plan.readoutShare};
        }
        Nv21Image frame = softFrame(view, cam, plan.softScale, [&](const FrameLayout& l, const PinholeCamera& c) {
            return renderRotating(photo, scene, l, c, pose, fx);
        });
        BEXO::Image img{};
        img.pPtr = frame.y();
        img.sDim.width = uint32_t(viewW);
        img.sDim.height = uint32_t(viewH);
        img.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
        BEXO::TrackingInput in{};
        BEXO::TrackingOutput out{};
        EXPECT_EQ(tr->Run_Sync(&img, in, &out), 0) << "frame " << i;
        // The pose and readout turn are kept so that runSweep can draw the full-size key frame as
        // the camera stood when the tracker chose it.
        if (out.isKeyFrame) keys.push_back({pose, out.X, out.Y, out.direction, fx.readoutTurn});
        yaw += stepAfter(i);
    }
    EXPECT_EQ(int(keys.size()), plan.count) << "key frames the tracker asked for";
    // The tracker goes before the context it was created from.
    BEXO::PanoramaTracking::deleteInstance(tr);
    BEXO::Context::deleteInstance(ctx);
    return keys;
}

}  // namespace

// Runs one sweep from rendering to scores. Stitcher errors are reported as test expectations and
// do not stop the run; where no usable panorama comes out, the result returns early with its
// scores unset.
SweepResult runSweep(const SweepSpec& plan) {
    SweepResult result;
    bexo::regThreadSetExitDelayForTesting(0);
    const ScenePicture& photo = testPhoto(plan.photo);
    RotatingScene scene;
    scene.surface = SceneSurface::Equirectangular;
    FrameLayout frame;
    frame.width = plan.frameW;
    frame.height = plan.frameH;
    PinholeCamera cam;
    cam.focal = plan.focal;
    cam.k1 = plan.lensK1;
    cam.k2 = plan.lensK2;
    const bool turned = plan.raw && plan.rotation == 90;

    BEXO::Context* ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
    BEXO::StitchingConfiguration config{};
    // Positions and direction are those of the upright key frames.
    config.sDim.width = uint32_t(plan.frameW);
    config.sDim.height = uint32_t(plan.frameH);
    if (plan.viewfinderLongSide > 0 && plan.viewfinderConfig) {
        const uint32_t longSide = uint32_t(plan.viewfinderLongSide), shortSide = uint32_t(plan.viewfinderLongSide * 9 / 16);
        config.sDim.width = plan.frameW >= plan.frameH ? longSide : shortSide;
        config.sDim.height = plan.frameW >= plan.frameH ? shortSide : longSide;
    }
    // The short side is 9/16 of the long one, so 1920 gives 1080, laid out the way the key frames
    // are.
    const int viewLong = plan.tracked && plan.viewfinderLongSide > 0 ? plan.viewfinderLongSide : 1920;
    const int viewW = plan.frameW >= plan.frameH ? viewLong : viewLong * 9 / 16;
    const int viewH = plan.frameW >= plan.frameH ? viewLong * 9 / 16 : viewLong;
    if (plan.tracked) {
        // Tracked positions are in viewfinder pixels, so the stitcher must be told that size; this
        // overrides both settings above.
        config.sDim.width = uint32_t(viewW);
        config.sDim.height = uint32_t(viewH);
    }
    config.projectionKind = uint32_t(plan.projectionKind);
    BEXO::PanoramaStitching* st = BEXO::PanoramaStitching::newInstance(ctx, config, nullptr, nullptr);
    EXPECT_NE(st, nullptr);
    if (!st) {
        BEXO::Context::deleteInstance(ctx);
        return result;
    }
    // The turn that moves the picture's centre by stepFraction of the side along the sweep. A
    // fraction of 0.25 with a side of 2000 and a focal of 1500 gives atan(1/3), about 0.32 radian.
    const double step =
        std::atan(plan.stepFraction * (plan.vertical ? plan.frameH : plan.frameW) / plan.focal);
    std::vector<double> angles;
    // Running totals in fractional pixels. They are rounded only when handed over, so rounding
    // errors do not add up from frame to frame.
    double X = 0, Y = 0;
    CameraPose previous;
    double angle = plan.startAngle;
    const std::vector<TrackedKey> tracked =
        plan.tracked ? trackSweep(plan, photo, scene, viewW, viewH) : std::vector<TrackedKey>();
    const int count = plan.tracked ? int(tracked.size()) : plan.count;
    for (int k = 0; k < count; ++k) {
        if (plan.tracked) angle = tracked[size_t(k)].pose.yaw;
        else if (k > 0) angle += (plan.reverse ? -1 : 1) * step * (1.0 + plan.stepJitter * jitterOf(k));
        angles.push_back(angle);
        CameraPose pose;
        (plan.vertical ? pose.pitch : pose.yaw) = angle;
        if (!plan.vertical) pose.pitch = plan.aim;
        if (plan.wobble > 0) {
            (plan.vertical ? pose.yaw : pose.pitch) += plan.wobble * std::sin(1.9 * k + 0.4);
            pose.roll = plan.wobble * std::cos(3.1 * k + 1.1);
        }
        // Replaces the whole pose, aim and wobble included, since trackSweep has already applied
        // both.
        if (plan.tracked) pose = tracked[size_t(k)].pose;
        if (k > 0) {
            // Content displacement of the previous frame's centre.
            double R[9];
            poseMatrix(previous, R);
            const double centre[3] = {R[6], R[7], R[8]};  // world direction of the optical axis
            double x = 0, y = 0;
            projectDirection(cam, frame, pose, centre, &x, &y);
            // The displacement is how far the point the last frame was centred on now lies from
            // this frame's middle.
            const double dx = x - (plan.frameW - 1) * 0.5, dy = y - (plan.frameH - 1) * 0.5;
            X += dx;
            Y += dy;
        }
        // Must follow the displacement above, which still needs the earlier frame's pose.
        previous = pose;
        result.poses.push_back(pose);
        FrameEffects fx;
        fx.seed = uint32_t(k + 1);
        fx.noiseSigma = plan.noiseSigma;
        // Alternating exposures: consecutive key frames differ by the spread.
        fx.exposureGain = plan.sceneLight * (plan.exposures.empty() ? 1.0 + ((k % 2) ? plan.exposureSpread : 0.0)
                                                                    : plan.exposures[size_t(k) % plan.exposures.size()]);
        fx.denoisePasses = plan.denoisePasses;
        // The hand's speed varies: the blur by a quarter either way.
        const double blur = plan.motionBlur * (1.0 + 0.25 * jitterOf(k + 17));
        (plan.vertical ? fx.motionY : fx.motionX) = blur;
        if (plan.tracked) {
            fx.readoutTurn = tracked[size_t(k)].readoutTurn;
        } else if (plan.readoutShare > 0) {
            // Here the turn is the same for every key frame, unlike a tracked sweep, where it
            // follows the uneven motion between viewfinder frames.
            const double turn = (plan.reverse ? -1 : 1) * plan.turnRate * (kPi / 180.0) / 30.0 * plan.readoutShare;
            (plan.vertical ? fx.readoutTurn.pitch : fx.readoutTurn.yaw) = turn;
        }
        Nv21Image upright = softFrame(frame, cam, plan.softScale, [&](const FrameLayout& l, const PinholeCamera& c) {
            return plan.render ? plan.render(l, c, pose, fx) : renderRotating(photo, scene, l, c, pose, fx);
        });
        // The rendering is always upright; only raw frames with a rotation of 90 are stored
        // turned, and kf.rotation passes that on to the stitcher.
        Nv21Image sensor = turned ? turnCounterClockwise(upright) : upright;
        std::vector<uint8_t> compressed;
        if (plan.jpegQuality > 0) {
            compressed = libjpegNv21(sensor, plan.jpegQuality);
            // Raw input has to be decoded again to carry the compression's losses, while JPEG
            // input passes the compressed bytes on as they are.
            if (plan.raw) {
                sensor = nv21OfJpeg(compressed);
                EXPECT_EQ(sensor.width, turned ? plan.frameH : plan.frameW) << "key frame " << k;
            }
        }
        std::vector<uint8_t> jpeg;
        // The key frame only points at these buffers, so they live in the loop body, outside the
        // branches that fill them, and last until Run_Sync has returned.
        BEXO::Image image{};
        BEXO::KeyFrameJPEG kfJpeg{};
        BEXO::KeyFrame kf{};
        if (plan.raw) {
            image.pPtr = sensor.y();
            image.sDim.width = uint32_t(sensor.width);
            image.sDim.height = uint32_t(sensor.height);
            image.sDim.planeStride[0] = uint32_t(sensor.strideY);
            image.sDim.planeStride[1] = uint32_t(sensor.strideUV);
            image.sDim.chromaPadding = uint32_t(sensor.chromaPadding);
            image.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
            kf.u.pKeyFrameRaw = &image;
            // The type must match the pointer set in u: 0 goes with a raw image and 1 with a JPEG.
            kf.type = 0;
            kf.rotation = plan.rotation;
        } else {
            jpeg = plan.jpegQuality > 0 ? compressed : encodeKeyFrameJpeg(sensor);
            kfJpeg.pData = jpeg.data();
            kfJpeg.size = uint32_t(jpeg.size());
            kf.u.pKeyFrameJPEG = &kfJpeg;
            kf.type = 1;
            kf.rotation = 0;
        }
        BEXO::StitchingInput in{};
        in.pImage = &kf;
        if (plan.tracked) {
            in.X = tracked[size_t(k)].X;
            in.Y = tracked[size_t(k)].Y;
        } else if (plan.zeroPositions) {
            in.X = 0;
            in.Y = 0;
        } else if (plan.viewfinderLongSide > 0) {
            const double s = double(plan.viewfinderLongSide) / std::max(plan.frameW, plan.frameH);
            // Positions are scaled to viewfinder pixels and then made wrong on purpose, by 2 per
            // cent and 12 pixels outwards. With s = 0.5, X = -1000 becomes -522, and even the
            // first frame's 0 is sent as 12.
            in.X = int32_t(std::lround(X * s * 1.02 + (X < 0 ? -12 : 12)));
            in.Y = int32_t(std::lround(Y * s * 1.02 + (Y < 0 ? -12 : 12)));
        } else {
            in.X = int32_t(std::lround(X));
            in.Y = int32_t(std::lround(Y));
        }
        // Only the last key frame carries the flag 2.
        in.flags = k == count - 1 ? 2u : 0u;
        // Without a tracker the first key frame has no direction yet and sends -1; later ones send
        // 1 for a vertical sweep and 0 for a horizontal one.
        in.direction = plan.tracked ? tracked[size_t(k)].direction : k == 0 ? -1 : (plan.vertical ? 1 : 0);
        // Overwritten at each key frame, so the caller sees the last one's status, including a
        // failure that the next lines accept.
        result.status = st->Run_Sync(in);
        const bool cutShort = plan.mayBeCut && k == count - 1 &&
                              unsigned(result.status) == BEXO::BEXO_STATUS_GENERAL_FAILURE;
        if (!cutShort) {
            EXPECT_EQ(result.status, 0) << "key frame " << k;
        }
    }
    uint32_t size = 0;
    // Asked first without a buffer to learn the size, then again with one of that size.
    if (st->GetPanoramaResult(nullptr, &size) == 0 && size > 0) {
        result.jpeg.resize(size);
        EXPECT_EQ(st->GetPanoramaResult(result.jpeg.data(), &size), 0);
    }
    BEXO::PanoramaStitching::deleteInstance(st);
    BEXO::Context::deleteInstance(ctx);
    bexo::regThreadSetExitDelayForTesting(1000000);
    // The length check must come before byte 31 is read below.
    if (result.jpeg.size() < 40) return result;
    result.orientation = result.jpeg[31];
    if (!decodeLuma(result.jpeg.data(), result.jpeg.size(), &result.luma)) return result;
    // Comes last because it reads the decoded luma and the collected poses.
    place(plan, angles, &result);
    return result;
}

// Sets up a tracked sweep of five key frames as a phone would take it. Portrait frames go in raw
// and turned by 90, landscape and square ones as upright JPEGs.
SweepSpec trackedPhoneSweep(int width, int height, bool reverse, int projectionKind, const std::string& photo) {
    SweepSpec plan;
    plan.frameW = width;
    plan.frameH = height;
    plan.focal = deviceFocal(width, height);
    plan.count = 5;
    plan.tracked = true;
    plan.reverse = reverse;
    plan.projectionKind = projectionKind;
    plan.photo = photo;
    const bool portrait = height > width;
    plan.raw = portrait;
    plan.rotation = portrait ? 90 : 0;
    // A reversed sweep starts on the other side, so both directions turn towards and through angle
    // 0.
    plan.startAngle = reverse ? 1.2 : -1.2;
    return plan;
}

// Measured between the outermost frame centres, without the half frame that each end adds. The
// yaws are compared as plain numbers, without wrapping at a full turn.
double yawSpan(const SweepResult& r) {
    if (r.poses.empty()) return 0;
    double lo = r.poses[0].yaw, hi = lo;
    for (const CameraPose& p : r.poses) lo = std::min(lo, p.yaw), hi = std::max(hi, p.yaw);
    return hi - lo;
}

// The band step: the median over each band of the tiles' shift change to
// the next band along the sweep; the largest over the bands.
double worstBandStep(const SweepResult& r) {
    const bool down = r.luma.height >= r.luma.width;  // the sweep runs down the output's rows
    // The pointers refer into r.tileShifts. The whole map is built first because a tile's
    // neighbour may come later in the list.
    std::map<std::pair<int, int>, const SweepResult::TileShift*> at;
    for (const SweepResult::TileShift& t : r.tileShifts) at[{t.x0, t.y0}] = &t;
    std::map<int, std::vector<double>> bands;
    for (const SweepResult::TileShift& t : r.tileShifts) {
        // Taking differences cancels an offset shared by both tiles: shifts of (1, 0) and (1, 2)
        // give a step of 2. A tile whose neighbour was hidden, flat or past the end adds nothing.
        const auto next = at.find(down ? std::make_pair(t.x0, t.y0 + 96) : std::make_pair(t.x0 + 96, t.y0));
        if (next == at.end()) continue;
        bands[down ? t.y0 : t.x0].push_back(std::hypot(next->second->dx - t.dx, next->second->dy - t.dy));
    }
    double worst = 0;
    for (auto& band : bands) {
        std::vector<double>& v = band.second;
        // With fewer than three steps a single odd tile would decide the median, so such a band is
        // passed over; if all are, the answer is 0.
        if (v.size() < 3) continue;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        worst = std::max(worst, v[v.size() / 2]);
    }
    return worst;
}
