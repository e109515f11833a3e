/* The special-memory pool: the fits, chunk order, bookkeeping, fatal frees. */
#include "test_errno.h"

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_slab.h>
#include <norva/genalloc.h>

namespace
{

/* Fake chunk addresses: the pool never touches its memory except for zeroing forms. */
constexpr unsigned long base = 0x10000000;

// The destructor runs gen_pool_delete, which is fatal while any unit is still handed out, so a
// test must free its pieces before the scope ends.
struct pool_scope {
	gen_pool *pool;
	explicit pool_scope(int order) : pool(gen_pool_new(order, -1)) {}
	~pool_scope() { gen_pool_delete(pool); }
};

TEST(GenPool, OneByteTakesOneUnit)
{
	pool_scope ps(5);
	gen_pool *p = ps.pool;
	ASSERT_EQ(gen_pool_add_virt(p, base, 0x2000, 0x1000, -1), 0);
	EXPECT_EQ(gen_pool_total(p), 0x1000u);
	unsigned long a = gen_pool_alloc(p, 1);
	EXPECT_EQ(a, base);
	// One byte rounds up to (1 + 31) >> 5 = 1 unit, and the count falls by the whole unit of 32
	// bytes.
	EXPECT_EQ(gen_pool_available(p), 0x1000u - 32);
	EXPECT_EQ(gen_pool_alloc(p, 33), base + 32) << "two units";
	EXPECT_EQ(gen_pool_alloc(p, 0), 0u);
	EXPECT_EQ(gen_pool_phys_of(p, base + 0x40), 0x2040u);
	EXPECT_EQ(gen_pool_phys_of(p, base + 0x1000), phys_addr_t(-1)) << "past the end";
	// The end address is inclusive: 0x100 bytes from 0xf00 end exactly on the last byte 0xfff, and
	// one byte more falls outside.
	EXPECT_TRUE(gen_pool_has_range(p, base + 0xf00, 0x100));
	EXPECT_FALSE(gen_pool_has_range(p, base + 0xf00, 0x101));
	// The size must round to the same units as at allocation: 33 clears two bits, while 32 would
	// leave the second one set.
	gen_pool_free(p, base + 32, 33);
	gen_pool_free(p, a, 1);
	EXPECT_EQ(gen_pool_available(p), 0x1000u);
	EXPECT_EQ(gen_pool_alloc(p, 0x1001), 0u) << "more than the chunk";
}

TEST(GenPool, Fits)
{
	pool_scope ps(5);
	gen_pool *p = ps.pool;
	ASSERT_EQ(gen_pool_add(p, base + 0x20, 0x400, -1), 0);
	dma_addr_t dma = 0;
	// The chunk starts 32 bytes off a 64-byte boundary, which gives a mask of 1 and an offset of
	// 1. Bit 0 is therefore passed over and bit 1, at base + 0x40, is taken.
	unsigned long a = gen_pool_dma_alloc_align(p, 64, &dma, 64);
	EXPECT_EQ(a % 64, 0u);
	EXPECT_EQ(a, base + 0x40);
	// The sum wraps: -1 plus the distance 0x20 gives 0x1f.
	EXPECT_EQ(dma, phys_addr_t(-1) + (a - (base + 0x20))) << "no physical address given";

	gen_pool_choose_fit(p, gen_pool_first_fit_order_aligned, nullptr);
	unsigned long b =
	    gen_pool_alloc(p, 3 * 32); /* 3 units: aligned to 4 units from the start */
	// Alignment here counts from the chunk start, not from address zero. Bits 1 and 2 are taken,
	// so the next multiple of 4 units is bit 4, at base + 0xa0.
	EXPECT_EQ((b - (base + 0x20)) % 128, 0u);

	// Offset 0x200 is bit 16, counted from the chunk start at base + 0x20.
	gen_pool_offset_data off = {0x200};
	EXPECT_EQ(gen_pool_alloc_with_algo(p, 32, gen_pool_fixed_offset, &off, nullptr),
		  base + 0x220);
	// The search now finds a later bit than 16, and the fit reports that as no room instead of
	// moving the piece.
	EXPECT_EQ(gen_pool_alloc_with_algo(p, 32, gen_pool_fixed_offset, &off, nullptr), 0u)
	    << "taken";
	off.offset = 0x210;
	EXPECT_EQ(gen_pool_alloc_with_algo(p, 32, gen_pool_fixed_offset, &off, nullptr), 0u)
	    << "not a multiple of the unit";
	gen_pool_choose_fit(p, nullptr, nullptr);
	EXPECT_EQ(p->algo, gen_pool_first_fit);

	gen_pool_free(p, a, 64);
	gen_pool_free(p, b, 96);
	gen_pool_free(p, base + 0x220, 32);
}

TEST(GenPool, NewestChunkFirst)
{
	pool_scope ps(4);
	gen_pool *p = ps.pool;
	int owner_a, owner_b;
	// With 16-byte units this chunk has four units and the next one two. Chunks are added at the
	// head of the list, so the second is searched first.
	ASSERT_EQ(gen_pool_add_chunk(p, base, 0, 64, -1, &owner_a), 0);
	ASSERT_EQ(gen_pool_add_chunk(p, base + 0x1000, 0, 32, -1, &owner_b), 0);
	void *owner = nullptr;
	EXPECT_EQ(gen_pool_alloc_owner(p, 32, &owner), base + 0x1000);
	EXPECT_EQ(owner, &owner_b);
	EXPECT_EQ(gen_pool_alloc_owner(p, 16, &owner), base) << "the newest is full";
	EXPECT_EQ(owner, &owner_a);
	gen_pool_free_owner(p, base + 0x1000, 32, &owner);
	EXPECT_EQ(owner, &owner_b);
	gen_pool_free(p, base, 16);

	int chunks = 0;
	gen_pool_walk_chunks(
	    p, [](gen_pool *, gen_pool_chunk *, void *n) { ++*static_cast<int *>(n); }, &chunks);
	EXPECT_EQ(chunks, 2);

	// The chunk record cannot be allocated, so the add returns before it touches the list and the
	// pool can still be deleted normally.
	host_slab_fail_after(0, 1);
	EXPECT_EQ(gen_pool_add(p, base + 0x2000, 64, -1), -ENOMEM);
}

/* Random allocations and frees: no two live pieces overlap and the counts add up. */
TEST(GenPool, RandomNeverOverlaps)
{
	pool_scope ps(3);
	gen_pool *p = ps.pool;
	ASSERT_EQ(gen_pool_add(p, base, 0x800, -1), 0);
	ASSERT_EQ(gen_pool_add(p, base + 0x10000, 0x130, -1), 0);
	std::mt19937 rng(41);
	struct piece {
		unsigned long addr, size;
	};
	std::vector<piece> live;
	// One flag per 8-byte unit over the whole span from base to the end of the second chunk; the
	// gap between the chunks stays false.
	std::vector<bool> used(0x10130 / 8);
	for (int op = 0; op < 4000; op++) {
		if (live.empty() || rng() % 2) {
			unsigned long size = 1 + rng() % 100;
			unsigned long a = gen_pool_alloc(p, size);
			// A failed allocation is expected when no chunk has a long enough free run; it changes
			// nothing, so there is nothing to record.
			if (!a)
				continue;
			unsigned long units = (size + 7) / 8;
			for (unsigned long u = 0; u < units; u++) {
				ASSERT_FALSE(used[(a - base) / 8 + u]) << "overlap at " << a;
				used[(a - base) / 8 + u] = true;
			}
			live.push_back({a, size});
		} else {
			size_t k = rng() % live.size();
			gen_pool_free(p, live[k].addr, live[k].size);
			for (unsigned long u = 0; u < (live[k].size + 7) / 8; u++)
				used[(live[k].addr - base) / 8 + u] = false;
			live.erase(live.begin() + long(k));
		}
		size_t in_use = 0;
		// The pool counts whole units, so a piece of 9 bytes weighs 16 here.
		for (const piece &pc : live)
			in_use += (pc.size + 7) / 8 * 8;
		// 0x930 is the size of both chunks together, 0x800 + 0x130.
		ASSERT_EQ(gen_pool_available(p), 0x930u - in_use);
	}
	for (const piece &pc : live)
		gen_pool_free(p, pc.addr, pc.size);
}

TEST(GenPoolDeathTest, FatalFrees)
{
	// The statement runs in a child process, so the pool it leaves behind dies with it. The second
	// free finds the bits already clear.
	EXPECT_DEATH(
	    {
		    gen_pool *p = gen_pool_new(5, -1);
		    (void)gen_pool_add(p, base, 0x100, -1);
		    unsigned long a = gen_pool_alloc(p, 64);
		    gen_pool_free(p, a, 64);
		    gen_pool_free(p, a, 64);
	    },
	    "");
	EXPECT_DEATH(
	    {
		    gen_pool *p = gen_pool_new(5, -1);
		    (void)gen_pool_add(p, base, 0x100, -1);
		    gen_pool_free(p, base + 0xf0, 64); /* runs past the chunk */
	    },
	    "");
	// One unit is still set, so the search for a set bit stops at 0, before the chunk's 8 units
	// end.
	EXPECT_DEATH(
	    {
		    gen_pool *p = gen_pool_new(5, -1);
		    (void)gen_pool_add(p, base, 0x100, -1);
		    (void)gen_pool_alloc(p, 1);
		    gen_pool_delete(p);
	    },
	    "");
}

} // namespace
