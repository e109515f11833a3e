/*
 * Kernel entry and early mapping. The boot wrapper calls the first byte of
 * the image (physical 0) with r3 = the device tree's physical address and
 * r4 = r5 = 0, translated by its one-to-one block translations. From here
 * the kernel identifies the processor and patches itself, maps itself at
 * 0xc0000000 with fresh block translations, loads the segment registers and
 * an early hashed page table, runs the early machine and MMU set-up with
 * translation on, loads the final translations and enters startup_main.
 *
 * Registers kept across the sequence: r31 the tree, r24 the processor
 * number, r25 the load offset (run address - link address), r26 the
 * image's run-time base (its physical address under the wrapper's mapping).
 */
#include <asm/cputable.h>
#include <asm/feature_fixups.h>
#include <asm/hash_defs.h>
#include <asm/ppc_asm.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/thread_info.h>

/* The image: a word holding the kernel base, read by the entry code. */
	.section .rodata
	.balign 4
kernel_base_word:
	.long PAGE_OFFSET

/*
 * The early hashed page table: 64 KB of zeros, start-up data. The linker
 * script places it on a 64 KB boundary; the section itself asks for less,
 * so that the image's segment need not start 64 KB into the file.
 */
	.section .init.data.early_hash, "aw"
	.balign 4096
early_hash:
	.space 0x10000

	.section .head.text, "ax"
_GLOBAL(head_entry)
	nop
	nop
	nop
	cmpwi	r5, 0
	beq	1f
	trap				/* a hand-over this kernel does not know */
1:	mr	r31, r3
	li	r24, 0
	bl	head_early_init
	mr	r26, r3

	bl	head_mmu_off
	bl	head_clear_bats
	bl	head_flush_tlb
	bl	head_initial_bat
	bl	head_load_segments
	mr	r3, r25
	bl	head_early_hash
	bl	head_debug_bat

	mr	r3, r25
	bl	ppc_call_setup_cpu
	mr	r3, r25
	bl	ppc_idle_setup

	/* Loaded elsewhere than physical 0: move there and go on in the copy. */
	cmpwi	r26, 0
	beq	head_at_zero
	li	r3, 0
	mr	r4, r26
	li	r5, 0x4000
	li	r6, 0
	bl	head_copy_flush
	li	r0, (2f - head_entry)
	mtctr	r0
	bctr
2:	lis	r5, (_end - PAGE_OFFSET + 0xfff)@ha
	addi	r5, r5, (_end - PAGE_OFFSET + 0xfff)@l
	rlwinm	r5, r5, 0, 0, 19	/* up to a page */
	li	r3, 0
	mr	r4, r26
	li	r6, 0x4000
	bl	head_copy_flush

head_at_zero:
	mfmsr	r3
	rlwinm	r3, r3, 0, 17, 15	/* external interrupts stay off */
	ori	r3, r3, MSR_IR | MSR_DR | MSR_RI
	LOAD_ADDR(r4, head_mmu_on)
	mtspr	SPR_SRR0, r4
	mtspr	SPR_SRR1, r3
	sync
	rfi

/*
 * The exception vectors own physical 0x100 to 0x3000 (the first 12 KB of the
 * image): the rest of the entry code lives behind them. They run with
 * translation off: SPRG3 holds the physical address of the running task's
 * ppc_thread_state, whose scratch words (0x0c: SRR0, 0x10: SRR1, 0x14: DAR,
 * 0x18: DSISR) keep the state that the next rfi overwrites. The frame is
 * r1 - 0xc0 from kernel mode, the task's stack base + 0x1f40 from user mode;
 * a frame address with bit 0x2000 set lies below a 16 KB-aligned stack's
 * base, and the exception goes on on the emergency stack instead.
 */
