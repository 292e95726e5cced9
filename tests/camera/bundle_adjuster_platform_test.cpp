// Prints the adjusted cameras of one fixed input, so that builds for
// different processors can be compared:
//   BEXO_BA_PRINT_FILE=x86.txt tests_camera --gtest_filter=BundleAdjusterPlatform.*
//   BEXO_BA_COMPARE_FILE=x86.txt qemu-aarch64 ... tests_camera --gtest_filter=BundleAdjusterPlatform.*
// The comparison allows 1e-5 relative (absolute below 1).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "camera/bundle_adjuster.h"
#include "camera/focal_estimate.h"
#include "support/synthetic_cameras.h"

namespace {

std::vector<std::string> adjustedCameraLines() {
    const int n = 8;
    // Arithmetic-only input: about 0.3 rad of yaw per camera with a little
    // pitch and roll, the same bits on every platform (the checksum shows it).
    std::vector<Mat3d> R = {cayleyRotation(0, 0, 0)};
    const Mat3d stepR = cayleyRotation(0.004, 0.15113522, -0.003);
    for (int i = 1; i < n; ++i) R.push_back(mul3(R.back(), stepR));
    const SyntheticPano pano = makePanoFromRotations(1920, 1080, 1500.0, R, 100, 2024);
    unsigned long long sum = 0;
    // The cast keeps a negative coordinate from being sign-extended to 64 bits, and the unsigned
    // sum wraps around by definition, so equal matches give equal checksums on each platform.
    for (int32_t v : pano.matches) sum = sum * 31 + static_cast<uint32_t>(v);
    std::vector<std::string> lines;
    char buf[512];
    std::snprintf(buf, sizeof(buf), "input %llu", sum);
    lines.push_back(buf);

    std::vector<PanoCameraParams> cams(n);
    for (auto& c : cams) c.focal = 1800.0f;
    for (int k = 0; k + 1 < n; ++k)
        EXPECT_EQ(0, kamoRotationFromHomography(cams[k], pano.homography[k].data(), cams[k + 1]));
    // The principal points are set only after the loop above has derived each rotation from the
    // camera before it.
    for (auto& c : cams) {
        c.ppx = pano.width * 0.5f;
        c.ppy = pano.height * 0.5f;
    }
    bexo::PairMatchInput in;
    in.pairMatchCount = pano.matchCount.data();
    in.pairMatches = pano.matches.data();
    in.srcImageWidth = pano.width;
    in.srcImageHeight = pano.height;
    PanoBundleAdjuster ba(&in);
    EXPECT_EQ(1, ba.run(cams.data(), n));
    for (int i = 0; i < n; ++i) {
        // Nine significant digits are enough to tell any two floats apart, so the printed text
        // loses nothing of the result.
        int len = std::snprintf(buf, sizeof(buf), "camera %d %.9g", i, cams[i].focal);
        for (int e = 0; e < 9; ++e) len += std::snprintf(buf + len, sizeof(buf) - len, " %.9g", cams[i].R.data[e]);
        lines.push_back(buf);
    }
    return lines;
}

std::vector<double> numbersOf(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    std::vector<double> out;
    while (in >> word) {
        char* end = nullptr;
        // strtod has to use up the whole word: "camera" leaves end at its first letter and is
        // dropped, while "3" and "1500.25" are kept.
        const double v = std::strtod(word.c_str(), &end);
        if (end && *end == '\0') out.push_back(v);
    }
    return out;
}

TEST(BundleAdjusterPlatform, PrintsTheCamerasOfAFixedInput) {
    const std::vector<std::string> lines = adjustedCameraLines();
    for (const std::string& l : lines) std::printf("%s\n", l.c_str());
    if (const char* path = std::getenv("BEXO_BA_PRINT_FILE")) {
        std::ofstream out(path);
        for (const std::string& l : lines) out << l << "\n";
    }
    const char* reference = std::getenv("BEXO_BA_COMPARE_FILE");
    if (!reference) return;
    std::ifstream in(reference);
    ASSERT_TRUE(in.good()) << reference;
    std::vector<std::string> other;
    for (std::string l; std::getline(in, l);) other.push_back(l);
    ASSERT_EQ(lines.size(), other.size());
    EXPECT_EQ(lines[0], other[0]) << "the inputs differ";
    // A camera line yields eleven numbers, the index first. A focal near 1500 may differ by 0.015
    // and a rotation entry by 0.00001. A NaN on either side fails, because no comparison with NaN
    // holds.
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<double> a = numbersOf(lines[i]), b = numbersOf(other[i]);
        ASSERT_EQ(a.size(), b.size());
        for (size_t k = 0; k < a.size(); ++k)
            EXPECT_LE(std::fabs(a[k] - b[k]), 1e-5 * std::max(1.0, std::fabs(b[k]))) << lines[i] << "\n" << other[i];
    }
}

}  // namespace
