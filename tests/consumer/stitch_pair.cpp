// An app outside the library's tree: it renders two overlapping key frames of
// a photograph with the example's sweep renderer, the second turned right by
// half a key frame's width, hands them to the stitcher as JPEG files and
// writes the cylindrical panorama. Of the library it uses BEXOPanorama.h and
// the link line alone.
//
//   stitch_pair PHOTO.jpg OUT.jpg
#include <BEXOPanorama.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "jpeg_files.h"
#include "sweep_renderer.h"

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "stitch_pair: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: stitch_pair PHOTO.jpg OUT.jpg");
    // A 4:3 still whose long side spans 65 degrees, held landscape.
    const int width = 2000, height = 1500, shift = width / 2;
    const double focal = 0.5 * width / std::tan(32.5 * 3.14159265358979 / 180.0);
    bexo_example::Picture photo;
    std::string error;
    if (!bexo_example::loadJpegPicture(argv[1], &photo, &error)) return fail(error);
    bexo_example::Scene scene;
    scene.picture = &photo;  // the photograph spans both key frames
    scene.pixelsPerRadian = 0.98 * photo.width / (shift / focal + 2.0 * std::atan(0.5 * width / focal));
    std::vector<BEXO::uint8> key[2];
    for (int k = 0; k < 2; ++k) {
        bexo_example::Pose pose;
        pose.yaw = (k - 0.5) * shift / focal;
        key[k] = bexo_example::encodeNv21Jpeg(
            bexo_example::renderFrame(scene, width, height, 0, focal, pose, false, 1 + k, 0), 92);
    }

    BEXO::Context* context = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
    if (!context) return fail("cannot create the context");
    BEXO::StitchingConfiguration config{};
    config.sDim.width = width;  // the viewfinder: here of the key frames' size
    config.sDim.height = height;
    config.projectionKind = 1;  // cylindrical
    BEXO::PanoramaStitching* stitching = BEXO::PanoramaStitching::newInstance(context, config, nullptr, nullptr);
    if (!stitching) {
        BEXO::Context::deleteInstance(context);
        return fail("cannot create the stitching object");
    }

    int status = 0;
    for (int k = 0; k < 2 && status == 0; ++k) {
        BEXO::KeyFrameJPEG jpeg{key[k].data(), static_cast<BEXO::uint32>(key[k].size())};
        BEXO::KeyFrame frame{};
        frame.u.pKeyFrameJPEG = &jpeg;
        frame.type = 1;
        BEXO::StitchingInput in{};
        in.pImage = &frame;
        in.X = k == 0 ? 0 : -shift;  // the content moves left as the camera pans right
        in.direction = k == 0 ? -1 : 0;
        in.flags = k == 1 ? 2 : 0;  // the second key frame ends the panorama
        status = stitching->Run_Sync(in);
    }
    std::vector<BEXO::uint8> panorama;
    if (status == 0) {
        BEXO::uint32 size = 0;
        status = stitching->GetPanoramaResult(nullptr, &size);
        if (status == 0) {
            panorama.resize(size);
            status = stitching->GetPanoramaResult(panorama.data(), &size);
        }
    }
    BEXO::PanoramaStitching::deleteInstance(stitching);
    BEXO::Context::deleteInstance(context);
    if (status != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "the stitcher answered 0x%08X", static_cast<unsigned>(status));
        return fail(text);
    }

    if (!bexo_example::writeFile(argv[2], panorama, &error)) return fail(error);
    std::printf("stitch_pair: %s, %zu bytes\n", argv[2], panorama.size());
    return 0;
}
