// Patch zero-mean and correlation kernels against a double-precision
// reference; the vector form against its portable twin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "registration/image_register.h"
#include "registration/patch_ncc.h"

namespace {

// Both means are found in a first pass, so the sums of the second are of true deviations in double
// precision. A flat patch makes the divisor zero, so callers must rule one out first.
double referenceNcc(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = a.size();
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= n;
    mb /= n;
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return ab / std::sqrt(aa * bb);
}

// The sum of squared deviations is not divided by the number of values, which puts it on the same
// scale as the energy a zero-mean kernel returns.
double referenceEnergy(const std::vector<float>& a) {
    double m = 0;
    for (float v : a) m += v;
    m /= a.size();
    double e = 0;
    for (float v : a) e += (v - m) * (v - m);
    return e;
}

// Whole values from 0 to 255, both ends included, held as floats like pixels read from a byte
// image.
std::vector<float> lumaPatch(std::mt19937& rng, int n) {
    std::uniform_int_distribution<int> d(0, 255);
    std::vector<float> p(n);
    for (float& v : p) v = static_cast<float>(d(rng));
    return p;
}

using ZeroMeanFn = float (*)(float*, int32_t);
using NccFn = float (*)(const float*, const float*, int32_t, float, float);
// Pairs a zero-mean kernel with the correlation kernel of the same form, since the second consumes
// the patch and the energy the first leaves behind.
struct Form {
    const char* name;
    ZeroMeanFn zeroMean;
    NccFn ncc;
};
const Form kForms[] = {
    {"sequential", bexo::patchZeroMeanSequential, bexo::patchNccSequential},
    {"lanes", bexo::patchZeroMeanLanes, bexo::patchNccLanes},
    {"lanes portable", bexo::patchZeroMeanLanesPortable, bexo::patchNccLanesPortable},
};

}  // namespace

TEST(PatchNcc, EveryFormMatchesTheDoubleReference) {
    std::mt19937 rng(11);
    for (int n : {49, 1, 3, 4, 5, 17}) {
        for (int trial = 0; trial < 200; ++trial) {
            // On odd trials b is then rebuilt as 0.9 a + 0.05 b: with a = 200 and b = 100 it
            // becomes 185, so b follows a closely but not exactly.
            std::vector<float> a = lumaPatch(rng, n), b = lumaPatch(rng, n);
            // Correlated pairs too, where the score is near 1.
            if (trial % 2)
                for (int i = 0; i < n; ++i) b[i] = 0.5f * b[i] * 0.1f + a[i] * 0.9f;
            const double eA = referenceEnergy(a), eB = referenceEnergy(b);
            // A patch without energy has no defined correlation; the reference would divide zero
            // by zero. A single value equals its own mean, so n = 1 stops here.
            if (eA < 1e-6 || eB < 1e-6) continue;
            const double ref = referenceNcc(a, b);
            for (const Form& f : kForms) {
                // The kernels subtract the mean in place, so each form needs its own copies of the
                // untouched patches.
                std::vector<float> za = a, zb = b;
                const float ea = f.zeroMean(za.data(), n);
                const float eb = f.zeroMean(zb.data(), n);
                // The tolerance grows with the energy: 49 random luma values have an energy near
                // 262000, which allows an error of about 2.6. The fixed 1e-3 takes over for
                // patches with little energy.
                EXPECT_NEAR(ea, eA, 1e-5 * eA + 1e-3) << f.name << " n=" << n;
                const float s = f.ncc(za.data(), zb.data(), n, ea, eb);
                EXPECT_NEAR(s, ref, 2e-5) << f.name << " n=" << n;
            }
        }
    }
}

// Floats of both signs over a wide range of exponents, subnormals included,
// where every change in the order of additions shows in the low bits.
std::vector<float> widePatch(std::mt19937& rng, int n) {
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    // A float below 2^-126 is subnormal, so exponents from -140 to -127 give such values. At the
    // upper end a value is at most 2^41, and even 60 squares of that size add up far below the
    // float limit.
    std::uniform_int_distribution<int> exponent(-140, 40);
    std::vector<float> p(n);
    for (float& v : p) v = std::ldexp(rng() & 1 ? -mantissa(rng) : mantissa(rng), exponent(rng));
    return p;
}

