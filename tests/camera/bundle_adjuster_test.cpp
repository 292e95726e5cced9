/*
 * Checks the bundle adjuster on synthetic panoramas whose true cameras are known. A test builds a
 * panorama, makes start cameras by chaining homographies or by perturbing the true rotations,
 * wraps the matches with inputOf and calls run, which adjusts the cameras in place. Results are
 * held against the truth, a double-precision reference solve, or the start values when run returns
 * 0. The Jacobian test works below run and sets the adjuster's fields itself. Others read fields
 * such as params and finalRms after run, so the adjuster must still be alive then.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "camera/bundle_adjuster.h"
#include "camera/focal_estimate.h"
#include "platform/android_log.h"
#include "platform/test_hooks.h"
#include "support/device_sweep.h"
#include "support/fault_injection.h"
#include "support/log_capture.h"
#include "support/ray_bundle_reference.h"
#include "support/synthetic_cameras.h"

namespace {

// The result points into the vectors of p and owns nothing. The panorama must outlive each use of
// it, and its vectors must not be resized after this call.
bexo::PairMatchInput inputOf(const SyntheticPano& p) {
    bexo::PairMatchInput in;
    in.pairMatchCount = p.matchCount.data();
    in.pairMatches = p.matches.data();
    in.srcImageWidth = p.width;
    in.srcImageHeight = p.height;
    return in;
}

// The start the stitching initialisation gives the adjuster: one focal guess,
// rotations chained through the pair homographies with the principal points
// still at the origin, then the principal points moved to the centres.
std::vector<PanoCameraParams> startCameras(const SyntheticPano& p, float focalGuess) {
    std::vector<PanoCameraParams> cams(p.cameras);
    for (auto& c : cams) c.focal = focalGuess;
    for (int k = 0; k + 1 < p.cameras; ++k)
        EXPECT_EQ(0, kamoRotationFromHomography(cams[k], p.homography[k].data(), cams[k + 1]));
    for (auto& c : cams) {
        c.ppx = static_cast<float>(c.ppx + p.width * 0.5);
        c.ppy = static_cast<float>(c.ppy + p.height * 0.5);
    }
    return cams;
}

Mat3d toMat3d(const bexoMat& R) {
    Mat3d m{};
    for (int i = 0; i < 9; ++i) m[i] = R.data[i];
    return m;
}

// One generated panorama and its start: guessFactor multiplies the true focal, so 2.5 with a focal
// of 500 starts the adjuster at 1250.
struct ConvergenceCase {
    int width, height;
    double focal;
    int cameras;
    double yawStep;
    double guessFactor;
};

class BundleAdjusterConvergence : public ::testing::TestWithParam<ConvergenceCase> {};

TEST_P(BundleAdjusterConvergence, RecoversKnownCameras) {
    const ConvergenceCase& c = GetParam();
    const SyntheticPano pano =
        makeSyntheticPano(c.width, c.height, c.focal, c.cameras, c.yawStep, 100, 17 + c.cameras);
    std::vector<PanoCameraParams> cams =
        startCameras(pano, static_cast<float>(c.focal * c.guessFactor));
    const bexo::PairMatchInput in = inputOf(pano);
    PanoBundleAdjuster ba(&in);
    ASSERT_EQ(1, ba.run(cams.data(), c.cameras));
    for (int i = 0; i < c.cameras; ++i) {
        ASSERT_TRUE(std::isfinite(cams[i].focal));
        for (int e = 0; e < 9; ++e) ASSERT_TRUE(std::isfinite(cams[i].R.data[e]));
        EXPECT_NEAR(cams[i].focal, c.focal, 0.01 * c.focal) << "camera " << i;
        // The adjuster solves for one focal shared by all cameras, so the values must be equal
        // exactly, not just close.
        EXPECT_EQ(cams[i].focal, cams[0].focal);
    }
    // The adjuster turns the whole set so that one camera becomes the identity, so absolute
    // rotations cannot be compared with the truth. A common turn G cancels in transpose(G A) * (G
    // B) = transpose(A) * B, which leaves the rotation between neighbours.
    for (int i = 0; i + 1 < c.cameras; ++i) {
        const double truth = rotationAngleBetween(pano.R[i], pano.R[i + 1]);
        const Mat3d a = toMat3d(cams[i].R), b = toMat3d(cams[i + 1].R);
        // The relative rotation, not just its angle, must match.
        const Mat3d relTrue = mul3(transpose3(pano.R[i]), pano.R[i + 1]);
        const Mat3d relGot = mul3(transpose3(a), b);
        EXPECT_LT(rotationAngleBetween(relTrue, relGot), 3e-3) << "pair " << i << " angle " << truth;
    }
}

// Gives 80 cases: eight camera counts, five guesses and two image sizes. The yaw step moves on
// with each case instead of adding another loop; as s grows by two per guess, both sizes still
// meet all three steps.
std::vector<ConvergenceCase> convergenceCases() {
    std::vector<ConvergenceCase> cases;
    const double guesses[] = {0.8, 1.2, 1.5, 2.0, 2.5};
    const double steps[] = {0.25, 0.3, 0.35};
    int s = 0;
    for (int n : {2, 3, 4, 5, 7, 9, 11, 13}) {
        for (double g : guesses) {
            cases.push_back({640, 480, 500.0, n, steps[s++ % 3], g});
            cases.push_back({1920, 1080, 1500.0, n, steps[s++ % 3], g});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Synthetic, BundleAdjusterConvergence, ::testing::ValuesIn(convergenceCases()),
                         [](const ::testing::TestParamInfo<ConvergenceCase>& info) {
                             const ConvergenceCase& c = info.param;
                             char name[96];
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so fractions are written as hundredths. Adding 0.5
                             // before the cast rounds to nearest, in case a product falls just
                             // under the whole number. The first case becomes
                             // w640_n2_yaw025_guess080.
                             std::snprintf(name, sizeof(name), "w%d_n%d_yaw%03d_guess%03d", c.width,
                                           c.cameras, static_cast<int>(c.yawStep * 100 + 0.5),
                                           static_cast<int>(c.guessFactor * 100 + 0.5));
                             return std::string(name);
                         });


// Exact rotations near the truth with one focal guess: the start of the
// adjustment is itself a valid set of cameras.
std::vector<PanoCameraParams> perturbedCameras(const SyntheticPano& p, float focal) {
    std::vector<PanoCameraParams> cams(p.cameras);
    for (int i = 0; i < p.cameras; ++i) {
        // The error is multiplied on the right, so it turns each camera in its own frame. Camera 0
        // keeps its true rotation, camera 1 gets 0.01 about x and -0.008 about y, and camera 2
        // gets 0.02 about x only.
        const Mat3d R = mul3(p.R[i], mul3(rotX(0.01 * (i % 3)), rotY(-0.008 * (i % 2))));
        cams[i].focal = focal;
        cams[i].ppx = p.width * 0.5f;
        cams[i].ppy = p.height * 0.5f;
        for (int e = 0; e < 9; ++e) cams[i].R.data[e] = static_cast<float>(R[e]);
    }
    return cams;
}

std::vector<Mat3d> rotationsOf(const std::vector<PanoCameraParams>& cams) {
    std::vector<Mat3d> out;
    for (const auto& c : cams) out.push_back(toMat3d(c.R));
    return out;
}

TEST(BundleAdjusterReference, MiddleCameraBecomesTheIdentity) {
    // The expected reference index is (cameras + 1) / 2 in integer division, counted from zero: 5
    // cameras give 3.
    const struct { int cameras; int reference; } cases[] = {{2, 1}, {3, 2}, {4, 2}, {5, 3}};
    for (const auto& c : cases) {
        const SyntheticPano pano = makeSyntheticPano(640, 480, 500.0, c.cameras, 0.3, 60, 3);
        std::vector<PanoCameraParams> cams = perturbedCameras(pano, 520.0f);
        const bexo::PairMatchInput in = inputOf(pano);
        PanoBundleAdjuster ba(&in);
        ASSERT_EQ(1, ba.run(cams.data(), c.cameras));
        // Entries 0, 4 and 8 are the diagonal of the 3x3 matrix, which is what e % 4 == 0 picks
        // out.
        for (int e = 0; e < 9; ++e)
            EXPECT_NEAR((e % 4 == 0) ? 1.0 : 0.0, cams[c.reference].R.data[e], 1e-6) << c.cameras;
    }
}

struct RangeCase {
    std::vector<uint32_t> counts;              // one per pair
    std::vector<std::pair<int, int>> cameras;  // expected range of each camera's rows
};

TEST(BundleAdjusterJacobian, RowsCoverExactlyThePairsOfTheirCamera) {
    // Each match gives three residuals, and the ranges are half open. With counts 5 and 7, pair 0
    // fills 0 to 15 and pair 1 fills 15 to 36, so the middle camera, which belongs to both, spans
    // 0 to 36. An empty pair adds nothing to either of its cameras.
    const RangeCase cases[] = {
        {{5}, {{0, 15}, {0, 15}}},
        {{5, 7}, {{0, 15}, {0, 36}, {15, 36}}},
        {{5, 0, 7}, {{0, 15}, {0, 15}, {15, 36}, {15, 36}}},
    };
    for (const RangeCase& c : cases) {
        const int n = static_cast<int>(c.counts.size()) + 1;
        SyntheticPano pano = makeSyntheticPano(640, 480, 500.0, n, 0.3, 160, 4);
        // The panorama is asked for 160 matches per pair and only the counts are lowered, so the
        // entries still counted are real matches.
        for (size_t k = 0; k < c.counts.size(); ++k) pano.matchCount[k] = c.counts[k];
        std::vector<PanoCameraParams> cams = perturbedCameras(pano, 500.0f);
        const bexo::PairMatchInput in = inputOf(pano);
        PanoBundleAdjuster ba(&in);
        // jacobian is called here without run, so the state it works from is set by hand before
        // packParams fills params. totalMatches is 12 in all three cases, which makes J 36 columns
        // wide even where the single pair holds 5 matches.
        ba.cameraCount = n;
        ba.initialFocal = 500.0f;
        ba.totalMatches = 12;
        ASSERT_TRUE(ba.packParams(cams.data()));
        // The parameter vector holds three rotation values per camera and then one focal scale,
        // hence 3 * n + 1 entries.
        const std::vector<float> before(ba.params.data, ba.params.data + 3 * n + 1);
        bexoMat J = bexo::matCreate(1, 1);
        // J has a row per parameter and a column per residual, and ranges holds a begin and an end
        // for each row. The -1 fill makes a row that jacobian skipped show up in the checks below.
        std::vector<int32_t> ranges(2 * (3 * n + 1), -1);
        ASSERT_TRUE(ba.jacobian(J, ranges.data()));
        ASSERT_EQ(3 * n + 1, J.rows);
        ASSERT_EQ(36, J.cols);
        // The last row belongs to the shared focal, which acts on all residuals and so has the
        // full range.
        EXPECT_EQ(0, ranges[2 * 3 * n]);
        EXPECT_EQ(36, ranges[2 * 3 * n + 1]);
        for (int i = 0; i < n; ++i)
            for (int r = 3 * i; r < 3 * i + 3; ++r) {
                EXPECT_EQ(c.cameras[i].first, ranges[2 * r]) << "camera " << i;
                EXPECT_EQ(c.cameras[i].second, ranges[2 * r + 1]) << "camera " << i;
                for (int k = 0; k < 36; ++k) {
                    // Outside its range a row must be exactly zero. For camera 0 with counts 5 and
                    // 7 that means columns 15 to 35.
                    if (k < ranges[2 * r] || k >= ranges[2 * r + 1]) { EXPECT_EQ(0.0f, J.data[r * 36 + k]); }
                }
            }
        // The central differences put every parameter back bit for bit.
        for (int i = 0; i <= 3 * n; ++i) EXPECT_EQ(before[i], ba.params.data[i]);
        bexo::matFreeData(J);
    }
}

TEST(BundleAdjusterFailure, NothingToAdjustOrNonFiniteStartFails) {
    SyntheticPano pano = makeSyntheticPano(640, 480, 500.0, 3, 0.3, 50, 8);
    const bexo::PairMatchInput in = inputOf(pano);
    {
        // No residuals at all.
        SyntheticPano empty = pano;
        empty.matchCount.assign(100, 0);
        const bexo::PairMatchInput none = inputOf(empty);
        std::vector<PanoCameraParams> cams = perturbedCameras(pano, 500.0f);
        PanoBundleAdjuster ba(&none);
        EXPECT_EQ(0, ba.run(cams.data(), 3));
        EXPECT_EQ(500.0f, cams[0].focal);
    }
    {
        // A non-finite focal must not come back as NaN cameras.
        std::vector<PanoCameraParams> cams = perturbedCameras(pano, NAN);
        // Widening a float to double is exact, so casting these copies back allows the test for
        // equality below.
        const std::vector<Mat3d> start = rotationsOf(cams);
        PanoBundleAdjuster ba(&in);
        EXPECT_EQ(0, ba.run(cams.data(), 3));
        for (int i = 0; i < 3; ++i)
            for (int e = 0; e < 9; ++e) EXPECT_EQ(static_cast<float>(start[i][e]), cams[i].R.data[e]);
    }
    {
        // A camera whose pairs hold no match makes the step singular.
        SyntheticPano cut = pano;
        // Camera 2 appears only in pair 1, so without these matches no residual depends on its
        // rotation.
        cut.matchCount[1] = 0;
        const bexo::PairMatchInput in2 = inputOf(cut);
        std::vector<PanoCameraParams> cams = perturbedCameras(pano, 500.0f);
        PanoBundleAdjuster ba(&in2);
        EXPECT_EQ(0, ba.run(cams.data(), 3));
        for (const auto& c : cams) EXPECT_EQ(500.0f, c.focal);
    }
}

TEST(BundleAdjusterFailure, MatchCountsBeyondTheBlockAreCut) {
    // A pair holds at most 160 matches; a larger count must not read past them.
    SyntheticPano pano = makeSyntheticPano(640, 480, 500.0, 3, 0.3, 160, 27);
    pano.matchCount[0] = 1000;
    std::vector<PanoCameraParams> cams = perturbedCameras(pano, 520.0f);
    const bexo::PairMatchInput in = inputOf(pano);
    PanoBundleAdjuster ba(&in);
    ASSERT_EQ(1, ba.run(cams.data(), 3));
    // The first count is cut from 1000 to 160 and the second pair already holds 160, which gives
    // 320.
    EXPECT_EQ(2 * 160, ba.totalMatches);
    EXPECT_NEAR(500.0f, cams[0].focal, 5.0f);
}

TEST(BundleAdjusterConvergence, FocalGuessesFarOffStillFindTheOptimum) {
    // The residuals scale with the focal length, so a shared focal of zero is
    // a degenerate optimum; starts far from the truth on either side must
    // still end at the optimum (the double-precision solve from the true
    // cameras), never slide into zero.
    const struct { int w, h; double spacing; } sweeps[] = {
        {1920, 1080, 0.5}, {720, 1280, 0.25}, {2000, 1500, 0.35}};
    uint32_t seed = 40;
    for (const auto& sw : sweeps)
        for (int n : {2, 3, 5}) {
            DeviceSweepPlan plan;
            plan.width = sw.w;
            plan.height = sw.h;
            plan.cameras = n;
            plan.spacing = sw.spacing;
            plan.seed = seed++;
            const SyntheticPano pano = makeDeviceSweep(plan);
            // The matches are whole pixels, so the best fit need not lie at pano.focal. One
            // reference solve serves all four guesses, which must therefore end at the same focal,
            // within 0.5 for an optimum of 1000.
            const double optimum = solveRayBundleReference(pano).focal;
            for (double guess : {0.3, 2.5, 4.0, 10.0}) {
                std::vector<PanoCameraParams> cams = startCameras(pano, static_cast<float>(pano.focal * guess));
                const bexo::PairMatchInput in = inputOf(pano);
                PanoBundleAdjuster ba(&in);
                ASSERT_EQ(1, ba.run(cams.data(), n)) << sw.w << "x" << sw.h << ", " << n << " cameras, guess " << guess;
                EXPECT_NEAR(optimum, cams[0].focal, 5e-4 * optimum)
                    << sw.w << "x" << sw.h << ", " << n << " cameras, guess " << guess;
            }
        }
}

TEST(BundleAdjusterFailure, AllocationFailuresLeakNothingAndLeaveCamerasUsable) {
    const SyntheticPano pano = makeSyntheticPano(640, 480, 500.0, 3, 0.3, 40, 12);
    const bexo::PairMatchInput in = inputOf(pano);
    // The set-up and the first iterations: every allocation of them fails once.
    bool succeeded = false;
    // Each round fails a later allocation. The loop ends once run finishes without reaching the
    // nth one, as the hook then has not fired; the limit of 120 bounds it otherwise.
    for (int64_t nth = 1; nth < 120 && !succeeded; ++nth) {
        std::vector<PanoCameraParams> cams = perturbedCameras(pano, 550.0f);
        const int64_t live = bexo::liveAllocations();
        int result;
        bool dataFault = false;
        {
            // The fault is declared before the adjuster and so is still in place while the
            // adjuster is destroyed. The fields and the hook state are read inside this scope, and
            // the live count is compared after it, when the adjuster has released its memory.
            ScopedFault fault(bexo::hookAlloc, nth);
            PanoBundleAdjuster ba(&in);
            result = ba.run(cams.data(), 3);
            dataFault = ba.dataFault;
            succeeded = !bexo::hookFired(bexo::hookAlloc);
        }
        EXPECT_EQ(live, bexo::liveAllocations()) << "failing allocation " << nth;
        if (!succeeded) {
            EXPECT_EQ(0, result) << nth;
            // Want of memory is no fault of the pairs: nothing is cut for it.
            EXPECT_FALSE(dataFault) << nth;
            // A failed run must not hand back half-written cameras: the focal is still the 550 it
            // started with.
            for (const auto& c : cams) {
                EXPECT_EQ(550.0f, c.focal);
                ASSERT_TRUE(c.valid());
            }
        } else {
            EXPECT_EQ(1, result);
        }
    }
}

TEST(BundleAdjusterLog, EachCompletedIterationIsLoggedOnce) {
    const SyntheticPano pano = makeSyntheticPano(640, 480, 500.0, 3, 0.3, 50, 21);
    std::vector<PanoCameraParams> cams = startCameras(pano, 700.0f);
    const bexo::PairMatchInput in = inputOf(pano);
    // Capturing starts after the start cameras are built, so that only lines logged from the
    // adjuster onwards are checked.
    LogCapture log;
    PanoBundleAdjuster ba(&in);
    ASSERT_EQ(1, ba.run(cams.data(), 3));
    int expected = 1;
    for (const LogLine& l : log.lines()) {
        char prefix[32];
        std::snprintf(prefix, sizeof(prefix), "iter %d, RMS error ", expected);
        // A position of 0 means the line begins with the prefix. As expected grows by one per
        // line, a skipped, repeated or foreign line fails here.
        ASSERT_EQ(0u, l.text.find(prefix)) << l.text;
        EXPECT_EQ(ANDROID_LOG_DEBUG, l.prio);
        EXPECT_EQ("Panorama", l.tag);
        ++expected;
    }
    // The counter starts at 1, so a value above 2 means at least two iterations were logged.
    EXPECT_GT(expected, 2);
}

// Root mean square over the matches (not over the residual elements) of
// the focal-scaled differences of the unit rays, in double precision,
// at the adjuster's parameter vector (rotation vectors, focal scale).
double rmsOverMatches(const SyntheticPano& p, const PanoBundleAdjuster& ba) {
    const int n = p.cameras;
    std::vector<Eigen::Matrix3d> R;
    for (int i = 0; i < n; ++i) {
        const Eigen::Vector3d r(ba.params.data[3 * i], ba.params.data[3 * i + 1], ba.params.data[3 * i + 2]);
        // A zero rotation vector has no axis to normalise, so it is mapped to the identity
        // directly.
        R.push_back(r.norm() > 0 ? Eigen::AngleAxisd(r.norm(), r.normalized()).toRotationMatrix()
                                 : Eigen::Matrix3d::Identity());
    }
    // The last parameter is a factor on initialFocal, not a focal itself: 0.9 with an initial
    // focal of 560 means 504.
    const double f = double(ba.params.data[3 * n]) * ba.initialFocal;
    const double cx = p.width * 0.5, cy = p.height * 0.5;
    double sum = 0;
    int matches = 0;
    for (int k = 0; k + 1 < n; ++k) {
        // A pair takes 640 integers: two sides of 160 matches with x and y each. Pair 1 starts at
        // 640 and its second side at 960, whatever its match count is.
        const int32_t* a = &p.matches[static_cast<size_t>(k) * 640];
        const int32_t* b = a + 320;
        for (uint32_t j = 0; j < p.matchCount[k]; ++j) {
            const Eigen::Vector3d ra = (R[k] * Eigen::Vector3d((a[2 * j] - cx) / f, (a[2 * j + 1] - cy) / f, 1)).normalized();
            const Eigen::Vector3d rb = (R[k + 1] * Eigen::Vector3d((b[2 * j] - cx) / f, (b[2 * j + 1] - cy) / f, 1)).normalized();
            // Unit rays differ by an angle-like amount; multiplying by the focal brings the
            // difference back to about pixels.
            const Eigen::Vector3d d = f * (ra - rb);
            sum += d.squaredNorm();
            ++matches;
        }
    }
    // Dividing by the matches makes a distance of 2 at each match come out as 2. Dividing by the
    // three elements per match would give about 1.15.
    return std::sqrt(sum / matches);
}

TEST(BundleAdjusterLog, RmsIsTakenOverTheMatches) {
    const SyntheticPano pano = makeSyntheticPano(640, 480, 500.0, 4, 0.3, 120, 33);
    std::vector<PanoCameraParams> cams = startCameras(pano, 560.0f);
    const bexo::PairMatchInput in = inputOf(pano);
    LogCapture log;
    PanoBundleAdjuster ba(&in);
    ASSERT_EQ(1, ba.run(cams.data(), 4));
    const std::vector<LogLine> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back().text;
    // The text "error " is six characters long, so the number starts right behind it, and atof
    // stops at the first character that is not part of it.
    const double logged = std::atof(last.substr(last.find("error ") + 6).c_str());
    // Converged: the last logged iteration sits at the final parameters.
    const double rms = rmsOverMatches(pano, ba);
    EXPECT_NEAR(rms, logged, 0.01 * rms) << last;
}

}  // namespace

// Whether one pair stands out from the others: the matches of pair `noisy`
// are moved by a few pixels (a pair joined on near objects), the others are
// not; a single pair has nothing to stand out from.
TEST(BundleAdjusterMisfit, OnePairStandsOutOnlyAgainstOthers) {
    // The first case is the telling one: its only pair is as badly off as the moved pairs further
    // down, yet the answer must be false because there is no other pair to measure it against.
    const struct {
        const char* what;
        int cameras;
        int noisy;  // -1: none
        bool standsOut;
    } cases[] = {
        {"one pair, moved", 2, 0, false},
        {"three pairs, none moved", 4, -1, false},
        {"three pairs, the middle one moved", 4, 1, true},
        {"three pairs, the last one moved", 4, 2, true},
    };
    for (const auto& c : cases) {
        SyntheticPano pano = makeSyntheticPano(640, 480, 500.0, c.cameras, 0.3, 60, 31);
        if (c.noisy >= 0) {
            // Alternate signs: the rotation cannot take the moves up.
            int32_t* m = &pano.matches[static_cast<size_t>(c.noisy) * 2 * 160 * 2];
            // Only the x coordinates on the second side of the pair are changed, in place and
            // before inputOf is called. Even matches move by -6 and odd ones by +6, so an even
            // number of them shifts by zero on average.
            for (uint32_t i = 0; i < pano.matchCount[static_cast<size_t>(c.noisy)]; ++i)
                m[2 * 160 + 2 * i] += (i % 2 ? 6 : -6);
        }
        std::vector<PanoCameraParams> cams = perturbedCameras(pano, 510.0f);
        const bexo::PairMatchInput in = inputOf(pano);
        PanoBundleAdjuster ba(&in);
        ASSERT_EQ(1, ba.run(cams.data(), c.cameras)) << c.what;
        EXPECT_EQ(c.standsOut, ba.onePairStandsOut(3.0)) << c.what << ", RMS " << ba.finalRms;
        if (c.noisy >= 0) {
            // This holds for the single moved pair too, which shows that a large overall error
            // alone does not make a pair stand out.
            EXPECT_GT(ba.finalRms, 2.0f) << c.what;
        }
    }
}