.macro EXC_PROLOG cont, fault=0
	mtspr	SPR_SPRG0, r10
	mtspr	SPR_SPRG1, r11
	mfspr	r10, SPR_SPRG3
	mfspr	r11, SPR_SRR0
	stw	r11, TS_SRR0(r10)
	.if \fault
	mfspr	r11, SPR_DAR
	stw	r11, TS_DAR(r10)
	mfspr	r11, SPR_DSISR
	stw	r11, TS_DSISR(r10)
	.endif
	mfspr	r11, SPR_SRR1
	stw	r11, TS_SRR1(r10)
	mfcr	r10
	andi.	r11, r11, MSR_PR
	mtspr	SPR_SPRG2, r1
	beq	1f
	mfspr	r11, SPR_SPRG3
	lwz	r1, (TASK_STACK - TASK_THREAD_OFFSET)(r11)
	addi	r1, r1, USER_FRAME_OFFSET
	b	2f
1:	addi	r1, r1, -INT_FRAME_SIZE
2:	andi.	r11, r1, THREAD_SIZE
	bne-	exc_stack_overflow
	lis	r11, \cont@ha
	addi	r11, r11, \cont@l
	mtspr	SPR_SRR0, r11
	li	r11, MSR_ME | MSR_IR | MSR_DR
	mtspr	SPR_SRR1, r11
	mfspr	r11, SPR_SPRG2
	rfi
.endm

/* The hash-miss fast path's saves in the thread's scratch words (r10 = SPRG3). */
.macro HASH_SAVE
	stw	r0, TS_HASH_R0(r10)
	stw	r3, TS_HASH_R3(r10)
	stw	r4, TS_HASH_R4(r10)
	stw	r5, TS_HASH_R5(r10)
	stw	r6, TS_HASH_R6(r10)
	stw	r8, TS_HASH_R8(r10)
	stw	r9, TS_HASH_R9(r10)
.endm

.macro HASH_RESTORE
	lwz	r0, TS_HASH_R0(r10)
	lwz	r3, TS_HASH_R3(r10)
	lwz	r4, TS_HASH_R4(r10)
	lwz	r5, TS_HASH_R5(r10)
	lwz	r6, TS_HASH_R6(r10)
	lwz	r8, TS_HASH_R8(r10)
	lwz	r9, TS_HASH_R9(r10)
.endm

.macro VECTOR v, fault=0
	.org	\v
	EXC_PROLOG exc_cont_\v, \fault
.endm

	VECTOR 0x100
	VECTOR 0x200
	/*
	 * Storage exceptions try the hash-table loader first (hash_miss_*):
	 * a plain missing-translation miss of a mapped page resumes without
	 * a frame; anything else goes on to the common prolog.
	 */
	.org	0x300
	mtspr	SPR_SPRG0, r10
	mtspr	SPR_SPRG1, r11
	mfspr	r10, SPR_SPRG3
	mfcr	r11
	stw	r11, TS_HASH_CR(r10)
	mfspr	r11, SPR_DSISR
	andis.	r11, r11, DSISR_NOT_PLAIN_MISS@h
	beq	hash_miss_data
	lwz	r11, TS_HASH_CR(r10)
	mtcrf	0xff, r11
	mfspr	r10, SPR_SPRG0
	mfspr	r11, SPR_SPRG1
exc_data_storage_prolog:
	EXC_PROLOG exc_cont_0x300, fault=1
	/* The fault address of an instruction-storage exception is SRR0, its status SRR1's cause bits. */
	.org	0x400
	mtspr	SPR_SPRG0, r10
	mtspr	SPR_SPRG1, r11
	mfspr	r10, SPR_SPRG3
	mfcr	r11
	stw	r11, TS_HASH_CR(r10)
	mfspr	r11, SPR_SRR1
	andis.	r11, r11, SRR1_NO_TRANSLATION@h
	bne	hash_miss_insn
	lwz	r11, TS_HASH_CR(r10)
	mtcrf	0xff, r11
	mfspr	r10, SPR_SPRG0
	mfspr	r11, SPR_SPRG1
