// libjpeg's own scanline paths, the tests' one way to make and read JPEG
// files independently of the library's codec.
#ifndef BEXO_TESTS_TEST_JPEG_H
#define BEXO_TESTS_TEST_JPEG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Interleaved 8-bit samples, rows width * components bytes apart.
struct JpegSamples {
    int width = 0;
    int height = 0;
    int components = 0;
    std::vector<uint8_t> data;
};

enum class JpegDecodeAs {
    Coded,  // grey files as grey, colour ones as YCbCr
    YCbCr,
    Grey,
};

// Decodes through jpeg_read_scanlines; `fancyUpsampling` false gives plain
// box upsampling of the chroma. False (with libjpeg's message) when libjpeg
// refuses the file; `out` is then left as it was.
bool libjpegDecode(const uint8_t* jpeg, size_t size, JpegDecodeAs as, bool fancyUpsampling, JpegSamples* out,
                   std::string* error = nullptr);

struct JpegEncodeSettings {
    enum class Space { YCbCr, Grey, Rgb, Cmyk } space = Space::YCbCr;  // 3, 1, 3, 4 components
    int lumaH = 2, lumaV = 2;  // YCbCr: luma sampling over chroma (4:2:0 2x2, 4:2:2 2x1, 4:4:4 1x1)
    int quality = 90;
    bool progressive = false;
};

// Encodes through jpeg_write_scanlines; empty when libjpeg fails.
std::vector<uint8_t> libjpegEncode(const JpegSamples& image, const JpegEncodeSettings& settings);

// The bytes of a file; false with a message when it cannot be read.
bool readFileBytes(const std::string& path, std::vector<uint8_t>* bytes, std::string* error = nullptr);

#endif
