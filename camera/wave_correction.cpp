/*
 * Finds one frame that levels the panorama and applies it to each rotation. bexoWaveCorrection
 * sums the outer products of the first columns, takes an eigenvector of that sum as the up
 * direction y, and completes x and z with cross products, starting from the summed third columns.
 * The eigen solver reduces its matrix to a chain of two couplings and then works on them with
 * rotatePair. New elements are built in separate storage, and all of that storage is obtained
 * before the first record changes.
 */
#include "camera/wave_correction.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "platform/android_log.h"
#include "platform/memory.h"

static const char* kLogTag = "Panorama";

namespace {

struct Slot {
    float value;
    float vec[3];
};

// Jacobi rotation of the active slot with its partner; g couples them.
// Afterwards their coupling is zero and the active slot holds the new value.
void rotatePair(Slot& act, Slot& par, float g, float* cOut, float* sOut) {
    const float a = act.value, p = par.value;
    const float t = (a - p) / 2.0f;
    const float n = std::fabs(t) > std::fabs(g) ? std::fabs(t) : std::fabs(g);
    float C2, S2;
    if (n > 0.0f) {
        const float gs = g / n, ts = t / n;
        const float r = 1.0f / std::sqrt(gs * gs + ts * ts);
        C2 = r * ts;
        S2 = r * gs;
        // C2 and S2 are the cosine and sine of the double angle. Keeping C2 at or below zero makes
        // c at least 0.707, so the division for s has no small divisor. With a = p = 2 and g = 1,
        // c and s are both 0.707 and the values become 3 and 1.
        if (C2 > 0.0f) {
            C2 = -C2;
            S2 = -S2;
        }
    } else {
        // Equal values without coupling: c = 1 and s = 0 merely exchange the two slots.
        C2 = -1.0f;
        S2 = 0.0f;
    }
    const float oneMinus = 1.0f - C2;
    const float c = static_cast<float>(std::sqrt(static_cast<double>(oneMinus) * 0.5));
    const float s = static_cast<float>((static_cast<double>(S2) * 0.5) / static_cast<double>(c));
    const float na = s * s * a + 2.0f * c * s * g + c * c * p;
    const float np = c * c * a - 2.0f * c * s * g + s * s * p;
    float va[3], vp[3];
    for (int i = 0; i < 3; ++i) {
        va[i] = s * act.vec[i] + c * par.vec[i];
        vp[i] = c * act.vec[i] - s * par.vec[i];
    }
    act.value = na;
    par.value = np;
    std::memcpy(act.vec, va, sizeof(va));
    std::memcpy(par.vec, vp, sizeof(vp));
    *cOut = c;
    *sOut = s;
}

}  // namespace

namespace bexo {

int32_t eigenSymmetric3x3Raw(const float* A, float* values, float* vectors) {
    const float a00 = A[0], a01 = A[1], a02 = A[2], a11 = A[4], a12 = A[5], a22 = A[8];
    // Reflection that removes the (0, 2) coupling.
    float c, s;
    const float m = std::fabs(a02) > std::fabs(a12) ? std::fabs(a02) : std::fabs(a12);
    if (m <= 0.0f) {
        c = 0.0f;
        s = -1.0f;
    } else {
        const float p = -a02 / m, q = a12 / m;
        const float r = 1.0f / std::sqrt(p * p + q * q);
        s = r * q;
        c = r * p;
        if (s > 0.0f) {
            s = -s;
            c = -c;
        }
    }
    // Slot 1 is the middle of the chain: f couples it to slot 0 and E couples it to slot 2, while
    // slots 0 and 2 are uncoupled.
    Slot slots[3];
    slots[0] = {s * s * a00 + 2.0f * c * s * a01 + c * c * a11, {s, c, 0.0f}};
    slots[1] = {c * c * a00 - 2.0f * c * s * a01 + s * s * a11, {c, -s, 0.0f}};
    slots[2] = {a22, {0.0f, 0.0f, 1.0f}};
    const float f = (c * c - s * s) * a01 + c * s * (a00 - a11);
    const float E = c * a02 - s * a12;

    int act, par, third;
    float g, h;
    if (std::fabs(E) > std::fabs(f)) {
        act = 2;
        par = 1;
        third = 0;
        g = E;
        h = f;
    } else {
        act = 0;
        par = 1;
        third = 2;
        g = f;
        h = E;
    }

    int32_t count = 1000;
    for (int32_t it = 0; it < 1000; ++it) {
        float rc, rs;
        rotatePair(slots[act], slots[par], g, &rc, &rs);
        const int rotated = par;
        par = third;
        third = rotated;
        // The rotation moved part of h onto the active slot. Its coupling to the new partner is rc
        // * h, and the old partner keeps -rs * h, so g must be computed before h is overwritten.
        g = rc * h;
        h = -rs * h;
        const float sum = std::fabs(slots[act].value) + std::fabs(slots[par].value);
        if (static_cast<double>(sum) < 1e-7) {
            // One more rotation clears the coupling still held in g before the loop ends. Without
            // this exit, count stays 1000.
            rotatePair(slots[act], slots[par], g, &rc, &rs);
            count = it;
            break;
        }
    }

    // Descending order by a fixed decision tree.
    int o0 = 0, o1 = 1, o2 = 2;
    if (slots[o0].value <= slots[o1].value) {
        const int t = o0;
        o0 = o1;
        o1 = t;
    }
    if (slots[o1].value <= slots[o2].value) {
        const int t = o1;
        o1 = o2;
        o2 = t;
        // The value that moved up may also exceed the first. Values 1, 2, 3 go to 2, 1, 3, then to
        // 2, 3, 1, and this swap gives 3, 2, 1.
        if (slots[o0].value <= slots[o1].value) {
            const int u = o0;
            o0 = o1;
            o1 = u;
        }
    }
    const int order[3] = {o0, o1, o2};
    for (int i = 0; i < 3; ++i) {
        values[i] = slots[order[i]].value;
        std::memcpy(vectors + 3 * i, slots[order[i]].vec, 3 * sizeof(float));
    }
    // An eigenvector may change sign freely, so negating the third one is enough to turn a
    // reflection into a rotation.
    if (det3x3(vectors) < 0.0f)
        for (int i = 6; i < 9; ++i) vectors[i] = -vectors[i];
    return count;
}

}  // namespace bexo

