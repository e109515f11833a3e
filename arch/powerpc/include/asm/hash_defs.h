/*
 * The words the hash-miss path of the exception vectors shares with the C
 * code: page-table entry bits, the end of user space, the hash-table entry
 * words and the access bits the loader checks, the miss tests of the
 * storage exceptions and the layout of the table's geometry record.
 * Assembly includes this header too.
 */
#pragma once

#ifdef __ASSEMBLER__
#define HASH_WORD(x) x
#else
#define HASH_WORD(x) x##u
#endif

#define _PAGE_PRESENT   0x001
#define _PAGE_HASHPTE   0x002 /* loaded in the hashed page table */
#define _PAGE_READ      0x004
#define _PAGE_GUARDED   0x008
#define _PAGE_COHERENT  0x010
#define _PAGE_NO_CACHE  0x020
#define _PAGE_WRITETHRU 0x040
#define _PAGE_DIRTY     0x080
#define _PAGE_ACCESSED  0x100
#define _PAGE_EXEC      0x200
#define _PAGE_RW        0x400
#define _PAGE_SPECIAL   0x800

/* User space ends here. */
#ifdef __ASSEMBLER__
#define TASK_SIZE 0xafc00000
#else
#define TASK_SIZE 0xafc00000ul
#endif

/* HTAB entry words. */
#define HPTE_V    HASH_WORD(0x80000000)
#define HPTE_VSID HASH_WORD(0x7fffff80)
#define HPTE_H    HASH_WORD(0x00000040)
#define HPTE_API  HASH_WORD(0x0000003f)
#define HPTE_R    HASH_WORD(0x00000100)
#define HPTE_C    HASH_WORD(0x00000080)
#define HPTE_PP   HASH_WORD(0x00000003)

/* Accesses the loader checks against a page-table entry. */
#define HASH_ACCESS_LOAD  HASH_WORD(0x005) /* present, readable */
#define HASH_ACCESS_STORE HASH_WORD(0x405) /* and writable */
#define HASH_ACCESS_EXEC  HASH_WORD(0x201) /* present, executable */

/*
 * A data-storage exception is a plain missing-translation miss when its
 * status has none of these bits; an instruction-storage one when SRR1 has
 * the no-translation bit.
 */
#define DSISR_NOT_PLAIN_MISS HASH_WORD(0x84500000)
#define SRR1_NO_TRANSLATION  HASH_WORD(0x40000000)

/* ppc_htab_geom: the kernel address, the physical address and the group mask. */
#define HTAB_BASE 0
#define HTAB_PHYS 4
#define HTAB_MASK 8
