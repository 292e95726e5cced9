/*
 * Converts between NV21 images and JPEG files held in memory, using libjpeg's raw-data mode so
 * that chroma is neither resampled nor colour-converted. The public calls fill a job, install the
 * error guard and run decodeBody or encodeBody through jpegGuardedRun, where a library error lands
 * by longjmp. For that reason whatever must be released hangs on the job or the library object and
 * is freed after the guarded run, on success and failure alike. The destination manager moves to a
 * larger heap block when the caller's buffer is full.
 */
#include "common/jpeg_codec.h"

#include <cstring>

#include <jerror.h>

#include "platform/android_log.h"
#include "platform/memory.h"

namespace {

const char kTag[] = "Panorama";

// Read by every decoder at once, so it is never written.
const JOCTET kJpegEoiMarker[2] = {0xFF, 0xD9};

// libjpeg requires that error_exit does not return, and its default one ends the process. The cast
// back from err works only while mgr sits at the very start of JpegErrorGuard.
void guardErrorExit(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "jpeg error: %s\n", text);
    std::longjmp(reinterpret_cast<bexo::JpegErrorGuard*>(cinfo->err)->jump, 1);
}

// Warnings (a file that ends early, stray bytes) are not failures and print
// nothing: the library writes to no stream of the process.
void guardOutputMessage(j_common_ptr) {}

// Warnings that mean the image data is damaged; what libjpeg shows for them
// is made up, so such a file is refused.
void guardEmitMessage(j_common_ptr cinfo, int msgLevel) {
    // Negative levels are warnings; zero and above are trace messages.
    if (msgLevel >= 0) return;
    cinfo->err->num_warnings++;
    switch (cinfo->err->msg_code) {
        case JWRN_ARITH_BAD_CODE:
        case JWRN_BOGUS_PROGRESSION:
        case JWRN_EXTRANEOUS_DATA:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_JPEG_EOF:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
            // Only a flag is set and decoding carries on; runDecode decides later whether the
            // damage matters to its caller.
            reinterpret_cast<bexo::JpegErrorGuard*>(cinfo->err)->corruptData = 1;
            break;
        default:
            break;
    }
}

void jpegMemInitSource(j_decompress_ptr) {}

// The whole file is in the buffer from the start, so a refill request means the data ran out. An
// end-of-image marker is supplied so that the decoder can finish instead of waiting for more.
boolean jpegMemFillInputBuffer(j_decompress_ptr cinfo) {
    cinfo->src->next_input_byte = kJpegEoiMarker;
    cinfo->src->bytes_in_buffer = sizeof kJpegEoiMarker;
    return TRUE;
}

void jpegMemSkipInputData(j_decompress_ptr cinfo, long count) {
    if (count < 1) return;
    jpeg_source_mgr* src = cinfo->src;
    size_t n = size_t(count);
    // A skip may pass the end of the file. Skipping 10 bytes with 4 left takes those 4, then two
    // 2-byte markers, and stops at the end of a third marker with nothing left in the buffer.
    while (n > src->bytes_in_buffer) {
        n -= src->bytes_in_buffer;
        jpegMemFillInputBuffer(cinfo);
    }
    src->next_input_byte += n;
    src->bytes_in_buffer -= n;
}

void jpegMemInitDestination(j_compress_ptr cinfo) {
    PanoJpegMemDest* dest = bexo::jpegMemDestOf(cinfo);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = size_t(dest->bufferSize);
    dest->dataCount = 0;
}

