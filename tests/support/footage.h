// The real footage of tests/data/footage: its videos decoded into JPEG
// frames once per build folder, and its rows of stills, in file-name order.
#ifndef BEXO_TESTS_FOOTAGE_H
#define BEXO_TESTS_FOOTAGE_H

#include <string>
#include <vector>

// The frames of footage/video/NAME.mp4, decoding it first when the build
// folder does not hold them yet (ffmpeg; parallel callers each decode into a
// folder of their own and the first rename wins). With a size, the frames
// are scaled to width x height (Lanczos), the sizes a phone records at;
// with `band`, from the 16:9 band across the middle of the coded frame (a
// portrait video turned into a landscape one, much softer once scaled).
// A night look darkens it (see FootageLook). False with a message.
enum class FootageLook {
    Day,         // as shot
    Night,       // the luma at a fifth, a high gain's noise, a low JPEG quality
    PhoneNight,  // darkened, noisy, denoised and sharpened, coded again as video
    CoarserJpeg, // as shot, stored at ffmpeg's JPEG quality 4 (the day's others at 2)
};
bool footageVideoFrames(const std::string& name, std::vector<std::string>* files,
                        std::string* error, int width = 0, int height = 0, bool band = false,
                        FootageLook look = FootageLook::Day);

// footage/stills/PREFIX*.jpg, sorted.
std::vector<std::string> footageStills(const std::string& prefix);

#endif
