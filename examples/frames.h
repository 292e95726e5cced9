// The pictures the example works with: decoded photographs and NV21 frames.
#ifndef BEXO_EXAMPLES_FRAMES_H
#define BEXO_EXAMPLES_FRAMES_H

#include <cstdint>
#include <vector>

namespace bexo_example {

// Full-resolution Y, Cb, Cr planes.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;
};

// NV21 with equal luma and chroma strides (even sizes).
struct Nv21 {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<uint8_t> data;
};

}  // namespace bexo_example

#endif
