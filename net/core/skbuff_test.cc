/*
 * Socket buffers: the bounds of push, pull and trim, a clone that shares
 * the data until one side makes it private, a head expansion that keeps
 * the control block and the header offsets, the limit on fragments, and
 * zero-copy data completed once when nothing references it.
 */
#include "net_test_fixture.h"

#include <norva/gfp.h>
#include <norva/iov_iter.h>
#include <norva/mm.h>
#include <norva/skbuff.h>
#include <norva/slab.h>

#include <cstring>
#include <tuple>
#include <vector>

namespace
{

struct Skbuffs : NetWorld {
	/* A buffer of 64 bytes of head room and len bytes of data 0, 1, 2, ... */
	static skbuff *filled(u32 len)
	{
		skbuff *skb = __alloc_skb(64 + len + 16, GFP_KERNEL);
		skb_reserve(skb, 64);
		u8 *p = static_cast<u8 *>(skb_put(skb, len));
		for (u32 i = 0; i < len; i++)
			p[i] = u8(i);
		return skb;
	}
};

TEST_F(Skbuffs, PushPullAndTrimKeepTheirBounds)
{
	skbuff *skb = filled(100);
	EXPECT_EQ(skb_headroom(skb), 64u);
	EXPECT_GE(skb_tailroom(skb), 16u);
	/* Pulling more than the linear part refuses and changes nothing. */
	EXPECT_EQ(skb_pull(skb, 101), nullptr);
	EXPECT_EQ(skb->len, 100u);
	u8 *at = static_cast<u8 *>(skb_pull(skb, 100));
	EXPECT_EQ(at, skb->data);
	EXPECT_EQ(skb->len, 0u);
	EXPECT_EQ(skb_headroom(skb), 164u);
	/* Push takes back what pull gave, and all of the head room. */
	EXPECT_EQ(skb_push(skb, 164), skb->head);
	EXPECT_EQ(skb->len, 164u);
	EXPECT_EQ(skb->data[64], 0);
	EXPECT_EQ(skb->data[64 + 99], 99);
	/* Trim shortens only. */
	skb_trim(skb, 200);
	EXPECT_EQ(skb->len, 164u);
	skb_trim(skb, 70);
	EXPECT_EQ(skb->len, 70u);
	EXPECT_EQ(skb->tail, 70u);
	skb_free_now(skb);
}

/*
 * Pages taken from a page-vector iterator become fragments that share
 * them: a reference each, the iterator moved on by what was taken, a piece
 * per page, nothing taken from another kind of iterator.
 */
TEST_F(Skbuffs, PagesTakenFromAnIteratorAreSharedNotCopied)
{
	page *a = alloc_page(GFP_KERNEL), *b = alloc_page(GFP_KERNEL);
	std::memset(page_address(a), 0x11, PAGE_SIZE);
	std::memset(page_address(b), 0x22, PAGE_SIZE);
	bio_segment segs[2] = {{a, 100, 200}, {b, PAGE_SIZE, 0}}; /* page, length, offset */
	iov_iter it;
	iov_iter_bvec(&it, iter_source, segs, 2, 100 + PAGE_SIZE);
	skbuff *skb = __alloc_skb(0, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	int ca = page_count(a), cb = page_count(b);
	EXPECT_EQ(skb_attach_pages_from_iter(skb, &it, 1000), 1000);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
	EXPECT_EQ(skb->len, 1000u);
	EXPECT_EQ(skb->data_len, 1000u);
	EXPECT_EQ(page_count(a), ca + 1);
	EXPECT_EQ(page_count(b), cb + 1);
	EXPECT_EQ(skb_shinfo(skb)->frags[0].offset, 200u);
	EXPECT_EQ(skb_shinfo(skb)->frags[1].len, 900u);
	EXPECT_EQ(it.count, PAGE_SIZE - 900) << "the iterator moved on";
	u8 byte = 0;
	ASSERT_EQ(skb_copy_bits(skb, 100, &byte, 1), 0);
	EXPECT_EQ(byte, 0x22);
	skb_free_now(skb);
	EXPECT_EQ(page_count(a), ca) << "freeing the buffer gives the references back";

	kvec v = {page_address(a), 10};
	iov_iter_kvec(&it, iter_source, &v, 1, 10);
	skb = __alloc_skb(0, GFP_KERNEL);
	EXPECT_EQ(skb_attach_pages_from_iter(skb, &it, 10), -EINVAL);
	skb_free_now(skb);
	__free_page(a);
	__free_page(b);
}

TEST_F(Skbuffs, TrimAndPullReachIntoFragments)
{
	skbuff *skb = filled(20);
	page *pg = alloc_page(GFP_KERNEL);
	std::memset(page_address(pg), 0xab, 100);
	ASSERT_EQ(skb_add_frag(skb, pg, 0, 100, 4096), 0);
	EXPECT_EQ(skb->len, 120u);
	EXPECT_EQ(skb->data_len, 100u);
	EXPECT_EQ(skb_tailroom(skb), 0u) << "no tail room once there are fragments";
	EXPECT_EQ(skb_pull(skb, 21), nullptr) << "pull stays in the linear part";
	ASSERT_TRUE(pskb_may_pull(skb, 30));
	EXPECT_EQ(skb_headlen(skb), 30u);
	EXPECT_EQ(skb->data[29], 0xab);
	ASSERT_EQ(pskb_trim(skb, 25), 0);
	EXPECT_EQ(skb->len, 25u);
	EXPECT_EQ(skb->data_len, 0u) << "the fragment is dropped";
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
	EXPECT_FALSE(pskb_may_pull(skb, 26));
	skb_free_now(skb);
}

TEST_F(Skbuffs, AtMostSeventeenFragments)
{
	skbuff *skb = filled(0);
	for (unsigned i = 0; i < MAX_SKB_FRAGS; i++)
		ASSERT_EQ(skb_add_frag(skb, alloc_page(GFP_KERNEL), 0, 10, 4096), 0) << i;
	page *extra = alloc_page(GFP_KERNEL);
	EXPECT_EQ(skb_add_frag(skb, extra, 0, 10, 4096), -EMSGSIZE);
	__free_pages(extra, 0);
	EXPECT_EQ(skb->len, 170u);
	u8 out[170];
	EXPECT_EQ(skb_copy_bits(skb, 0, out, 170), 0);
	EXPECT_EQ(skb_copy_bits(skb, 1, out, 170), -EFAULT);
	skb_free_now(skb);
}

TEST_F(Skbuffs, CloneSharesTheDataAndExpandMakesItPrivate)
{
	skbuff *skb = filled(40);
	std::memset(skb->cb, 0x5c, sizeof(skb->cb));
	skb_reset_mac_header(skb);
	skb->network_header = u16(skb->mac_header + 14);
	skbuff *c = skb_clone(skb, GFP_KERNEL);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->data, skb->data) << "the same bytes";
	EXPECT_TRUE(skb_cloned(skb));
	EXPECT_TRUE(skb_cloned(c));
	EXPECT_EQ(std::memcmp(c->cb, skb->cb, sizeof(skb->cb)), 0);
	c->data[0] = 0xee;
	EXPECT_EQ(skb->data[0], 0xee) << "a write through the clone shows in the original";
	/* Expanding the clone gives it a private head with more room, the same bytes, the same
	 * control block and the same offsets from its data. */
	u32 mac_from_data = u32(c->data - c->head) - c->mac_header;
	ASSERT_EQ(pskb_expand_head(c, 32, 8, GFP_KERNEL), 0);
	EXPECT_NE(c->data, skb->data);
	EXPECT_FALSE(skb_cloned(c));
	EXPECT_FALSE(skb_cloned(skb));
	EXPECT_EQ(skb_headroom(c), 64u + 32u);
	EXPECT_EQ(u32(c->data - c->head) - c->mac_header, mac_from_data);
	EXPECT_EQ(c->network_header - c->mac_header, 14);
	for (unsigned char b : c->cb)
		EXPECT_EQ(b, 0x5c);
	EXPECT_EQ(c->len, 40u);
	EXPECT_EQ(c->data[1], 1);
	c->data[1] = 0x11;
	EXPECT_EQ(skb->data[1], 1) << "private now";
	/* A copy is private from the start. */
	skbuff *copy = skb_copy(skb, GFP_KERNEL);
	ASSERT_NE(copy, nullptr);
	EXPECT_FALSE(skb_cloned(copy));
	EXPECT_EQ(std::memcmp(copy->data, skb->data, 40), 0);
	EXPECT_EQ(std::memcmp(copy->cb, skb->cb, sizeof(skb->cb)), 0);
	skb_free_now(copy);
	skb_free_now(c);
	skb_free_now(skb);
}

/*
 * A small buffer is one block, its record and head area together: it stays
 * while either part is in use, whatever the order the parts are let go in.
 * kmalloc_usable_size tells whether the block is still allocated.
 */
TEST_F(Skbuffs, BlockStaysWhileItsRecordOrHeadAreaIsInUse)
{
	auto live = [](const skbuff *block) { return kmalloc_usable_size(block) != 0; };
	enum class order {
		clone_freed_first,
		original_freed_first,
		clone_expanded,
		original_expanded,
		trimmed_of_tail_room
	};
	for (order o :
	     {order::clone_freed_first, order::original_freed_first, order::clone_expanded,
	      order::original_expanded, order::trimmed_of_tail_room}) {
		SCOPED_TRACE(int(o));
		skbuff *skb = filled(40);
		ASSERT_TRUE(skb->block) << "a small buffer is one block";
		EXPECT_EQ(skb->head, reinterpret_cast<u8 *>(skb) + SKB_DATA_ALIGN(sizeof(skbuff)));
		EXPECT_TRUE(skb_shinfo(skb)->flags & SKB_SHINFO_IN_BLOCK);
		if (o == order::trimmed_of_tail_room) {
			/* Moving the head out of its block would free nothing: it stays. */
			u8 *head = skb->head;
			ASSERT_EQ(skb_drop_tailroom(skb, GFP_KERNEL), 0);
			EXPECT_EQ(skb->head, head);
			EXPECT_EQ(skb->data[39], 39);
			skb_free_now(skb);
			EXPECT_FALSE(live(skb));
			continue;
		}
		skbuff *c = skb_clone(skb, GFP_KERNEL);
		ASSERT_NE(c, nullptr);
		EXPECT_FALSE(c->block) << "a clone's record is its own allocation";
		switch (o) {
		case order::clone_freed_first:
			skb_free_now(c);
			EXPECT_TRUE(live(skb));
			EXPECT_EQ(skb->data[39], 39);
			skb_free_now(skb);
			EXPECT_FALSE(live(skb));
			break;
		case order::original_freed_first:
			/* The record goes, its head area stays for the clone. */
			skb_free_now(skb);
			EXPECT_TRUE(live(skb));
			EXPECT_EQ(c->data[39], 39);
			skb_free_now(c);
			EXPECT_FALSE(live(skb));
			break;
		case order::clone_expanded:
			/* The clone leaves the block's head area to the original alone. */
			ASSERT_EQ(pskb_expand_head(c, 16, 0, GFP_KERNEL), 0);
			EXPECT_FALSE(skb_shinfo(c)->flags & SKB_SHINFO_IN_BLOCK);
			EXPECT_FALSE(skb_cloned(skb));
			skb_free_now(skb);
			EXPECT_FALSE(live(skb));
			EXPECT_EQ(c->data[39], 39);
			skb_free_now(c);
			break;
		case order::original_expanded: {
			/* The original's record stays in the block, which the clone's head area
			 * still needs after that record goes. */
			ASSERT_EQ(pskb_expand_head(skb, 16, 0, GFP_KERNEL), 0);
			EXPECT_NE(skb->head, c->head);
			skbuff *block = skb;
			skb_free_now(skb);
			EXPECT_TRUE(live(block));
			EXPECT_EQ(c->data[39], 39);
			skb_free_now(c);
			EXPECT_FALSE(live(block));
			break;
		}
		case order::trimmed_of_tail_room:
			break;
		}
	}
}

/* Records that trade their packets keep their own blocks: each block goes when its record and
 * the head area in it are both let go. */
TEST_F(Skbuffs, TradedRecordsKeepTheirBlocks)
{
	skbuff *a = filled(10), *b = filled(20);
	u8 *head_a = a->head, *head_b = b->head;
	std::memset(a->cb, 0xaa, sizeof(a->cb));
	skb_trade_contents(a, b);
	EXPECT_EQ(a->head, head_b);
	EXPECT_EQ(b->head, head_a);
	EXPECT_EQ(a->len, 20u);
	EXPECT_EQ(a->cb[0], 0xaa) << "the control blocks stay";
	EXPECT_TRUE(a->block && b->block);
	skb_free_now(b); /* b's record, and a's head area */
	EXPECT_TRUE(kmalloc_usable_size(a) != 0) << "a's record is still in use";
	EXPECT_TRUE(kmalloc_usable_size(b) != 0) << "b's head area is still in use";
	EXPECT_EQ(a->data[19], 19);
	skb_free_now(a);
	EXPECT_EQ(kmalloc_usable_size(a), 0u);
	EXPECT_EQ(kmalloc_usable_size(b), 0u);
}

/* A head area larger than a block holds is an allocation of its own. */
TEST_F(Skbuffs, LargeHeadAreasAreAllocatedApart)
{
	skbuff *skb = __alloc_skb(4000, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	EXPECT_FALSE(skb->block);
	EXPECT_FALSE(skb_shinfo(skb)->flags & SKB_SHINFO_IN_BLOCK);
	EXPECT_EQ(skb->truesize, skb_truesize_of(4000));
	skb_free_now(skb);
}

} // namespace

namespace
{

struct zerocopy_probe {
	skb_zerocopy_record rec;
	int completions;
	int pages_held_at_completion;
	page *pg;
};

void probe_complete(skb_zerocopy_record *rec, const skbuff *)
{
	auto *p = record_of(rec, zerocopy_probe, rec);
	p->completions++;
	p->pages_held_at_completion = page_count(p->pg);
}

/* A buffer whose 300 bytes lie in pg, under the probe's record. */
skbuff *zerocopy_buffer(zerocopy_probe *p)
{
	skbuff *skb = __alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 32);
	get_page(p->pg);
	EXPECT_EQ(skb_add_frag(skb, p->pg, 100, 300, 0), 0);
	skbuff_shared_info *sh = skb_shinfo(skb);
	sh->destructor_arg = &p->rec;
	sh->flags |= SKB_SHINFO_ZEROCOPY | SKB_SHINFO_SHARED_FRAGS;
	return skb;
}

} // namespace

