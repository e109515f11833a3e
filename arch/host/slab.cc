/*
 * The slab interface of the hosted layer, over the host heap. A cache
 * carves its objects out of chunks of 64 KB or more, taken from the host
 * heap one after the other, as a slab does: no header in front of an
 * object, a stack of the cache's free objects, and a table of the address
 * space in 64 KB units that finds an object's chunk, whose side record has
 * a bit for each live object. Allocating and freeing cost O(1), and every
 * free is checked (a double free, a pointer that is no object of the
 * cache). A constructor runs once, when a slot is first handed out; a
 * freed object keeps the state it was freed in, as on the console.
 *
 * Under AddressSanitizer (the unit tests) a cache also puts a redzone after
 * each object, keeps free objects unaddressable, holds freed ones back in a
 * quarantine before reuse, and fills new objects with 0xa5 so that
 * uninitialised memory is never zero by luck; without it (the benchmarks)
 * objects lie back to back and are reused at once.
 *
 * kmalloc takes each block from the host heap on its own, so that the
 * sanitizers watch every one, and keeps the live ones in a hash table.
 * Sheaves are plain stacks of preallocated objects, recycled when given
 * back (without the sanitizers); kvfree_call_rcu defers the free to the
 * hosted RCU's next grace period.
 */
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <asm/host_slab.h>
#include <norva/moduleparam.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_SLAB_CHECKING 1
#endif
#endif
#ifndef HOST_SLAB_CHECKING
#define HOST_SLAB_CHECKING 0
#endif

/*
 * The side record of a chunk, kept apart from it: a bit for every 8 bytes
 * (min_align) of the chunk, set where a live object starts.
 */
struct slab_chunk {
	kmem_cache *cache;
	char *base, *end;
	u32 live[];
};

struct kmem_cache {
	std::string name;
	u32 size;
	u32 align;
	u32 flags;
	void (*ctor)(void *);
	u32 stride;      /* from one object to the next in a chunk */
	u32 chunk_bytes; /* at least the table's unit */
	u32 slots;       /* objects a chunk holds */
	size_t in_use;
	size_t allocated;
	std::vector<slab_chunk *> chunks;
	std::vector<void *> free_objects; /* handed out before, so constructed; last freed on top */
	slab_chunk *carving;              /* the newest chunk, handed out up to `carved` */
	u32 carved;
};

struct object_sheaf {
	kmem_cache *cache;
	std::vector<void *> objects;
};

