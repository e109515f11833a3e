/*
 * Prefilled sheaves: a caller's private stack of objects of one cache,
 * filled ahead of time (from the spare sheaf, the store's full sheaves,
 * then the slabs) so that later allocations cannot fail. While a sheaf is
 * handed out its first link word holds its capacity and its second marks
 * a fill from emergency reserves.
 */
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/preempt.h>
#include <norva/slab.h>

#include <asm/irqflags.h>

#include "internal.h"
#include "slab_internal.h"

namespace
{

u32 capacity_of(const object_sheaf *sh)
{
	return u32(reinterpret_cast<uintptr_t>(sh->link[0]));
}

void set_handed_out(object_sheaf *sh, u32 capacity, bool reserve)
{
	sh->link[0] = reinterpret_cast<void *>(uintptr_t(capacity));
	sh->link[1] = reinterpret_cast<void *>(uintptr_t(reserve));
}

bool from_reserves(const object_sheaf *sh)
{
	return sh->link[1] != nullptr;
}

/* A pointer-moving step from the store's partly drained or first full sheaf. */
bool take_from_store(kmem_cache *c, object_sheaf *sh, u32 capacity)
{
	sheaf_store *st = c->store;
	if (!st)
		return false;
	unsigned long flags = arch_local_irq_save();
	object_sheaf *src = st->partial_full;
	st->partial_full = nullptr;
	arch_local_irq_restore(flags);
	if (!src)
		src = store_take(&st->full_list, &st->full_count);
	if (!src)
		return false;
	while (sh->count < capacity && src->count)
		sh->slots[sh->count++] = src->slots[--src->count];
	if (src->count) {
		flags = arch_local_irq_save();
		st->partial_full = src;
		arch_local_irq_restore(flags);
	} else {
		store_put(&st->empty_list, &st->empty_count, src);
	}
	return true;
}

/* Tops the sheaf up to its capacity: 0 or -ENOMEM (what came stays in it). */
int top_up(kmem_cache *c, gfp_mask gfp, object_sheaf *sh)
{
	u32 capacity = capacity_of(sh);
	while (sh->count < capacity && take_from_store(c, sh, capacity))
		;
	if (sh->count >= capacity)
		return 0;
	bool reserves = gfp_may_use_reserves(gfp);
	gfp_mask first = gfp | __GFP_NOMEMALLOC | (reserves ? __GFP_NOWARN : 0);
	u32 need = capacity - sh->count;
	sh->count += slab_alloc_from_slabs(c, first, sh->slots + sh->count, need, need);
	if (sh->count < capacity && reserves) {
		need = capacity - sh->count;
		sh->count += slab_alloc_from_slabs(c, gfp, sh->slots + sh->count, need, need);
		set_handed_out(sh, capacity, true);
	}
	return sh->count < capacity ? -ENOMEM : 0;
}

void flush_and_free(kmem_cache *c, object_sheaf *sh)
{
	sheaf_drain(c, sh);
	kfree(sh);
}

/* The spare, else a full then an empty sheaf of the store, else a new one. */
object_sheaf *standard_sheaf(kmem_cache *c, gfp_mask gfp)
{
	cpu_sheaf_slots *slots = c->cpu_slots;
	object_sheaf *sh = nullptr;
	preempt_disable();
	if (!slots->busy && slots->spare_sheaf) {
		sh = slots->spare_sheaf;
		slots->spare_sheaf = nullptr;
	}
	preempt_enable();
	if (!sh && c->store) {
		sh = store_take(&c->store->full_list, &c->store->full_count);
		if (!sh)
			sh = store_take(&c->store->empty_list, &c->store->empty_count);
	}
	if (!sh)
		sh = sheaf_alloc_sized(c, gfp, c->sheaf_capacity);
	return sh;
}

} // namespace

extern "C" {

object_sheaf *sheaf_prefill(kmem_cache *c, gfp_mask gfp, u32 count)
{
	object_sheaf *sh;
	if (count > c->sheaf_capacity) {
		sh = sheaf_alloc_sized(c, gfp, count);
		if (!sh)
			return nullptr;
		sh->count = slab_alloc_from_slabs(c, gfp, sh->slots, count, count);
		if (sh->count < count) {
			flush_and_free(c, sh);
			return nullptr;
		}
		set_handed_out(sh, count, false);
		return sh;
	}
	sh = standard_sheaf(c, gfp);
	if (!sh)
		return nullptr;
	set_handed_out(sh, c->sheaf_capacity, false);
	if (sh->count < count && top_up(c, gfp, sh)) {
		flush_and_free(c, sh);
		return nullptr;
	}
	return sh;
}

int sheaf_top_up(kmem_cache *c, gfp_mask gfp, object_sheaf **sheaf, u32 count)
{
	object_sheaf *sh = *sheaf;
	if (!sh)
		return -EINVAL;
	if (sh->count >= count)
		return 0;
	if (capacity_of(sh) < count) {
		object_sheaf *bigger = sheaf_prefill(c, gfp, count);
		if (!bigger)
			return -ENOMEM;
		sheaf_give_back(c, gfp, sh);
		*sheaf = bigger;
		return 0;
	}
	return top_up(c, gfp, sh);
}

void sheaf_give_back(kmem_cache *c, gfp_mask gfp, object_sheaf *sh)
{
	if (capacity_of(sh) == c->sheaf_capacity && !from_reserves(sh) && c->store) {
		cpu_sheaf_slots *slots = c->cpu_slots;
		bool kept = false;
		preempt_disable();
		if (!slots->busy && !slots->spare_sheaf) {
			slots->spare_sheaf = sh;
			kept = true;
		}
		preempt_enable();
		if (kept)
			return;
		if (load_once(c->store->full_count) < SHEAF_STORE_MAX && !top_up(c, gfp, sh)) {
			store_put(&c->store->full_list, &c->store->full_count, sh);
			return;
		}
	}
	flush_and_free(c, sh);
}

void *slab_sheaf_take_object(kmem_cache *c, gfp_mask gfp, object_sheaf *sh)
{
	if (!sh->count)
		return nullptr;
	void *obj = sh->slots[--sh->count];
	if (gfp & __GFP_ZERO)
		__builtin_memset(obj, 0, c->object_size);
	return obj;
}

u32 sheaf_object_count(const object_sheaf *sh)
{
	return sh->count;
}

} // extern "C"
