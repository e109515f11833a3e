/*
 * Jump-label sites of the console: one instruction (a no-operation or a
 * relative branch to the taken path) and its "__jump_table" entry.
 */
#pragma once

/* The site's entry: the instruction at 1, the taken path, the key (+ branch flag). */
#define JUMP_TABLE_ENTRY                        \
	".pushsection __jump_table, \"aw\"\n\t" \
	".long 1b - ., %l[l_yes] - .\n\t"       \
	".long %c0 - .\n\t"                     \
	".popsection"

static __always_inline bool arch_static_branch(static_key *key, bool branch)
{
	__asm__ goto("1:\n\t"
		     "nop\n\t" JUMP_TABLE_ENTRY
		     :
		     : "i"(&((char *)key)[branch])
		     :
		     : l_yes);
	return false;
l_yes:
	return true;
}

static __always_inline bool arch_static_branch_jump(static_key *key, bool branch)
{
	__asm__ goto("1:\n\t"
		     "b %l[l_yes]\n\t" JUMP_TABLE_ENTRY
		     :
		     : "i"(&((char *)key)[branch])
		     :
		     : l_yes);
	return false;
l_yes:
	return true;
}
