// Real footage end to end through the public objects, driven as a camera app
// drives them: the phone videos tracked frame by frame with the key frames
// the tracker asks for, and the rows of stills fed as key frames with
// positions half a frame apart and with X = Y = 0. Every pair the library
// joins is judged against an independent double-precision search of the
// pair's displacement; the panorama holds the key frames the footage allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "jpeg_files.h"
#include "panorama_session.h"
#include "support/footage.h"
#include "support/log_capture.h"
#include "support/panorama_dump.h"
#include "support/test_jpeg.h"
#include "sweep.h"

namespace {

struct Luma {
    int w = 0, h = 0;
    std::vector<double> p;
    double at(int x, int y) const { return p[size_t(y) * w + x]; }
};

Luma decodeLuma(const std::vector<uint8_t>& jpeg) {
    JpegSamples s;
    std::string error;
    EXPECT_TRUE(libjpegDecode(jpeg.data(), jpeg.size(), JpegDecodeAs::Grey, true, &s, &error)) << error;
    Luma l;
    l.w = s.width;
    l.h = s.height;
    l.p.assign(s.data.begin(), s.data.end());
    return l;
}

// Mean of factor x factor blocks, then the detail left after a 5x5 mean:
// smooth sky and walls carry nothing, so they cannot pull the search.
Luma detailAt(const Luma& in, int factor) {
    Luma s;
    s.w = in.w / factor;
    s.h = in.h / factor;
    s.p.assign(size_t(s.w) * s.h, 0.0);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            double sum = 0;
            for (int j = 0; j < factor; ++j)
                for (int i = 0; i < factor; ++i) sum += in.at(x * factor + i, y * factor + j);
            s.p[size_t(y) * s.w + x] = sum / (factor * factor);
        }
    Luma d = s;
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            double sum = 0;
            int n = 0;
            for (int j = -2; j <= 2; ++j)
                for (int i = -2; i <= 2; ++i) {
                    const int xx = x + i, yy = y + j;
                    if (xx < 0 || yy < 0 || xx >= s.w || yy >= s.h) continue;
                    sum += s.at(xx, yy);
                    ++n;
                }
            d.p[size_t(y) * s.w + x] = s.at(x, y) - sum / n;
        }
    return d;
}

// The pairs the library joined, by key frame index k (the pair k - 1, k):
// its homography from the pair's first frame in panorama order.
std::map<int, std::vector<double>> joinedPairs(const LogCapture& log) {
    std::map<int, std::vector<double>> out;
    for (const LogLine& l : log.lines()) {
        int k = 0;
        double g[8];
        if (std::sscanf(l.text.c_str(), "Pair %d homography %lf %lf %lf %lf %lf %lf %lf %lf", &k, &g[0], &g[1], &g[2],
                        &g[3], &g[4], &g[5], &g[6], &g[7]) == 9)
            out[k] = std::vector<double>(g, g + 8);
    }
    return out;
}

// Frame f at quarter size, read in the registration's coordinates: turned
// a quarter clockwise (turn 1), anticlockwise (turn 3) or upright (0).
struct View {
    const Luma* f;
    int turn;
    int w() const { return turn ? f->h : f->w; }
    int h() const { return turn ? f->w : f->h; }
    // Bilinear sample at (x, y); false outside.
    bool sample(double x, double y, double* v) const {
        double ux = x, uy = y;
        if (turn == 1) ux = y, uy = f->h - 1 - x;
        if (turn == 3) ux = f->w - 1 - y, uy = x;
        if (!(ux >= 0 && uy >= 0 && ux <= f->w - 1 && uy <= f->h - 1)) return false;
        const int x0 = std::min(int(ux), f->w - 2), y0 = std::min(int(uy), f->h - 2);
        const double fx = ux - x0, fy = uy - y0;
        const double top = f->at(x0, y0) + fx * (f->at(x0 + 1, y0) - f->at(x0, y0));
        const double bottom = f->at(x0, y0 + 1) + fx * (f->at(x0 + 1, y0 + 1) - f->at(x0, y0 + 1));
        *v = top + fy * (bottom - top);
        return true;
    }
};