exc_insn_storage_prolog:
	mtspr	SPR_SPRG0, r10
	mtspr	SPR_SPRG1, r11
	mfspr	r10, SPR_SPRG3
	mfspr	r11, SPR_SRR0
	stw	r11, TS_SRR0(r10)
	stw	r11, TS_DAR(r10)
	mfspr	r11, SPR_SRR1
	stw	r11, TS_SRR1(r10)
	andis.	r11, r11, 0x5800
	stw	r11, TS_DSISR(r10)
	mfspr	r10, SPR_SPRG0
	mfspr	r11, SPR_SPRG1
	EXC_PROLOG exc_cont_0x400
	VECTOR 0x500
	VECTOR 0x600, fault=1
	VECTOR 0x700
	VECTOR 0x800
	VECTOR 0x900
	VECTOR 0xa00
	VECTOR 0xb00
	/*
	 * System call: from user mode only, so the frame is always at the
	 * task's stack base + 0x1f40. r9-r12 are not preserved across a call.
	 */
	.org	0xc00
	mr	r11, r1
	mfspr	r10, SPR_SPRG3
	lwz	r1, (TASK_STACK - TASK_THREAD_OFFSET)(r10)
	addi	r1, r1, USER_FRAME_OFFSET
	mfspr	r9, SPR_SRR1
	mfspr	r12, SPR_SRR0
	lis	r10, syscall_cont@ha
	addi	r10, r10, syscall_cont@l
	mtspr	SPR_SRR0, r10
	li	r10, MSR_KERNEL
	mtspr	SPR_SRR1, r10
	rfi
	VECTOR 0xd00
	VECTOR 0xe00
	/* Two vectors 0x20 apart: each branches to a full prolog elsewhere. */
	.org	0xf00
	b	exc_prolog_0xf00
	.org	0xf20
	b	exc_prolog_0xf20
	.irp v, 0x1000, 0x1100, 0x1200, 0x1300, 0x1400, 0x1500, 0x1600, 0x1700
	VECTOR \v
	.endr
	.irp v, 0x1800, 0x1900, 0x1a00, 0x1b00, 0x1c00, 0x1d00, 0x1e00, 0x1f00
	VECTOR \v
	.endr
	.irp v, 0x2000, 0x2100, 0x2200, 0x2300, 0x2400, 0x2500, 0x2600, 0x2700
	VECTOR \v
	.endr
	.irp v, 0x2800, 0x2900, 0x2a00, 0x2b00, 0x2c00, 0x2d00, 0x2e00, 0x2f00
	VECTOR \v
	.endr

	.org	0x3000

/*
 * The hash-miss fast path, translation off: r10 = SPRG3 (the thread
 * state, whose scratch words hold CR and the registers saved here), the
 * interrupted r10 and r11 in SPRG0 and SPRG1, SRR0/SRR1 and DAR/DSISR
 * untouched. It walks the page directory to the entry of the address,
 * marks it accessed and loaded (and dirty for a store) with a reserved
 * update, and loads the hash-table entry (ppc_create_hpte's rules). A
 * processor without a coherent instruction cache has no per-page
 * no-execute either: whatever translation a data access loads serves
 * fetches too, so a user-mode fetch takes a readable entry as executable
 * and gets the same answer with the entry loaded or not. It
 * builds no frame and uses no stack, link or count register. On success
 * it resumes the interrupted instruction; otherwise it restores
 * everything and goes on to the vector's common prolog, where the
 * page-fault handler decides.
 */
hash_miss_data:
	HASH_SAVE
	mfspr	r4, SPR_DAR
	mfspr	r11, SPR_DSISR
	rlwinm	r3, r11, 32 - 15, 21, 21	/* store bit 0x02000000 -> writable 0x400 */
	ori	r3, r3, HASH_ACCESS_LOAD
	b	hash_load
hash_miss_insn:
	HASH_SAVE
	mfspr	r4, SPR_SRR0
	li	r3, HASH_ACCESS_EXEC

/* r3 = the access bits the entry must have, r4 = the address. */
hash_load:
	/* The table: none until the MMU set-up made it. */
	lis	r11, (ppc_htab - PAGE_OFFSET)@ha
	addi	r11, r11, (ppc_htab - PAGE_OFFSET)@l
	lwz	r0, HTAB_BASE(r11)
	cmpwi	r0, 0
	beq-	hash_fail
	/* The directory: the kernel's at and above the end of user space, never for user mode. */
	lis	r5, TASK_SIZE@h
	cmplw	r4, r5
	bge-	1f
	lwz	r5, 8(r10)			/* pgdir_phys */
	cmpwi	r5, 0
	beq-	hash_fail
	rlwinm	r6, r4, 12, 20, 29		/* (ea >> 22) * 4 */
	lwzx	r6, r5, r6
	rlwinm.	r6, r6, 0, 0, 19		/* a user table's physical address */
	beq-	hash_fail
	/* r0 = the execute bit that a readable entry counts as having. */
	li	r0, 0
