/* The recorder of object-event messages for the host tests. */
#include <asm/uevent_hooks.h>

namespace
{
void (*recorder)(const char *msg, size_t len);
}

extern "C" {
void host_uevent_sent(const char *msg, size_t len)
{
	if (recorder)
		recorder(msg, len);
}

void host_uevent_recorder_set(void (*record)(const char *msg, size_t len))
{
	recorder = record;
}
}
