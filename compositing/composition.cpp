/*
 * Builds a panorama JPEG from stored key frames in one pass, keeping only the current and the
 * previous composite in memory instead of the whole picture. Loader threads decode and
 * colour-correct key frames ahead of use. The composing thread warps each frame, runs luma
 * compensation against the previous composite, finds and blends a seam, and pastes the previous
 * composite left of it. Columns that no later frame reaches are turned by 90 degrees and given to
 * a writer thread, so one JPEG row is one panorama column. A Composition object owns the buffers,
 * encoder and threads of a run and cleans up on success and failure alike.
 */
#include "compositing/composition.h"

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

struct Helper;

// The composing thread fills this before the thread starts and reads result only after joining it,
// so no field needs a lock.
struct PanoPrepareTask {
    int32_t imageIndex;
    uint8_t* dstImage;
    int32_t srcWidth;
    int32_t srcHeight;
    PanoStitchingState* state;
    int32_t result;  // 0 when the key frame was loaded
    uint8_t* turnBuffer;
    Helper* helper;  // signalled when done
};

// lumaRows and chromaRows point into the turned strip, which must stay unchanged until the writer
// is done; rowWidth is the panorama's height, as the picture is encoded on its side.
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

// The last thing a helper thread does: the composing thread waits on the
// condition for the busy flag to drop.
void helperFinished(pthread_mutex_t* mutex, pthread_cond_t* done, int32_t* busy) {
    // The flag is cleared under the same mutex the waiter holds while testing it, so the signal
    // cannot fall between the waiter's test and its wait.
    pthread_mutex_lock(mutex);
    *busy = 0;
    pthread_cond_signal(done);
    pthread_mutex_unlock(mutex);
}

void* prepareNextImageThread(void* arg);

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
    helperFinished(&t->state->jpegWriterMutex, &t->state->jpegWriterDone,
                   &t->state->jpegWriterBusy);
    return nullptr;
}

// Relaxed order is enough, because the flag only selects a mode and publishes no other data.
std::atomic<bool> sequentialHelpers{false};

// A helper thread, its busy flag and the condition it signals when done.
struct Helper {
    pthread_mutex_t* mutex;
    pthread_cond_t* done;
    int32_t* busy;
    pthread_t thread;
    bool started;
};

// Does nothing for a helper that was never started or was already joined, so callers and
// destructors may call it again without harm.
void waitFor(Helper& h) {
    if (!h.started) return;
    pthread_mutex_lock(h.mutex);
    while (*h.busy) pthread_cond_wait(h.done, h.mutex);
    pthread_mutex_unlock(h.mutex);
    // A cleared busy flag only shows that the thread is near its end. The join makes sure it has
    // left the mutex and the task before either is reused or destroyed.
    bexo::threadJoin(h.thread);
    h.started = false;
}

// Runs on a loader thread. A failed load leaves result nonzero and skips the colour correction;
// the composing thread finds this out in loadSource.
void* prepareNextImageThread(void* arg) {
    PanoPrepareTask* t = static_cast<PanoPrepareTask*>(arg);
    t->result = bexo::loadKeyFrameWith(t->state, t->imageIndex, t->dstImage, t->turnBuffer);
    if (t->result == 0)
        kamoColorCorrectNV21(t->imageIndex, t->dstImage, t->srcWidth, t->srcHeight,
                             &t->state->colorGains[0][0]);
    helperFinished(t->helper->mutex, t->helper->done, t->helper->busy);
    return nullptr;
}

bool start(Helper& h, void* (*fn)(void*), void* arg) {
    // The flag goes up before the thread exists. Raised afterwards, it could overwrite the 0 of a
    // helper that had already finished, and waitFor would wait forever.
    pthread_mutex_lock(h.mutex);
    *h.busy = 1;
    pthread_mutex_unlock(h.mutex);
    if (bexo::threadStart(&h.thread, fn, arg) != 0) {
        COMP_LOG(" create read thread failed !");
        pthread_mutex_lock(h.mutex);
        *h.busy = 0;
        pthread_mutex_unlock(h.mutex);
        return false;
    }
    h.started = true;
    // In sequential mode the helper is joined right here, so its work is over before start returns
    // and later waitFor calls return at once.
    if (sequentialHelpers.load(std::memory_order_relaxed)) waitFor(h);
    return true;
}

