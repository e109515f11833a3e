/*
 * Preemption count. On this one-processor system a spin lock or an RCU
 * read-side section is a preemption-disabled region. The scheduler owns the
 * count; until it exists the host tests take it from the hosted layer.
 */
#pragma once

#include <norva/compiler.h>

extern "C" void preempt_count_add(int val);
extern "C" void preempt_count_sub(int val);
extern "C" int preempt_count(void);

static inline void preempt_disable(void)
{
	preempt_count_add(1);
	barrier();
}

static inline void preempt_enable(void)
{
	barrier();
	preempt_count_sub(1);
}
