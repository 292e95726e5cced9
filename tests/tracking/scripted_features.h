// A feature source for the BlurD tracker that hands out scripted keypoints
// and descriptors instead of looking at the image.
#ifndef BEXO_TESTS_TRACKING_SCRIPTED_FEATURES_H
#define BEXO_TESTS_TRACKING_SCRIPTED_FEATURES_H

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "tracking/blurd_tracker.h"

struct ScriptedFeature {
    float x = 0, y = 0;
    std::array<uint8_t, 128> desc{};
};
using ScriptedFrame = std::vector<ScriptedFeature>;

// Descriptor of content point `point` (0 to 119): a background of 50, a
// marker of 250 in dimension 8 + point that keeps points far apart, and
// 100 + offset[i] in dimensions 0 to 3, so two variants of one point are at
// squared distance |offset difference|^2.
inline std::array<uint8_t, 128> pointDescriptor(int point, std::array<int, 4> offset = {0, 0, 0, 0}) {
    std::array<uint8_t, 128> d;
    d.fill(50);
    d[8 + point] = 250;
    for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(100 + offset[i]);
    return d;
}

inline ScriptedFeature feature(float x, float y, int point, std::array<int, 4> offset = {0, 0, 0, 0}) {
    ScriptedFeature f;
    f.x = x;
    f.y = y;
    f.desc = pointDescriptor(point, offset);
    return f;
}

class ScriptedSource {
public:
    ScriptedSource() {
        instance() = this;
        bexo::BlurDTracker_SetFeatureSource(&table());
    }
    ~ScriptedSource() {
        bexo::BlurDTracker_SetFeatureSource(nullptr);
        instance() = nullptr;
    }
    ScriptedSource(const ScriptedSource&) = delete;
    ScriptedSource& operator=(const ScriptedSource&) = delete;

    // Frames are served in order, one per feature extraction; when the queue
    // is empty the `steady` frame is served (if set), else no feature.
    void push(const ScriptedFrame& f) { frames_.push_back(f); }
    // Drops frames not served (an extraction that failed before asking).
    void clear() { frames_.clear(); }
    void setSteady(const ScriptedFrame& f) {
        steady_ = f;
        haveSteady_ = true;
    }
    bool failInit = false;
    int extractions = 0;

private:
    static ScriptedSource*& instance() {
        static ScriptedSource* s = nullptr;
        return s;
    }
    static const bexo::BlurDFeatureSource& table() {
        static const bexo::BlurDFeatureSource t = {&init, &features, &release};
        return t;
    }
    static bexo::BlobDescriptor* init(int32_t, int32_t, int32_t) {
        if (instance()->failInit) return nullptr;
        static int token;
        return reinterpret_cast<bexo::BlobDescriptor*>(&token);
    }
    static int32_t features(bexo::BlobDescriptor*, const uint8_t*, int32_t maxFeatures, BlurDKeypoint* kp,
                            uint8_t* desc, int32_t* count) {
        ScriptedSource* s = instance();
        ++s->extractions;
        ScriptedFrame f;
        if (!s->frames_.empty()) {
            f = s->frames_.front();
            s->frames_.pop_front();
        } else if (s->haveSteady_) {
            f = s->steady_;
        }
        const int32_t n = static_cast<int32_t>(f.size()) < maxFeatures ? static_cast<int32_t>(f.size()) : maxFeatures;
        for (int32_t i = 0; i < n; ++i) {
            kp[i].x = f[i].x;
            kp[i].y = f[i].y;
            std::memcpy(desc + 128 * i, f[i].desc.data(), 128);
        }
        *count = n;
        return 0;
    }
    static void release(bexo::BlobDescriptor*) {}

    std::deque<ScriptedFrame> frames_;
    ScriptedFrame steady_;
    bool haveSteady_ = false;
};

#endif
