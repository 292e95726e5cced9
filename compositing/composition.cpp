#include "compositing/composition.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "compositing/seam_blending.h"
#include "compositing/color_correction.h"
#include "compositing/color_matching.h"
#include "compositing/luma_compensation.h"
#include "compositing/seam_search.h"
#include "compositing/warp.h"
#include "common/aligned_memory.h"
#include "common/jpeg_strip_encoder.h"
#include "common/keyframe_store.h"
#include "common/rotation.h"
#include "common/task_pool.h"
#include "platform/android_log.h"
#include "platform/ivu.h"
#include "platform/memory.h"
#include "platform/runtime.h"

#define COMP_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "Panorama", __VA_ARGS__)

namespace {

const int32_t kMinSide = 64;
const int32_t kMaxSide = 8192;
const int32_t kMaxJpegSide = 65500;
const int32_t kMaxSeamColumn = 65535;
const int32_t kQuality = 80;

// The working images: one composition runs at a time.
uint8_t* compSrcImage = nullptr;
uint8_t* compPrevImage = nullptr;
uint8_t* compCurImage = nullptr;

struct PanoPrepareTask {
    int32_t imageIndex;
    uint8_t* dstImage;
    int32_t srcWidth;
    int32_t srcHeight;
    PanoStitchingState* state;
    int32_t result;  // 0 when the key frame was loaded
};

struct PanoJpegStripTask {
    int32_t rowWidth;
    int32_t lineCount;
    int32_t firstLine;  // panorama column of the strip's first row
    uint8_t* lumaRows;
    uint8_t* chromaRows;
    jpeg_compress_struct* cinfo;
    uint8_t* work;
    PanoStitchingState* state;
};

void* prepareNextImageThread(void* arg) {
    PanoPrepareTask* t = static_cast<PanoPrepareTask*>(arg);
    t->result = loadKeyFrame(t->state, t->imageIndex, t->dstImage);
    if (t->result == 0)
        kamoColorCorrectNV21(t->imageIndex, t->dstImage, t->srcWidth, t->srcHeight,
                             &t->state->colorGains[0][0]);
    pthread_mutex_lock(&t->state->nextImageMutex);
    t->state->nextImageBusy = 0;
    pthread_mutex_unlock(&t->state->nextImageMutex);
    return nullptr;
}

void* jpegStripWriterThread(void* arg) {
    PanoJpegStripTask* t = static_cast<PanoJpegStripTask*>(arg);
    for (int32_t r = 0; r < t->lineCount; ++r) {
        // The encoder keeps the chroma of the panorama's even rows; the turned
        // chroma row r / 2 is the pair that holds row r.
        const int32_t chromaRow = r / 2;
        jpegStripEncoderAddRow(t->rowWidth, t->lumaRows + static_cast<int64_t>(t->rowWidth) * r,
                               t->chromaRows + static_cast<int64_t>(t->rowWidth) * chromaRow,
                               t->cinfo, t->work);
    }
    pthread_mutex_lock(&t->state->jpegWriterMutex);
    t->state->jpegWriterBusy = 0;
    pthread_mutex_unlock(&t->state->jpegWriterMutex);
    return nullptr;
}

std::atomic<bool> sequentialHelpers{false};

// A helper thread and its busy flag.
struct Helper {
    pthread_mutex_t* mutex;
    int32_t* busy;
    pthread_t thread;
    bool started;
};

void waitFor(Helper& h) {
    if (!h.started) return;
    for (;;) {
        pthread_mutex_lock(h.mutex);
        const int32_t busy = *h.busy;
        pthread_mutex_unlock(h.mutex);
        if (!busy) break;
        usleep(1000);
    }
    bexoThreadJoin(h.thread);
    h.started = false;
}

bool start(Helper& h, void* (*fn)(void*), void* arg) {
    pthread_mutex_lock(h.mutex);
    *h.busy = 1;
    pthread_mutex_unlock(h.mutex);
    if (bexoThreadStart(&h.thread, fn, arg) != 0) {
        COMP_LOG(" create read thread failed !");
        pthread_mutex_lock(h.mutex);
        *h.busy = 0;
        pthread_mutex_unlock(h.mutex);
        return false;
    }
    h.started = true;
    if (sequentialHelpers.load(std::memory_order_relaxed)) waitFor(h);
    return true;
}

// Row bands of the warp and the blending, one per pool thread: even
// boundaries, so that each chroma row belongs to one band.
int32_t rowBands(const TaskPool* pool, int32_t rows, int32_t* starts, int32_t* ends) {
    int32_t slots[TASK_POOL_SLOTS];
    int32_t n = taskPoolRunningSlots(pool, slots);
    if (n < 1) n = 1;
    for (int32_t k = 0; k < n; ++k) {
        starts[k] = static_cast<int32_t>(static_cast<int64_t>(k) * rows / n) & ~1;
        ends[k] = k + 1 == n ? rows : static_cast<int32_t>(static_cast<int64_t>(k + 1) * rows / n) & ~1;
    }
    return n;
}

uint8_t* allocImage(size_t bytes) { return allocAlignedZeroed(bytes, 128); }

void freeImage(uint8_t*& p) {
    if (p) ivuMemFree(p);
    p = nullptr;
}

uint8_t* oneImageResult(PanoStitchingState* state, uint32_t* outSize) {
    const uint32_t size = state->keyFrameJpegSize[0];
    *outSize = size;
    uint8_t* copy = nullptr;
    if (state->keyFrameJpeg[0] && size) {
        copy = static_cast<uint8_t*>(bexoMalloc(size));
        if (copy) std::memcpy(copy, state->keyFrameJpeg[0], size);
    }
    freeStoredKeyFrames(state);
    return copy;
}

}  // namespace