FEATURE_SECTION_BEGIN
	mfspr	r0, SPR_SRR1
	rlwinm	r0, r0, 32 - 5, 22, 22		/* MSR_PR 0x4000 -> _PAGE_EXEC 0x200 */
FEATURE_SECTION_END_IF_CLEAR(CPU_FTR_COHERENT_ICACHE)
	b	2f
1:	mfspr	r5, SPR_SRR1
	andi.	r5, r5, MSR_PR
	bne-	hash_fail
	lis	r5, (ppc_kernel_pgdir - PAGE_OFFSET)@ha
	addi	r5, r5, (ppc_kernel_pgdir - PAGE_OFFSET)@l
	rlwinm	r6, r4, 12, 20, 29
	lwzx	r6, r5, r6
	rlwinm.	r6, r6, 0, 0, 19		/* the kernel's tables: kernel addresses */
	beq-	hash_fail
	xoris	r6, r6, PAGE_OFFSET@h
	li	r0, 0
2:	rlwinm	r8, r4, 22, 20, 29		/* ((ea >> 12) & 0x3ff) * 4 */
	add	r8, r6, r8
	/* Mark the entry accessed and loaded, and dirty for a store, unless an access bit lacks. */
	rlwinm	r9, r3, 32 - 3, 24, 24		/* writable 0x400 -> dirty 0x080 */
	ori	r9, r9, _PAGE_ACCESSED | _PAGE_HASHPTE
3:	lwarx	r6, 0, r8
	rlwinm	r5, r6, 7, 22, 22		/* readable 0x004 -> executable 0x200 */
	and	r5, r5, r0
	or	r5, r5, r6
	andc.	r5, r3, r5
	bne-	hash_fail_reserved
	or	r5, r6, r9
	stwcx.	r5, 0, r8
	bne-	3b
	/* r5 = the new entry, r6 = the old one, r4 = the address. */
	mfsrin	r3, r4
	rlwinm	r3, r3, 7, 1, 24		/* (vsid << 7) & 0x7fffff80 */
	rlwimi	r3, r4, 10, 26, 31		/* | (ea >> 22) & 0x3f */
	oris	r3, r3, HPTE_V@h		/* r3 = word 0 */
	/* Word 1: user pages PP 3, or 1 when writable and dirty; kernel pages PP 0. */
	rlwinm	r9, r5, 0, 0, 29
	lis	r0, TASK_SIZE@h
	cmplw	r4, r0
	bge	4f
	ori	r9, r9, 3
	andi.	r0, r5, _PAGE_RW | _PAGE_DIRTY
	cmpwi	r0, _PAGE_RW | _PAGE_DIRTY
	bne	4f
	xori	r9, r9, 2
4:	li	r0, _PAGE_SPECIAL | _PAGE_RW | _PAGE_EXEC | _PAGE_READ
	andc	r9, r9, r0
FEATURE_SECTION_BEGIN
	rlwinm	r9, r9, 0, 28, 26		/* no coherence bit without the feature */
FEATURE_SECTION_END_IF_CLEAR(CPU_FTR_NEED_COHERENT)
	/* The primary group: HTABORG | ((vsid & 0x7ffff) ^ ((ea >> 12) & 0xffff)) & mask) << 6. */
	rlwinm	r5, r3, 32 - 7, 13, 31		/* vsid & 0x7ffff */
	rlwinm	r0, r4, 20, 16, 31		/* (ea >> 12) & 0xffff */
	xor	r5, r5, r0
	lwz	r0, HTAB_MASK(r11)
	and	r5, r5, r0
	rlwinm	r5, r5, 6, 0, 25
	lwz	r0, HTAB_PHYS(r11)
	or	r8, r5, r0			/* r8 = the primary group */
	lwz	r0, HTAB_MASK(r11)
	rlwinm	r0, r0, 6, 0, 25		/* r0 = mask << 6, the secondary's XOR */
	/* An entry already loaded is rewritten in place (word 1 only). */
	andi.	r6, r6, _PAGE_HASHPTE
	beq	6f
	tlbie	r4
	sync
	mr	r5, r8
	mr	r6, r3
