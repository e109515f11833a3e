/*
 * Handles and metadata buffers over in-memory disks: credit limits,
 * nested starts, revoke credits given back, reserved handles and the
 * update barrier, extending and restarting; write access (with a frozen
 * copy, and waiting for a shadowed log write), dirtying, forgetting,
 * invalidation and the ordered-data ranges. Commits run in the test task
 * at the points the hooks of the ordered-data steps give.
 */
#include "jbd2_test_fixture.h"

namespace
{

using JournalHandles = JournalTest;

// The commit calls the ordered-data hooks from inside itself, which gives a test a fixed point at
// which block 10 belongs to the committing transaction and a new handle can touch it.
struct JournalBuffers : JournalTest {
	/* A ready journal whose running transaction rewrote block 10 (0x11) with ordered data. */
	void block_with_ordered_data(bool write)
	{
		ready(super_layout{});
		ordered_hooks();
		jbd2_journal_handle *h = start(1);
		rewrite(h, 10, 0x11);
		// Chooses where the test can step in. A write range brings the commit to on_data_write,
		// before the metadata is logged; a wait range brings it to on_data_wait, once the metadata
		// has been submitted.
		ASSERT_EQ(write ? jbd2_inode_add_write_range(h, &ordered, 0, 4096)
				: jbd2_inode_add_wait_range(h, &ordered, 0, 4096),
			  0);
		ASSERT_EQ(jbd2_handle_stop(h), 0);
	}
};

// The limit for one handle is what a transaction holds less its overhead. Here M is 32768 / 3 =
// 10922, a descriptor takes (4096 - 44) / 8 = 506 tags, O is 10922 / 506 rounded up plus 1, or 23,
// and 10922 - 23 = 10899 credits are the most that can be granted.
TEST_F(JournalHandles, CreditsBeyondTheLimitAreRefused)
{
	super_layout s;
	s.maxlen = 32768;
	ready(s, 4096);
	/* 32768 blocks of 4096 bytes without checksums: M = 10922, 506 tags, O = 23. */
	EXPECT_EQ(j->max_tx_buffers, 10922);
	EXPECT_EQ(j->tx_overhead, 23);
	printk_capture cap;
	EXPECT_EQ(jbd2_handle_start(j, 10900, 0, 0, GFP_NOFS, 0, 0),
		  error_ptr<jbd2_journal_handle>(-ENOSPC));
	EXPECT_TRUE(cap.contains("wants too many credits credits:10900 rsv_credits:0 max:10899"))
	    << cap.text();
	jbd2_journal_handle *h = start(10899);
	ASSERT_FALSE(is_error_ptr(h));
	// The transaction's count includes its overhead, so this one handle fills it to the limit
	// exactly.
	EXPECT_EQ(atomic_read(&j->running->outstanding_credits), 10922);
	EXPECT_EQ(jbd2_handle_stop(h), 0);
	// Nothing was dirtied, so the handle's credits all come back and the overhead stays.
	EXPECT_EQ(atomic_read(&j->running->outstanding_credits), 23);
}

TEST_F(JournalHandles, NestedStartsShareOneHandle)
{
	ready(super_layout{});
	u32 flags_before = get_current()->flags & TASK_FLAG_NOFS_RECLAIM;
	jbd2_journal_handle *h = start(2);
	ASSERT_FALSE(is_error_ptr(h));
	EXPECT_TRUE(get_current()->flags & TASK_FLAG_NOFS_RECLAIM);
	jbd2_journal_handle *inner = start(5);
	EXPECT_EQ(inner, h);
	EXPECT_EQ(h->refs, 2);
	EXPECT_EQ(h->total_credits, 2) << "a nested start asks nothing more";
	// Kept because h cannot be used after its last stop, while the transaction is still running.
	jbd2_transaction_s *t = h->transaction;
	// Stopping the inner use drops one reference; the handle stays current and still counts as one
	// update until the outer stop.
	EXPECT_EQ(jbd2_handle_stop(inner), 0);
	EXPECT_EQ(get_current()->journal_handle, h);
	EXPECT_EQ(atomic_read(&t->updates), 1);
	EXPECT_EQ(jbd2_handle_stop(h), 0);
	EXPECT_EQ(get_current()->journal_handle, nullptr);
	EXPECT_EQ(atomic_read(&t->updates), 0);
	// The outermost stop restores the task's earlier reclaim flag instead of simply clearing it.
	EXPECT_EQ(get_current()->flags & TASK_FLAG_NOFS_RECLAIM, flags_before);
}

// Revoke records are charged by the block, across the whole transaction. A handle asks for enough
// blocks for its own records, and when it stops it gives back those that the transaction's total
// does not need. With R = 252 the totals are 251, 253 and 254 records, which take 1, 2 and 2
// blocks.
TEST_F(JournalHandles, RevokeCreditsGivenBackAsTheTransactionAllows)
{
	ready(super_layout{});
	int r = j->revoke_per_block, o = j->tx_overhead;
	auto revoke_many = [&](int n, u64 from) {
		jbd2_journal_handle *h = start(1, n);
		// One buffer credit plus the revoke credits rounded up to whole blocks: 251 records ask
		// for 1 + 1.
		ASSERT_EQ(h->total_credits, 1 + (n + r - 1) / r);
		for (int i = 0; i < n; i++)
			ASSERT_EQ(jbd2_journal_revoke(h, from + u64(i), nullptr), 0);
		ASSERT_EQ(jbd2_handle_stop(h), 0);
	};
	// The three calls use separate ranges of block numbers, so no block is revoked twice.
	revoke_many(r - 1, 1000);
	jbd2_transaction_s *t = j->running;
	EXPECT_EQ(atomic_read(&t->outstanding_credits), o + 1) << "one revoke block";
	revoke_many(2, 2000);
	EXPECT_EQ(atomic_read(&t->outstanding_credits), o + 2) << "R + 1 records need a second";
	revoke_many(1, 3000);
	EXPECT_EQ(atomic_read(&t->outstanding_credits), o + 2) << "R + 2 fit the same two";
	EXPECT_EQ(atomic_read(&t->outstanding_revokes), r + 2);
}

TEST_F(JournalHandles, ReservedHandleStartsThroughTheBarrier)
{
	ready(super_layout{});
	jbd2_journal_handle *h = jbd2_handle_start(j, 2, 3, 0, GFP_NOFS, 0, 0);
	ASSERT_FALSE(is_error_ptr(h));
	jbd2_journal_handle *rsv = h->reserved;
	// Detached before h is stopped, so that the reservation outlives h and can be started on its
	// own.
	h->reserved = nullptr;
	EXPECT_EQ(atomic_read(&j->reserved_credits), 3);
	jbd2_transaction_s *t = j->running;
	ASSERT_EQ(jbd2_handle_stop(h), 0);
	// The 2 unused credits came back; the 3 reserved ones stay charged to the transaction.
	EXPECT_EQ(atomic_read(&t->outstanding_credits), j->tx_overhead + 3);
	/* The barrier's count is up while it waits for the reserved credits to go. */
	j->barrier_count = 1;
	// A reserved start must not wait for the barrier: the barrier is waiting for these very
	// credits, and the two would block each other.
	ASSERT_EQ(jbd2_handle_start_reserved(rsv, 3, 77), 0);
	EXPECT_EQ(rsv->transaction, t);
	EXPECT_EQ(atomic_read(&j->reserved_credits), 0);
	EXPECT_EQ(rsv->line, 77);
	rewrite(rsv, 10, 0x5a);
	EXPECT_EQ(jbd2_handle_stop(rsv), 0);
	// The count was raised by hand, so it is lowered by hand, before jbd2_block_updates raises it
	// itself.
	j->barrier_count = 0;
	/* With no handle and no reservation, the barrier goes up and down at once. */
	jbd2_block_updates(j);
	EXPECT_EQ(j->barrier_count, 1);
	jbd2_unblock_updates(j);
	EXPECT_EQ(j->barrier_count, 0);
	/* A reserved handle given back without a start returns its credits. */
	h = jbd2_handle_start(j, 1, 4, 0, GFP_NOFS, 0, 0);
	rsv = h->reserved;
	h->reserved = nullptr;
	ASSERT_EQ(jbd2_handle_stop(h), 0);
	// Read after h has stopped, so the difference below is the 4 reserved credits alone.
	int before = atomic_read(&t->outstanding_credits);
	jbd2_reserved_handle_free(rsv);
	EXPECT_EQ(atomic_read(&j->reserved_credits), 0);
	EXPECT_EQ(atomic_read(&t->outstanding_credits), before - 4);
}

TEST_F(JournalHandles, ExtendAndRestart)
{
	ready(super_layout{});
	jbd2_journal_handle *h = start(2);
	ASSERT_EQ(jbd2_handle_extend(h, 3, 0), 0);
	EXPECT_EQ(h->total_credits, 5);
	// A result of 1 is a refusal and not an error: the handle keeps its 5 credits and remains
	// usable, and the caller may restart it instead.
	EXPECT_EQ(jbd2_handle_extend(h, j->max_tx_buffers, 0), 1) << "the transaction cannot grow";
	EXPECT_EQ(h->total_credits, 5);
	u32 tid = h->transaction->id;
	// Restarting replaces the credits and does not add to them: the 5 held are given up and 4 new
	// ones taken, on the same handle.
	ASSERT_EQ(jbd2_handle_restart(h, 4, 0, GFP_NOFS), 0);
	EXPECT_EQ(j->commit_request, tid) << "the old transaction's commit is asked for";
	EXPECT_EQ(h->total_credits, 4);
	EXPECT_EQ(get_current()->journal_handle, h);
	EXPECT_EQ(jbd2_handle_stop(h), 0);
}

// The credit pays for a block's place in the transaction, not for each change to it: 3 credits
// become 2 for block 10, stay at 2 when it is dirtied again, and become 1 for block 11.
TEST_F(JournalBuffers, DirtyingTwiceChargesOneCredit)
{
	ready(super_layout{});
	jbd2_journal_handle *h = start(3);
	rewrite(h, 10, 1);
	EXPECT_EQ(h->total_credits, 2);
	rewrite(h, 10, 2);
	EXPECT_EQ(h->total_credits, 2);
	rewrite(h, 11, 3);
	EXPECT_EQ(h->total_credits, 1);
	EXPECT_EQ(j->running->metadata_count, 2);
	EXPECT_EQ(jbd2_handle_stop(h), 0);
}

TEST_F(JournalBuffers, ForgetGivesTheCreditBack)
{
	ready(super_layout{});
	jbd2_journal_handle *h = start(2);
	rewrite(h, 10, 1);
	EXPECT_EQ(h->total_credits, 1);
	buffer_head *bh = fs_block(10);
	// The test still looks at bh after the call, so it needs a reference of its own, dropped by
	// the __brelse below.
	buffer_get(bh); /* forget consumes one reference */
	EXPECT_EQ(jbd2_journal_forget(h, bh), 0);
	// The block was filed by this same transaction, so its place is free again and the credit can
	// pay for another one.
	EXPECT_EQ(h->total_credits, 2);
	EXPECT_EQ(bh_journal_head(bh), nullptr);
	EXPECT_FALSE(buffer_dirty(bh) || buffer_test(bh, BH_journal_dirty));
	EXPECT_EQ(j->running->metadata_count, 0);
	__brelse(bh);
	EXPECT_EQ(jbd2_handle_stop(h), 0);
}

TEST_F(JournalBuffers, DirtyBufferFiledIsSpottedAndKeptForTheJournal)
{
	ready(super_layout{});
	jbd2_journal_handle *h = start(1);
	buffer_head *bh = fs_block(10);
	ASSERT_EQ(jbd2_buffer_get_write_access(h, bh), 0);
	// An ordinary dirty bit would let writeback put the block home before its transaction commits.
	// The journal reports it and tracks the change with its own dirty bit instead.
	mark_buffer_dirty(bh);
	printk_capture cap;
	ASSERT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
	EXPECT_TRUE(cap.contains("JBD2: Spotted dirty metadata buffer (dev = fd, blocknr = 10)"));
	EXPECT_TRUE(buffer_test(bh, BH_journal_dirty));
	EXPECT_EQ(bh_journal_head(bh)->list_kind, JH_LIST_METADATA);
	__brelse(bh);
	EXPECT_EQ(jbd2_handle_stop(h), 0);
}

// Block 10 is changed by a new handle while the commit that holds its old contents is under way.
// The log must get 0x11 and the live buffer 0x22, so write access sets a frozen copy aside for the
// commit.
TEST_F(JournalBuffers, FrozenCopyIsLoggedWhileTheLiveBufferChanges)
{
	block_with_ordered_data(true);
	/* The commit is writing ordered data: its metadata is not logged yet. */
	on_data_write = [this] {
		jbd2_journal_handle *next = start(1);
		buffer_head *bh = fs_block(10);
		// This call makes the copy, so it has to come before the memset; the other way round 0x22
		// would be frozen and logged too early.
		ASSERT_EQ(jbd2_buffer_get_write_access(next, bh), 0);
		jbd2_journal_head *jh = bh_journal_head(bh);
		ASSERT_NE(jh, nullptr);
		EXPECT_NE(jh->frozen_data, nullptr);
		EXPECT_EQ(jh->owner, j->committing);
		EXPECT_EQ(jh->next_owner, next->transaction);
		memset(bh->b_addr, 0x22, bs);
		ASSERT_EQ(jbd2_journal_dirty_metadata(next, bh), 0);
		__brelse(bh);
		ASSERT_EQ(jbd2_handle_stop(next), 0);
	};
	commit();
	// The step belongs to the first commit; the second one must not run it.
	on_data_write = nullptr;
	/* The log: descriptor at 1, the copy at 2, commit at 3. */
	EXPECT_EQ(jdisk.block(2, bs), std::vector<u8>(bs, 0x11));
	buffer_head *bh = fs_block(10);
	EXPECT_EQ(reinterpret_cast<u8 *>(bh->b_addr)[0], 0x22);
	jbd2_journal_head *jh = bh_journal_head(bh);
	ASSERT_NE(jh, nullptr);
	EXPECT_EQ(jh->frozen_data, nullptr) << "freed when the commit ended";
	// When the commit ended, the waiting next owner became the owner, and the buffer was filed in
	// the running transaction.
	EXPECT_EQ(jh->owner, j->running);
	EXPECT_EQ(jh->list_kind, JH_LIST_METADATA);
	__brelse(bh);
	commit();
	// The second transaction follows the first in the log: descriptor at 4, copy at 5, commit at
	// 6.
	EXPECT_EQ(jdisk.block(5, bs), std::vector<u8>(bs, 0x22));
}

// Here the log write reads the live buffer, so a frozen copy would come too late. Write access has
// to wait until the shadow bit clears, or the memset could change the data while it is being
// written.
TEST_F(JournalBuffers, WriteAccessWaitsForTheShadowedLogWrite)
{
	block_with_ordered_data(false);
	// Holds back the completion of log writes, so that the copy is still in flight when the wait
	// hook runs.
	jdisk.defer = true;
	/* The metadata is submitted from the live buffer; its write has not completed. */
	on_data_wait = [this] {
		buffer_head *bh = fs_block(10);
		EXPECT_TRUE(buffer_test(bh, BH_shadow));
		// A larger count after write access shows that a log write completed during the call.
		unsigned before = jdisk.completed;
		jbd2_journal_handle *next = start(1);
		ASSERT_EQ(jbd2_buffer_get_write_access(next, bh), 0);
		EXPECT_GT(jdisk.completed, before) << "write access returned before the log write";
		EXPECT_FALSE(buffer_test(bh, BH_shadow));
		memset(bh->b_addr, 0x22, bs);
		ASSERT_EQ(jbd2_journal_dirty_metadata(next, bh), 0);
		__brelse(bh);
		ASSERT_EQ(jbd2_handle_stop(next), 0);
	};
	commit();
	jdisk.defer = false;
	EXPECT_EQ(jdisk.block(2, bs), std::vector<u8>(bs, 0x11));
	commit();
	EXPECT_EQ(jdisk.block(5, bs), std::vector<u8>(bs, 0x22));
}

TEST_F(JournalBuffers, PartialInvalidationOfACommittingBufferIsBusy)
{
	block_with_ordered_data(true);
	on_data_write = [this] {
		buffer_head *bh = fs_block(10);
		folio *f = bh->b_cache_folio;
		folio_lock(f);
		/* Block 10 is the third of its folio's four 1024-byte buffers. */
		EXPECT_EQ(jbd2_folio_invalidate(j, f, 2048, 1024), -EBUSY);
		EXPECT_EQ(jbd2_folio_invalidate(j, f, 0, 1024), 0)
		    << "a buffer with no journal head";
		folio_unlock(f);
		__brelse(bh);
	};
	commit();
	buffer_head *bh = fs_block(10);
	// The refusal left the buffer as it was; unmapping it would have pulled the block from under
	// the commit.
	EXPECT_TRUE(buffer_mapped(bh));
	__brelse(bh);
}

// Ranges are given in bytes and kept in pages with an exclusive end. Bytes 8192 to 8291 give pages
// 2 to 3; the 20481 bytes from 0 reach into page 5, so the union becomes 0 to 6.
TEST_F(JournalBuffers, OrderedRangesWidenAndMoveToTheNextTransaction)
{
	ready(super_layout{});
	ordered_hooks();
	jbd2_journal_handle *h = start(1);
	ASSERT_EQ(jbd2_inode_add_write_range(h, &ordered, 8192, 100), 0);
	EXPECT_EQ(ordered.dirty_first, 2u);
	EXPECT_EQ(ordered.dirty_end, 3u);
	ASSERT_EQ(jbd2_inode_add_wait_range(h, &ordered, 0, 5 * 4096 + 1), 0);
	EXPECT_EQ(ordered.dirty_first, 0u);
	EXPECT_EQ(ordered.dirty_end, 6u);
	EXPECT_EQ(ordered.flags, JBD2_INODE_WRITE_DATA | JBD2_INODE_WAIT_DATA);
	jbd2_transaction_s *first = h->transaction;
	EXPECT_EQ(ordered.owner, first);
	EXPECT_TRUE(first->need_data_flush);
	ASSERT_EQ(jbd2_handle_stop(h), 0);
	int writes = 0, waits = 0;
	on_data_write = [&] {
		writes++;
		EXPECT_TRUE(ordered.flags & JBD2_INODE_COMMIT_RUNNING);
		jbd2_journal_handle *next = start(1);
		// The inode is still owned by the committing transaction, so the new one can just be noted
		// as the next owner until the commit lets go.
		ASSERT_EQ(jbd2_inode_add_write_range(next, &ordered, 4096, 1), 0);
		EXPECT_EQ(ordered.next_owner, next->transaction);
		ASSERT_EQ(jbd2_handle_stop(next), 0);
	};
	on_data_wait = [&] { waits++; };
	commit();
	EXPECT_EQ(writes, 1);
	EXPECT_EQ(waits, 1);
	EXPECT_FALSE(ordered.flags & JBD2_INODE_COMMIT_RUNNING);
	EXPECT_EQ(ordered.owner, j->running) << "moved on to the next transaction";
	EXPECT_EQ(ordered.next_owner, nullptr);
	// Otherwise the second commit would file the inode with yet another transaction and its owner
	// would not become null.
	on_data_write = nullptr;
	commit();
	EXPECT_EQ(ordered.owner, nullptr);
	EXPECT_EQ(ordered.dirty_first, ordered.dirty_end) << "emptied when no one else wants it";
	// Released once no transaction owns the inode any more.
	jbd2_inode_release(j, &ordered);
}

} // namespace
