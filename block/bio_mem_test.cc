/*
 * The bio memory helpers on the host, over the real page allocator and a
 * fake user address space: clipping at the device's end, filling from
 * user buffers with alignment masks, segment arrays used in place,
 * bounce-buffered writes, and the dirty check after a direct read.
 */
#include "../mm/area_test_fixture.h"
#include "block_test_fixture.h"

#include <norva/gfp.h>
#include <norva/gup.h>
#include <norva/lru.h>

namespace
{

constexpr unsigned long BASE = 0x10000000;
constexpr u32 ANON_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

struct MemoryHelpers : CurrentSpace {
	fake_disk d;
	void SetUp() override
	{
		CurrentSpace::SetUp();
		d.set_up(100);
	}
	void TearDown() override
	{
		d.tear_down();
		CurrentSpace::TearDown();
	}
	/* A bio with room for n segments (freed with kfree). */
	bio *room_bio(u32 opf, unsigned n)
	{
		bio *b = bio_kmalloc(n, GFP_KERNEL);
		bio_init(b, &d.whole, bio_inline_segments(b), u16(n), opf);
		return b;
	}
	/* User pages at BASE, faulted in; the map lock given back. */
	void user_pages(unsigned n)
	{
		vm_area_struct *a = add_area(BASE, n, ANON_RW);
		for (unsigned i = 0; i < n; i++)
			write_fault(a, BASE + i * PAGE_SIZE);
		write_unlock();
		lru_drain_local_batches();
	}
	int refs_at(unsigned long addr)
	{
		return folio_ref_count(page_folio(pfn_to_page(pte_pfn(entry_at(addr)))));
	}
};

TEST_F(MemoryHelpers, ClippingAtTheDeviceEnd)
{
	page *p = alloc_pages(GFP_KERNEL, 0);
	ASSERT_NE(p, nullptr);
	auto *mem = static_cast<u8 *>(page_address(p));
	struct {
		const char *what;
		u32 op;
		u64 sector, size;
		u32 bytes_after, zeroed;
	} cases[] = {
	    {"a read 1024 bytes past the end", IO_OP_READ, 98, 100, 1024, 1024},
	    {"a write 1024 bytes past the end", IO_OP_WRITE, 98, 100, 1024, 0},
	    {"a read at the end", IO_OP_READ, 100, 100, 2048, 0},
	    {"a device of size 0", IO_OP_READ, 98, 0, 2048, 0},
	    {"a read that fits", IO_OP_READ, 96, 100, 2048, 0},
	};
	for (auto &c : cases) {
		memset(mem, 0xee, PAGE_SIZE);
		d.whole.nr_sectors = c.size;
		bio *b = room_bio(c.op, 1);
		b->pos.sector = c.sector;
		bio_add_page(b, p, 2048, 1024);
		bio_trim_at_device_end(b);
		EXPECT_EQ(b->pos.bytes_left, c.bytes_after) << c.what;
		u32 zeros = 0;
		for (u32 i = 0; i < PAGE_SIZE; i++)
			zeros += mem[i] == 0;
		EXPECT_EQ(zeros, c.zeroed) << c.what;
		if (c.zeroed)
			EXPECT_EQ(mem[1024 + 1024], 0) << "the part past the end";
		kfree(b);
	}
	__free_pages(p, 0);
}

TEST_F(MemoryHelpers, UserBuffersWithALengthMask)
{
	user_pages(1);
	int before = refs_at(BASE);
	for (u32 len : {1000u, 300u}) {
		bio *b = room_bio(IO_OP_READ, 4);
		iov_iter it;
		iov_iter_ubuf(&it, iter_dest, reinterpret_cast<void *>(BASE), len);
		int ret = bio_add_iter_pages(b, &it, 0, 511);
		if (len == 1000) {
			ASSERT_EQ(ret, 0);
			EXPECT_EQ(b->pos.bytes_left, 512u);
			EXPECT_EQ(iov_iter_count(&it), 488u) << "given back to the iterator";
			EXPECT_TRUE(b->flags & BF_PINNED);
			EXPECT_EQ(refs_at(BASE), before + 1024) << "pinned";
			bio_unpin_pages(b, false);
		} else {
			EXPECT_EQ(ret, -EFAULT) << "nothing left after alignment";
			EXPECT_EQ(iov_iter_count(&it), 300u);
		}
		EXPECT_EQ(refs_at(BASE), before) << len;
		kfree(b);
	}
}

TEST_F(MemoryHelpers, ASegmentArrayIsUsedInPlace)
{
	page *p = alloc_pages(GFP_KERNEL, 0);
	bio_segment segs[2] = {{p, 512, 0}, {p, 1024, 1024}};
	iov_iter it;
	iov_iter_bvec(&it, iter_source, segs, 2, 1536);
	bio *b = room_bio(IO_OP_WRITE, 0);
	int refs = page_count(p);
	ASSERT_EQ(bio_add_iter_pages(b, &it, 511, 511), 0);
	EXPECT_TRUE(b->flags & BF_SHARED_SEGS);
	EXPECT_FALSE(b->flags & BF_PINNED);
	EXPECT_EQ(b->segments, segs);
	EXPECT_EQ(b->pos.bytes_left, 1536u);
	EXPECT_EQ(iov_iter_count(&it), 0u);
	EXPECT_EQ(page_count(p), refs) << "no page taken";
	kfree(b);
	__free_pages(p, 0);
}

TEST_F(MemoryHelpers, AThreeMegabyteBouncedWriteUsesThreeFolios)
{
	std::vector<u8> data(3 << 20);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = u8(i * 7);
	kvec kv = {data.data(), data.size()};
	iov_iter it;
	iov_iter_kvec(&it, iter_source, &kv, 1, data.size());
	bio *b = room_bio(IO_OP_WRITE, 3);
	ASSERT_EQ(bio_bounce_from_iter(b, &it, 4 << 20, 512), 0);
	ASSERT_EQ(b->seg_count, 3u);
	for (unsigned i = 0; i < 3; i++) {
		EXPECT_EQ(b->segments[i].len, 1u << 20) << i;
		EXPECT_EQ(folio_order(page_folio(b->segments[i].page)), 8u) << i;
		EXPECT_EQ(
		    memcmp(page_address(b->segments[i].page), data.data() + (i << 20), 1 << 20), 0)
		    << i;
	}
	EXPECT_EQ(b->pos.bytes_left, 3u << 20);
	bio_unbounce(b, 0, false);
	kfree(b);
}

TEST_F(MemoryHelpers, ABouncedReadReachesTheUserPagesWhenItEnds)
{
	user_pages(2);
	int before = refs_at(BASE);
	bio *b = room_bio(IO_OP_READ, 4);
	iov_iter it;
	iov_iter_ubuf(&it, iter_dest, reinterpret_cast<void *>(BASE + 512), 6000);
	ASSERT_EQ(bio_bounce_from_iter(b, &it, 1 << 20, 512), 0);
	EXPECT_EQ(b->pos.bytes_left, 5632u) << "aligned down to 512";
	EXPECT_EQ(iov_iter_count(&it), 368u);
	ASSERT_EQ(b->seg_count, 3u) << "the bounce folio and two user pages";
	EXPECT_EQ(b->segments[0].len, 5632u) << "the device moves data to the bounce folio only";
	EXPECT_EQ(refs_at(BASE), before + 1024);
	memset(page_address(b->segments[0].page), 0x3c, 5632);
	bio_unbounce(b, 0, true);
	auto *user0 = static_cast<u8 *>(page_address(pfn_to_page(pte_pfn(entry_at(BASE)))));
	auto *user1 = static_cast<u8 *>(page_address(pfn_to_page(pte_pfn(entry_at(BASE + 4096)))));
	EXPECT_EQ(user0[511], 0);
	EXPECT_EQ(user0[512], 0x3c);
	EXPECT_EQ(user1[5632 + 512 - 4096 - 1], 0x3c);
	EXPECT_EQ(user1[5632 + 512 - 4096], 0) << "nothing past the bytes read";
	EXPECT_EQ(refs_at(BASE), before) << "released";
	EXPECT_TRUE(folio_test_flag(page_folio(pfn_to_page(pte_pfn(entry_at(BASE)))), PG_dirty));
	kfree(b);
}

TEST_F(MemoryHelpers, ACleanFolioSendsItsBioToTheRedirtyList)
{
	user_pages(2);
	int before = refs_at(BASE);
	for (bool clean_one : {false, true}) {
		bio *b = room_bio(IO_OP_READ, 2);
		b->flags |= BF_REFCOUNTED;
		atomic_set(&b->refcount, 2);
		iov_iter it;
		iov_iter_ubuf(&it, iter_dest, reinterpret_cast<void *>(BASE), 2 * PAGE_SIZE);
		ASSERT_EQ(bio_add_iter_pages(b, &it, 0, 511), 0);
		ASSERT_EQ(b->seg_count, 2u);
		bio_dirty_all_folios(b);
		folio *second = page_folio(b->segments[1].page);
		EXPECT_TRUE(folio_test_flag(second, PG_dirty));
		if (clean_one)
			folio_clear_flag(second, PG_dirty);
		unsigned listed = bio_redirty_pending();
		bio_check_folios_dirty(b);
		if (!clean_one) {
			EXPECT_EQ(atomic_read(&b->refcount), 1) << "put at once";
			EXPECT_EQ(refs_at(BASE), before) << "unpinned";
			kfree(b);
		} else {
			EXPECT_EQ(atomic_read(&b->refcount), 2) << "left to the work item";
			EXPECT_EQ(bio_redirty_pending(), listed + 1);
			EXPECT_EQ(refs_at(BASE), before + 1024) << "still pinned";
		}
	}
}

} // namespace
