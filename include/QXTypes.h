// The fixed-width type the exported prototypes are written in: ULONG is 32 bits, as on
// 32-bit Windows, whatever the platform's long.
#pragma once

#include <stdint.h>

typedef uint32_t ULONG;
