/*
 * Assembly helpers: register names, the kernel base, and the conversions
 * between linked (virtual) and physical addresses of the image.
 */
#pragma once

#ifdef __ASSEMBLER__

/* clang-format off */
#define r0  %r0
#define r1  %r1
#define r2  %r2
#define r3  %r3
#define r4  %r4
#define r5  %r5
#define r6  %r6
#define r7  %r7
#define r8  %r8
#define r9  %r9
#define r10 %r10
#define r11 %r11
#define r12 %r12
#define r24 %r24
#define r25 %r25
#define r26 %r26
#define r27 %r27
#define r28 %r28
#define r29 %r29
#define r30 %r30
#define r31 %r31

#include <asm/page.h>

/* rd = physical address of a kernel symbol (the image lives at physical 0). */
#define LOAD_PHYS(rd, sym) \
	lis rd, (sym - PAGE_OFFSET)@ha; \
	addi rd, rd, (sym - PAGE_OFFSET)@l

/* rd = linked address of a symbol. */
#define LOAD_ADDR(rd, sym) \
	lis rd, sym@ha; \
	addi rd, rd, sym@l

#define _GLOBAL(name) \
	.globl name; \
	.type name, @function; \
name:
/* clang-format on */

#endif
