/*
 * DMA pools. Units of coherent memory come from the DMA allocator and are
 * carved into blocks; a free block holds the next free block and its own
 * bus address in its first 8 bytes. Blocks are taken and returned with
 * interrupts off, so both may happen in interrupt handlers. The pools of
 * every device sit on one list, in creation order newest first, that the
 * attribute text of a device filters by owner.
 */
#include <asm/page.h>
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/dma-mapping.h>
#include <norva/dmapool.h>
#include <norva/kernel.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/seq_buf.h>
#include <norva/slab.h>
#include <norva/string.h>

#include <asm/irqflags.h>

namespace
{

// Hands out small blocks of coherent memory and keeps the per-device text that lists the pools.
// Creation only records the geometry; the first request that finds the free chain empty allocates
// a unit, carves it and takes a block from it. Units go back to the DMA allocator only when the
// pool is destroyed. Two mutexes guard the pool list and the attribute file, and pool_attr_mutex
// is taken before pool_list_mutex. The block chain and its counters rely on disabled interrupts
// instead, so no mutex is taken on the block paths.
DEFINE_MUTEX(pool_attr_mutex);
DEFINE_MUTEX(pool_list_mutex);
list_head pool_list GUARDED_BY(pool_list_mutex) = LIST_HEAD_INIT(pool_list);

// Lives inside the free block itself, so a block can never be smaller than 8 bytes;
// dma_pool_create_on_node raises smaller sizes to that.
struct free_block {
	free_block *next;
	dma_addr_t bus;
};
static_assert(sizeof(free_block) == 8);

bool device_has_pool(const device *dev) REQUIRES(pool_list_mutex)
{
	dma_pool *p;
	list_for_each_entry(p, &pool_list, dev_link) if (p->owner_dev == dev) return true;
	return false;
}

/* Carves a new unit into blocks and prepends them to the free chain; interrupts off. */
void unit_carve(dma_pool *pool, dma_pool_unit *unit)
{
	free_block *first = nullptr, *last = nullptr;
	size_t offset = 0, boundary = pool->cross_limit;
	while (offset + pool->block_size <= pool->unit_bytes) {
		// A block that would cross the limit moves up to it and the gap stays unused. With 96-byte
		// blocks and a limit of 1024, ten blocks end at 960; an eleventh would end at 1056, so it
		// starts at 1024 instead. The limit is at least one block, so a block always fits after
		// the move.
		if (offset + pool->block_size > boundary) {
			offset = boundary;
			boundary += pool->cross_limit;
			continue;
		}
		auto *b =
		    reinterpret_cast<free_block *>(static_cast<char *>(unit->cpu_addr) + offset);
		b->bus = unit->bus_addr + dma_addr_t(offset);
		b->next = nullptr;
		if (last)
			last->next = b;
		else
			first = b;
		last = b;
		pool->blocks_made++;
		offset += pool->block_size;
	}
	// The new blocks go in front of the old chain in rising address order, so the next block taken
	// is the one at the start of this unit.
	if (last) {
		last->next = static_cast<free_block *>(pool->free_chain);
		pool->free_chain = first;
	}
	list_add(&unit->link, &pool->unit_list);
	pool->units++;
}

// Callers keep interrupts off, since an interrupt handler taking a block between the read of the
// head and its update would receive the same block. An empty chain gives null and leaves the count
// alone.
free_block *chain_take(dma_pool *pool)
{
	auto *b = static_cast<free_block *>(pool->free_chain);
	if (b) {
		pool->free_chain = b->next;
		pool->blocks_out++;
	}
	return b;
}

ssize_t pools_show(device *dev, device_attr_file *, char *buf)
{
	seq_buf out;
	seq_buf_init(&out, buf, PAGE_SIZE);
	dma_pool_attr_show(dev, &out);
	return ssize_t(seq_buf_used(&out));
}

const device_attr_file pools_attr = {{"pools", 0444}, pools_show, nullptr};

} // namespace

