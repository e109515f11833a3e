/*
 * The journal's format and load over in-memory disks: tag sizes, the
 * fast-commit area's geometry, version 1 super blocks, the creation checks
 * with their messages and errors, and a clean journal's load.
 */
#include "jbd2_test_fixture.h"

namespace
{

using JournalFormat = JournalTest;

TEST_F(JournalFormat, TagSizeFollowsTheFeatures)
{
	ready(super_layout{});
	struct row {
		u32 incompat;
		u32 size;
	} rows[] = {
	    {JBD2_INCOMPAT_CSUM_V3, 16},
	    {JBD2_INCOMPAT_CSUM_V3 | JBD2_INCOMPAT_64BIT, 16},
	    {JBD2_INCOMPAT_64BIT | JBD2_INCOMPAT_CSUM_V2, 14},
	    {JBD2_INCOMPAT_64BIT, 12},
	    {JBD2_INCOMPAT_CSUM_V2, 10},
	    {0, 8},
	};
	for (const row &r : rows) {
		// Set straight in the super block, past the checks of jbd2_features_set, so that rows can
		// hold bare combinations of bits.
		j->sb->incompat = cpu_to_be32(r.incompat);
		EXPECT_EQ(jbd2_tag_size(j), r.size) << std::hex << r.incompat;
	}
	// Leaves the journal with the features it was loaded with, so later steps do not use the last
	// row's layout by accident.
	j->sb->incompat = cpu_to_be32(0);
}

// The end of the log and the end of the area are both exclusive: with 8192 blocks the log stops at
// 7935, the area runs from 7937 to 8191, and block 7936 is in neither.
TEST_F(JournalFormat, FastCommitAreaLeavesOneBlockToNeither)
{
	super_layout s;
	s.maxlen = 8192;
	s.incompat = JBD2_INCOMPAT_FAST_COMMIT;
	disks(1024, s.maxlen);
	format(s);
	ASSERT_EQ(create(s.maxlen), 0);
	/* F = 256 (the field is 0): the log ends before 7936, the area begins after it. */
	EXPECT_EQ(j->last, 7936u);
	EXPECT_EQ(j->fc_first, 7937u);
	EXPECT_EQ(j->fc_last, 8192u);
	/* Load turns fast commits off; the file system turns them on again. */
	ASSERT_EQ(jbd2_load_log(j), 0);
	// With the feature off again the log takes back the whole length, so the limit has to shrink
	// once more when the feature is set below.
	EXPECT_EQ(j->last, 8192u);
	EXPECT_FALSE(jbd2_features_in_use(j, 0, 0, JBD2_INCOMPAT_FAST_COMMIT));
	ASSERT_TRUE(jbd2_features_set(j, 0, 0, JBD2_INCOMPAT_FAST_COMMIT));
	EXPECT_EQ(j->last, 7936u);
	EXPECT_EQ(j->fc_first, 7937u);
	EXPECT_EQ(j->fc_last, 8192u);
	// The log starts at block 1, so blocks 1 to 7935 are free.
	EXPECT_EQ(j->free, 7936u - 1);
}

TEST_F(JournalFormat, VersionOneSuperBlockHasNoFeatures)
{
	super_layout s;
	s.block_type = JBD2_BLOCK_SUPER_V1;
	s.incompat = 0xffff0000u; /* ignored: not read from a version 1 super block */
	ready(s);
	EXPECT_FALSE(jbd2_features_in_use(j, 0, 0, JBD2_INCOMPAT_REVOKE));
	EXPECT_FALSE(jbd2_features_available(j, 0, 0, JBD2_INCOMPAT_REVOKE));
	EXPECT_FALSE(jbd2_features_set(j, 0, 0, JBD2_INCOMPAT_REVOKE));
	// Asking for no feature at all succeeds even here; a version 1 super block fails just the
	// requests that name a bit.
	EXPECT_TRUE(jbd2_features_in_use(j, 0, 0, 0));
	EXPECT_EQ(jbd2_tag_size(j), 8u);
}

// Each row breaks one rule and expects both the error and the exact message, since most rows share
// -EINVAL and the code alone would not tell which check refused. The second row fails because 1200
// - 256 leaves 944 blocks, fewer than 1024.
TEST_F(JournalFormat, CreationChecksRefuseWithTheirMessages)
{
	struct row {
		const char *what;
		super_layout layout;
		long error;
		const char *message;
	} rows[] = {
	    {"maxlen 1023", {.maxlen = 1023}, -EINVAL, "JBD2: journal file too short 1023,0\n"},
	    {"fast commits without room",
	     {.maxlen = 1200, .incompat = JBD2_INCOMPAT_FAST_COMMIT},
	     -EINVAL,
	     "JBD2: journal file too short 1200,256\n"},
	    {"v2 with v3",
	     {.incompat = JBD2_INCOMPAT_CSUM_V2 | JBD2_INCOMPAT_CSUM_V3, .checksum_type = 4},
	     -EINVAL,
	     "JBD2: Can't enable checksumming v2 and v3 at the same time!\n"},
	    {"v1 with v3",
	     {.compat = JBD2_COMPAT_CSUM_V1, .incompat = JBD2_INCOMPAT_CSUM_V3, .checksum_type = 4},
	     -EINVAL,
	     "JBD2: Can't enable checksumming v1 and v2/3 at the same time!\n"},
	    {"checksum type 3",
	     {.incompat = JBD2_INCOMPAT_CSUM_V3, .checksum_type = 3},
	     -EINVAL,
	     "JBD2: Unknown checksum type\n"},
	    {"a bad super-block checksum",
	     {.incompat = JBD2_INCOMPAT_CSUM_V3, .checksum_type = 4, .bad_checksum = true},
	     -EFSBADCRC,
	     "JBD2: journal checksum error\n"},
	    {"an unknown feature",
	     {.incompat = 0x40},
	     -EINVAL,
	     "JBD2: Unrecognised features on journal\n"},
	    {"first 0", {.first = 0}, -EINVAL, "JBD2: Invalid start block of journal: 0\n"},
	};
	disks(1024, 2048);
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		format(r.layout);
		// The layout has just been rewritten on the disk, so a super block cached by the previous
		// row must go before creation reads it.
		drop_caches();
		// Declared inside the loop so that each row is matched against its own messages.
		printk_capture cap;
		EXPECT_EQ(create(r.layout.maxlen), r.error);
		EXPECT_TRUE(cap.contains(r.message)) << cap.text();
		EXPECT_EQ(j, nullptr);
	}
	/* A journal file shorter than the super block's length. */
	super_layout s;
	s.maxlen = 2048;
	format(s);
	drop_caches();
	printk_capture cap;
	// One block less than the super block claims is enough to refuse; this message carries no
	// numbers, unlike that of a short maxlen.
	EXPECT_EQ(create(2047), -EINVAL);
	EXPECT_TRUE(cap.contains("JBD2: journal file too short\n"));
}

