/*
 * Per-CPU memory. On this one-processor system a per-CPU area has one
 * instance and its address is that of the instance. The allocator belongs to
 * physical memory; until it exists the host tests take it from the hosted
 * layer (arch/host/percpu.cc).
 */
#pragma once

#include <norva/gfp.h>
#include <norva/types.h>

extern "C" {
/* A zeroed per-CPU area, or nullptr. */
void *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_mask gfp);
void free_percpu(void *ptr);
/* Start-up: the boot chunk, before the slab allocator exists. */
void percpu_areas_boot_init(void);
/* From now on the balance work may be queued. */
void percpu_enable_balance(void);
/* Pages the per-CPU chunks hold (the memory summary). */
unsigned long pcpu_page_total(void);
}

#define alloc_percpu_gfp(type, gfp) \
	static_cast<type *>(pcpu_alloc_noprof(sizeof(type), alignof(type), false, gfp))

template <typename T>
static inline T *per_cpu_ptr(T *ptr, unsigned cpu)
{
	(void)cpu;
	return ptr;
}

template <typename T>
static inline T *this_cpu_ptr(T *ptr)
{
	return ptr;
}

#define NR_CPUS                    1
#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < NR_CPUS; (cpu)++)
