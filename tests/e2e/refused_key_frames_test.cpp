// What the public stitching object answers for each key frame of a sweep
// with bad key frames in it, and what the panorama then holds. Key frames are
// rendered with the device's geometry (4:3 held portrait: the long, upright
// side spans 65 degrees, key frames 37.5 % of their width apart, tracker
// positions jittered by up to 10 % of that) from two photographs and a
// procedural scene. The cameras are equally spaced, so a panorama's length
// grows by the same step per key frame: the number it holds is read from its
// length against clean runs of two and four key frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "BEXOPanorama.h"
#include "engine/registration_thread.h"
#include "platform/memory.h"
#include "platform/test_hooks.h"
#include "support/device_camera.h"
#include "support/panorama_dump.h"
#include "support/panorama_run.h"
#include "support/prepared_panorama.h"
#include "support/scene_renderer.h"

namespace {

using BEXO::uint32;

const int kW = 360, kH = 480;
const double kFocal = deviceFocal(kW, kH);
const double kSpacing = kW * 0.375;  // tracker pixels between key frames
const uint32 kFailed = 0xF0000001u, kNotSupported = 0xF0000004u,
             kAgainst = 0xF0010005u, kNoResult = 0xF0010006u;

enum class Kind { Good, Damaged, Truncated, Trailing, Nv12, BadLayout, Back, None };

struct Step {
    Kind kind;
    uint32 answer;  // expected public status
};

struct Row {
    const char* name;
    std::vector<Step> steps;  // the last one carries flag 2
    int inPanorama;           // key frames the panorama holds; 0: no result
};

struct Frames {
    std::vector<Nv21Image> raw;
    std::vector<std::vector<uint8_t>> jpeg;
    std::vector<int32_t> X;
};

// Key frame k at yaw k * step, its tracker X off by up to 10 % of the spacing.
Frames renderFrames(const ScenePicture& photo, int count) {
    Frames f;
    auto [scene, layout, cam] = deviceCamera(kW, kH);
    const double step = std::atan(kSpacing / kFocal);
    const double jitter[] = {0.0, 0.07, -0.1, 0.04, -0.06, 0.09, 0.02};
    for (int k = 0; k < count; ++k) {
        CameraPose pose;
        pose.yaw = -1.0 + step * k;
        FrameEffects fx;
        fx.seed = uint32_t(k + 3);
        fx.noiseSigma = 1.0;
        f.raw.push_back(renderRotating(photo, scene, layout, cam, pose, fx));
        f.jpeg.push_back(encodeKeyFrameJpeg(f.raw.back()));
        f.X.push_back(int32_t(std::lround(-kSpacing * (k + jitter[k % 7]))));
    }
    return f;
}

// 200 bytes changed a third of the way into the file, starting with a stray
// marker. (Changed bytes alone are not always found: Huffman data often falls
// back into step, and libjpeg then decodes the damage without a word.)
std::vector<uint8_t> damaged(std::vector<uint8_t> j) {
    for (size_t i = j.size() / 3; i < j.size() / 3 + 200; ++i) j[i] = uint8_t(i * 37 + 11);
    j[j.size() / 3] = 0xFF;
    j[j.size() / 3 + 1] = 0xE5;
    return j;
}

struct Outcome {
    std::vector<uint32> answers;
    std::vector<uint8_t> panorama;
    int resultStatus = 0;
};

Outcome feed(const Frames& f, const std::vector<Step>& steps) {
    Outcome out;
    StitchingSession session(kW, kH);
    BEXO::PanoramaStitching* st = session.stitching;
    EXPECT_NE(st, nullptr);
    if (!st) return out;
    size_t next = 0;  // next good frame
    int32_t lastX = 0;
    for (size_t s = 0; s < steps.size(); ++s) {
        const Kind kind = steps[s].kind;
        std::vector<uint8_t> bytes;
        BEXO::KeyFrameJPEG kj{};
        BEXO::Image img{};
        BEXO::KeyFrame kf{};
        kf.type = 1;
        kf.u.pKeyFrameJPEG = &kj;
        BEXO::StitchingInput in{};
        in.pImage = &kf;
        in.direction = s == 0 ? -1 : 0;
        in.flags = s + 1 == steps.size() ? 2u : 0u;
        const size_t k = std::min(next, f.raw.size() - 1);
        in.X = f.X[k];
        switch (kind) {
            case Kind::Good: bytes = f.jpeg[k]; break;
            case Kind::Damaged: bytes = damaged(f.jpeg[k]); break;
            case Kind::Truncated:
                bytes.assign(f.jpeg[k].begin(), f.jpeg[k].begin() + f.jpeg[k].size() * 2 / 3);
                break;
            case Kind::Trailing:
                bytes = f.jpeg[k];
                bytes.insert(bytes.end(), 300, 0x5A);
                break;
            case Kind::Back:
                // A repeated position a little behind the last stored one.
                bytes = f.jpeg[k];
                in.X = lastX + 20;
                break;
            case Kind::Nv12:
            case Kind::BadLayout:
                img.pPtr = const_cast<uint8_t*>(f.raw[k].y());
                img.sDim.width = kW;
                img.sDim.height = kH;
                img.colorFormat = kind == Kind::Nv12 ? 2u : uint32(BEXO::BEXO_COLORFORMAT_YUV_NV21);
                if (kind == Kind::BadLayout) img.sDim.chromaPadding = 163841;
                kf.type = 0;
                kf.u.pKeyFrameRaw = &img;
                break;
            case Kind::None: kf.u.pKeyFrameJPEG = nullptr; in.pImage = nullptr; break;
        }
        kj.pData = bytes.data();
        kj.size = uint32(bytes.size());
        out.answers.push_back(uint32(st->Run_Sync(in)));
        if (kind != Kind::Back && kind != Kind::None) ++next;
        if (out.answers.back() == 0 && kind != Kind::None) lastX = in.X;
    }
    out.resultStatus = session.fetchResult(&out.panorama);
    EXPECT_TRUE(out.resultStatus != 0 || !out.panorama.empty());
    return out;
}

// The panorama's length along the panning axis (it is stored turned).
int lengthOf(const std::vector<uint8_t>& jpeg) {
    DecodedLuma luma;
    if (!decodeLuma(jpeg.data(), jpeg.size(), &luma)) return -1;
    return std::max(luma.width, luma.height);
}

const Step G{Kind::Good, 0};

TEST(RefusedKeyFrames, EveryKeyFrameNotStoredSaysWhyAndThePanoramaHoldsTheRest) {
    bexo::regThreadSetExitDelayForTesting(0);
    const Row rows[] = {
        {"clean", {G, G, G, G}, 4},
        {"clean JPEG with bytes after its end", {G, {Kind::Trailing, 0}, G, G}, 4},
        {"moved back, then on", {G, G, {Kind::Back, kAgainst}, G, G}, 4},
        {"moved back twice", {G, G, {Kind::Back, kAgainst}, {Kind::Back, kAgainst}, G}, 3},
        {"damaged entropy data, second", {G, {Kind::Damaged, kFailed}, {Kind::Good, kFailed}}, 1},
        {"damaged entropy data, third",
         {G, G, {Kind::Damaged, kFailed}, {Kind::Good, kFailed}, {Kind::Good, kFailed}}, 2},
        {"cut inside its image data", {G, G, {Kind::Truncated, kFailed}, {Kind::Good, kFailed}}, 2},
        {"damaged first key frame", {{Kind::Damaged, kFailed}, G, G, G}, 3},
        {"raw declared NV12", {G, G, {Kind::Nv12, kNotSupported}, {Kind::Good, kFailed}}, 2},
        {"raw chroma padding too large",
         {G, {Kind::BadLayout, kNotSupported}, {Kind::Good, kFailed}}, 1},
        {"damaged last key frame with the end", {G, G, G, {Kind::Damaged, kFailed}}, 3},
        {"every key frame refused", {{Kind::Damaged, kFailed}, {Kind::Damaged, kFailed},
                                     {Kind::None, kNoResult}}, 0},
    };
    const char* scenes[] = {"picos_de_europa.jpg", "aitzgorri.jpg", nullptr};
    const ScenePicture procedural = makeProceduralPicture(2048, 1024, 77);
    for (const char* sceneName : scenes) {
        const ScenePicture& photo = sceneName ? testPhoto(sceneName) : procedural;
        const Frames frames = renderFrames(photo, 5);
        const std::string scene = sceneName ? sceneName : "procedural";
        const Outcome two = feed(frames, {G, G}), four = feed(frames, {G, G, G, G});
        ASSERT_EQ(two.answers, (std::vector<uint32>{0, 0})) << scene;
        ASSERT_EQ(four.answers, (std::vector<uint32>{0, 0, 0, 0})) << scene;
        const int l2 = lengthOf(two.panorama), l4 = lengthOf(four.panorama);
        ASSERT_GT(l4 - l2, kW / 2) << scene;
        // BEXO_REFUSED_DUMP=DIR keeps every panorama, for comparing platforms.
        const std::string dumpName = scene.substr(0, scene.find('.')) + "_";
        EXPECT_TRUE(dumpPanorama("BEXO_REFUSED_DUMP", dumpName + "two", two.panorama));
        EXPECT_TRUE(dumpPanorama("BEXO_REFUSED_DUMP", dumpName + "four", four.panorama));
        for (size_t r = 0; r < sizeof rows / sizeof rows[0]; ++r) {
            const Row& row = rows[r];
            const int64_t live = bexo::liveAllocations();
            const Outcome o = feed(frames, row.steps);
            const std::string what = scene + ": " + row.name;
            EXPECT_TRUE(dumpPanorama("BEXO_REFUSED_DUMP", dumpName + std::to_string(r), o.panorama));
            std::vector<uint32> expected;
            for (const Step& s : row.steps) expected.push_back(s.answer);
            EXPECT_EQ(o.answers, expected) << what;
            EXPECT_EQ(bexo::liveAllocations(), live) << what;
            if (row.inPanorama == 0) {
                EXPECT_EQ(uint32(o.resultStatus), kNoResult) << what;
                continue;
            }
            ASSERT_TRUE(looksLikeJpeg(o.panorama)) << what;
            const bool oneFile =
                std::find(frames.jpeg.begin(), frames.jpeg.end(), o.panorama) != frames.jpeg.end();
            if (row.inPanorama == 1) {
                EXPECT_TRUE(oneFile) << what;
                continue;
            }
            // Never one key frame's file answered as the panorama of several.
            EXPECT_FALSE(oneFile) << what;
            const double n = 2.0 + 2.0 * (lengthOf(o.panorama) - l2) / double(l4 - l2);
            EXPECT_NEAR(n, row.inPanorama, 0.25) << what;
        }
    }
    bexo::regThreadSetExitDelayForTesting(1000000);
}

}  // namespace
