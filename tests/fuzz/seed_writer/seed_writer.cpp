// Writes the seed corpora of the fuzz programs from rendered views of a test
// photograph: small key frames a few KB each.
//   fuzz_seed_writer <corpus dir>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/jpeg_codec.h"
#include "platform/memory.h"
#include "support/fuzz_targets.h"
#include "support/scene_renderer.h"

namespace {

// The focal length is 0.9 of the width, 144 pixels at width 160 and 86.4 at 96; main repeats both
// numbers when it computes the frame offsets, so they must change together.
Nv21Image view(int w, int h, double yaw) {
    const ScenePicture& photo = testPhoto("picos_de_europa.jpg");
    RotatingScene scene;
    scene.surfaceFocal = 700.0;
    FrameLayout layout;
    layout.width = w;
    layout.height = h;
    PinholeCamera cam;
    cam.focal = w * 0.9;
    CameraPose pose;
    pose.yaw = yaw;
    return renderRotating(photo, scene, layout, cam, pose);
}

std::vector<uint8_t> jpegOf(const Nv21Image& img, int quality) {
    std::vector<uint8_t> scratch(static_cast<size_t>(img.width) * img.height);
    uint64_t size = 0;
    uint8_t* out = encodeNV21ToJpeg(img.width, img.height, img.strideY, img.strideUV, img.y(),
                                    scratch.data(), img.chromaPadding, quality, &size);
    std::vector<uint8_t> v(out, out + size);
    // The bytes are already copied into v, so the encoder's buffer can go back to the bexo heap.
    bexo::heapFree(out);
    return v;
}

// Drops the row padding so the planes sit end to end: a 64 x 48 view gives 3072 luma bytes, then
// 24 chroma rows of 64, 4608 bytes in all.
std::vector<uint8_t> packed(const Nv21Image& img) {
    std::vector<uint8_t> v;
    for (int r = 0; r < img.height; ++r) v.insert(v.end(), &img.y()[r * img.strideY], &img.y()[r * img.strideY] + img.width);
    for (int r = 0; r < img.height / 2; ++r)
        v.insert(v.end(), &img.vu()[r * img.strideUV], &img.vu()[r * img.strideUV] + img.width);
    return v;
}

// fopen creates no directories, so the stitch_jpeg, stitch_raw and tracking folders must exist
// under the corpus dir; otherwise this returns false and main exits with 1.
bool write(const std::string& path, const std::vector<uint8_t>& v) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fwrite(v.data(), 1, v.size(), f);
    std::fclose(f);
    std::printf("%s: %zu bytes\n", path.c_str(), v.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string dir = argv[1];
    // JPEG key frames 15 degrees apart: 160 x 120 landscape and 96 x 128 portrait.
    std::vector<FuzzJpegFrame> land, port;
    for (int i = 0; i < 3; ++i) {
        FuzzJpegFrame f;
        f.jpeg = jpegOf(view(160, 120, -0.25 + 0.25 * i), 40);
        // Offsets count from the first frame at yaw -0.25, so its X is 0; the next two are -441
        // and -944, from tan(0.25) and tan(0.5) times 144 times 12.
        f.X = static_cast<int16_t>(-std::lround(std::tan(0.25 * i) * 144.0 * 12.0));
        land.push_back(f);
        FuzzJpegFrame p;
        p.jpeg = jpegOf(view(96, 128, -0.25 + 0.25 * i), 40);
        p.X = static_cast<int16_t>(-std::lround(std::tan(0.25 * i) * 86.4 * 12.0));
        port.push_back(p);
    }
    // The &= below evaluates its right side even once ok is false, so one failed file does not
    // keep the later seeds from being written.
    bool ok = true;
    ok &= write(dir + "/stitch_jpeg/one_frame", fuzzJpegInput({land[0]}, 0, 8 + 2, 0));
    ok &= write(dir + "/stitch_jpeg/two_frames", fuzzJpegInput({land[0], land[1]}, 0, 8 + 2, 0));
    ok &= write(dir + "/stitch_jpeg/three_frames", fuzzJpegInput(land, 0, 8 + 2, 0));
    ok &= write(dir + "/stitch_jpeg/three_rotated", fuzzJpegInput(port, 1, 8 + 2, 8));

    // Raw key frames 64 x 48 (first frame; the later ones are shifted copies).
    FuzzRawInput raw;
    raw.pixels = packed(view(64, 48, 0.0));
    ok &= write(dir + "/stitch_raw/default_strides", fuzzRawInput(raw));
    raw.strideSel = 8 + 16;
    raw.strideUVSel = 8 + 16;
    raw.padding = 32;
    ok &= write(dir + "/stitch_raw/padded", fuzzRawInput(raw));
    // raw is reused, so the strides and padding set for the padded seed stay in force for both
    // rotated ones.
    raw.rotationSel = 1;
    raw.frames = 3;
    ok &= write(dir + "/stitch_raw/rotated_90", fuzzRawInput(raw));
    raw.rotationSel = 2;
    raw.frames = 1;
    ok &= write(dir + "/stitch_raw/rotated_180", fuzzRawInput(raw));

    // Viewfinder frames 64 x 48: a sweep of shifted cuts, then the end.
    FuzzTrackingInput tr;
    tr.width = 64;
    tr.height = 48;
    tr.pixels = packed(view(64, 48, 0.0));
    for (int i = 0; i < 12; ++i) {
        FuzzTrackingInput::Frame f;
        f.shift = static_cast<uint16_t>(2 * i);
        tr.frames.push_back(f);
    }
    tr.frames.back().flags = 2;
    ok &= write(dir + "/tracking/sweep", fuzzTrackingInput(tr));
    // Keeps the frames with shifts 0, 2, 4 and 6; the frame flagged 2 is cut off with the rest.
    tr.frames.resize(4);
    for (FuzzTrackingInput::Frame& f : tr.frames) f.rotationSel = 1, f.sizeSel = 1;
    tr.frames.back().flags = 1;
    ok &= write(dir + "/tracking/rotated_reset", fuzzTrackingInput(tr));
    return ok ? 0 : 1;
}
