/*
 * Wraps libjpeg so that its fatal errors come back as a return value instead of ending the
 * process. Each public call fills a job on its own stack, runs a body under runGuarded, then
 * destroys the libjpeg object whether or not the body finished. An error inside a body jumps from
 * failExit straight back to runGuarded, skipping the rest of the body. Calls that can raise an
 * error therefore belong in the bodies, where the jump target is still live.
 */
#include "support/test_jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <jpeglib.h>

namespace {

struct Failure {
    // Must stay the first member: libjpeg only knows the address of mgr, and failExit casts it
    // back to the whole Failure.
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void failExit(j_common_ptr cinfo) {
    Failure* f = reinterpret_cast<Failure*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, f->message);
    // libjpeg requires error_exit not to return, and the message has to be formatted first, while
    // cinfo still holds the error's details.
    longjmp(f->jump, 1);
}
// Keeps warnings off stderr. Damage that libjpeg can recover from only warns, so such a file still
// decodes successfully.
void silent(j_common_ptr) {}

jpeg_error_mgr* failureInit(Failure* f) {
    jpeg_std_error(&f->mgr);
    f->mgr.error_exit = failExit;
    f->mgr.output_message = silent;
    f->message[0] = 0;
    return &f->mgr;
}

// The jump lands in this frame only; the bodies keep nothing that needs a
// destructor, everything they fill lives in the caller's job.
__attribute__((noinline)) bool runGuarded(Failure* f, void (*body)(void*), void* job) {
    if (setjmp(f->jump)) return false;
    body(job);
    return true;
}

struct DecodeJob {
    jpeg_decompress_struct cinfo;
    Failure failure;
    const uint8_t* jpeg;
    size_t size;
    JpegDecodeAs as;
    bool fancy;
    JpegSamples* out;
};

void decodeBody(void* arg) {
    DecodeJob* j = static_cast<DecodeJob*>(arg);
    jpeg_decompress_struct* cinfo = &j->cinfo;
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, const_cast<unsigned char*>(j->jpeg), static_cast<unsigned long>(j->size));
    jpeg_read_header(cinfo, TRUE);
    // The output settings go between jpeg_read_header, which sets their defaults, and
    // jpeg_start_decompress, which acts on them and fixes the output size read below.
    if (j->as == JpegDecodeAs::Grey)
        cinfo->out_color_space = JCS_GRAYSCALE;
    else if (j->as == JpegDecodeAs::YCbCr)
        cinfo->out_color_space = JCS_YCbCr;
    else
        cinfo->out_color_space = cinfo->num_components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    cinfo->do_fancy_upsampling = j->fancy ? TRUE : FALSE;
    jpeg_start_decompress(cinfo);
    JpegSamples& o = *j->out;
    o.width = static_cast<int>(cinfo->output_width);
    o.height = static_cast<int>(cinfo->output_height);
    o.components = cinfo->output_components;
    const size_t rowBytes = size_t(o.width) * o.components;
    o.data.assign(rowBytes * o.height, 0);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = o.data.data() + size_t(cinfo->output_scanline) * rowBytes;
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
}

struct EncodeJob {
    jpeg_compress_struct cinfo;
    Failure failure;
    const JpegSamples* image;
    JpegEncodeSettings settings;
    unsigned char* mem;
    unsigned long memSize;
};

void encodeBody(void* arg) {
    EncodeJob* j = static_cast<EncodeJob*>(arg);
    const JpegSamples& img = *j->image;
    const JpegEncodeSettings& s = j->settings;
    using Space = JpegEncodeSettings::Space;
    jpeg_compress_struct* cinfo = &j->cinfo;
    jpeg_create_compress(cinfo);
    jpeg_mem_dest(cinfo, &j->mem, &j->memSize);
    cinfo->image_width = img.width;
    cinfo->image_height = img.height;
    cinfo->input_components = img.components;
    cinfo->in_color_space = s.space == Space::Grey ? JCS_GRAYSCALE : s.space == Space::Cmyk ? JCS_CMYK : JCS_YCbCr;
    // Chooses its defaults from in_color_space, so that is set before it; the sampling, quality
    // and colour space changes come after it or they would be overwritten.
    jpeg_set_defaults(cinfo);
    // Left to itself libjpeg would convert RGB input to YCbCr. Naming RGB as both the input and
    // the file's colour space stores the three components as they are.
    if (s.space == Space::Rgb) {
        cinfo->in_color_space = JCS_RGB;
        jpeg_set_colorspace(cinfo, JCS_RGB);
    }
    if (s.space == Space::YCbCr) {
        cinfo->comp_info[0].h_samp_factor = s.lumaH;
        cinfo->comp_info[0].v_samp_factor = s.lumaV;
    }
    jpeg_set_quality(cinfo, s.quality, TRUE);
    // The scan script depends on the colour space and component count, so both are settled by now.
    if (s.progressive) jpeg_simple_progression(cinfo);
    jpeg_start_compress(cinfo, TRUE);
    const size_t rowBytes = size_t(img.width) * img.components;
    while (cinfo->next_scanline < cinfo->image_height) {
        // img.data must hold height full rows; nothing here checks its size. The cast is for
        // libjpeg's non-const row type.
        JSAMPROW row = const_cast<uint8_t*>(img.data.data()) + size_t(cinfo->next_scanline) * rowBytes;
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
}

}  // namespace

bool libjpegDecode(const uint8_t* jpeg, size_t size, JpegDecodeAs as, bool fancyUpsampling, JpegSamples* out,
                   std::string* error) {
    JpegSamples decoded;
    DecodeJob job;
    // If creating the object fails early, the destroy call below finds a null memory manager and
    // does nothing. err has to be set before the body, since creation itself can report an error.
    std::memset(&job.cinfo, 0, sizeof job.cinfo);
    job.cinfo.err = failureInit(&job.failure);
    job.jpeg = jpeg;
    job.size = size;
    job.as = as;
    job.fancy = fancyUpsampling;
    job.out = &decoded;
    const bool ok = runGuarded(&job.failure, decodeBody, &job);
    jpeg_destroy_decompress(&job.cinfo);
    if (!ok) {
        if (error) *error = std::string("libjpeg: ") + job.failure.message;
        return false;
    }
    *out = std::move(decoded);
    return true;
}

std::vector<uint8_t> libjpegEncode(const JpegSamples& image, const JpegEncodeSettings& settings) {
    EncodeJob job;
    std::memset(&job.cinfo, 0, sizeof job.cinfo);
    job.cinfo.err = failureInit(&job.failure);
    job.image = &image;
    job.settings = settings;
    // A null pointer makes jpeg_mem_dest allocate and grow the buffer itself; jpeg_finish_compress
    // then stores its final address and size here. The buffer belongs to the caller and comes from
    // malloc, hence std::free.
    job.mem = nullptr;
    job.memSize = 0;
    const bool ok = runGuarded(&job.failure, encodeBody, &job);
    jpeg_destroy_compress(&job.cinfo);
    std::vector<uint8_t> out;
    if (ok) out.assign(job.mem, job.mem + job.memSize);
    std::free(job.mem);
    return out;
}

bool readFileBytes(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        if (error) *error = "cannot open " + path;
        return false;
    }
    // Old contents go only once the file is open, so a failed open leaves bytes untouched. An
    // empty file gives true and no bytes.
    bytes->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes->insert(bytes->end(), buf, buf + n);
    std::fclose(f);
    return true;
}
