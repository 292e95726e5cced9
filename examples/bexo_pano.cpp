// bexo-pano: makes a panorama with the library's public objects, either from
// a sweep rendered over a photograph or from a directory of viewfinder frames.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg_files.h"
#include "sweep.h"

namespace {

// The defaults quoted in this text are not taken from SweepOptions, so a changed default has to be
// edited here as well.
const char* kUsage =
    "usage:\n"
    "  bexo-pano demo OUT.jpg [options]\n"
    "      Renders a phone's sweep over a photograph: 1920x1080 NV21 viewfinder frames\n"
    "      (the 16:9 crop of a 4:3 sensor whose long side spans 65 degrees), tracks them,\n"
    "      captures a key frame (a still of the sensor at the same camera pose) whenever\n"
    "      the tracker asks for one, stitches them and writes the panorama.\n"
    "  bexo-pano frames DIR OUT.jpg [--spherical] [--rotation DEG]\n"
    "      The same over the JPEG viewfinder frames of DIR, in file-name order; the key\n"
    "      frames are the viewfinder frames themselves, taken where the tracker asks.\n"
    "      --rotation turns frames stored as the sensor gives them (such as a phone\n"
    "      video's frames) clockwise upright: 0 (default), 90, 180 or 270.\n"
    "\n"
    "both:\n"
    "  --log                       every line of the library's log to stderr (the same\n"
    "                              as ANDROID_LOG_TAGS='*:v'; without either, errors only)\n"
    "\n"
    "demo options:\n"
    "  --horizontal | --vertical   panning direction (default horizontal)\n"
    "  --reverse                   pan left (or up) instead of right (or down)\n"
    "  --rotation DEG              0, 90, 180 or 270: clockwise turn that makes the sensor\n"
    "                              frame upright (default 90: the phone held portrait; the\n"
    "                              sensor's landscape buffers stand upright as portrait\n"
    "                              frames; 0 and 180: held landscape)\n"
    "  --cylindrical | --spherical projection (default cylindrical)\n"
    "  --raw | --jpeg              key frames as raw NV21 (default) or as JPEG files\n"
    "  --key-frames N              key frames to capture, 2 up to a full turn (default 5;\n"
    "                              a vertical sweep stops short of the zenith: by default\n"
    "                              it takes as many as it holds, at most 5)\n"
    "  --key-size WxH              key frame as the sensor gives it, landscape: a still\n"
    "                              such as 2000x1500 (default) or 1632x1224, or a 16:9\n"
    "                              frame such as 1920x1080 or 1280x720\n"
    "  --photo FILE                scene photograph (default tests/data/picos_de_europa.jpg,\n"
    "                              CC BY 4.0, see tests/data/README.md)\n"
    "\n"
    "The scene is the photograph as it is, scaled to hold the whole sweep. A horizontal\n"
    "sweep too long for the photograph enlarged twice repeats it, mirrored, around the\n"
    "circle (with the default photograph and 2000x1500 key frames: from 10 key frames\n"
    "held portrait, from 6 held landscape); the program then says so.\n"
    "\n"
    "The key frames' long side spans the sensor's 65 degrees. The tracker asks for a\n"
    "key frame each time the view has moved by half of the viewfinder along the\n"
    "panning axis: held landscape, half a key frame's width across (37.5 percent of\n"
    "a 4:3 still's height down); held portrait, 37.5 percent of a 4:3 still's width\n"
    "across (half of a 16:9 one's) and half its height down.\n";

// Returns the exit status 1 so that callers can report and leave in one statement. A call without
// arguments exits with 2 instead.
int fail(const std::string& message) {
    std::fprintf(stderr, "bexo-pano: %s\n", message.c_str());
    return 1;
}

// Appends the paths of the directory's JPEG files, sorted. An empty match counts as a failure, so
// on success the caller has at least one frame.
bool listJpegs(const std::string& dir, std::vector<std::string>* files, std::string* error) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        *error = "cannot open the directory " + dir;
        return false;
    }
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // The lower-case copy serves the extension test only; the path keeps the name as it is on
        // disk, which matters on case-sensitive file systems.
        std::string lower = n;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // The last dot decides: "a.b.JPG" yields ".jpg" and is taken, "a.jpg.txt" yields ".txt"
        // and is skipped.
        const size_t dot = lower.rfind('.');
        if (dot == std::string::npos) continue;
        const std::string ext = lower.substr(dot);
        if (ext == ".jpg" || ext == ".jpeg") files->push_back(dir + "/" + n);
    }
    closedir(d);
    // readdir promises no order, and the frames must follow the sweep. The comparison goes
    // character by character, so "f10.jpg" sorts before "f2.jpg"; numbers padded with zeros keep
    // their sequence.
    std::sort(files->begin(), files->end());
    if (files->empty()) {
        *error = "no JPEG files in " + dir;
        return false;
    }
    return true;
}

