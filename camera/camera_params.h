// The camera of one key frame and the projector that turns it into the two
// matrices between pixels and panorama rays. All cameras share one centre.
#ifndef BEXO_CAMERA_CAMERA_PARAMS_H
#define BEXO_CAMERA_CAMERA_PARAMS_H

#include "camera/mat.h"

struct PanoCameraParams {
    float focal;   // pixels
    float aspect;  // vertical focal = focal * aspect
    float ppx;     // principal point, column
    float ppy;     // principal point, row
    bexoMat R;     // 3x3 rotation: camera ray -> panorama space

    // Identity rotation; R stays empty when its storage cannot be had.
    PanoCameraParams();
    PanoCameraParams(const PanoCameraParams& other);
    PanoCameraParams& operator=(const PanoCameraParams& other);
    ~PanoCameraParams();

    // True when R holds its 3x3 elements.
    bool valid() const { return R.data != nullptr && R.rows == 3 && R.cols == 3; }

    // New owned 3x3 K = [[f, 0, ppx], [0, aspect f, ppy], [0, 0, 1]].
    bexoMat intrinsicMatrix() const;
    // The same K into nine floats.
    void intrinsic3x3(float* K) const;
};

namespace bexo {

// The camera vector of a panorama: n default cameras from the library heap.
// Null when any storage cannot be had (nothing is left allocated then).
PanoCameraParams* cameraArrayNew(int32_t n);
// Destroys the cameras and frees the array; null is accepted.
void cameraArrayDelete(PanoCameraParams* cameras, int32_t n);

}  // namespace bexo

class bexoProjector {
public:
    bexoProjector() : scale(1.0f) {
        for (int i = 0; i < 9; ++i) RKinv[i] = KRinv[i] = 0.0f;
    }
    virtual ~bexoProjector() {}

    // RKinv = R K^-1, KRinv = K R^T; scale is left alone.
    void setCamera(const bexoMat& K, const bexoMat& R);

    float scale;
    float RKinv[9];
    float KRinv[9];
};

// New owned inverse of a 3x3 matrix; an empty record when A is not 3x3 or
// the storage cannot be had. A singular A gives non-finite elements.
bexoMat bexoMatInvert3x3(const bexoMat& A);

#endif