boolean jpegMemEmptyOutputBuffer(j_compress_ptr cinfo) {
    PanoJpegMemDest* dest = bexo::jpegMemDestOf(cinfo);
    // ERREXIT leaves through guardErrorExit, so the lines after a failed check do not run.
    if (!dest->mayGrow) ERREXIT(cinfo, JERR_BUFFER_SIZE);
    // The size doubles from at least 8192: 1000 becomes 8192 and 6000 becomes 12000. Growth ends
    // at twice the image limit.
    const uint64_t size = dest->bufferSize < 4096 ? 8192 : dest->bufferSize * 2;
    if (size > 2 * bexo::kJpegMaxImageBytes) ERREXIT(cinfo, JERR_BUFFER_SIZE);
    uint8_t* block = static_cast<uint8_t*>(bexo::heapAlloc(size_t(size)));
    if (!block) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    // libjpeg calls this when the buffer is full, so all bufferSize bytes are output. The copy has
    // to come before the free, because from the second growth on buffer and grown are the same
    // block; at the first one grown is null and the caller's buffer is left alone.
    std::memcpy(block, dest->buffer, size_t(dest->bufferSize));
    bexo::heapFree(dest->grown);
    dest->grown = block;
    dest->buffer = block;
    dest->pub.next_output_byte = block + dest->bufferSize;
    dest->pub.free_in_buffer = size_t(size - dest->bufferSize);
    dest->bufferSize = size;
    return TRUE;
}

void jpegMemTermDestination(j_compress_ptr cinfo) {
    PanoJpegMemDest* dest = bexo::jpegMemDestOf(cinfo);
    dest->dataCount = dest->bufferSize - dest->pub.free_in_buffer;
}

// Only three YCbCr components sampled 2x2, 1x1, 1x1 map onto NV21.
bool isNv21Layout(const jpeg_decompress_struct& cinfo) {
    if (cinfo.num_components != 3 || cinfo.jpeg_color_space != JCS_YCbCr) return false;
    const jpeg_component_info* c = cinfo.comp_info;
    return c[0].h_samp_factor == 2 && c[0].v_samp_factor == 2 && c[1].h_samp_factor == 1 &&
           c[1].v_samp_factor == 1 && c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
}

// ---- decoding ----

struct DecodeJob {
    jpeg_decompress_struct cinfo;
    bexo::JpegErrorGuard guard;
    const uint8_t* data;
    uint32_t size;
    bool headerOnly;
    bool verifyOnly;     // decode every row, keep none
    bool rejectDamaged;  // refuse a file libjpeg warned about
    uint8_t* dst;
    uint64_t dstCapacity;
    uint8_t* rows;  // 16-row window, freed by the caller of the body
    int32_t width, height, channels;
    int32_t refused;
};

