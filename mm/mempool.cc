/*
 * Memory pools: a stack of reserved elements behind an element allocator.
 * The reserve changes only under the pool's lock with interrupts off, so
 * elements may be freed from interrupt handlers; the callbacks run
 * unlocked.
 */
#include <norva/bug.h>
#include <norva/dump_stack.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/mempool.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>

extern "C" {
// Keeps a stock of spare elements so that a caller who may sleep waits for a returned element
// instead of failing. Allocation tries the element callback first, then the stock, then sleeps if
// direct reclaim is allowed. Freeing tops up a short stock and wakes sleepers, and otherwise hands
// the element to the free callback. Creation fills the stock, resizing moves its target, and
// teardown empties it. With mempool_poisoning set, elements of the three built-in allocator kinds
// are filled with a pattern on entering the stock and verified on leaving it.
bool mempool_poisoning;
}

namespace
{

/* The element size of a pool whose elements can be poisoned, else 0. */
size_t poison_size(const mempool *pool)
{
	// The callback identifies the kind of cb_arg: a byte count for kmalloc, a cache pointer for
	// slab, an order for pages, so order 1 gives two pages.
	if (pool->alloc_cb == mempool_kmalloc)
		return size_t(reinterpret_cast<uintptr_t>(pool->cb_arg));
	if (pool->alloc_cb == mempool_alloc_slab)
		return kmem_cache_size(static_cast<kmem_cache *>(pool->cb_arg));
	if (pool->alloc_cb == mempool_page_alloc)
		return PAGE_SIZE << reinterpret_cast<uintptr_t>(pool->cb_arg);
	return 0;
}

unsigned char *element_bytes(const mempool *pool, void *element)
{
	// A page element is its struct page, so the pattern must go to the mapped memory and not over
	// the descriptor.
	if (pool->alloc_cb == mempool_page_alloc)
		return static_cast<unsigned char *>(page_address(static_cast<page *>(element)));
	return static_cast<unsigned char *>(element);
}

void poison_element(mempool *pool, void *element)
{
	size_t size = poison_size(pool);
	if (!mempool_poisoning || !size)
		return;
	unsigned char *p = element_bytes(pool, element);
	memset(p, MEMPOOL_POISON_FREE, size - 1);
	p[size - 1] = MEMPOOL_POISON_END;
}

void report_mismatch(mempool *pool, const unsigned char *p, size_t size, size_t bad)
{
	// Shows up to four bytes before the bad one and three after, clipped to the element. With size
	// 64 and bad 10 this prints bytes 6 to 13, with dots on both sides; with bad 2 it starts at 0
	// without leading dots.
	size_t from = bad >= 4 ? bad - 4 : 0, to = bad + 4 < size ? bad + 4 : size;
	_printk(KERN_ERR "BUG: mempool element poison mismatch\n");
	_printk(KERN_ERR "Mempool %p size %zu\n", pool, size);
	_printk(KERN_ERR " nr=%d @ %p: %s0x", int(bad), p, from ? "... " : "");
	for (size_t i = from; i < to; i++)
		_printk(KERN_CONT "%x ", p[i]);
	_printk(KERN_CONT "%s\n", to < size ? "..." : "");
	dump_stack();
}

void check_element(mempool *pool, void *element)
{
	size_t size = poison_size(pool);
	if (!mempool_poisoning || !size)
		return;
	unsigned char *p = element_bytes(pool, element);
	for (size_t i = 0; i < size; i++) {
		// The last byte carries its own marker: for 64 bytes, indices 0 to 62 hold the free
		// pattern and 63 the end pattern.
		unsigned char want = i + 1 == size ? MEMPOOL_POISON_END : MEMPOOL_POISON_FREE;
		if (p[i] != want) {
			report_mismatch(pool, p, size, i);
			// Only the first mismatch is reported. The element is still handed out, with its
			// contents left as found instead of the in-use fill.
			return;
		}
	}
	memset(p, MEMPOOL_POISON_USED, size);
}

void reserve_add(mempool *pool, void *element) REQUIRES(pool->lock)
{
	poison_element(pool, element);
	pool->reserve[pool->reserve_count++] = element;
}

void *mempool_take(mempool *pool) REQUIRES(pool->lock)
{
	void *element = pool->reserve[--pool->reserve_count];
	BUG_ON(pool->reserve_count < 0);
	check_element(pool, element);
	return element;
}

/* Frees what the reserve holds and the array itself. */
void reserve_release(mempool *pool) NO_THREAD_SAFETY_ANALYSIS
{
	while (pool->reserve_count)
		pool->free_cb(pool->reserve[--pool->reserve_count], pool->cb_arg);
	kfree(pool->reserve);
	pool->reserve = nullptr;
}

} // namespace

