// JPEG files in and out of the example, through libjpeg.
#ifndef BEXO_EXAMPLES_JPEG_FILES_H
#define BEXO_EXAMPLES_JPEG_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frames.h"

namespace bexo_example {

bool decodeJpeg(const uint8_t* data, size_t size, Picture* out, std::string* error);
bool loadJpegFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);
bool loadJpegPicture(const std::string& path, Picture* out, std::string* error);
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);
// YCbCr 4:2:0 baseline JPEG of an NV21 frame.
std::vector<uint8_t> encodeNv21Jpeg(const Nv21& frame, int quality);
// NV21 frame of a decoded picture (even sizes: the last odd row or column is dropped).
Nv21 pictureToNv21(const Picture& p);
// Panorama width, height and EXIF orientation (0 when absent) of a JPEG.
bool panoramaInfo(const std::vector<uint8_t>& jpeg, int* width, int* height, int* orientation);

}  // namespace bexo_example

#endif
