/*
 * Compresses an NV21 image that arrives one row at a time, holding one strip of 16 rows between
 * writes. Begin makes four heap blocks (output, work block, compressor, error guard), AddRow fills
 * the strip and passes it to libjpeg on its 16th row, and Finish closes the file and frees all but
 * the output. These library steps run inside jpegGuardedRun, so a fatal error comes back as a
 * return value. A failed write sets a flag in the work block, after which AddRow refuses rows and
 * Finish only cleans up.
 */
#include "common/jpeg_strip_encoder.h"

#include <cstring>
#include <new>

#include "platform/android_log.h"
#include "platform/memory.h"

namespace {

const char kTag[] = "Panorama";

// One row of 16 x 16 luma blocks and the 8 x 8 chroma blocks under it: the
// rows waiting for the next write, at pitches padded to whole blocks.
struct JpegStripWork {
    // The widest row, 8192, is a multiple of 16, so padded rows fit too: width 8190 pads to 8192
    // luma and 4096 chroma samples.
    uint8_t luma[16 * bexo::kJpegStripMaxWidth];
    uint8_t cr[8 * (bexo::kJpegStripMaxWidth / 2)];
    uint8_t cb[8 * (bexo::kJpegStripMaxWidth / 2)];
    JSAMPROW lumaRows[16];
    JSAMPROW cbRows[8];
    JSAMPROW crRows[8];
    // The row pointers lead into this same block, so it must not be moved or copied to another
    // address.
    JSAMPARRAY planes[3];  // luma, Cb, Cr
    uint32_t rowCounter;   // rows buffered since the last write, 0..15
    uint32_t rowsAdded;    // output rows so far
    uint32_t width, height, lumaPitch, chromaPitch;
    int32_t failed;  // set once libjpeg raised an error; the encoder then only releases
};

JpegStripWork* workOf(uint8_t* work) { return reinterpret_cast<JpegStripWork*>(work); }

struct StartJob {
    jpeg_compress_struct* cinfo;
    int32_t width, height, quality;
    uint8_t* buffer;
};

void startBody(void* arg) {
    StartJob* job = static_cast<StartJob*>(arg);
    // Creation clears the struct except for err, which Begin has set by then, so settings and
    // destination have to follow it.
    jpeg_create_compress(job->cinfo);
    bexo::jpegConfigureRawCompressor(job->cinfo, job->width, job->height, 3, job->quality);
    // No growing: the caller holds this buffer from the start.
    bexo::jpegMemDest(job->cinfo, job->buffer, uint64_t(job->width) * uint64_t(job->height), false);
    jpeg_start_compress(job->cinfo, TRUE);
}

struct WriteJob {
    jpeg_compress_struct* cinfo;
    JpegStripWork* work;
};

void writeBody(void* arg) {
    WriteJob* job = static_cast<WriteJob*>(arg);
    // Sixteen luma lines make one row of blocks at 2x2 sampling; libjpeg takes 8 lines each of Cb
    // and Cr with them.
    jpeg_write_raw_data(job->cinfo, job->work->planes, 16);
}

void finishBody(void* arg) { jpeg_finish_compress(static_cast<jpeg_compress_struct*>(arg)); }

bexo::JpegErrorGuard* guardOf(jpeg_compress_struct* cinfo) {
    return reinterpret_cast<bexo::JpegErrorGuard*>(cinfo->err);
}

}  // namespace

