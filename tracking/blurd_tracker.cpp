#include "tracking/blurd_tracker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "common/saturate.h"
#include "platform/android_log.h"
#include "platform/memory.h"

namespace {

constexpr int32_t kMaxFeatures = 100;
constexpr int32_t kMaxTaken = 11;
constexpr int32_t kDisplacementSlots = 101;
constexpr double kRatio = 0.6;
constexpr float kStill = 2.0f;  // a median move up to this keeps the reference

const bexo::BlurDFeatureSource kBlobLibrary = {
    bexoBlobDescriptorInitC, bexoBlobDescriptorFeaturesC, bexoBlobDescriptorReleaseC};
std::atomic<const bexo::BlurDFeatureSource*> gSource{&kBlobLibrary};

// One image's features in the three forms the matching needs. The set owns
// them until it hands them to the track as its reference.
struct FeatureSet {
    BlurDFeature* features = nullptr;
    float* invLength = nullptr;
    uint8_t* bytes = nullptr;
    int32_t count = 0;

    FeatureSet() = default;
    FeatureSet(const FeatureSet&) = delete;
    FeatureSet& operator=(const FeatureSet&) = delete;
    ~FeatureSet() {
        bexo::heapFree(features);
        bexo::heapFree(invLength);
        bexo::heapFree(bytes);
    }
    // The track's old reference must have been released.
    void handToTrack(BlurDTrack* t) {
        t->reference = features;
        t->refInvLength = invLength;
        t->refBytes = bytes;
        features = nullptr;
        invLength = nullptr;
        bytes = nullptr;
    }
};

// Descriptor values are whole numbers from 0 to 255 (they come from the
// descriptor bytes): every partial sum of squares below is a whole number
// under 2^24, exact in float, so summing in eight lanes gives the bits of the
// sum taken in order.
constexpr int kSumLanes = 8;

template <typename Term>
float laneSum(Term term) {
    float lane[kSumLanes] = {};
    for (int j = 0; j < 128; j += kSumLanes)
        for (int l = 0; l < kSumLanes; ++l) lane[l] += term(j + l);
    float s = 0.0f;
    for (int l = 0; l < kSumLanes; ++l) s += lane[l];
    return s;
}

// Inverse length and byte form of one feature; a zero descriptor keeps 0
// and zero bytes.
void prepareFeature(const BlurDFeature& f, float* invLength, uint8_t* bytes) {
    const float s = laneSum([&](int j) { return f.descriptor[j] * f.descriptor[j]; });
    if (s == 0.0f) return;
    *invLength = static_cast<float>(1.0 / std::sqrt(static_cast<double>(s)));
    for (int j = 0; j < 128; ++j) bytes[j] = bexo::saturateCast<uint8_t>(f.descriptor[j]);
}

// Extracts the features of an image and their inverse lengths and bytes
// into an empty set; on failure the set frees what it got.
int32_t extractSet(const uint8_t* image, int32_t width, int32_t height, int32_t stride,
                   uint32_t mode, FeatureSet* s) {
    int32_t n = 0;
    const int32_t status = BlurDTracker_ExtractFeatures(image, width, height, stride, &s->features,
                                                        &n, mode, kMaxFeatures);
    if (status != BLURD_OK) return status;
    s->count = n;
    s->invLength = bexo::heapArray<float>(static_cast<size_t>(n));
    s->bytes = bexo::heapArray<uint8_t>(static_cast<size_t>(n) * 128);
    if (!s->invLength || !s->bytes) return BLURD_ERR_MEMORY;
    for (int32_t i = 0; i < n; ++i) {
        s->features[i].trackId = -1;
        prepareFeature(s->features[i], &s->invLength[i], s->bytes + static_cast<size_t>(i) * 128);
    }
    return BLURD_OK;
}

void releaseReference(BlurDTrack* t) {
    hkdKDTreeDestroy128u8f32(t->tree);
    t->tree = nullptr;
    bexo::heapFree(t->reference);
    bexo::heapFree(t->refInvLength);
    bexo::heapFree(t->refBytes);
    t->reference = nullptr;
    t->refInvLength = nullptr;
    t->refBytes = nullptr;
    t->refCount = 0;
}

float squaredDifference(const BlurDFeature& a, const BlurDFeature& b) {
    return laneSum([&](int j) {
        const float e = a.descriptor[j] - b.descriptor[j];
        return e * e;
    });
}

int32_t positionKey(const BlurDFeature& f) { return bexo::saturateCast<int32_t>(f.x * 10000.0f + f.y); }

bool contains(const int32_t* set, int32_t n, int32_t v) {
    for (int32_t i = 0; i < n; ++i)
        if (set[i] == v) return true;
    return false;
}

// The per-frame tables of one tracked frame, freed with it.
struct FrameTables {
    int32_t* matched = nullptr;   // reference feature per current feature
    float* recorded = nullptr;    // recorded distance per current feature, 0 for none
    float* distances = nullptr;   // the recorded distances in order of recording
    float* dispX = nullptr;
    float* dispY = nullptr;
    int32_t* setA = nullptr;      // identities met in this frame
    int32_t* setB = nullptr;      // keys of identified points met twice
    bool allocate(int32_t n) {
        const size_t c = static_cast<size_t>(n);
        matched = bexo::heapArray<int32_t>(c);
        recorded = bexo::heapArray<float>(c);
        distances = bexo::heapArray<float>(c);
        dispX = bexo::heapArray<float>(kDisplacementSlots);
        dispY = bexo::heapArray<float>(kDisplacementSlots);
        setA = bexo::heapArray<int32_t>(c);
        setB = bexo::heapArray<int32_t>(c);
        return matched && recorded && distances && dispX && dispY && setA && setB;
    }
    FrameTables() = default;
    FrameTables(const FrameTables&) = delete;
    FrameTables& operator=(const FrameTables&) = delete;
    ~FrameTables() {
        bexo::heapFree(matched);
        bexo::heapFree(recorded);
        bexo::heapFree(distances);
        bexo::heapFree(dispX);
        bexo::heapFree(dispY);
        bexo::heapFree(setA);
        bexo::heapFree(setB);
    }
};

}  // namespace

