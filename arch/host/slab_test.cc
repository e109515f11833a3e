/*
 * The hosted slab: counts, alignment and reuse across chunks, constructors
 * run once per object, sheaves, kmalloc, failure injection, and the checks
 * that end the program on a bad free. Built twice: against the unit tests'
 * hosted layer (HOSTED_CHECKING=1: redzones, quarantine, poisoned free
 * objects) and against the benchmarks' (HOSTED_CHECKING=0).
 */
#include "../../lib/test_errno.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <asm/host_slab.h>

namespace
{

// 96 bytes: without redzones a 64 KB chunk holds 682 of these, so the constructor test's 3000
// objects span five chunks.
struct item {
	u32 state;
	u32 words[23];
};

size_t ctor_calls;

void item_ctor(void *p)
{
	ctor_calls++;
	static_cast<item *>(p)->state = 1;
}

// An align of 0 is accepted: the cache raises anything below 8 to 8.
kmem_cache *make_cache(const char *name, u32 size, u32 align, void (*ctor)(void *) = nullptr)
{
	cache_create_args args = {};
	args.align = align;
	args.ctor = ctor;
	return __kmem_cache_create_args(name, size, &args, 0);
}

TEST(HostSlab, ObjectsAcrossChunksAreAlignedDistinctAndCounted)
{
	// The last case outgrows a table unit: 20000 bytes at alignment 64 make a stride of 20032, and
	// the minimum of four objects gives chunks of 80128 bytes, each entered under more than one 64
	// KB unit.
	struct {
		const char *name;
		u32 size, align;
	} cases[] = {{"slab_test_96", 96, 0},
		     {"slab_test_256", 256, 256},
		     {"slab_test_5", 5, 0},
		     {"slab_test_20k", 20000, 64}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		kmem_cache *cache = make_cache(c.name, c.size, c.align);
		ASSERT_EQ(host_slab_find(c.name), cache);
		EXPECT_EQ(kmem_cache_size(cache), c.size);
		/* Several chunks' worth, freed in a random order, then again. */
		size_t n = 3 * 65536 / c.size + 10;
		std::vector<char *> objs;
		std::set<char *> seen;
		for (size_t i = 0; i < n; i++) {
			char *p = static_cast<char *>(kmem_cache_alloc(cache, GFP_KERNEL));
			ASSERT_NE(p, nullptr);
			EXPECT_EQ(uintptr_t(p) % std::max<u32>(c.align, 8), 0u);
			memset(p, int(i), c.size); /* the whole object is writable */
			objs.push_back(p);
		}
		// Checked only after every object is filled, so that a later neighbour's write into this
		// one would show in its last byte.
		for (size_t i = 0; i < n; i++)
			EXPECT_EQ(objs[i][c.size - 1], char(i)) << "objects overlap";
		EXPECT_EQ(host_slab_in_use(cache), n);
		// The shuffle makes consecutive frees land in different chunks, so each has to find its
		// chunk through the table.
		std::shuffle(objs.begin(), objs.end(), std::mt19937(1));
		for (char *p : objs)
			kmem_cache_free(cache, p);
		EXPECT_EQ(host_slab_in_use(cache), 0u);
		for (size_t i = 0; i < n; i++) {
			objs[i] = static_cast<char *>(kmem_cache_alloc(cache, GFP_KERNEL));
			ASSERT_NE(objs[i], nullptr);
			EXPECT_TRUE(seen.insert(objs[i]).second) << "one object handed out twice";
		}
		EXPECT_EQ(host_slab_in_use(cache), n);
		// The allocated count is a running total that frees do not lower, unlike the in-use count.
		EXPECT_EQ(host_slab_allocated(cache), 2 * n);
		kmem_cache_free_batch(cache, n, reinterpret_cast<void **>(objs.data()));
		EXPECT_EQ(host_slab_in_use(cache), 0u);
		kmem_cache_destroy(cache);
		EXPECT_EQ(host_slab_find(c.name), nullptr);
	}
}

TEST(HostSlab, ConstructorRunsOncePerObjectAndFreedStateIsKept)
{
	kmem_cache *cache = make_cache("slab_test_ctor", sizeof(item), 0, item_ctor);
	ctor_calls = 0;
	std::vector<item *> objs(3000);
	for (item *&p : objs) {
		p = static_cast<item *>(kmem_cache_alloc(cache, GFP_KERNEL));
		ASSERT_EQ(p->state, 1u);
		p->state = 2; /* what its user leaves in it */
	}
	EXPECT_EQ(ctor_calls, objs.size());
	for (item *p : objs)
		kmem_cache_free(cache, p);
	size_t reused = 0;
	for (item *&p : objs) {
		// The zeroing flag is ignored for a cache with a constructor, so a reused object still
		// reads 2 and a newly carved one reads 1.
		p = static_cast<item *>(kmem_cache_zalloc(cache, GFP_KERNEL));
		ASSERT_TRUE(p->state == 1 || p->state == 2) << p->state;
		reused += p->state == 2;
	}
	EXPECT_GT(reused, 0u);
	// Each second-round object is either reused or newly constructed. Without the quarantine all
	// 3000 are reused: 3000 + 3000. With it the last 1024 freed are held back, so 1976 are reused
	// and the constructor has run 4024 times; both sums are 6000.
	EXPECT_EQ(ctor_calls + reused, 2 * objs.size());
	for (item *p : objs)
		kmem_cache_free(cache, p);
}

TEST(HostSlab, ZeroedAndPoisonedObjects)
{
	kmem_cache *cache = make_cache("slab_test_fill", 40, 0);
	auto *z = static_cast<unsigned char *>(kmem_cache_zalloc(cache, GFP_KERNEL));
	auto *k = static_cast<unsigned char *>(kmalloc(40, GFP_KERNEL | __GFP_ZERO));
	for (int i = 0; i < 40; i++) {
		EXPECT_EQ(z[i], 0);
		EXPECT_EQ(k[i], 0);
	}
	kmem_cache_free(cache, z);
	kfree(k);
	// Without checking, new memory is not filled, so its contents cannot be asserted.
	if (HOSTED_CHECKING) {
		auto *p = static_cast<unsigned char *>(kmem_cache_alloc(cache, GFP_KERNEL));
		auto *q = static_cast<unsigned char *>(kmalloc(40, GFP_KERNEL));
		EXPECT_EQ(p[0], 0xa5);
		EXPECT_EQ(q[39], 0xa5);
		kmem_cache_free(cache, p);
		kfree(q);
	}
}

TEST(HostSlab, Sheaves)
{
	kmem_cache *cache = make_cache("slab_test_sheaf", 64, 0);
	object_sheaf *s = sheaf_prefill(cache, GFP_KERNEL, 5);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(sheaf_object_count(s), 5u);
	EXPECT_EQ(host_slab_in_use(cache), 5u);
	// Taking an object leaves the in-use count alone: it was counted when the sheaf was filled.
	// The zeroing happens here, at the take.
	auto *p = static_cast<unsigned char *>(slab_sheaf_take_object(cache, __GFP_ZERO, s));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p[63], 0);
	EXPECT_EQ(sheaf_top_up(cache, GFP_KERNEL, &s, 9), 0);
	EXPECT_EQ(sheaf_object_count(s), 9u);
	// Nine in the sheaf and the one held in p.
	EXPECT_EQ(host_slab_in_use(cache), 10u);

