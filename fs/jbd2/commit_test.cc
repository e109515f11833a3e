/*
 * Commit and checkpoint over in-memory disks that record their requests:
 * descriptor blocks and tags, where cache flushes and forced unit access
 * go, an aborted journal's commit, fast commits on committed IDs, the log
 * tail kept until a maximal transaction's worth is free, checkpointing
 * home, and flushing the journal with its flag values.
 */
#include "jbd2_test_fixture.h"

namespace
{

using JournalCommit = JournalTest;

TEST_F(JournalCommit, LargeTransactionGetsSeveralDescriptorBlocks)
{
	ready(super_layout{});
	constexpr u32 N = 300;
	jbd2_journal_handle *h = start(int(N));
	for (u32 i = 0; i < N; i++)
		rewrite(h, 100 + i, u8(i));
	u32 tid = h->transaction->id;
	ASSERT_EQ(jbd2_handle_stop(h), 0);
	commit();
	/* Walk the log: each descriptor's tags, then the copies they describe. */
	u32 block = 1, logged = 0, descriptors = 0;
	while (logged < N) {
		std::vector<u8> d = jdisk.block(block++, bs);
		ASSERT_EQ(get_be32(d, 0), JBD2_DISK_MAGIC);
		ASSERT_EQ(get_be32(d, 4), JBD2_BLOCK_DESCRIPTOR);
		ASSERT_EQ(get_be32(d, 8), tid);
		descriptors++;
		size_t p = 12;
		bool last = false;
		for (u32 n = 0; !last; n++) {
			ASSERT_LE(p + 8, size_t(bs));
			u32 home = get_be32(d, p);
			u16 flags = get_unaligned_be16(d.data() + p + 6);
			EXPECT_EQ(home, 100 + logged);
			EXPECT_EQ(bool(flags & JBD2_TAG_SAME_ID), n > 0);
			EXPECT_EQ(jdisk.block(block++, bs), std::vector<u8>(bs, u8(logged)));
			logged++;
			last = flags & JBD2_TAG_LAST;
			p += 8;
			if (!n) {
				EXPECT_EQ(std::vector<u8>(d.begin() + 20, d.begin() + 36),
					  std::vector<u8>(16, 0))
				    << "the identifier after the first tag";
				p += 16;
			}
		}
	}
	EXPECT_EQ(descriptors, 3u) << "122 tags fit a 1024-byte descriptor";
	std::vector<u8> c = jdisk.block(block, bs);
	EXPECT_EQ(get_be32(c, 4), JBD2_BLOCK_COMMIT);
	EXPECT_EQ(get_be32(c, 8), tid);
}

TEST_F(JournalCommit, CacheFlushAndForcedUnitAccessTable)
{
	struct row {
		const char *what;
		bool barrier, async, ordered;
		u32 commit_flags;  /* on the commit block's write */
		bool fs_flush;     /* the file-system disk flushed before the commit block */
		bool jflush_after; /* the journal disk flushed after it */
	} rows[] = {
	    {"barriers", true, false, false, IOF_FLUSH_BEFORE | IOF_FUA, false, false},
	    {"barriers, ordered data", true, false, true, IOF_FLUSH_BEFORE | IOF_FUA, true, false},
	    {"barriers, asynchronous commit", true, true, true, 0, true, true},
	    {"no barriers", false, false, true, 0, false, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		ready(super_layout{});
		ordered_hooks();
		if (r.barrier)
			j->flags |= JBD2_JF_BARRIER;
		if (r.async)
			ASSERT_TRUE(jbd2_features_set(j, 0, 0, JBD2_INCOMPAT_ASYNC));
		jbd2_journal_handle *h = start(1);
		rewrite(h, 10, 1);
		if (r.ordered)
			ASSERT_EQ(jbd2_inode_add_write_range(h, &ordered, 0, 4096), 0);
		ASSERT_EQ(jbd2_handle_stop(h), 0);
		journal_disk::log.clear();
		commit();
		/* Descriptor at 1, copy at 2, commit block at 3. */
		const u64 commit_sector = 3 * (bs >> 9);
		int commit_at = -1, fs_flush_at = -1, jflush_after = -1;
		for (size_t i = 0; i < journal_disk::log.size(); i++) {
			const disk_io &io = journal_disk::log[i];
			u32 flags = io.op & (IOF_FLUSH_BEFORE | IOF_FUA);
			if (io.disk == 0 && io.bytes && io.sector == commit_sector) {
				commit_at = int(i);
				EXPECT_EQ(flags, r.commit_flags);
			} else if (!io.bytes && (io.op & IOF_FLUSH_BEFORE)) {
				if (io.disk == 1 && fs_flush_at < 0)
					fs_flush_at = int(i);
				if (io.disk == 0 && commit_at >= 0)
					jflush_after = int(i);
			} else {
				EXPECT_EQ(flags, 0u)
				    << "disk " << io.disk << " sector " << io.sector;
			}
		}
		EXPECT_GE(commit_at, 0);
		EXPECT_EQ(fs_flush_at >= 0 && fs_flush_at < commit_at, r.fs_flush);
		EXPECT_EQ(jflush_after >= 0, r.jflush_after);
		EXPECT_EQ(jbd2_commit_will_flush(j, j->commit_seq), false) << "committed already";
		reset();
	}
}

TEST_F(JournalCommit, AbortedJournalWritesNoCommitBlock)
{
	ready(super_layout{});
	static int aborts;
	aborts = 0;
	static jbd2_buffer_triggers triggers = {
	    .frozen = nullptr, .abort = [](jbd2_buffer_triggers *, buffer_head *) { aborts++; }};
	jbd2_journal_handle *h = start(1);
	rewrite(h, 10, 1);
	buffer_head *bh = fs_block(10);
	jbd2_buffer_set_triggers(bh, &triggers);
	u32 tid = h->transaction->id;
	ASSERT_EQ(jbd2_handle_stop(h), 0);
	jbd2_abort(j, -EIO);
	journal_disk::log.clear();
	commit();
	EXPECT_EQ(aborts, 1);
	EXPECT_TRUE(log_blocks(JBD2_BLOCK_COMMIT, tid, 1024).empty());
	EXPECT_TRUE(log_blocks(JBD2_BLOCK_DESCRIPTOR, tid, 1024).empty());
	for (const disk_io &io : journal_disk::log)
		EXPECT_NE(io.disk, 0) << "nothing written to the journal";
	EXPECT_EQ(j->commit_seq, tid) << "the transaction still finishes";
	EXPECT_EQ(j->running, nullptr);
	EXPECT_EQ(j->committing, nullptr);
	EXPECT_TRUE(list_empty(&j->checkpoint_ring));
	EXPECT_EQ(bh_journal_head(bh), nullptr);
	EXPECT_FALSE(buffer_test(bh, BH_journal_dirty));
	__brelse(bh);
	EXPECT_EQ(jbd2_destroy(j), -EIO);
	j = nullptr;
}

/* The descriptor and its copies go out as one write: its failure fails them all. */
TEST_F(JournalCommit, FailedLogWriteAbortsWithoutACommitBlock)
{
	ready(super_layout{});
	jbd2_journal_handle *h = start(3);
	for (u64 nr = 10; nr < 13; nr++)
		rewrite(h, nr, u8(nr));
	u32 tid = h->transaction->id;
	ASSERT_EQ(jbd2_handle_stop(h), 0);
	jdisk.bad_sector = 3 * bs / 512; /* the second copy, after descriptor block 1 */
	journal_disk::log.clear();
	commit();
	EXPECT_TRUE(jbd2_aborted(j));
	EXPECT_TRUE(log_blocks(JBD2_BLOCK_COMMIT, tid, 1024).empty());
	unsigned log_writes = 0;
	for (const disk_io &io : journal_disk::log)
		log_writes += io.disk == jdisk.id && (io.op & IO_OP_MASK) == IO_OP_WRITE &&
			      io.sector >= bs / 512; /* past the journal's super block */
	EXPECT_EQ(log_writes, 1u) << "the descriptor and its three copies in one write";
	EXPECT_EQ(j->commit_seq, tid) << "the transaction still finishes";
	/* The commit block, filled in log block 5 while the copies were written, was dropped. */
	buffer_head *cb = buffer_find_get_block(jdisk.whole(), 5, bs);
	if (cb) {
		EXPECT_FALSE(buffer_uptodate(cb)) << "its cached copy is not the log's";
		__brelse(cb);
	}
	for (u64 nr = 10; nr < 13; nr++) {
		buffer_head *bh = fs_block(nr);
		EXPECT_FALSE(buffer_test(bh, BH_shadow)) << nr;
		EXPECT_FALSE(buffer_test(bh, BH_log_write)) << nr;
		EXPECT_FALSE(buffer_test(bh, BH_journal_dirty)) << nr;
		__brelse(bh);
	}
	EXPECT_EQ(jbd2_destroy(j), -EIO);
	j = nullptr;
}

TEST_F(JournalCommit, FastCommitOnACommittedIdIsAlreadyDone)
{
	super_layout s;
	s.maxlen = 2048;
	ready(s);
	EXPECT_EQ(jbd2_fc_commit_start(j, j->next_seq), -EINVAL) << "fast commits are off";
	ASSERT_TRUE(jbd2_features_set(j, 0, 0, JBD2_INCOMPAT_FAST_COMMIT));
	jbd2_journal_handle *h = start(1);
	rewrite(h, 10, 1);
	u32 tid = h->transaction->id;
	ASSERT_EQ(jbd2_handle_stop(h), 0);
	commit();
	EXPECT_EQ(jbd2_fc_commit_start(j, tid), -EALREADY);
	ASSERT_EQ(jbd2_fc_commit_start(j, tid + 1), 0);
	EXPECT_TRUE(jbd2_journal_flag(j, JBD2_JF_FC_BUSY));
	buffer_head *bh;
	ASSERT_EQ(jbd2_fc_next_buffer(j, &bh), 0);
	EXPECT_EQ(bh->b_blocknr, 2048u - 256 + 1) << "the first block of the fast-commit area";
	jbd2_fc_buffers_release(j);
	EXPECT_EQ(j->fc_wbuf[0], nullptr);
	EXPECT_EQ(jbd2_fc_commit_done(j), 0);
	EXPECT_FALSE(jbd2_journal_flag(j, JBD2_JF_FC_BUSY));
}

TEST_F(JournalCommit, TailKeptUntilAMaximalTransactionIsFree)
{
	ready(super_layout{});
	u32 m = u32(j->max_tx_buffers);
	ASSERT_EQ(m, 341u);
	/* Transactions of 5 blocks of their own take 7 log blocks; their buffers go home at once.
	 */
	for (u32 k = 1; k <= 50; k++) {
		jbd2_journal_handle *h = start(5);
		for (u32 b = 0; b < 5; b++)
			rewrite(h, 200 + 5 * k + b, u8(k));
		ASSERT_EQ(jbd2_handle_stop(h), 0);
		commit();
		ASSERT_EQ(sync_blockdev(fsdisk.whole()), 0);
		u32 start_on_disk = get_be32(jdisk.block(0, bs), 28);
		/* At commit k the oldest block still needed is its own start, 1 + 7 (k - 1). */
		if (7 * (k - 1) < m)
			EXPECT_EQ(start_on_disk, 1u) << "commit " << k;
		else
			EXPECT_EQ(start_on_disk, 1 + 7 * (k - 1)) << "commit " << k;
	}
}

TEST_F(JournalCommit, CheckpointWritesHomeAndMovesTheTail)
{
	ready(super_layout{});
	jbd2_journal_handle *h = start(100);
	for (u32 i = 0; i < 100; i++)
		rewrite(h, 300 + i, 0x77);
	ASSERT_EQ(jbd2_handle_stop(h), 0);
	commit();
	EXPECT_EQ(fsdisk.block(300, bs), std::vector<u8>(bs, 0))
	    << "not home before the checkpoint";
	EXPECT_EQ(generic_atomic64_read(&j->checkpoint_heads), 100);
	mutex_lock(&j->checkpoint_mutex);
	EXPECT_EQ(jbd2_checkpoint_run(j), 0);
	mutex_unlock(&j->checkpoint_mutex);
	for (u32 i = 0; i < 100; i++)
		ASSERT_EQ(fsdisk.block(300 + i, bs), std::vector<u8>(bs, 0x77)) << i;
	/* The transaction leaves the ring once its written buffers are found clean. */
	mutex_lock(&j->checkpoint_mutex);
	EXPECT_EQ(jbd2_checkpoint_run(j), 0);
	mutex_unlock(&j->checkpoint_mutex);
	EXPECT_TRUE(list_empty(&j->checkpoint_ring));
	EXPECT_EQ(generic_atomic64_read(&j->checkpoint_heads), 0);
	EXPECT_EQ(get_be32(jdisk.block(0, bs), 28), j->head) << "the tail moved to the head";
	EXPECT_EQ(j->free, 1023u);
}

/* Neighbouring home blocks go out as one write; a failed one stops the journal at the tail. */
TEST_F(JournalCommit, CheckpointWritesRunsOfHomeBlocksAndReportsTheirErrors)
{
	ready(super_layout{});
	const u64 homes[] = {311, 300, 310, 302, 301};
	jbd2_journal_handle *h = start(5);
	for (u64 nr : homes)
		rewrite(h, nr, 0x5a);
	ASSERT_EQ(jbd2_handle_stop(h), 0);
	commit();
	fsdisk.bad_sector = 310 * bs / 512;
	journal_disk::log.clear();
	mutex_lock(&j->checkpoint_mutex);
	(void)jbd2_checkpoint_run(j);
	mutex_unlock(&j->checkpoint_mutex);
	std::vector<std::pair<u64, u32>> writes;
	for (const disk_io &io : journal_disk::log)
		if (io.disk == fsdisk.id && (io.op & IO_OP_MASK) == IO_OP_WRITE)
			writes.push_back({io.sector / (bs / 512), io.bytes / bs});
	EXPECT_EQ(writes, (std::vector<std::pair<u64, u32>>{{300, 3}, {310, 2}}));
	for (u64 nr = 300; nr < 303; nr++)
		EXPECT_EQ(fsdisk.block(nr, bs), std::vector<u8>(bs, 0x5a)) << nr;
	EXPECT_EQ(fsdisk.block(310, bs), std::vector<u8>(bs, 0)) << "the failed write";
	buffer_head *bh = fs_block(311);
	EXPECT_TRUE(buffer_test(bh, BH_write_error));
	__brelse(bh);
	/* The device's recorded error refuses the next super-block write. */
	mutex_lock(&j->checkpoint_mutex);
	(void)jbd2_checkpoint_run(j);
	mutex_unlock(&j->checkpoint_mutex);
	EXPECT_TRUE(jbd2_aborted(j));
	EXPECT_EQ(jbd2_destroy(j), -EIO);
	j = nullptr;
}

TEST_F(JournalCommit, ShrinkerAndFolioReleaseDropCleanCheckpointedBuffers)
{
	ready(super_layout{});
	jbd2_journal_handle *h = start(8);
	for (u32 i = 0; i < 8; i++)
		rewrite(h, 400 + i, 0x44);
	ASSERT_EQ(jbd2_handle_stop(h), 0);
	commit();
	ASSERT_EQ(generic_atomic64_read(&j->checkpoint_heads), 8);
	/* Nothing is home yet: the shrinker skips every busy buffer. */
	unsigned long to_scan = 100;
	EXPECT_EQ(jbd2_shrink_checkpoint_list(j, &to_scan), 0u);
	ASSERT_EQ(sync_blockdev(fsdisk.whole()), 0);
	/* A folio of four clean checkpointed buffers (blocks 400-403) can go. */
	buffer_head *bh = fs_block(400);
	folio *f = bh->b_cache_folio;
	folio_get(f);
	__brelse(bh);
	buffer_lru_invalidate_all();
	folio_lock(f);
	EXPECT_TRUE(jbd2_buffer_try_free(j, f));
	EXPECT_EQ(folio_buffers(f), nullptr);
	folio_unlock(f);
	folio_put(f);
	EXPECT_EQ(generic_atomic64_read(&j->checkpoint_heads), 4);
	to_scan = 100;
	EXPECT_EQ(jbd2_shrink_checkpoint_list(j, &to_scan), 4u);
	EXPECT_EQ(to_scan, 96u);
	EXPECT_TRUE(list_empty(&j->checkpoint_ring)) << "its last head gone, the transaction goes";
}

TEST_F(JournalCommit, FlushFlags)
{
	struct row {
		unsigned flags;
		int result;
		bool log_zeroed;
	} rows[] = {
	    {0, 0, false},                 /* flush only: freeze, recovery, resize pass 0 */
	    {JBD2_FLUSH_ZEROOUT, 0, true}, /* and zero the log area */
	    {JBD2_FLUSH_DISCARD, -EOPNOTSUPP, false}, /* the disk has no discard */
	    {3, -EINVAL, false},                      /* no such flag value */
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.flags);
		ready(super_layout{});
		jbd2_journal_handle *h = start(1);
		rewrite(h, 10, 0x33);
		ASSERT_EQ(jbd2_handle_stop(h), 0);
		commit();
		EXPECT_EQ(get_be32(jdisk.block(0, bs), 28), 1u);
		EXPECT_EQ(jbd2_journal_flush_all(j, r.flags), r.result);
		/* Whatever the flags, the journal has been emptied. */
		EXPECT_EQ(get_be32(jdisk.block(0, bs), 28), 0u);
		EXPECT_EQ(fsdisk.block(10, bs), std::vector<u8>(bs, 0x33));
		EXPECT_TRUE(list_empty(&j->checkpoint_ring));
		EXPECT_EQ(jdisk.block(2, bs) == std::vector<u8>(bs, 0), r.log_zeroed);
		reset();
	}
}

} // namespace
