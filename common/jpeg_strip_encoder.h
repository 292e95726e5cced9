// One JPEG compressor that stays open while the panorama arrives row by row:
// rows are buffered and handed to the library 16 at a time, so the whole
// image is never held. The output goes into a fixed buffer of
// width x height bytes.
//
// Calling order: one jpegStripEncoderBegin, `height` calls of
// jpegStripEncoderAddRow from the top row down, one jpegStripEncoderFinish
// (which also releases an encoder that failed or was not fed to the end).
#ifndef BEXO_COMMON_JPEG_STRIP_ENCODER_H
#define BEXO_COMMON_JPEG_STRIP_ENCODER_H

#include "common/jpeg_codec.h"

namespace bexo {
// Widest row the work block holds.
constexpr int32_t kJpegStripMaxWidth = 8192;
}  // namespace bexo

// Opens the compressor for a width x height image of 3 components. Returns
// the output buffer (general heap, the caller's to free after Finish), or
// null when a size is outside 1..kJpegStripMaxWidth wide, 1..65500 high, the
// component count is not 3, or memory or libjpeg fails.
uint8_t* jpegStripEncoderBegin(int32_t width, int32_t height, int32_t components,
                               int32_t quality, jpeg_compress_struct** outCinfo,
                               jpeg_error_mgr** outErr, uint8_t** outWork);

// Output row that the next jpegStripEncoderAddRow fills (rows added so far).
// Chroma is sampled on even output rows: the chroma row handed with an even
// output row serves it and the odd row after it, so a caller that feeds the
// output in pieces picks its chroma rows by this index, not by its own row
// count.
namespace bexo {
uint32_t jpegStripEncoderNextRow(const uint8_t* work);
}  // namespace bexo

// Adds one row: `width` luma bytes and, when the row's output index is even,
// its NV21 chroma row (width / 2 V,U pairs; not read, and may be null, on odd
// rows). Returns 0, or -1 for a width other than the encoder's, a missing
// chroma row, a row past the image, or an encoder that has failed.
int32_t jpegStripEncoderAddRow(int32_t width, const uint8_t* lumaRow, const uint8_t* vuRow,
                               jpeg_compress_struct* cinfo, uint8_t* work);

// Finishes the file and releases the compressor, the error manager and the
// work block (not the output buffer). Returns the file's byte length, or -1
// when the encoder failed or not every row was added.
int32_t jpegStripEncoderFinish(jpeg_compress_struct* cinfo, jpeg_error_mgr* err, uint8_t* work);

#endif
