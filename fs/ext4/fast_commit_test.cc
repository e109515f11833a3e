/*
 * Fast commits on the host: the scan that replay starts with, over blocks
 * built here record by record (the value lengths each tag accepts, two
 * commits after one head, a commit whose tail was lost or is for another
 * transaction, blocks out of order), and the ineligible state of a volume
 * over an in-memory journal (set by a handle, kept by older commits,
 * cleared by the commit of its transaction).
 */
#include "ext4.h"

#include "../jbd2/jbd2_test_fixture.h"

#include <norva/crc32c.h>

namespace
{

constexpr u32 BS = 1024, TID = 7;

/* One fast-commit block, written the way the commit writes it. */
struct fc_block {
	std::vector<u8> b = std::vector<u8>(BS, 0);
	u32 at = 0;
	u32 *crc;

	explicit fc_block(u32 *running) : crc(running) {}

	void record(u32 tag, const std::vector<u8> &value)
	{
		b[at] = u8(tag);
		b[at + 1] = u8(tag >> 8);
		b[at + 2] = u8(value.size());
		b[at + 3] = u8(value.size() >> 8);
		std::copy(value.begin(), value.end(), b.begin() + at + 4);
		*crc = crc32c(*crc, b.data() + at, 4 + value.size());
		at += u32(4 + value.size());
	}
	static std::vector<u8> words(std::initializer_list<u32> ws)
	{
		std::vector<u8> v;
		for (u32 w : ws)
			for (int k = 0; k < 4; k++)
				v.push_back(u8(w >> (8 * k)));
		return v;
	}
	void head(u32 tid) { record(EXT4_FC_TAG_HEAD, words({0, tid})); }
	/* The tail fills the block; its checksum covers everything before its own. */
	void tail(u32 tid, bool corrupt = false)
	{
		u32 len = BS - at - 4;
		b[at] = u8(EXT4_FC_TAG_TAIL);
		b[at + 2] = u8(len);
		b[at + 3] = u8(len >> 8);
		for (int k = 0; k < 4; k++)
			b[at + 4 + k] = u8(tid >> (8 * k));
		*crc = crc32c(*crc, b.data() + at, 8);
		u32 c = *crc ^ (corrupt ? 1u : 0u);
		for (int k = 0; k < 4; k++)
			b[at + 8 + k] = u8(c >> (8 * k));
		*crc = 0;
		at = BS;
	}
	void add_range(u32 ino, u32 lblk, u32 pblk, u16 len)
	{
		std::vector<u8> v = words({ino, lblk});
		v.push_back(u8(len));
		v.push_back(u8(len >> 8));
		v.push_back(0);
		v.push_back(0);
		for (u8 x : words({pblk}))
			v.push_back(x);
		record(EXT4_FC_TAG_ADD_RANGE, v);
	}
};

struct FastCommit : JournalTest {
	ext4_disk_super es{};
	ext4_fs_info s{};
	struct super_block sb {
	};
	buffer_head bh{};

