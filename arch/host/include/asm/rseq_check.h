/* The same definitions in the host tests. */
#pragma once
#include "../../../powerpc/include/asm/rseq_check.h"