// Shared end of both modes: writes the panorama first, so that the figures are printed only for a
// file that was written, then returns the exit status.
int finish(const bexo_example::SweepReport& r, const std::string& out) {
    std::string error;
    if (!bexo_example::writeFile(out, r.panorama, &error)) return fail(error);
    int w = 0, h = 0, orientation = 0;
    bexo_example::panoramaInfo(r.panorama, &w, &h, &orientation);
    std::printf("panorama: %s, %d x %d pixels, %zu bytes, EXIF orientation %d\n", out.c_str(), w, h,
                r.panorama.size(), orientation);
    // A shortened panorama is still written and still exits with 0; only this message on stderr
    // tells the difference.
    if (r.cut)
        std::fprintf(stderr, "bexo-pano: the panorama was cut short: the stitcher could not join every key "
                             "frame (the end answered 0xF0000001); it holds the longest run of joined key frames\n");
    // Tracking time is also given per frame: 1.5 s over 100 frames prints 15.0 ms. The max with 1
    // avoids a division by zero when no frame was tracked.
    std::printf("time: input %.2f s, tracking %.2f s (%.1f ms per frame), key frames to the stitcher %.2f s, "
                "stitching after the last key frame %.2f s\n",
                r.renderSeconds, r.trackSeconds, 1000.0 * r.trackSeconds / std::max(1, r.framesTracked),
                r.stitchSeconds, r.finishSeconds);
    return 0;
}

}  // namespace