// Row bands of the warp and the blending, one per pool thread: even
// boundaries, so that each chroma row belongs to one band.
int32_t rowBands(const TaskPool* pool, int32_t rows, int32_t* starts, int32_t* ends) {
    int32_t slots[TASK_POOL_SLOTS];
    int32_t n = bexo::taskPoolRunningSlots(pool, slots);
    if (n < 1) n = 1;
    for (int32_t k = 0; k < n; ++k) {
        // Rounding down to even works on the same expression for one band's end and the next one's
        // start, so bands neither overlap nor leave gaps. With 496 rows and 3 bands the cuts are
        // 165 and 330, giving 0-164, 164-330 and 330-496 (ends exclusive).
        starts[k] = static_cast<int32_t>(static_cast<int64_t>(k) * rows / n) & ~1;
        ends[k] = k + 1 == n ? rows : static_cast<int32_t>(static_cast<int64_t>(k + 1) * rows / n) & ~1;
    }
    return n;
}

// Memory from here goes back through freeImage, not through bexo::heapFree, which serves the
// heapAlloc and heapArray buffers.
uint8_t* allocImage(size_t bytes) { return allocAlignedZeroed(bytes, 128); }

void freeImage(uint8_t*& p) {
    if (p) ivuMemFree(p);
    p = nullptr;
}

// A single key frame needs no composing: its stored JPEG is returned byte for byte. It is copied
// first because the stored frames are released before the return.
uint8_t* oneImageResult(PanoStitchingState* state, uint32_t* outSize) {
    const uint32_t size = state->keyFrameJpegSize[0];
    *outSize = size;
    uint8_t* copy = nullptr;
    if (state->keyFrameJpeg[0] && size) {
        copy = static_cast<uint8_t*>(bexo::heapAlloc(size));
        if (copy) std::memcpy(copy, state->keyFrameJpeg[0], size);
    }
    bexo::freeStoredKeyFrames(state);
    return copy;
}

struct StoredKeyFramesRelease {
    PanoStitchingState* state;
    ~StoredKeyFramesRelease() { bexo::freeStoredKeyFrames(state); }
};

// Key frames decoded ahead, each on a thread of its own: decoding one takes
// longer than composing one.
const int32_t kLoaders = 2;

// Besides its own members, the destructor frees the three file-level images. Those pointers trade
// places during a run, but only among themselves and with nextImages, so each block is still held
// by exactly one of them and freed once.
struct WorkBuffers {
    int32_t* optSeam = nullptr;
    int16_t* seamColorDiff = nullptr;
    int32_t* vecSeamData = nullptr;
    uint8_t* nextImages[kLoaders] = {};
    uint8_t* turnBuffers[kLoaders] = {};  // the first loader's is the state's
    uint8_t* rotatedStrip = nullptr;
    ~WorkBuffers() {
        bexo::heapFree(rotatedStrip);
        freeImage(compSrcImage);
        freeImage(compPrevImage);
        freeImage(compCurImage);
        for (int32_t k = 0; k < kLoaders; ++k) freeImage(nextImages[k]);
        // Starts at 1 because entry 0 is borrowed from the state and must not be freed here.
        for (int32_t k = 1; k < kLoaders; ++k) freeImage(turnBuffers[k]);
        bexo::heapFree(optSeam);
        bexo::heapFree(seamColorDiff);
        bexo::heapFree(vecSeamData);
    }
};

