/*
 * Static-call sites on the console: a "bl" to the key's trampoline with
 * its ".static_call_sites" entry, for calls of no argument that return a
 * word, and the trampoline itself (the layout of asm/static_call.h).
 */
#pragma once

#include <norva/compiler.h>

struct static_call_target;

/* Calls through the site: a direct call once the site is rewritten. */
static __always_inline unsigned long static_call_site_run(static_call_target *key, void *tramp)
{
	register unsigned long r3 asm("r3");
	asm volatile("1:\n\tbl %c1\n\t"
		     ".pushsection .static_call_sites, \"aw\"\n\t"
		     ".balign 4\n\t"
		     ".long 1b - ., %c2 - .\n\t"
		     ".popsection"
		     : "=r"(r3)
		     : "i"(tramp), "i"(key)
		     : "r0", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "lr",
		       "xer", "cr0", "cr1", "cr5", "cr6", "cr7", "memory");
	return r3;
}

/* An eight-word trampoline named name, returning 0 until its key is first updated. */
#define STATIC_CALL_TRAMP_DEFINE(name)                                             \
	asm(".pushsection .text\n\t.balign 32\n\t.globl " #name "\n" #name ":\n\t" \
	    "b 1f\n\tlis 12, 2f@ha\n\tlwz 12, 2f@l(12)\n\tmtctr 12\n\tbctr\n"      \
	    "1:\tli 3, 0\n\tblr\n2:\t.long 0\n\t.popsection");                     \
	extern "C" u32 name[]
