/*
 * malloc's allocator over the fake break and mappings: blocks reused and
 * merged after free, large blocks mapped and unmapped, a refused break or
 * mapping giving null with ENOMEM, and a random mix that keeps every
 * block's bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fake_kernel.h"
#include "user/libc/heap.h"

extern "C" {
extern int u_errno;
void *u_malloc(size_t n);
void *u_calloc(size_t count, size_t size);
void *u_realloc(void *p, size_t n);
void u_free(void *p);
}

namespace
{

uintptr_t addr(const void *p)
{
	return reinterpret_cast<uintptr_t>(p);
}

TEST(UserHeap, FreedBlocksAreReusedAndNeighboursMerge)
{
	fake_kernel &k = fake_kernel_reset();
	brk_heap h = {};
	void *a = heap_alloc(&h, 100);
	void *b = heap_alloc(&h, 100);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(addr(a) % 8, 0u);
	EXPECT_GE(addr(b), addr(a) + 100);
	EXPECT_GE(addr(a), k.brk_start);
	EXPECT_LE(addr(b) + 100, k.brk_cur);
	int calls = k.brk_calls;
	heap_release(&h, a);
	EXPECT_EQ(heap_alloc(&h, 100), a);
	/* Two freed neighbours make one block that holds both. */
	heap_release(&h, b);
	heap_release(&h, a);
	EXPECT_EQ(heap_alloc(&h, 200), a);
	EXPECT_EQ(k.brk_calls, calls);
	heap_release(&h, nullptr);
}

TEST(UserHeap, LargeBlocksAreMappedAndUnmappedByFree)
{
	fake_kernel &k = fake_kernel_reset();
	brk_heap h = {};
	uintptr_t brk_before = k.brk_cur;
	auto *p = static_cast<char *>(heap_alloc(&h, HEAP_LARGE_BLOCK + 1));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(k.maps, 1);
	EXPECT_EQ(k.brk_cur, brk_before);
	EXPECT_GE(heap_usable(p), HEAP_LARGE_BLOCK + 1);
	memset(p, 0x77, HEAP_LARGE_BLOCK + 1);
	heap_release(&h, p);
	EXPECT_EQ(k.unmaps, 1);
	EXPECT_EQ(k.last_unmap, addr(p) & ~uintptr_t(4095));
	EXPECT_EQ(k.last_unmap_len % 4096, 0u);
	EXPECT_GE(k.last_unmap_len, HEAP_LARGE_BLOCK + 1);
	/* A small block never maps. */
	void *s = heap_alloc(&h, HEAP_LARGE_BLOCK - 64);
	EXPECT_NE(s, nullptr);
	EXPECT_EQ(k.maps, 1);
}

TEST(UserHeap, RefusedBreakOrMappingGivesNullAndEnomem)
{
	fake_kernel &k = fake_kernel_reset(4096);
	brk_heap h = {};
	void *fits = heap_alloc(&h, 1000);
	EXPECT_NE(fits, nullptr);
	u_errno = 0;
	EXPECT_EQ(heap_alloc(&h, 8000), nullptr);
	EXPECT_EQ(u_errno, 12);
	/* What is left still serves a block that fits. */
	EXPECT_NE(heap_alloc(&h, 1000), nullptr);

	k.mmap_fails = true;
	u_errno = 0;
	EXPECT_EQ(heap_alloc(&h, HEAP_LARGE_BLOCK), nullptr);
	EXPECT_EQ(u_errno, 12);
}

TEST(UserHeap, RandomMixKeepsEveryBlocksBytes)
{
	fake_kernel &k = fake_kernel_reset(8 << 20);
	brk_heap h = {};
	struct live {
		unsigned char *p;
		size_t n;
		unsigned char fill;
	};
	std::vector<live> blocks;
	std::mt19937 rng(38);
	for (int step = 0; step < 4000; step++) {
		if (blocks.empty() || rng() % 3) {
			size_t n = rng() % 8 == 0 ? rng() % 100000 : rng() % 300;
			auto *p = static_cast<unsigned char *>(heap_alloc(&h, n));
			ASSERT_NE(p, nullptr) << step;
			auto fill = static_cast<unsigned char>(step);
			memset(p, fill, n);
			blocks.push_back({p, n, fill});
		} else {
			size_t i = rng() % blocks.size();
			const live &b = blocks[i];
			for (size_t j = 0; j < b.n; j++)
				ASSERT_EQ(b.p[j], b.fill) << "step " << step;
			heap_release(&h, b.p);
			blocks.erase(blocks.begin() + long(i));
		}
	}
	for (const live &b : blocks) {
		for (size_t j = 0; j < b.n; j++)
			ASSERT_EQ(b.p[j], b.fill);
		heap_release(&h, b.p);
	}
	EXPECT_EQ(k.maps, k.unmaps);
	/* Everything merged back: the grown area serves blocks just below the
	 * large size end to end, with no further break. */
	uintptr_t end = k.brk_cur;
	const size_t n = HEAP_LARGE_BLOCK - 64, per_block = n + 8;
	for (size_t fit = (end - k.brk_start) / per_block; fit; fit--)
		ASSERT_NE(heap_alloc(&h, n), nullptr);
	EXPECT_EQ(k.brk_cur, end);
	EXPECT_EQ(k.maps, k.unmaps);
}

/* The only test of the process's own heap: its state outlives a reset of the fake. */
TEST(UserHeap, CallocZeroesAndReallocKeepsTheBytes)
{
	fake_kernel_reset();
	auto *p = static_cast<unsigned char *>(u_malloc(100));
	ASSERT_NE(p, nullptr);
	memset(p, 0xaa, 100);
	u_free(p);
	auto *z = static_cast<unsigned char *>(u_calloc(10, 10));
	ASSERT_EQ(z, p);
	for (int k = 0; k < 100; k++)
		ASSERT_EQ(z[k], 0) << k;
	EXPECT_EQ(u_realloc(z, 50), z);
	memset(z, 0x5c, 50);
	auto *g = static_cast<unsigned char *>(u_realloc(z, 5000));
	ASSERT_NE(g, nullptr);
	for (int k = 0; k < 50; k++)
		ASSERT_EQ(g[k], 0x5c) << k;
	u_errno = 0;
	EXPECT_EQ(u_calloc(0x10000, 0x10001), nullptr);
	EXPECT_EQ(u_errno, 12);
	EXPECT_EQ(u_realloc(g, 0), nullptr);
	auto *fresh = static_cast<unsigned char *>(u_realloc(nullptr, 16));
	EXPECT_NE(fresh, nullptr);
	u_free(fresh);
}

} // namespace
