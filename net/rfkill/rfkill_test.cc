/*
 * A /dev/rfkill reader's queue: first in, first out, bounded at 1001
 * events so that a reader that never reads loses the next ones.
 */
#include "rfkill_internal.h"

#include <gtest/gtest.h>

namespace
{

TEST(RfkillReader, QueueHoldsAThousandAndOneEventsInOrder)
{
	rfkill_reader r;
	rfkill_reader_init(&r);
	EXPECT_EQ(r.max_size, 8);
	rfkill_event_record ev = {};
	for (u32 i = 0; i < RFKILL_READER_QUEUE_MAX; i++) {
		ev.idx = i;
		ASSERT_EQ(rfkill_reader_queue(&r, &ev), 0) << i;
	}
	ev.idx = 5000;
	EXPECT_EQ(rfkill_reader_queue(&r, &ev), -ENOSPC);
	EXPECT_EQ(r.count, 1001u);
	rfkill_event_record got;
	ASSERT_TRUE(rfkill_reader_take(&r, &got));
	EXPECT_EQ(got.idx, 0u);
	/* Room again for one. */
	EXPECT_EQ(rfkill_reader_queue(&r, &ev), 0);
	u32 last = 0, n = 0;
	while (rfkill_reader_take(&r, &got)) {
		last = got.idx;
		n++;
	}
	EXPECT_EQ(n, 1001u);
	EXPECT_EQ(last, 5000u);
	EXPECT_FALSE(rfkill_reader_take(&r, &got));
	EXPECT_EQ(r.count, 0u);
}

TEST(RfkillReader, PurgeEmptiesTheQueue)
{
	rfkill_reader r;
	rfkill_reader_init(&r);
	rfkill_event_record ev = {};
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(rfkill_reader_queue(&r, &ev), 0);
	rfkill_reader_purge(&r);
	EXPECT_EQ(r.count, 0u);
	EXPECT_TRUE(list_empty(&r.events));
}

} // namespace
