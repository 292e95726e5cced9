#include "support/footage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

std::vector<std::string> listJpegs(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 4 && n.compare(0, prefix.size(), prefix) == 0 &&
            n.compare(n.size() - 4, 4, ".jpg") == 0)
            out.push_back(dir + "/" + n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void removeTree(const std::string& dir) {
    for (const std::string& f : listJpegs(dir, "")) std::remove(f.c_str());
    rmdir(dir.c_str());
}

// How each look is made: its cache folder's suffix, the ffmpeg filters
// after any scaling, the JPEG quality the frames are stored at, and whether
// the filtered video is coded again before its frames are taken.
// Night: the luma at a fifth, the gain's noise (ffmpeg's noise is seeded
// alike on every run), stored at a low JPEG quality. A phone's night: the
// shadows lifted less, the noise denoised in space and time and sharpened
// again, then coded as a phone codes video (x264 on one thread, so every
// run codes alike).
struct LookRecipe {
    const char* suffix;
    const char* filter;
    const char* quality;
    bool recoded;
};

LookRecipe recipe(FootageLook look) {
    switch (look) {
        case FootageLook::Night: return {"_night", "lutyuv=y=val*0.18+4,noise=alls=14:allf=t", "9", false};
        case FootageLook::PhoneNight:
            return {"_phonenight",
                    "lutyuv=y='pow(val/255\\,1.4)*255*0.4+6',noise=alls=10:allf=t,"
                    "hqdn3d=8:6:12:9,unsharp=5:5:0.5",
                    "2", true};
        case FootageLook::CoarserJpeg: return {"_q4", "", "4", false};
        case FootageLook::Day: break;
    }
    return {"", "", "2", false};
}

}  // namespace

bool footageVideoFrames(const std::string& name, std::vector<std::string>* files,
                        std::string* error, int width, int height, bool band, FootageLook look) {
    const std::string cache = BEXO_FOOTAGE_CACHE_DIR;
    const bool scaled = width > 0 && height > 0;
    band = band && scaled;
    const std::string size = scaled ? std::to_string(width) + "x" + std::to_string(height) : "";
    const LookRecipe how = recipe(look);
    const std::string done =
        cache + "/" + name + (scaled ? "_" + size : "") + (band ? "_band" : "") + how.suffix;
    if (!isDirectory(done)) {
        mkdir(cache.c_str(), 0755);
        const std::string video = std::string(BEXO_TEST_DATA_DIR) + "/footage/video/" + name + ".mp4";
        const std::string work = done + ".part" + std::to_string(getpid());
        removeTree(work);
        if (mkdir(work.c_str(), 0755) != 0) {
            *error = "cannot make " + work;
            return false;
        }
        // Fixed paths of the source and build trees; single quotes keep them whole.
        std::string filter =
            scaled ? std::string(band ? "crop=iw:iw*9/16," : "") + "scale=" + std::to_string(width) +
                         ":" + std::to_string(height) + ":flags=lanczos"
                   : "";
        if (*how.filter) filter += std::string(filter.empty() ? "" : ",") + how.filter;
        std::string source = video;
        const std::string coded = work + "/coded.mp4";
        bool ok = true;
        if (how.recoded) {
            const std::string code = "ffmpeg -nostdin -loglevel error -i '" + video + "' -vf \"" + filter +
                                     "\" -c:v libx264 -crf 30 -threads 1 -pix_fmt yuv420p '" + coded + "'";
            ok = std::system(code.c_str()) == 0;
            source = coded;
            filter.clear();
        }
        const std::string cmd = "ffmpeg -nostdin -loglevel error -i '" + source + "'" +
                                (filter.empty() ? "" : " -vf " + filter) + " -q:v " + how.quality +
                                " -start_number 0 '" + work + "/%04d.jpg'";
        ok = ok && std::system(cmd.c_str()) == 0;
        std::remove(coded.c_str());
        if (!ok) {
            removeTree(work);
            *error = "ffmpeg could not decode " + video + " (scripts/install-deps installs Debian's ffmpeg)";
            return false;
        }
        if (std::rename(work.c_str(), done.c_str()) != 0) removeTree(work);  // another process won
    }
    *files = listJpegs(done, "");
    if (files->empty()) {
        *error = "no frames in " + done;
        return false;
    }
    return true;
}

std::vector<std::string> footageStills(const std::string& prefix) {
    return listJpegs(std::string(BEXO_TEST_DATA_DIR) + "/footage/stills", prefix);
}
