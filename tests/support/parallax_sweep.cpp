/*
 * Runs one handheld sweep over the card scene and judges the panorama that comes back.
 * runParallaxSweep turns a case into a sweep plan, hands the harness two callbacks into the scene,
 * one to render frames and one to say which directions a card may hide, and then adds coverage,
 * card share and the captured log to the result. checkParallaxSweep runs it, prints the figures,
 * offers the panorama for dumping and applies the limits.
 */
#include "support/parallax_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "BEXOPanorama.h"
#include "support/device_camera.h"
#include "support/log_capture.h"
#include "support/panorama_dump.h"
#include "support/parallax_scene.h"

ParallaxOutcome runParallaxSweep(const ParallaxCase& c, bool mayBeCut) {
    SweepSpec plan;
    plan.frameW = c.width;
    plan.frameH = c.height;
    plan.focal = deviceFocal(c.width, c.height);
    plan.count = c.count;
    plan.vertical = c.vertical;
    plan.reverse = c.reverse;
    // The tracker asks for a key frame each half viewfinder: half the side of
    // a landscape key frame, 37.5 % of a 4:3 one held portrait.
    plan.stepFraction = !c.vertical && c.height > c.width ? 0.375 : 0.5;
    plan.stepJitter = 0.1;
    plan.raw = c.portrait;
    plan.rotation = c.portrait ? 90 : 0;
    plan.projectionKind = c.projectionKind;
    // The stitcher is configured with the key frames' size, so the
    // positions are in their pixels, off by the tracker's error.
    plan.viewfinderLongSide = std::max(c.width, c.height);
    plan.zeroPositions = c.zeroPositions;
    plan.mayBeCut = mayBeCut;
    plan.noiseSigma = c.noise;
    plan.motionBlur = c.blur;
    plan.exposures = {1.0, 1.12, 0.94, 1.06};
    plan.jpegQuality = c.quality;
    plan.measureTileShifts = true;
    // The angle whose tangent covers stepFraction of the frame's side along the sweep, so
    // neighbouring key frames are that far apart in pixels at the image centre.
    const double step = std::atan(plan.stepFraction * (c.vertical ? c.height : c.width) / plan.focal);
    const double sense = c.reverse ? -1.0 : 1.0;
    // Centred on the photograph's middle, far from its edges at 180 degrees.
    plan.startAngle = -sense * step * (c.count - 1) * 0.5;
    std::vector<double> keyAngles;
    // These are the nominal angles, used to place the cards: five key frames give -2, -1, 0, 1 and
    // 2 steps, in the opposite order when reversed. The angles actually used are read from the
    // result's poses later.
    for (int k = 0; k < c.count; ++k) keyAngles.push_back(plan.startAngle + sense * step * k);
    // clutter wins over both cards and strong here; without clutter, cards = false leaves perStep
    // at 0 and the scene holds only the background.
    const int perStep = c.clutter > 0 ? c.clutter : !c.cards ? 0 : c.strong ? 1 : 2;
    const double cardDegrees = c.clutter > 0 ? 2.0 : c.strong ? 18.0 : 6.0;
    ParallaxSceneSpec cards = parallaxCards(keyAngles, c.vertical, perStep, cardDegrees, c.strong,
                                           uint32_t(c.width + c.count + (c.reverse ? 5 : 0)));
    // The scene must show the same photograph that the plan names, as the panorama is judged
    // against it.
    cards.photo = plan.photo;
    const ParallaxScene scene(cards);
    // Both callbacks hold scene by reference, so plan must not be used after this function
    // returns.
    plan.render = [&scene](const FrameLayout& l, const PinholeCamera& cam, const CameraPose& p,
                           const FrameEffects& fx) { return scene.render(l, cam, p, fx); };
    // The blend and the seams may take a card's pixels from any key frame,
    // a few dozen pixels beyond its edge.
    const double focal = plan.focal * (std::max(c.width, c.height) > 2000 ? 0.5 : 1.0);
    const double margin = 48.0 / focal;
    // A direction counts as hidden if a card covers it from any one of the lens centres, since
    // each pose sees the cards against a different part of the background.
    plan.hidden = [&scene, margin](const std::vector<CameraPose>& poses, const double w[3]) {
        for (const CameraPose& p : poses) {
            double centre[3];
            scene.centreOf(p, centre);
            if (scene.nearAlong(centre, w, margin)) return true;
        }
        return false;
    };
    ParallaxOutcome o;
    {
        FrameLayout l;
        l.width = c.width;
        l.height = c.height;
        PinholeCamera cam;
        cam.focal = plan.focal;
        CameraPose p;
        (c.vertical ? p.pitch : p.yaw) = keyAngles[1];
        o.nearShare = scene.nearShare(l, cam, p);
    }
    // Must exist before the sweep runs so that the library's lines are collected.
    LogCapture log;
    o.r = runSweep(plan);
    const double half = std::atan((c.vertical ? c.height : c.width) * 0.5 / plan.focal);
    double lo = 1e9, hi = -1e9;
    for (const CameraPose& p : o.r.poses) {
        const double a = c.vertical ? p.pitch : p.yaw;
        lo = std::min(lo, a);
        hi = std::max(hi, a);
    }
    // Rows of the output follow the sweep; the projection's scale is the focal.
    if (o.r.luma.height > 0) o.coverage = o.r.luma.height / (focal * (hi - lo + 2 * half));
    for (const LogLine& line : log.lines()) {
            std::string text = line.text;
            std::replace(text.begin(), text.end(), '\n', ' ');
            std::replace(text.begin(), text.end(), '\r', ' ');
            o.log += text + "\n";
        }
    return o;
}

