/*
 * Turns arbitrary bytes into calls on the stitching and tracking objects and aborts the process
 * when an answer breaks a rule. Each target decodes a small header with Reader, opens a LiveCheck,
 * creates a context and its objects, sends requests, and deletes everything before the LiveCheck
 * ends. The JPEG, raw and tracking targets make synchronous calls, and the fuzz...Input builders
 * write the byte layouts these three read, so both sides must change together. The request target
 * mixes synchronous and asynchronous calls and keeps a RequestLog that predicts which result must
 * exist.
 */
#include "support/fuzz_targets.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <atomic>
#include <mutex>
#include <condition_variable>
#include <thread>

#include "BEXOPanorama.h"
#include "engine/registration_thread.h"
#include "platform/android_log.h"
#include "platform/test_hooks.h"
#include "support/nv21.h"
#include "support/panorama_run.h"

namespace {

// Cleared at the start of each target and set once a result was fetched or a tracking call
// answered 0. Only the thread running the target writes it, so it has no lock.
bool reachedEnd = false;

// Reads the input front to back; past its end every value is zero.
class Reader {
public:
    Reader(const uint8_t* d, size_t n) : data(d), size(n) {}
    uint8_t u8() { return pos < size ? data[pos++] : 0; }
    // Low byte first: 0x34 then 0x12 gives 0x1234. The separate statement fixes the order of the
    // two reads, which a single expression would leave open.
    uint16_t u16() {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (u8() << 8));
    }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    // Any bit pattern can come out, NaN and infinities included.
    float f32() {
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(u8()) << (8 * i);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    // Up to n bytes in place.
    const uint8_t* bytes(size_t n, size_t* got) {
        *got = std::min(n, size - pos);
        // pos never passes size, so the subtraction above cannot wrap. The pointer goes into the
        // caller's input, is not a copy, and with *got at 0 may be one past the end.
        const uint8_t* p = data + pos;
        pos += *got;
        return p;
    }
    const uint8_t* rest(size_t* got) { return bytes(size - pos, got); }

private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

// The low three bits choose the entry, so 9 gives 90. Besides the four quarter turns the table
// holds a negative angle, one that is no quarter turn, a full turn and the smallest int32.
int32_t rotationFrom(uint8_t sel) {
    static const int32_t table[8] = {0, 90, 180, 270, -90, 45, 360, INT32_MIN};
    return table[sel & 7];
}

// Gives -2 to 2: 0 becomes -2, 4 becomes 2, and 5 starts again at -2.
int32_t directionFrom(uint8_t sel) { return static_cast<int32_t>(sel % 5) - 2; }

// Repeats the source cyclically, starting at shift: with n = 3 and shift = 37 the first byte
// written is src[1]. An empty source leaves the buffer as it was and avoids a modulo by zero.
void fill(std::vector<uint8_t>* buf, const uint8_t* src, size_t n, size_t shift) {
    if (n == 0) return;
    for (size_t i = 0; i < buf->size(); ++i) (*buf)[i] = src[(i + shift) % n];
}

// Library memory and threads before the context exists; checked again after
// everything is deleted.
class LiveCheck {
public:
    // Declare it before the context is made and delete the context before it goes out of scope.
    // Allocations are compared with this baseline, while threads must be back to zero outright.
    LiveCheck() : allocations(bexo::liveAllocations()) {}
    ~LiveCheck() {
        const int64_t a = bexo::liveAllocations();
        const int64_t t = bexo::liveThreads();
        if (a != allocations || t != 0) {
            std::fprintf(stderr, "library resources left: %lld allocations, %lld threads\n",
                         static_cast<long long>(a - allocations), static_cast<long long>(t));
            std::abort();
        }
    }

private:
    int64_t allocations;
};

// Walks the whole fetch protocol: ask for the size, offer a buffer one byte too small, fetch with
// the exact size, then ask again. A missing result is no error here, since the input may well have
// been refused.
void fetchResult(BEXO::PanoramaStitching* st) {
    BEXO::uint32 size = 0;
    if (st->GetPanoramaResult(nullptr, &size) != 0) return;
    // A result that was announced must have a size, and at most 64 MiB, before a buffer of that
    // size is made.
    if (size == 0 || size > (64u << 20)) std::abort();
    std::vector<uint8_t> out(size);
    BEXO::uint32 cap = size - 1;
    // Too small a buffer is refused and keeps the result.
    if (st->GetPanoramaResult(out.data(), &cap) == 0 && size > 1) std::abort();
    cap = size;
    if (st->GetPanoramaResult(out.data(), &cap) != 0) std::abort();
    if (out[0] != 0xFF || out[1] != 0xD8) std::abort();
    reachedEnd = true;
    // A successful fetch uses the result up, so the next query must find none.
    if (st->GetPanoramaResult(nullptr, &size) != static_cast<int>(BEXO::BEXO_STATUS_NO_RESULT))
        std::abort();
}

// The size comes from sel % 6 and the projection from bit 3: sel 9 gives 10240 x 10240 with
// projectionKind 1. Selector 0 gives 320 x 240 with projectionKind 0, which fuzzStitchRaw relies
// on.
BEXO::StitchingConfiguration stitchingConfig(uint8_t sel) {
    static const uint32_t sizes[6][2] = {{320, 240}, {1920, 1080}, {1, 1},
                                         {10240, 10240}, {0, 0}, {10241, 5}};
    BEXO::StitchingConfiguration c{};
    c.sDim.width = sizes[sel % 6][0];
    c.sDim.height = sizes[sel % 6][1];
    c.projectionKind = (sel >> 3) & 1;
    return c;
}

}  // namespace

bool fuzzLastRunReachedTheEnd() { return reachedEnd; }

// Sends log lines to a sink that drops them and sets the registration thread's exit delay to 0. No
// context is needed for either.
void fuzzSetUp() {
    bexo::logSetSink([](int, const char*, const char*, void*) {}, nullptr);
    bexo::regThreadSetExitDelayForTesting(0);
}

// Input layout: file count, rotation, direction and configuration, one byte each, then for each
// file X, Y and a length of two bytes each, followed by that many JPEG bytes.
int fuzzStitchJpeg(const uint8_t* data, size_t size) {
    Reader in(data, size);
    reachedEnd = false;
    const int files = 1 + in.u8() % 3;
    const int32_t rotation = rotationFrom(in.u8());
    const uint8_t dirSel = in.u8();
    const BEXO::StitchingConfiguration config = stitchingConfig(in.u8());
    LiveCheck live;
    BEXO::Context* ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
    BEXO::PanoramaStitching* st = BEXO::PanoramaStitching::newInstance(ctx, config, nullptr, nullptr);
    if (st) {
        // One pair of records serves every file: kf points at jpeg, whose fields are rewritten
        // between the synchronous calls.
        BEXO::KeyFrameJPEG jpeg{};
        BEXO::KeyFrame kf{};
        kf.type = 1;
        kf.rotation = rotation;
        kf.u.pKeyFrameJPEG = &jpeg;
        for (int i = 0; i < files; ++i) {
            BEXO::StitchingInput req{};
            req.X = in.i16();
            req.Y = in.i16();
            size_t got = 0;
            // The stated length is cut to what is left, so a short input gives a truncated or
            // empty file. The library gets a pointer straight into the fuzz input.
            jpeg.pData = in.bytes(in.u16(), &got);
            jpeg.size = static_cast<BEXO::uint32>(got);
            req.pImage = &kf;
            // Bit 3 gives only the first frame -1: dirSel 8 sends -1 first, then 8 % 5 - 2 = 1 for
            // the others.
            req.direction = i == 0 && (dirSel & 8) ? -1 : directionFrom(dirSel);
            st->Run_Sync(req);
        }
        BEXO::StitchingInput end{};
        end.flags = 2;
        end.direction = directionFrom(dirSel);
        // Frames may carry -2 or 2, the end request may not: dirSel 0 gives the frames -2 and the
        // end 0.
        if (end.direction < -1 || end.direction > 1) end.direction = 0;
        st->Run_Sync(end);
        fetchResult(st);
    }
    // Reached with a null st too, when creation was refused. The object goes before its context,
    // and both go before live is destroyed.
    BEXO::PanoramaStitching::deleteInstance(st);
    BEXO::Context::deleteInstance(ctx);
    return 0;
}

// The header takes 13 bytes: width and height, two bytes each, eight single-byte selectors, then a
// two-byte step. Everything after it is pixel data.
int fuzzStitchRaw(const uint8_t* data, size_t size) {
    Reader in(data, size);
    reachedEnd = false;
    // At most 320 x 240 pixels, but one side may reach past 2000.
    int64_t w = in.u16() % 2100;
    int64_t h = in.u16() % 2100;
    // Cuts the height so that the area fits: 2000 x 1000 has 76800 / 2000 + 1 = 39 as modulus, and
    // 1000 % 39 = 25 rows remain. The + 1 keeps the modulus above zero.
    if (w * h > 320 * 240) h %= 320 * 240 / std::max<int64_t>(w, 1) + 1;
    const uint8_t strideSel = in.u8();
    const uint8_t strideUVSel = in.u8();
    const int64_t padding = in.u8();
    const uint8_t colorFormat = in.u8();
    const int32_t rotation = rotationFrom(in.u8());
    const uint8_t dirSel = in.u8();
    const int frames = 1 + in.u8() % 3;
    const int16_t step = in.i16();
    size_t pixelBytes = 0;
    const uint8_t* pixels = in.rest(&pixelBytes);

    // Selector 0 leaves the stride unset; 1 to 255 give w - 7 to w + 247, so 1 to 7 describe rows
    // narrower than the image. For a tiny width the clamp can lead back to 0, which again means
    // unset.
    const int64_t strideY = strideSel == 0 ? 0 : std::max<int64_t>(0, w + strideSel - 8);
    const int64_t strideUV = strideUVSel == 0 ? 0 : std::max<int64_t>(0, w + strideUVSel - 8);
    // The layout the application describes: what the default strides give
    // when none is set.
    const int64_t layoutY = strideY ? strideY : w;
    // A chroma stride left at 0 follows the luma rows.
    const int64_t layoutUV = strideUV ? strideUV : layoutY;
    // For 320 x 240 with no strides or padding this is 76800 + 38400 = 115200 bytes. The buffer
    // has just the described size, so reads beyond the layout leave it.
    const int64_t bytes = layoutY * h + padding + layoutUV * (h / 2);
    // At least one byte, so that buf.data() is a real pointer even when the image has no area.
    std::vector<uint8_t> buf(static_cast<size_t>(std::max<int64_t>(bytes, 1)));

    LiveCheck live;
    BEXO::Context* ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
    BEXO::PanoramaStitching* st =
        BEXO::PanoramaStitching::newInstance(ctx, stitchingConfig(0), nullptr, nullptr);
    if (st) {
        for (int i = 0; i < frames; ++i) {
            // Starts each frame 37 bytes further into the pixel data, so that frames can differ.
            // Rewriting the shared buffer relies on Run_Sync having finished with the previous
            // frame.
            fill(&buf, pixels, pixelBytes, static_cast<size_t>(i) * 37);
            BEXO::Image img{};
            img.pPtr = buf.data();
            img.sDim.width = static_cast<BEXO::uint32>(w);
            img.sDim.height = static_cast<BEXO::uint32>(h);
            // Passes the strides as chosen, 0 included, not the layout values: the library has to
            // work out its own defaults.
            img.sDim.planeStride[0] = static_cast<BEXO::uint32>(strideY);
            img.sDim.planeStride[1] = static_cast<BEXO::uint32>(strideUV);
            img.sDim.chromaPadding = static_cast<BEXO::uint32>(padding);
            img.colorFormat = colorFormat;
            BEXO::KeyFrame kf{};
            kf.type = 0;
            kf.rotation = rotation;
            kf.u.pKeyFrameRaw = &img;
            BEXO::StitchingInput req{};
            req.pImage = &kf;
            req.X = static_cast<int32_t>(step) * i;
            req.direction = i == 0 && (dirSel & 8) ? -1 : directionFrom(dirSel);
            st->Run_Sync(req);
        }
        BEXO::StitchingInput end{};
        end.flags = 2;
        st->Run_Sync(end);
        fetchResult(st);
    }
    BEXO::PanoramaStitching::deleteInstance(st);
    BEXO::Context::deleteInstance(ctx);
    return 0;
}

// The header takes 11 bytes: width, height, stride, colour format, field of view and frame count.
// Five bytes per frame follow, and the rest is pixel data.
int fuzzTracking(const uint8_t* data, size_t size) {
    Reader in(data, size);
    reachedEnd = false;
    BEXO::TrackingConfiguration config{};
    config.sDim.width = 1 + in.u16() % 400;
    config.sDim.height = 1 + in.u16() % 400;
    const uint8_t strideSel = in.u8();
    // The sum is unsigned: width 1 with strideSel 1 wraps to a huge value, which the buffer sizing
    // below handles together with the other strides past 10240.
    if (strideSel) config.sDim.planeStride[0] = config.sDim.width + strideSel - 8;
    config.colorFormat = in.u8();
    config.cameraFOV = in.f32();
    // At most 40 frame records are read. With a count byte of 50, the bytes of the last ten
    // records become pixel data.
    const int frames = std::min(40, static_cast<int>(in.u8()));
    struct Frame {
        uint8_t rot, flags, sizeSel;
        uint16_t shift;
    };
    // All records are read before any call, because the pixel data starts only after the last of
    // them.
    std::vector<Frame> list;
    for (int i = 0; i < frames; ++i) {
        Frame f;
        f.rot = in.u8();
        f.flags = in.u8();
        f.sizeSel = in.u8();
        f.shift = in.u16();
        list.push_back(f);
    }
    size_t pixelBytes = 0;
    const uint8_t* pixels = in.rest(&pixelBytes);
    const int64_t cw = config.sDim.width, chh = config.sDim.height;
    // A stride past 10240 is refused at creation, so no frame is read with it.
    const int64_t given = config.sDim.planeStride[0];
    const int64_t stride = given <= 10240 ? std::max<int64_t>(given, cw) : cw;
    // The extra 1 covers frames sent one pixel wider than configured, and the larger side covers
    // swapped dimensions. For 160 x 120 without a stride, side is 161 and the buffer gets 321 *
    // 161 * 3 / 2 + 64 = 77585 bytes, where a plain frame takes 28800.
    const int64_t side = std::max(cw, chh) + 1;
    // Room for any frame that passes the size check, whatever its rotation.
    std::vector<uint8_t> buf(static_cast<size_t>((stride + side) * side * 3 / 2 + 64));

    LiveCheck live;
    BEXO::Context* ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
    BEXO::PanoramaTracking* tr = BEXO::PanoramaTracking::newInstance(ctx, config, nullptr, nullptr);
    if (tr) {
        for (const Frame& f : list) {
            fill(&buf, pixels, pixelBytes, f.shift);
            BEXO::Image img{};
            img.pPtr = buf.data();
            img.colorFormat = config.colorFormat;
            img.sDim = config.sDim;
            // 0 sends the frame as configured, 1 swaps the sides but keeps the configured stride,
            // 2 is one pixel too wide, and 4 has no pixel pointer. 3 falls to the default here and
            // sends a null image in the call below.
            switch (f.sizeSel % 5) {
                case 1:
                    img.sDim.width = config.sDim.height;
                    img.sDim.height = config.sDim.width;
                    break;
                case 2: img.sDim.width += 1; break;
                case 4: img.pPtr = nullptr; break;
                default: break;
            }
            BEXO::TrackingInput ti{};
            ti.rotation = rotationFrom(f.rot);
            ti.flags = f.flags;
            BEXO::TrackingOutput out{};
            if (tr->Run_Sync(f.sizeSel % 5 == 3 ? nullptr : &img, ti, &out) == 0) reachedEnd = true;
            // Checked after refused calls as well: out starts zeroed, so a refusal must not leave
            // a wild direction in it.
            if (out.direction < -1 || out.direction > 1) std::abort();
        }
    }
    BEXO::PanoramaTracking::deleteInstance(tr);
    BEXO::Context::deleteInstance(ctx);
    return 0;
}

namespace {

// resize + memcpy rather than insert: GCC 12 reports a false out-of-bounds
// copy for insert after a braced initialiser.
void appendBytes(std::vector<uint8_t>& v, const uint8_t* bytes, size_t n) {
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (n == 0) return;
    const size_t at = v.size();
    v.resize(at + n);
    std::memcpy(v.data() + at, bytes, n);
}

}  // namespace

// Writes what fuzzStitchJpeg reads. One to three frames come back as given, and each JPEG must fit
// the 16-bit length, so at most 65535 bytes.
std::vector<uint8_t> fuzzJpegInput(const std::vector<FuzzJpegFrame>& frames, uint8_t rotationSel,
                                   uint8_t directionSel, uint8_t configSel) {
    std::vector<uint8_t> v;
    // The reader adds 1 after taking the byte modulo 3, so the count is stored less one. An empty
    // list stores 0 and is read as one file without data.
    v.push_back(static_cast<uint8_t>(frames.empty() ? 0 : frames.size() - 1));
    v.push_back(rotationSel);
    v.push_back(directionSel);
    v.push_back(configSel);
    auto put16 = [&](uint16_t x) {
        v.push_back(static_cast<uint8_t>(x));
        v.push_back(static_cast<uint8_t>(x >> 8));
    };
    for (const FuzzJpegFrame& f : frames) {
        put16(static_cast<uint16_t>(f.X));
        put16(static_cast<uint16_t>(f.Y));
        put16(static_cast<uint16_t>(f.jpeg.size()));
        v.insert(v.end(), f.jpeg.begin(), f.jpeg.end());
    }
    return v;
}

// Writes the header of fuzzStitchRaw in reading order. Width and height survive up to 2099, before
// the area limit, and frames from 1 to 3.
std::vector<uint8_t> fuzzRawInput(const FuzzRawInput& in) {
    std::vector<uint8_t> v = {static_cast<uint8_t>(in.width), static_cast<uint8_t>(in.width >> 8),
                              static_cast<uint8_t>(in.height), static_cast<uint8_t>(in.height >> 8),
                              in.strideSel, in.strideUVSel, in.padding, in.colorFormat,
                              in.rotationSel, in.directionSel,
                              static_cast<uint8_t>(in.frames - 1),
                              static_cast<uint8_t>(in.step), static_cast<uint8_t>(in.step >> 8)};
    appendBytes(v, in.pixels.data(), in.pixels.size());
    return v;
}

// Writes what fuzzTracking reads. Sizes are stored less one because the reader adds it back: 160
// is stored as 159 and read as 1 + 159 % 400 = 160. Sides from 1 to 400 survive.
std::vector<uint8_t> fuzzTrackingInput(const FuzzTrackingInput& in) {
    std::vector<uint8_t> v = {static_cast<uint8_t>(in.width - 1),
                              static_cast<uint8_t>((in.width - 1) >> 8),
                              static_cast<uint8_t>(in.height - 1),
                              static_cast<uint8_t>((in.height - 1) >> 8), in.strideSel,
                              in.colorFormat};
    uint8_t fov[4];
    // Copies the float in host byte order, while f32 reads the low byte first, so the value
    // survives on little-endian machines.
    std::memcpy(fov, &in.fov, 4);
    appendBytes(v, fov, 4);
    v.push_back(static_cast<uint8_t>(in.frames.size()));
    for (const FuzzTrackingInput::Frame& f : in.frames) {
        v.push_back(f.rotationSel);
        v.push_back(f.flags);
        v.push_back(f.sizeSel);
        v.push_back(static_cast<uint8_t>(f.shift));
        v.push_back(static_cast<uint8_t>(f.shift >> 8));
    }
    v.insert(v.end(), in.pixels.begin(), in.pixels.end());
    return v;
}

// Returns full paths, sorted because readdir promises no order. Names starting with a dot are
// skipped, and a folder that cannot be opened gives an empty list.
std::vector<std::string> fuzzListFiles(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        out.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> fuzzReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

namespace {

// The answers of one object's requests, in request order; asynchronous
// ones are filled in by the callback on the worker thread.
struct RequestLog {
    enum Kind { GoodFrame, BadFrame, Reset, End, EndWithGood, EndWithBad, RawFrame };
    // An entry's position in the list is also the request pointer given to Run_Async, so entries
    // must keep their positions while answers are pending.
    struct Entry {
        Kind kind;
        int frame;  // key frame index (good ones)
        bool answered;
        int status;
    };
    // Guards entries, which the callback writes from the worker thread. The counters from walked
    // to resultFrame are touched only by the thread running the target.
    std::mutex m;
    std::condition_variable cv;
    std::vector<Entry> entries;
    size_t walked = 0;  // entries already judged
    int storedInPanorama = 0;
    int lastStored = -1;  // frame index of the one stored key frame
    bool resultExpected = false;
    int resultFrames = 0;
    int resultFrame = -1;  // -1: a raw key frame, whose stored file is the library's own

    // The tracking object, when one lives: each object's callback calls the
    // other object, so the two callbacks cross. Each pointer is cleared under
    // its lock before its object is deleted.
    std::mutex trackingMutex;  // taken by the stitching callback only
    BEXO::PanoramaTracking* tracking = nullptr;
    std::mutex stitchingMutex;  // taken by the tracking callback only
    BEXO::PanoramaStitching* stitching = nullptr;
};

// The answers a call from inside the other object's callback may get: done, failed or queue full.
// Anything else aborts.
bool crossAnswer(int s) {
    return s == 0 || s == static_cast<int>(BEXO::BEXO_STATUS_GENERAL_FAILURE) ||
           s == static_cast<int>(BEXO::BEXO_STATUS_QUEUE_FULL);
}

// From the stitching callback: a tracking reset, which the panorama does
// not see.
void crossIntoTracking(RequestLog* log) {
    // Held through the whole call: whoever deletes the tracking object must first take this lock
    // to clear the pointer, so the object cannot go away in the middle of the request.
    std::lock_guard<std::mutex> l(log->trackingMutex);
    if (!log->tracking) return;
    BEXO::TrackingInput reset{};
    reset.flags = 1;
    BEXO::TrackingOutput out{};
    if (!crossAnswer(log->tracking->Run_Sync(nullptr, reset, &out))) std::abort();
}

// From the tracking callback: a stitching request that both low flag bits
// make a refusal changing nothing.
int trackingCallback(int, BEXO::TrackingOutput, void* user, void*) {
    RequestLog* log = static_cast<RequestLog*>(user);
    std::lock_guard<std::mutex> l(log->stitchingMutex);
    if (!log->stitching) return 0;
    BEXO::StitchingInput neither{};
    // Bit 0 is the reset and bit 1 the end; asking for both at once must leave the panorama
    // unchanged, or the log's predictions would no longer hold.
    neither.flags = 3;
    const int s = log->stitching->Run_Sync(neither);
    if (s != static_cast<int>(BEXO::BEXO_STATUS_NOT_SUPPORTED) && !crossAnswer(s)) std::abort();
    return 0;
}

// Does not publish the new object. The caller stores it in log->tracking under trackingMutex, and
// until then no stitching callback can reach it.
BEXO::PanoramaTracking* newTracking(BEXO::Context* ctx, RequestLog* log) {
    BEXO::TrackingConfiguration config{};
    config.sDim.width = 160;
    config.sDim.height = 120;
    config.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
    config.cameraFOV = 60.0f;
    return BEXO::PanoramaTracking::newInstance(ctx, config, trackingCallback, log);
}

// Deletes the object on another thread while this one makes a new one: the
// new one comes only once the old one's release has ended.
template <typename Obj, typename Make>
Obj* replaceOverlapping(Obj* old, std::mutex& m, Obj*& shared, Make make) {
    {
        // Taking the lock waits out a callback that is using the old object, and later callbacks
        // see null. It is released before the deletion because the other object's callback takes
        // it too.
        std::lock_guard<std::mutex> l(m);
        shared = nullptr;
    }
    std::thread deleter([old] {
        if (Obj::deleteInstance(old) != 0) std::abort();
    });
    Obj* made = nullptr;
    // Creation may give null while the old object is still being released, so it is tried again up
    // to 100000 times.
    for (int i = 0; i < 100000 && !made; ++i) {
        made = make();
        if (!made) std::this_thread::yield();
    }
    // Joined before anything can return: destroying a thread that is still joinable ends the
    // process. After the join the old object is gone, so a last attempt that gives null is a real
    // failure.
    deleter.join();
    if (!made) made = make();
    if (!made) std::abort();
    std::lock_guard<std::mutex> l(m);
    shared = made;
    return made;
}

int requestsCallback(int status, BEXO::StitchingOutput, void* user, void* request) {
    RequestLog* log = static_cast<RequestLog*>(user);
    {
        std::lock_guard<std::mutex> l(log->m);
        // The request pointer carries an index, not an address. An index out of range or an entry
        // already answered means a stray or repeated callback.
        const size_t i = reinterpret_cast<uintptr_t>(request);
        if (i >= log->entries.size() || log->entries[i].answered) std::abort();  // answered twice
        log->entries[i].answered = true;
        log->entries[i].status = status;
        log->cv.notify_all();
    }
    // Runs after log->m is released, so that settle and new requests are not held up by the
    // tracking call. settle may therefore return while this call is still going on, and
    // trackingMutex alone keeps the tracking object alive for it.
    crossIntoTracking(log);
    return 0;
}

// Waits for every accepted request, then judges the answers in order.
void settle(RequestLog* log) {
    std::unique_lock<std::mutex> l(log->m);
    log->cv.wait(l, [&] {
        for (const auto& e : log->entries)
            if (!e.answered) return false;
        return true;
    });
    // Replays the answers in request order, each entry once. Good frame, good frame, end, all
    // answered 0, leave resultExpected true, resultFrames 2 and storedInPanorama 0.
    for (; log->walked < log->entries.size(); ++log->walked) {
        const RequestLog::Entry& e = log->entries[log->walked];
        if (!isPublicStatus(e.status)) std::abort();
        const bool badFrame = e.kind == RequestLog::BadFrame || e.kind == RequestLog::EndWithBad;
        if (badFrame && e.status == 0) std::abort();  // a bad key frame taken
        if (e.kind == RequestLog::Reset) {
            log->storedInPanorama = 0;
            log->resultExpected = false;
        }
        // Comes before the end step, so that an end carrying a good frame counts its own frame:
        // alone and answered 0, it predicts a result of one frame.
        if ((e.kind == RequestLog::GoodFrame || e.kind == RequestLog::EndWithGood ||
             e.kind == RequestLog::RawFrame) &&
            e.status == 0) {
            ++log->storedInPanorama;
            log->lastStored = e.kind == RequestLog::RawFrame ? -1 : e.frame;
        }
        if (e.kind == RequestLog::End || e.kind == RequestLog::EndWithGood ||
            e.kind == RequestLog::EndWithBad) {
            // An end with nothing new while the last end's result is there
            // answers as that end did.
            if (log->storedInPanorama == 0 && log->resultExpected) continue;
            // An end answered 0 has a result holding every key frame answered 0.
            const bool clean = e.status == 0 && log->storedInPanorama > 0;
            // An end cannot succeed with nothing stored; the case of an older result still waiting
            // was skipped just above.
            if (e.status == 0 && log->storedInPanorama == 0) std::abort();
            log->resultExpected = clean;
            log->resultFrames = log->storedInPanorama;
            log->resultFrame = log->lastStored;
            // Cleared after a failed end as well: the next panorama starts empty either way.
            log->storedInPanorama = 0;
        }
    }
}

// Four frames, one for each value of arg % 4. fuzzRequests builds them before its LiveCheck takes
// the baseline.
const KeyFrameSet& requestFrames() {
    static const KeyFrameSet set = renderKeyFrames(4, 160, 120, 0.25);
    return set;
}

// A bad key frame made from a good one: damaged data with a stray marker,
// cut inside its image data, not a JPEG, or a raw frame declared NV12.
std::vector<uint8_t> badJpeg(const std::vector<uint8_t>& good, uint8_t sel) {
    std::vector<uint8_t> b = good;
    switch (sel % 3) {
        case 0:
            // For a 3000-byte file, bytes 1000 to 1099 are overwritten, then the first two of them
            // become the marker.
            for (size_t i = b.size() / 3; i < b.size() / 3 + 100 && i < b.size(); ++i)
                b[i] = static_cast<uint8_t>(i * 37 + 11);
            b[b.size() / 3] = 0xFF;
            b[b.size() / 3 + 1] = 0xE5;
            break;
        // Keeps the first two thirds: 2000 bytes of 3000.
        case 1: b.resize(b.size() * 2 / 3); break;
        default: std::fill(b.begin(), b.end(), static_cast<uint8_t>(0x5A)); break;
    }
    return b;
}

// Call settle first: this reads the log's predictions without a lock, and they are complete only
// when every answer has been judged.
void checkFetch(BEXO::PanoramaStitching* st, RequestLog* log) {
    const KeyFrameSet& set = requestFrames();
    BEXO::uint32 size = 0;
    const int s = st->GetPanoramaResult(nullptr, &size);
    if (!isPublicStatus(s)) std::abort();
    if (s != 0) {
        if (log->resultExpected) std::abort();  // an end answered 0 and no result
        return;
    }
    std::vector<uint8_t> out(size);
    if (st->GetPanoramaResult(out.data(), &size) != 0 || !looksLikeJpeg(out)) std::abort();
    if (log->resultExpected) {
        // A panorama of one JPEG key frame must come back as that very file, byte for byte; one of
        // several frames must equal none of the source files. After a raw frame resultFrame is -1
        // and the identity check is skipped.
        const bool oneFile =
            std::find(set.jpegs.begin(), set.jpegs.end(), out) != set.jpegs.end();
        if (log->resultFrames == 1 && log->resultFrame >= 0 &&
            out != set.jpegs[size_t(log->resultFrame)])
            std::abort();
        if (log->resultFrames > 1 && oneFile) std::abort();
    }
    // The fetch used the result up, so the next fetch must not be required to find one.
    log->resultExpected = false;
    reachedEnd = true;
}

}  // namespace

int fuzzRequests(const uint8_t* data, size_t size) {
    Reader in(data, size);
    reachedEnd = false;
    const KeyFrameSet& set = requestFrames();
    LiveCheck live;
    BEXO::Context* ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
    BEXO::StitchingConfiguration config{};
    config.sDim.width = 160;
    config.sDim.height = 120;
    config.projectionKind = 1;
    // On the heap and deleted after both objects, since their callbacks hold this pointer until
    // deletion has ended.
    RequestLog* log = new RequestLog;
    BEXO::PanoramaStitching* st =
        BEXO::PanoramaStitching::newInstance(ctx, config, requestsCallback, log);
    if (!st) std::abort();
    log->stitching = st;
    BEXO::PanoramaTracking* tr = nullptr;
    // The bytes of asynchronous requests stay valid until their answer; the
    // records that describe them go as soon as the request is queued.
    std::vector<std::vector<uint8_t>*> keep;
    for (int op = 0; op < 24; ++op) {
        const uint8_t code = in.u8();
        // Zero on the first operation still runs, so an empty input sends one good key frame.
        // Later a zero ends the run, while 12 also selects case 0 and goes on.
        if (code == 0 && op > 0) break;  // past the input's end
        // Bits are shared between uses: the low two choose the frame and the raw stride, 0x08 adds
        // a flag to an end, 0x10 picks a raw bad frame or an unset chroma stride, 0x20 picks a bad
        // frame for the end, 0x40 sets the direction to -1 and 0x80 makes the call asynchronous.
        const uint8_t arg = in.u8();
        const int frame = arg % 4;
        BEXO::StitchingInput req{};
        // Moves the frame by -32 to 31 from its true position, the signed byte being divided by 4.
        req.X = set.X[size_t(frame)] + static_cast<int8_t>(in.u8()) / 4;
        req.direction = (arg & 0x40) ? -1 : 0;
        const bool async = (arg & 0x80) != 0;
        RequestLog::Kind kind = RequestLog::GoodFrame;
        switch (code % 12) {
            case 0:
            case 1: kind = RequestLog::GoodFrame; break;
            case 2: kind = RequestLog::BadFrame; break;
            case 3: kind = RequestLog::End; break;
            case 4: kind = RequestLog::Reset; break;
            case 5:
                // Queued requests must be answered before the fetch, or the prediction would miss
                // them. The continue goes on to the next operation without building a request.
                settle(log);
                checkFetch(st, log);
                continue;
            case 6:
            case 9: {
                // Deleting answers every queued request first; with 9 the new
                // object is asked for while the old one is being deleted.
                auto make = [&] {
                    return BEXO::PanoramaStitching::newInstance(ctx, config, requestsCallback, log);
                };
                if (code % 12 == 9) {
                    st = replaceOverlapping(st, log->stitchingMutex, log->stitching, make);
                } else {
                    {
                        // The same order as in replaceOverlapping: clear the shared pointer under
                        // its lock, release the lock, then delete.
                        std::lock_guard<std::mutex> l(log->stitchingMutex);
                        log->stitching = nullptr;
                    }
                    if (BEXO::PanoramaStitching::deleteInstance(st) != 0) std::abort();
                    st = make();
                    if (!st) std::abort();
                    std::lock_guard<std::mutex> l(log->stitchingMutex);
                    log->stitching = st;
                }
                settle(log);
                // Possible only after the deletion and settle: no pending answer holds an index
                // any more, so numbering can start again at 0 for the new object, which has no
                // frames and no result.
                log->entries.clear();
                log->walked = 0;
                log->storedInPanorama = 0;
                log->resultExpected = false;
                continue;
            }
            case 8: {
                // A tracking request whose callback calls the stitching object,
                // while stitching callbacks call the tracking object.
                if (!tr) {
                    // Made at the first use, so inputs without this operation run with stitching
                    // alone.
                    tr = newTracking(ctx, log);
                    if (!tr) std::abort();
                    std::lock_guard<std::mutex> l(log->trackingMutex);
                    log->tracking = tr;
                }
                BEXO::TrackingInput reset{};
                reset.flags = 1;
                const int s = async ? tr->Run_Async(nullptr, reset, nullptr)
                                    : tr->Run_Sync(nullptr, reset, nullptr);
                // A plain reset is either accepted or turned away by a full queue.
                if (s != 0 && s != static_cast<int>(BEXO::BEXO_STATUS_QUEUE_FULL)) std::abort();
                continue;
            }
            case 10:
                if (tr)
                    tr = replaceOverlapping(tr, log->trackingMutex, log->tracking,
                                            [&] { return newTracking(ctx, log); });
                continue;
            case 11: kind = RequestLog::RawFrame; break;
            default: kind = (arg & 0x20) ? RequestLog::EndWithBad : RequestLog::EndWithGood; break;
        }
        BEXO::KeyFrame* kf = new BEXO::KeyFrame{};
        BEXO::KeyFrameJPEG* j = nullptr;
        BEXO::Image* img = nullptr;
        if (kind == RequestLog::RawFrame) {
            // Rows further apart than the width, the chroma stride left at 0
            // or given, the buffer ending with the last chroma row's width.
            const int stride = 160 + 8 * (arg & 3);
            const Nv21Image pic = makeNaturalNv21(160, 120, uint32_t(frame + 1), stride, stride);
            // 60 chroma rows, the last without its gap: with stride 168 they take 168 * 59 + 160 =
            // 10072 bytes instead of 10080. Reading a full last stride would run past the vector.
            const size_t bytes = pic.chromaOffset() + size_t(stride) * 59 + 160;
            std::vector<uint8_t>* pixels =
                new std::vector<uint8_t>(pic.data.begin(), pic.data.begin() + long(bytes));
            keep.push_back(pixels);
            img = new BEXO::Image{};
            img->pPtr = pixels->data();
            img->sDim.width = 160;
            img->sDim.height = 120;
            img->sDim.planeStride[0] = uint32_t(stride);
            img->sDim.planeStride[1] = (arg & 0x10) ? 0u : uint32_t(stride);
            img->colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
            kf->type = 0;
            kf->u.pKeyFrameRaw = img;
            req.pImage = kf;
        }
        if (kind == RequestLog::GoodFrame || kind == RequestLog::BadFrame ||
            kind == RequestLog::EndWithGood || kind == RequestLog::EndWithBad) {
            const bool bad = kind == RequestLog::BadFrame || kind == RequestLog::EndWithBad;
            if (bad && (arg & 0x10)) {
                // Raw, declared NV12.
                img = new BEXO::Image{};
                std::vector<uint8_t>* pixels = new std::vector<uint8_t>(160 * 120 * 3 / 2, 128);
                keep.push_back(pixels);
                img->pPtr = pixels->data();
                img->sDim.width = 160;
                img->sDim.height = 120;
                img->colorFormat = 2;
                kf->type = 0;
                kf->u.pKeyFrameRaw = img;
            } else {
                // Each request gets a copy of its own, so that the bytes of several queued
                // requests stay independent.
                std::vector<uint8_t>* bytes = new std::vector<uint8_t>(
                    bad ? badJpeg(set.jpegs[size_t(frame)], arg >> 2) : set.jpegs[size_t(frame)]);
                keep.push_back(bytes);
                j = new BEXO::KeyFrameJPEG{bytes->data(), static_cast<BEXO::uint32>(bytes->size())};
                kf->type = 1;
                kf->u.pKeyFrameJPEG = j;
            }
            req.pImage = kf;
        }
        // An end may carry another bit beside its own.
        req.flags = kind == RequestLog::Reset ? 1u
                    : (kind == RequestLog::GoodFrame || kind == RequestLog::BadFrame ||
                       kind == RequestLog::RawFrame)
                        ? 0u
                        : ((arg & 0x08) ? 6u : 2u);
        size_t index;
        {
            // The entry is added before the call because the callback can run before Run_Async
            // returns, and it aborts on an index it does not find.
            std::lock_guard<std::mutex> l(log->m);
            index = log->entries.size();
            log->entries.push_back({kind, frame, false, 0});
        }
        const int s = async ? st->Run_Async(req, reinterpret_cast<void*>(uintptr_t(index)))
                            : st->Run_Sync(req);
        delete kf;
        delete j;
        delete img;
        if (!isPublicStatus(s)) std::abort();
        // An accepted asynchronous request is left out: its entry belongs to the callback from
        // here on.
        if (!async || s != 0) {
            // Answered here: refused at once, or a synchronous answer.
            std::lock_guard<std::mutex> l(log->m);
            if (async && s != static_cast<int>(BEXO::BEXO_STATUS_QUEUE_FULL)) std::abort();
            if (async) {
                // Only this thread adds entries, so the refused one is still the last and no
                // pending index shifts.
                log->entries.erase(log->entries.begin() + long(index));
            } else {
                log->entries[index].answered = true;
                log->entries[index].status = s;
            }
        }
    }
    settle(log);
    checkFetch(st, log);
    {
        // Cleared under the lock first, so that a stitching callback still running either finishes
        // its tracking call or sees null. Tracking goes before stitching, whose pointer is cleared
        // the same way.
        std::lock_guard<std::mutex> l(log->trackingMutex);
        log->tracking = nullptr;
    }
    BEXO::PanoramaTracking::deleteInstance(tr);
    {
        std::lock_guard<std::mutex> l(log->stitchingMutex);
        log->stitching = nullptr;
    }
    BEXO::PanoramaStitching::deleteInstance(st);
    BEXO::Context::deleteInstance(ctx);
    delete log;
    // Freed last, after both objects are gone and nothing can still read the image bytes.
    for (auto* p : keep) delete p;
    return 0;
}