// Must run under jpegGuardedRun. It reports its own refusals through job->refused and leaves all
// cleanup to runDecode, so a plain return is enough at each point.
void decodeBody(void* arg) {
    DecodeJob* job = static_cast<DecodeJob*>(arg);
    jpeg_decompress_struct* cinfo = &job->cinfo;
    jpeg_create_decompress(cinfo);
    cinfo->mem->max_memory_to_use = bexo::kJpegMaxDecoderMemory;
    jpeg_mem_source(cinfo, job->data, job->size);
    jpeg_read_header(cinfo, TRUE);
    // Sizes are checked before the library allocates for the whole image.
    if (!isNv21Layout(*cinfo) || cinfo->image_width > uint32_t(bexo::kJpegMaxDimension) ||
        cinfo->image_height > uint32_t(bexo::kJpegMaxDimension) ||
        bexo::jpegNv21Bytes(cinfo->image_width, cinfo->image_height) > bexo::kJpegMaxImageBytes) {
        job->refused = 1;
        return;
    }
    // Raw output has to be chosen between reading the header and starting the decoder. It delivers
    // the planes as stored, with chroma at half size in both directions.
    cinfo->raw_data_out = TRUE;
    cinfo->out_color_space = JCS_YCbCr;
    jpeg_start_decompress(cinfo);
    const uint32_t w = cinfo->output_width, h = cinfo->output_height;
    const uint64_t bytes = bexo::jpegNv21Bytes(w, h);
    if (cinfo->output_components != 3 ||
        (!job->headerOnly && !job->verifyOnly && bytes > job->dstCapacity)) {
        job->refused = 1;
        return;
    }
    if (!job->headerOnly) {
        uint8_t* dst = job->dst;
        // Cleared first because the copy below skips the last byte of each VU row when the width
        // is odd.
        if (dst) std::memset(dst, 0, size_t(bytes));
        // The library writes whole blocks, past the width: rows are padded.
        const uint32_t lumaPitch = bexo::jpegRoundUp(w, 16);
        // For a width of 100 the pitches are 112 and 56. The window then takes 16 * (112 + 56)
        // bytes, which is 16 luma rows plus 8 rows for each chroma plane.
        const uint32_t chromaPitch = bexo::jpegRoundUp((w + 1) / 2, 8);
        job->rows = static_cast<uint8_t*>(bexo::heapAlloc(16 * size_t(lumaPitch + chromaPitch)));
        if (!job->rows) {
            job->refused = 1;
            return;
        }
        JSAMPROW yRows[16], cbRows[8], crRows[8];
        for (int i = 0; i < 16; ++i) yRows[i] = job->rows + size_t(i) * lumaPitch;
        uint8_t* const crBase = job->rows + 16 * size_t(lumaPitch);
        uint8_t* const cbBase = crBase + 8 * size_t(chromaPitch);
        for (int j = 0; j < 8; ++j) {
            crRows[j] = crBase + size_t(j) * chromaPitch;
            cbRows[j] = cbBase + size_t(j) * chromaPitch;
        }
        // libjpeg orders the components Y, Cb, Cr, although the window stores Cr ahead of Cb.
        JSAMPARRAY planes[3] = {yRows, cbRows, crRows};
        uint8_t* lumaOut = dst;
        uint8_t* vuOut = dst ? dst + size_t(w) * h : nullptr;
        const uint32_t pairs = w / 2;
        // With 2x2 luma sampling each call delivers 16 luma rows and 8 rows of each chroma plane.
        while (cinfo->output_scanline < h) {
            const uint32_t before = cinfo->output_scanline;
            if (jpeg_read_raw_data(cinfo, planes, 16) == 0) {
                job->refused = 1;  // no progress: never loop on a stuck decoder
                return;
            }
            // Without a destination the rows are dropped, but decoding them is what brings damage
            // warnings to light.
            if (!dst) continue;
            // The last window may be partly filled: a height of 100 leaves 4 luma rows and 2
            // chroma rows. An odd height rounds the chroma rows down.
            const uint32_t n = h - before < 16 ? h - before : 16;
            for (uint32_t r = 0; r < n; ++r, lumaOut += w) std::memcpy(lumaOut, yRows[r], w);
            for (uint32_t r = 0; r < n / 2; ++r, vuOut += w)
                for (uint32_t p = 0; p < pairs; ++p) {
                    // NV21 interleaves Cr before Cb.
                    vuOut[2 * p] = crRows[r][p];
                    vuOut[2 * p + 1] = cbRows[r][p];
                }
        }
        // Allowed only once every row has been read; a header-only run skips it and relies on the
        // destroy call in runDecode.
        jpeg_finish_decompress(cinfo);
    }
    job->width = int32_t(w);
    job->height = int32_t(h);
    job->channels = cinfo->output_components;
}

int32_t runDecode(DecodeJob* job, int32_t* outWidth, int32_t* outHeight, int32_t* outChannels) {
    // The sizes are zeroed before any check, so a failed call does not leave old values behind.
    if (outWidth) *outWidth = 0;
    if (outHeight) *outHeight = 0;
    if (outChannels) *outChannels = 0;
    if (!job->data || job->size == 0 || !outWidth || !outHeight || !outChannels) return -1;
    // Zeroing leaves cinfo.mem null, so the destroy call below has nothing to release if creation
    // itself fails. The error manager must be attached before creation, which may already report
    // errors.
    std::memset(&job->cinfo, 0, sizeof job->cinfo);
    job->cinfo.err = bexo::jpegErrorGuardInit(&job->guard);
    const int32_t failed = bexo::jpegGuardedRun(&job->guard, decodeBody, job);
    jpeg_destroy_decompress(&job->cinfo);
    bexo::heapFree(job->rows);
    if (failed || job->refused || (job->rejectDamaged && job->guard.corruptData)) return -1;
    *outWidth = job->width;
    *outHeight = job->height;
    *outChannels = job->channels;
    return 0;
}

