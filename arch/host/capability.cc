/* The hosted layer's capability mask: the tests choose what every check may grant. */
#include <asm/host_capability.h>

extern "C" {
unsigned long long host_capabilities = ~0ull;
}
