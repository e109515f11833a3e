/*
 * The text of /proc/vmallocinfo: every busy area in address order with
 * its size, caller, pages, physical address and kind, then the lazily
 * freed areas that await a purge. The busy and lazy lists stay locked for
 * the whole read. Also the reading of the vmalloc range for the kernel's
 * memory image.
 */
#include <norva/init.h>
#include <norva/proc_fs.h>
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/seq_file.h>
#include <norva/spinlock.h>
#include <norva/vmalloc.h>

#include <asm/page.h>

#include "vmalloc_internal.h"

namespace
{

/* Positions run over the busy list, then over the lazy list. */
vmap_area *area_at(loff_t pos) NO_THREAD_SAFETY_ANALYSIS
{
	vmap_area *va;
	list_for_each_entry(va, &vmap_busy_list, link) if (!pos--) return va;
	list_for_each_entry(va, &vmap_lazy_list, link) if (!pos--) return va;
	return nullptr;
}

bool on_lazy_list(const vmap_area *area) NO_THREAD_SAFETY_ANALYSIS
{
	vmap_area *va;
	list_for_each_entry(va, &vmap_lazy_list, link) if (va == area) return true;
	return false;
}

void *info_start(seq_file *, loff_t *pos) NO_THREAD_SAFETY_ANALYSIS
{
	spin_lock(&vmap_busy_lock);
	spin_lock(&vmap_lazy_lock);
	return area_at(*pos);
}

void *info_next(seq_file *, void *, loff_t *pos)
{
	++*pos;
	return area_at(*pos);
}

void info_stop(seq_file *, void *) NO_THREAD_SAFETY_ANALYSIS
{
	spin_unlock(&vmap_lazy_lock);
	spin_unlock(&vmap_busy_lock);
}

int info_show(seq_file *m, void *v)
{
	auto *va = static_cast<vmap_area *>(v);
	bool lazy = on_lazy_list(va);
	unsigned long size = va->range_end - va->range_start;
	if (lazy) {
		seq_printf(m, "0x%08lx-0x%08lx %7ld unpurged vm_area\n", va->range_start,
			   va->range_end, long(size));
		return 0;
	}
	vm_struct *vm = va->vm;
	if (!vm) {
		if (va->area_flags & VA_RAM_MAP)
			seq_printf(m, "0x%08lx-0x%08lx %7ld vm_map_ram\n", va->range_start,
				   va->range_end, long(size));
		return 0;
	}
	if (vm->flags & VAREA_UNINITIALIZED)
		return 0;
	unsigned long base = reinterpret_cast<unsigned long>(vm->base);
	seq_printf(m, "0x%08lx-0x%08lx %7ld", base, base + vm->span, long(vm->span));
	if (vm->owner_caller)
		seq_printf(m, " %pS", vm->owner_caller);
	if (vm->page_count)
		seq_printf(m, " pages=%lu", (unsigned long)vm->page_count);
	if (vm->phys_base)
		seq_printf(m, " phys=%pa", &vm->phys_base);
	static const struct {
		unsigned long flag;
		const char *text;
	} kinds[] = {{VAREA_IOREMAP, " ioremap"}, {VAREA_SPARSE, " sparse"},
		     {VAREA_ALLOC, " vmalloc"},   {VAREA_MAP, " vmap"},
		     {VAREA_USERMAP, " user"},    {VAREA_DMA_COHERENT, " dma-coherent"}};
	for (const auto &k : kinds)
		if (vm->flags & k.flag)
			seq_puts(m, k.text);
	if (vm->page_array && is_vmalloc_addr(vm->page_array))
		seq_puts(m, " vpages");
	seq_putc(m, '\n');
	return 0;
}

} // namespace

const seq_iterator_ops vmallocinfo_seq_ops = {
    .start = info_start, .stop = info_stop, .next = info_next, .show = info_show};

namespace
{

/* Whether an area's contents may be read: not I/O, not sparse, set up. */
bool area_readable(const vmap_area *va)
{
	if (!va->vm)
		return va->area_flags & VA_RAM_MAP;
	return !(va->vm->flags & (VAREA_UNINITIALIZED | VAREA_IOREMAP | VAREA_SPARSE));
}

/* [a, end) of one area page by page: a page not present reads as zeros. */
size_t read_pages(iov_iter *iter, unsigned long a, unsigned long end)
{
	size_t done = 0;
	while (a < end) {
		unsigned long next = min(ALIGN_DOWN(a, PAGE_SIZE) + PAGE_SIZE, end);
		size_t n = next - a;
		page *p = vmalloc_to_page(reinterpret_cast<void *>(a));
		size_t got =
		    p ? _copy_to_iter(static_cast<char *>(page_address(p)) + (a & ~PAGE_MASK), n,
				      iter)
		      : iov_iter_zero(n, iter);
		done += got;
		if (got < n)
			break;
		a = next;
	}
	return done;
}

} // namespace

size_t vmalloc_read_into(iov_iter *iter, const void *addr, size_t count)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	unsigned long end = a + count < a ? ~0ul : a + count;
	size_t done = 0;
	spin_lock(&vmap_busy_lock);
	vmap_area *va;
	list_for_each_entry(va, &vmap_busy_list, link)
	{
		if (va->range_end <= a)
			continue;
		if (va->range_start >= end)
			break;
		if (a < va->range_start) {
			size_t hole = va->range_start - a;
			size_t got = iov_iter_zero(hole, iter);
			done += got;
			if (got < hole)
				goto out;
			a = va->range_start;
		}
		unsigned long stop = min(va->range_end, end);
		size_t want = stop - a;
		size_t got =
		    area_readable(va) ? read_pages(iter, a, stop) : iov_iter_zero(want, iter);
		done += got;
		if (got < want)
			goto out;
		a = stop;
	}
	if (a < end)
		done += iov_iter_zero(end - a, iter);
out:
	spin_unlock(&vmap_busy_lock);
	return done;
}

namespace
{

/* /proc/vmallocinfo, readable by root. */
int vmallocinfo_proc_init(void)
{
	(void)proc_create_seq("vmallocinfo", 0400, nullptr, &vmallocinfo_seq_ops);
	return 0;
}

} // namespace

fs_initcall(vmallocinfo_proc_init);
