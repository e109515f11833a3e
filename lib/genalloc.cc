/*
 * The generic special-memory pool. A run of bits is claimed one 32-bit word
 * at a time, each word only if none of its bits is set yet; a collision with
 * another allocator gives back what was claimed and searches again. Frees
 * mirror it: a word is released only if all its bits were set.
 */
#include <norva/bitmap.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/genalloc.h>
#include <norva/kernel.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

/*
 * Sets (or clears) the bits [start, start + nr) word by word; returns the
 * bits left undone when a word was not in the expected state.
 */
unsigned long change_bits(unsigned long *map, unsigned long start, unsigned long nr, bool set)
{
	unsigned long *p = map + BIT_WORD(start);
	unsigned long left = nr;
	unsigned long first = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
	while (left) {
		unsigned long take = min(left, first);
		if (take < first)
			mask &= BITMAP_LAST_WORD_MASK(start + nr);
		unsigned long old = __atomic_load_n(p, __ATOMIC_RELAXED);
		do {
			if (set ? (old & mask) : ((old & mask) != mask))
				return left;
		} while (!__atomic_compare_exchange_n(p, &old, set ? old | mask : old & ~mask,
						      false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
		left -= take;
		first = BITS_PER_LONG;
		mask = ~0UL;
		p++;
	}
	return 0;
}

size_t chunk_size(const gen_pool_chunk *chunk)
{
	return chunk->end_addr - chunk->start_addr + 1;
}

/* Publishes the chunk at the head of the list for readers under RCU. */
void chunk_list_add_rcu(gen_pool_chunk *chunk, list_head *head)
{
	list_head *next = head->next;
	chunk->next_chunk.next = next;
	chunk->next_chunk.prev = head;
	rcu_assign_pointer(head->next, &chunk->next_chunk);
	next->prev = &chunk->next_chunk;
}

template <typename Fn>
void each_chunk_rcu(gen_pool *pool, Fn fn)
{
	rcu_read_lock();
	for (list_head *p = rcu_dereference(pool->chunks.next); p != &pool->chunks;
	     p = rcu_dereference(p->next))
		if (fn(record_of(p, gen_pool_chunk, next_chunk)))
			break;
	rcu_read_unlock();
}

/* The chunk holding the whole range, or none. */
gen_pool_chunk *chunk_of(gen_pool *pool, unsigned long addr, size_t size)
{
	gen_pool_chunk *found = nullptr;
	each_chunk_rcu(pool, [&](gen_pool_chunk *c) {
		if (addr >= c->start_addr && addr <= c->end_addr && size - 1 <= c->end_addr - addr)
			found = c;
		return found != nullptr;
	});
	return found;
}

} // namespace

extern "C" {

/* One memory node on this machine: the node is not consulted. */
gen_pool *gen_pool_new(int min_alloc_order, int node)
{
	gen_pool *pool = static_cast<gen_pool *>(kmalloc(sizeof(gen_pool), GFP_KERNEL));
	if (!pool)
		return nullptr;
	spin_lock_init(&pool->lock);
	INIT_LIST_HEAD(&pool->chunks);
	pool->min_alloc_order = min_alloc_order;
	pool->algo = gen_pool_first_fit;
	pool->data = nullptr;
	pool->name = nullptr;
	return pool;
}

int gen_pool_add_chunk(gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size, int node,
		       void *owner)
{
	unsigned long nbits = size >> pool->min_alloc_order;
	size_t bytes = sizeof(gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);
	gen_pool_chunk *chunk = static_cast<gen_pool_chunk *>(kzalloc(bytes, GFP_KERNEL));
	if (!chunk)
		return -ENOMEM;
	chunk->phys_addr = phys;
	chunk->start_addr = addr;
	chunk->end_addr = addr + size - 1;
	chunk->owner = owner;
	chunk->avail = size;

	spin_lock(&pool->lock);
	chunk_list_add_rcu(chunk, &pool->chunks);
	spin_unlock(&pool->lock);
	return 0;
}

unsigned long gen_pool_alloc_with_algo(gen_pool *pool, size_t size, gen_pool_fit_fn algo,
				       void *data, void **owner)
{
	if (owner)
		*owner = nullptr;
	if (!size)
		return 0;
	int order = pool->min_alloc_order;
	unsigned long nbits = (size + (1UL << order) - 1) >> order;
	unsigned long addr = 0;
	each_chunk_rcu(pool, [&](gen_pool_chunk *c) {
		if (size > __atomic_load_n(&c->avail, __ATOMIC_RELAXED))
			return false;
		unsigned long end = chunk_size(c) >> order;
		for (;;) {
			unsigned long bit =
			    algo(c->bits, end, 0, unsigned(nbits), data, pool, c->start_addr);
			if (bit >= end || nbits > end - bit)
				return false;
			unsigned long left = change_bits(c->bits, bit, nbits, true);
			if (!left) {
				addr = c->start_addr + (bit << order);
				__atomic_fetch_sub(&c->avail, nbits << order, __ATOMIC_RELAXED);
				if (owner)
					*owner = c->owner;
				return true;
			}
			/* Lost a word to another allocator: give back what was claimed. */
			BUG_ON(change_bits(c->bits, bit, nbits - left, false));
		}
	});
	return addr;
}

unsigned long gen_pool_dma_alloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	gen_pool_align_data data = {align};
	unsigned long addr =
	    gen_pool_alloc_with_algo(pool, size, gen_pool_first_fit_aligned, &data, nullptr);
	if (addr && dma)
		*dma = gen_pool_phys_of(pool, addr);
	return addr;
}

unsigned long gen_pool_dma_zalloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	unsigned long addr = gen_pool_dma_alloc_align(pool, size, dma, align);
	if (addr)
		memset(reinterpret_cast<void *>(addr), 0, size);
	return addr;
}