TEST_F(Skbuffs, ZeroCopyDataCompletesOnceWhenNothingReferencesItAnyMore)
{
	zerocopy_probe p = {{probe_complete, {}, 0}, 0, 0, alloc_page(GFP_KERNEL)};
	for (u32 i = 0; i < PAGE_SIZE; i++)
		static_cast<u8 *>(page_address(p.pg))[i] = u8(i);
	int base = page_count(p.pg);

	/* One buffer: completed when it is freed, while its fragment still holds the page. */
	refcount_set(&p.rec.refs, 1);
	skb_free_now(zerocopy_buffer(&p));
	EXPECT_EQ(p.completions, 1);
	EXPECT_EQ(p.pages_held_at_completion, base + 1);
	EXPECT_EQ(page_count(p.pg), base);

	/* A clone made private shares the record: only the last release completes it. */
	p.completions = 0;
	refcount_set(&p.rec.refs, 1);
	skbuff *a = zerocopy_buffer(&p);
	skbuff *b = skb_clone(a, GFP_KERNEL);
	ASSERT_NE(b, nullptr);
	ASSERT_EQ(pskb_expand_head(b, 0, 0, GFP_KERNEL), 0);
	skb_free_now(a);
	EXPECT_EQ(p.completions, 0);
	/* Orphaning copies the bytes in and lets the record go: the sender may reuse them. */
	ASSERT_EQ(skb_zerocopy_orphan(b, GFP_KERNEL), 0);
	EXPECT_EQ(p.completions, 1);
	EXPECT_EQ(b->data_len, 0u);
	EXPECT_EQ(skb_shinfo(b)->nr_frags, 0);
	EXPECT_EQ(b->len, 300u);
	EXPECT_EQ(b->data[0], u8(100));
	EXPECT_EQ(b->data[299], u8(399));
	skb_free_now(b);
	EXPECT_EQ(p.completions, 1);
	EXPECT_EQ(page_count(p.pg), base);

	/* Split in two, both pieces hold the record: it completes with the second to go. */
	p.completions = 0;
	refcount_set(&p.rec.refs, 1);
	skbuff *whole = zerocopy_buffer(&p);
	skbuff *rest = __alloc_skb(0, GFP_KERNEL);
	ASSERT_EQ(skb_split_at(whole, rest, 120), 0);
	EXPECT_EQ(skb_zerocopy_of(rest), &p.rec);
	EXPECT_EQ(rest->len, 180u);
	skb_free_now(whole);
	EXPECT_EQ(p.completions, 0) << "the second piece still holds the user's page";
	skb_free_now(rest);
	EXPECT_EQ(p.completions, 1);
	EXPECT_EQ(page_count(p.pg), base);

	/* A plain buffer is left as it is. */
	skbuff *plain = filled(10);
	EXPECT_EQ(skb_zerocopy_orphan(plain, GFP_KERNEL), 0);
	EXPECT_EQ(plain->len, 10u);
	skb_free_now(plain);
	__free_page(p.pg);
}