// ---- encoding ----

struct EncodeJob {
    jpeg_compress_struct cinfo;
    bexo::JpegErrorGuard guard;
    int32_t width, height, strideY, strideUV, quality;
    const uint8_t* luma;
    const uint8_t* vu;
    uint8_t* outBuffer;
    uint8_t* rows;  // chroma rows and, for widths off the block grid, luma rows
    uint32_t lumaPitch, chromaPitch;
    uint64_t dataCount;
    uint8_t* grown;  // heap block of a destination that outgrew outBuffer
};

void encodeBody(void* arg) {
    EncodeJob* job = static_cast<EncodeJob*>(arg);
    jpeg_compress_struct* cinfo = &job->cinfo;
    jpeg_create_compress(cinfo);
    bexo::jpegConfigureRawCompressor(cinfo, job->width, job->height, 3, job->quality);
    // The caller's buffer is taken to hold width * height bytes, so it must be at least that
    // large. Output beyond that moves to a heap block.
    bexo::jpegMemDest(cinfo, job->outBuffer, uint64_t(job->width) * uint64_t(job->height), true);
    jpeg_start_compress(cinfo, TRUE);

    const uint32_t w = uint32_t(job->width), h = uint32_t(job->height);
    const uint32_t pairs = w / 2, chromaRows = h / 2;
    // The library reads whole blocks: luma rows off the 8-pixel grid are
    // copied and padded with their last pixel, so no read leaves the row.
    const bool copyLuma = w % 8 != 0;
    // The scratch block holds 8 Cr rows, 8 Cb rows and then 16 luma rows. The luma part is
    // allocated only when the width is not a multiple of 8, which is the same condition as
    // copyLuma.
    uint8_t* const crBase = job->rows;
    uint8_t* const cbBase = crBase + 8 * size_t(job->chromaPitch);
    uint8_t* const yBase = cbBase + 8 * size_t(job->chromaPitch);
    JSAMPROW yRows[16], cbRows[8], crRows[8];
    JSAMPARRAY planes[3] = {yRows, cbRows, crRows};
    for (uint32_t row0 = 0; row0 < h; row0 += 16) {
        // Rows below the image repeat the last one; they only fill the last
        // block row.
        for (uint32_t k = 0; k < 16; ++k) {
            const uint32_t y = row0 + k;
            if (y >= h) {
                // k is at least 1 here, since row0 < h makes the first row of a group a real one.
                yRows[k] = yRows[k - 1];
                continue;
            }
            const uint8_t* src = job->luma + size_t(y) * job->strideY;
            if (copyLuma) {
                yRows[k] = yBase + size_t(k) * job->lumaPitch;
                bexo::jpegPadLumaRow(src, w, job->lumaPitch, yRows[k]);
            } else {
                yRows[k] = const_cast<JSAMPROW>(src);
            }
        }
        for (uint32_t j = 0; j < 8; ++j) {
            const uint32_t cy = row0 / 2 + j;
            // The first row of a group has no predecessor in the group to repeat, so it is built
            // even past the chroma. With a height of 17 there are 8 chroma rows; the second group
            // starts at cy = 8 and reads row 7. A height of 1 has none and yields neutral chroma.
            if (cy >= chromaRows && j > 0) {
                crRows[j] = crRows[j - 1];
                cbRows[j] = cbRows[j - 1];
                continue;
            }
            crRows[j] = crBase + size_t(j) * job->chromaPitch;
            cbRows[j] = cbBase + size_t(j) * job->chromaPitch;
            // An odd height's last luma row takes the last chroma row.
            const uint32_t from = cy < chromaRows ? cy : chromaRows - 1;
            const uint8_t* vuRow = chromaRows ? job->vu + size_t(from) * job->strideUV : nullptr;
            bexo::jpegSplitChromaRow(vuRow, pairs, job->chromaPitch, crRows[j], cbRows[j]);
        }
        jpeg_write_raw_data(cinfo, planes, 16);
    }
    // Finishing flushes the coder and calls jpegMemTermDestination, so dataCount is valid only
    // after it.
    jpeg_finish_compress(cinfo);
    job->dataCount = bexo::jpegMemDestOf(cinfo)->dataCount;
}

}  // namespace

