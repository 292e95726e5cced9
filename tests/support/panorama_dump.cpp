/*
 * Writes a JPEG into the folder named by an environment variable, and reports success when there
 * is nothing to write or nowhere asked for.
 */
#include "support/panorama_dump.h"

#include <cstdio>
#include <cstdlib>

bool dumpPanorama(const char* variable, const std::string& name, const std::vector<uint8_t>& jpeg) {
    const char* dir = std::getenv(variable);
    if (!dir || jpeg.empty()) return true;
    FILE* f = std::fopen((std::string(dir) + "/" + name + ".jpg").c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(jpeg.data(), 1, jpeg.size(), f) == jpeg.size();
    // fclose comes first in the expression so that the file is closed even after a short write,
    // and a failed flush counts as failure.
    return std::fclose(f) == 0 && written;
}
