#ifndef LOW_H
#define LOW_H

#include <stdint.h>
#include "low/other.h"
#include "high/high.h"

#endif
