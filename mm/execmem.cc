/*
 * Executable memory: per kind of use, a range (with an optional fallback),
 * a protection and an alignment. Kinds without a range of their own take
 * the default one; module data is never executable.
 */
#include <norva/execmem.h>
#include <norva/gfp.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/vmalloc.h>

#include <asm/page.h>
#include <asm/pgtable.h>

#include "vmalloc_internal.h"

namespace
{

// Executable memory comes from a table of address ranges indexed by kind, which execmem_init
// checks, completes and then publishes through active_table. Until that succeeds, execmem_get
// returns null for all requests. Allocation tries the kind's main range, then its fallback if it
// has one, and both go through vmalloc. A table passed in is edited in place and kept by pointer,
// so it must outlive its use here.
execmem_table builtin_table;
execmem_table *active_table;

// The no-warning flag keeps a full first range quiet, since the fallback may still succeed;
// execmem_get reports the final failure.
void *alloc_from(const execmem_area_range &r, unsigned long start, unsigned long end,
		 unsigned long size, const void *caller)
{
	return vmalloc_in_range(size, r.align_bytes, start, end, GFP_KERNEL | __GFP_NOWARN,
				r.page_prot, VAREA_FLUSH_RESET_PERMS, -1, caller);
}

} // namespace

extern "C" {

void execmem_init(execmem_table *table)
{
	bool from_arch = table != nullptr;
	if (!table) {
		table = &builtin_table;
		*table = {};
		table->ranges[EXECMEM_DEFAULT] = {.start = vmalloc_ops.range_start(),
						  .end = vmalloc_ops.range_end(),
						  .page_prot = PAGE_KERNEL_X,
						  .align_bytes = 1};
	}
	// Unpublished first, so a table that fails the check below leaves no earlier one in use.
	active_table = nullptr;
	const execmem_area_range &def = table->ranges[EXECMEM_DEFAULT];
	if (!def.start || !def.end || !def.page_prot || (from_arch && !def.align_bytes)) {
		pr_err("execmem: Invalid parameters for execmem allocator, module loading will "
		       "fail");
		return;
	}
	static bool rox_warned;
	for (execmem_area_range &r : table->ranges) {
		if (!(r.flags & EXECMEM_RANGE_ROX))
			continue;
		if (!rox_warned) {
			rox_warned = true;
			pr_warn("execmem: ROX cache is not supported\n");
		}
		r.flags &= ~EXECMEM_RANGE_ROX;
	}
	// A kind without a start copies the whole default entry, fallback and alignment included. The
	// ROX flags are already stripped, so none is inherited.
	for (unsigned k = 1; k < EXECMEM_KIND_COUNT; k++) {
		execmem_area_range &r = table->ranges[k];
		if (r.start)
			continue;
		r = def;
		if (k == EXECMEM_MODULE_DATA)
			r.page_prot = PAGE_KERNEL;
	}
	active_table = table;
}

void *execmem_get(execmem_kind kind, unsigned long size)
{
	if (!active_table || unsigned(kind) >= EXECMEM_KIND_COUNT)
		return nullptr;
	const execmem_area_range &r = active_table->ranges[kind];
	size = ALIGN(size, PAGE_SIZE);
	// Taken here, not in alloc_from, so the recorded address is that of execmem_get's caller.
	const void *caller = __builtin_return_address(0);
	void *p = alloc_from(r, r.start, r.end, size, caller);
	if (!p && r.alt_start)
		p = alloc_from(r, r.alt_start, r.alt_end, size, caller);
	if (!p) {
		// At most 10 warnings per 5 seconds, shared by all kinds.
		static DEFINE_RATELIMIT_STATE(fail_limit, 5 * HZ, 10);
		if (__ratelimit(&fail_limit))
			pr_warn("execmem: unable to allocate memory\n");
	}
	return p;
}

void execmem_release(void *addr)
{
	vfree(addr);
}

// The unsigned cast also rejects negative kinds. As execmem_init strips the flag, this is true
// only if it is set in the published table afterwards.
bool execmem_rox_kind(execmem_kind kind)
{
	return active_table && unsigned(kind) < EXECMEM_KIND_COUNT &&
	       (active_table->ranges[kind].flags & EXECMEM_RANGE_ROX);
}

} // extern "C"