5:	addi	r10, r5, 64
51:	lwz	r11, 0(r5)
	cmplw	r11, r6
	beq	hash_store_w1
	addi	r5, r5, 8
	cmplw	r5, r10
	blt	51b
	andi.	r11, r6, HPTE_H
	bne	6f
	xor	r5, r8, r0
	ori	r6, r6, HPTE_H
	b	5b
	/* A free slot in the primary group, then the secondary (H set). */
6:	mr	r5, r8
	addi	r10, r5, 64
61:	lwz	r11, 0(r5)
	andis.	r11, r11, HPTE_V@h
	beq	hash_store_new
	addi	r5, r5, 8
	cmplw	r5, r10
	blt	61b
	andi.	r11, r3, HPTE_H
	bne	7f
	xor	r8, r8, r0
	ori	r3, r3, HPTE_H
	b	6b
	/* Both full: the primary's slot that the replacement counter names. */
7:	xor	r8, r8, r0
	rlwinm	r3, r3, 0, 26, 24		/* back to the primary: H clear */
	lis	r11, (ppc_hpte_next_slot - PAGE_OFFSET)@ha
	lwz	r5, (ppc_hpte_next_slot - PAGE_OFFSET)@l(r11)
	addi	r5, r5, 8
	andi.	r5, r5, 0x38
	stw	r5, (ppc_hpte_next_slot - PAGE_OFFSET)@l(r11)
	add	r5, r8, r5
	li	r11, 0
	stw	r11, 0(r5)
	sync
hash_store_new:
	stw	r9, 4(r5)
	sync
	stw	r3, 0(r5)
	sync
	b	hash_done
hash_store_w1:
	stw	r9, 4(r5)
	sync
hash_done:
	mfspr	r10, SPR_SPRG3
	HASH_RESTORE
	lwz	r11, TS_HASH_CR(r10)
	mtcrf	0xff, r11
	mfspr	r10, SPR_SPRG0
	mfspr	r11, SPR_SPRG1
	rfi

/* A failed reserved update: drop the reservation, then fail. */
hash_fail_reserved:
	stwcx.	r6, 0, r8
hash_fail:
	andi.	r3, r3, _PAGE_EXEC		/* in the access: an instruction fetch */
	HASH_RESTORE
	lwz	r11, TS_HASH_CR(r10)
	bne	1f
	mtcrf	0xff, r11
	mfspr	r10, SPR_SPRG0
	mfspr	r11, SPR_SPRG1
	b	exc_data_storage_prolog
1:	mtcrf	0xff, r11
	mfspr	r10, SPR_SPRG0
	mfspr	r11, SPR_SPRG1
	b	exc_insn_storage_prolog

exc_prolog_0xf00:
	EXC_PROLOG exc_cont_0xf00
exc_prolog_0xf20:
	EXC_PROLOG exc_cont_0xf20

/*
 * The guard fired (r10 = the interrupted CR, SPRG2 = the interrupted r1, the
 * scratch words saved): the frame goes on the emergency stack, trap 0.
 */
exc_stack_overflow:
	lis	r11, (ppc_emergency_stack - PAGE_OFFSET)@ha
	lwz	r1, (ppc_emergency_stack - PAGE_OFFSET)@l(r11)
	addi	r1, r1, USER_FRAME_OFFSET
	lis	r11, exc_cont_overflow@ha
	addi	r11, r11, exc_cont_overflow@l
	mtspr	SPR_SRR0, r11
	li	r11, MSR_ME | MSR_IR | MSR_DR
	mtspr	SPR_SRR1, r11
	mfspr	r11, SPR_SPRG2
	rfi

