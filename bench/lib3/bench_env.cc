/*
 * What the xarray and radix-tree sources call outside themselves, for the
 * benchmark: a slab of 64 KB chunks with a free list per cache (no per-object
 * header, as a slab's), RCU with no readers (a grace period has always passed,
 * so deferred frees run at once), the preemption count and the interrupt flag.
 * A check site is never reached by the benchmark's valid operations.
 */
#include "../../lib/test_errno.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <norva/cpuhotplug.h>
#include <norva/slab.h>

#include "bench_env.h"

struct kmem_cache {
	const char *name;
	unsigned size;
	void (*ctor)(void *);
	void *free_list;
	size_t in_use;
	std::vector<void *> chunks;
};

struct task_struct;
struct bug_entry;

namespace
{
constexpr size_t chunk_bytes = 64 * 1024;
int preempt;
kmem_cache *the_cache;

void *cache_alloc(kmem_cache *c, gfp_mask gfp)
{
	if (!c->free_list) {
		char *chunk = static_cast<char *>(aligned_alloc(64, chunk_bytes));
		if (!chunk)
			return nullptr;
		c->chunks.push_back(chunk);
		for (size_t off = 0; off + c->size <= chunk_bytes; off += c->size) {
			void *obj = chunk + off;
			if (c->ctor)
				c->ctor(obj);
			*static_cast<void **>(obj) = c->free_list;
			c->free_list = obj;
		}
	}
	void *obj = c->free_list;
	c->free_list = *static_cast<void **>(obj);
	/* The link word lives in the first word; the constructed state has it zero. */
	*static_cast<void **>(obj) = nullptr;
	if (gfp & __GFP_ZERO)
		memset(obj, 0, c->size);
	c->in_use++;
	return obj;
}
} // namespace

extern "C" {
unsigned long host_msr = 0x8000;
task_struct *host_current_task = nullptr;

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

kmem_cache *__kmem_cache_create_args(const char *name, u32 size, cache_create_args *args, u32)
{
	auto *c =
	    new kmem_cache{name, (size + 7u) & ~7u, args ? args->ctor : nullptr, nullptr, 0, {}};
	the_cache = c;
	return c;
}

void *kmem_cache_alloc_noprof(kmem_cache *c, gfp_mask gfp)
{
	return cache_alloc(c, gfp);
}

void *kmem_cache_alloc_lru_noprof(kmem_cache *c, list_lru *, gfp_mask gfp)
{
	return cache_alloc(c, gfp);
}

void kmem_cache_free(kmem_cache *c, void *obj)
{
	*static_cast<void **>(obj) = c->free_list;
	c->free_list = obj;
	c->in_use--;
}

void call_rcu(rcu_callback *head, void (*func)(rcu_callback *))
{
	func(head);
}

int __cpuhp_setup_state(int, const char *, bool, cpuhp_callback, cpuhp_callback, bool)
{
	return 0;
}

void bug_site_warn(bug_entry *)
{
	fprintf(stderr, "bench_lib3: a warning check site was reached\n");
	abort();
}

void bug_site_fatal(bug_entry *)
{
	fprintf(stderr, "bench_lib3: a fatal check site was reached\n");
	abort();
}

void __warn_printk(const char *, ...) {}
}

size_t bench_node_bytes(void)
{
	return the_cache ? the_cache->in_use * the_cache->size : 0;
}
