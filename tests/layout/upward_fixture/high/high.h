#ifndef HIGH_H
#define HIGH_H

#include "low/low.h"
#  include "side/side.h"

#endif
