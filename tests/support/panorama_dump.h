// Panoramas the suites keep for a look or for comparing platforms: with the
// named environment variable set to a folder, each is written there.
#ifndef BEXO_TESTS_PANORAMA_DUMP_H
#define BEXO_TESTS_PANORAMA_DUMP_H

#include <cstdint>
#include <string>
#include <vector>

// Writes the bytes to $VARIABLE/NAME.jpg when the variable is set and the
// bytes are not empty; false only when the file could not be written.
bool dumpPanorama(const char* variable, const std::string& name, const std::vector<uint8_t>& jpeg);

#endif
