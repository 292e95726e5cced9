// Handheld sweeps through the public stitching object over the parallax
// scene, with what real footage has (JPEG, noise, blur, exposure steps), and
// the panorama judged against the background's true view away from the
// near cards.
#ifndef BEXO_TESTS_PARALLAX_SWEEP_H
#define BEXO_TESTS_PARALLAX_SWEEP_H

#include <string>

#include "support/sweep_harness.h"

struct ParallaxCase {
    const char* name;
    int width, height;    // upright key frame
    bool portrait;        // raw sensor frames turned by 90 (held portrait), else JPEG files
    bool vertical, reverse;
    int projectionKind;   // 1 cylindrical, 0 spherical
    int count;            // key frames
    bool zeroPositions;   // X = Y = 0 instead of the tracker's
    bool strong;          // a wide card in the middle of every overlap
    int quality = 55;     // JPEG quality
    double noise = 6.0;   // luma sigma (chroma half of it)
    double blur = 5.0;    // motion along the sweep, key-frame pixels
    bool cards = true;    // false: the background alone
    int clutter = 0;      // that many narrow cards (2 degrees) and poles per key-frame step instead
};

struct ParallaxOutcome {
    SweepResult r;
    double coverage = 0;   // panorama length along the sweep over the sweep's true length
    double nearShare = 0;  // of the second key frame's pixels showing a card
    std::string log;       // the library's lines
};

// mayBeCut: the panorama may come back cut short (0xF0000001).
ParallaxOutcome runParallaxSweep(const ParallaxCase& c, bool mayBeCut = false);
// One line of figures.
std::string parallaxFigures(const ParallaxCase& c, const ParallaxOutcome& o);
// Runs the sweep, prints its figures and checks that every key frame
// entered the panorama and the background lies where its true view puts it:
// local shift median <= 1.5 px and p95 <= 4 px, no step in the seams
// (exposure steps of 12 % leave up to 3 levels), the whole length covered.
// The library's lines are printed when a check fails. mayBeCut: a panorama
// cut short and answered so (0xF0000001) passes too; one answered 0 must
// still lie on the background.
void checkParallaxSweep(const ParallaxCase& c, bool mayBeCut = false);
// With BEXO_SWEEP_DUMP set to a folder: the panorama there as NAME.jpg.
void dumpParallaxSweep(const ParallaxCase& c, const ParallaxOutcome& o);

#endif
