#include "jpeg_reference.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace {

struct RefError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void refErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<RefError*>(cinfo->err)->jump, 1); }
void refSilent(j_common_ptr) {}

void setErr(RefError* e) {
    jpeg_std_error(&e->mgr);
    e->mgr.error_exit = refErrorExit;
    e->mgr.output_message = refSilent;
}

}  // namespace

std::vector<uint8_t> refEncode(const Nv21Image& img, const RefEncodeOptions& opt) {
    jpeg_compress_struct cinfo;
    RefError err;
    setErr(&err);
    cinfo.err = &err.mgr;
    unsigned char* mem = nullptr;
    unsigned long memSize = 0;
    std::vector<uint8_t> rowBuf;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        free(mem);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem, &memSize);
    cinfo.image_width = img.width;
    cinfo.image_height = img.height;
    int comps = 3;
    J_COLOR_SPACE in = JCS_YCbCr;
    if (opt.layout == RefLayout::Grey) comps = 1, in = JCS_GRAYSCALE;
    if (opt.layout == RefLayout::Cmyk) comps = 4, in = JCS_CMYK;
    cinfo.input_components = comps;
    cinfo.in_color_space = in;
    jpeg_set_defaults(&cinfo);
    if (opt.layout == RefLayout::Rgb) {
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_colorspace(&cinfo, JCS_RGB);
    }
    if (opt.layout == RefLayout::Yuv444 || opt.layout == RefLayout::Rgb)
        for (int c = 0; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    if (opt.layout == RefLayout::Yuv422) cinfo.comp_info[0].v_samp_factor = 1;
    jpeg_set_quality(&cinfo, opt.quality, TRUE);
    if (opt.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    rowBuf.resize(size_t(img.width) * comps);
    for (int r = 0; r < img.height; ++r) {
        const int cr = r / 2 < img.height / 2 ? r / 2 : img.height / 2 - 1;
        for (int x = 0; x < img.width; ++x) {
            const int cx = x / 2 < img.width / 2 ? x / 2 : img.width / 2 - 1;
            const bool hasChroma = cr >= 0 && cx >= 0;
            const uint8_t yv = img.lumaAt(x, r);
            const uint8_t u = hasChroma ? img.uAt(cx, cr) : 128, v = hasChroma ? img.vAt(cx, cr) : 128;
            uint8_t* px = &rowBuf[size_t(x) * comps];
            px[0] = yv;
            if (comps >= 3) px[1] = u, px[2] = v;
            if (comps == 4) px[3] = uint8_t(255 - yv);
        }
        JSAMPROW row = rowBuf.data();
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> out(mem, mem + memSize);
    free(mem);
    return out;
}

bool refDecodeToNv21(const std::vector<uint8_t>& jpeg, Nv21Image* out) {
    jpeg_decompress_struct cinfo;
    RefError err;
    setErr(&err);
    cinfo.err = &err.mgr;
    std::vector<uint8_t> row;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_YCbCr;
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    const int w = cinfo.output_width, h = cinfo.output_height;
    // The raw decoder's packed layout: chroma stride = width, last byte of an
    // odd width's chroma row 0.
    *out = makeNv21(w, h, w, w, 0);
    std::fill(out->data.begin(), out->data.end(), 0);
    row.resize(size_t(w) * 3);
    while (int(cinfo.output_scanline) < h) {
        const int r = cinfo.output_scanline;
        JSAMPROW p = row.data();
        jpeg_read_scanlines(&cinfo, &p, 1);
        for (int x = 0; x < w; ++x) out->lumaAt(x, r) = row[3 * x];
        if (r % 2 == 0 && r / 2 < h / 2) {
            uint8_t* vu = out->vu() + size_t(r / 2) * w;
            for (int cx = 0; cx < w / 2; ++cx) {
                vu[2 * cx] = row[3 * (2 * cx) + 2];
                vu[2 * cx + 1] = row[3 * (2 * cx) + 1];
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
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
        out->h[c] = p[11 + 3 * c] >> 4;
        out->v[c] = p[11 + 3 * c] & 15;
    }
    return true;
}
