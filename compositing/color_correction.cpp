#include "compositing/color_correction.h"

#include <cmath>

#include "common/saturate.h"

namespace {

// The gain scales the byte value: 1 leaves every value as it is, and a gain
// a little off 1 moves bright and dark values alike by that fraction.
void buildTable(float gain, uint8_t* lut) {
    const double g = static_cast<double>(gain);
    for (int x = 0; x < 256; ++x) {
        double t = static_cast<double>(x) * g + 0.5;
        if (!(t <= 255.0)) t = 255.0;  // also a NaN
        lut[x] = bexo::saturateCast<uint8_t>(t);
    }
}

}  // namespace

void kamoBuildColorCorrectionTables(int32_t imageIndex, uint8_t* lutY, uint8_t* lutV,
                                    uint8_t* lutU, const float* gains) {
    const float* g = gains + static_cast<int64_t>(imageIndex) * 3;
    buildTable(g[0], lutY);
    buildTable(g[1], lutV);
    buildTable(g[2], lutU);
}

void kamoColorCorrectNV21(int32_t imageIndex, uint8_t* image, int32_t width, int32_t height,
                          const float* gains) {
    if (width <= 0 || height <= 0) return;
    uint8_t lutY[256], lutV[256], lutU[256];
    kamoBuildColorCorrectionTables(imageIndex, lutY, lutV, lutU, gains);
    const int64_t lumaBytes = static_cast<int64_t>(width) * height;
    for (int64_t i = 0; i < lumaBytes; ++i) image[i] = lutY[image[i]];
    uint8_t* chroma = image + lumaBytes;
    const int32_t pairs = width / 2;
    for (int32_t r = 0; r < height / 2; ++r) {
        uint8_t* row = chroma + static_cast<int64_t>(r) * width;
        for (int32_t p = 0; p < pairs; ++p) {
            row[2 * p] = lutV[row[2 * p]];
            row[2 * p + 1] = lutU[row[2 * p + 1]];
        }
    }
}