/*
 * Returns kernel base + load offset in r3 and the load offset in r25.
 * Runs at the address the wrapper put the image at, so every address it
 * forms adds the offset; so do cpu_identify and the fix-ups it calls. The
 * C calls run on the initial task's stack (the caller's may be none).
 */
head_early_init:
	mflr	r27
	bl	.Lhere
.Lhere:	mflr	r25
	LOAD_ADDR(r8, .Lhere)
	subf	r25, r8, r25
	LOAD_ADDR(r8, kernel_base_word)
	lwzx	r9, r8, r25
	lis	r10, PAGE_OFFSET@h
	cmplw	r9, r10
	bne	2f
	LOAD_ADDR(r8, __bss_start)
	add	r8, r8, r25
	LOAD_ADDR(r9, __bss_stop)
	add	r9, r9, r25
	li	r0, 0
	addi	r10, r9, -32
	/*
	 * With the data cache on (as the wrapper leaves it) and a line-aligned
	 * start, whole lines are established as zero in the cache: the dirty
	 * lines survive the cache set-up, which invalidates only a cache that
	 * was off. Otherwise eight words a round while a whole round fits;
	 * then word by word.
	 */
	mfspr	r11, SPR_HID0
	andi.	r11, r11, HID0_DCE
	beq	1f
	andi.	r11, r8, 31
	bne	1f
4:	cmplw	r8, r10
	bgt	3f
	dcbz	0, r8
	addi	r8, r8, 32
	b	4b
1:	cmplw	r8, r10
	bgt	3f
	stw	r0, 0(r8)
	stw	r0, 4(r8)
	stw	r0, 8(r8)
	stw	r0, 12(r8)
	stw	r0, 16(r8)
	stw	r0, 20(r8)
	stw	r0, 24(r8)
	stw	r0, 28(r8)
	addi	r8, r8, 32
	b	1b
3:	cmplw	r8, r9
	bge	2f
	stw	r0, 0(r8)
	addi	r8, r8, 4
	b	3b
	/* A stack of our own for the C calls: the initial task's, at its run address. */
2:	LOAD_ADDR(r1, init_stack + THREAD_SIZE - 16)
	add	r1, r1, r25
	li	r0, 0
	stw	r0, 0(r1)
	mr	r3, r25
	mfpvr	r4
	bl	cpu_identify
	mr	r3, r25
	bl	ppc_early_apply_fixups
	lis	r3, PAGE_OFFSET@h
	add	r3, r3, r25
	mtlr	r27
	blr

/*
 * Continues at the instruction after the call with translation off. Under
 * the wrapper's one-to-one mapping the return address is also physical.
 */
head_mmu_off:
	mfmsr	r3
	andi.	r0, r3, MSR_IR | MSR_DR
	beqlr
	andc	r3, r3, r0
	mflr	r4
	mtspr	SPR_SRR0, r4
	mtspr	SPR_SRR1, r3
	sync
	rfi

_GLOBAL(head_clear_bats)
	li	r0, 0
	mtspr	SPR_IBAT0U, r0
	mtspr	SPR_IBAT0U + 1, r0
	mtspr	SPR_IBAT0U + 2, r0
	mtspr	SPR_IBAT0U + 3, r0
	mtspr	SPR_IBAT0U + 4, r0
	mtspr	SPR_IBAT0U + 5, r0
	mtspr	SPR_IBAT0U + 6, r0
	mtspr	SPR_IBAT0U + 7, r0
	mtspr	SPR_DBAT0U, r0
	mtspr	SPR_DBAT0U + 1, r0
	mtspr	SPR_DBAT0U + 2, r0
	mtspr	SPR_DBAT0U + 3, r0
	mtspr	SPR_DBAT0U + 4, r0
	mtspr	SPR_DBAT0U + 5, r0
	mtspr	SPR_DBAT0U + 6, r0
	mtspr	SPR_DBAT0U + 7, r0