extern "C" {

dma_pool *dma_pool_create_on_node(const char *name, device *dev, size_t size, size_t align,
				  size_t boundary, int node)
{
	if (!dev)
		return nullptr;
	if (align < DMA_POOL_MIN_ALIGN)
		align = DMA_POOL_MIN_ALIGN;
	if (align & (align - 1))
		return nullptr;
	if (!size || size > 0x7fffffffu)
		return nullptr;
	// The size is rounded up to the alignment: 12 bytes aligned to 32 make a block of 32, and 5000
	// make 5024. A block above a page gets a unit of exactly its own size.
	size_t block = ALIGN(max(size, size_t(8)), align);
	size_t unit = max(block, size_t(PAGE_SIZE));
	if (!boundary)
		boundary = unit;
	else if (boundary < block || (boundary & (boundary - 1)))
		return nullptr;
	// A limit beyond the unit can never be crossed, so it is cut to the unit's size.
	boundary = min(boundary, unit);

	auto *pool = static_cast<dma_pool *>(
	    __kmalloc_node_noprof(sizeof(dma_pool), GFP_KERNEL | __GFP_ZERO, node));
	if (!pool)
		return nullptr;
	(void)strscpy(pool->pool_name, name, sizeof(pool->pool_name));
	pool->owner_dev = dev;
	pool->block_size = block;
	pool->unit_bytes = unit;
	pool->cross_limit = boundary;
	pool->mem_node = node;
	INIT_LIST_HEAD(&pool->unit_list);

	/*
	 * The attribute "pools" appears with the first pool. A device not yet
	 * added has no directory to hold it, and so gets no file.
	 */
	mutex_lock(&pool_attr_mutex);
	mutex_lock(&pool_list_mutex);
	// Asked before the pool joins the list, since afterwards the answer would always be yes. The
	// outer mutex stays held until the file exists, so a concurrent create or destroy cannot
	// change which pool is first or last in between.
	bool first = !device_has_pool(dev);
	list_add(&pool->dev_link, &pool_list);
	mutex_unlock(&pool_list_mutex);
	// The list mutex is free here because reading the file takes it. If the file cannot be made,
	// the pool is unlinked again and the creation fails.
	if (first && device_is_registered(dev) && device_create_file(dev, &pools_attr)) {
		mutex_lock(&pool_list_mutex);
		list_del(&pool->dev_link);
		mutex_unlock(&pool_list_mutex);
		mutex_unlock(&pool_attr_mutex);
		kfree(pool);
		return nullptr;
	}
	mutex_unlock(&pool_attr_mutex);
	return pool;
}

void *dma_pool_get_block(dma_pool *pool, gfp_mask gfp, dma_addr_t *bus)
{
	unsigned long flags = arch_local_irq_save();
	free_block *b = chain_take(pool);
	arch_local_irq_restore(flags);
	if (!b) {
		// The unit is allocated with interrupts restored, as the caller's flags may let the
		// allocation sleep. Zeroing is left out here because carving writes into the blocks
		// anyway; the one block handed out is cleared at the end.
		gfp_mask g = gfp & ~__GFP_ZERO;
		auto *unit = static_cast<dma_pool_unit *>(
		    __kmalloc_node_noprof(sizeof(dma_pool_unit), g, pool->mem_node));
		if (!unit)
			return nullptr;
		unit->cpu_addr = dma_alloc_attrs(pool->owner_dev, pool->unit_bytes, &unit->bus_addr,
						 g, (gfp & __GFP_NOWARN) ? DMA_ATTR_QUIET : 0);
		if (!unit->cpu_addr) {
			kfree(unit);
			return nullptr;
		}
		// Carving and taking share one interrupts-off section, so a handler cannot empty the new
		// unit before this caller has its block.
		flags = arch_local_irq_save();
		unit_carve(pool, unit);
		b = chain_take(pool);
		arch_local_irq_restore(flags);
		if (!b)
			return nullptr;
	}
	*bus = b->bus;
	// The clearing comes after the bus address was read, because that address is stored in the
	// bytes being cleared.
	if (gfp & __GFP_ZERO)
		memset(b, 0, pool->block_size);
	return b;
}

// The two addresses must be the pair that dma_pool_get_block gave out; they are stored unchecked.
// The bus address is written again because the holder may have overwritten the block's first 8
// bytes. The block returned last is the next one taken.
void dma_pool_put_block(dma_pool *pool, void *vaddr, dma_addr_t bus)
{
	auto *b = static_cast<free_block *>(vaddr);
	unsigned long flags = arch_local_irq_save();
	b->bus = bus;
	b->next = static_cast<free_block *>(pool->free_chain);
	pool->free_chain = b;
	pool->blocks_out--;
	arch_local_irq_restore(flags);
}

void dma_pool_destroy(dma_pool *pool)
{
	if (!pool)
		return;
	mutex_lock(&pool_attr_mutex);
	mutex_lock(&pool_list_mutex);
	list_del(&pool->dev_link);
	// Asked after the unlinking, so this pool does not count itself. The list mutex is dropped
	// before the file is removed, as in creation.
	bool last = !device_has_pool(pool->owner_dev);
	mutex_unlock(&pool_list_mutex);
	if (last)
		device_remove_file(pool->owner_dev, &pools_attr);
	mutex_unlock(&pool_attr_mutex);

	bool busy = pool->blocks_out != 0;
	if (busy)
		_printk(KERN_ERR "%s: %s %s busy\n", dev_name(pool->owner_dev), "dma_pool_destroy",
			pool->pool_name);
	dma_pool_unit *u, *next;
	list_for_each_entry_safe(u, next, &pool->unit_list, link)
	{
		/* A busy pool's units stay allocated: a device may still use them. */
		if (!busy)
			dma_free_attrs(pool->owner_dev, pool->unit_bytes, u->cpu_addr, u->bus_addr,
				       0);
		kfree(u);
	}
	kfree(pool);
}

static void dma_pool_managed_release(void *data)
{
	dma_pool_destroy(static_cast<dma_pool *>(data));
}

dma_pool *dma_pool_create_managed(const char *name, device *dev, size_t size, size_t align,
				  size_t boundary)
{
	dma_pool *pool = dma_pool_create_on_node(name, dev, size, align, boundary, -1);
	// If the release action cannot be registered, the pool is destroyed at once, so a managed pool
	// never exists without its action.
	if (pool && __devm_add_action(dev, dma_pool_managed_release, pool, "dma_pool")) {
		dma_pool_destroy(pool);
		return nullptr;
	}
	return pool;
}

void dma_pool_managed_destroy(dma_pool *pool)
{
	devm_run_action(pool->owner_dev, dma_pool_managed_release, pool);
}

bool dma_pool_attr_present(const device *dev)
{
	mutex_lock(&pool_list_mutex);
	bool present = device_has_pool(dev);
	mutex_unlock(&pool_list_mutex);
	return present;
}

// The columns are name, blocks in use, blocks made, block size and units. A pool with one 96-byte
// block taken from its only 4096-byte unit shows 1, 42, 96 and 1.
void dma_pool_attr_show(device *dev, seq_buf *out)
{
	(void)seq_buf_put_string(out, "poolinfo - 0.1\n");
	mutex_lock(&pool_list_mutex);
	dma_pool *p;
	list_for_each_entry(p, &pool_list, dev_link)
	{
		if (p->owner_dev != dev)
			continue;
		(void)seq_buf_format(out, "%-16s %4zu %4zu %4u %2zu\n", p->pool_name,
				     size_t(p->blocks_out), size_t(p->blocks_made),
				     unsigned(p->block_size), size_t(p->units));
	}
	mutex_unlock(&pool_list_mutex);
}

} // extern "C"
