/* Nothing observes the object-event messages on the console but their sockets. */
#pragma once

#define arch_uevent_sent(msg, len) \
	do {                       \
	} while (0)