// NCC of the detail of `to` against `from` carried onto it by g (pixels of
// the full frames, the quarter-size views scaled in), moved by (dx, dy)
// full-frame pixels; -2 when less than a twentieth of `to` is covered.
double warpedNcc(const View& from, const View& to, const std::vector<double>& g, double dx, double dy) {
    // g maps full-size `from` pixels to full-size `to` pixels; invert it to
    // pull `from` onto each pixel of `to`.
    const double a = g[0], b = g[1], c = g[2], d = g[3], e = g[4], f = g[5], p = g[6], q = g[7];
    const double inv[9] = {e - f * q, c * q - b, b * f - c * e, f * p - d, a - c * p, c * d - a * f,
                           d * q - e * p, b * p - a * q, a * e - b * d};
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
    for (int y = 0; y < to.h(); ++y)
        for (int x = 0; x < to.w(); ++x) {
            const double X = 4.0 * x + 1.5 - dx, Y = 4.0 * y + 1.5 - dy;
            const double w = inv[6] * X + inv[7] * Y + inv[8];
            if (!(std::fabs(w) > 1e-12)) continue;
            const double fx = ((inv[0] * X + inv[1] * Y + inv[2]) / w - 1.5) / 4.0;
            const double fy = ((inv[3] * X + inv[4] * Y + inv[5]) / w - 1.5) / 4.0;
            double u, v;
            if (!from.sample(fx, fy, &u) || !to.sample(x, y, &v)) continue;
            sa += u, sb += v, saa += u * u, sbb += v * v, sab += u * v, n += 1;
        }
    if (n < to.w() * to.h() / 20.0) return -2;
    const double va = saa / n - (sa / n) * (sa / n), vb = sbb / n - (sb / n) * (sb / n);
    if (!(va > 1e-9 && vb > 1e-9)) return -2;
    return (sab / n - (sa / n) * (sb / n)) / std::sqrt(va * vb);
}

struct PairCheck {
    double ncc = -2;     // of the detail under the library's homography
    double moved = -2;   // the best of the same homography moved by 2 % of the frame
};

// The library's homography, read in each way the registration may hold the
// pair (either frame first, upright or turned): under the right reading the
// detail of the two frames correlates, measured on the pixels themselves
// and not on the library's figures.
PairCheck checkPair(const Luma& previous, const Luma& current, const std::vector<double>& g) {
    const Luma dp = detailAt(previous, 4), dc = detailAt(current, 4);
    PairCheck best;
    for (int turn : {0, 1, 3})
        for (int order = 0; order < 2; ++order) {
            const View from{order ? &dc : &dp, turn}, to{order ? &dp : &dc, turn};
            const double s0 = warpedNcc(from, to, g, 0, 0);
            if (s0 <= best.ncc) continue;
            const double step = 0.02 * 4 * std::max(to.w(), to.h());
            double moved = -2;
            for (const auto& m : {std::pair<double, double>{step, 0}, {-step, 0}, {0, step}, {0, -step}})
                moved = std::max(moved, warpedNcc(from, to, g, m.first, m.second));
            best = PairCheck{s0, moved};
        }
    return best;
}

struct Judged {
    int joined = 0, pairs = 0;
};

// Every joined pair: its detail correlates under the library's homography
// (0.15 and up: parallax and compression keep real pairs well below 1,
// frames that do not meet stay near 0), and no worse than under the same
// homography moved by 2 % of the frame. Where near objects fill the overlap
// a move can line up their layer instead, so the neighbourhood may be flat.
Judged judgeJoins(const std::vector<std::vector<uint8_t>>& keys, const LogCapture& log, const char* name) {
    Judged j;
    const auto joined = joinedPairs(log);
    std::vector<Luma> lumas;
    for (const auto& k : keys) lumas.push_back(decodeLuma(k));
    j.pairs = int(keys.size()) - 1;
    for (const auto& [k, g] : joined) {
        if (k < 1 || k >= int(lumas.size())) continue;
        const PairCheck c = checkPair(lumas[k - 1], lumas[k], g);
        std::printf("  %s pair %d-%d: detail NCC %.3f under the homography, %.3f moved by 2 %%\n", name, k - 1,
                    k, c.ncc, c.moved);
        EXPECT_GE(c.ncc, 0.15) << name << " pair " << k - 1 << "-" << k;
        EXPECT_GE(c.ncc, c.moved - 0.02) << name << " pair " << k - 1 << "-" << k;
        ++j.joined;
    }
    return j;
}

