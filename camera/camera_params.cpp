/*
 * Keeps each camera's rotation in heap storage of its own and turns focal, aspect and principal
 * point into the matrix K. Cameras in an array live in raw heap memory, so construction and
 * destruction run by hand, and the delete needs the same n as the create. The projector combines K
 * and R for mapping both ways.
 */
#include "camera/camera_params.h"

#include <cstring>
#include <new>

#include "platform/memory.h"

PanoCameraParams::PanoCameraParams()
    : focal(1.0f), aspect(1.0f), ppx(0.0f), ppy(0.0f), R(bexo::matCreate(3, 3)) {
    if (R.data) R.data[0] = R.data[4] = R.data[8] = 1.0f;
}

// R starts as an empty record because the assignment frees whatever R holds before taking the
// copy.
PanoCameraParams::PanoCameraParams(const PanoCameraParams& other) : R(bexo::matEmpty()) {
    *this = other;
}

PanoCameraParams& PanoCameraParams::operator=(const PanoCameraParams& other) {
    focal = other.focal;
    aspect = other.aspect;
    ppx = other.ppx;
    ppy = other.ppy;
    // Copy the elements first so that self-assignment keeps them.
    bexoMat copy = bexo::matCreate(other.R.rows, other.R.cols);
    // Without storage the camera ends up with null elements, which valid() reports.
    if (copy.data && other.R.data)
        std::memcpy(copy.data, other.R.data,
                    static_cast<size_t>(other.R.rows) * other.R.cols * sizeof(float));
    bexo::matFreeData(R);
    R = copy;
    return *this;
}

PanoCameraParams::~PanoCameraParams() { bexo::matFreeData(R); }

void PanoCameraParams::intrinsic3x3(float* K) const {
    K[0] = focal;
    K[1] = 0.0f;
    K[2] = ppx;
    K[3] = 0.0f;
    K[4] = aspect * focal;
    K[5] = ppy;
    K[6] = 0.0f;
    K[7] = 0.0f;
    K[8] = 1.0f;
}

bexoMat PanoCameraParams::intrinsicMatrix() const {
    bexoMat K = bexo::matCreate(3, 3);
    if (K.data) intrinsic3x3(K.data);
    return K;
}

namespace bexo {

PanoCameraParams* cameraArrayNew(int32_t n) {
    if (n < 1) return nullptr;
    void* raw = heapArray<unsigned char>(static_cast<size_t>(n) * sizeof(PanoCameraParams));
    if (!raw) return nullptr;
    PanoCameraParams* cams = static_cast<PanoCameraParams*>(raw);
    // All n are constructed before any is checked, so the failure path can destroy the whole
    // array.
    for (int32_t i = 0; i < n; ++i) new (&cams[i]) PanoCameraParams();
    for (int32_t i = 0; i < n; ++i) {
        if (!cams[i].valid()) {
            cameraArrayDelete(cams, n);
            return nullptr;
        }
    }
    return cams;
}

void cameraArrayDelete(PanoCameraParams* cameras, int32_t n) {
    if (!cameras) return;
    for (int32_t i = 0; i < n; ++i) cameras[i].~PanoCameraParams();
    heapFree(cameras);
}

}  // namespace bexo

void bexoProjector::setCamera(const bexoMat& K, const bexoMat& R) {
    float Rt[9], Kinv[9];
    // The transpose stands in for the inverse of R, so KRinv undoes RKinv only while R is a true
    // rotation.
    bexo::transpose3x3(R.data, Rt);
    bexo::invert3x3(K.data, Kinv);
    bexo::mul3x3(R.data, Kinv, RKinv);
    bexo::mul3x3(K.data, Rt, KRinv);
}

bexoMat bexoMatInvert3x3(const bexoMat& A) {
    // Nine elements are read: a 3-row record with fewer columns has not got them.
    if (A.rows != 3 || A.cols != 3 || !A.data) return bexo::matEmpty();
    bexoMat inv = bexo::matCreate(3, 3);
    if (inv.data) bexo::invert3x3(A.data, inv.data);
    return inv;
}
