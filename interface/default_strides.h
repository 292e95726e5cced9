// Fills the plane strides that an image description leaves at 0.
#ifndef BEXO_INTERFACE_DEFAULT_STRIDES_H
#define BEXO_INTERFACE_DEFAULT_STRIDES_H

#include "BEXOPanorama.h"

namespace BEXO {

void setDefaultStrides(ImageDimension* sDim, uint32 colorFormat);
void setImageDefaultStrides(Image* image);

}  // namespace BEXO

#endif
