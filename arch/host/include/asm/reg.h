/* The console's register numbers and bits: the same in the host tests. */
#pragma once
#include "../../../powerpc/include/asm/reg.h"
