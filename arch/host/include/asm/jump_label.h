/*
 * Jump-label sites in the host tests: the code cannot be patched, so a site
 * reads its key, giving the same answer a patched site would.
 */
#pragma once

static inline bool arch_static_branch(static_key *key, bool branch)
{
	/* A no-operation site: the branch is taken once the key left its initial state. */
	return (__atomic_load_n(&key->enabled.counter, __ATOMIC_RELAXED) > 0) != branch;
}

static inline bool arch_static_branch_jump(static_key *key, bool branch)
{
	/* A branch site: taken while the key keeps its initial state. */
	return (__atomic_load_n(&key->enabled.counter, __ATOMIC_RELAXED) > 0) != branch;
}