TEST(PatchNcc, VectorFormEqualsItsPortableTwinBitForBit) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 1000; ++trial) {
        // Lengths run from 1 to 60, so patches shorter than a group of four and every remainder
        // after whole groups occur. The first 500 trials use luma values, the rest wide ones.
        const int n = trial % 60 + 1;
        auto make = trial < 500 ? lumaPatch : widePatch;
        std::vector<float> a = make(rng, n), b = make(rng, n);
        std::vector<float> va = a, vb = b, pa = a, pb = b;
        const float ev = bexo::patchZeroMeanLanes(va.data(), n);
        const float ep = bexo::patchZeroMeanLanesPortable(pa.data(), n);
        // Comparing the bytes also tells 0 from -0, which == would not.
        ASSERT_EQ(std::memcmp(&ev, &ep, sizeof ev), 0) << n;
        ASSERT_EQ(std::memcmp(va.data(), pa.data(), n * sizeof(float)), 0) << n;
        bexo::patchZeroMeanLanes(vb.data(), n);
        bexo::patchZeroMeanLanesPortable(pb.data(), n);
        // The second energy is a fixed number instead of the one computed for b. Both calls get
        // the same inputs, and only their agreement is tested, not the score itself.
        const float sv = bexo::patchNccLanes(va.data(), vb.data(), n, ev, 1234.5f);
        const float sp = bexo::patchNccLanesPortable(pa.data(), pb.data(), n, ep, 1234.5f);
        ASSERT_EQ(std::memcmp(&sv, &sp, sizeof sv), 0) << n;
    }
}

TEST(PatchNcc, FlatPatchesAndSelfCorrelation) {
    for (const Form& f : kForms) {
        std::vector<float> flat(49, 77.0f);
        // An energy of -1 marks a patch without contrast, and an empty one gets the same mark.
        // Callers can thus reject both with one comparison against a tiny positive limit. The flat
        // values must still end up as exact zeros.
        EXPECT_EQ(f.zeroMean(flat.data(), 49), -1.0f) << f.name;
        for (float v : flat) EXPECT_EQ(v, 0.0f) << f.name;
        float none = 5.0f;
        EXPECT_EQ(f.zeroMean(&none, 0), -1.0f) << f.name;
        EXPECT_EQ(f.ncc(&none, &none, 0, 1.0f, 1.0f), 0.0f) << f.name;

        std::mt19937 rng(2);
        std::vector<float> p = lumaPatch(rng, 49);
        const float e = f.zeroMean(p.data(), 49);
        // The product sum of a patch with itself is its energy, so the score is e / sqrt(e * e) =
        // 1. Negating every value keeps the energy and flips only the sign of the sum.
        EXPECT_NEAR(f.ncc(p.data(), p.data(), 49, e, e), 1.0f, 1e-6f) << f.name;
        std::vector<float> neg(p);
        for (float& v : neg) v = -v;
        EXPECT_NEAR(f.ncc(p.data(), neg.data(), 49, e, e), -1.0f, 1e-6f) << f.name;
    }
}

// The object runs the portable forms; its vector subclass the lane forms.
TEST(PatchNcc, ObjectsDispatchToTheirForms) {
    kamoImageRegister base(nullptr, 120, 160, 3, 0, 1.0f, 1.0f);
    kamoImageRegisterTarsa vec(nullptr, 120, 160, 3, 0, 1.0f, 1.0f);
    // Calls through the base reference reach the lane forms only if the methods are virtual, which
    // is what the comparisons below establish.
    kamoImageRegister& asBase = vec;
    std::mt19937 rng(9);
    std::vector<float> a = lumaPatch(rng, 49), b = lumaPatch(rng, 49);
    std::vector<float> a1 = a, a2 = a, a3 = a, a4 = a;
    const float e1 = base._kamoPatchZeroMean(a1.data(), 49);
    const float e2 = bexo::patchZeroMeanSequential(a2.data(), 49);
    const float e3 = asBase._kamoPatchZeroMean(a3.data(), 49);
    const float e4 = bexo::patchZeroMeanLanes(a4.data(), 49);
    EXPECT_EQ(std::memcmp(&e1, &e2, 4), 0);
    EXPECT_EQ(std::memcmp(&e3, &e4, 4), 0);
    // b keeps its mean and 99 is not its energy; this is enough because both sides receive
    // identical arguments and must only return the same number.
    EXPECT_EQ(asBase._kamoPatchNcc(a3.data(), b.data(), 49, e3, 99.0f),
              bexo::patchNccLanes(a4.data(), b.data(), 49, e4, 99.0f));
    EXPECT_EQ(base._kamoPatchNcc(a1.data(), b.data(), 49, e1, 99.0f),
              bexo::patchNccSequential(a2.data(), b.data(), 49, e2, 99.0f));
}

