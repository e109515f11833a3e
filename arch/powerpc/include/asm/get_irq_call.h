/*
 * The board's get-interrupt hook, reached through the patchable call that
 * interrupt set-up binds to it (a direct branch, no indirect call).
 */
#pragma once

#include <norva/types.h>

extern "C" u32 ppc_get_irq_tramp[];

static inline unsigned ppc_get_irq_call(void)
{
	return reinterpret_cast<unsigned (*)(void)>(ppc_get_irq_tramp)();
}
