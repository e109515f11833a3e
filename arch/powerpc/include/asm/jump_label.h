/*
 * Jump-label sites of the console: one instruction (a no-operation or a
 * relative branch to the taken path) and its "__jump_table" entry.
 */
#pragma once

static __always_inline bool arch_static_branch(static_key *key, bool branch)
{
	__asm__ goto("1:\n\t"
		     "nop\n\t"
		     ".pushsection __jump_table, \"aw\"\n\t"
		     ".long 1b - ., %l[l_yes] - .\n\t"
		     ".long %c0 - .\n\t"
		     ".popsection"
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
		     "b %l[l_yes]\n\t"
		     ".pushsection __jump_table, \"aw\"\n\t"
		     ".long 1b - ., %l[l_yes] - .\n\t"
		     ".long %c0 - .\n\t"
		     ".popsection"
		     :
		     : "i"(&((char *)key)[branch])
		     :
		     : l_yes);
	return false;
l_yes:
	return true;
}