void bexo::BlurDTracker_SetFeatureSource(const bexo::BlurDFeatureSource* source) {
    gSource.store(source ? source : &kBlobLibrary);
}

BlurDTrack* BlurDTracker_CreateTrack(uint32_t mode) {
    BlurDTrack* t = bexo::heapNew<BlurDTrack>();
    if (!t) {
        __android_log_print(ANDROID_LOG_ERROR, "BEXO", "BlurDTracker_CreateTrack Memory allocation failed");
        return nullptr;
    }
    *t = BlurDTrack{};
    t->mode = mode;
    return t;
}

int32_t BlurDTracker_ExtractFeatures(const uint8_t* image, int32_t width, int32_t height,
                                     int32_t stride, BlurDFeature** out, int32_t* count,
                                     uint32_t mode, int32_t maxFeatures) {
    if (count) *count = 0;
    if (out) *out = nullptr;
    const size_t slots = maxFeatures > 0 ? static_cast<size_t>(maxFeatures) : 1;
    BlurDKeypoint* keypoints = bexo::heapArray<BlurDKeypoint>(slots);
    uint8_t* descriptors = bexo::heapArray<uint8_t>(slots * 128);
    if (!keypoints || !descriptors) {
        bexo::heapFree(keypoints);
        bexo::heapFree(descriptors);
        return BLURD_ERR_MEMORY;
    }
    if (mode == 2)
        __android_log_print(ANDROID_LOG_ERROR, "BEXO",
                            "BlurD DSP Handle acquisition failed. Falling back to NEON version");
    const bexo::BlurDFeatureSource* src = gSource.load();
    bexo::BlobDescriptor* handle = src->init(width, height, stride);
    if (!handle) {
        bexo::heapFree(keypoints);
        bexo::heapFree(descriptors);
        return BLURD_ERR_DESCRIPTOR;
    }
    int32_t n = 0;
    src->features(handle, image, maxFeatures, keypoints, descriptors, &n);
    // Never read past what was asked for, whatever the library answers.
    if (n > maxFeatures) n = maxFeatures;
    int32_t status = BLURD_OK;
    if (n < 1) {
        if (count) *count = n;
        status = BLURD_ERR_NO_FEATURE;
    } else {
        BlurDFeature* features = bexo::heapArray<BlurDFeature>(static_cast<size_t>(n));
        if (!features) {
            status = BLURD_ERR_MEMORY;
        } else {
            for (int32_t i = 0; i < n; ++i) {
                features[i].x = keypoints[i].x;
                features[i].y = keypoints[i].y;
                features[i].trackId = -1;
                const uint8_t* d = descriptors + static_cast<size_t>(i) * 128;
                for (int j = 0; j < 128; ++j) features[i].descriptor[j] = d[j];
            }
            if (out) *out = features;
            else bexo::heapFree(features);
            if (count) *count = n;
        }
    }
    src->release(handle);
    bexo::heapFree(keypoints);
    bexo::heapFree(descriptors);
    return status;
}

int32_t BlurDTracker_SetReference(const uint8_t* image, int32_t width, int32_t height,
                                  int32_t stride, BlurDTrack* track) {
    if (!track) return BLURD_ERR_MEMORY;
    releaseReference(track);
    FeatureSet s;
    const int32_t status = extractSet(image, width, height, stride, track->mode, &s);
    if (status != BLURD_OK) return status;
    hkdKDTreeHandle tree = nullptr;
    if (hkdKDTreeCreate128u8f32(1, s.bytes, s.invLength, s.count, &tree) != 0)
        return BLURD_ERR_MEMORY;
    // The count is the sign of a usable reference: set it only now that the
    // tree exists.
    track->tree = tree;
    track->refCount = s.count;
    s.handToTrack(track);
    track->nextTrackId = 0;
    track->offsetX = 0.0f;
    track->offsetY = 0.0f;
    return BLURD_OK;
}