jpeg_error_mgr* bexo::jpegErrorGuardInit(bexo::JpegErrorGuard* guard) {
    // jpeg_std_error fills in every callback, so the replacements have to follow it.
    jpeg_std_error(&guard->mgr);
    guard->mgr.error_exit = guardErrorExit;
    guard->mgr.output_message = guardOutputMessage;
    guard->mgr.emit_message = guardEmitMessage;
    guard->corruptData = 0;
    return &guard->mgr;
}

// Not inlined: the frame that holds the jump buffer must be this one, so no
// caller's locals are left indeterminate by the jump.
__attribute__((noinline)) int32_t bexo::jpegGuardedRun(bexo::JpegErrorGuard* guard,
                                                       void (*body)(void*), void* arg) {
    // setjmp yields 0 on the direct pass and 1 when guardErrorExit jumps back, which turns a
    // library error into -1.
    if (setjmp(guard->jump)) return -1;
    body(arg);
    return 0;
}

void bexo::jpegMemDest(j_compress_ptr cinfo, uint8_t* buffer, uint64_t bufferSize, bool mayGrow) {
    // The manager lives in the library's permanent pool and disappears with the compressor. The
    // grown block does not belong to that pool and has to be freed separately.
    if (!cinfo->dest)
        cinfo->dest = static_cast<jpeg_destination_mgr*>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(PanoJpegMemDest)));
    PanoJpegMemDest* dest = bexo::jpegMemDestOf(cinfo);
    dest->pub.init_destination = jpegMemInitDestination;
    dest->pub.empty_output_buffer = jpegMemEmptyOutputBuffer;
    dest->pub.term_destination = jpegMemTermDestination;
    dest->buffer = buffer;
    dest->bufferSize = bufferSize;
    dest->dataCount = 0;
    dest->grown = nullptr;
    dest->mayGrow = mayGrow;
}

// Missing chroma becomes 128, the neutral value, giving a grey image. Otherwise the last pair
// fills the padding: with 3 pairs and a width of 8, entries 3 to 7 repeat entry 2.
void bexo::jpegSplitChromaRow(const uint8_t* vuRow, uint32_t pairs, uint32_t chromaWidth,
                              uint8_t* cr, uint8_t* cb) {
    if (!vuRow || pairs == 0) {
        std::memset(cr, 128, chromaWidth);
        std::memset(cb, 128, chromaWidth);
        return;
    }
    for (uint32_t p = 0; p < pairs; ++p) {
        cr[p] = vuRow[2 * p];
        cb[p] = vuRow[2 * p + 1];
    }
    for (uint32_t p = pairs; p < chromaWidth; ++p) {
        cr[p] = cr[pairs - 1];
        cb[p] = cb[pairs - 1];
    }
}

// Needs a width of at least 1 and a pitch no smaller than the width.
void bexo::jpegPadLumaRow(const uint8_t* src, uint32_t width, uint32_t pitch, uint8_t* dst) {
    std::memcpy(dst, src, width);
    std::memset(dst + width, src[width - 1], pitch - width);
}

PanoJpegMemDest* bexo::jpegMemDestOf(j_compress_ptr cinfo) {
    return reinterpret_cast<PanoJpegMemDest*>(cinfo->dest);
}

