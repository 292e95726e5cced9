// JPEG glue over libjpeg's raw-data interface: NV21 planes map straight onto
// YCbCr components sampled 2x2 (luma), 1x1 (Cb = U), 1x1 (Cr = V), so the
// library neither converts colour nor resamples. In-memory source and
// destination, and an error manager that hands libjpeg's fatal errors back
// to the caller instead of ending the process.
#ifndef BEXO_COMMON_JPEG_CODEC_H
#define BEXO_COMMON_JPEG_CODEC_H

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

// Memory destination. With `mayGrow` a full buffer moves into a larger heap
// block (`grown`, owned by whoever destroys the compressor); without it a
// full buffer is a fatal error, so nothing is ever written past it.
struct PanoJpegMemDest {
    jpeg_destination_mgr pub;
    uint8_t* buffer;
    uint64_t bufferSize;
    uint64_t dataCount;  // bytes of the finished file
    uint8_t* grown;
    bool mayGrow;
};

// Memory source over a complete file. A file that ends early reads as if an
// end-of-image marker followed. buffer must not be null nor length 0.
void jpeg_mem_source(j_decompress_ptr cinfo, const uint8_t* buffer, size_t length);

// Encodes an NV21 image (chroma at luma + strideY x height + chromaPadding,
// rows strideUV apart). outBuffer is scratch of width x height bytes that the
// encoder writes first. Returns a new heap block of *outSize bytes, or null.
uint8_t* encodeNV21ToJpeg(int32_t width, int32_t height, int32_t strideY, int32_t strideUV,
                          const uint8_t* luma, uint8_t* outBuffer, int32_t chromaPadding,
                          int32_t quality, uint64_t* outSize);

// Decodes into *dst as packed NV21 (strides = width, chroma at width x height;
// an odd width leaves each chroma row's last byte 0, an odd height writes
// height / 2 chroma rows). dstCapacity is the byte size of *dst; an image
// whose NV21 size exceeds it is refused. Only three YCbCr components sampled
// 2x2, 1x1, 1x1 are accepted. Returns 0 with width, height and component
// count, or -1 with all three 0 (a file that fails halfway may have left
// part of an image in *dst).
int32_t decodeJpegToNV21(const uint8_t* data, uint32_t size, int32_t* outWidth,
                         int32_t* outHeight, int32_t* outChannels, uint8_t** dst,
                         uint64_t dstCapacity);

// The width, height and component count decodeJpegToNV21 would give. Returns
// 0, or -1 with all three 0 for a file it would refuse.
int32_t readJpegHeader(const uint8_t* data, uint32_t size, int32_t* outWidth, int32_t* outHeight,
                       int32_t* outChannels);

namespace bexo {

// Largest side libjpeg accepts.
constexpr int32_t kJpegMaxDimension = JPEG_MAX_DIMENSION;
// Largest NV21 image (width x height x 3 / 2 bytes) encoded or decoded here,
// so that every size derived from it fits the 32-bit sizes of the engine and
// its allocators.
constexpr uint64_t kJpegMaxImageBytes = 0x7FFFFFFFu;
// Most memory libjpeg may take for one decompression (the whole-image
// coefficient buffer of a progressive file counts here).
constexpr long kJpegMaxDecoderMemory = 1L << 30;

// NV21 byte count of a width x height image, in 64 bits.
inline uint64_t jpegNv21Bytes(int64_t width, int64_t height) {
    return uint64_t(width) * uint64_t(height) * 3u / 2u;
}

// Error manager whose error exit jumps back into jpegGuardedRun. The library
// sees only `mgr`, its first member.
struct JpegErrorGuard {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    // Set by libjpeg's warnings about damaged data (premature end, bad
    // Huffman code, stray bytes): the library carries on and fills in.
    int32_t corruptData;
};

// Fills the guard and returns its manager for cinfo->err.
jpeg_error_mgr* jpegErrorGuardInit(JpegErrorGuard* guard);

// Runs body(arg); returns 0 when it came back, -1 when libjpeg raised a fatal
// error inside it (already logged). The body must hold nothing that needs a
// destructor or a free: whatever must be released after a failure lives in
// *arg, and the caller releases it (and destroys the libjpeg object).
int32_t jpegGuardedRun(JpegErrorGuard* guard, void (*body)(void*), void* arg);

void jpegMemDest(j_compress_ptr cinfo, uint8_t* buffer, uint64_t bufferSize, bool mayGrow);
PanoJpegMemDest* jpegMemDestOf(j_compress_ptr cinfo);

// Compressor settings shared by both encoders: raw YCbCr input sampled 2x2,
// 1x1, 1x1, baseline tables at `quality`, fast integer DCT.
void jpegConfigureRawCompressor(j_compress_ptr cinfo, int32_t width, int32_t height,
                                int32_t components, int32_t quality);

// libjpeg reads whole 8 x 8 blocks, past the image's width: rows handed to it
// are padded to these pitches (luma: jpegRoundUp(width, 16), chroma:
// jpegRoundUp((width + 1) / 2, 8)).
inline uint32_t jpegRoundUp(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

// Splits NV21 chroma row `vuRow` (neutral grey when null or without pairs)
// into Cr and Cb rows of `chromaWidth` samples, the last pair repeated past
// the image's pairs.
void jpegSplitChromaRow(const uint8_t* vuRow, uint32_t pairs, uint32_t chromaWidth, uint8_t* cr,
                        uint8_t* cb);
// Copies `width` luma bytes and repeats the last one up to `pitch`.
void jpegPadLumaRow(const uint8_t* src, uint32_t width, uint32_t pitch, uint8_t* dst);

// As decodeJpegToNV21, but a file whose image data libjpeg found damaged
// (and filled in) is refused.
int32_t decodeUndamagedJpegToNV21(const uint8_t* data, uint32_t size, int32_t* outWidth,
                                  int32_t* outHeight, int32_t* outChannels, uint8_t** dst,
                                  uint64_t dstCapacity);

// Decodes the whole file without keeping the pixels: 0 when it decodes as
// decodeJpegToNV21 would take it, -1 when it fails or its image data is damaged.
int32_t checkJpegImageData(const uint8_t* data, uint32_t size);

}  // namespace bexo

#endif
