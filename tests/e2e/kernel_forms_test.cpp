// Whole panoramas and tracking sweeps give the same bytes whichever form each
// kernel family runs in: the vector forms this processor has, or the
// portable ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/panorama_run.h"
#include "support/portable_kernels.h"

namespace {

// One sweep to stitch twice; in the cases below projectionKind 1 goes with the cylindrical name
// and 0 with the spherical one.
struct PanoramaCase {
    const char* name;
    uint32_t projectionKind;
    int keyFrames;
    int width, height;
    double stepRad;
};

TEST(KernelForms, PanoramaBytesAreTheSameWithThePortableForms) {
    // The last case has sides that are not multiples of 4: 250 leaves 10 over after blocks of 16
    // and 182 leaves 6, so row and column remainders get compared too.
    const PanoramaCase cases[] = {{"cylindrical", 1, 3, 320, 240, 0.2},
                                  {"spherical", 0, 4, 320, 240, 0.25},
                                  {"odd sizes", 1, 3, 250, 182, 0.22}};
    for (const PanoramaCase& c : cases) {
        const KeyFrameSet set = renderKeyFrames(c.keyFrames, c.width, c.height, c.stepRad);
        const PanoramaOutcome vector = runPanorama(set, c.projectionKind);
        PanoramaOutcome portable;
        {
            // Lives only inside these braces, around the second run; the first run has to finish
            // before it exists, or both would use the same forms.
            PortableKernels forced;
            portable = runPanorama(set, c.projectionKind);
        }
        // Without these two checks, two runs failing alike would leave equal empty results and
        // pass.
        ASSERT_EQ(vector.resultStatus, 0) << c.name;
        ASSERT_TRUE(looksLikeJpeg(vector.jpeg)) << c.name;
        EXPECT_EQ(vector.feedStatus, portable.feedStatus) << c.name;
        EXPECT_EQ(vector.resultStatus, portable.resultStatus) << c.name;
        // Compared as a bool, so a failure prints the case's name instead of elements of both
        // files.
        EXPECT_TRUE(vector.jpeg == portable.jpeg) << c.name << ": the panoramas differ";
    }
}

TEST(KernelForms, TrackingAnswersAreTheSameWithThePortableForms) {
    const std::vector<Nv21Image> frames = renderSweep(16, 320, 240, 0.03);
    const TrackingOutcome vector = runTrackingSweep(frames);
    TrackingOutcome portable;
    {
        PortableKernels forced;
        portable = runTrackingSweep(frames);
    }
    ASSERT_TRUE(vector.created);
    ASSERT_EQ(vector.status, portable.status);
    // Stops the test on unequal lengths, because the loop indexes both outputs by the first one's
    // size.
    ASSERT_EQ(vector.output.size(), portable.output.size());
    for (size_t i = 0; i < vector.output.size(); ++i) {
        const BEXO::TrackingOutput& a = vector.output[i];
        const BEXO::TrackingOutput& b = portable.output[i];
        // Exact equality, without tolerance.
        EXPECT_EQ(a.isKeyFrame, b.isKeyFrame) << "frame " << i;
        EXPECT_EQ(a.X, b.X) << "frame " << i;
        EXPECT_EQ(a.Y, b.Y) << "frame " << i;
        EXPECT_EQ(a.speed, b.speed) << "frame " << i;
        EXPECT_EQ(a.direction, b.direction) << "frame " << i;
    }
}

}  // namespace
