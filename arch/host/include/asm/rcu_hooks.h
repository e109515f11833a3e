/*
 * The host tests interleave RCU readers with a writer deterministically:
 * every rcu_assign_pointer calls the hook a test installed, from which the
 * test runs a reader against the structure as it stands at that point.
 */
#pragma once

extern "C" void host_rcu_published(void);
#define arch_rcu_published() host_rcu_published()
