// The key-frame positions that the feed stores reach the registration: the
// tracker's displacement, turned into key-frame pixels, starts each pair's
// search, so key frames farther apart than the search from identity reaches
// all enter the panorama.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "registration/pair_shift.h"
#include "support/log_capture.h"
#include "support/sweep_harness.h"

// Hand-worked conversions: viewfinder 1920 x 1080, the tracker's X in
// viewfinder pixels, posScale the first upright key frame's width over the
// viewfinder's, stored positions truncated.
TEST(PairShift, ViewfinderPixelsBecomeKeyFramePixels) {
    const struct {
        const char* name;
        int32_t prev, pos;
        float posScale;
        int32_t frameW, frameH;
        float expected;
    } cases[] = {
        // Landscape 16:9: one viewfinder pixel is one key-frame pixel.
        {"1920x1080", 0, 960, 1.0f, 1920, 1080, 960.0f},
        // Landscape 4:3: X = 960 is stored as 1000, 2000 / 1920 per pixel.
        {"2000x1500", 1000, 2000, 2000.0f / 1920, 2000, 1500, 1000.0f},
        // Portrait 4:3 (posScale 1500 / 1920): X = 540 is stored as 421;
        // 421 / 0.78125 x 2000 / 1920 = 561.33.
        {"1500x2000", 0, 421, 1500.0f / 1920, 1500, 2000, 561.333f},
        // Portrait 16:9 halved (720 x 1280): X = 540 stored as 202.
        {"720x1280", 202, 404, 720.0f / 1920, 720, 1280, 359.11f},
        // Reverse panning stores growing magnitudes too.
        {"reverse", 1440, 2400, 1.0f, 1920, 1080, 960.0f},
        // Slot 0 of a vertical panorama holds a turned, negative position.
        {"turned slot 0", -300, 900, 1.0f, 1920, 1080, 600.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(
            bexo::expectedPairShift(c.prev, c.pos, c.posScale, 1920, 1080, c.frameW, c.frameH),
            c.expected, 0.05f)
            << c.name;
}

TEST(PairShift, PositionsThatSayNothingGiveNoEstimate) {
    EXPECT_EQ(bexo::expectedPairShift(0, 0, 1.0f, 1920, 1080, 1920, 1080), 0.0f);    // X = Y = 0
    EXPECT_EQ(bexo::expectedPairShift(900, 600, 1.0f, 1920, 1080, 1920, 1080), 0.0f);  // back
    EXPECT_EQ(bexo::expectedPairShift(0, 900, 0.0f, 1920, 1080, 1920, 1080), 0.0f);
    EXPECT_EQ(bexo::expectedPairShift(0, 900, NAN, 1920, 1080, 1920, 1080), 0.0f);
    EXPECT_EQ(bexo::expectedPairShift(0, 900, 1.0f, 0, 0, 1920, 1080), 0.0f);
    // The store's sentinel for an unrepresentable position is far beyond a
    // neighbour.
    EXPECT_EQ(bexo::expectedPairShift(0, INT32_MAX, 1.0f, 1920, 1080, 1920, 1080), 0.0f);
}

// Three key frames 60 % of their width apart, beyond the search from
// identity (half the width for 960 x 720), fed through the public stitching
// object with the tracker's content displacement: every pair registers.
TEST(PairShift, KeyFramesBeyondTheSearchFromIdentityRegister) {
    for (bool vertical : {false, true})
        for (bool reverse : {false, true}) {
            SweepSpec s;
            s.vertical = vertical;
            s.reverse = reverse;
            s.count = 3;
            s.stepFraction = 0.6;
            SCOPED_TRACE(std::string(vertical ? "vertical" : "horizontal") +
                         (reverse ? ", reverse" : ", forward"));
            LogCapture log;
            runSweep(s);
            int registrations = 0;
            for (const LogLine& l : log.lines())
                registrations +=
                    l.text.rfind("\novkLocalRegistrationCR, pyramid registration", 0) == 0;
            EXPECT_EQ(registrations, 2);
            EXPECT_EQ(log.count("\nFailed to estimate trasform in registration.\n"), 0);
            EXPECT_EQ(log.count("Pair registration rejected: the frames disagree after the warp\n"),
                      0);
        }
}
