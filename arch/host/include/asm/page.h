/* The console's page geometry, and the page memory of the hosted layer. */
#pragma once
#include "../../../powerpc/include/asm/page.h"

/* Page memory of the hosted layer: 2^order pages aligned to their size. */
extern "C" void *host_pages_alloc(unsigned order);
extern "C" void host_pages_free(void *addr, unsigned order);