uint8_t* jpegStripEncoderBegin(int32_t width, int32_t height, int32_t components,
                               int32_t quality, jpeg_compress_struct** outCinfo,
                               jpeg_error_mgr** outErr, uint8_t** outWork) {
    if (outCinfo) *outCinfo = nullptr;
    if (outErr) *outErr = nullptr;
    if (outWork) *outWork = nullptr;
    if (!outCinfo || !outErr || !outWork) return nullptr;
    if (width < 1 || width > bexo::kJpegStripMaxWidth || height < 1 ||
        height > bexo::kJpegMaxDimension || components != 3 ||
        uint64_t(width) * uint64_t(height) > bexo::kJpegMaxImageBytes) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag,
                            "jpeg strip encoder: %d x %d with %d components not supported\n",
                            width, height, components);
        return nullptr;
    }

    uint8_t* buffer = static_cast<uint8_t*>(bexo::heapAlloc(size_t(width) * size_t(height)));
    void* workBlock = bexo::heapAlloc(sizeof(JpegStripWork));
    // Zeroed so that jpeg_destroy_compress finds no memory manager to release if creation fails
    // early.
    auto* cinfo = static_cast<jpeg_compress_struct*>(bexo::heapAllocZeroed(1, sizeof(jpeg_compress_struct)));
    auto* guard = static_cast<bexo::JpegErrorGuard*>(
        bexo::heapAllocZeroed(1, sizeof(bexo::JpegErrorGuard)));
    if (!buffer || !workBlock || !cinfo || !guard) {
        bexo::heapFree(buffer);
        bexo::heapFree(workBlock);
        bexo::heapFree(cinfo);
        bexo::heapFree(guard);
        __android_log_print(ANDROID_LOG_DEBUG, kTag,
                            "Can not allocate memory space for panorama jpeg encoding.\n");
        return nullptr;
    }

    // This leaves the fields uninitialised, so the pointers, sizes and counters must be set below
    // before any row arrives.
    JpegStripWork* work = new (workBlock) JpegStripWork;
    work->width = uint32_t(width);
    work->height = uint32_t(height);
    // Width 1000 gives pitches of 1008 and 504.
    work->lumaPitch = bexo::jpegRoundUp(uint32_t(width), 16);
    work->chromaPitch = bexo::jpegRoundUp((uint32_t(width) + 1) / 2, 8);
    for (int i = 0; i < 16; ++i) work->lumaRows[i] = work->luma + size_t(i) * work->lumaPitch;
    for (int j = 0; j < 8; ++j) {
        work->cbRows[j] = work->cb + size_t(j) * work->chromaPitch;
        work->crRows[j] = work->cr + size_t(j) * work->chromaPitch;
    }
    work->planes[0] = work->lumaRows;
    work->planes[1] = work->cbRows;
    work->planes[2] = work->crRows;
    work->rowCounter = 0;
    work->rowsAdded = 0;
    work->failed = 0;

    cinfo->err = bexo::jpegErrorGuardInit(guard);
    StartJob job = {cinfo, width, height, quality, buffer};
    // The three outputs are still null on this path. The compressor must be destroyed before its
    // struct and error manager are freed.
    if (bexo::jpegGuardedRun(guard, startBody, &job) != 0) {
        jpeg_destroy_compress(cinfo);
        bexo::heapFree(buffer);
        bexo::heapFree(workBlock);
        bexo::heapFree(cinfo);
        bexo::heapFree(guard);
        return nullptr;
    }
    *outCinfo = cinfo;
    *outErr = &guard->mgr;
    *outWork = reinterpret_cast<uint8_t*>(work);
    return buffer;
}

uint32_t bexo::jpegStripEncoderNextRow(const uint8_t* work) {
    return work ? reinterpret_cast<const JpegStripWork*>(work)->rowsAdded : 0;
}

int32_t jpegStripEncoderAddRow(int32_t width, const uint8_t* lumaRow, const uint8_t* vuRow,
                               jpeg_compress_struct* cinfo, uint8_t* workBlock) {
    if (!cinfo || !workBlock) return -1;
    JpegStripWork* work = workOf(workBlock);
    const uint32_t r = work->rowCounter;
    // Chroma goes with the even output rows (r has the parity of rowsAdded).
    const bool takesChroma = (work->rowsAdded & 1u) == 0;
    // A refused row changes no counter, so the caller can offer it again with proper arguments
    // unless the encoder has failed.
    if (work->failed || uint32_t(width) != work->width || width < 1 || !lumaRow ||
        (takesChroma && !vuRow) || work->rowsAdded >= work->height)
        return -1;
    // Output row 34 has r = 2 and fills chroma row 1; row 35 has r = 3 and adds luma only.
    if (takesChroma)
        bexo::jpegSplitChromaRow(vuRow, work->width / 2, work->chromaPitch, work->crRows[r / 2],
                           work->cbRows[r / 2]);
    bexo::jpegPadLumaRow(lumaRow, work->width, work->lumaPitch, work->lumaRows[r]);
    work->rowsAdded += 1;
    work->rowCounter = r + 1;
    if (work->rowCounter < 16) return 0;
    // A row whose write then fails is still counted in rowsAdded.
    work->rowCounter = 0;
    WriteJob job = {cinfo, work};
    if (bexo::jpegGuardedRun(guardOf(cinfo), writeBody, &job) != 0) {
        work->failed = 1;
        return -1;
    }
    return 0;
}

int32_t jpegStripEncoderFinish(jpeg_compress_struct* cinfo, jpeg_error_mgr* err,
                               uint8_t* workBlock) {
    if (!cinfo || !err || !workBlock) return -1;
    JpegStripWork* work = workOf(workBlock);
    // Strips go out only when full, so a length needs a height that is a multiple of 16: 1080 rows
    // leave 1080 - 67 x 16 = 8 waiting, and the result is -1.
    if (work->rowCounter != 0)
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "ERRor in jpeg lines, not the multip of 16 , %d",
                            int(work->rowCounter));
    int32_t length = -1;
    // Short of rows the library could only fail; it is not asked to.
    if (!work->failed && work->rowsAdded == work->height && work->rowCounter == 0 &&
        bexo::jpegGuardedRun(guardOf(cinfo), finishBody, cinfo) == 0) {
        // The count fits 32 bits, as the buffer has at most 8192 x 65500 = 536,576,000 bytes.
        length = int32_t(bexo::jpegMemDestOf(cinfo)->dataCount);
        __android_log_print(ANDROID_LOG_DEBUG, kTag, " the stream file length %d ", length);
    }
    jpeg_destroy_compress(cinfo);
    bexo::heapFree(cinfo);
    // The guard is freed after the destroy call because cinfo->err points into it.
    bexo::heapFree(reinterpret_cast<bexo::JpegErrorGuard*>(err));
    work->~JpegStripWork();
    bexo::heapFree(workBlock);
    return length;
}
