/*
 * The slab interface of the hosted layer, over the host heap. Objects keep
 * the alignment their cache asks for, constructors run on every new object,
 * sheaves are plain stacks of preallocated objects, and kvfree_call_rcu
 * defers the free to the hosted RCU's next grace period.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <asm/host_slab.h>

struct kmem_cache {
	std::string name;
	u32 size;
	u32 align;
	u32 flags;
	void (*ctor)(void *);
	size_t in_use;
	size_t allocated;
};

struct object_sheaf {
	kmem_cache *cache;
	std::vector<void *> objects;
};

namespace
{
std::map<std::string, kmem_cache *> &caches()
{
	static std::map<std::string, kmem_cache *> c;
	return c;
}

std::map<const void *, size_t> &kmalloc_blocks()
{
	static std::map<const void *, size_t> b;
	return b;
}

/* Every live cache object and its cache, so that kfree and kvfree take them too. */
std::map<const void *, kmem_cache *> &cache_objects()
{
	static std::map<const void *, kmem_cache *> o;
	return o;
}

size_t fail_skip, fail_count;

bool injected_failure()
{
	if (fail_skip) {
		fail_skip--;
		return false;
	}
	if (fail_count) {
		fail_count--;
		return true;
	}
	return false;
}

void *object_alloc(kmem_cache *c, gfp_mask gfp)
{
	if (injected_failure())
		return nullptr;
	size_t align = c->align < sizeof(void *) ? sizeof(void *) : c->align;
	size_t size = (c->size + align - 1) / align * align;
	void *p = aligned_alloc(align, size ? size : align);
	if (!p)
		return nullptr;
	if (c->ctor)
		c->ctor(p);
	else if (gfp & __GFP_ZERO)
		memset(p, 0, c->size);
	else
		memset(p, 0xa5, c->size); /* uninitialised memory is never zero by luck */
	c->in_use++;
	c->allocated++;
	cache_objects()[p] = c;
	return p;
}

void object_free(kmem_cache *c, void *p)
{
	if (!p)
		return;
	if (!c->in_use) {
		fprintf(stderr, "hosted slab: %s: free of more objects than allocated\n",
			c->name.c_str());
		abort();
	}
	if (!cache_objects().erase(p)) {
		fprintf(stderr, "hosted slab: %s: free of %p, not one of its objects\n",
			c->name.c_str(), p);
		abort();
	}
	c->in_use--;
	free(p);
}
} // namespace

extern "C" {
kmem_cache *__kmem_cache_create_args(const char *name, u32 object_size, cache_create_args *args,
				     u32 flags)
{
	auto *c = new kmem_cache{
	    name, object_size, args ? args->align : 0, flags, args ? args->ctor : nullptr, 0, 0};
	if (flags & SLABF_HWALIGN && c->align < 32)
		c->align = 32;
	caches()[name] = c;
	return c;
}

void kmem_cache_destroy(kmem_cache *cache)
{
	if (!cache)
		return;
	caches().erase(cache->name);
	delete cache;
}

u32 kmem_cache_size(kmem_cache *cache)
{
	return cache->size;
}

void *kmem_cache_alloc_noprof(kmem_cache *cache, gfp_mask gfp)
{
	return object_alloc(cache, gfp);
}

void *kmem_cache_alloc_lru_noprof(kmem_cache *cache, list_lru *, gfp_mask gfp)
{
	return object_alloc(cache, gfp);
}

void kmem_cache_free(kmem_cache *cache, void *object)
{
	object_free(cache, object);
}

void kmem_cache_free_batch(kmem_cache *cache, size_t count, void **objects)
{
	for (size_t i = 0; i < count; i++)
		object_free(cache, objects[i]);
}

object_sheaf *sheaf_prefill(kmem_cache *cache, gfp_mask gfp, u32 count)
{
	auto *s = new object_sheaf{cache, {}};
	if (sheaf_top_up(cache, gfp, &s, count) < 0) {
		sheaf_give_back(cache, gfp, s);
		return nullptr;
	}
	return s;
}

int sheaf_top_up(kmem_cache *cache, gfp_mask gfp, object_sheaf **sheaf, u32 count)
{
	if (!sheaf || !*sheaf)
		return -EINVAL;
	while ((*sheaf)->objects.size() < count) {
		void *p = object_alloc(cache, gfp);
		if (!p)
			return -ENOMEM;
		(*sheaf)->objects.push_back(p);
	}
	return 0;
}

void sheaf_give_back(kmem_cache *cache, gfp_mask, object_sheaf *sheaf)
{
	if (!sheaf)
		return;
	for (void *p : sheaf->objects)
		object_free(cache, p);
	delete sheaf;
}

void *slab_sheaf_take_object(kmem_cache *cache, gfp_mask gfp, object_sheaf *sheaf)
{
	if (sheaf->objects.empty())
		return nullptr;
	void *p = sheaf->objects.back();
	sheaf->objects.pop_back();
	if (gfp & __GFP_ZERO)
		memset(p, 0, cache->size);
	return p;
}

u32 sheaf_object_count(const object_sheaf *sheaf)
{
	return u32(sheaf->objects.size());
}

void *__kmalloc_noprof(size_t size, gfp_mask gfp)
{
	if (!size)
		return ZERO_SIZE_PTR;
	if (injected_failure())
		return nullptr;
	void *p = aligned_alloc(32, (size + 31) & ~size_t(31));
	if (!p)
		return nullptr;
	memset(p, (gfp & __GFP_ZERO) ? 0 : 0xa5, size);
	kmalloc_blocks()[p] = size;
	return p;
}

void *__kmalloc_node_noprof(size_t size, gfp_mask gfp, int)
{
	return __kmalloc_noprof(size, gfp);
}

void kfree(const void *ptr)
{
	if (ZERO_OR_NULL_PTR(ptr))
		return;
	if (kmalloc_blocks().erase(ptr)) {
		free(const_cast<void *>(ptr));
		return;
	}
	auto it = cache_objects().find(ptr);
	if (it == cache_objects().end()) {
		fprintf(stderr, "hosted slab: kfree of %p, not an allocated block\n", ptr);
		abort();
	}
	object_free(it->second, const_cast<void *>(ptr));
}

void *__kvmalloc_node_noprof(size_t size, u32, gfp_mask gfp, int)
{
	return __kmalloc_noprof(size, gfp);
}

void kvfree(const void *ptr)
{
	kfree(ptr);
}

void kvfree_call_rcu(rcu_callback *head, void *ptr)
{
	/* The object's own record carries the deferred free; remember which block it frees. */
	static std::map<rcu_callback *, void *> pending;
	pending[head] = ptr;
	call_rcu(head, [](rcu_callback *h) {
		void *p = pending[h];
		pending.erase(h);
		kvfree(p);
	});
}

size_t host_slab_in_use(kmem_cache *cache)
{
	return cache->in_use;
}

size_t host_slab_allocated(kmem_cache *cache)
{
	return cache->allocated;
}

kmem_cache *host_slab_find(const char *name)
{
	auto it = caches().find(name);
	return it == caches().end() ? nullptr : it->second;
}

void host_slab_fail_after(size_t skip, size_t count)
{
	fail_skip = skip;
	fail_count = count;
}

size_t host_kmalloc_in_use(void)
{
	return kmalloc_blocks().size();
}
}