	// Two allocations pass and the third fails, so the sheaf grows from 9 to 11 before the error.
	host_slab_fail_after(2, 1);
	EXPECT_EQ(sheaf_top_up(cache, GFP_KERNEL, &s, 20), -ENOMEM);
	EXPECT_EQ(sheaf_object_count(s), 11u) << "what was allocated before the failure stays";
	host_slab_fail_after(0, 1);
	EXPECT_EQ(sheaf_prefill(cache, GFP_KERNEL, 3), nullptr);
	host_slab_fail_after(0, 0);
	EXPECT_EQ(sheaf_top_up(cache, GFP_KERNEL, nullptr, 1), -EINVAL);

	sheaf_give_back(cache, GFP_KERNEL, s);
	EXPECT_EQ(host_slab_in_use(cache), 1u);
	kfree(p); /* kfree takes cache objects too */
	EXPECT_EQ(host_slab_in_use(cache), 0u);
	/* A recycled sheaf starts empty. */
	s = sheaf_prefill(cache, GFP_KERNEL, 2);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(sheaf_object_count(s), 2u);
	// An empty sheaf yields null, even when its cache could allocate more; that ends the loop.
	while (void *o = slab_sheaf_take_object(cache, 0, s))
		kmem_cache_free(cache, o);
	sheaf_give_back(cache, GFP_KERNEL, s);
	EXPECT_EQ(host_slab_in_use(cache), 0u);
}

