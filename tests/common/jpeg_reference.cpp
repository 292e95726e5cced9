#include "jpeg_reference.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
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

jpeg_error_mgr* refErrorInit(RefError* e) {
    jpeg_std_error(&e->mgr);
    e->mgr.error_exit = refErrorExit;
    e->mgr.output_message = refSilent;
    return &e->mgr;
}

// The jump lands in this frame only; the bodies keep nothing that needs a
// destructor, everything they fill lives in the caller's job.
__attribute__((noinline)) bool refRun(RefError* e, void (*body)(void*), void* job) {
    if (setjmp(e->jump)) return false;
    body(job);
    return true;
}

struct EncodeJob {
    jpeg_compress_struct cinfo;
    RefError err;
    const Nv21Image* img;
    RefEncodeOptions opt;
    uint8_t* row;
    unsigned char* mem;
    unsigned long memSize;
};

int componentsOf(RefLayout layout) {
    return layout == RefLayout::Grey ? 1 : layout == RefLayout::Cmyk ? 4 : 3;
}

void encodeBody(void* arg) {
    EncodeJob* j = static_cast<EncodeJob*>(arg);
    const Nv21Image& img = *j->img;
    jpeg_compress_struct* cinfo = &j->cinfo;
    jpeg_create_compress(cinfo);
    jpeg_mem_dest(cinfo, &j->mem, &j->memSize);
    cinfo->image_width = img.width;
    cinfo->image_height = img.height;
    const int comps = componentsOf(j->opt.layout);
    cinfo->input_components = comps;
    cinfo->in_color_space = comps == 1 ? JCS_GRAYSCALE : comps == 4 ? JCS_CMYK : JCS_YCbCr;
    jpeg_set_defaults(cinfo);
    if (j->opt.layout == RefLayout::Rgb) {
        cinfo->in_color_space = JCS_RGB;
        jpeg_set_colorspace(cinfo, JCS_RGB);
    }
    if (j->opt.layout == RefLayout::Yuv444 || j->opt.layout == RefLayout::Rgb)
        for (int c = 0; c < 3; ++c) cinfo->comp_info[c].h_samp_factor = cinfo->comp_info[c].v_samp_factor = 1;
    if (j->opt.layout == RefLayout::Yuv422) cinfo->comp_info[0].v_samp_factor = 1;
    jpeg_set_quality(cinfo, j->opt.quality, TRUE);
    if (j->opt.progressive) jpeg_simple_progression(cinfo);
    jpeg_start_compress(cinfo, TRUE);
    for (int r = 0; r < img.height; ++r) {
        const int cr = r / 2 < img.height / 2 ? r / 2 : img.height / 2 - 1;
        for (int x = 0; x < img.width; ++x) {
            const int cx = x / 2 < img.width / 2 ? x / 2 : img.width / 2 - 1;
            const bool hasChroma = cr >= 0 && cx >= 0;
            const uint8_t yv = img.lumaAt(x, r);
            uint8_t* px = j->row + size_t(x) * comps;
            px[0] = yv;
            if (comps >= 3) {
                px[1] = hasChroma ? img.uAt(cx, cr) : 128;
                px[2] = hasChroma ? img.vAt(cx, cr) : 128;
            }
            if (comps == 4) px[3] = uint8_t(255 - yv);
        }
        JSAMPROW row = j->row;
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
}

struct DecodeJob {
    jpeg_decompress_struct cinfo;
    RefError err;
    const std::vector<uint8_t>* jpeg;
    Nv21Image* out;
    std::vector<uint8_t>* row;
};

void decodeBody(void* arg) {
    DecodeJob* j = static_cast<DecodeJob*>(arg);
    jpeg_decompress_struct* cinfo = &j->cinfo;
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, j->jpeg->data(), j->jpeg->size());
    jpeg_read_header(cinfo, TRUE);
    cinfo->out_color_space = JCS_YCbCr;
    cinfo->do_fancy_upsampling = FALSE;
    jpeg_calc_output_dimensions(cinfo);
    const int w = cinfo->output_width, h = cinfo->output_height;
    // The containers are sized here but owned by the caller: a jump out of
    // this body leaves no destructor behind.
    *j->out = makeNv21(w, h, w, w, 0);
    std::fill(j->out->data.begin(), j->out->data.end(), 0);
    j->row->assign(size_t(w) * 3, 0);
    jpeg_start_decompress(cinfo);
    while (int(cinfo->output_scanline) < h) {
        const int r = cinfo->output_scanline;
        JSAMPROW p = j->row->data();
        jpeg_read_scanlines(cinfo, &p, 1);
        for (int x = 0; x < w; ++x) j->out->lumaAt(x, r) = p[3 * x];
        // The raw decoder's packed layout: chroma stride = width, last byte
        // of an odd width's chroma row 0.
        if (r % 2 == 0 && r / 2 < h / 2) {
            uint8_t* vu = j->out->vu() + size_t(r / 2) * w;
            for (int cx = 0; cx < w / 2; ++cx) {
                vu[2 * cx] = p[3 * (2 * cx) + 2];
                vu[2 * cx + 1] = p[3 * (2 * cx) + 1];
            }
        }
    }
    jpeg_finish_decompress(cinfo);
}

}  // namespace

std::vector<uint8_t> refEncode(const Nv21Image& img, const RefEncodeOptions& opt) {
    std::vector<uint8_t> row(size_t(img.width) * 4);
    EncodeJob job;
    std::memset(&job.cinfo, 0, sizeof job.cinfo);
    job.cinfo.err = refErrorInit(&job.err);
    job.img = &img;
    job.opt = opt;
    job.row = row.data();
    job.mem = nullptr;
    job.memSize = 0;
    const bool ok = refRun(&job.err, encodeBody, &job);
    jpeg_destroy_compress(&job.cinfo);
    std::vector<uint8_t> out;
    if (ok) out.assign(job.mem, job.mem + job.memSize);
    free(job.mem);
    return out;
}

bool refDecodeToNv21(const std::vector<uint8_t>& jpeg, Nv21Image* out) {
    std::vector<uint8_t> row;
    DecodeJob job;
    std::memset(&job.cinfo, 0, sizeof job.cinfo);
    job.cinfo.err = refErrorInit(&job.err);
    job.jpeg = &jpeg;
    job.out = out;
    job.row = &row;
    const bool ok = refRun(&job.err, decodeBody, &job);
    jpeg_destroy_decompress(&job.cinfo);
    return ok;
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
