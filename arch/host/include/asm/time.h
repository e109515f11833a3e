/*
 * The time base and decrementer in the host tests: the time base reads come
 * from the hosted layer's counter (a test may script the upper word's
 * reads), and DEC is the register file's SPR 22.
 */
#pragma once

#include <norva/types.h>

extern "C" {
u32 host_timebase_upper(void);
u32 host_timebase_lower(void);
void host_spr_write(unsigned n, u32 v);
}

/* The decrementer's register number; asm/reg.h is not included here. */
#define HOST_SPR_DEC 22

static inline u32 ppc_mftbu(void)
{
	return host_timebase_upper();
}

static inline u32 ppc_mftbl(void)
{
	return host_timebase_lower();
}

static inline void ppc_set_dec(u32 v)
{
	host_spr_write(HOST_SPR_DEC, v);
}
