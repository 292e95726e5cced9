// Key-frame pairs of a phone's camera: the long side of the frame spans 65
// degrees, the camera turns about its centre between the two frames by the
// angle that moves the content by a given fraction of the frame's width,
// and the scene is a photograph from tests/data or a procedural texture on a
// plane in front of it. The homography comes from the two camera poses.
#ifndef BEXO_TESTS_REGISTRATION_PHONE_PAIR_H
#define BEXO_TESTS_REGISTRATION_PHONE_PAIR_H

#include <cstdint>
#include <vector>

enum class PairScenery { Aitzgorri, Picos, Procedural, Flat, Noise };

struct PhonePairPlan {
    int width = 1920, height = 1080;
    double spacing = 0.3;  // displacement of the frame centre, fraction of the width
    double pitchDeg = 0.4, rollDeg = 0.0;  // of the second frame against the first
    double gain = 1.0;                     // exposure of the second frame
    double noiseSigma = 1.5;
    int blurPasses = 0;  // of the second frame
    PairScenery first = PairScenery::Procedural;
    PairScenery second = PairScenery::Procedural;  // a different one: unrelated frames
    uint32_t seed = 1;
    // The photograph spans the whole sphere around the camera instead of a
    // plane just wider than the two frames: a frame sees far less of it, so
    // broad smooth areas (sky, snow) fill much of the overlap.
    bool wholeSphere = false;
    double headingDeg = 0.0;  // of both frames: where on the sphere they look
    // Both frames rendered this many times smaller (noise and blur included)
    // and scaled back up bilinearly, as a phone's scaler makes a stream
    // larger than its sensor mode: the finest level carries next to no
    // detail. The size divided by it must be whole; the truth is unchanged.
    double softScale = 1.0;
    double firstGain = 1.0;  // exposure of the first frame (low light: both dark)
};

struct PhonePair {
    int width = 0, height = 0;
    std::vector<uint8_t> left, right;  // luma, packed; left is first in panorama order
    double H[9];                       // left pixels (x, y) onto right pixels, H[8] = 1
    double shift = 0;                  // true displacement of the centre, pixels
};

PhonePair renderPhonePair(const PhonePairPlan& plan);

#endif