// The strip encoder and the panorama it writes into.
struct PanoramaEncoder {
    uint8_t* output = nullptr;
    jpeg_compress_struct* cinfo = nullptr;
    jpeg_error_mgr* err = nullptr;
    uint8_t* work = nullptr;
    ~PanoramaEncoder() {
        // cinfo is null before a successful begin and after finish(), so the encoder is finished
        // at most once.
        if (cinfo) jpegStripEncoderFinish(cinfo, err, work);  // releases the encoder
        bexo::heapFree(output);
    }
    // The encoder is gone afterwards whatever the length.
    int32_t finish() {
        const int32_t length = jpegStripEncoderFinish(cinfo, err, work);
        cinfo = nullptr;
        err = nullptr;
        work = nullptr;
        return length;
    }
    // Hands the JPEG buffer to the caller; without this call the destructor frees it, which is
    // what happens on each failed run.
    uint8_t* release() {
        uint8_t* p = output;
        output = nullptr;
        return p;
    }
};

// The busy flag, mutex and condition of a loader after the first (the state
// has the first one's and the writer's).
struct LoaderSync {
    pthread_mutex_t mutex;
    pthread_cond_t done;
    int32_t busy = 0;
    bool made = false;
    // A failed init leaves made false with nothing to destroy. allocateLoaders tests the flag and
    // then does without that loader.
    LoaderSync() {
        if (bexo::mutexInit(&mutex) != 0) return;
        if (bexo::condInit(&done) != 0) {
            pthread_mutex_destroy(&mutex);
            return;
        }
        made = true;
    }
    ~LoaderSync() {
        if (!made) return;
        pthread_cond_destroy(&done);
        pthread_mutex_destroy(&mutex);
    }
    LoaderSync(const LoaderSync&) = delete;
    LoaderSync& operator=(const LoaderSync&) = delete;
};

// Declared last in Composition, so it is destroyed first and waits for threads still running after
// an early failure.
struct HelperThreads {
    Helper loaders[kLoaders];
    Helper writer;
    ~HelperThreads() {
        for (Helper& h : loaders) waitFor(h);
        waitFor(writer);
    }
};

// One composition's layout, tables and owners. The owners go in reverse
// order: the helper threads are joined before the buffers they use are
// freed, the stored key frames go last.
struct Composition {
    // The helpers keep pointers to the mutexes, conditions and flags in sync and in the state,
    // which is why a Composition must stay where it was built and cannot be copied.
    Composition(PanoStitchingState* s, int32_t n, int32_t w, int32_t h, int32_t ww, int32_t wh,
                int32_t ph, int32_t kind)
        : state(s), pos(s->panoImageOffsets), N(n), W(w), H(h), warpW(ww), warpH(wh), panoH(ph),
          projectionKind(kind), srcBytes(static_cast<size_t>(w) * h * 3 / 2),
          warpBytes(static_cast<size_t>(ww) * wh * 3 / 2), lumaBytes(static_cast<int64_t>(ww) * wh),
          stored{s} {
        helpers.loaders[0] = {&s->nextImageMutex, &s->nextImageDone, &s->nextImageBusy, pthread_t(), false};
        for (int32_t k = 1; k < kLoaders; ++k)
            helpers.loaders[k] = {&sync[k - 1].mutex, &sync[k - 1].done, &sync[k - 1].busy, pthread_t(), false};
        helpers.writer = {&s->jpegWriterMutex, &s->jpegWriterDone, &s->jpegWriterBusy, pthread_t(), false};
    }
    Composition(const Composition&) = delete;
    Composition& operator=(const Composition&) = delete;

    PanoStitchingState* state;
    const int32_t* pos;
    int32_t N, W, H, warpW, warpH, panoH, projectionKind;
    size_t srcBytes, warpBytes;
    int64_t lumaBytes;
    int64_t span = 0, total = 0, linesWritten = 0;
    int32_t bands = 0;
    int32_t bandStart[TASK_POOL_SLOTS], bandEnd[TASK_POOL_SLOTS];
    int32_t overlapWidth[bexo::kMaxKeyframes], rowCount[bexo::kMaxKeyframes];
    int32_t* seamOut[bexo::kMaxKeyframes];
    uint8_t* images[bexo::kMaxKeyframes];
    int32_t loaders = 1;  // in use
    PanoPrepareTask prepare[kLoaders] = {};
    PanoJpegStripTask strip{};

