/*
 * Moves pictures between JPEG files in memory or on disk, full-resolution YCbCr planes and NV21
 * frames. A decoded file passes from bytes to planes, and from there its chroma can be halved into
 * NV21, which the encoder expands again row by row for libjpeg. The functions keep no shared
 * state: each libjpeg object lives and dies within one call. The two reading paths turn libjpeg's
 * fatal errors into a false return by jumping back to a setjmp point.
 */
#include "jpeg_files.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace bexo_example {
namespace {

// The manager must stay the first member: libjpeg only knows its address, and the error handler
// casts that back to the whole struct.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr cinfo) {
    JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    // libjpeg requires that error_exit never returns, so control jumps to the caller's setjmp
    // branch, which destroys the decoder.
    longjmp(e->jump, 1);
}

}  // namespace

bool loadJpegFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + path;
        return false;
    }
    bytes->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes->insert(bytes->end(), buf, buf + n);
    std::fclose(f);
    if (bytes->empty()) {
        *error = path + " is empty";
        return false;
    }
    return true;
}

bool decodeJpeg(const uint8_t* data, size_t size, Picture* out, std::string* error) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    std::vector<uint8_t> row;
    if (setjmp(err.jump)) {
        *error = std::string("JPEG decoding failed: ") + err.message;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, const_cast<unsigned char*>(data), static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    // Set between the header, which resets this field to a default, and the start of
    // decompression, which fixes the conversion.
    cinfo.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&cinfo);
    const int w = static_cast<int>(cinfo.output_width), h = static_cast<int>(cinfo.output_height);
    if (cinfo.output_components != 3) {
        jpeg_destroy_decompress(&cinfo);
        *error = "JPEG is not a colour picture";
        return false;
    }
    // The output is untouched until here; an error in a later row leaves it sized but only partly
    // filled.
    out->width = w;
    out->height = h;
    out->y.assign(size_t(w) * h, 0);
    out->u.assign(size_t(w) * h, 0);
    out->v.assign(size_t(w) * h, 0);
    row.resize(size_t(w) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = row.data();
        // Taken before the read, because jpeg_read_scanlines advances output_scanline.
        const size_t y = cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &r, 1);
        for (int x = 0; x < w; ++x) {
            out->y[y * w + x] = row[3 * x];
            out->u[y * w + x] = row[3 * x + 1];
            out->v[y * w + x] = row[3 * x + 2];
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool loadJpegPicture(const std::string& path, Picture* out, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!loadJpegFile(path, &bytes, error)) return false;
    // Only decoding errors need the path added; loading errors already name it.
    if (!decodeJpeg(bytes.data(), bytes.size(), out, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

std::vector<uint8_t> encodeNv21Jpeg(const Nv21& f, int quality) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long memSize = 0;
    // With a null buffer libjpeg allocates and grows its own; pointer and size are final after
    // jpeg_finish_compress, and the caller frees the memory.
    jpeg_mem_dest(&cinfo, &mem, &memSize);
    cinfo.image_width = f.width;
    cinfo.image_height = f.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(size_t(f.width) * 3);
    // A stride below the width, such as 0, counts as tightly packed rows.
    const size_t st = f.stride > f.width ? f.stride : f.width;
    const uint8_t* vu = f.data.data() + st * f.height;
    while (cinfo.next_scanline < cinfo.image_height) {
        const size_t y = cinfo.next_scanline;
        for (int x = 0; x < f.width; ++x) {
            // Each 2x2 block shares one V, U pair: x 5, y 3 reads chroma row 1, bytes 4 and 5.
            // JPEG rows want Cb first, hence the swap below.
            const uint8_t* c = vu + (y / 2) * st + (x / 2) * 2;
            row[3 * x] = f.data[y * st + x];
            row[3 * x + 1] = c[1];
            row[3 * x + 2] = c[0];
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> out(mem, mem + memSize);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return out;
}

Nv21 pictureToNv21(const Picture& p) {
    Nv21 f;
    // Clearing the lowest bit rounds down to even: 641 becomes 640.
    f.width = p.width & ~1;
    f.height = p.height & ~1;
    f.stride = f.width;
    f.data.assign(size_t(f.width) * f.height * 3 / 2, 128);
    for (int y = 0; y < f.height; ++y)
        std::memcpy(&f.data[size_t(y) * f.width], &p.y[size_t(y) * p.width], f.width);
    uint8_t* vu = f.data.data() + size_t(f.width) * f.height;
    for (int cy = 0; cy < f.height / 2; ++cy)
        for (int cx = 0; cx < f.width / 2; ++cx) {
            int su = 0, sv = 0;
            for (int k = 0; k < 4; ++k) {
                // k runs through the block's columns and rows as (0,0), (1,0), (0,1), (1,1). Rows
                // step by the picture's own width, which may be one more than the frame's.
                const size_t i = size_t(2 * cy + k / 2) * p.width + 2 * cx + k % 2;
                su += p.u[i];
                sv += p.v[i];
            }
            // Adding 2 rounds to nearest: a sum of 402 gives 101, not 100.
            vu[size_t(cy) * f.width + 2 * cx] = static_cast<uint8_t>((sv + 2) / 4);
            vu[size_t(cy) * f.width + 2 * cx + 1] = static_cast<uint8_t>((su + 2) / 4);
        }
    return f;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot create " + path;
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the test so that the file is closed even after a short write; it also
    // flushes, so its failure counts as a write error.
    if (std::fclose(f) != 0 || !ok) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

bool panoramaInfo(const std::vector<uint8_t>& jpeg, int* width, int* height, int* orientation) {
    *orientation = 0;
    // Relies on a big-endian Exif block whose directory directly follows the TIFF header and
    // starts with the orientation: 12 + 8 + 2 + 8 puts its two-byte value at 30, low byte at 31.
    if (jpeg.size() > 36 && jpeg[2] == 0xFF && jpeg[3] == 0xE1 && std::memcmp(&jpeg[6], "Exif", 4) == 0)
        *orientation = jpeg[31];
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, const_cast<unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
    // The header alone gives the size, so no pixels are decoded.
    jpeg_read_header(&cinfo, TRUE);
    *width = static_cast<int>(cinfo.image_width);
    *height = static_cast<int>(cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace bexo_example