void kamoCompositionSetSequentialForTesting(bool sequential) {
    sequentialHelpers.store(sequential, std::memory_order_relaxed);
}

bool kamoCompositionLayoutValid(int32_t n, const int32_t* pos, int32_t warpW, int32_t warpH,
                                int32_t panoH) {
    if (n < 2 || n > PANO_MAX_KEYFRAMES) return false;
    if (warpH < kMinSide || warpH > kMaxSide || panoH != warpH) return false;
    if (warpW < kMinSide || warpW > kMaxSide || (warpW & 15) || (warpH & 15)) return false;
    if (pos[0] != 0) return false;
    int64_t span = 0;
    for (int32_t k = 0; k + 1 < n; ++k) {
        const int64_t d = static_cast<int64_t>(pos[k + 1]) - pos[k];
        if (d < 1 || d > warpW - 5) return false;
        span += d;
    }
    if (span + warpW - 1 > kMaxSeamColumn) return false;
    return ((span + warpW) & ~static_cast<int64_t>(15)) <= kMaxJpegSide;
}

uint8_t* kamoPanoramaStitchingCompose(PanoStitchingState* state, int32_t* imageCount, int32_t W,
                                      int32_t H, int32_t ch, int32_t warpW, int32_t warpH,
                                      int32_t panoH, uint32_t* outSize, int32_t projectionKind) {
    COMP_LOG("\n Start panorama stitching with TarSa implementation: \n");
    const int32_t N = *imageCount;
    if (N == 1) return oneImageResult(state, outSize);
    const int32_t* pos = state->panoImageOffsets;
    if (!kamoCompositionLayoutValid(N, pos, warpW, warpH, panoH) || W < 2 || H < 2 ||
        state->cameras.size < N || ch != 3) {
        COMP_LOG("panorama layout out of range\n");
        return nullptr;
    }

    int32_t* optSeam = nullptr;
    int16_t* seamColorDiff = nullptr;
    int32_t* vecSeamData = nullptr;
    uint8_t* compNextImage = nullptr;
    uint8_t* rotatedStrip = nullptr;
    uint8_t* output = nullptr;
    jpeg_compress_struct* cinfo = nullptr;
    jpeg_error_mgr* err = nullptr;
    uint8_t* work = nullptr;
    bool mutexes = false;
    bool ok = false;
    Helper loader{&state->nextImageMutex, &state->nextImageBusy, pthread_t(), false};
    Helper writer{&state->jpegWriterMutex, &state->jpegWriterBusy, pthread_t(), false};
    PanoPrepareTask prepare{};
    PanoJpegStripTask strip{};
    int32_t bandStart[TASK_POOL_SLOTS], bandEnd[TASK_POOL_SLOTS];
    int32_t bands = 0;
    int32_t overlapWidth[PANO_MAX_KEYFRAMES], rowCount[PANO_MAX_KEYFRAMES];
    int32_t* seamOut[PANO_MAX_KEYFRAMES];
    uint8_t* images[PANO_MAX_KEYFRAMES];
    int64_t span = 0, total = 0, linesWritten = 0;
    const size_t srcBytes = static_cast<size_t>(W) * H * 3 / 2;
    const size_t warpBytes = static_cast<size_t>(warpW) * warpH * 3 / 2;
    const int64_t lumaBytes = static_cast<int64_t>(warpW) * warpH;

    optSeam = bexoAllocArray<int32_t>(warpH);
    if (!optSeam) {
        COMP_LOG("Can not allocate memory space for opt seam\n");
        goto done;
    }
    seamColorDiff = bexoAllocArray<int16_t>(static_cast<size_t>(3) * warpH);
    if (!seamColorDiff) {
        COMP_LOG("Can not allocate memory space for seam color diff\n");
        goto done;
    }
    vecSeamData = bexoAllocArray<int32_t>(static_cast<size_t>(PANO_MAX_KEYFRAMES) * warpH);
    if (!vecSeamData) {
        COMP_LOG("Can not allocate memory space for vec seam data\n");
        goto done;
    }
    for (int32_t k = 0; k + 1 < N; ++k) span += pos[k + 1] - pos[k];
    total = (span + warpW) & ~static_cast<int64_t>(15);
    output = jpegStripEncoderBegin(panoH, static_cast<int32_t>(total), ch, kQuality, &cinfo, &err,
                                   &work);
    if (!output) {
        COMP_LOG("Can not allocate memory space for panorama jpeg encoding.\n");
        goto done;
    }
    if (!(compSrcImage = allocImage(srcBytes))) {
        COMP_LOG("Can not allocate memory space for source image data\n");
        goto done;
    }
    if (!(compPrevImage = allocImage(warpBytes))) {
        COMP_LOG("Failed to allocate memory for previous source images.\n");
        goto done;
    }
    if (!(compCurImage = allocImage(warpBytes))) {
        COMP_LOG("Failed to allocate memory for current source images.\n");
        goto done;
    }
    if (!(compNextImage = allocImage(srcBytes))) {
        COMP_LOG("Failed to allocate memory for previous source images.\n");
        goto done;
    }
    // The state made both busy-flag mutexes; they live as long as it does.
    mutexes = true;
    bands = rowBands(state->taskPool, warpH, bandStart, bandEnd);
    for (int32_t k = 0; k + 1 < N; ++k) {
        const int32_t d = pos[k + 1] - pos[k];
        state->overlapColBegin[k][k + 1] = d;
        state->overlapColEnd[k][k + 1] = warpW;
        state->overlapColBegin[k + 1][k] = 0;
        state->overlapColEnd[k + 1][k] = warpW - d;
        overlapWidth[k] = warpW - d;
        rowCount[k] = warpH;
        seamOut[k] = vecSeamData + static_cast<int64_t>(k + 1) * warpH;
    }
    rotatedStrip = static_cast<uint8_t*>(bexoMalloc(warpBytes));
    if (!rotatedStrip) {
        COMP_LOG("Can not allocate memory space for rotated strip\n");
        goto done;
    }
    state->jpegWriterBusy = 0;

    COMP_LOG("global color matching \n");
    if (state->colorStatsReversed == 1) {
        // The panorama is the run of the first N key frames fed, in reverse:
        // their pairs, turned round, are the panorama's first N - 1 pairs.
        kamoReverseOverlapColorStats(N, &state->overlapLogMeanFwd[0][0][0],
                                     &state->overlapLogMeanBwd[0][0][0]);
    }
    kamoGlobalColorMatching(N, &state->overlapLogMeanFwd[0][0][0], &state->overlapLogMeanBwd[0][0][0],
                            &state->colorGains[0][0]);

    for (int32_t i = 0; i < N; ++i) {
        COMP_LOG("aImgNo = %d\n", i);
        const int32_t off = i >= 1 ? pos[i] - pos[i - 1] : 0;
        if (i == 0) {
            if (loadKeyFrame(state, 0, compSrcImage) != 0) goto done;
            kamoColorCorrectNV21(0, compSrcImage, W, H, &state->colorGains[0][0]);
        } else {
            waitFor(loader);
            if (prepare.result != 0) goto done;
            std::memcpy(compSrcImage, compNextImage, srcBytes);
        }
        if (i < N - 1) {
            prepare = PanoPrepareTask{i + 1, compNextImage, W, H, state, -1};
            if (!start(loader, prepareNextImageThread, &prepare)) goto done;
        }
        COMP_LOG("Image warping with TARSA implementaion\n");
        if (kamoMultithreadImageWarping(state, i, warpW, warpH, W, H, compSrcImage, bands,
                                        bandStart, bandEnd, compCurImage, state->boundingBoxes,
                                        projectionKind) != 0)
            goto done;
        if (i >= 1) {
            COMP_LOG("Luma compensation %d \n", i);
            kamoLumaCompensation(warpW, warpH, compPrevImage, compCurImage, off);
            COMP_LOG("Seam finding %d \n", i);
            images[i - 1] = compPrevImage;
            images[i] = compCurImage;
            kamoMultithreadSeamFinding(state->taskPool, i, images, overlapWidth, rowCount, seamOut,
                                       state->panoImageOffsets, warpW);
            const int32_t* s = vecSeamData + static_cast<int64_t>(i) * warpH;
            int16_t* dY = seamColorDiff;
            int16_t* dV = seamColorDiff + warpH;
            int16_t* dU = seamColorDiff + 2 * warpH;
            COMP_LOG("\nImage blending:\n");
            for (int32_t r = 0; r < warpH; ++r) {
                // The seam stays inside the overlap whatever the search gave.
                int32_t sr = s[r];
                if (sr < 0) sr = 0;
                if (sr > warpW - off - 1) sr = warpW - off - 1;
                optSeam[r] = pos[i] + sr;
                const uint8_t* pr = compPrevImage + static_cast<int64_t>(r) * warpW;
                const uint8_t* cr = compCurImage + static_cast<int64_t>(r) * warpW;
                dY[r] = static_cast<int16_t>(pr[sr + off] - cr[sr]);
                if ((r & 1) == 0) {
                    const int64_t c = lumaBytes + static_cast<int64_t>(r / 2) * warpW;
                    const int32_t pc = (sr + off) & ~1, cc = sr & ~1;
                    dV[r] = static_cast<int16_t>(compPrevImage[c + pc] - compCurImage[c + cc]);
                    dU[r] = static_cast<int16_t>(compPrevImage[c + pc + 1] - compCurImage[c + cc + 1]);
                } else {
                    dV[r] = dV[r - 1];
                    dU[r] = dU[r - 1];
                }
            }
            COMP_LOG("\nbefore kamoMultithreadImageBlendingV\n");
            kamoMultithreadImageBlendingV(state->taskPool, optSeam, dY, dV, dU, pos[i], compCurImage,
                                          warpH, warpW, bands, bandStart, bandEnd);
            COMP_LOG("\nafter kamoMultithreadImageBlendingV\n");
            for (int32_t r = 0; r < warpH; ++r) {
                const int32_t sr = optSeam[r] - pos[i];
                std::memcpy(compCurImage + static_cast<int64_t>(r) * warpW,
                            compPrevImage + static_cast<int64_t>(r) * warpW + off,
                            static_cast<size_t>(sr + 1));
                if ((r & 1) == 0) {
                    const int64_t c = lumaBytes + static_cast<int64_t>(r / 2) * warpW;
                    int32_t bytes = (((off & 1) | 2) + sr) & ~1;
                    const int32_t from = off & ~1;
                    if (from + bytes > warpW) bytes = (warpW - from) & ~1;
                    std::memcpy(compCurImage + c, compPrevImage + c + from, static_cast<size_t>(bytes));
                }
            }
        }
        if (i < N - 1) {
            const int32_t d = pos[i + 1] - pos[i];
            const int32_t turned = (d + 1) & 0xFFFE;
            waitFor(writer);
            if (kamoRotateNV21(compCurImage, turned, warpH, warpW, 0, rotatedStrip, warpH, 90) != 0)
                goto done;
            strip = PanoJpegStripTask{warpH, d, static_cast<int32_t>(linesWritten), rotatedStrip,
                                      rotatedStrip + static_cast<int64_t>(turned) * warpH, cinfo,
                                      work, state};
            if (!start(writer, jpegStripWriterThread, &strip)) goto done;
            linesWritten += d;
            uint8_t* t = compPrevImage;
            compPrevImage = compCurImage;
            compCurImage = t;
        }
    }
    {
        int64_t lines = warpW - ((span + warpW) - total);
        if (lines > total - linesWritten) lines = total - linesWritten;
        waitFor(writer);
        if (kamoRotateNV21(compCurImage, warpW, warpH, warpW, 0, rotatedStrip, warpH, 90) != 0)
            goto done;
        strip = PanoJpegStripTask{warpH, static_cast<int32_t>(lines),
                                  static_cast<int32_t>(linesWritten), rotatedStrip,
                                  rotatedStrip + lumaBytes, cinfo, work, state};
        if (!start(writer, jpegStripWriterThread, &strip)) goto done;
        waitFor(writer);
        const int32_t length = jpegStripEncoderFinish(cinfo, err, work);
        cinfo = nullptr;
        err = nullptr;
        work = nullptr;
        if (length <= 0) goto done;
        *outSize = static_cast<uint32_t>(length);
        ok = true;
    }

done:
    waitFor(loader);
    waitFor(writer);
    (void)mutexes;
    if (cinfo) jpegStripEncoderFinish(cinfo, err, work);  // releases the encoder
    bexoFree(rotatedStrip);
    freeImage(compSrcImage);
    freeImage(compPrevImage);
    freeImage(compCurImage);
    freeImage(compNextImage);
    bexoFree(optSeam);
    bexoFree(seamColorDiff);
    bexoFree(vecSeamData);
    freeStoredKeyFrames(state);
    if (!ok) {
        bexoFree(output);
        return nullptr;
    }
    COMP_LOG("\nCompleted panorama stitching with TarSa implementation: \n");
    return output;
}