    StoredKeyFramesRelease stored;
    PanoramaEncoder encoder;
    LoaderSync sync[kLoaders - 1];
    WorkBuffers buf;
    HelperThreads helpers{};
};

// seamColorDiff holds three runs of warpH values, Y then V then U. vecSeamData holds one row of
// warpH seam columns per key frame.
bool allocateSeamBuffers(Composition& c) {
    c.buf.optSeam = bexo::heapArray<int32_t>(c.warpH);
    if (!c.buf.optSeam) {
        COMP_LOG("Can not allocate memory space for opt seam\n");
        return false;
    }
    c.buf.seamColorDiff = bexo::heapArray<int16_t>(static_cast<size_t>(3) * c.warpH);
    if (!c.buf.seamColorDiff) {
        COMP_LOG("Can not allocate memory space for seam color diff\n");
        return false;
    }
    c.buf.vecSeamData = bexo::heapArray<int32_t>(static_cast<size_t>(bexo::kMaxKeyframes) * c.warpH);
    if (!c.buf.vecSeamData) {
        COMP_LOG("Can not allocate memory space for vec seam data\n");
        return false;
    }
    return true;
}

bool beginEncoder(Composition& c) {
    // The steps add up to the last frame's offset, so span is the panorama column at which the
    // last frame begins.
    for (int32_t k = 0; k + 1 < c.N; ++k) c.span += c.pos[k + 1] - c.pos[k];
    // The length is cut down to a multiple of 16: a span of 1000 with warpW 640 gives 1640, stored
    // as 1632, and the last 8 columns are dropped.
    c.total = (c.span + c.warpW) & ~static_cast<int64_t>(15);
    PanoramaEncoder& e = c.encoder;
    // Three components: the driver takes no other count.
    e.output = jpegStripEncoderBegin(c.panoH, static_cast<int32_t>(c.total), 3, kQuality, &e.cinfo,
                                     &e.err, &e.work);
    if (!e.output) {
        COMP_LOG("Can not allocate memory space for panorama jpeg encoding.\n");
        return false;
    }
    return true;
}

bool allocateImages(Composition& c) {
    if (!(compSrcImage = allocImage(c.srcBytes))) {
        COMP_LOG("Can not allocate memory space for source image data\n");
        return false;
    }
    if (!(compPrevImage = allocImage(c.warpBytes))) {
        COMP_LOG("Failed to allocate memory for previous source images.\n");
        return false;
    }
    if (!(compCurImage = allocImage(c.warpBytes))) {
        COMP_LOG("Failed to allocate memory for current source images.\n");
        return false;
    }
    if (!(c.buf.nextImages[0] = allocImage(c.srcBytes))) {
        COMP_LOG("Failed to allocate memory for previous source images.\n");
        return false;
    }
    c.buf.turnBuffers[0] = c.state->srcImageBuf;
    return true;
}

// Further loaders only where their buffers can be had: fewer decode ahead,
// the same bytes.
void allocateLoaders(Composition& c) {
    // Without a turn buffer in the state the further loaders get none either. The loader count
    // rises only once a loader has all it needs, so a failed allocation just leaves fewer of them.
    const bool turned = c.state->srcImageBuf != nullptr;
    for (int32_t k = 1; k < kLoaders && k < c.N; ++k) {
        if (!c.sync[k - 1].made || !(c.buf.nextImages[k] = allocImage(c.srcBytes))) break;
        if (turned && !(c.buf.turnBuffers[k] = allocImage(static_cast<size_t>(bexo::keyFrameTurnBytes(c.state))))) {
            freeImage(c.buf.nextImages[k]);
            break;
        }
        c.loaders = k + 1;
    }
}

