/* The same definitions in the host tests. */
#pragma once
#include "../../../powerpc/include/asm/syscall.h"
