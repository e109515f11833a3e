/* The same definitions in the host tests. */
#pragma once
#include "../../../powerpc/include/asm/thread_info.h"
