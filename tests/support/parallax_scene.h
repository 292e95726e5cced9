// A scene with depth for handheld sweeps: a photograph wrapped around the
// camera at infinity (360 x 180 degrees, as the sweep harness's photograph)
// and upright textured cards and poles a few metres away. The camera turns
// about a pivot (the wrist) behind its lens, so the cards shift against the
// background between key frames while the background moves exactly by the
// camera's rotation: for a pair, K R2 R1^T K^-1 maps the background.
#ifndef BEXO_TESTS_PARALLAX_SCENE_H
#define BEXO_TESTS_PARALLAX_SCENE_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/scene_renderer.h"

struct ParallaxSceneSpec {
    std::string photo = "picos_de_europa.jpg";  // the background, from tests/data
    bool vertical = false;      // the cards line the pitch axis instead of the yaw axis
    double lensOffset = 0.3;    // metres from the pivot to the lens, along the optical axis
    // The cards stand at these angles along the sweep axis (radians, as the
    // poses' yaw or pitch), each `widths[i]` radians wide as seen from the
    // pivot, `heights[i]` tall, at `distances[i]` metres from the pivot and
    // `across[i]` radians off the sweep axis.
    std::vector<double> angles, widths, heights, distances, across;
    uint32_t seed = 7;  // of the cards' texture
};

// Cards along a sweep whose key frames look at `keyAngles`: `perStep` cards
// between each pair of neighbours, `widthDeg` wide (degrees from the pivot),
// at 1.6-5 m from the pivot (1.3-4.7 m from the lens), and a pole beside
// every card. `strong` puts one card in the middle of each overlap.
ParallaxSceneSpec parallaxCards(const std::vector<double>& keyAngles, bool vertical, int perStep, double widthDeg,
                                bool strong, uint32_t seed);

class ParallaxScene {
public:
    explicit ParallaxScene(const ParallaxSceneSpec& plan);
    ParallaxScene(const ParallaxScene&) = delete;
    ParallaxScene& operator=(const ParallaxScene&) = delete;

    // The lens centre of a pose: lensOffset in front of the pivot.
    void centreOf(const CameraPose& pose, double c[3]) const;
    Nv21Image render(const FrameLayout& layout, const PinholeCamera& camera, const CameraPose& pose,
                     const FrameEffects& effects) const;
    // True when the ray from c along world direction w meets a card grown
    // by `margin` radians on each side (as seen from c).
    bool nearAlong(const double c[3], const double w[3], double margin) const;
    // Share of the frame's pixels that show a card.
    double nearShare(const FrameLayout& layout, const PinholeCamera& camera, const CameraPose& pose) const;
    const ScenePicture& background() const { return *photo_; }

private:
    struct Card {
        double centre[3], right[3], up[3], normal[3];
        double halfW, halfH;
        double texX0, texY0, texW, texH;  // its texture's cut of the atlas
    };
    // Nearest card along the ray: its index and distance, -1 when none.
    static int hit(const std::vector<const Card*>& cards, const double c[3], const double w[3], double grow,
                   double* t, double* a, double* b);

    const ScenePicture* photo_;
    ScenePicture atlas_;  // the photograph, then the cards' textures below it
    std::vector<Card> cards_;
    std::vector<const Card*> all_;
    double lensOffset_;
};

#endif
