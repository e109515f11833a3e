/*
 * The architecture's part of start-up: the early machine set-up that the
 * entry code runs, the early device-tree scan, and the architecture set-up
 * that the main start routine calls.
 */
#pragma once

#include <norva/types.h>

extern "C" {
/* The memory limit ("mem=" or the tree's "norva,memory-limit"); 0: none. */
extern phys_addr_t memory_limit;
/* The lowest memory block seen by the memory scan (base all ones until one is). */
extern u64 first_memblock_base, first_memblock_size;
extern unsigned long min_low_pfn, max_low_pfn, max_pfn;
extern void *high_memory;
extern u32 ppc_dcache_bsize, ppc_icache_bsize;
/* The 8 KB stack for emergencies, allocated at set-up. */
extern void *ppc_emergency_stack;
/* The hardware description ("Hardware name"). */
extern char ppc_hardware_desc[128];
/* The delay-loop constant (loops per jiffy) until it is calibrated. */
extern unsigned long loops_per_jiffy;

/* The boot processor's hardware id, from the tree's header. */
extern u64 boot_cpu_hwid;
/* Whether the hardware id is CPU number cpu's (one processor: the boot one's). */
bool cpu_hwid_matches(int cpu, u64 hwid);

void early_machine_init(unsigned long offset, phys_addr_t tree);
void early_devtree_scan(void *tree);
void arch_setup(char **command_line);
}