// The bytes are not copied, so the buffer must stay alive until decoding ends. Null or empty input
// aborts through the assertion, which is why runDecode rejects it first.
void jpeg_mem_source(j_decompress_ptr cinfo, const uint8_t* buffer, size_t length) {
    if (!(buffer != nullptr))
        __android_log_assert("!(buffer != __null)", "BEXO", "BEXO: ASSERT FAILED at %s:%d",
                             "jpeg_mem_source", 104);
    if (!(length != 0))
        __android_log_assert("!(length != 0)", "BEXO", "BEXO: ASSERT FAILED at %s:%d",
                             "jpeg_mem_source", 105);
    if (!cinfo->src)
        cinfo->src = static_cast<jpeg_source_mgr*>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpeg_source_mgr)));
    jpeg_source_mgr* src = cinfo->src;
    src->init_source = jpegMemInitSource;
    src->fill_input_buffer = jpegMemFillInputBuffer;
    src->skip_input_data = jpegMemSkipInputData;
    src->resync_to_restart = jpeg_resync_to_restart;
    // The start callback does nothing, so it serves as the end callback as well.
    src->term_source = jpegMemInitSource;
    src->next_input_byte = buffer;
    src->bytes_in_buffer = length;
}

void bexo::jpegConfigureRawCompressor(j_compress_ptr cinfo, int32_t width, int32_t height,
                                int32_t components, int32_t quality) {
    cinfo->image_width = JDIMENSION(width);
    cinfo->image_height = JDIMENSION(height);
    cinfo->input_components = components;
    cinfo->in_color_space = JCS_YCbCr;
    // Reads in_color_space and resets the other parameters, so the colour space is set before it
    // and everything below after it.
    jpeg_set_defaults(cinfo);
    jpeg_set_colorspace(cinfo, JCS_YCbCr);
    cinfo->raw_data_in = TRUE;
    // These factors must match the 16 luma and 8 chroma rows that encodeBody passes per call, and
    // isNv21Layout accepts only this layout when decoding.
    cinfo->comp_info[0].h_samp_factor = 2;
    cinfo->comp_info[0].v_samp_factor = 2;
    cinfo->comp_info[1].h_samp_factor = 1;
    cinfo->comp_info[1].v_samp_factor = 1;
    cinfo->comp_info[2].h_samp_factor = 1;
    cinfo->comp_info[2].v_samp_factor = 1;
    jpeg_set_quality(cinfo, quality, TRUE);
    cinfo->dct_method = JDCT_IFAST;
}

// Returns a new heap block that the caller owns, with its length in outSize, or null with a length
// of 0. outBuffer is only working space: the file may have outgrown it.
uint8_t* encodeNV21ToJpeg(int32_t width, int32_t height, int32_t strideY, int32_t strideUV,
                          const uint8_t* luma, uint8_t* outBuffer, int32_t chromaPadding,
                          int32_t quality, uint64_t* outSize) {
    if (outSize) *outSize = 0;
    if (!outSize || !luma || !outBuffer || width < 1 || height < 1 ||
        width > bexo::kJpegMaxDimension || height > bexo::kJpegMaxDimension || chromaPadding < 0 ||
        strideY < width || strideUV < (width & ~1) ||
        bexo::jpegNv21Bytes(width, height) > bexo::kJpegMaxImageBytes)
        return nullptr;
    if (height % 16) __android_log_print(ANDROID_LOG_DEBUG, kTag, "PAD THE ENCODER ");
    __android_log_print(ANDROID_LOG_DEBUG, kTag, " THE encoder  height %d, adh %d ", height,
                        height & ~15);

    EncodeJob job;
    std::memset(&job, 0, sizeof job);
    job.width = width;
    job.height = height;
    job.strideY = strideY;
    job.strideUV = strideUV;
    job.quality = quality;
    job.luma = luma;
    // Chroma starts after all luma rows, counted with their stride, plus the padding: a stride of
    // 112, a height of 100 and a padding of 16 give offset 11216.
    job.vu = luma + uint64_t(strideY) * uint64_t(height) + uint64_t(chromaPadding);
    job.outBuffer = outBuffer;
    job.lumaPitch = bexo::jpegRoundUp(uint32_t(width), 16);
    job.chromaPitch = bexo::jpegRoundUp((uint32_t(width) + 1) / 2, 8);
    const size_t lumaRows = width % 8 ? 16 * size_t(job.lumaPitch) : 0;
    job.rows = static_cast<uint8_t*>(bexo::heapAlloc(16 * size_t(job.chromaPitch) + lumaRows));
    if (!job.rows) return nullptr;

    job.cinfo.err = bexo::jpegErrorGuardInit(&job.guard);
    const int32_t failed = bexo::jpegGuardedRun(&job.guard, encodeBody, &job);
    // dest is null if the run failed before jpegMemDest. It lives in the compressor's pool, so
    // buffer and grown are read, and the file is copied, before the destroy call.
    PanoJpegMemDest* dest = job.cinfo.dest ? bexo::jpegMemDestOf(&job.cinfo) : nullptr;
    const uint8_t* file = dest ? dest->buffer : nullptr;
    job.grown = dest ? dest->grown : nullptr;
    uint8_t* result = nullptr;
    if (!failed && file) {
        result = static_cast<uint8_t*>(bexo::heapAlloc(size_t(job.dataCount)));
        if (result) {
            std::memcpy(result, file, size_t(job.dataCount));
            *outSize = job.dataCount;
        }
    }
    jpeg_destroy_compress(&job.cinfo);
    bexo::heapFree(job.grown);
    bexo::heapFree(job.rows);
    return result;
}