TEST(HostSlab, KmallocAndFailureInjection)
{
	kmem_cache *cache = make_cache("slab_test_fail", 16, 0);
	size_t blocks = host_kmalloc_in_use();
	EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
	kfree(nullptr);
	kfree(ZERO_SIZE_PTR);
	// Refused before the size is rounded up to 32, which would wrap around.
	EXPECT_EQ(kmalloc(SIZE_MAX, GFP_KERNEL), nullptr);
	void *big = kvmalloc(1 << 20, GFP_KERNEL);
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(uintptr_t(big) % 32, 0u);
	EXPECT_EQ(host_kmalloc_in_use(), blocks + 1);
	kvfree(big);
	EXPECT_EQ(host_kmalloc_in_use(), blocks);

	/* One success, then two failures of any kind, then successes again. */
	host_slab_fail_after(1, 2);
	// Cache objects and kmalloc blocks draw on the same injection counters: this uses up the one
	// skip, and the next two calls fail whichever allocator they use.
	void *a = kmalloc(8, GFP_KERNEL);
	EXPECT_NE(a, nullptr);
	EXPECT_EQ(kmem_cache_alloc(cache, GFP_KERNEL), nullptr);
	EXPECT_EQ(kmalloc(8, GFP_KERNEL), nullptr);
	void *b = kmem_cache_alloc(cache, GFP_KERNEL);
	EXPECT_NE(b, nullptr);
	EXPECT_EQ(host_slab_in_use(cache), 1u);
	// Failed attempts are not counted as allocated.
	EXPECT_EQ(host_slab_allocated(cache), 1u);
	EXPECT_EQ(host_kmalloc_in_use(), blocks + 1);
	kfree(a);
	kmem_cache_free(cache, b);
	EXPECT_EQ(host_kmalloc_in_use(), blocks);
}

TEST(HostSlab, DestroyWithObjectsInUseLeavesThemFreeable)
{
	kmem_cache *cache = make_cache("slab_test_destroy", 32, 0);
	void *p = kmem_cache_alloc(cache, GFP_KERNEL);
	kmem_cache_destroy(cache);
	EXPECT_EQ(host_slab_find("slab_test_destroy"), nullptr);
	kmem_cache_free(cache, p);
	// The cache may still be read here only because it was destroyed with an object in use; an
	// idle one is deleted at once.
	EXPECT_EQ(host_slab_in_use(cache), 0u);
}

using HostSlabDeathTest = testing::Test;

TEST_F(HostSlabDeathTest, BadFreesEndTheProgram)
{
	kmem_cache *one = make_cache("slab_test_one", 48, 0);
	kmem_cache *other = make_cache("slab_test_other", 48, 0);
	char *p = static_cast<char *>(kmem_cache_alloc(one, GFP_KERNEL));
	char *q = static_cast<char *>(kmem_cache_alloc(one, GFP_KERNEL));
	int on_stack;
	// A death test's statement runs in a child process, so p is still live here for the checks
	// that follow.
	EXPECT_DEATH(kmem_cache_free(other, p),
		     "slab_test_other: free of .*, not one of its objects");
	// The chunk and cache match, but 8 is no multiple of the stride.
	EXPECT_DEATH(kmem_cache_free(one, p + 8), "not one of its objects");
	EXPECT_DEATH(kmem_cache_free(one, &on_stack), "not one of its objects");
	EXPECT_DEATH(kfree(&on_stack), "kfree of .*, not an allocated block");
	kmem_cache_free(one, q);
	// The offset is that of a slot already handed out, but its live bit is clear, which selects
	// the other message.
	EXPECT_DEATH(kmem_cache_free(one, q), "already free");
	kmem_cache_free(one, p);
	EXPECT_DEATH(kmem_cache_free(one, p), "slab_test_one: free of .*, already free");
	void *k = kmalloc(24, GFP_KERNEL);
	kfree(k);
	EXPECT_DEATH(kfree(k), "not an allocated block");
}

TEST_F(HostSlabDeathTest, SanitizersSeeFreedObjectsAndOverruns)
{
	if (!HOSTED_CHECKING)
		GTEST_SKIP() << "the benchmarks' slab lays objects back to back";
	kmem_cache *cache = make_cache("slab_test_asan", 40, 0);
	// Volatile keeps the compiler from dropping the stray accesses below.
	auto *p = static_cast<volatile char *>(kmem_cache_alloc(cache, GFP_KERNEL));
	// Byte 40 is the first of the redzone: 40 + 16 gives a stride of 56.
	EXPECT_DEATH(p[40] = 1, "use-after-poison");
	kmem_cache_free(cache, const_cast<char *>(p));
	EXPECT_DEATH((void)p[0], "use-after-poison");
	/* Reuse waits for the quarantine: the next objects are others. */
	for (int i = 0; i < 100; i++) {
		// These 100 frees stay well under the quarantine's 1024 places, so p cannot come back
		// within the loop.
		void *o = kmem_cache_alloc(cache, GFP_KERNEL);
		EXPECT_NE(o, p);
		kmem_cache_free(cache, o);
	}
}

} // namespace