// The length that counts at load is maxlen less the first block: 1100 - 100 = 1000 blocks, though
// maxlen itself passes the check at creation.
TEST_F(JournalFormat, LoadRefusesALogOfFewerThan1024Blocks)
{
	super_layout s;
	s.maxlen = 1100;
	s.first = 100;
	disks(1024, s.maxlen);
	format(s);
	ASSERT_EQ(create(s.maxlen), 0) << "creation checks maxlen alone";
	printk_capture cap;
	EXPECT_EQ(jbd2_load_log(j), -EINVAL);
	EXPECT_TRUE(cap.contains("JBD2: Journal too short (blocks 100-1100).\n")) << cap.text();
	EXPECT_TRUE(cap.contains("JBD2: journal reset failed\n"));
	EXPECT_EQ(j->sb_buffer, nullptr);
	// Cleared after the failed load, so the loop below sees what destroying the journal sends to
	// the disks.
	journal_disk::log.clear();
	EXPECT_EQ(jbd2_destroy(j), 0);
	j = nullptr;
	for (const disk_io &io : journal_disk::log)
		EXPECT_NE(io.op & IO_OP_MASK, IO_OP_WRITE)
		    << "nothing written to a refused journal";
}

TEST_F(JournalFormat, CleanJournalLoadsWithoutAWrite)
{
	super_layout s;
	s.sequence = 41;
	disks(1024, s.maxlen);
	format(s);
	ASSERT_EQ(create(s.maxlen), 0);
	// Drops the requests made by formatting and creation; what remains is the load's own.
	journal_disk::log.clear();
	ASSERT_EQ(jbd2_load_log(j), 0);
	for (const disk_io &io : journal_disk::log)
		EXPECT_NE(io.op & IO_OP_MASK, IO_OP_WRITE) << "sector " << io.sector;
	EXPECT_TRUE(jbd2_journal_flag(j, JBD2_JF_LOG_EMPTY));
	EXPECT_FALSE(jbd2_aborted(j));
	// The super block's sequence is 41 and the log is empty, so the next transaction gets the ID
	// after it.
	EXPECT_EQ(j->next_seq, 42u);
	EXPECT_EQ(j->head, 1u);
	EXPECT_EQ(j->free, 1023u);
	/* M = maxlen / 3; tags of 8 bytes: ceil(341 / 122) + 1 blocks of overhead. */
	EXPECT_EQ(j->max_tx_buffers, 341);
	EXPECT_EQ(j->tx_overhead, 4);
	EXPECT_EQ(j->revoke_per_block, 252);
	/* The first commit writes the tail into the super block again. */
	jbd2_journal_handle *h = start(1);
	rewrite(h, 10, 0xab);
	ASSERT_EQ(jbd2_handle_stop(h), 0);
	commit();
	std::vector<u8> sb = jdisk.block(0, bs);
	// Offset 28 holds the log's start block, which is 0 for an empty log, and offset 24 the
	// sequence expected there. Both must reach the disk with the first commit, or recovery would
	// take the log for empty.
	EXPECT_EQ(get_be32(sb, 28), 1u);
	EXPECT_EQ(get_be32(sb, 24), 42u);
	EXPECT_FALSE(jbd2_journal_flag(j, JBD2_JF_LOG_EMPTY));
}

TEST_F(JournalFormat, AbortKeepsTheFirstErrorUnlessShutdown)
{
	ready(super_layout{});
	printk_capture cap;
	jbd2_abort(j, -EIO);
	EXPECT_TRUE(cap.contains("Aborting journal on device jd.\n"));
	// Offset 32 of the super block holds the journal's error.
	EXPECT_EQ(get_be32(jdisk.block(0, bs), 32), u32(-EIO));
	// A second ordinary error must not hide the first, which is the one that tells why the journal
	// stopped.
	jbd2_abort(j, -ENOMEM);
	EXPECT_EQ(j->error, -EIO);
	jbd2_abort(j, -ESHUTDOWN);
	EXPECT_EQ(j->error, -ESHUTDOWN);
	EXPECT_EQ(get_be32(jdisk.block(0, bs), 32), 0u) << "a shutdown is stored as 0";
	// Callers get -EROFS from the aborted journal, not the -ESHUTDOWN kept in its error field.
	EXPECT_EQ(jbd2_errno_get(j), -EROFS);
	EXPECT_EQ(jbd2_handle_start_simple(j, 1), error_ptr<jbd2_journal_handle>(-EROFS));
}

} // namespace
