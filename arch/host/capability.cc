/* The hosted layer's capability test: the tests choose what the task holds. */
#include <asm/host_capability.h>
#include <norva/capability.h>

extern "C" {

unsigned long long host_capabilities = ~0ull;

bool capable(int cap)
{
	return cap >= 0 && cap < 64 && (host_capabilities >> cap) & 1;
}
}