void gen_pool_free_owner(gen_pool *pool, unsigned long addr, size_t size, void **owner)
{
	if (owner)
		*owner = nullptr;
	if (!size)
		return;
	gen_pool_chunk *c = chunk_of(pool, addr, size);
	/* Freeing what the pool does not hold is a fatal error. */
	BUG_ON(!c);
	int order = pool->min_alloc_order;
	unsigned long nbits = (size + (1UL << order) - 1) >> order;
	/* A word with a bit already clear: a double free. */
	BUG_ON(change_bits(c->bits, (addr - c->start_addr) >> order, nbits, false));
	__atomic_fetch_add(&c->avail, nbits << order, __ATOMIC_RELAXED);
	if (owner)
		*owner = c->owner;
}

phys_addr_t gen_pool_phys_of(gen_pool *pool, unsigned long addr)
{
	gen_pool_chunk *c = chunk_of(pool, addr, 1);
	return c ? c->phys_addr + (addr - c->start_addr) : phys_addr_t(-1);
}

bool gen_pool_has_range(gen_pool *pool, unsigned long start, size_t size)
{
	return size && chunk_of(pool, start, size);
}

size_t gen_pool_available(gen_pool *pool)
{
	size_t avail = 0;
	each_chunk_rcu(pool, [&](gen_pool_chunk *c) {
		avail += __atomic_load_n(&c->avail, __ATOMIC_RELAXED);
		return false;
	});
	return avail;
}

size_t gen_pool_total(gen_pool *pool)
{
	size_t total = 0;
	each_chunk_rcu(pool, [&](gen_pool_chunk *c) {
		total += chunk_size(c);
		return false;
	});
	return total;
}

void gen_pool_walk_chunks(gen_pool *pool,
			  void (*func)(gen_pool *pool, gen_pool_chunk *chunk, void *data),
			  void *data)
{
	each_chunk_rcu(pool, [&](gen_pool_chunk *c) {
		func(pool, c, data);
		return false;
	});
}

void gen_pool_choose_fit(gen_pool *pool, gen_pool_fit_fn algo, void *data)
{
	pool->algo = algo ? algo : gen_pool_first_fit;
	pool->data = algo ? data : nullptr;
}

/* Every chunk must be wholly free: a piece still handed out is a fatal error. */
void gen_pool_delete(gen_pool *pool)
{
	int order = pool->min_alloc_order;
	while (!list_empty(&pool->chunks)) {
		gen_pool_chunk *c = list_first_entry(&pool->chunks, gen_pool_chunk, next_chunk);
		list_del(&c->next_chunk);
		unsigned long end = chunk_size(c) >> order;
		BUG_ON(find_first_bit(c->bits, end) < end);
		kfree(c);
	}
	kfree(pool->name);
	kfree(pool);
}

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned nr, void *data, gen_pool *pool, unsigned long start_addr)
{
	return bitmap_find_zero_area(map, size, start, nr, 0, 0);
}

/* The alignment in bits, and the chunk start's own misalignment in bits. */
unsigned long gen_pool_first_fit_aligned(unsigned long *map, unsigned long size,
					 unsigned long start, unsigned nr, void *data,
					 gen_pool *pool, unsigned long start_addr)
{
	int order = pool->min_alloc_order;
	unsigned long align = unsigned(static_cast<gen_pool_align_data *>(data)->align);
	unsigned long align_bits = (align + (1UL << order) - 1) >> order;
	unsigned long mask = align_bits ? align_bits - 1 : 0;
	unsigned long offset = (start_addr & (align - 1)) >> order;
	return bitmap_find_zero_area(map, size, start, nr, mask, offset);
}

unsigned long gen_pool_first_fit_order_aligned(unsigned long *map, unsigned long size,
					       unsigned long start, unsigned nr, void *data,
					       gen_pool *pool, unsigned long start_addr)
{
	unsigned long align = nr <= 1 ? 1 : 1UL << (32 - __builtin_clz(nr - 1));
	return bitmap_find_zero_area(map, size, start, nr, align - 1, 0);
}

unsigned long gen_pool_fixed_offset(unsigned long *map, unsigned long size, unsigned long start,
				    unsigned nr, void *data, gen_pool *pool,
				    unsigned long start_addr)
{
	unsigned long offset = static_cast<gen_pool_offset_data *>(data)->offset;
	unsigned long bit = offset >> pool->min_alloc_order;
	if (offset & ((1UL << pool->min_alloc_order) - 1))
		return size;
	unsigned long found = bitmap_find_zero_area(map, size, bit, nr, 0, 0);
	return found == bit ? found : size;
}
}
