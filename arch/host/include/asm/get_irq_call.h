/*
 * The host tests cannot run the patched trampoline: the get-interrupt call
 * goes through the machine record. The trampoline is plain memory here,
 * which interrupt set-up still retargets.
 */
#pragma once

#include <asm/machdep.h>
#include <norva/static_call.h>
#include <norva/types.h>

extern "C" u32 ppc_get_irq_tramp[];
extern "C" static_call_target ppc_get_irq_key;

static inline unsigned ppc_get_irq_call(void)
{
	return ppc_md.get_irq ? ppc_md.get_irq() : 0;
}
