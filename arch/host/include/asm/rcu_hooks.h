/*
 * The host tests interleave RCU readers with a writer deterministically:
 * every rcu_assign_pointer calls the hook a test installed, from which the
 * test runs a reader against the structure as it stands at that point. The
 * benchmarks' build (NORVA_HOSTED_BENCH) runs no readers: there publishing
 * a pointer costs what it costs on the console, nothing.
 */
#pragma once

#ifdef NORVA_HOSTED_BENCH
#define arch_rcu_published() \
	do {                 \
	} while (0)
#else
extern "C" void host_rcu_published(void);
#define arch_rcu_published() host_rcu_published()
#endif