// The PSNR, card share and judged share appear here for reading only; checkParallaxSweep sets no
// limit on them.
std::string parallaxFigures(const ParallaxCase& c, const ParallaxOutcome& o) {
    char text[480];
    std::snprintf(text, sizeof text,
                  "%-28s status 0x%08X %5dx%-5d cover %.3f near %.2f judged %.2f psnr %5.2f | tiles %3d "
                  "(hidden %3d flat %3d) shift median %.2f p95 %.2f max %.2f | seam %.2f at row %d",
                  c.name, unsigned(o.r.status), o.r.luma.width, o.r.luma.height, o.coverage, o.nearShare,
                  o.r.judgedShare, o.r.psnr, o.r.tiles, o.r.tilesHidden, o.r.tilesFlat, o.r.shiftMedian,
                  o.r.shiftP95, o.r.shiftMax, o.r.maxSeamStep, o.r.maxSeamStepRow);
    return text;
}

void dumpParallaxSweep(const ParallaxCase& c, const ParallaxOutcome& o) {
    EXPECT_TRUE(dumpPanorama("BEXO_SWEEP_DUMP", c.name, o.r.jpeg));
}

void checkParallaxSweep(const ParallaxCase& c, bool mayBeCut) {
    const ParallaxOutcome o = runParallaxSweep(c, mayBeCut);
    std::printf("%s\n", parallaxFigures(c, o).c_str());
    dumpParallaxSweep(c, o);
    // A cut panorama must still come with a JPEG, but its length and position are not checked. The
    // same status without mayBeCut fails the test.
    const bool cut = mayBeCut && unsigned(o.r.status) == BEXO::BEXO_STATUS_GENERAL_FAILURE;
    if (!cut) {
        EXPECT_EQ(o.r.status, 0);
    }
    EXPECT_FALSE(o.r.jpeg.empty());
    if (!o.r.jpeg.empty() && !cut) {
        EXPECT_EQ(o.r.foundVertical, c.vertical);
        EXPECT_GE(o.coverage, 0.97);
        EXPECT_LE(o.coverage, 1.02);
        // Asks for enough tiles that the median and 95th percentile below mean something.
        EXPECT_GE(o.r.tiles, 10);
        EXPECT_LE(o.r.shiftMedian, 1.5);
        EXPECT_LE(o.r.shiftP95, 4.0);
        EXPECT_LE(o.r.maxSeamStep, 3.0);
    }
    // HasFailure covers the whole running test, so a failure before this call also prints the log.
    if (::testing::Test::HasFailure()) std::printf("%s\n", o.log.c_str());
}
