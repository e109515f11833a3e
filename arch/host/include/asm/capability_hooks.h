/*
 * Host tests may withhold capabilities from every check (host_capabilities,
 * all held by default) without building credentials of their own.
 */
#pragma once

#include <asm/host_capability.h>

static inline bool arch_capability_allowed(int cap)
{
	return (host_capabilities >> cap) & 1;
}