namespace {

int32_t decodeInto(const uint8_t* data, uint32_t size, int32_t* outWidth, int32_t* outHeight,
                   int32_t* outChannels, uint8_t** dst, uint64_t dstCapacity, bool rejectDamaged) {
    DecodeJob job;
    std::memset(&job, 0, sizeof job);
    job.rejectDamaged = rejectDamaged;
    job.data = data;
    job.size = size;
    job.dst = dst ? *dst : nullptr;
    job.dstCapacity = dstCapacity;
    // decodeBody treats a null destination as a request to discard the rows, so a missing one is
    // refused here instead of seeming to succeed.
    if (!job.dst) {
        if (outWidth) *outWidth = 0;
        if (outHeight) *outHeight = 0;
        if (outChannels) *outChannels = 0;
        return -1;
    }
    return runDecode(&job, outWidth, outHeight, outChannels);
}

}  // namespace

int32_t decodeJpegToNV21(const uint8_t* data, uint32_t size, int32_t* outWidth,
                         int32_t* outHeight, int32_t* outChannels, uint8_t** dst,
                         uint64_t dstCapacity) {
    // Damage warnings are ignored, so a truncated file can still succeed, with whatever the
    // library filled in for the lost part.
    return decodeInto(data, size, outWidth, outHeight, outChannels, dst, dstCapacity, false);
}

int32_t bexo::decodeUndamagedJpegToNV21(const uint8_t* data, uint32_t size, int32_t* outWidth,
                                  int32_t* outHeight, int32_t* outChannels, uint8_t** dst,
                                  uint64_t dstCapacity) {
    return decodeInto(data, size, outWidth, outHeight, outChannels, dst, dstCapacity, true);
}

int32_t bexo::checkJpegImageData(const uint8_t* data, uint32_t size) {
    DecodeJob job;
    std::memset(&job, 0, sizeof job);
    job.data = data;
    job.size = size;
    // dst stays null, so every row is decoded and dropped, and the capacity check does not apply.
    job.verifyOnly = true;
    job.rejectDamaged = true;
    int32_t w = 0, h = 0, c = 0;
    return runDecode(&job, &w, &h, &c);
}

int32_t readJpegHeader(const uint8_t* data, uint32_t size, int32_t* outWidth, int32_t* outHeight,
                       int32_t* outChannels) {
    DecodeJob job;
    std::memset(&job, 0, sizeof job);
    job.data = data;
    job.size = size;
    // The decoder is still started, so a file passes the same layout and size checks as in a full
    // decode, but no rows are read out.
    job.headerOnly = true;
    return runDecode(&job, outWidth, outHeight, outChannels);
}
