/*
 * sched_test_yield_check(next, preempt, pattern): the register check of
 * switch_check.inc across sched_yield_to(next, preempt), the processor
 * given to next through the scheduler.
 */
#include <asm/ppc_asm.h>
#include <asm/reg.h>

/* clang-format off */
#define r13 %r13
/* clang-format on */

#include "../harness/switch_check.inc"
	SWITCH_CHECK sched_test_yield_check, sched_yield_to
