/* The wrapper's heap: placement, granules, record exhaustion, reuse, realloc. */
#include "simple_alloc.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host_test_support.h"

namespace
{

constexpr unsigned long GRANULE = 32, ENTRIES = 64;
constexpr unsigned long TABLE = ENTRIES * 12;

class Heap : public ::testing::Test
{
protected:
	alignas(64) unsigned char region[16384];
	uptr base() const { return (uptr)region; }
	/* The first block follows the record table at the next granule. */
	uptr first_block() const { return base() + ((TABLE + GRANULE - 1) & ~(GRANULE - 1)); }

	void SetUp() override
	{
		boot_test_reset();
		memset(region, 0xa5, sizeof(region));
		simple_alloc_init(region, sizeof(region), GRANULE, ENTRIES);
	}
};

TEST_F(Heap, InitZeroesTheTableAndInstallsTheOperations)
{
	for (unsigned long i = 0; i < TABLE; i++)
		ASSERT_EQ(region[i], 0) << i;
	EXPECT_EQ(platform_ops.malloc, simple_malloc);
	EXPECT_EQ(platform_ops.free, simple_free);
	EXPECT_EQ(platform_ops.realloc, simple_realloc);
	EXPECT_EQ(simple_alloc_base(), base());
	EXPECT_EQ(simple_alloc_end(), base() + sizeof(region));
}

TEST_F(Heap, TableStartsAtTheNextEightByteBoundary)
{
	simple_alloc_init(region + 3, sizeof(region) - 3, GRANULE, ENTRIES);
	EXPECT_EQ(simple_alloc_base(), base() + 8);
	/* the block start is a granule multiple of the address, not of the region */
	EXPECT_EQ((uptr)simple_malloc(1), (base() + 8 + TABLE + GRANULE - 1) & ~(GRANULE - 1));
}

TEST_F(Heap, RequestsAreRoundedUpToTheGranule)
{
	uptr a = (uptr)simple_malloc(33);
	uptr b = (uptr)simple_malloc(1);
	EXPECT_EQ(a, first_block());
	EXPECT_EQ(b, a + 64); /* 33 bytes took 64 */
	EXPECT_EQ(simple_alloc_reach(0), b + 32);
	EXPECT_EQ(simple_alloc_reach(40), b + 32 + 64);
}

TEST_F(Heap, NeverHandsOutMemoryPastTheRegion)
{
	unsigned long room = sizeof(region) - (first_block() - base());
	EXPECT_EQ(simple_malloc(room + 1), nullptr);
	EXPECT_EQ((uptr)simple_malloc(room), first_block());
	EXPECT_EQ(simple_malloc(1), nullptr);
}

TEST_F(Heap, ZeroSizesAndOverflowingRequestsGiveNull)
{
	EXPECT_EQ(simple_malloc(0), nullptr);
	EXPECT_EQ(simple_malloc(0xffffffffUL), nullptr);
	EXPECT_EQ(simple_malloc(0xffffffffUL - 16), nullptr);
	simple_alloc_init(region, sizeof(region), GRANULE, 0);
	EXPECT_EQ(simple_malloc(8), nullptr);
}

TEST_F(Heap, TheSixtyFifthNewBlockFailsWithSpaceLeft)
{
	for (unsigned long i = 0; i < ENTRIES; i++)
		ASSERT_NE(simple_malloc(1), nullptr) << i;
	EXPECT_EQ(simple_malloc(1), nullptr);
	/* a freed record can still be reused */
	simple_free((void *)(first_block() + 5 * GRANULE));
	EXPECT_EQ((uptr)simple_malloc(1), first_block() + 5 * GRANULE);
}

TEST_F(Heap, FreedBlocksAreReusedFirstFitAndWhole)
{
	void *a = simple_malloc(100); /* 128 */
	void *b = simple_malloc(40);  /* 64 */
	simple_free(a);
	simple_free(b);
	EXPECT_EQ(simple_malloc(50), a); /* the first fitting record, not the tighter b */
	EXPECT_EQ(simple_malloc(60), b);
	/* the reused block keeps its size: a realloc within it stays put */
	EXPECT_EQ(simple_realloc(a, 128), a);
}

TEST_F(Heap, FreeingTwiceOrAnUnknownAddressChangesNothing)
{
	void *a = simple_malloc(32);
	void *b = simple_malloc(32);
	simple_free(a);
	simple_free(a);
	simple_free((void *)((uptr)b + 4));
	simple_free(nullptr);
	EXPECT_EQ(simple_malloc(32), a);
	/* b stayed allocated: the next block is new */
	EXPECT_EQ((uptr)simple_malloc(32), (uptr)b + 32);
}

TEST_F(Heap, ReallocKeepsABlockThatIsLargeEnough)
{
	void *a = simple_malloc(64);
	void *b = simple_malloc(32);
	EXPECT_EQ(simple_realloc(a, 10), a);
	EXPECT_EQ(simple_realloc(a, 64), a);
	/* nothing was freed: a new request gets a new block */
	EXPECT_EQ((uptr)simple_malloc(16), (uptr)b + 32);
}

TEST_F(Heap, ReallocGrowsByCopyingTheWholeOldBlock)
{
	unsigned char *a = (unsigned char *)simple_malloc(32);
	for (int i = 0; i < 32; i++)
		a[i] = (unsigned char)i;
	unsigned char *b = (unsigned char *)simple_realloc(a, 100);
	ASSERT_NE(b, nullptr);
	ASSERT_NE(b, a);
	for (int i = 0; i < 32; i++)
		ASSERT_EQ(b[i], i);
	EXPECT_EQ(simple_malloc(32), a); /* the old block was freed */
}

TEST_F(Heap, ReallocEdgeCases)
{
	void *a = simple_malloc(32);
	EXPECT_EQ(simple_realloc(nullptr, 8), (void *)((uptr)a + 32)); /* plain malloc */
	EXPECT_EQ(simple_realloc((void *)((uptr)a + 8), 64), nullptr); /* not a block */
	/* a failed growth leaves the old block allocated */
	EXPECT_EQ(simple_realloc(a, sizeof(region)), nullptr);
	EXPECT_NE(simple_malloc(32), a);
	/* size 0 frees */
	EXPECT_EQ(simple_realloc(a, 0), nullptr);
	EXPECT_EQ(simple_malloc(32), a);
}

} // namespace
