// The AArch64 reciprocal and reciprocal-square-root estimates (FRECPE and
// FRSQRTE, about 8 bits), bit for bit, so that portable forms of vector
// kernels compute what the vector forms compute.
#ifndef BEXO_COMPOSITING_RECIPROCAL_ESTIMATES_H
#define BEXO_COMPOSITING_RECIPROCAL_ESTIMATES_H

#include <stdint.h>

float kamoRecipEstimate(float x);
float kamoRsqrtEstimate(float x);

#endif