int32_t BlurDTracker_TrackFrame(const uint8_t* image, int32_t width, int32_t height,
                                int32_t stride, BlurDTrack* track) {
    if (!track) return BLURD_ERR_MEMORY;
    if (track->refCount == 0 || !track->tree)
        return BlurDTracker_SetReference(image, width, height, stride, track);

    FeatureSet cur;
    int32_t status = extractSet(image, width, height, stride, track->mode, &cur);
    if (status != BLURD_OK) return status;
    const int32_t n = cur.count;
    FrameTables tab;
    if (!tab.allocate(n)) return BLURD_ERR_MEMORY;

    const double halfW = width / 2, halfH = height / 2;
    int32_t recordedCount = 0, countA = 0, countB = 0;
    for (int32_t i = 0; i < n; ++i) {
        BlurDFeature& f = cur.features[i];
        if (cur.invLength[i] == 0.0f) continue;  // zero descriptor
        int32_t found = 0, idx[2] = {-1, -1};
        float dist[2] = {0.0f, 0.0f};
        if (hkdKDTreeQuery128u8f32(track->tree, cur.bytes + static_cast<size_t>(i) * 128,
                                   cur.invLength[i], 2, 32, nullptr, &found, idx, dist, 2.0f) != 0)
            found = 0;
        if (found < 1 || idx[0] < 0 || idx[0] >= track->refCount) continue;
        const BlurDFeature& r1 = track->reference[idx[0]];
        const float d1 = squaredDifference(f, r1);
        float d2 = 0.0f;
        if (found >= 2 && idx[1] >= 0 && idx[1] < track->refCount)
            d2 = squaredDifference(f, track->reference[idx[1]]);
        // Identified points skip the ratio test.
        const bool candidate = static_cast<double>(d1) < kRatio * static_cast<double>(d2) || r1.trackId != -1;
        if (!candidate) continue;
        if (std::fabs(static_cast<double>(f.x) - r1.x) > halfW ||
            std::fabs(static_cast<double>(f.y) - r1.y) > halfH)
            continue;
        float record;
        if (r1.trackId == -1) {
            record = d1;
        } else if (contains(tab.setA, countA, r1.trackId)) {
            tab.setB[countB++] = positionKey(r1);
            continue;
        } else {
            tab.setA[countA++] = r1.trackId;
            record = -1.0f;
        }
        tab.matched[i] = idx[0];
        tab.recorded[i] = record;
        tab.distances[recordedCount++] = record;
    }
    if (recordedCount == 0) return BLURD_ERR_NO_MATCH;

    std::sort(tab.distances, tab.distances + recordedCount);
    const bool haveThreshold = recordedCount >= kMaxTaken;
    const float threshold = haveThreshold ? tab.distances[kMaxTaken - 1] : 0.0f;
    const int32_t firstNewId = track->nextTrackId;
    int32_t nextId = firstNewId, taken = 0;
    for (int32_t i = 0; i < n && taken < kMaxTaken; ++i) {
        if (tab.recorded[i] == 0.0f) continue;
        const BlurDFeature& r1 = track->reference[tab.matched[i]];
        if (contains(tab.setB, countB, positionKey(r1))) continue;
        if (haveThreshold && !(tab.recorded[i] <= threshold)) continue;
        BlurDFeature& f = cur.features[i];
        f.trackId = r1.trackId != -1 ? r1.trackId : nextId++;
        tab.dispX[taken] = f.x - r1.x;
        tab.dispY[taken] = f.y - r1.y;
        ++taken;
    }

    float newX = track->offsetX, newY = track->offsetY;
    if (taken > 0) {
        std::sort(tab.dispX, tab.dispX + taken);
        std::sort(tab.dispY, tab.dispY + taken);
        const float mx = tab.dispX[taken / 2], my = tab.dispY[taken / 2];
        if (std::fabs(mx) <= kStill && std::fabs(my) <= kStill) return BLURD_OK;
        newX = track->offsetX + mx;
        newY = track->offsetY + my;
    }

    // The current frame becomes the reference. Build its tree first, so a
    // failure leaves the old reference, its tree and the offset intact.
    hkdKDTreeHandle tree = nullptr;
    if (hkdKDTreeCreate128u8f32(1, cur.bytes, cur.invLength, n, &tree) != 0) {
        track->nextTrackId = firstNewId;
        return BLURD_ERR_MEMORY;
    }
    // On purpose not this frame's n: the count stays the one found when the
    // reference was set (BlurDTracker_SetReference), and it bounds which of
    // the new reference's features a later frame may match (idx < refCount
    // above). Where that first reference had fewer features than this frame,
    // setting n would let later frames match more and move otherwise.
    const int32_t refCount = track->refCount;
    releaseReference(track);
    track->tree = tree;
    cur.handToTrack(track);
    track->refCount = refCount;
    track->nextTrackId = nextId;
    track->offsetX = newX;
    track->offsetY = newY;
    return BLURD_OK;
}

void BlurDTracker_DestroyTrack(BlurDTrack** pTrack) {
    if (!pTrack || !*pTrack) return;
    releaseReference(*pTrack);
    bexo::heapDelete(*pTrack);
    *pTrack = nullptr;  // a second destroy is then harmless
}
