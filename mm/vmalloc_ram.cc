/*
 * vm_map_ram: short-lived mappings of a few caller pages. Requests of up
 * to 32 pages are rounded up to a power of two and carved from the front
 * of 4 MB blocks, so they need no tree operation; freed pieces become
 * dirty, and a block whose every page is dirty is freed lazily as one
 * area. Larger requests get an area of their own. The few blocks are kept
 * on one list in place of a table keyed by address.
 */
#include <norva/bitmap.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/kernel.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/vmalloc.h>

#include <asm/page.h>
#include <asm/pgtable.h>

#include "vmalloc_internal.h"

namespace
{

struct vmap_ram_block {
	vmap_area *va;
	u32 free, dirty;
	unsigned long used[BITS_TO_LONGS(VMAP_RAM_BLOCK_PAGES)];
	u32 dirty_min, dirty_max;
	list_head free_link; /* on the list of blocks with free pages */
	list_head all_link;
};

DEFINE_SPINLOCK(block_lock);
list_head free_blocks GUARDED_BY(block_lock) = LIST_HEAD_INIT(free_blocks);
list_head all_blocks GUARDED_BY(block_lock) = LIST_HEAD_INIT(all_blocks);

unsigned order_for_pages(unsigned count)
{
	unsigned order = 0;
	while ((1u << order) < count)
		order++;
	return order;
}

unsigned long block_start(const vmap_ram_block *b)
{
	return b->va->range_start;
}

/* Takes 2^order pages from a block with room, or from a new one: the address or 0. */
unsigned long block_take(unsigned order)
{
	u32 n = 1u << order;
	spin_lock(&block_lock);
	vmap_ram_block *b;
	list_for_each_entry(b, &free_blocks, free_link)
	{
		if (b->free < n)
			continue;
		u32 index = VMAP_RAM_BLOCK_PAGES - b->free;
		b->free -= n;
		bitmap_set(b->used, index, n);
		if (!b->free)
			list_del_init(&b->free_link);
		unsigned long addr = block_start(b) + index * PAGE_SIZE;
		spin_unlock(&block_lock);
		return addr;
	}
	spin_unlock(&block_lock);

	b = static_cast<vmap_ram_block *>(kzalloc(sizeof(*b), GFP_KERNEL));
	if (!b)
		return 0;
	vmap_area *va =
	    vmap_area_alloc(VMAP_RAM_BLOCK_PAGES * PAGE_SIZE, VMAP_RAM_BLOCK_PAGES * PAGE_SIZE,
			    GFP_KERNEL, VA_RAM_MAP | VA_RAM_BLOCK);
	if (is_error_ptr(va)) {
		kfree(b);
		return 0;
	}
	b->va = va;
	b->free = VMAP_RAM_BLOCK_PAGES - n;
	b->dirty_min = VMAP_RAM_BLOCK_PAGES;
	b->dirty_max = 0;
	bitmap_set(b->used, 0, n);
	spin_lock(&block_lock);
	list_add_tail(&b->all_link, &all_blocks);
	list_add_tail(&b->free_link, &free_blocks);
	spin_unlock(&block_lock);
	return block_start(b);
}

vmap_ram_block *block_of(unsigned long addr) REQUIRES(block_lock)
{
	vmap_ram_block *b;
	list_for_each_entry(b, &all_blocks, all_link)
	{
		if (addr >= block_start(b) && addr < b->va->range_end)
			return b;
	}
	return nullptr;
}

} // namespace

extern "C" {

void *vm_map_ram(page **pages, unsigned count, int node)
{
	(void)node;
	if (!count)
		return nullptr;
	unsigned long addr;
	if (count > VMAP_RAM_MAX_PAGES) {
		vmap_area *va =
		    vmap_area_alloc(count * PAGE_SIZE, PAGE_SIZE, GFP_KERNEL, VA_RAM_MAP);
		if (is_error_ptr(va))
			return nullptr;
		addr = va->range_start;
	} else {
		addr = block_take(order_for_pages(count));
		if (!addr)
			return nullptr;
	}
	if (vmap_map_pages(addr, pages, count, PAGE_KERNEL)) {
		vm_unmap_ram(reinterpret_cast<void *>(addr), count);
		return nullptr;
	}
	return reinterpret_cast<void *>(addr);
}

void vm_unmap_ram(const void *mem, unsigned count)
{
	auto addr = reinterpret_cast<unsigned long>(mem);
	BUG_ON(!is_vmalloc_addr(mem) || (addr & ~PAGE_MASK));
	if (count > VMAP_RAM_MAX_PAGES) {
		vmap_area *va = vmap_area_find(addr);
		BUG_ON(!va);
		vmap_unmap_range(va->range_start, va->range_end);
		vmap_area_free_lazy(va);
		return;
	}
	unsigned order = order_for_pages(count);
	u32 n = 1u << order;
	spin_lock(&block_lock);
	vmap_ram_block *b = block_of(addr);
	BUG_ON(!b);
	u32 offset = u32((addr - block_start(b)) >> PAGE_SHIFT);
	bitmap_clear(b->used, offset, n);
	b->dirty_min = min(b->dirty_min, offset);
	b->dirty_max = max(b->dirty_max, offset + n);
	b->dirty += n;
	bool whole = b->dirty == VMAP_RAM_BLOCK_PAGES;
	if (whole) {
		list_del(&b->all_link);
		if (!list_empty(&b->free_link))
			list_del_init(&b->free_link);
	}
	spin_unlock(&block_lock);
	vmap_unmap_range(addr, addr + n * PAGE_SIZE);
	if (whole) {
		/* No reader looks a block up without the lock, so the record goes at once. */
		vmap_area_free_lazy(b->va);
		kfree(b);
	}
}

} // extern "C"
