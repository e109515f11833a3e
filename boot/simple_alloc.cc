/*
 * The wrapper's heap. The record table sits at the start of the region; the
 * blocks follow it without gaps. A record, once it describes a block, keeps
 * that block for good: freeing only clears its in-use bit, and a later
 * request that fits is given the whole block again.
 */
#include "simple_alloc.h"

#include "bwstring.h"

namespace
{

enum : u32 {
	ENTRY_BEEN_USED = 0x01,
	ENTRY_IN_USE = 0x02,
};

struct alloc_info {
	u32 flags;
	u32 base;
	u32 size;
};
static_assert(sizeof(alloc_info) == 12);

struct {
	u32 alloc_min;
	u32 tbl_entries;
	alloc_info *alloc_tbl;
	u32 space_left;
	u32 next_base;
} heap;

alloc_info *find_in_use(void *ptr)
{
	for (u32 i = 0; i < heap.tbl_entries; i++) {
		alloc_info *e = &heap.alloc_tbl[i];
		if (!(e->flags & ENTRY_BEEN_USED))
			break;
		if ((e->flags & ENTRY_IN_USE) && e->base == (u32)(uptr)ptr)
			return e;
	}
	return nullptr;
}

/* The request rounded up to the granule, or 0 when that overflows. */
u32 round_request(unsigned long size)
{
	if (size > 0xffffffffUL - heap.alloc_min)
		return 0;
	return BOOT_ALIGN((u32)size, heap.alloc_min);
}

} // namespace

void *simple_alloc_init(void *base, unsigned long size, unsigned long granule,
			unsigned long entries)
{
	u32 start = (u32)(uptr)base;
	u32 end = start + (u32)size;

	heap.alloc_min = (u32)granule;
	heap.tbl_entries = (u32)entries;
	heap.alloc_tbl = reinterpret_cast<alloc_info *>((uptr)BOOT_ALIGN(start, 8u));
	memset(heap.alloc_tbl, 0, entries * sizeof(alloc_info));
	heap.next_base =
	    BOOT_ALIGN((u32)((uptr)heap.alloc_tbl + entries * sizeof(alloc_info)), heap.alloc_min);
	heap.space_left =
	    end > heap.next_base ? BOOT_ALIGN_DOWN(end - heap.next_base, heap.alloc_min) : 0;

	platform_ops.malloc = simple_malloc;
	platform_ops.free = simple_free;
	platform_ops.realloc = simple_realloc;
	return reinterpret_cast<void *>((uptr)(heap.next_base + heap.space_left));
}

void *simple_malloc(unsigned long size)
{
	if (!size || !heap.tbl_entries)
		return nullptr;
	u32 need = round_request(size);
	if (!need)
		return nullptr;

	for (u32 i = 0; i < heap.tbl_entries; i++) {
		alloc_info *e = &heap.alloc_tbl[i];
		if (!(e->flags & ENTRY_BEEN_USED)) {
			if (heap.space_left < need)
				return nullptr;
			e->base = heap.next_base;
			e->size = need;
			e->flags = ENTRY_BEEN_USED | ENTRY_IN_USE;
			heap.next_base += need;
			heap.space_left -= need;
			return reinterpret_cast<void *>((uptr)e->base);
		}
		if (!(e->flags & ENTRY_IN_USE) && e->size >= need) {
			e->flags |= ENTRY_IN_USE;
			return reinterpret_cast<void *>((uptr)e->base);
		}
	}
	return nullptr;
}

void simple_free(void *ptr)
{
	alloc_info *e = find_in_use(ptr);
	if (e)
		e->flags &= ~ENTRY_IN_USE;
}

void *simple_realloc(void *ptr, unsigned long size)
{
	if (!size) {
		simple_free(ptr);
		return nullptr;
	}
	if (!ptr)
		return simple_malloc(size);

	alloc_info *e = find_in_use(ptr);
	if (!e)
		return nullptr;
	if (e->size >= size)
		return ptr;

	void *fresh = simple_malloc(size);
	if (!fresh)
		return nullptr;
	memcpy(fresh, ptr, e->size);
	simple_free(ptr);
	return fresh;
}

uptr simple_alloc_reach(unsigned long size)
{
	u32 need = size ? round_request(size) : 0;
	if (size && !need)
		return ~(uptr)0;
	return (uptr)heap.next_base + need;
}

uptr simple_alloc_base(void)
{
	return (uptr)heap.alloc_tbl;
}

uptr simple_alloc_end(void)
{
	return (uptr)heap.next_base + heap.space_left;
}
