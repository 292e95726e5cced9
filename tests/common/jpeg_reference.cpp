/*
 * Produces and reads back JPEGs that the tests hold against the engine's own output. Encoding
 * widens an NV21 image to interleaved samples and passes them to libjpegEncode with settings
 * derived from the options; decoding goes the other way and keeps one chroma pair per 2x2 block.
 * Header queries walk the marker segments instead, so they need no pixel decoding.
 */
#include "jpeg_reference.h"

#include <algorithm>

#include "support/test_jpeg.h"

namespace {

int componentsOf(RefLayout layout) {
    return layout == RefLayout::Grey ? 1 : layout == RefLayout::Cmyk ? 4 : 3;
}

JpegEncodeSettings settingsOf(const RefEncodeOptions& opt) {
    using Space = JpegEncodeSettings::Space;
    JpegEncodeSettings s;
    s.quality = opt.quality;
    s.progressive = opt.progressive;
    switch (opt.layout) {
    // 4:2:0 leaves the sampling factors at their defaults; the other YCbCr layouts lower only the
    // luma factors that differ.
    case RefLayout::Yuv420: break;
    case RefLayout::Yuv444: s.lumaH = s.lumaV = 1; break;
    case RefLayout::Yuv422: s.lumaV = 1; break;
    case RefLayout::Grey: s.space = Space::Grey; break;
    case RefLayout::Rgb: s.space = Space::Rgb; break;
    case RefLayout::Cmyk: s.space = Space::Cmyk; break;
    }
    return s;
}

}  // namespace

std::vector<uint8_t> refEncode(const Nv21Image& img, const RefEncodeOptions& opt) {
    JpegSamples in;
    in.width = img.width;
    in.height = img.height;
    in.components = componentsOf(opt.layout);
    const int comps = in.components;
    in.data.assign(size_t(img.width) * img.height * comps, 0);
    for (int r = 0; r < img.height; ++r) {
        // Odd sizes have no chroma of their own for the last line: height 5 holds 2 chroma rows,
        // so row 4 gives 4 / 2 = 2 and falls back to row 1. Height 1 gives -1, which selects the
        // neutral 128 below.
        const int cr = r / 2 < img.height / 2 ? r / 2 : img.height / 2 - 1;
        for (int x = 0; x < img.width; ++x) {
            const int cx = x / 2 < img.width / 2 ? x / 2 : img.width / 2 - 1;
            const bool hasChroma = cr >= 0 && cx >= 0;
            const uint8_t yv = img.lumaAt(x, r);
            uint8_t* px = in.data.data() + (size_t(r) * img.width + x) * comps;
            px[0] = yv;
            // No colour conversion happens here: for Rgb and Cmyk the Y, U and V values simply
            // fill the first three channels.
            if (comps >= 3) {
                px[1] = hasChroma ? img.uAt(cx, cr) : 128;
                px[2] = hasChroma ? img.vAt(cx, cr) : 128;
            }
            if (comps == 4) px[3] = uint8_t(255 - yv);
        }
    }
    return libjpegEncode(in, settingsOf(opt));
}

bool refDecodeToNv21(const std::vector<uint8_t>& jpeg, Nv21Image* out) {
    JpegSamples d;
    if (!libjpegDecode(jpeg.data(), jpeg.size(), JpegDecodeAs::YCbCr, false, &d)) return false;
    const int w = d.width, h = d.height;
    *out = makeNv21(w, h, w, w, 0);
    std::fill(out->data.begin(), out->data.end(), 0);
    for (int r = 0; r < h; ++r) {
        const uint8_t* p = d.data.data() + size_t(r) * w * 3;
        for (int x = 0; x < w; ++x) out->lumaAt(x, r) = p[3 * x];
        // The raw decoder's packed layout: chroma stride = width, last byte
        // of an odd width's chroma row 0.
        if (r % 2 == 0 && r / 2 < h / 2) {
            uint8_t* vu = out->vu() + size_t(r / 2) * w;
            for (int cx = 0; cx < w / 2; ++cx) {
                // NV21 stores V before U, while the decoded pixel is Y, Cb, Cr, so offset 2 is
                // read first.
                vu[2 * cx] = p[3 * (2 * cx) + 2];
                vu[2 * cx + 1] = p[3 * (2 * cx) + 1];
            }
        }
    }
    return true;
}

int findFrameHeader(const std::vector<uint8_t>& jpeg) {
    for (size_t i = 2; i + 1 < jpeg.size();) {
        if (jpeg[i] != 0xFF) return -1;
        const uint8_t m = jpeg[i + 1];
        if (m >= 0xC0 && m <= 0xC2) return int(i);
        i += 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
    }
    return -1;
}

bool refReadHeader(const std::vector<uint8_t>& jpeg, RefHeader* out) {
    const int at = findFrameHeader(jpeg);
    if (at < 0) return false;
    const uint8_t* p = &jpeg[at];
    out->baseline = p[1] == 0xC0;
    out->height = p[5] << 8 | p[6];
    out->width = p[7] << 8 | p[8];
    out->components = p[9];
    for (int c = 0; c < out->components && c < 4; ++c) {
        // One byte holds both factors, the horizontal one in the high four bits: 0x21 gives h = 2,
        // v = 1. Each component entry takes three bytes.
        out->h[c] = p[11 + 3 * c] >> 4;
        out->v[c] = p[11 + 3 * c] & 15;
    }
    return true;
}