void layOutOverlaps(Composition& c) {
    c.bands = rowBands(c.state->taskPool, c.warpH, c.bandStart, c.bandEnd);
    PanoStitchingState* state = c.state;
    for (int32_t k = 0; k + 1 < c.N; ++k) {
        const int32_t d = c.pos[k + 1] - c.pos[k];
        // The same overlap in the columns of both frames: with warpW 640 and a step of 200 it is
        // 200 to 640 in frame k and 0 to 440 in frame k + 1, 440 columns wide.
        state->overlapColBegin[k][k + 1] = d;
        state->overlapColEnd[k][k + 1] = c.warpW;
        state->overlapColBegin[k + 1][k] = 0;
        state->overlapColEnd[k + 1][k] = c.warpW - d;
        c.overlapWidth[k] = c.warpW - d;
        c.rowCount[k] = c.warpH;
        // The seam between frames k and k + 1 is stored in row k + 1, which is where measureSeam
        // looks for frame i = k + 1.
        c.seamOut[k] = c.buf.vecSeamData + static_cast<int64_t>(k + 1) * c.warpH;
    }
}

bool allocateRotatedStrip(Composition& c) {
    c.buf.rotatedStrip = static_cast<uint8_t*>(bexo::heapAlloc(c.warpBytes));
    if (!c.buf.rotatedStrip) {
        COMP_LOG("Can not allocate memory space for rotated strip\n");
        return false;
    }
    c.state->jpegWriterBusy = 0;
    return true;
}

void matchColors(Composition& c) {
    PanoStitchingState* state = c.state;
    COMP_LOG("global color matching \n");
    if (state->colorStatsReversed == 1) {
        // The panorama is the run of the first N key frames fed, in reverse:
        // their pairs, turned round, are the panorama's first N - 1 pairs.
        bexo::reverseOverlapColorStats(c.N, &state->overlapLogMeanFwd[0][0][0],
                                       &state->overlapLogMeanBwd[0][0][0]);
    }
    kamoGlobalColorMatching(c.N, &state->overlapLogMeanFwd[0][0][0], &state->overlapLogMeanBwd[0][0][0],
                            &state->colorGains[0][0]);
}

// Key frame i is decoded by loader i % loaders.
bool startLoading(Composition& c, int32_t i) {
    const int32_t k = i % c.loaders;
    // The task takes the buffer nextImages[k] holds at this moment, so in loadSource the swap has
    // to come before the next startLoading.
    c.prepare[k] = PanoPrepareTask{i, c.buf.nextImages[k], c.W, c.H, c.state, -1, c.buf.turnBuffers[k],
                                   &c.helpers.loaders[k]};
    return start(c.helpers.loaders[k], prepareNextImageThread, &c.prepare[k]);
}

// Key frame i into compSrcImage, and its loader on to the next frame it takes.
bool loadSource(Composition& c, int32_t i) {
    const int32_t k = i % c.loaders;
    // With two loaders, frames 0, 2, 4 come from loader 0 and 1, 3, 5 from loader 1. Taking the
    // frames in order therefore always waits on the right loader.
    waitFor(c.helpers.loaders[k]);
    if (c.prepare[k].result != 0) return false;
    // Both hold srcBytes: the decoded frame becomes the source, the old
    // source (warped already) the loader's buffer.
    uint8_t* t = compSrcImage;
    compSrcImage = c.buf.nextImages[k];
    c.buf.nextImages[k] = t;
    return i + c.loaders >= c.N || startLoading(c, i + c.loaders);
}

bool warpSource(Composition& c, int32_t i) {
    COMP_LOG("Image warping with TARSA implementaion\n");
    return kamoMultithreadImageWarping(c.state, i, c.warpW, c.warpH, c.W, c.H, compSrcImage, c.bands,
                                       c.bandStart, c.bandEnd, compCurImage, c.state->boundingBoxes,
                                       c.projectionKind) == 0;
}

