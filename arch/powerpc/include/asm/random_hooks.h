/* No scripted random bytes on the console: every output byte is the generator's. */
#pragma once

#include <norva/types.h>

static inline size_t arch_random_scripted(void *, size_t)
{
	return 0;
}
