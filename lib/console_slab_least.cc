/*
 * The console's least bodies of the slab services that the interrupt
 * core's maple tree needs before the slab allocator provides them: object
 * sheaves as a plain allocated stack of one cache's objects, and the free
 * after a grace period over call_rcu. Each is weak, so the allocator's own
 * definition replaces it without touching a caller.
 */
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "../mm/slab_internal.h"

namespace
{

struct least_sheaf {
	u32 count;
	u32 capacity;
	void *slots[];
};

least_sheaf *as_least(object_sheaf *sheaf)
{
	return reinterpret_cast<least_sheaf *>(sheaf);
}

least_sheaf *least_sheaf_alloc(u32 capacity, gfp_mask gfp)
{
	auto *sh = static_cast<least_sheaf *>(
	    __kmalloc_noprof(sizeof(least_sheaf) + capacity * sizeof(void *), gfp & ~__GFP_ZERO));
	if (!sh)
		return nullptr;
	sh->count = 0;
	sh->capacity = capacity;
	return sh;
}

/* Fills the sheaf up to count objects; false when the cache ran out. */
bool least_sheaf_fill(kmem_cache *cache, gfp_mask gfp, least_sheaf *sh, u32 count)
{
	while (sh->count < count) {
		void *obj = kmem_cache_alloc_noprof(cache, gfp & ~__GFP_ZERO);
		if (!obj)
			return false;
		sh->slots[sh->count++] = obj;
	}
	return true;
}

/* Slab objects and large blocks only: there are no virtually mapped areas yet. */
void rcu_free_block(rcu_callback *head)
{
	kfree(slab_object_start(head));
}

} // namespace

extern "C" {

__attribute__((weak)) object_sheaf *sheaf_prefill(kmem_cache *cache, gfp_mask gfp, u32 count)
{
	least_sheaf *sh = least_sheaf_alloc(count, gfp);
	if (!sh)
		return nullptr;
	auto *sheaf = reinterpret_cast<object_sheaf *>(sh);
	if (!least_sheaf_fill(cache, gfp, sh, count)) {
		sheaf_give_back(cache, gfp, sheaf);
		return nullptr;
	}
	return sheaf;
}

__attribute__((weak)) int sheaf_top_up(kmem_cache *cache, gfp_mask gfp, object_sheaf **sheaf,
				       u32 count)
{
	least_sheaf *sh = as_least(*sheaf);
	if (sh->capacity < count) {
		least_sheaf *bigger = least_sheaf_alloc(count, gfp);
		if (!bigger)
			return -ENOMEM;
		memcpy(bigger->slots, sh->slots, sh->count * sizeof(void *));
		bigger->count = sh->count;
		kfree(sh);
		sh = bigger;
		*sheaf = reinterpret_cast<object_sheaf *>(sh);
	}
	return least_sheaf_fill(cache, gfp, sh, count) ? 0 : -ENOMEM;
}

__attribute__((weak)) void sheaf_give_back(kmem_cache *cache, gfp_mask, object_sheaf *sheaf)
{
	least_sheaf *sh = as_least(sheaf);
	while (sh->count)
		kmem_cache_free(cache, sh->slots[--sh->count]);
	kfree(sh);
}

__attribute__((weak)) void *slab_sheaf_take_object(kmem_cache *cache, gfp_mask gfp,
						   object_sheaf *sheaf)
{
	least_sheaf *sh = as_least(sheaf);
	if (!sh->count)
		return nullptr;
	void *obj = sh->slots[--sh->count];
	if (gfp & __GFP_ZERO)
		memset(obj, 0, kmem_cache_size(cache));
	return obj;
}

__attribute__((weak)) u32 sheaf_object_count(const object_sheaf *sheaf)
{
	return reinterpret_cast<const least_sheaf *>(sheaf)->count;
}

__attribute__((weak)) void kvfree_call_rcu(rcu_callback *head, void *ptr)
{
	if (head) {
		call_rcu(head, rcu_free_block);
		return;
	}
	/* A caller without a record blocks: it is itself past a grace period. */
	synchronize_rcu();
	kfree(ptr);
}
}