// The seam column of every row, kept inside the overlap, and the colour
// differences previous minus current at it.
void measureSeam(Composition& c, int32_t i, int32_t off) {
    const int32_t warpW = c.warpW, warpH = c.warpH;
    const int32_t* s = c.buf.vecSeamData + static_cast<int64_t>(i) * warpH;
    int32_t* optSeam = c.buf.optSeam;
    int16_t* dY = c.buf.seamColorDiff;
    int16_t* dV = c.buf.seamColorDiff + warpH;
    int16_t* dU = c.buf.seamColorDiff + 2 * warpH;
    for (int32_t r = 0; r < warpH; ++r) {
        // The seam stays inside the overlap whatever the search gave.
        int32_t sr = s[r];
        if (sr < 0) sr = 0;
        if (sr > warpW - off - 1) sr = warpW - off - 1;
        // sr counts from the current frame's left edge; adding its offset gives the panorama
        // column that the blending receives.
        optSeam[r] = c.pos[i] + sr;
        const uint8_t* pr = compPrevImage + static_cast<int64_t>(r) * warpW;
        const uint8_t* cr = compCurImage + static_cast<int64_t>(r) * warpW;
        // Column sr of the current frame and column sr + off of the previous one are the same
        // panorama column, so the difference compares the same place in both.
        dY[r] = static_cast<int16_t>(pr[sr + off] - cr[sr]);
        if ((r & 1) == 0) {
            const int64_t ch = c.lumaBytes + static_cast<int64_t>(r / 2) * warpW;
            // Chroma is stored as V,U pairs starting at even bytes. With sr 7 and off 4, luma
            // columns 11 and 7 use the pairs at 10 and 6.
            const int32_t pc = (sr + off) & ~1, cc = sr & ~1;
            dV[r] = static_cast<int16_t>(compPrevImage[ch + pc] - compCurImage[ch + cc]);
            dU[r] = static_cast<int16_t>(compPrevImage[ch + pc + 1] - compCurImage[ch + cc + 1]);
        } else {
            // An odd row shares its chroma with the even row above; row 0 is even, so r - 1 has
            // been filled.
            dV[r] = dV[r - 1];
            dU[r] = dU[r - 1];
        }
    }
}

// The previous composite left of the seam over the current image.
void pastePrevious(Composition& c, int32_t i, int32_t off) {
    const int32_t warpW = c.warpW;
    for (int32_t r = 0; r < c.warpH; ++r) {
        const int32_t sr = c.buf.optSeam[r] - c.pos[i];
        // Copies sr + 1 bytes, so the seam column itself comes from the previous composite.
        std::memcpy(compCurImage + static_cast<int64_t>(r) * warpW,
                    compPrevImage + static_cast<int64_t>(r) * warpW + off, static_cast<size_t>(sr + 1));
        if ((r & 1) == 0) {
            const int64_t ch = c.lumaBytes + static_cast<int64_t>(r / 2) * warpW;
            // The count is rounded so that whole V,U pairs are copied and the seam column's pair
            // is included. With sr 4 it is 6 bytes both for off 6 (from byte 6) and for off 5
            // (from byte 4).
            int32_t bytes = (((off & 1) | 2) + sr) & ~1;
            const int32_t from = off & ~1;
            if (from + bytes > warpW) bytes = (warpW - from) & ~1;
            std::memcpy(compCurImage + ch, compPrevImage + ch + from, static_cast<size_t>(bytes));
        }
    }
}