// Parses the options in one loop for both modes and looks at the command only afterwards, so a bad
// option is reported before an unknown command.
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens, in order with errors
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    // The command has to come first: with "--reverse demo" the mode becomes "--reverse" and ends
    // as an unknown command.
    const std::string mode = args[0];
    bexo_example::SweepOptions o;
    // Records that the count was typed, since afterwards a typed 5 could not be told from the
    // default 5; only the default may be lowered for a vertical sweep.
    bool keyFramesGiven = false;
    bool rotationGiven = false;
    // The directory is fixed at build time by the macro; --photo replaces the whole path.
    o.photo = std::string(BEXO_EXAMPLE_PHOTO_DIR) + "/picos_de_europa.jpg";
    std::vector<std::string> positional;
    for (size_t i = 1; i < args.size(); ++i) {
        // Stays bound to the option even after value() moves i on, as args is not resized in the
        // loop.
        const std::string& a = args[i];
        // Takes the next argument as the option's value and advances i, so the loop does not read
        // it again as an option. It returns false at the end of the list. A leading dash is not
        // examined: "--rotation -90" passes on "-90".
        auto value = [&](std::string* v) {
            if (i + 1 >= args.size()) return false;
            *v = args[++i];
            return true;
        };
        std::string v;
        // Options of one group overwrite each other, so the last one wins: "--raw --jpeg" captures
        // JPEG key frames.
        if (a == "--horizontal") o.vertical = false;
        else if (a == "--vertical") o.vertical = true;
        else if (a == "--reverse") o.reverse = true;
        else if (a == "--cylindrical") o.projection = bexo_example::Projection::Cylindrical;
        else if (a == "--spherical") o.projection = bexo_example::Projection::Spherical;
        else if (a == "--raw") o.jpegKeyFrames = false;
        else if (a == "--jpeg") o.jpegKeyFrames = true;
        else if (a == "--log") setenv("ANDROID_LOG_TAGS", "*:v", 1);  // read at the library's first line
        else if (a == "--rotation") {
            if (!value(&v)) return fail("--rotation needs a value");
            rotationGiven = true;
            char* end = nullptr;
            o.rotation = static_cast<int>(std::strtol(v.c_str(), &end, 10));
            // strtol stops at the first character it cannot use, so "90x" leaves end on the "x"
            // and is refused. The empty string needs its own test: there end already points at the
            // terminator and the value would pass as 0.
            if (v.empty() || *end) return fail("bad rotation '" + v + "'");
        } else if (a == "--key-frames") {
            if (!value(&v)) return fail("--key-frames needs a value");
            keyFramesGiven = true;
            char* end = nullptr;
            o.keyFrames = static_cast<int>(std::strtol(v.c_str(), &end, 10));
            if (v.empty() || *end) return fail("bad key-frame count '" + v + "'");
        } else if (a == "--key-size") {
            if (!value(&v)) return fail("--key-size needs a value");
            char* end = nullptr;
            o.keyWidth = static_cast<int>(std::strtol(v.c_str(), &end, 10));
            // For "2000x1500" the first strtol stops at the "x" with 2000, and the second starts
            // just after it and reads 1500. A plain "2000" ends on the terminator and is refused
            // here.
            if (v.empty() || (*end != 'x' && *end != 'X')) return fail("bad key-frame size '" + v + "'");
            const char* h = end + 1;
            o.keyHeight = static_cast<int>(std::strtol(h, &end, 10));
            // Testing *h catches "2000x", where nothing follows the separator and end alone would
            // look like a complete number; testing *end catches "2000x1500px".
            if (!*h || *end) return fail("bad key-frame size '" + v + "'");
        } else if (a == "--photo") {
            if (!value(&o.photo)) return fail("--photo needs a file");
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return fail("unknown option " + a + " (see --help)");
        } else {
            // Collected without judgement here; each mode checks the count it needs below, one for
            // demo and two for frames.
            positional.push_back(a);
        }
    }

    // Waits until the loop is over so that the helper sees the finished options, whatever order
    // they were typed in. Starting from 5, a sweep that holds 3 gives 3, one that holds 8 stays at
    // 5, and one that holds 1 is raised to the minimum of 2. A typed count is passed on unchanged.
    if (o.vertical && !keyFramesGiven)
        o.keyFrames = std::max(2, std::min(o.keyFrames, bexo_example::keyFramesInVerticalSweep(o)));
    bexo_example::SweepReport report;
    std::string error;
    if (mode == "demo") {
        if (positional.size() != 1) return fail("demo takes one output file (see --help)");
        std::printf("demo: %s panning%s, rotation %d, %s projection, %dx%d %s key frames, scene %s\n",
                    o.vertical ? "vertical" : "horizontal", o.reverse ? " (reverse)" : "", o.rotation,
                    o.projection == bexo_example::Projection::Cylindrical ? "cylindrical" : "spherical",
                    o.keyWidth, o.keyHeight, o.jpegKeyFrames ? "JPEG" : "raw NV21", o.photo.c_str());
        if (!bexo_example::runSweep(o, &report, &error, stdout)) return fail(error);
        if (report.scene.mirrorRepeat)
            std::printf("scene: the sweep is longer than the photograph; it repeats, mirrored\n");
        return finish(report, positional[0]);
    }
    if (mode == "frames") {
        if (positional.size() != 2) return fail("frames takes a directory and an output file (see --help)");
        std::vector<std::string> files;
        if (!listJpegs(positional[0], &files, &error)) return fail(error);
        const int rotation = rotationGiven ? o.rotation : 0;  // the demo's default is the phone's portrait
        std::printf("frames: %zu viewfinder frames from %s, rotation %d\n", files.size(), positional[0].c_str(),
                    rotation);
        // Only the projection and the rotation reach this mode; demo options such as --reverse or
        // --key-size are parsed without complaint but have no effect on it.
        if (!bexo_example::runFrames(files, o.projection, &report, &error, stdout, rotation)) return fail(error);
        return finish(report, positional[1]);
    }
    return fail("unknown command '" + mode + "' (see --help)");
}