namespace
{
constexpr unsigned chunk_shift = 16;
constexpr size_t chunk_unit = size_t(1) << chunk_shift;
constexpr u32 min_align = 8;
constexpr u32 redzone = HOST_SLAB_CHECKING ? 16 : 0;
constexpr size_t quarantine_size = HOST_SLAB_CHECKING ? 1024 : 0;

static_assert(sizeof(void *) == 4, "the chunk table covers a 32-bit address space");

/*
 * The chunks that cover each 64 KB unit of the address space: a chunk is
 * at least a unit long, so no more than two share one.
 */
struct unit_chunks {
	slab_chunk *chunk[2];
};
unit_chunks chunk_table[size_t(1) << (32 - chunk_shift)];

struct quarantined {
	kmem_cache *cache;
	void *object;
};
quarantined quarantine[quarantine_size ? quarantine_size : 1];
[[maybe_unused]] size_t quarantine_next;

/* The caches and the spare sheaves live as long as the program. */
std::map<std::string, kmem_cache *> &caches()
{
	static auto *c = new std::map<std::string, kmem_cache *>;
	return *c;
}

std::vector<object_sheaf *> &spare_sheaves()
{
	static auto *s = new std::vector<object_sheaf *>;
	return *s;
}

/* A block's size and its place in the order of allocation. */
struct kmalloc_block {
	size_t size;
	unsigned long serial;
};
unsigned long kmalloc_serial;

/* Gone at exit, so that the leak check sees a block nothing else points to. */
std::unordered_map<const void *, kmalloc_block> &kmalloc_blocks()
{
	static std::unordered_map<const void *, kmalloc_block> b;
	return b;
}

size_t fail_skip, fail_count;

bool injected_failure()
{
	if (__builtin_expect(!fail_skip && !fail_count, 1))
		return false;
	if (fail_skip) {
		fail_skip--;
		return false;
	}
	fail_count--;
	return true;
}

size_t round_up(size_t n, size_t to)
{
	return (n + to - 1) / to * to;
}

slab_chunk *chunk_of(const void *p)
{
	const unit_chunks &u = chunk_table[uintptr_t(p) >> chunk_shift];
	for (slab_chunk *ch : u.chunk)
		if (ch && p >= ch->base && p < ch->end)
			return ch;
	return nullptr;
}

/* Enters (or, with `to` null, removes) the chunk in the table of every unit it covers. */
void chunk_register(slab_chunk *ch, slab_chunk *from, slab_chunk *to)
{
	uintptr_t first = uintptr_t(ch->base) >> chunk_shift;
	uintptr_t last = (uintptr_t(ch->end) - 1) >> chunk_shift;
	for (uintptr_t unit = first; unit <= last; unit++) {
		slab_chunk **slot = chunk_table[unit].chunk;
		*(slot[0] == from ? &slot[0] : &slot[1]) = to;
	}
}

slab_chunk *chunk_new(kmem_cache *c)
{
	/* A chunk starts on a cache line at least, as a slab's page does. */
	char *base =
	    static_cast<char *>(aligned_alloc(c->align > 64 ? c->align : 64, c->chunk_bytes));
	if (!base)
		return nullptr;
	/* One bit for every min_align bytes. */
	size_t map_bytes = round_up(c->chunk_bytes / min_align, 32) / 8;
	auto *ch = static_cast<slab_chunk *>(calloc(1, sizeof(slab_chunk) + map_bytes));
	if (!ch) {
		free(base);
		return nullptr;
	}
	ch->cache = c;
	ch->base = base;
	ch->end = base + c->chunk_bytes;
	ASAN_POISON_MEMORY_REGION(base, c->chunk_bytes);
	chunk_register(ch, nullptr, ch);
	c->chunks.push_back(ch);
	c->carving = ch;
	c->carved = 0;
	return ch;
}

void chunk_delete(slab_chunk *ch)
{
	chunk_register(ch, ch, nullptr);
	ASAN_UNPOISON_MEMORY_REGION(ch->base, ch->cache->chunk_bytes);
	free(ch->base);
	free(ch);
}

void live_set(slab_chunk *ch, const void *p, bool live)
{
	size_t bit = size_t(static_cast<const char *>(p) - ch->base) / min_align;
	if (live)
		ch->live[bit / 32] |= 1u << (bit % 32);
	else
		ch->live[bit / 32] &= ~(1u << (bit % 32));
}

bool live_get(const slab_chunk *ch, const void *p)
{
	size_t bit = size_t(static_cast<const char *>(p) - ch->base) / min_align;
	return ch->live[bit / 32] >> (bit % 32) & 1;
}

void *object_alloc(kmem_cache *c, gfp_mask gfp)
{
	if (injected_failure())
		return nullptr;
	char *p;
	slab_chunk *ch;
	bool fresh = c->free_objects.empty();
	if (!fresh) {
		p = static_cast<char *>(c->free_objects.back());
		c->free_objects.pop_back();
		ch = chunk_of(p);
	} else {
		if (!c->carving || c->carved == c->slots)
			if (!chunk_new(c))
				return nullptr;
		ch = c->carving;
		p = ch->base + size_t(c->carved++) * c->stride;
	}
	live_set(ch, p, true);
	ASAN_UNPOISON_MEMORY_REGION(p, c->size);
	if (c->ctor) {
		if (fresh)
			c->ctor(p);
	} else if (gfp & __GFP_ZERO) {
		memset(p, 0, c->size);
	} else if (HOST_SLAB_CHECKING) {
		memset(p, 0xa5, c->size);
	}
	c->in_use++;
	c->allocated++;
	return p;
}

[[noreturn]] void bad_free(kmem_cache *c, slab_chunk *ch, void *p)
{
	size_t off = ch ? size_t(static_cast<char *>(p) - ch->base) : 0;
	size_t handed_out = ch == c->carving ? c->carved : c->slots;
	if (!ch || ch->cache != c || off % c->stride || off / c->stride >= handed_out)
		fprintf(stderr, "hosted slab: %s: free of %p, not one of its objects\n",
			c->name.c_str(), p);
	else
		fprintf(stderr, "hosted slab: %s: free of %p, already free\n", c->name.c_str(), p);
	abort();
}

void object_free(kmem_cache *c, void *p)
{
	if (!p)
		return;
	/* Only the start of a live object of this cache has its bit set. */
	slab_chunk *ch = chunk_of(p);
	if (!ch || ch->cache != c || !live_get(ch, p))
		bad_free(c, ch, p);
	live_set(ch, p, false);
	c->in_use--;
	ASAN_POISON_MEMORY_REGION(p, c->stride);
	if constexpr (quarantine_size != 0) {
		/* The oldest object in the quarantine becomes free to reuse. */
		quarantined &q = quarantine[quarantine_next];
		if (q.cache)
			q.cache->free_objects.push_back(q.object);
		q = {c, p};
		quarantine_next = (quarantine_next + 1) % quarantine_size;
	} else {
		c->free_objects.push_back(p);
	}
}

object_sheaf *sheaf_new(kmem_cache *cache)
{
	std::vector<object_sheaf *> &spare = spare_sheaves();
	if (spare.empty())
		return new object_sheaf{cache, {}};
	object_sheaf *s = spare.back();
	spare.pop_back();
	s->cache = cache;
	return s;
}

/* Under the sanitizers a sheaf given back returns to the host heap, where they watch it. */
void sheaf_recycle(object_sheaf *s)
{
	if (HOST_SLAB_CHECKING) {
		delete s;
		return;
	}
	s->objects.clear();
	spare_sheaves().push_back(s);
}
} // namespace