MMU_FEATURE_SECTION_BEGIN
	mtspr	SPR_IBAT4U, r0
	mtspr	SPR_IBAT4U + 1, r0
	mtspr	SPR_IBAT4U + 2, r0
	mtspr	SPR_IBAT4U + 3, r0
	mtspr	SPR_IBAT4U + 4, r0
	mtspr	SPR_IBAT4U + 5, r0
	mtspr	SPR_IBAT4U + 6, r0
	mtspr	SPR_IBAT4U + 7, r0
	mtspr	SPR_DBAT4U, r0
	mtspr	SPR_DBAT4U + 1, r0
	mtspr	SPR_DBAT4U + 2, r0
	mtspr	SPR_DBAT4U + 3, r0
	mtspr	SPR_DBAT4U + 4, r0
	mtspr	SPR_DBAT4U + 5, r0
	mtspr	SPR_DBAT4U + 6, r0
	mtspr	SPR_DBAT4U + 7, r0
MMU_FEATURE_SECTION_END_IF_SET(MMU_FTR_USE_HIGH_BATS)
	blr

/* The TLB entries of the 1024 pages from 0x003ff000 down to 0. */
head_flush_tlb:
	lis	r10, 0x40
1:	addic.	r10, r10, -0x1000
	tlbie	r10
	bgt	1b
	sync
	blr

/* IBAT0/DBAT0: 0xc0000000 -> 0 over 256 MB, supervisor only, cached. */
head_initial_bat:
	lis	r11, 0xc000
	ori	r11, r11, 0x1ffe
	li	r8, 2
	mtspr	SPR_DBAT0U + 1, r8
	mtspr	SPR_DBAT0U, r11
	mtspr	SPR_IBAT0U + 1, r8
	mtspr	SPR_IBAT0U, r11
	isync
	blr

/* DBAT1: 0xfffe0000 -> 0x0d000000 over 128 KB, uncached and guarded (the early console). */
head_debug_bat:
	lis	r8, 0x0d00
	ori	r8, r8, 0x002a
	lis	r11, 0xfffe
	ori	r11, r11, 0x0002
	mtspr	SPR_DBAT0U + 3, r8
	mtspr	SPR_DBAT0U + 2, r11
	blr

/* Segment n gets VSID n x 0x111; segments 11-15 (the kernel's) the user key. */
_GLOBAL(head_load_segments)
	li	r3, 0
	li	r4, 0
	li	r0, 16
	mtctr	r0
1:	lis	r5, 0xb000
	cmplw	r4, r5
	mr	r6, r3
	blt	2f
	oris	r6, r6, 0x2000		/* SR_KP */
2:	mtsrin	r6, r4
	addi	r3, r3, 0x111
	addis	r4, r4, 0x1000
	bdnz	1b
	blr

/* The TLB entries of the 1024 pages from 0xc0000000, then SDR1 = the early table. */
head_early_hash:
	sync
	isync
	lis	r10, 0xc000
	li	r0, 1024
	mtctr	r0
1:	tlbie	r10
	addi	r10, r10, 0x1000
	bdnz	1b
	sync
	LOAD_PHYS(r6, early_hash)
	mtspr	SPR_SDR1, r6
	blr

/*
 * Copies 32-byte lines from r4 + offset to r3 + offset, offset from r6 up to
 * r5, making each line visible to instruction fetch; returns the next offset.
 */
head_copy_flush:
	addi	r5, r5, -4
	addi	r6, r6, -4
4:	li	r0, 8
	mtctr	r0
3:	addi	r6, r6, 4
	lwzx	r0, r6, r4
	stwx	r0, r6, r3
	bdnz	3b
	dcbst	r6, r3
	sync
	icbi	r6, r3
	cmplw	r6, r5
	blt	4b
	sync
	isync
	addi	r3, r6, 4
	blr

/* Calls the identified processor's set-up routine (translation off) with (offset, entry). */
ppc_call_setup_cpu:
	LOAD_ADDR(r4, cur_cpu_spec)
	lwzx	r4, r4, r3
	add	r4, r4, r3
	lwz	r5, CPU_SPEC_SETUP(r4)
	cmpwi	r5, 0
	beqlr
	add	r5, r5, r3
	mtctr	r5
	bctr

/* Translated, at the linked addresses, through IBAT0/DBAT0. */
	.text
