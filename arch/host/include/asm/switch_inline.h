/* The host tests' register switch is the hosted layer's fake, out of line. */
#pragma once

#include <asm/switch_to.h>

static inline task_struct *ppc_switch_to_inline(task_struct *prev, task_struct *next)
{
	return ppc_switch_to(prev, next);
}