void joinPrevious(Composition& c, int32_t i) {
    const int32_t off = c.pos[i] - c.pos[i - 1];
    COMP_LOG("Luma compensation %d \n", i);
    kamoMultithreadLumaCompensation(c.state->taskPool, c.warpW, c.warpH, compPrevImage, compCurImage, off,
                                    c.bands, c.bandStart, c.bandEnd);
    COMP_LOG("Seam finding %d \n", i);
    // Set again for each frame, because the two image pointers swap after every strip.
    c.images[i - 1] = compPrevImage;
    c.images[i] = compCurImage;
    kamoMultithreadSeamFinding(c.state->taskPool, i, c.images, c.overlapWidth, c.rowCount, c.seamOut,
                               c.state->panoImageOffsets, c.warpW);
    COMP_LOG("\nImage blending:\n");
    // The differences have to be taken before the blending, which works on the current image and
    // is driven by them.
    measureSeam(c, i, off);
    int16_t* d = c.buf.seamColorDiff;
    COMP_LOG("\nbefore kamoMultithreadImageBlendingV\n");
    kamoMultithreadImageBlendingV(c.state->taskPool, c.buf.optSeam, d, d + c.warpH, d + 2 * c.warpH,
                                  c.pos[i], compCurImage, c.warpH, c.warpW, c.bands, c.bandStart,
                                  c.bandEnd);
    COMP_LOG("\nafter kamoMultithreadImageBlendingV\n");
    // Comes last, since the seam search and the differences need the current frame's own pixels
    // left of the seam.
    pastePrevious(c, i, off);
}

// Turns the first `columns` columns of the current composite (an even
// count) and hands `lines` of them to the strip-writer thread.
bool writeStrip(Composition& c, int32_t columns, int32_t lines) {
    // The writer may still be reading the previous strip from rotatedStrip, so it must finish
    // before the buffer is filled again. Once the turn is done it no longer needs the composite,
    // and composing goes on while it encodes.
    waitFor(c.helpers.writer);
    uint8_t* turned = c.buf.rotatedStrip;
    if (kamoRotateNV21(compCurImage, columns, c.warpH, c.warpW, 0, turned, c.warpH, 90) != 0)
        return false;
    c.strip = PanoJpegStripTask{c.warpH, lines, static_cast<int32_t>(c.linesWritten), turned,
                                turned + static_cast<int64_t>(columns) * c.warpH, c.encoder.cinfo,
                                c.encoder.work, c.state};
    return start(c.helpers.writer, jpegStripWriterThread, &c.strip);
}

// The columns no later key frame reaches go to the encoder; the composite
// becomes the previous one.
bool writeFinishedStrip(Composition& c, int32_t i) {
    const int32_t d = c.pos[i + 1] - c.pos[i];
    // Turning needs an even column count, but only d rows are encoded: a step of 301 turns 302
    // columns and writes 301 lines. The odd column is written again as the first line of the next
    // strip.
    if (!writeStrip(c, (d + 1) & 0xFFFE, d)) return false;
    c.linesWritten += d;
    uint8_t* t = compPrevImage;
    compPrevImage = compCurImage;
    compCurImage = t;
    return true;
}

bool composeKeyFrame(Composition& c, int32_t i) {
    COMP_LOG("aImgNo = %d\n", i);
    if (!loadSource(c, i)) return false;
    if (!warpSource(c, i)) return false;
    if (i >= 1) joinPrevious(c, i);
    return i == c.N - 1 || writeFinishedStrip(c, i);
}

bool writeLastStrip(Composition& c, uint32_t* outSize) {
    // Takes off the columns lost to the rounding of total: with span 1000, warpW 640 and total
    // 1632 this is 640 - 8 = 632 lines, which after the 1000 already written fill the JPEG
    // exactly.
    int64_t lines = c.warpW - ((c.span + c.warpW) - c.total);
    if (lines > c.total - c.linesWritten) lines = c.total - c.linesWritten;
    if (!writeStrip(c, c.warpW, static_cast<int32_t>(lines))) return false;
    // The encoder may be finished only after the writer has added its last row.
    waitFor(c.helpers.writer);
    const int32_t length = c.encoder.finish();
    if (length <= 0) return false;
    *outSize = static_cast<uint32_t>(length);
    return true;
}