namespace
{

/*
 * The helpers a stream sender's paged buffers need, over a buffer of 20
 * linear bytes and three fragments (100, 200, 300 bytes of two pages): the
 * split keeps the bytes in order on both sides and shares the page the cut
 * falls in, the head drop reaches into the fragments, and a move appends
 * fragment bytes by reference (merged with a fragment they continue) but
 * linear bytes only into linear tail room.
 */
struct PagedBuffers : Skbuffs {
	page *p1 = nullptr, *p2 = nullptr;
	void SetUp() override
	{
		p1 = alloc_page(GFP_KERNEL);
		p2 = alloc_page(GFP_KERNEL);
		for (u32 i = 0; i < PAGE_SIZE; i++) {
			static_cast<u8 *>(page_address(p1))[i] = u8(100 + i);
			static_cast<u8 *>(page_address(p2))[i] = u8(200 + i);
		}
	}
	void TearDown() override
	{
		folio_put(page_folio(p1));
		folio_put(page_folio(p2));
	}
	/* 20 linear bytes 0..19, then p1[0..100), p1[100..300) as a second fragment, p2[0..300). */
	skbuff *paged()
	{
		skbuff *skb = filled(20);
		for (auto [pg, off, len] :
		     {std::tuple{p1, 0u, 100u}, {p1, 100u, 200u}, {p2, 0u, 300u}}) {
			get_page(pg);
			EXPECT_EQ(skb_add_frag(skb, pg, off, len, len), 0);
		}
		return skb;
	}
	/* The byte at offset i of paged()'s data. */
	static u8 expected(u32 i)
	{
		return i < 20 ? u8(i) : i < 320 ? u8(100 + (i - 20)) : u8(200 + (i - 320));
	}
	static void holds(const skbuff *skb, u32 from, u32 len)
	{
		std::vector<u8> b(len);
		ASSERT_EQ(skb->len, len);
		ASSERT_EQ(skb_copy_bits(skb, 0, b.data(), len), 0);
		for (u32 i = 0; i < len; i++)
			ASSERT_EQ(b[i], expected(from + i)) << "byte " << i;
	}
};

TEST_F(PagedBuffers, SplitKeepsTheOrderAndSharesTheCutPage)
{
	const struct {
		u32 at;
		u32 frags_left, frags_moved;
	} cases[] = {
	    {10, 0, 3},  /* inside the linear part: its rest is copied */
	    {20, 0, 3},  /* at the end of the linear part */
	    {70, 1, 3},  /* inside the first fragment: p1 held by both */
	    {120, 1, 2}, /* between the first two fragments */
	    {420, 3, 1}, /* inside the last */
	    {620, 3, 0}, /* at the end: nothing moves */
	};
	for (const auto &k : cases) {
		skbuff *skb = paged();
		int held = page_count(p1) + page_count(p2);
		skbuff *tail = __alloc_skb(64 + 32, GFP_KERNEL);
		skb_reserve(tail, 64);
		u32 before = skb->truesize + tail->truesize;
		ASSERT_EQ(skb_split_at(skb, tail, k.at), 0) << k.at;
		holds(skb, 0, k.at);
		holds(tail, k.at, 620 - k.at);
		EXPECT_EQ(skb_shinfo(skb)->nr_frags, k.frags_left) << k.at;
		EXPECT_EQ(skb_shinfo(tail)->nr_frags, k.frags_moved) << k.at;
		EXPECT_EQ(skb->truesize + tail->truesize, before) << "the true size only moves";
		bool cut_in_fragment = k.at == 70 || k.at == 420;
		EXPECT_EQ(page_count(p1) + page_count(p2), held + (cut_in_fragment ? 1 : 0));
		skb_free_now(skb);
		skb_free_now(tail);
		EXPECT_EQ(page_count(p1) + page_count(p2), 2);
	}
	/* Linear bytes beyond the cut need room in the new buffer's head. */
	skbuff *skb = paged(), *small = __alloc_skb(4, GFP_KERNEL);
	EXPECT_EQ(skb_split_at(skb, small, 2), -ENOMEM);
	holds(skb, 0, 620);
	skb_free_now(small);
	skb_free_now(skb);
}

TEST_F(PagedBuffers, HeadDropReachesIntoTheFragments)
{
	for (u32 n : {0u, 5u, 20u, 21u, 120u, 619u, 620u}) {
		skbuff *skb = paged();
		u32 truesize = skb->truesize;
		ASSERT_EQ(skb_drop_head_bytes(skb, n), 0) << n;
		holds(skb, n, 620 - n);
		EXPECT_EQ(skb->truesize, truesize);
		skb_free_now(skb);
		EXPECT_EQ(page_count(p1) + page_count(p2), 2) << n;
	}
	skbuff *skb = paged();
	EXPECT_EQ(skb_drop_head_bytes(skb, 621), -EINVAL);
	holds(skb, 0, 620);
	skb_free_now(skb);
}

TEST_F(PagedBuffers, MoveAppendsFragmentsByReference)
{
	/* From a paged buffer (its linear part dropped) into an empty one: 250 bytes of the
	 * fragments, the second piece continuing the first on p1 (one fragment). */
	skbuff *from = paged();
	ASSERT_EQ(skb_drop_head_bytes(from, 20), 0);
	skbuff *to = __alloc_skb(64, GFP_KERNEL);
	skb_reserve(to, 64);
	EXPECT_EQ(skb_move_head_bytes(to, from, 250), 250u);
	EXPECT_EQ(skb_shinfo(to)->nr_frags, 1);
	holds(to, 20, 250);
	holds(from, 270, 350);
	/* The rest, and more than there is: what is left, now from p1 and p2. */
	EXPECT_EQ(skb_move_head_bytes(to, from, 1000), 350u);
	holds(to, 20, 600);
	EXPECT_EQ(from->len, 0u);
	skb_free_now(from);
	/* Linear bytes go only into linear tail room. */
	skbuff *lin = filled(20);
	EXPECT_EQ(skb_move_head_bytes(to, lin, 10), 0u) << "to holds fragments";
	skbuff *room = __alloc_skb(64, GFP_KERNEL);
	EXPECT_EQ(skb_move_head_bytes(room, lin, 10), 10u);
	EXPECT_EQ(room->len, 10u);
	EXPECT_EQ(room->data[9], 9);
	EXPECT_EQ(lin->len, 10u);
	EXPECT_EQ(lin->data[0], 10);
	skb_free_now(lin);
	skb_free_now(room);
	skb_free_now(to);
	EXPECT_EQ(page_count(p1) + page_count(p2), 2);
}

} // namespace