	void SetUp() override
	{
		s.es = &es;
		s.sb = &sb;
		s.inode_size = 256;
		sb.fs_info = &s;
		sb.blocksize_bits = 10;
		ext4_fc_init(&sb);
	}
	void TearDown() override
	{
		ext4_fc_replay_finish(&sb);
		JournalTest::TearDown();
	}
	/* The scan of one block, the journal being a bare record naming the volume. */
	int scan(fc_block &blk, int index, u32 expected = TID)
	{
		static jbd2_journal bare;
		bare.fs_private = &sb;
		bare.block_size = BS;
		bh.b_addr = reinterpret_cast<char *>(blk.b.data());
		return ext4_fc_replay_block(&bare, &bh, 0, index, expected);
	}
};

TEST_F(FastCommit, ScanAcceptsEachTagsValueLengthsOnly)
{
	struct lengths_case {
		u32 tag, len;
		bool ok;
	};
	const lengths_case cases[] = {
	    {EXT4_FC_TAG_ADD_RANGE, 16, true},
	    {EXT4_FC_TAG_ADD_RANGE, 15, false},
	    {EXT4_FC_TAG_ADD_RANGE, 17, false},
	    {EXT4_FC_TAG_DEL_RANGE, 12, true},
	    {EXT4_FC_TAG_DEL_RANGE, 16, false},
	    {EXT4_FC_TAG_CREAT, 9, true},
	    {EXT4_FC_TAG_CREAT, 8, false},
	    {EXT4_FC_TAG_LINK, 263, true},
	    {EXT4_FC_TAG_UNLINK, 264, false},
	    {EXT4_FC_TAG_INODE, 132, true},
	    {EXT4_FC_TAG_INODE, 131, false},
	    {EXT4_FC_TAG_INODE, 260, true},
	    {EXT4_FC_TAG_INODE, 261, false},
	    {EXT4_FC_TAG_PAD, 0, true},
	    {EXT4_FC_TAG_HEAD, 9, false},
	    {10, 4, false},
	    {0, 4, false},
	};
	for (const lengths_case &c : cases) {
		SCOPED_TRACE(testing::Message() << "tag " << c.tag << " length " << c.len);
		ext4_fc_replay_finish(&sb);
		u32 crc = 0;
		fc_block blk(&crc);
		blk.head(TID);
		blk.record(c.tag, std::vector<u8>(c.len, 0));
		blk.tail(TID);
		EXPECT_EQ(scan(blk, 0), c.ok ? 1 : -ECANCELED);
		EXPECT_EQ(s.fc_replay.fc_replay_num_tags, c.ok ? 3 : 0);
	}
}

TEST_F(FastCommit, TwoCommitsAfterOneHeadAreBothValid)
{
	u32 crc = 0;
	fc_block first(&crc), second(&crc);
	first.head(TID);
	first.add_range(12, 0, 500, 4);
	first.tail(TID);
	second.add_range(12, 4, 504, 1);
	second.record(EXT4_FC_TAG_INODE, std::vector<u8>(4 + 128, 0));
	second.tail(TID);
	EXPECT_EQ(scan(first, 0), 1);
	EXPECT_EQ(scan(second, 1), 1);
	EXPECT_EQ(s.fc_replay.fc_replay_num_tags, 6);
	EXPECT_EQ(s.fc_replay.fc_regions_valid, 2);
	/* The logged blocks are kept from the replay allocator, the rest not. */
	EXPECT_TRUE(ext4_fc_replay_is_excluded(&sb, 503));
	EXPECT_TRUE(ext4_fc_replay_is_excluded(&sb, 504));
	EXPECT_FALSE(ext4_fc_replay_is_excluded(&sb, 505));
	EXPECT_FALSE(ext4_fc_replay_is_excluded(&sb, 499));
}

TEST_F(FastCommit, ALostOrForeignTailKeepsOnlyTheCommitsBefore)
{
	for (int lost : {0, 1}) {
		SCOPED_TRACE(lost ? "checksum" : "transaction");
		ext4_fc_replay_finish(&sb);
		u32 crc = 0;
		fc_block first(&crc), second(&crc);
		first.head(TID);
		first.add_range(12, 0, 500, 4);
		first.tail(TID);
		second.add_range(12, 4, 504, 1);
		second.tail(lost ? TID : TID + 1, lost);
		EXPECT_EQ(scan(first, 0), 1);
		EXPECT_EQ(scan(second, 1), 0);
		EXPECT_EQ(s.fc_replay.fc_replay_num_tags, 3);
		EXPECT_EQ(s.fc_replay.fc_regions_valid, 1);
		EXPECT_FALSE(ext4_fc_replay_is_excluded(&sb, 504));
	}
	/* Nothing good before a bad tail: the area is corrupt. */
	ext4_fc_replay_finish(&sb);
	u32 crc = 0;
	fc_block only(&crc);
	only.head(TID);
	only.tail(TID, true);
	EXPECT_EQ(scan(only, 0), -EFSBADCRC);
}

TEST_F(FastCommit, ScanStopsAtAnotherTransactionAndRefusesBlocksOutOfOrder)
{
	u32 crc = 0;
	fc_block old(&crc);
	old.head(TID - 1);
	old.tail(TID - 1);
	EXPECT_EQ(scan(old, 0), 0);
	EXPECT_EQ(s.fc_replay.fc_replay_num_tags, 0);
	ext4_fc_replay_finish(&sb);
	fc_block nohead(&crc);
	nohead.add_range(12, 0, 500, 1);
	nohead.tail(TID);
	EXPECT_EQ(scan(nohead, 0), 0);
	ext4_fc_replay_finish(&sb);
	fc_block first(&crc), third(&crc);
	first.head(TID);
	first.tail(TID);
	third.tail(TID);
	EXPECT_EQ(scan(first, 0), 1);
	EXPECT_EQ(scan(third, 2), -EFSCORRUPTED);
	/* Non-zero features in the head are not understood. */
	ext4_fc_replay_finish(&sb);
	fc_block featured(&crc);
	featured.record(EXT4_FC_TAG_HEAD, fc_block::words({1, TID}));
	featured.tail(TID);
	EXPECT_EQ(scan(featured, 0), -EOPNOTSUPP);
}

TEST_F(FastCommit, IneligibleUntilItsTransactionCommits)
{
	ready(super_layout{}, BS);
	j->fs_private = &sb;
	s.journal = j;
	s.mount_opt2 = EXT4_OPT2_JOURNAL_FAST_COMMIT;
	jbd2_journal_handle *h = jbd2_handle_start_simple(j, 2);
	ASSERT_FALSE(is_error_or_null(h));
	u32 tid = h->transaction->id;
	ext4_fc_set_ineligible(&sb, EXT4_FC_REASON_RENAME_DIR, h);
	ext4_fc_set_ineligible(&sb, EXT4_FC_REASON_RENAME_DIR, h);
	EXPECT_TRUE(s.fc_ineligible);
	EXPECT_EQ(s.fc_ineligible_tid, tid);
	EXPECT_EQ(s.fc_stats.fc_ineligible_reason_count[EXT4_FC_REASON_RENAME_DIR], 2);
	/* A commit of an earlier transaction leaves it; the commit of this one clears it. */
	ext4_fc_after_commit(j, 1, tid - 1);
	EXPECT_TRUE(s.fc_ineligible);
	ext4_fc_after_commit(j, 0, tid);
	EXPECT_FALSE(s.fc_ineligible);
	EXPECT_EQ(jbd2_handle_stop(h), 0);
	/* Volumes without fast commits never become ineligible. */
	s.mount_opt2 = 0;
	ext4_fc_set_ineligible(&sb, EXT4_FC_REASON_XATTR, nullptr);
	EXPECT_FALSE(s.fc_ineligible);
	EXPECT_EQ(s.fc_stats.fc_ineligible_reason_count[EXT4_FC_REASON_XATTR], 0);
	s.journal = nullptr;
}

} // namespace