extern "C" {
kmem_cache *__kmem_cache_create_args(const char *name, u32 object_size, cache_create_args *args,
				     u32 flags)
{
	auto *c = new kmem_cache{};
	c->name = name;
	c->size = object_size;
	c->align = args && args->align > min_align ? args->align : min_align;
	if (flags & SLABF_HWALIGN && c->align < 32)
		c->align = 32;
	c->flags = flags;
	c->ctor = args ? args->ctor : nullptr;
	c->stride = u32(round_up(object_size + redzone, c->align));
	if (!c->stride)
		c->stride = c->align;
	/* A unit at least, and four objects at least, in whole multiples of the alignment. */
	size_t bytes = size_t(c->stride) * 4 > chunk_unit ? size_t(c->stride) * 4 : chunk_unit;
	c->chunk_bytes = u32(round_up(bytes, c->align > 64 ? c->align : 64));
	c->slots = c->chunk_bytes / c->stride;
	caches()[name] = c;
	return c;
}

void kmem_cache_destroy(kmem_cache *cache)
{
	if (!cache)
		return;
	auto it = caches().find(cache->name);
	if (it != caches().end() && it->second == cache)
		caches().erase(it);
	if (cache->in_use) {
		/* Its objects stay valid to free; the cache is left behind, as on the console. */
		fprintf(stderr, "hosted slab: %s: destroyed with %zu objects in use\n",
			cache->name.c_str(), cache->in_use);
		return;
	}
	for (quarantined &q : quarantine)
		if (q.cache == cache)
			q.cache = nullptr;
	for (slab_chunk *ch : cache->chunks)
		chunk_delete(ch);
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
	object_sheaf *s = sheaf_new(cache);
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
	sheaf_recycle(sheaf);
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
	if (size > SIZE_MAX - 31)
		return nullptr;
	/* A page-sized block is page-aligned, as the console's caches give it. */
	size_t align = size == 4096 ? 4096 : 32;
	void *p = aligned_alloc(align, round_up(size, align));
	if (!p)
		return nullptr;
	if (gfp & __GFP_ZERO)
		memset(p, 0, size);
	else if (HOST_SLAB_CHECKING)
		memset(p, 0xa5, size);
	kmalloc_blocks().emplace(p, kmalloc_block{size, kmalloc_serial++});
	return p;
}

/* Hosted blocks come in 32-byte granules: the granule is the size class (weak: a test
 * that links the real allocator gets its own). */
__attribute__((weak)) size_t kmalloc_size_roundup(size_t size)
{
	return size ? round_up(size, 32) : 0;
}

__attribute__((weak)) size_t kmalloc_usable_size(const void *ptr)
{
	if (ZERO_OR_NULL_PTR(ptr))
		return 0;
	auto it = kmalloc_blocks().find(ptr);
	return it == kmalloc_blocks().end() ? 0 : round_up(it->second.size, 32);
}

void *__kmalloc_node_noprof(size_t size, gfp_mask gfp, int)
{
	return __kmalloc_noprof(size, gfp);
}

void kfree(const void *ptr)
{
	if (ZERO_OR_NULL_PTR(ptr))
		return;
	if (slab_chunk *ch = chunk_of(ptr)) {
		object_free(ch->cache, const_cast<void *>(ptr));
		return;
	}
	if (!kmalloc_blocks().erase(ptr)) {
		fprintf(stderr, "hosted slab: kfree of %p, not an allocated block\n", ptr);
		abort();
	}
	free(const_cast<void *>(ptr));
}

/* Zeroes the block as allocated (its recorded size), then frees it. */
void kfree_sensitive(const void *ptr)
{
	if (ZERO_OR_NULL_PTR(ptr))
		return;
	auto it = kmalloc_blocks().find(ptr);
	if (it != kmalloc_blocks().end())
		memset(const_cast<void *>(ptr), 0, it->second.size);
	kfree(ptr);
}

void *__kvmalloc_node_noprof(size_t size, u32, gfp_mask gfp, int)
{
	return __kmalloc_noprof(size, gfp);
}

void kvfree(const void *ptr)
{
	kfree(ptr);
}

__attribute__((weak)) void kvfree_any_context(const void *ptr)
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

unsigned long host_kmalloc_serial(void)
{
	return kmalloc_serial;
}

void host_kmalloc_each_since(unsigned long serial, void (*fn)(const void *block, size_t size))
{
	for (auto &b : kmalloc_blocks())
		if (b.second.serial >= serial)
			fn(b.first, b.second.size);
}
}

/* The host heap needs no start-up. */
extern "C" void kmem_cache_init(void) {}
extern "C" void slab_late_init(void) {}

extern "C" {
/* The layout tunables and merge options have no effect on the host heap. */
unsigned slab_min_objects, slab_min_order, slab_max_order = 3;
static int host_order_set(const char *val, const kernel_param *kp)
{
	return sscanf(val, "%u", static_cast<unsigned *>(kp->arg)) == 1 ? 0 : -22;
}

static int host_order_get(char *buffer, const kernel_param *kp)
{
	return snprintf(buffer, 4096, "%u\n", *static_cast<unsigned *>(kp->arg));
}

const param_ops slab_order_param_ops = {0, host_order_set, host_order_get, nullptr};

int slab_nomerge_option(char *)
{
	return 1;
}

int slab_merge_option(char *)
{
	return 1;
}
}