static bool shapeOutput(bexoMat& m, int32_t rows, int32_t cols) {
    if (m.rows == rows && m.cols == cols && !m.external && m.data) {
        std::memset(m.data, 0, static_cast<size_t>(rows) * cols * sizeof(float));
        return true;
    }
    bexo::matFreeData(m);
    m = bexo::matCreate(rows, cols);
    return m.data != nullptr;
}

int32_t bexoEigenSymmetric3x3(const void* unused, const bexoMat& A, bexoMat& values,
                              bexoMat& vectors) {
    (void)unused;
    float a[9];
    // Copied before the outputs are shaped, because shaping zeroes or frees their storage and
    // would destroy the input if one of them were A.
    std::memcpy(a, A.data, sizeof(a));
    if (!shapeOutput(values, 3, 1) || !shapeOutput(vectors, 3, 3)) return -1;
    return bexo::eigenSymmetric3x3Raw(a, values.data, vectors.data);
}

int32_t bexoWaveCorrection(bexoMat* rotations, int32_t count, int32_t kind) {
    float M[9] = {0};
    for (int32_t r = 0; r < count; ++r) {
        const float* R = rotations[r].data;
        const int32_t st = rotations[r].cols;
        const float col[3] = {R[0], R[st], R[2 * st]};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) M[i * 3 + j] += col[i] * col[j];
    }
    float values[3], vectors[9];
    bexo::eigenSymmetric3x3Raw(M, values, vectors);

    float y[3];
    // Eigenvalues are descending, so row 2 is the direction along which the first columns extend
    // least and row 0 the one along which they extend most.
    if (kind == BEXO_WAVE_CORRECT_HORIZONTAL) {
        std::memcpy(y, vectors + 6, sizeof(y));
    } else if (kind == BEXO_WAVE_CORRECT_VERTICAL) {
        std::memcpy(y, vectors, sizeof(y));
    } else {
        __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "unsupported kind of wave correction");
        return 0;
    }
    float k[3] = {0.0f, 0.0f, 0.0f};
    for (int32_t r = 0; r < count; ++r) {
        const float* R = rotations[r].data;
        const int32_t st = rotations[r].cols;
        for (int i = 0; i < 3; ++i) k[i] += R[i * st + 2];
    }
    float x[3] = {y[1] * k[2] - y[2] * k[1], y[2] * k[0] - y[0] * k[2], y[0] * k[1] - y[1] * k[0]};
    const float len = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    // An empty list, or an up direction along the summed view: nothing to level.
    if (!(len >= FLT_MIN)) return 0;
    const float inv = 1.0f / len;
    for (float& e : x) e *= inv;
    const float z[3] = {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};

    // An eigenvector has no natural sign, so the rotations decide it: x is made to agree with the
    // summed first columns in the horizontal case, and y to oppose them in the vertical one.
    // Flipping x and y together leaves z = x cross y unchanged, so W stays a rotation.
    float sum = 0.0f;
    for (int32_t r = 0; r < count; ++r) {
        const float* R = rotations[r].data;
        const int32_t st = rotations[r].cols;
        if (kind == BEXO_WAVE_CORRECT_HORIZONTAL)
            sum += x[0] * R[0] + x[1] * R[st] + x[2] * R[2 * st];
        else
            sum += y[0] * R[0] + y[1] * R[st] + y[2] * R[2 * st];
    }
    if (kind != BEXO_WAVE_CORRECT_HORIZONTAL) sum = 0.0f - sum;
    if (sum < 0.0f)
        for (int i = 0; i < 3; ++i) {
            x[i] = -x[i];
            y[i] = -y[i];
        }
    const float W[9] = {x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]};

    // All new storage first, so a failure changes nothing.
    float** fresh = bexo::heapArray<float*>(static_cast<size_t>(count));
    if (!fresh) return -1;
    for (int32_t r = 0; r < count; ++r) {
        fresh[r] = bexo::heapArray<float>(static_cast<size_t>(3) * rotations[r].cols);
        if (!fresh[r]) {
            for (int32_t q = 0; q < r; ++q) bexo::heapFree(fresh[q]);
            bexo::heapFree(fresh);
            return -1;
        }
    }
    for (int32_t r = 0; r < count; ++r) {
        bexoMat& R = rotations[r];
        const int32_t st = R.cols;
        // W holds x, y and z as rows, so this is W * R. Each result row needs all three old rows,
        // which is why R is not overwritten in place.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < st; ++j)
                fresh[r][i * st + j] =
                    W[i * 3] * R.data[j] + W[i * 3 + 1] * R.data[st + j] + W[i * 3 + 2] * R.data[2 * st + j];
        bexo::matFreeData(R);
        R = bexo::matView(3, st, fresh[r]);
        R.external = 0;  // owned from here on
    }
    // Frees only the pointer list; the element blocks now belong to the records.
    bexo::heapFree(fresh);
    return 0;
}
