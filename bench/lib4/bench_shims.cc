/*
 * What the maple tree and red-black tree sources call outside themselves,
 * for the benchmarks: the slab interface over 64 KB chunks with a free list
 * per cache (no per-object header, as a slab's) and sheaves as plain
 * stacks, RCU with no readers (a grace period has always passed, so
 * deferred frees run at once), the preemption count and check sites (never
 * reached by the benchmarks' valid operations).
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/slab.h>

struct kmem_cache {
	unsigned size, align;
	void *free_list;
	std::vector<void *> chunks;
};

/* A sheaf holds at most what one store can need (3 · 16 + 1 nodes). */
struct object_sheaf {
	unsigned count;
	void *objects[64];
	object_sheaf *next_free;
};

namespace
{
constexpr size_t chunk_bytes = 64 * 1024;
int preempt;
object_sheaf *free_sheaves;

void *cache_alloc(kmem_cache *c, gfp_mask gfp)
{
	if (!c->free_list) {
		char *chunk = static_cast<char *>(aligned_alloc(c->align, chunk_bytes));
		if (!chunk)
			return nullptr;
		c->chunks.push_back(chunk);
		for (size_t off = 0; off + c->size <= chunk_bytes; off += c->size) {
			*reinterpret_cast<void **>(chunk + off) = c->free_list;
			c->free_list = chunk + off;
		}
	}
	void *obj = c->free_list;
	c->free_list = *static_cast<void **>(obj);
	if (gfp & __GFP_ZERO)
		memset(obj, 0, c->size);
	return obj;
}

void cache_free(kmem_cache *c, void *obj)
{
	*static_cast<void **>(obj) = c->free_list;
	c->free_list = obj;
}
} // namespace

extern "C" {
kmem_cache *__kmem_cache_create_args(const char *, u32 size, cache_create_args *args, u32)
{
	u32 align = args && args->align > 16 ? args->align : 16;
	return new kmem_cache{(size + align - 1) / align * align, align, nullptr, {}};
}

void *kmem_cache_alloc_noprof(kmem_cache *cache, gfp_mask gfp)
{
	return cache_alloc(cache, gfp);
}

void kmem_cache_free(kmem_cache *cache, void *object)
{
	cache_free(cache, object);
}

void kmem_cache_free_batch(kmem_cache *cache, size_t count, void **objects)
{
	for (size_t i = 0; i < count; i++)
		cache_free(cache, objects[i]);
}

object_sheaf *sheaf_prefill(kmem_cache *cache, gfp_mask gfp, u32 count)
{
	object_sheaf *s = free_sheaves;
	if (s)
		free_sheaves = s->next_free;
	else
		s = new object_sheaf;
	s->count = 0;
	if (sheaf_top_up(cache, gfp, &s, count)) {
		sheaf_give_back(cache, gfp, s);
		return nullptr;
	}
	return s;
}

int sheaf_top_up(kmem_cache *cache, gfp_mask gfp, object_sheaf **sheaf, u32 count)
{
	object_sheaf *s = *sheaf;
	if (count > sizeof(s->objects) / sizeof(s->objects[0]))
		return -ENOMEM;
	while (s->count < count)
		s->objects[s->count++] = cache_alloc(cache, gfp);
	return 0;
}

void sheaf_give_back(kmem_cache *cache, gfp_mask, object_sheaf *sheaf)
{
	while (sheaf->count)
		cache_free(cache, sheaf->objects[--sheaf->count]);
	sheaf->next_free = free_sheaves;
	free_sheaves = sheaf;
}

void *slab_sheaf_take_object(kmem_cache *cache, gfp_mask gfp, object_sheaf *sheaf)
{
	if (!sheaf->count)
		return nullptr;
	void *p = sheaf->objects[--sheaf->count];
	if (gfp & __GFP_ZERO)
		memset(p, 0, cache->size);
	return p;
}

u32 sheaf_object_count(const object_sheaf *sheaf)
{
	return sheaf->count;
}

/* The benchmarks' trees are not in RCU mode; a deferred free could run at once. */
void call_rcu(rcu_callback *head, void (*func)(rcu_callback *head))
{
	func(head);
}

void kvfree_call_rcu(rcu_callback *, void *)
{
	fprintf(stderr, "bench: kvfree_call_rcu outside RCU mode\n");
	abort();
}

void host_rcu_published(void) {}

void preempt_count_add(int val)
{
	preempt += val;
}

void preempt_count_sub(int val)
{
	preempt -= val;
}

int preempt_count(void)
{
	return preempt;
}

void bug_site_warn(bug_entry *)
{
	fprintf(stderr, "bench: a check site was reached\n");
}

void bug_site_fatal(bug_entry *)
{
	fprintf(stderr, "bench: a fatal check was reached\n");
	abort();
}
}