extern "C" {

int mempool_debug_option(char *)
{
	mempool_poisoning = true;
	return 1;
}

int mempool_init_on_node(mempool *pool, int reserve_min, mempool_alloc_fn alloc_cb,
			 mempool_free_fn free_cb, void *cb_arg, gfp_mask gfp,
			 int node) NO_THREAD_SAFETY_ANALYSIS
{
	spin_lock_init(&pool->lock);
	pool->reserve_min = reserve_min;
	pool->reserve_count = 0;
	pool->alloc_cb = alloc_cb;
	pool->free_cb = free_cb;
	pool->cb_arg = cb_arg;
	init_waitqueue_head(&pool->wait);
	// A minimum of 0 still gets one slot and one element, matching mempool_free, which refills
	// such a pool up to one.
	int slots = reserve_min > 1 ? reserve_min : 1;
	if (slots > 0x3fffffff)
		return -ENOMEM;
	pool->reserve =
	    static_cast<void **>(__kmalloc_node_noprof(size_t(slots) * sizeof(void *), gfp, node));
	if (!pool->reserve)
		return -ENOMEM;
	while (pool->reserve_count < slots) {
		void *element = alloc_cb(gfp, cb_arg);
		if (!element) {
			// Gives back a partly built reserve: if the third of three allocations fails, the
			// first two go through free_cb before the array is freed.
			reserve_release(pool);
			return -ENOMEM;
		}
		reserve_add(pool, element);
	}
	return 0;
}

int mempool_init_noprof(mempool *pool, int reserve_min, mempool_alloc_fn alloc_cb,
			mempool_free_fn free_cb, void *cb_arg)
{
	return mempool_init_on_node(pool, reserve_min, alloc_cb, free_cb, cb_arg, GFP_KERNEL, -1);
}

mempool *mempool_create_node_noprof(int reserve_min, mempool_alloc_fn alloc_cb,
				    mempool_free_fn free_cb, void *cb_arg, gfp_mask gfp, int node)
{
	auto *pool =
	    static_cast<mempool *>(__kmalloc_node_noprof(sizeof(mempool), gfp | __GFP_ZERO, node));
	if (!pool)
		return nullptr;
	if (mempool_init_on_node(pool, reserve_min, alloc_cb, free_cb, cb_arg, gfp, node)) {
		kfree(pool);
		return nullptr;
	}
	return pool;
}

void mempool_exit(mempool *pool) NO_THREAD_SAFETY_ANALYSIS
{
	// Going through mempool_take checks the poison of each element once more. No lock is held, so
	// nobody else may still be using the pool.
	while (pool->reserve_count)
		pool->free_cb(mempool_take(pool), pool->cb_arg);
	kfree(pool->reserve);
	pool->reserve = nullptr;
}

void mempool_destroy(mempool *pool)
{
	if (!pool)
		return;
	mempool_exit(pool);
	kfree(pool);
}

void *mempool_alloc_noprof(mempool *pool, gfp_mask gfp)
{
	gfp_mask working = gfp | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	// The first attempt avoids direct reclaim and I/O, so the reserve is used before the caller
	// pays for either. Only when the reserve is empty does the second attempt restore the caller's
	// own flags.
	gfp_mask attempt = working & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
	bool first = true;
	for (;;) {
		void *element = pool->alloc_cb(attempt, pool->cb_arg);
		if (element)
			return element;
		unsigned long flags;
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->reserve_count) {
			element = mempool_take(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			return element;
		}
		if (first) {
			spin_unlock_irqrestore(&pool->lock, flags);
			first = false;
			attempt = working;
			continue;
		}
		// Callers that may not reclaim directly must not sleep either, so they get null after two
		// failed attempts and an empty reserve.
		if (!(working & __GFP_DIRECT_RECLAIM)) {
			spin_unlock_irqrestore(&pool->lock, flags);
			return nullptr;
		}
		wait_entry wait;
		init_wait_entry(&wait, 0);
		// Queued before the lock is dropped: mempool_free adds under the same lock, so an element
		// returned after the count was seen as zero finds this waiter on the queue. The timeout
		// also retries the allocator when nothing is returned.
		prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock_irqrestore(&pool->lock, flags);
		(void)io_schedule_timeout(MEMPOOL_WAIT_TICKS);
		finish_wait(&pool->wait, &wait);
	}
}

void mempool_free(void *element, mempool *pool)
{
	if (!element)
		return;
	/* Unlocked peeks; the decision is taken again under the lock. */
	s32 held = load_once(pool->reserve_count);
	bool short_of = held < pool->reserve_min || (pool->reserve_min == 0 && held == 0);
	if (short_of) {
		unsigned long flags;
		spin_lock_irqsave(&pool->lock, flags);
		s32 want = pool->reserve_min ? pool->reserve_min : 1;
		// Another free may have filled the reserve since the peek. Adding only below the target
		// keeps the index inside the array.
		if (pool->reserve_count < want) {
			reserve_add(pool, element);
			spin_unlock_irqrestore(&pool->lock, flags);
			if (waitqueue_active(&pool->wait))
				wake_up(&pool->wait);
			return;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
	}
	pool->free_cb(element, pool->cb_arg);
}

int mempool_resize(mempool *pool, int new_min)
{
	BUG_ON(new_min <= 0);
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	if (new_min <= pool->reserve_min) {
		while (pool->reserve_count > new_min) {
			void *element = mempool_take(pool);
			// The callback runs unlocked, so the loop rereads the count after relocking. The
			// target drops only once the count fits, under the same lock hold; the array keeps its
			// larger size.
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free_cb(element, pool->cb_arg);
			spin_lock_irqsave(&pool->lock, flags);
		}
		pool->reserve_min = new_min;
		spin_unlock_irqrestore(&pool->lock, flags);
		return 0;
	}
	spin_unlock_irqrestore(&pool->lock, flags);

	// Allocated before taking the lock because GFP_KERNEL may sleep, which is why the target is
	// compared again afterwards.
	auto *slots = static_cast<void **>(kmalloc(size_t(new_min) * sizeof(void *), GFP_KERNEL));
	if (!slots)
		return -ENOMEM;
	spin_lock_irqsave(&pool->lock, flags);
	if (pool->reserve_min >= new_min) {
		/* another resize got there first */
		spin_unlock_irqrestore(&pool->lock, flags);
		kfree(slots);
		return 0;
	}
	memcpy(slots, pool->reserve, size_t(pool->reserve_count) * sizeof(void *));
	void **old = pool->reserve;
	// Array and target change under one lock hold, so no free can see the larger target with the
	// smaller array. The old array can then be freed unlocked.
	pool->reserve = slots;
	pool->reserve_min = new_min;
	spin_unlock_irqrestore(&pool->lock, flags);
	kfree(old);

	while (load_once(pool->reserve_count) < pool->reserve_min) {
		void *element = pool->alloc_cb(GFP_KERNEL, pool->cb_arg);
		// Growth ends early without an error; later frees fill the remaining slots.
		if (!element)
			break;
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->reserve_count < pool->reserve_min) {
			reserve_add(pool, element);
			element = nullptr;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
		// Frees filled the reserve while this element was being allocated, so it is surplus and
		// goes back.
		if (element) {
			pool->free_cb(element, pool->cb_arg);
			break;
		}
	}
	return 0;
}

// The size travels in the pointer value itself and is never dereferenced; poison_size decodes it
// the same way.
void *mempool_kmalloc(gfp_mask gfp, void *size)
{
	return __kmalloc_noprof(size_t(reinterpret_cast<uintptr_t>(size)), gfp);
}

void mempool_kfree(void *element, void *)
{
	kfree(element);
}

void *mempool_alloc_slab(gfp_mask gfp, void *cache)
{
	return kmem_cache_alloc_noprof(static_cast<kmem_cache *>(cache), gfp);
}

void mempool_free_slab(void *element, void *cache)
{
	kmem_cache_free(static_cast<kmem_cache *>(cache), element);
}

void *mempool_page_alloc(gfp_mask gfp, void *order)
{
	return alloc_pages_node_noprof(-1, gfp, unsigned(reinterpret_cast<uintptr_t>(order)));
}

// The order must equal the one used to allocate, which holds because both callbacks receive the
// pool's single cb_arg.
void mempool_page_free(void *element, void *order)
{
	__free_pages(static_cast<page *>(element), unsigned(reinterpret_cast<uintptr_t>(order)));
}

} // extern "C"
