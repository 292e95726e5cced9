// Sweeps through the public stitching object in which one key frame is not
// of the scene (a flat frame, or a photograph of another place at the same
// pose): it is stored, but joins neither neighbour. The key frames after it
// are still registered, and the panorama is the longest run of joined key
// frames, answered cut. Key frames are rendered with the device's geometry
// (4:3 held portrait, 37.5 % of their width apart), so the length a run of m
// key frames must have comes from the renderer's poses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "BEXOPanorama.h"
#include "engine/registration_thread.h"
#include "support/device_camera.h"
#include "support/log_capture.h"
#include "support/panorama_run.h"
#include "support/prepared_panorama.h"
#include "support/scene_renderer.h"

namespace {

using BEXO::uint32;

const int kW = 360, kH = 480;
const double kFocal = deviceFocal(kW, kH);
const double kSpacing = kW * 0.375;  // tracker pixels between key frames
const uint32 kCut = 0xF0000001u;

enum class Bad { Flat, OtherPlace };

struct Outcome {
    std::vector<uint32> answers;
    uint32 endAnswer = 1;
    std::vector<uint8_t> panorama;
    int registrations = 0;  // pairs the registration thread worked on
    int skipped = 0;        // pairs skipped for an earlier failure
};

// `count` key frames, key frame `bad` replaced; fed left to right or, with
// `reverse`, right to left as a camera app feeds them.
Outcome sweep(int count, int bad, Bad kind, bool reverse) {
    auto [scene, layout, cam] = deviceCamera(kW, kH);
    const ScenePicture& photo = testPhoto("picos_de_europa.jpg");
    const ScenePicture& other = testPhoto("aitzgorri.jpg");
    const ScenePicture flat = makeFlatPicture(64, 64, 120);
    const double step = std::atan(kSpacing / kFocal);
    Outcome out;
    LogCapture log;
    StitchingSession session(kW, kH);
    BEXO::PanoramaStitching* st = session.stitching;
    EXPECT_NE(st, nullptr);
    if (!st) return out;
    for (int k = 0; k < count; ++k) {
        CameraPose pose;
        pose.yaw = reverse ? 0.5 - step * k : -1.0 + step * k;
        FrameEffects fx;
        fx.seed = uint32_t(k + 3);
        fx.noiseSigma = 1.0;
        const ScenePicture& picture = k != bad ? photo : kind == Bad::Flat ? flat : other;
        std::vector<uint8_t> jpeg = encodeKeyFrameJpeg(renderRotating(picture, scene, layout, cam, pose, fx));
        BEXO::KeyFrameJPEG j{jpeg.data(), uint32(jpeg.size())};
        BEXO::KeyFrame kf{};
        kf.type = 1;
        kf.u.pKeyFrameJPEG = &j;
        BEXO::StitchingInput in{};
        in.pImage = &kf;
        in.X = int32_t(std::lround((reverse ? kSpacing : -kSpacing) * k));
        in.direction = k == 0 ? -1 : 0;
        out.answers.push_back(uint32(st->Run_Sync(in)));
    }
    BEXO::StitchingInput end{};
    end.flags = 2;
    out.endAnswer = uint32(st->Run_Sync(end));
    session.fetchResult(&out.panorama);
    for (const LogLine& l : log.lines()) {
        if (l.text.find("ovkLocalRegistrationCR, pyramid registration, time") != std::string::npos)
            ++out.registrations;
        if (l.text.find("skip the coming one") != std::string::npos) ++out.skipped;
    }
    return out;
}

// Length of a panorama of m key frames: the turn between the first and the
// last at the panorama's scale (the focal) plus one warped key frame, the
// width the key frame spans on the cylinder, rounded down to 16 columns.
double trueLength(int m) {
    const double step = std::atan(kSpacing / kFocal);
    const double frame = 2.0 * kFocal * std::atan((kW - 1) * 0.5 / kFocal);
    return kFocal * step * (m - 1) + std::floor((frame + 1.0) / 16.0) * 16.0;
}

TEST(BrokenPairSweep, LaterKeyFramesRegisterAndTheLongestRunIsKept) {
    bexo::regThreadSetExitDelayForTesting(0);
    const struct {
        const char* name;
        int count, bad;
        Bad kind;
        int kept;  // key frames of the longest run
    } cases[] = {
        {"flat third of 6", 6, 2, Bad::Flat, 3},
        {"flat second of 6", 6, 1, Bad::Flat, 4},
        {"other place fourth of 6", 6, 3, Bad::OtherPlace, 3},
        {"other place second of 5", 5, 1, Bad::OtherPlace, 3},
    };
    for (const auto& c : cases)
        for (bool reverse : {false, true}) {
            const std::string what = std::string(c.name) + (reverse ? ", reverse" : ", forward");
            const Outcome o = sweep(c.count, c.bad, c.kind, reverse);
            EXPECT_EQ(o.answers, std::vector<uint32>(c.count, 0u)) << what;
            EXPECT_EQ(o.endAnswer, kCut) << what;
            // Every pair was worked on, none skipped.
            EXPECT_EQ(o.registrations, c.count - 1) << what;
            EXPECT_EQ(o.skipped, 0) << what;
            ASSERT_TRUE(looksLikeJpeg(o.panorama)) << what;
            DecodedLuma luma;
            ASSERT_TRUE(decodeLuma(o.panorama.data(), o.panorama.size(), &luma)) << what;
            const int length = std::max(luma.width, luma.height);
            // One key frame more or less is 135 columns.
            EXPECT_NEAR(length, trueLength(c.kept), 24.0) << what;
        }
    bexo::regThreadSetExitDelayForTesting(1000000);
}

}  // namespace