// The row kernels against the per-patch forms they stand for: each
// candidate of a byte window, copied out, made zero-mean and correlated,
// bit for bit; runs of every length (whole groups of four and a rest), flat
// candidates among them, and patch sides whose values leave a tail.
TEST(PatchNcc, RowKernelsGiveEachCandidateThePerPatchBits) {
    using RunFn = void (*)(const float*, int32_t, int32_t, int32_t, const float*, float, float*,
                           float*);
    struct RowForm {
        const char* name;
        RunFn run;
        ZeroMeanFn zeroMean;
        NccFn ncc;
    };
    const RowForm forms[] = {
        {"sequential", bexo::patchNccRunSequential, bexo::patchZeroMeanSequential,
         bexo::patchNccSequential},
        {"lanes", bexo::patchNccRunLanes, bexo::patchZeroMeanLanes, bexo::patchNccLanes},
    };
    // The furthest read is column 19 + 7 - 2 = 24 and row 6, so the longest run with the largest
    // side stays inside a window of 40 by 9.
    const int32_t stride = 40, rows = 9;
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int trial = 0; trial < 60; ++trial) {
        // Sides 7, 5 and 2 give 49, 25 and 4 values: the first two leave one value after whole
        // groups of four, the last leaves none.
        const int side = trial % 3 == 0 ? 7 : (trial % 3 == 1 ? 5 : 2);
        const int n = side * side;
        std::vector<float> window(static_cast<size_t>(stride) * rows);
        for (float& v : window) v = static_cast<float>(byte(rng));
        // A flat stretch makes some candidates flat.
        if (trial % 4 == 0)
            for (int r = 0; r < rows; ++r)
                for (int c = 3; c < 3 + side + 2; ++c) window[r * stride + c] = 90.0f;
        // Up to 19 candidates per run, which also fits the 32 entries of the result arrays.
        const int len = trial % 19 + 1;
        for (const RowForm& f : forms) {
            std::vector<float> templ = lumaPatch(rng, n);
            const float eT = f.zeroMean(templ.data(), n);
            float energies[32], scores[32];
            for (float& s : scores) s = 7.0f;  // never a score: shows what was not written
            f.run(window.data(), stride, side, len, templ.data(), eT, energies, scores);
            for (int j = 0; j < len; ++j) {
                std::vector<float> cand(n);
                // Candidate j has its top left corner at row 0, column j of the window, so
                // neighbouring candidates share all but one column.
                for (int dr = 0; dr < side; ++dr)
                    for (int dc = 0; dc < side; ++dc) cand[dr * side + dc] = window[dr * stride + j + dc];
                const float e = f.zeroMean(cand.data(), n);
                ASSERT_EQ(std::memcmp(&energies[j], &e, sizeof e), 0) << f.name << " side " << side << " j " << j;
                // The flat stretch is side + 2 columns wide from column 3, so candidates 3, 4 and
                // 5 lie wholly inside it when the run is long enough. For them the row kernel must
                // report the energy but leave the score entry as it was.
                if (e < 1e-15f) {
                    EXPECT_EQ(scores[j], 7.0f) << f.name << " flat candidate " << j;
                    continue;
                }
                const float s = f.ncc(templ.data(), cand.data(), n, eT, e);
                ASSERT_EQ(std::memcmp(&scores[j], &s, sizeof s), 0) << f.name << " side " << side << " j " << j;
            }
        }
    }
}
