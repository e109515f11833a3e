/*
 * Revoke tables and recovery over in-memory disks: revokes cancelled by
 * write access, double revokes, full revoke blocks and the recovery
 * table's rules; and recovery of logs written by hand: a torn commit
 * block, a bad version 1 CRC, a log that wraps inside a transaction, many
 * revoke records, and logged blocks whose home lies beyond the device or
 * inside the journal.
 */
#include "jbd2_test_fixture.h"

#include <algorithm>

namespace
{

using JournalRevoke = JournalTest;

std::vector<u8> pattern(u32 bs, u8 byte)
{
	return std::vector<u8>(bs, byte);
}

TEST_F(JournalRevoke, WriteAccessCancelsARevoke)
{
	ready(super_layout{});
	jbd2_journal_handle *h = start(2, 1);
	buffer_head *bh = fs_block(10);
	ASSERT_EQ(jbd2_journal_revoke(h, 10, nullptr), 0);
	EXPECT_TRUE(buffer_test(bh, BH_revoked));
	ASSERT_EQ(jbd2_buffer_get_write_access(h, bh), 0);
	EXPECT_FALSE(buffer_test(bh, BH_revoked));
	memset(bh->b_addr, 7, bs);
	ASSERT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
	__brelse(bh);
	u32 tid = h->transaction->id;
	ASSERT_EQ(jbd2_handle_stop(h), 0);
	commit();
	EXPECT_TRUE(log_blocks(JBD2_BLOCK_REVOKE, tid, 1024).empty());
	EXPECT_EQ(log_blocks(JBD2_BLOCK_DESCRIPTOR, tid, 1024).size(), 1u);
}

TEST_F(JournalRevoke, RevokingTwiceIsInconsistent)
{
	ready(super_layout{});
	jbd2_journal_handle *h = start(1, 2);
	buffer_head *bh = fs_block(10);
	ASSERT_EQ(jbd2_journal_revoke(h, 10, nullptr), 0);
	printk_capture cap;
	EXPECT_EQ(jbd2_journal_revoke(h, 10, nullptr), -EIO);
	EXPECT_TRUE(
	    cap.contains("JBD2 unexpected failure: jbd2_journal_revoke: !buffer_revoked(bh);\n"));
	EXPECT_TRUE(cap.contains("inconsistent data on disk\n"));
	__brelse(bh);
	ASSERT_EQ(jbd2_handle_stop(h), 0);
}

TEST_F(JournalRevoke, FullRevokeBlockOpensAnother)
{
	ready(super_layout{});
	u32 per_block = (bs - 16) / 4;
	jbd2_journal_handle *h = start(1, int(per_block + 1));
	for (u32 i = 0; i <= per_block; i++)
		ASSERT_EQ(jbd2_journal_revoke(h, 100000 + i, nullptr), 0);
	u32 tid = h->transaction->id;
	ASSERT_EQ(jbd2_handle_stop(h), 0);
	commit();
	std::vector<u32> blocks = log_blocks(JBD2_BLOCK_REVOKE, tid, 1024);
	ASSERT_EQ(blocks.size(), 2u);
	std::vector<u32> counts = {get_be32(jdisk.block(blocks[0], bs), 12),
				   get_be32(jdisk.block(blocks[1], bs), 12)};
	std::sort(counts.begin(), counts.end());
	EXPECT_EQ(counts[0], 16u + 4);
	EXPECT_EQ(counts[1], 16u + 4 * per_block);
	EXPECT_EQ(counts[1], bs) << "the full block uses every byte";
}

TEST_F(JournalRevoke, RecoveryTableKeepsTheHigherId)
{
	ready(super_layout{});
	struct step {
		u32 set;  /* a revoke of block 5 recorded for this ID (0: none) */
		u32 test; /* then the block tested for this ID */
		bool revoked;
	} steps[] = {
	    {7, 7, true},                /* revoked in 7: not replayed from 7 */
	    {0, 6, true},                /* nor from an earlier one */
	    {0, 8, false},               /* but from 8 */
	    {3, 8, false},               /* a lower ID keeps the higher one */
	    {0, 7, true},  {9, 8, true}, /* a higher ID raises it */
	};
	for (const step &s : steps) {
		if (s.set)
			ASSERT_EQ(jbd2_set_revoke(j, 5, s.set), 0);
		EXPECT_EQ(jbd2_test_revoke(j, 5, s.test), s.revoked) << s.set << " " << s.test;
	}
	EXPECT_FALSE(jbd2_test_revoke(j, 6, 1));
	jbd2_clear_revoke(j);
	EXPECT_FALSE(jbd2_test_revoke(j, 5, 1));
}

struct JournalRecovery : JournalTest {
	/* A dirty journal of maxlen blocks whose log starts at start, the writer for it. */
	log_writer dirty(super_layout s)
	{
		disks(1024, s.maxlen);
		format(s);
		return log_writer(jdisk, 0, bs, s);
	}
	std::vector<u8> home(u64 nr) { return fsdisk.block(nr, bs); }
};

TEST_F(JournalRecovery, TornCommitBlockIsAcceptedWithItsNotice)
{
	super_layout s;
	s.start = 1;
	s.sequence = 10;
	s.incompat = JBD2_INCOMPAT_CSUM_V3;
	s.checksum_type = JBD2_SUM_CRC32C;
	log_writer w = dirty(s);
	w.descriptor(10, {20}, {pattern(bs, 1)});
	w.commit(10, 100);
	w.descriptor(11, {21, 22}, {pattern(bs, 2), pattern(bs, 3)});
	u32 commit_block = w.at;
	w.commit(11, 101, false, true);
	ASSERT_EQ(create(s.maxlen), 0);
	printk_capture cap;
	ASSERT_EQ(jbd2_load_log(j), 0);
	char notice[96];
	snprintf(notice, sizeof(notice),
		 "JBD2: Find incomplete commit block in transaction 11 block %u\n",
		 commit_block + 1);
	EXPECT_TRUE(cap.contains(notice)) << cap.text();
	EXPECT_EQ(home(20), pattern(bs, 1));
	EXPECT_EQ(home(21), pattern(bs, 2));
	EXPECT_EQ(home(22), pattern(bs, 3));
	EXPECT_EQ(j->next_seq, 13u) << "the first ID not found, skipped";
}

/*
 * The last transaction's descriptor and copies reached the log but its
 * commit block did not: what lies where the commit block belongs (nothing,
 * a commit block of an earlier lap, a block of the uncommitted transaction's
 * own ID but another type) ends the log there. Only the committed
 * transactions are replayed, and the next ID is the uncommitted one's
 * successor, so that a new transaction cannot be mistaken for it.
 */
TEST_F(JournalRecovery, ADescriptorWithoutItsCommitBlockIsNotReplayed)
{
	struct row {
		const char *what;
		u32 incompat;
		int after; /* 0: nothing written, 1: an older lap's commit, 2: a revoke of the ID */
	};
	const row rows[] = {
	    {"nothing after, no checksums", 0, 0},
	    {"nothing after, checksum v3", JBD2_INCOMPAT_CSUM_V3, 0},
	    {"a stale commit block, no checksums", 0, 1},
	    {"a stale commit block, checksum v3", JBD2_INCOMPAT_CSUM_V3, 1},
	    {"a revoke block of the open ID", JBD2_INCOMPAT_REVOKE, 2},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		reset();
		super_layout s;
		s.start = 1;
		s.sequence = 20;
		s.incompat = r.incompat;
		if (r.incompat & JBD2_INCOMPAT_CSUM_V3)
			s.checksum_type = JBD2_SUM_CRC32C;
		log_writer w = dirty(s);
		/* Twenty, committed: a bitmap and a descriptor block of group 0. */
		w.descriptor(20, {2, 3}, {pattern(bs, 1), pattern(bs, 2)});
		w.commit(20, 100);
		/* Twenty-one: the same blocks changed again, then 30; no commit block. */
		w.descriptor(21, {2, 3, 30}, {pattern(bs, 4), pattern(bs, 5), pattern(bs, 6)});
		if (r.after == 1)
			w.commit(9, 50);
		else if (r.after == 2)
			w.revoke(21, {3});
		ASSERT_EQ(create(s.maxlen), 0);
		printk_capture cap;
		ASSERT_EQ(jbd2_load_log(j), 0) << cap.text();
		EXPECT_EQ(home(2), pattern(bs, 1)) << "the committed copy";
		EXPECT_EQ(home(3), pattern(bs, 2)) << "the committed copy, not the open one";
		EXPECT_EQ(home(30), pattern(bs, 0)) << "the open transaction's block is untouched";
		EXPECT_EQ(j->next_seq, 22u);
		EXPECT_FALSE(cap.contains("recovery pass")) << cap.text();
		/* The tail written after the load starts at the uncommitted ID's successor,
		 * so the open transaction's blocks can never be taken for a later log. */
		EXPECT_EQ(get_be32(jdisk.block(0, bs), 24), 22u);
	}
}

TEST_F(JournalRecovery, BadVersionOneCrcFailsTheLoad)
{
	super_layout s;
	s.start = 1;
	s.sequence = 3;
	s.compat = JBD2_COMPAT_CSUM_V1;
	log_writer w = dirty(s);
	w.descriptor(3, {20}, {pattern(bs, 1)});
	w.commit(3, 100);
	w.descriptor(4, {21}, {pattern(bs, 2)});
	w.commit(4, 101, true);
	w.descriptor(5, {22}, {pattern(bs, 3)});
	w.commit(5, 102);
	ASSERT_EQ(create(s.maxlen), 0);
	printk_capture cap;
	EXPECT_EQ(jbd2_load_log(j), -EFSCORRUPTED);
	EXPECT_TRUE(cap.contains("JBD2: journal transaction 4 on jd is corrupt.\n")) << cap.text();
	EXPECT_EQ(home(20), pattern(bs, 1)) << "the transaction before the bad one is replayed";
	EXPECT_EQ(home(21), pattern(bs, 0));
	EXPECT_EQ(home(22), pattern(bs, 0));
}

TEST_F(JournalRecovery, LogWrapsInsideATransaction)
{
	super_layout s;
	s.start = 1022;
	s.sequence = 7;
	log_writer w = dirty(s);
	/* Descriptor at 1022, copies at 1023, 1 and 2, commit at 3. */
	w.descriptor(7, {30, 31, 32}, {pattern(bs, 4), pattern(bs, 5), pattern(bs, 6)});
	EXPECT_EQ(w.at, 3u);
	w.commit(7, 100);
	ASSERT_EQ(create(s.maxlen), 0);
	ASSERT_EQ(jbd2_load_log(j), 0);
	EXPECT_EQ(home(30), pattern(bs, 4));
	EXPECT_EQ(home(31), pattern(bs, 5));
	EXPECT_EQ(home(32), pattern(bs, 6));
	EXPECT_EQ(j->next_seq, 9u);
}

TEST_F(JournalRecovery, ManyRevokeRecordsAndTheEscapedMagic)
{
	super_layout s;
	s.maxlen = 2048;
	s.start = 1;
	s.sequence = 1;
	s.incompat = JBD2_INCOMPAT_REVOKE;
	log_writer w = dirty(s);
	std::vector<u8> magic = pattern(bs, 9);
	put_be32(magic, 0, JBD2_DISK_MAGIC);
	w.descriptor(1, {40, 41, 42, 43}, {pattern(bs, 1), pattern(bs, 2), pattern(bs, 3), magic});
	w.commit(1, 100);
	/* 5000 records in 20 revoke blocks: 40 and 41 among them. */
	std::vector<u64> all;
	for (u64 b = 0; b < 5000; b++)
		all.push_back(b < 2 ? 40 + b : 100000 + b);
	for (size_t at = 0; at < all.size(); at += 250)
		w.revoke(2, std::vector<u64>(all.begin() + long(at), all.begin() + long(at + 250)));
	w.commit(2, 101);
	/* Revoked in 2, 41 is written again in 3. */
	w.descriptor(3, {41}, {pattern(bs, 7)});
	w.commit(3, 102);
	ASSERT_EQ(create(s.maxlen), 0);
	ASSERT_EQ(jbd2_load_log(j), 0);
	EXPECT_EQ(home(40), pattern(bs, 0)) << "revoked";
	EXPECT_EQ(home(41), pattern(bs, 7)) << "replayed from the later transaction";
	EXPECT_EQ(home(42), pattern(bs, 3));
	EXPECT_EQ(home(43), magic) << "the escaped magic is restored";
	EXPECT_EQ(j->revoke_current, j->revoke_tables[1]) << "the replay table is gone";
}

TEST_F(JournalRecovery, HomeBlocksOutsideTheDeviceOrInsideTheJournalAreNotWritten)
{
	/* The journal inside the file-system device: device blocks 1000..2023. */
	disks(1024, 1024, 4 << 20);
	super_layout s;
	s.start = 1;
	s.sequence = 1;
	const u64 at = 1000;
	fsdisk.write(at * bs, super_block(s, bs).data(), bs);
	log_writer w(fsdisk, at, bs, s);
	w.descriptor(1, {50, 4096, at + 1, 51},
		     {pattern(bs, 1), pattern(bs, 2), pattern(bs, 3), pattern(bs, 4)});
	w.commit(1, 100);
	jbd2_journal *r = jbd2_create_on_device(fsdisk.whole(), fsdisk.whole(), at, 1024, bs);
	ASSERT_FALSE(is_error_ptr(r));
	j = r;
	j->block_map = [](jbd2_journal *, u32 block, u64 *out) {
		*out = 1000 + block;
		return 0;
	};
	std::vector<u8> logged_copy_before = fsdisk.block(at + 1, bs);
	printk_capture cap;
	EXPECT_EQ(jbd2_load_log(j), -EFSCORRUPTED);
	EXPECT_TRUE(
	    cap.contains("JBD2: Invalid home block 4096 in journal block 3: not replayed\n"))
	    << cap.text();
	EXPECT_TRUE(
	    cap.contains("JBD2: Invalid home block 1001 in journal block 4: not replayed\n"));
	for (const auto &m : cap.all())
		if (m.text.find("Invalid home block") != std::string::npos)
			EXPECT_EQ(m.level, 3) << "reported at error level";
	EXPECT_EQ(fsdisk.block(at + 1, bs), logged_copy_before) << "the journal's own block kept";
	EXPECT_EQ(fsdisk.block(50, bs), pattern(bs, 1));
	EXPECT_EQ(fsdisk.block(51, bs), pattern(bs, 4));
}

} // namespace
