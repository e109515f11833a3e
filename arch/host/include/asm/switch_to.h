/* The same definitions in the host tests. */
#pragma once
#include "../../../powerpc/include/asm/switch_to.h"
