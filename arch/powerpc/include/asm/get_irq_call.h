/*
 * The board's get-interrupt hook, reached through a static-call site of
 * the key ppc_get_irq_key: a call of its trampoline that the key's update
 * rewrites into a direct call (no indirect call).
 */
#pragma once

#include <asm/static_call_site.h>
#include <norva/static_call.h>
#include <norva/types.h>

extern "C" u32 ppc_get_irq_tramp[];
extern "C" static_call_target ppc_get_irq_key;

static __always_inline unsigned ppc_get_irq_call(void)
{
	return unsigned(static_call_site_run(&ppc_get_irq_key, ppc_get_irq_tramp));
}
