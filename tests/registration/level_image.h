// Level images for the registration kernel tests: a plane with a 16-pixel
// border on every side, laid out as the registration object lays out its
// pyramid levels, filled by a few generators with known character.
#ifndef BEXO_TESTS_REGISTRATION_LEVEL_IMAGE_H
#define BEXO_TESTS_REGISTRATION_LEVEL_IMAGE_H

#include <cstdint>
#include <random>
#include <vector>

struct LevelImage {
    static constexpr int kBorder = 16;
    int width = 0, height = 0, stride = 0, bufHeight = 0;
    std::vector<uint8_t> buffer;

    LevelImage(int w, int h, uint8_t borderValue = 0)
        : width(w), height(h), stride(w + 2 * kBorder), bufHeight(h + 2 * kBorder),
          buffer(static_cast<size_t>(stride) * bufHeight, borderValue) {}
    uint8_t* data() { return buffer.data() + kBorder * stride + kBorder; }
    const uint8_t* data() const { return buffer.data() + kBorder * stride + kBorder; }
    uint8_t& at(int r, int c) { return data()[r * stride + c]; }
    uint8_t at(int r, int c) const { return data()[r * stride + c]; }
};

// Independent uniform noise on every pixel, border included.
inline void fillNoise(LevelImage& img, uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& v : img.buffer) v = static_cast<uint8_t>(rng() & 0xFF);
}

// Flat blocks of random grey with a little noise: real corners at block
// corners and a near-flat inside, the case the segment test is for.
inline void fillBlocks(LevelImage& img, uint32_t seed, int block, int noise) {
    std::mt19937 rng(seed);
    std::vector<int> grey(static_cast<size_t>((img.bufHeight / block + 2) * (img.stride / block + 2)));
    for (auto& g : grey) g = static_cast<int>(rng() % 256);
    const int cols = img.stride / block + 2;
    for (int r = 0; r < img.bufHeight; ++r)
        for (int c = 0; c < img.stride; ++c) {
            int v = grey[static_cast<size_t>((r / block) * cols + c / block)];
            if (noise) v += static_cast<int>(rng() % (2 * noise + 1)) - noise;
            img.buffer[static_cast<size_t>(r) * img.stride + c] =
                static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
}

// Smooth texture: noise blurred by a box of the given radius (rows, then columns).
inline void fillSmooth(LevelImage& img, uint32_t seed, int radius) {
    fillNoise(img, seed);
    const int w = img.stride, h = img.bufHeight;
    std::vector<int> tmp(img.buffer.size());
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            int s = 0, n = 0;
            for (int d = -radius; d <= radius; ++d)
                if (c + d >= 0 && c + d < w) s += img.buffer[static_cast<size_t>(r) * w + c + d], ++n;
            tmp[static_cast<size_t>(r) * w + c] = s / n;
        }
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            int s = 0, n = 0;
            for (int d = -radius; d <= radius; ++d)
                if (r + d >= 0 && r + d < h) s += tmp[static_cast<size_t>(r + d) * w + c], ++n;
            img.buffer[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(s / n);
        }
}

#endif
