/*
 * The register switch's C part, inline in the scheduler's switch:
 * ppc_switch_to (fp_state.cc) is the same step out of line, for the other
 * callers. The hosted layer has its own form, over its fake switch.
 */
#pragma once

#include <norva/bug.h>

#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>

/* The facilities user threads can be given: the FP unit on this processor. */
constexpr unsigned long MSR_AVAILABLE = MSR_FP;

/*
 * Whether brk differs from the breakpoint in DABR (address, type, length):
 * every switch asks. The three fields fill the record's first two words,
 * so two word compares answer.
 */
static_assert(__builtin_offsetof(ppc_dabr_state, type) == 4 &&
	      __builtin_offsetof(ppc_dabr_state, len) == 6);
static inline bool ppc_breakpoint_differs(const ppc_dabr_state *brk)
{
	u32 now[2], next[2];
	__builtin_memcpy(now, &ppc_current_brk, sizeof(now));
	__builtin_memcpy(next, brk, sizeof(next));
	return ((now[0] ^ next[0]) | (now[1] ^ next[1])) != 0;
}

[[gnu::always_inline]] static inline task_struct *ppc_switch_to_inline(task_struct *prev,
								       task_struct *next)
{
	BUG_ON(!arch_irqs_disabled_flags(arch_local_save_flags()));
	ppc_thread_state *ts = task_thread(next);
	if (ppc_breakpoint_differs(&ts->dabr_state))
		ppc_set_breakpoint(&ts->dabr_state);
	/* Most switches are between tasks that left no FP state in the unit. */
	saved_regs *regs = task_thread(prev)->user_frame;
	if (regs && (regs->msr & MSR_AVAILABLE))
		ppc_giveup_all(prev);
	return ppc_switch(task_thread(prev), ts);
}
