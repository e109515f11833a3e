/*
 * The readiness bits a file reports to pollers and passes as the key of
 * its wake-ups, as user space sees them.
 */
#pragma once

#include <norva/types.h>

constexpr u32 POLL_EVENT_IN = 0x1;
constexpr u32 POLL_EVENT_OUT = 0x4;
constexpr u32 POLL_EVENT_ERR = 0x8;
constexpr u32 POLL_EVENT_HUP = 0x10;
constexpr u32 POLL_EVENT_RDNORM = 0x40;
constexpr u32 POLL_EVENT_WRNORM = 0x100;
/* In a registration's key: the poller is edge-triggered. */
constexpr u32 POLL_EVENT_EDGE = 0x80000000u;

constexpr u32 POLL_READABLE = POLL_EVENT_IN | POLL_EVENT_RDNORM;
constexpr u32 POLL_WRITABLE = POLL_EVENT_OUT | POLL_EVENT_WRNORM;

/* A wake-up key carrying readiness bits. */
static inline void *poll_key(u32 bits)
{
	return reinterpret_cast<void *>(static_cast<unsigned long>(bits));
}