int keptFromLog(const LogCapture& log, int stored) {
    for (const LogLine& l : log.lines()) {
        int kept = 0, of = 0;
        if (std::sscanf(l.text.c_str(), "panorama holds %d of %d key frames", &kept, &of) == 2) return kept;
    }
    return stored;
}

// BEXO_FOOTAGE_DUMP=DIR keeps each panorama there, to look at and to compare
// platforms with.
void dump(const char* name, const std::vector<uint8_t>& jpeg) {
    EXPECT_TRUE(dumpPanorama("BEXO_FOOTAGE_DUMP", name, jpeg)) << name;
}

bool readFile(const std::string& path, std::vector<uint8_t>* bytes) {
    std::string error;
    return bexo_example::loadJpegFile(path, bytes, &error);
}

struct VideoCase {
    const char* name;
    int minKept;  // key frames the panorama must hold
    bool whole;   // every key frame, answered 0
    int width = 0, height = 0;  // scaled from the coded size (0: as coded)
    const char* label = nullptr;
    bool band = false;  // from the 16:9 band across the middle (see footageVideoFrames)
    FootageLook look = FootageLook::Day;
};

// The indoor tilt climbs from the floor up a bare wall to the ceiling: its
// first two pairs share no detail that a feature matcher finds either, so
// the panorama is the last three key frames and the answer says cut (the
// last pair, blurred ceiling panels, on level 1's matches).
const VideoCase kVideos[] = {
    {"video_horiz_3", 4, true},   {"video_horiz_ds", 3, true}, {"video_horiz_sd", 3, true},
    {"video_horizontal", 5, true}, {"video_vert_js", 2, true}, {"video_vert_sj", 3, true},
    {"video", 3, false},
    // The same sweeps at the sizes phones record at: the registration's
    // tolerances are shares of the frame, so the joins must not depend on
    // its size. Upscaled frames are softer than a phone's own: the office's
    // first pair at 1080x1920 joins on level 1's matches.
    {"video_horizontal", 5, true, 720, 1280, "video_horizontal_720x1280"},
    {"video_horizontal", 5, true, 1080, 1920, "video_horizontal_1080x1920"},
    {"video_horiz_3", 4, true, 1080, 1920, "video_horiz_3_1080x1920"},
    // Stored a little coarser, the office's first pair leaves a coarse
    // level only the matches along its row of furniture, between a bare
    // floor and wall: a free fit bends across the rest of the frame, and
    // the pair joins with those levels held to a turn of the camera.
    {"video_horizontal", 5, true, 1080, 1920, "video_horizontal_1080x1920_q4", false,
     FootageLook::CoarserJpeg},
    {"video_vert_js", 2, true, 1920, 1080, "video_vert_js_1920x1080"},
    // Two key frames: the one pair's matches sit 4.2 px (RMS) from the
    // adjusted cameras, under the share of the frame that near objects
    // leave (a pair alone stands out from no others).
    {"video_vert_sj", 2, true, 720, 1280, "video_vert_sj_720x1280"},
    // The office's middle band scaled up 2.7 times: level 0 is too soft for
    // its first pair's matches to sit on one homography; level 1 joins it.
    {"video_horizontal", 5, true, 1280, 720, "video_horizontal_band1280x720", true},
    {"video_horiz_3", 4, true, 1280, 720, "video_horiz_3_band1280x720", true},
    // Night: at a mean luma of about 20, the noise swamps the checked
    // level's detail; one level coarser, through a blur, the facade agrees.
    {"video_horiz_3", 4, true, 0, 0, "video_horiz_3_night", false, FootageLook::Night},
    {"video_horiz_sd", 3, true, 0, 0, "video_horiz_sd_night", false, FootageLook::Night},
    {"video_vert_sj", 2, true, 0, 0, "video_vert_sj_night", false, FootageLook::Night},
    // Checked at level 2 (a 1920-wide frame's level, few tiles at 480 x 864)
    // this pair joined on a homography the bundle adjustment distrusted,
    // and the sweep was cut; at the level its size calls for, the start
    // from the features agrees best.
    {"video_vert_js", 2, true, 0, 0, "video_vert_js_night", false, FootageLook::Night},
    // A phone's night video: denoised, sharpened and coded again; few tiles
    // of the office's white walls hold detail.
    {"video_horizontal", 5, true, 0, 0, "video_horizontal_phonenight", false, FootageLook::PhoneNight},
    {"video_horiz_3", 4, true, 0, 0, "video_horiz_3_phonenight", false, FootageLook::PhoneNight},
};

class FootageVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(FootageVideo, TrackedSweepJoinsWhatTheFootageAllows) {
    const VideoCase& c = GetParam();
    std::vector<std::string> frames;
    std::string error;
    ASSERT_TRUE(footageVideoFrames(c.name, &frames, &error, c.width, c.height, c.band, c.look)) << error;
    const char* name = c.label ? c.label : c.name;
    LogCapture log;
    bexo_example::SweepReport r;
    ASSERT_TRUE(bexo_example::runFrames(frames, bexo_example::Projection::Cylindrical, &r, &error, nullptr))
        << error;
    std::vector<std::vector<uint8_t>> keys;
    for (int i : r.keyIndices) {
        keys.emplace_back();
        ASSERT_TRUE(readFile(frames[size_t(i)], &keys.back()));
    }
    const int kept = keptFromLog(log, r.keyFramesCaptured);
    std::printf("%s: %d key frames, panorama holds %d%s\n", name, r.keyFramesCaptured, kept,
                r.cut ? " (cut)" : "");
    const Judged j = judgeJoins(keys, log, name);
    EXPECT_GE(kept, c.minKept);
    if (c.whole) {
        EXPECT_FALSE(r.cut);
        EXPECT_EQ(kept, r.keyFramesCaptured);
        EXPECT_EQ(j.joined, j.pairs);
    }
    EXPECT_EQ(r.cut, kept < r.keyFramesCaptured);
    dump(name, r.panorama);
    int w = 0, h = 0, o = 0;
    ASSERT_TRUE(bexo_example::panoramaInfo(r.panorama, &w, &h, &o));
}

INSTANTIATE_TEST_SUITE_P(Footage, FootageVideo, ::testing::ValuesIn(kVideos),
                         [](const ::testing::TestParamInfo<VideoCase>& i) {
                             return std::string(i.param.label ? i.param.label : i.param.name);
                         });

struct StillsCase {
    const char* name;
    const char* prefix;
    int sense;  // X half a frame apart per key frame: -1 panning right, 1 left; 0: X = Y = 0
    int minKept;
    const char* order = nullptr;  // the photos' indices in capture order, fed in this order; null: as captured
};

// The durlach row goes round the full circle, 40 degrees a step; two of its
// pairs also join on a near facade in a way that is no turn of the camera,
// and the row is whole only when the registration goes on to the start that
// is one. The rhein photos were taken out of order along the bank: in
// capture order only 3-4-5 (panning left) and 1-2 (panning right) overlap,
// as a feature matcher agrees. With positions for a pan to the left the run
// of three is kept; with X = Y = 0 the library takes the row to pan right
// and keeps 1-2. Fed along the bank, as a user sweeping the phone would
// take them (0 2 1 3 4 5 6: each pair shares 14-139 SIFT matches on one
// homography at a quarter of the size), six join with near trunks in
// every overlap; the last pair (14 such matches, much of it water and sky)
// is cut.
const StillsCase kStills[] = {
    {"DurlachPositions", "durlach", -1, 9},
    {"DurlachNoPositions", "durlach", 0, 9},
    {"RheinPositions", "rhein", 1, 3},
    {"RheinNoPositions", "rhein", 0, 2},
    {"RheinAlongTheBankPositions", "rhein", 1, 6, "0213456"},
    {"RheinAlongTheBankNoPositions", "rhein", 0, 6, "0213456"},
};

class FootageStills : public ::testing::TestWithParam<StillsCase> {};

