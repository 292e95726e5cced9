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

// NCC of b(x) against a(x + t) over their overlap; -2 when the overlap is
// smaller than minArea.
double nccAt(const Luma& a, const Luma& b, int tx, int ty, long minArea) {
    const int x0 = std::max(0, -tx), x1 = std::min(b.w, a.w - tx);
    const int y0 = std::max(0, -ty), y1 = std::min(b.h, a.h - ty);
    if (x1 <= x0 || y1 <= y0 || long(x1 - x0) * (y1 - y0) < minArea) return -2;
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const double u = a.at(x + tx, y + ty), v = b.at(x, y);
            sa += u, sb += v, saa += u * u, sbb += v * v, sab += u * v;
        }
    const double n = double(x1 - x0) * (y1 - y0);
    const double va = saa / n - (sa / n) * (sa / n), vb = sbb / n - (sb / n) * (sb / n);
    if (!(va > 1e-9 && vb > 1e-9)) return -2;
    return (sab / n - (sa / n) * (sb / n)) / std::sqrt(va * vb);
}

struct Shift {
    double tx = 0, ty = 0, score = -2;
};

// Brute force over every translation that keeps a tenth of the frame at an
// eighth of the size, then refined at a quarter and a half: frame b's pixel
// x shows what frame a shows at x + t.
Shift bruteForceShift(const Luma& a, const Luma& b) {
    Shift best;
    int bx = 0, by = 0;
    for (int factor : {8, 4, 2}) {
        const Luma da = detailAt(a, factor), db = detailAt(b, factor);
        const long minArea = long(db.w) * db.h / 10;
        int fromX, toX, fromY, toY;
        if (factor == 8) {
            fromX = -da.w + 1, toX = da.w - 1, fromY = -da.h + 1, toY = da.h - 1;
        } else {
            fromX = 2 * bx - 3, toX = 2 * bx + 3, fromY = 2 * by - 3, toY = 2 * by + 3;
        }
        double top = -2;
        int tx = 0, ty = 0;
        for (int y = fromY; y <= toY; ++y)
            for (int x = fromX; x <= toX; ++x) {
                const double s = nccAt(da, db, x, y, minArea);
                if (s > top) top = s, tx = x, ty = y;
            }
        bx = tx, by = ty;
        best = Shift{double(tx * factor), double(ty * factor), top};
    }
    return best;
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

void apply(const std::vector<double>& g, double x, double y, double* ox, double* oy) {
    const double w = g[6] * x + g[7] * y + 1.0;
    *ox = (g[0] * x + g[1] * y + g[2]) / w;
    *oy = (g[3] * x + g[4] * y + g[5]) / w;
}

// How far the library's homography is from the brute-force shift at the
// middle of the pair's overlap, in pixels of the registered frames. The
// registration may hold the pair in either panorama order and, for a
// vertical sweep, turned a quarter: the closest reading is taken.
double disagreement(const std::vector<double>& g, const Shift& t, int w, int h) {
    double best = 1e30;
    // (ux, uy): frame k's pixel minus frame k-1's for one scene point.
    const double ux = -t.tx, uy = -t.ty;
    const double readings[4][2] = {{ux, uy}, {-uy, ux}, {uy, -ux}, {-ux, -uy}};
    for (int turned = 0; turned < 2; ++turned) {
        const int W = turned ? h : w, H = turned ? w : h;
        for (const auto& r : readings)
            for (int sense : {1, -1}) {
                const double ex = sense * r[0], ey = sense * r[1];  // expected G(c) - c
                const double cx = std::clamp(W / 2.0 - ex / 2, 0.0, W - 1.0);
                const double cy = std::clamp(H / 2.0 - ey / 2, 0.0, H - 1.0);
                double mx, my;
                apply(g, cx, cy, &mx, &my);
                best = std::min(best, std::hypot(mx - cx - ex, my - cy - ey));
            }
    }
    return best;
}

struct Judged {
    int joined = 0, pairs = 0;
    double worst = 0;
};

// Every joined pair against the brute force; `tolerance` as a share of the
// frame's longer side, since a wrong registration lands far off.
Judged judgeJoins(const std::vector<std::vector<uint8_t>>& keys, const LogCapture& log, const char* name) {
    Judged j;
    const auto joined = joinedPairs(log);
    std::vector<Luma> lumas;
    for (const auto& k : keys) lumas.push_back(decodeLuma(k));
    j.pairs = int(keys.size()) - 1;
    for (const auto& [k, g] : joined) {
        if (k < 1 || k >= int(lumas.size())) continue;
        const Shift t = bruteForceShift(lumas[k - 1], lumas[k]);
        const double off = disagreement(g, t, lumas[k].w, lumas[k].h);
        const double tolerance = 0.04 * std::max(lumas[k].w, lumas[k].h);
        std::printf("  %s pair %d-%d: brute force (%.0f, %.0f) ncc %.2f, library off by %.1f px\n", name, k - 1, k,
                    t.tx, t.ty, t.score, off);
        EXPECT_LE(off, tolerance) << name << " pair " << k - 1 << "-" << k << " joined where the frames do not meet";
        j.worst = std::max(j.worst, off);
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

bool readFile(const std::string& path, std::vector<uint8_t>* bytes) {
    std::string error;
    return bexo_example::loadJpegFile(path, bytes, &error);
}

struct VideoCase {
    const char* name;
    int minKept;  // key frames the panorama must hold
    bool whole;   // every key frame, answered 0
};

// The indoor tilt climbs from floor tiles up a bare wall: only its third and
// fourth key frames share detail that a feature matcher finds too, so the
// rest is a reported cut.
const VideoCase kVideos[] = {
    {"video_horiz_3", 4, true},   {"video_horiz_ds", 3, true}, {"video_horiz_sd", 3, true},
    {"video_horizontal", 5, true}, {"video_vert_js", 2, true}, {"video_vert_sj", 3, true},
    {"video", 1, false},
};

class FootageVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(FootageVideo, TrackedSweepJoinsWhatTheFootageAllows) {
    const VideoCase& c = GetParam();
    std::vector<std::string> frames;
    std::string error;
    ASSERT_TRUE(footageVideoFrames(c.name, &frames, &error)) << error;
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
    std::printf("%s: %d key frames, panorama holds %d%s\n", c.name, r.keyFramesCaptured, kept,
                r.cut ? " (cut)" : "");
    const Judged j = judgeJoins(keys, log, c.name);
    EXPECT_GE(kept, c.minKept);
    if (c.whole) {
        EXPECT_FALSE(r.cut);
        EXPECT_EQ(kept, r.keyFramesCaptured);
        EXPECT_EQ(j.joined, j.pairs);
    }
    EXPECT_EQ(r.cut, kept < r.keyFramesCaptured);
    int w = 0, h = 0, o = 0;
    ASSERT_TRUE(bexo_example::panoramaInfo(r.panorama, &w, &h, &o));
}

INSTANTIATE_TEST_SUITE_P(Footage, FootageVideo, ::testing::ValuesIn(kVideos),
                         [](const ::testing::TestParamInfo<VideoCase>& i) { return std::string(i.param.name); });

struct StillsCase {
    const char* name;
    const char* prefix;
    int sense;  // X half a frame apart per key frame: -1 panning right, 1 left; 0: X = Y = 0
    int minKept;
};

// The durlach row goes round the full circle, 40 degrees a step, and one
// step leaves a sliver of overlap. The rhein photos were taken out of order
// along the bank: in capture order only 3-4-5 (and 1-2) overlap, so the
// longest run is three photos.
const StillsCase kStills[] = {
    {"DurlachPositions", "durlach", -1, 7},
    {"DurlachNoPositions", "durlach", 0, 7},
    {"RheinPositions", "rhein", 1, 3},
    {"RheinNoPositions", "rhein", 0, 1},
};

class FootageStills : public ::testing::TestWithParam<StillsCase> {};

TEST_P(FootageStills, RowJoinsWhatTheFootageAllows) {
    const StillsCase& c = GetParam();
    const std::vector<std::string> files = footageStills(c.prefix);
    ASSERT_GE(files.size(), 7u);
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
    std::printf("%s: %zu photos, panorama holds %d%s\n", c.name, keys.size(), kept, cut ? " (cut)" : "");
    judgeJoins(keys, log, c.name);
    EXPECT_GE(kept, c.minKept);
    EXPECT_EQ(cut, kept < int(keys.size()));
    int pw = 0, ph = 0;
    ASSERT_TRUE(bexo_example::panoramaInfo(jpeg, &pw, &ph, &o));
}

INSTANTIATE_TEST_SUITE_P(Footage, FootageStills, ::testing::ValuesIn(kStills),
                         [](const ::testing::TestParamInfo<StillsCase>& i) { return std::string(i.param.name); });

}  // namespace
