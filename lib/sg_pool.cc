/*
 * The scatter-gather pools: caches of arrays of 8, 16, 32, 64 and 128
 * entries, from which chained tables of chunks of at most 128 entries are
 * built without sleeping. Each cache has a memory pool with a reserve of
 * two arrays, so that I/O can go on when the allocator has nothing.
 */
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/mempool.h>
#include <norva/printk.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>

namespace
{

constexpr unsigned sg_pool_chunk = 128;
constexpr int sg_pool_reserve = 2;

struct sg_pool {
	unsigned size;
	const char *name;
	kmem_cache *cache;
	mempool *pool;
};

constinit sg_pool sg_pools[] = {
    {8, "sgpool-8", nullptr, nullptr},     {16, "sgpool-16", nullptr, nullptr},
    {32, "sgpool-32", nullptr, nullptr},   {64, "sgpool-64", nullptr, nullptr},
    {128, "sgpool-128", nullptr, nullptr},
};

unsigned sg_pool_index(unsigned nents)
{
	BUG_ON(nents > sg_pool_chunk);
	if (nents <= 8)
		return 0;
	return unsigned(32 - __builtin_clz(nents - 1)) - 3;
}

scatterlist *sg_pool_alloc(unsigned nents, gfp_mask gfp)
{
	return static_cast<scatterlist *>(
	    mempool_alloc_noprof(sg_pools[sg_pool_index(nents)].pool, gfp));
}

void sg_pool_free(scatterlist *sgl, unsigned nents)
{
	mempool_free(sgl, sg_pools[sg_pool_index(nents)].pool);
}

void sg_pools_destroy()
{
	for (sg_pool &q : sg_pools) {
		if (q.pool)
			mempool_destroy(q.pool);
		if (q.cache)
			kmem_cache_destroy(q.cache);
		q.pool = nullptr;
		q.cache = nullptr;
	}
}

} // namespace

extern "C" {

int sg_pool_init(void)
{
	for (sg_pool &p : sg_pools) {
		if (p.pool)
			continue;
		cache_create_args args = {};
		p.cache = __kmem_cache_create_args(p.name, u32(p.size * sizeof(scatterlist)), &args,
						   SLABF_HWALIGN);
		if (!p.cache) {
			pr_err("SG_POOL: can't init sg slab %s\n", p.name);
			sg_pools_destroy();
			return -ENOMEM;
		}
		p.pool =
		    mempool_create(sg_pool_reserve, mempool_alloc_slab, mempool_free_slab, p.cache);
		if (!p.pool) {
			pr_err("SG_POOL: can't init sg mempool %s\n", p.name);
			sg_pools_destroy();
			return -ENOMEM;
		}
	}
	return 0;
}

/* The pools exist from the subsystem level of start-up on. */
subsys_initcall(sg_pool_init);

int sg_alloc_table_chained(sg_table *table, int nents, scatterlist *first_chunk,
			   unsigned nents_first_chunk)
{
	BUG_ON(nents <= 0);
	if (first_chunk && nents_first_chunk && unsigned(nents) <= nents_first_chunk) {
		table->sgl = first_chunk;
		table->nents = table->orig_nents = unsigned(nents);
		sg_init_table(first_chunk, unsigned(nents));
		return 0;
	}
	/* A caller's chunk of one entry could hold only the chain entry. */
	if (nents_first_chunk <= 1) {
		first_chunk = nullptr;
		nents_first_chunk = 0;
	}
	int err = sg_table_alloc_chunks(table, unsigned(nents), sg_pool_chunk, first_chunk,
					nents_first_chunk, GFP_ATOMIC, sg_pool_alloc);
	if (err)
		sg_free_table_chained(table, nents_first_chunk);
	return err;
}

void sg_free_table_chained(sg_table *table, unsigned nents_first_chunk)
{
	if (table->orig_nents <= nents_first_chunk)
		return;
	if (nents_first_chunk == 1)
		nents_first_chunk = 0;
	sg_table_free_chunks(table, sg_pool_chunk, nents_first_chunk, sg_pool_free,
			     table->orig_nents);
}
}