bool compose(Composition& c, uint32_t* outSize) {
    if (!allocateSeamBuffers(c) || !beginEncoder(c) || !allocateImages(c)) return false;
    // Needs vecSeamData from allocateSeamBuffers, as seamOut points into it.
    layOutOverlaps(c);
    if (!allocateRotatedStrip(c)) return false;
    allocateLoaders(c);
    // The loaders read the gains without a lock while correcting frames, so they have to be final
    // before the first startLoading.
    matchColors(c);
    for (int32_t i = 0; i < c.loaders; ++i)
        if (!startLoading(c, i)) return false;
    for (int32_t i = 0; i < c.N; ++i)
        if (!composeKeyFrame(c, i)) return false;
    return writeLastStrip(c, outSize);
}

}  // namespace

namespace bexo {

void compositionSetSequentialForTesting(bool sequential) {
    sequentialHelpers.store(sequential, std::memory_order_relaxed);
}

bool compositionLayoutValid(int32_t n, const int32_t* pos, int32_t warpW, int32_t warpH,
                            int32_t panoH) {
    if (n < 2 || n > kMaxKeyframes) return false;
    if (warpH < kMinSide || warpH > kMaxSide || panoH != warpH) return false;
    // Multiples of 16 are also even, which the half-height chroma plane and its two-byte pairs
    // depend on.
    if (warpW < kMinSide || warpW > kMaxSide || (warpW & 15) || (warpH & 15)) return false;
    if (pos[0] != 0) return false;
    int64_t span = 0;
    for (int32_t k = 0; k + 1 < n; ++k) {
        const int64_t d = static_cast<int64_t>(pos[k + 1]) - pos[k];
        // Neighbours share at least 5 columns: with warpW 640 a step may be 1 to 635. This keeps
        // the upper seam limit in measureSeam, warpW - off - 1, from going negative; at 635 it is
        // 4.
        if (d < 1 || d > warpW - 5) return false;
        span += d;
    }
    // The last panorama column, and so an upper bound for the seam columns in optSeam.
    if (span + warpW - 1 > kMaxSeamColumn) return false;
    // The rounded length is a multiple of 16, so the longest one that passes is 65488.
    return ((span + warpW) & ~static_cast<int64_t>(15)) <= kMaxJpegSide;
}

int32_t compositionLayoutPrefix(int32_t n, const int32_t* pos, int32_t warpW, int32_t warpH,
                                int32_t panoH) {
    // Validity only fails further along the strip, so the longest prefix
    // is the last valid count.
    if (n > kMaxKeyframes) n = kMaxKeyframes;
    for (int32_t m = n; m >= 2; --m)
        if (compositionLayoutValid(m, pos, warpW, warpH, panoH)) return m;
    // No run of two or more frames fits; a count of 1 also ends here, as the loop stops at 2.
    return 0;
}

}  // namespace bexo

uint8_t* kamoPanoramaStitchingCompose(PanoStitchingState* state, int32_t* imageCount, int32_t W,
                                      int32_t H, int32_t ch, int32_t warpW, int32_t warpH,
                                      int32_t panoH, uint32_t* outSize, int32_t projectionKind) {
    COMP_LOG("\n Start panorama stitching with TarSa implementation: \n");
    const int32_t N = *imageCount;
    if (N == 1) return oneImageResult(state, outSize);
    // The steps below index arrays of kMaxKeyframes entries and subtract offsets without further
    // checks, so the layout is tested before anything is allocated.
    if (!bexo::compositionLayoutValid(N, state->panoImageOffsets, warpW, warpH, panoH) || W < 2 ||
        H < 2 || state->cameras.size < N || ch != 3) {
        COMP_LOG("panorama layout out of range\n");
        return nullptr;
    }
    uint8_t* output = nullptr;
    {
        Composition c(state, N, W, H, warpW, warpH, panoH, projectionKind);
        if (!compose(c, outSize)) return nullptr;
        // Taken before the closing brace, where the Composition's destructor would otherwise free
        // the finished JPEG.
        output = c.encoder.release();
    }
    COMP_LOG("\nCompleted panorama stitching with TarSa implementation: \n");
    return output;
}