TEST_P(FootageStills, RowJoinsWhatTheFootageAllows) {
    const StillsCase& c = GetParam();
    std::vector<std::string> files = footageStills(c.prefix);
    ASSERT_GE(files.size(), 7u);
    if (c.order) {
        std::vector<std::string> along;
        for (const char* i = c.order; *i; ++i) along.push_back(files.at(size_t(*i - '0')));
        files = along;
    }
    std::vector<std::vector<uint8_t>> keys(files.size());
    for (size_t i = 0; i < files.size(); ++i) ASSERT_TRUE(readFile(files[i], &keys[i]));
    int w = 0, h = 0, o = 0;
    ASSERT_TRUE(bexo_example::panoramaInfo(keys[0], &w, &h, &o));
    LogCapture log;
    bexo_example::PanoramaSession s;
    std::string error;
    ASSERT_TRUE(s.open(w, h, w, 1, &error)) << error;
    for (size_t i = 0; i < keys.size(); ++i) {
        const int X = c.sense * int(i) * w / 2;
        ASSERT_TRUE(s.addJpegKeyFrame(keys[i], 0, X, 0, i == 0 ? -1 : 0, false, &error)) << i << ": " << error;
    }
    std::vector<uint8_t> jpeg;
    bool cut = false;
    ASSERT_TRUE(s.finish(c.sense * int(keys.size() - 1) * w / 2, 0, 0, &jpeg, &cut, &error)) << error;
    const int kept = keptFromLog(log, int(keys.size()));
    for (const LogLine& l : log.lines())
        if (l.text.find("cut here") != std::string::npos || l.text.find("bundle adjustment:") == 0)
            std::printf("  %s", l.text.c_str());
    std::printf("%s: %zu photos, panorama holds %d%s\n", c.name, keys.size(), kept, cut ? " (cut)" : "");
    judgeJoins(keys, log, c.name);
    EXPECT_GE(kept, c.minKept);
    EXPECT_EQ(cut, kept < int(keys.size()));
    dump(c.name, jpeg);
    int pw = 0, ph = 0;
    ASSERT_TRUE(bexo_example::panoramaInfo(jpeg, &pw, &ph, &o));
}

INSTANTIATE_TEST_SUITE_P(Footage, FootageStills, ::testing::ValuesIn(kStills),
                         [](const ::testing::TestParamInfo<StillsCase>& i) { return std::string(i.param.name); });

// A tracker's positions may be some pixels off where the content went. The
// office band's first pair (frames 0 and 29, which the tracker keys at X
// -640) is soft at level 0 under its 2.7 times scale-up: from 4 to 12 px
// off, level 0's fit has 33 matches on the homography and 32 of 86 tiles
// in agreement, a near object's share of the detail, for which the tiles
// ask 48; level 1's matches must then judge the pair, as they do a fit
// with fewer.
TEST(FootageKeyFrames, OfficeBandFirstPairJoinsFromPositionsSomePixelsOff) {
    std::vector<std::string> frames;
    std::string error;
    ASSERT_TRUE(footageVideoFrames("video_horizontal", &frames, &error, 1280, 720, true)) << error;
    ASSERT_GT(frames.size(), 29u);
    std::vector<std::vector<uint8_t>> keys(2);
    ASSERT_TRUE(readFile(frames[0], &keys[0]));
    ASSERT_TRUE(readFile(frames[29], &keys[1]));
    for (const int X : {-652, -646, -640, -634, -628})
        for (const int Y : {-6, 0, 6}) {
            const std::string name = "office band X " + std::to_string(X) + " Y " + std::to_string(Y);
            SCOPED_TRACE(name);
            LogCapture log;
            bexo_example::PanoramaSession s;
            ASSERT_TRUE(s.open(1280, 720, 1280, 1, &error)) << error;
            ASSERT_TRUE(s.addJpegKeyFrame(keys[0], 0, 0, 0, -1, false, &error)) << error;
            ASSERT_TRUE(s.addJpegKeyFrame(keys[1], 0, X, Y, 0, false, &error)) << error;
            std::vector<uint8_t> jpeg;
            bool cut = false;
            ASSERT_TRUE(s.finish(X, Y, 0, &jpeg, &cut, &error)) << error;
            EXPECT_FALSE(cut);
            EXPECT_EQ(judgeJoins(keys, log, name.c_str()).joined, 1);
        }
}

}  // namespace
