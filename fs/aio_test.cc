/*
 * The asynchronous-I/O ring where a user program cannot reach: where each
 * event lives, the count of events in the ring across the wrap, request
 * slots moving in batches and coming back once the consumer moves the
 * head, and the migration callback of the ring pages (nothing migrates
 * pages in this system yet).
 */
#include "aio_internal.h"

#include <norva/fs.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/xarray.h>

#include <gtest/gtest.h>

#include "../kernel/task_test_fixture.h"

namespace
{

// Calls the ring helpers directly on contexts built by hand, without submitting any request. The
// slot tests share a ring of 127 events, the number that fits in one 4096-byte page beside the
// header, and follow slots between the pool, the processor's own count and the completed events.
// The migration tests link an inode, its page index and a context, then check which folio the
// index and the ring name afterwards. Each migration test drops the folio references itself, as
// TearDown only empties the index.
TEST(AioRing, EventPlaces)
{
	// Event 126 sits at position 127, and 127 * 32 = 4064 is the last place in page 0. Event 127
	// opens page 1 at offset 0, because only the first page gives up a place to the header.
	struct row {
		u32 i, page, offset;
	} rows[] = {{0, 0, 32},   {126, 0, 4064}, {127, 1, 0},
		    {128, 1, 32}, {254, 1, 4064}, {255, 2, 0}};
	for (const row &r : rows) {
		u32 page, offset;
		aio_event_place(r.i, &page, &offset);
		EXPECT_EQ(page, r.page) << r.i;
		EXPECT_EQ(offset, r.offset) << r.i;
	}
}

TEST(AioRing, EventsInRingAcrossTheWrap)
{
	EXPECT_EQ(aio_events_in_ring(0, 0, 127), 0u);
	EXPECT_EQ(aio_events_in_ring(3, 10, 127), 7u);
	// Head 120 and tail 2 leave 127 - 118 = 9 events: seven up to the end of the ring and two from
	// its start.
	EXPECT_EQ(aio_events_in_ring(120, 2, 127), 9u) << "tail wrapped to the start";
	EXPECT_EQ(aio_events_in_ring(126, 0, 127), 1u);
}

// The pool starts one below the ring size, at 126, since a completely full ring would have head
// equal to tail and count as empty. The batch is 126 / 4 = 31.
struct AioSlots : TaskWorld {
	kioctx ctx{};
	void SetUp() override
	{
		TaskWorld::SetUp();
		ctx.nr_events = 127;
		ctx.req_batch = (ctx.nr_events - 1) / 4;
		atomic_set(&ctx.reqs_available, int(ctx.nr_events - 1));
	}
};

TEST_F(AioSlots, SlotsMoveInBatchesOfAQuarter)
{
	EXPECT_EQ(ctx.req_batch, 31u);
	// The processor's count is empty, so a whole batch of 31 leaves the pool; one slot is used and
	// 30 stay.
	ASSERT_TRUE(aio_get_req_slot(&ctx));
	EXPECT_EQ(atomic_read(&ctx.reqs_available), 126 - 31);
	EXPECT_EQ(ctx.cpu_slots, 30u);
	/* Returned slots go back to the pool once two batches gather. */
	aio_put_reqs_available(&ctx, 1);
	EXPECT_EQ(ctx.cpu_slots, 31u);
	// 31 + 31 = 62 reaches two batches, so one batch returns to the pool and 31 slots stay.
	aio_put_reqs_available(&ctx, 31);
	EXPECT_EQ(ctx.cpu_slots, 31u);
	EXPECT_EQ(atomic_read(&ctx.reqs_available), 126 - 31 + 31);
}

TEST_F(AioSlots, ConsumedEventsGiveTheirSlotsBack)
{
	/* Ten events completed; the consumer took seven (head 7, tail 10). */
	ctx.completed_events = 10;
	ctx.cpu_slots = 0;
	int pool = atomic_read(&ctx.reqs_available);
	// Three events are still in the ring, so 10 - 3 = 7 slots come back. That is below two
	// batches, and the pool does not change.
	aio_refill_reqs_available(&ctx, 7, 10);
	EXPECT_EQ(ctx.completed_events, 3u);
	EXPECT_EQ(ctx.cpu_slots, 7u);
	EXPECT_EQ(atomic_read(&ctx.reqs_available), pool);
	/* A head written by user space is taken modulo the slot count. */
	aio_refill_reqs_available(&ctx, 127 + 10, 10);
	// 137 modulo 127 is 10, equal to the tail, so the ring counts as empty and the last three
	// slots return: 7 + 3 = 10.
	EXPECT_EQ(ctx.completed_events, 0u);
	EXPECT_EQ(ctx.cpu_slots, 10u);
	/* Nothing consumed: nothing returned. */
	ctx.completed_events = 4;
	aio_refill_reqs_available(&ctx, 6, 10);
	EXPECT_EQ(ctx.completed_events, 4u);
}

TEST_F(AioSlots, TheSlotTakeFailsWhenThePoolHasLessThanABatch)
{
	// One short of a batch. No completed events are recorded either, so a refill has nothing to
	// return.
	atomic_set(&ctx.reqs_available, 30);
	ctx.cpu_slots = 0;
	EXPECT_FALSE(aio_get_req_slot(&ctx));
	atomic_set(&ctx.reqs_available, 31);
	EXPECT_TRUE(aio_get_req_slot(&ctx));
}

TEST_F(AioSlots, ACompletionWritesAtTheTailWhichWrapsToZero)
{
	folio *ring = filemap_alloc_folio(GFP_KERNEL, 0);
	ASSERT_NE(ring, nullptr);
	memset(page_address(&ring->head), 0, PAGE_SIZE);
	ctx.ring_folios = ctx.internal_folios;
	ctx.ring_folios[0] = ring;
	ctx.nr_pages = 1;
	init_waitqueue_head(&ctx.wait);
	// The last index of a ring of 127: the event lands at byte 4064, and the next tail would be
	// 127, which wraps to 0.
	ctx.tail = 126;
	auto *h = aio_ring_header_of(&ctx);
	h->nr = 127;
	h->head = 120;
	// Zeroed, so it has no event counter to signal.
	aio_kiocb req{};
	req.ctx = &ctx;
	req.ev = {0x1234, 0x5678, 4096, 0};
	aio_complete(&req);
	EXPECT_EQ(ctx.tail, 0u);
	EXPECT_EQ(h->tail, 0u);
	auto *slot = reinterpret_cast<aio_event_record *>(
	    static_cast<u8 *>(page_address(&ring->head)) + 4064);
	EXPECT_EQ(slot->data, 0x1234u);
	EXPECT_EQ(slot->res, 4096);
	EXPECT_EQ(ctx.completed_events, 1u);
	folio_put(ring);
}

struct AioMigration : TaskWorld {
	inode host{};
	kioctx ctx{};
	folio *src = nullptr, *dst = nullptr;
	void SetUp() override
	{
		TaskWorld::SetUp();
		xa_init_flags(&host.data.index, XA_FLAGS_LOCK_IRQ);
		host.data.host = &host;
		// The callback gets only the mapping, and reaches the context through the host inode's
		// private data.
		host.private_data = &ctx;
		mutex_init_generic(&ctx.ring_lock);
		src = filemap_alloc_folio(GFP_KERNEL, 0);
		dst = filemap_alloc_folio(GFP_KERNEL, 0);
		ASSERT_NE(src, nullptr);
		ASSERT_NE(dst, nullptr);
		memset(page_address(&src->head), 0x5a, PAGE_SIZE);
		memset(page_address(&dst->head), 0, PAGE_SIZE);
		src->head.file_index = 0;
		folio_set_flag(src, PG_uptodate);
		folio_get(src); /* the cache's and the ring's */
		ASSERT_EQ(xa_store(&host.data.index, 0, src, GFP_KERNEL), nullptr);
		ctx.ring_folios = ctx.internal_folios;
		ctx.ring_folios[0] = src;
		ctx.nr_pages = 1;
	}
	void TearDown() override
	{
		xa_destroy(&host.data.index);
		TaskWorld::TearDown();
	}
};

TEST_F(AioMigration, TheNewFolioTakesTheSlotAndTheContents)
{
	folio_get(src); /* the migration's own */
	ASSERT_EQ(aio_migrate_folio(&host.data, dst, src, 0), 0);
	EXPECT_EQ(ctx.ring_folios[0], dst);
	EXPECT_EQ(xa_load(&host.data.index, 0), dst);
	// The last byte of the page shows that the copy covers the whole page; dst was filled with
	// zeros before.
	EXPECT_EQ(static_cast<u8 *>(page_address(&dst->head))[4095], 0x5a);
	EXPECT_TRUE(folio_test_flag(dst, PG_uptodate));
	folio_put(src);
	folio_put(dst);
	folio_put(dst);
}

// Tries one refusal at a time and restores the changed field before the next, so each error has a
// single cause.
TEST_F(AioMigration, RefusalsLeaveTheRingAlone)
{
	mutex_lock(&ctx.ring_lock);
	// This thread holds ring_lock itself, so the callback must give up at once; waiting for the
	// lock would hang the test.
	EXPECT_EQ(aio_migrate_folio(&host.data, dst, src, 0), -EAGAIN) << "the ring is busy";
	mutex_unlock(&ctx.ring_lock);
	src->head.file_index = 1;
	EXPECT_EQ(aio_migrate_folio(&host.data, dst, src, 0), -EINVAL) << "beyond the ring";
	src->head.file_index = 0;
	ctx.ring_folios[0] = dst;
	EXPECT_EQ(aio_migrate_folio(&host.data, dst, src, 0), -EAGAIN) << "the slot moved on";
	ctx.ring_folios[0] = src;
	host.private_data = nullptr;
	EXPECT_EQ(aio_migrate_folio(&host.data, dst, src, 0), -EINVAL) << "no context";
	EXPECT_EQ(ctx.ring_folios[0], src);
	EXPECT_EQ(xa_load(&host.data.index, 0), src);
	// Both references from SetUp are still there to drop, as the refused calls consumed none.
	folio_put(src);
	folio_put(src);
	folio_put(dst);
}

} // namespace