_GLOBAL(head_mmu_on)
	LOAD_ADDR(r2, init_task)
	LOAD_PHYS(r4, init_task + TASK_THREAD_OFFSET)
	mtspr	SPR_SPRG3, r4
	LOAD_ADDR(r5, init_stack)
	stw	r5, TASK_STACK(r2)
	LOAD_PHYS(r6, ppc_kernel_pgdir)
	rlwinm	r6, r6, 4, 0xffff01ff
	mtspr	SPR_SDR1, r6
	LOAD_ADDR(r1, init_stack + THREAD_SIZE - 16)
	li	r0, 0
	stw	r0, 0(r1)

	li	r3, 0
	mr	r4, r31
	bl	early_machine_init
	bl	ppc_save_cpu_setup
	bl	ppc_mmu_init
	bl	ppc_mmu_init_hw_patch

	LOAD_PHYS(r4, 2f)
	li	r3, MSR_ME | MSR_RI
	mtspr	SPR_SRR0, r4
	mtspr	SPR_SRR1, r3
	sync
	rfi
2:	bl	head_load_mmu
	li	r4, MSR_KERNEL
	LOAD_ADDR(r3, startup_main)
	mtspr	SPR_SRR0, r3
	mtspr	SPR_SRR1, r4
	sync
	rfi

/* Loads BAT number n from the image at rb (physical): each upper word is cleared first. */
.macro LOAD_BAT n, rb, ra, rc
	.if \n < 4
	.set ibat, SPR_IBAT0U + 2 * \n
	.set dbat, SPR_DBAT0U + 2 * \n
	.else
	.set ibat, SPR_IBAT4U + 2 * (\n - 4)
	.set dbat, SPR_DBAT4U + 2 * (\n - 4)
	.endif
	li	\ra, 0
	mtspr	ibat, \ra
	mtspr	dbat, \ra
	lwz	\ra, \n * 16 + 0(\rb)
	lwz	\rc, \n * 16 + 4(\rb)
	mtspr	ibat, \ra
	mtspr	ibat + 1, \rc
	lwz	\ra, \n * 16 + 8(\rb)
	lwz	\rc, \n * 16 + 12(\rb)
	mtspr	dbat, \ra
	mtspr	dbat + 1, \rc
.endm

/* All sixteen BAT pairs from ppc_bats (translation off). */
load_bat_image:
	LOAD_PHYS(r3, ppc_bats)
	LOAD_BAT 0, r3, r4, r5
	LOAD_BAT 1, r3, r4, r5
	LOAD_BAT 2, r3, r4, r5
	LOAD_BAT 3, r3, r4, r5
MMU_FEATURE_SECTION_BEGIN
	LOAD_BAT 4, r3, r4, r5
	LOAD_BAT 5, r3, r4, r5
	LOAD_BAT 6, r3, r4, r5
	LOAD_BAT 7, r3, r4, r5
MMU_FEATURE_SECTION_END_IF_SET(MMU_FTR_USE_HIGH_BATS)
	blr

/* With translation off: the final SDR1 and BATs. */
head_load_mmu:
	mflr	r12
	sync
	isync
	lis	r6, 0xc000
	li	r0, 1024
	mtctr	r0
1:	tlbie	r6
	addi	r6, r6, 0x1000
	bdnz	1b
	sync
	LOAD_PHYS(r6, ppc_sdr1)
	lwz	r6, 0(r6)
	mtspr	SPR_SDR1, r6
	bl	load_bat_image
	isync
	mtlr	r12
	blr

/*
 * Reloads every BAT from ppc_bats at run time: untranslated, with external
 * interrupts off, then back to the caller with its machine state.
 */
_GLOBAL(head_reload_bats)
	mflr	r9
	mfmsr	r10
	LOAD_PHYS(r4, 1f)
	li	r3, MSR_ME | MSR_RI
	mtspr	SPR_SRR0, r4
	mtspr	SPR_SRR1, r3
	sync
	rfi
1:	bl	head_clear_bats
	bl	load_bat_image
	li	r3, MSR_ME
	mtmsr	r3
	mtspr	SPR_SRR0, r9
	mtspr	SPR_SRR1, r10
	sync
	rfi
