/*
 * Moving folios that carry buffer heads: a block-device cache folio whose
 * buffer is locked or still referenced stays where it is; once free, its
 * contents, its cache slot and every buffer of its ring move to the target.
 */
#include "../fs/buffer_test_fixture.h"

#include <norva/gfp.h>
#include <norva/lru.h>
#include <norva/migrate.h>
#include <norva/mm.h>
#include <norva/string.h>

namespace
{

struct BufferMigration : ::testing::Test {
	buffer_disk d;
	void SetUp() override { d.make(1 << 20, 10); }
};

TEST_F(BufferMigration, LockedOrReferencedBuffersStayThenTheRingMoves)
{
	buffer_head *bh = bdev_getblk(d.whole(), 0, 1024, GFP_KERNEL);
	ASSERT_NE(bh, nullptr);
	folio *src = bh->b_cache_folio;
	page_cache_mapping *m = d.mapping();
	ASSERT_EQ(folio_buffers(src), bh);
	buffer_head *second = bh->b_ring_next;
	ASSERT_NE(second, bh) << "a 4 KiB folio holds four 1 KiB buffers";
	memset(bh->b_addr, 0x5a, 1024);
	memset(second->b_addr, 0xa5, 1024);
	page *p = alloc_pages(GFP_KERNEL, 0);
	ASSERT_NE(p, nullptr);
	folio *dst = page_folio(p);
	folio_get(src);            /* the mover's reference */
	lru_drain_local_batches(); /* the page cache's batch lets go of the folio */
	ASSERT_EQ(folio_ref_count(src), 3) << "the cache's, the ring's and the mover's";

	/* Still held by the caller (the lookup cache's reference is dropped on the retry). */
	EXPECT_EQ(buffer_migrate_folio_checked(m, dst, src, MIGRATE_MODE_ASYNC), -EAGAIN);
	EXPECT_EQ(bh->b_cache_folio, src);
	EXPECT_EQ(atomic_read(&bh->b_refs), 1);
	__brelse(bh);

	/* A locked buffer: an asynchronous move gives up, leaving every buffer unlocked. */
	buffer_lock(second);
	EXPECT_EQ(buffer_migrate_folio(m, dst, src, MIGRATE_MODE_ASYNC), -EAGAIN);
	EXPECT_TRUE(buffer_locked(second));
	EXPECT_FALSE(buffer_locked(bh));
	unlock_buffer(second);

	ASSERT_EQ(buffer_migrate_folio_checked(m, dst, src, MIGRATE_MODE_ASYNC), 0);
	EXPECT_EQ(folio_buffers(dst), bh);
	EXPECT_EQ(folio_buffers(src), nullptr);
	char *base = static_cast<char *>(page_address(&dst->head));
	buffer_head *b = bh;
	size_t offset = 0;
	do {
		EXPECT_EQ(b->b_cache_folio, dst);
		EXPECT_EQ(b->b_addr, base + offset) << "each buffer keeps its offset";
		EXPECT_FALSE(buffer_locked(b));
		offset += 1024;
		b = b->b_ring_next;
	} while (b != bh);
	EXPECT_EQ(offset, 4096u);
	EXPECT_EQ(u8(bh->b_addr[1023]), 0x5a);
	EXPECT_EQ(u8(second->b_addr[0]), 0xa5);
	/* The device's cache finds the moved buffer. */
	buffer_head *again = buffer_find_get_block(d.whole(), 0, 1024);
	EXPECT_EQ(again, bh);
	if (again)
		__brelse(again);
	folio_put(src); /* the mover's: the old folio goes */
	folio_put(dst); /* the allocator's: the cache and the ring keep theirs */
}

} // namespace
