/* Page memory of the hosted layer: 2^order pages aligned to their size. */
#pragma once

extern "C" void *host_pages_alloc(unsigned order);
extern "C" void host_pages_free(void *addr, unsigned order);
