/*
 * ext4 on the host, over records built in memory: the super block's times,
 * error codes and record, "sb=" positions and checksum; the geometry checks
 * with the refusals of zero blocks per group and of volumes larger than
 * their device; the groups holding backups; block-pointer paths and the
 * largest block-mapped file; inode times and device numbers; extent nodes
 * (capacity, depth, tail checksum, lengths) and mapping through a root.
 */
#include "ext4.h"

#include <norva/crc32c.h>
#include <norva/errno.h>
#include <norva/err.h>
#include <norva/posix_acl.h>
#include <norva/slab.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// Calls ext4 functions directly on structures filled by hand in memory, often as a table of inputs
// and expected results run in one loop. base_super makes a record that passes the geometry check,
// and tests change it to provoke one result at a time. The Volume fixture links record, super
// block and inode for the mapping tests, while set_root and extent write an extent root into that
// inode. Lookups leave entries in the inode's extent-status cache, so later lookups in the same
// test can see them until TearDown drops them. Where a journal handle is wanted it is null, so the
// paths run here need no transaction.
extern "C" u32 ext4_ext_get_actual_len(const ext4_disk_extent *ex);

namespace
{

/* A 4 KiB-block volume of 8 groups, 32768 blocks each, with 8192 inodes a group. */
void base_super(ext4_disk_super *es)
{
	// Callers pass an uninitialised record. Zeroing it leaves the features, the high block count
	// and the first data block at 0, so a test sets only what it is about.
	memset(es, 0, sizeof(*es));
	es->magic = cpu_to_le16(EXT4_SUPER_MAGIC);
	// The block size is 1024 << 2 = 4096. The cluster size must match it, since the record has no
	// bigalloc feature.
	es->log_block_size = cpu_to_le32(2);
	es->log_cluster_size = cpu_to_le32(2);
	es->blocks_per_group = cpu_to_le32(32768);
	es->clusters_per_group = cpu_to_le32(32768);
	es->inodes_per_group = cpu_to_le32(8192);
	es->blocks_count_lo = cpu_to_le32(8 * 32768);
	// The inode count must be exactly groups times inodes per group, here 8 x 8192 = 65536, or the
	// geometry check refuses the record.
	es->inodes_count = cpu_to_le32(8 * 8192);
	es->rev_level = cpu_to_le32(1);
	es->inode_size = cpu_to_le16(256);
}

// The block size is an argument and is not derived from the record, so a caller that changes
// log_block_size must pass the matching value. A device_blocks of 0 means the device size is
// unknown and skips that comparison.
int geometry(ext4_disk_super *es, u32 block_size, u64 device_blocks, ext4_fs_info *out = nullptr)
{
	ext4_fs_info s = {};
	s.es = es;
	s.inode_size = le16_to_cpu(es->inode_size);
	int err = ext4_sb_geometry(nullptr, &s, es, block_size, device_blocks);
	// Copied on failure too, so a caller should look at the result before relying on the fields.
	if (out)
		*out = s;
	return err;
}

// The low 32 bits and the high 8 bits are stored apart: (0xAB << 32) | 7 becomes lo = 7 and hi =
// 0xAB. Times outside the range are clamped, not wrapped: 2^40 would otherwise come back as 0, and
// -5 as a date far in the future.
TEST(Ext4Super, TimesAreFortyBitsAndClamped)
{
	struct row {
		s64 t, stored;
	} rows[] = {
	    {0, 0},
	    {-5, 0},
	    {0x12345678, 0x12345678},
	    {s64(1) << 40, (s64(1) << 40) - 1},
	    {(s64(1) << 40) - 1, (s64(1) << 40) - 1},
	    {(s64(0xAB) << 32) | 7, (s64(0xAB) << 32) | 7},
	};
	for (const row &r : rows) {
		le32 lo;
		u8 hi;
		ext4_sb_time_set(&lo, &hi, r.t);
		EXPECT_EQ(ext4_sb_time_get(lo, hi), r.stored) << r.t;
	}
}

TEST(Ext4Super, ErrorCodesAndTheRecord)
{
	// Error 0 gives the same code as -EUCLEAN, so a problem noted without an error number is
	// recorded as corruption.
	struct row {
		int error;
		u8 code;
	} rows[] = {{0, 5},       {-EIO, 2},   {-ENOMEM, 3},     {-EBADMSG, 4}, {-EUCLEAN, 5},
		    {-ENOSPC, 6}, {-EROFS, 8}, {-ENOTEMPTY, 15}, {-EFAULT, 17}, {-ENOENT, 1}};
	for (const row &r : rows)
		EXPECT_EQ(ext4_errno_to_code(r.error), r.code) << r.error;

	ext4_disk_super es;
	base_super(&es);
	// Longer than the 32-byte name field on disk, to show that a long name is cut.
	const char *name = "a_function_name_of_forty_characters_long";
	ASSERT_EQ(strlen(name), 40u);
	/* Two errors noted in memory, then stored by one super-block update. */
	ext4_fs_info s = {};
	s.es = &es;
	// The values 34, 12 and 1000 are the inode, line and time that must come back from the first
	// record below.
	ext4_error_note(&s, 0, 34, 56, name, 12, 1000);
	ext4_error_note(&s, EIO, 9, 10, "later", 78, 2000);
	EXPECT_EQ(s.errors_pending, 2u);
	ext4_error_record_store(&es, &s.first_error, &s.last_error, s.errors_pending);
	/* A later store keeps the first record that is already on disk. */
	ext4_error_info third = {EROFS, 90, 0, 0, "third", 3000};
	ext4_error_record_store(&es, &third, &third, 1);
	// The cut name fills the whole field and leaves no room for a terminator, so it is compared by
	// length and not as a string.
	EXPECT_EQ(memcmp(es.first_error_func, name, 32), 0);
	EXPECT_EQ(le32_to_cpu(es.first_error_line), 12u);
	// The first note carried error 0, which is stored as code 5.
	EXPECT_EQ(es.first_error_errcode, 5);
	EXPECT_EQ(ext4_sb_time_get(es.first_error_time, es.first_error_time_hi), 1000);
	EXPECT_EQ(le32_to_cpu(es.first_error_ino), 34u);
	EXPECT_STREQ(reinterpret_cast<const char *>(es.last_error_func), "third");
	EXPECT_EQ(es.last_error_errcode, 8);
	EXPECT_EQ(ext4_sb_time_get(es.last_error_time, es.last_error_time_hi), 3000);
	// Each store adds its pending count to the one on disk: 2 from the first and 1 from the
	// second.
	EXPECT_EQ(le32_to_cpu(es.errors_count), 3u);
	EXPECT_TRUE(le16_to_cpu(es.state) & EXT4_STATE_ERROR);
}

TEST(Ext4Super, AlternateSuperBlockPositionAndChecksum)
{
	u64 block;
	u32 offset;
	// The position counts in units of 1 KiB whatever the block size: 8193 x 1024 = 8389632 bytes,
	// which is 2048 blocks of 4096 and 1024 bytes more. With 1 KiB blocks the unit is the block
	// itself, so the offset is 0.
	ext4_sb_location(8193, 4096, &block, &offset);
	EXPECT_EQ(block, 2048u);
	EXPECT_EQ(offset, 1024u);
	ext4_sb_location(1, 1024, &block, &offset);
	EXPECT_EQ(block, 1u);
	EXPECT_EQ(offset, 0u);

	ext4_disk_super es;
	base_super(&es);
	// Storing the sum changes the record, yet the verification must still hold, so the checksum
	// field does not count towards its own sum.
	es.checksum = cpu_to_le32(ext4_superblock_csum(&es));
	EXPECT_TRUE(ext4_superblock_csum_verify(&es));
	es.volume_name[0] ^= 1;
	EXPECT_FALSE(ext4_superblock_csum_verify(&es));
}

TEST(Ext4Geometry, RefusalsAndLimits)
{
	// A row departs from the valid record in one respect, so its result has one cause. The row
	// with 32769 blocks per group is one over the 8 x 4096 = 32768 bits of a one-block bitmap.
	struct row {
		const char *what;
		void (*change)(ext4_disk_super *);
		u32 block_size;
		u64 device_blocks;
		int result;
	} rows[] = {
	    {"valid", [](ext4_disk_super *) {}, 4096, 8 * 32768, 0},
	    {"unknown device size", [](ext4_disk_super *) {}, 4096, 0, 0},
	    {"zero blocks per group",
	     [](ext4_disk_super *es) { es->blocks_per_group = cpu_to_le32(0); }, 4096, 0, -EINVAL},
	    {"zero inodes per group",
	     [](ext4_disk_super *es) { es->inodes_per_group = cpu_to_le32(0); }, 4096, 0, -EINVAL},
	    {"block count beyond the device", [](ext4_disk_super *) {}, 4096, 8 * 32768 - 1,
	     -EINVAL},
	    {"first data block beyond the end",
	     [](ext4_disk_super *es) { es->first_data_block = cpu_to_le32(8 * 32768); }, 4096, 0,
	     -EINVAL},
	    {"first data block 0 with 1 KiB blocks",
	     [](ext4_disk_super *es) {
		     // The whole geometry is restated for 1 KiB blocks, 8 groups of 8192 blocks and 2048
		     // inodes, so that all of it agrees. Only the first data block of 0 is left to refuse:
		     // with this block size the super block lies in block 1.
		     es->log_block_size = es->log_cluster_size = cpu_to_le32(0);
		     es->blocks_per_group = es->clusters_per_group = cpu_to_le32(8192);
		     es->inodes_per_group = cpu_to_le32(2048);
		     es->blocks_count_lo = cpu_to_le32(8 * 8192);
		     es->inodes_count = cpu_to_le32(8 * 2048);
	     },
	     1024, 0, -EINVAL},
	    {"descriptor size 48 with 64-bit",
	     [](ext4_disk_super *es) {
		     es->feature_incompat = cpu_to_le32(EXT4_INCOMPAT_64BIT);
		     // The size is looked at only with the 64-bit feature; a later row has the same 48
		     // without it and passes.
		     es->desc_size = cpu_to_le16(48);
	     },
	     4096, 0, -EINVAL},
	    {"descriptor size 2048 with 64-bit",
	     [](ext4_disk_super *es) {
		     es->feature_incompat = cpu_to_le32(EXT4_INCOMPAT_64BIT);
		     // A power of two, unlike 48, so this row tests the upper limit of the size.
		     es->desc_size = cpu_to_le16(2048);
	     },
	     4096, 0, -EINVAL},
	    {"descriptor size ignored without 64-bit",
	     [](ext4_disk_super *es) { es->desc_size = cpu_to_le16(48); }, 4096, 0, 0},
	    {"high block count ignored without 64-bit",
	     [](ext4_disk_super *es) { es->blocks_count_hi = cpu_to_le32(1); }, 4096, 0, 0},
	    {"inode count not groups x inodes per group",
	     [](ext4_disk_super *es) { es->inodes_count = cpu_to_le32(1); }, 4096, 0, -EINVAL},
	    {"too many blocks per group",
	     [](ext4_disk_super *es) { es->blocks_per_group = cpu_to_le32(32769); }, 4096, 0,
	     -EINVAL},
	    {"cluster size differs without bigalloc",
	     [](ext4_disk_super *es) { es->log_cluster_size = cpu_to_le32(4); }, 4096, 0, -EINVAL},
	};
	for (const row &r : rows) {
		ext4_disk_super es;
		// Built anew for each row, so that one row's change does not reach the next.
		base_super(&es);
		r.change(&es);
		EXPECT_EQ(geometry(&es, r.block_size, r.device_blocks), r.result) << r.what;
	}
}

TEST(Ext4Geometry, FourTebibytesOfKibibyteBlocksAreAddressable)
{
	/* 2^32 blocks of 1 KiB: the last page index is 2^30 - 1, within 32 bits. */
	ext4_disk_super es;
	base_super(&es);
	es.log_block_size = es.log_cluster_size = cpu_to_le32(0);
	es.first_data_block = cpu_to_le32(1);
	es.feature_incompat = cpu_to_le32(EXT4_INCOMPAT_64BIT);
	es.desc_size = cpu_to_le16(64);
	es.blocks_per_group = es.clusters_per_group = cpu_to_le32(8192);
	// Kept small so that the inode count fits its 32-bit field: 524288 groups of 8 inodes make
	// 4194304, while 8192 a group would make 2^32 and wrap to 0.
	es.inodes_per_group = cpu_to_le32(8);
	es.blocks_count_lo = cpu_to_le32(0);
	// The high half counts only with the 64-bit feature set above; 1 there and 0 below make 2^32
	// blocks.
	es.blocks_count_hi = cpu_to_le32(1);
	// Groups start at the first data block, so block 0 is left out: 2^32 - 1 blocks in groups of
	// 8192, rounded up, are 524288 groups.
	u64 groups = ((1ull << 32) - 1 + 8191) / 8192;
	es.inodes_count = cpu_to_le32(u32(groups * 8));
	ext4_fs_info s;
	EXPECT_EQ(geometry(&es, 1024, 0, &s), 0);
	EXPECT_EQ(s.groups_count, groups);
	/* 2^44 + 1 blocks of 1 KiB would need a 34-bit page index. */
	es.blocks_count_lo = cpu_to_le32(1);
	// The inode count still belongs to the smaller volume and would give -EINVAL, so -EFBIG also
	// shows that the size is refused before that count is compared.
	es.blocks_count_hi = cpu_to_le32(1u << 12);
	EXPECT_EQ(geometry(&es, 1024, 0), -EFBIG);
}

TEST(Ext4Groups, SparseBackupsAndDescriptorChecksums)
{
	ext4_disk_super es;
	base_super(&es);
	es.feature_ro_compat = cpu_to_le32(EXT4_RO_COMPAT_SPARSE_SUPER);
	ext4_fs_info s = {};
	s.es = &es;
	std::vector<u32> found;
	for (u32 g = 0; g < 400; g++)
		if (ext4_group_has_super_backup(&s, g))
			found.push_back(g);
	// Groups 0 and 1 and the powers of 3, 5 and 7. The next powers, 729, 625 and 2401, lie past
	// the 400 groups tried.
	EXPECT_EQ(found, (std::vector<u32>{0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125, 243, 343}));
	// The older sparse feature is still set, so group 3 losing its backup shows that the two
	// listed groups replace the powers.
	es.feature_compat = cpu_to_le32(EXT4_COMPAT_SPARSE_SUPER2);
	es.backup_bgs[0] = cpu_to_le32(1);
	es.backup_bgs[1] = cpu_to_le32(7);
	EXPECT_TRUE(ext4_group_has_super_backup(&s, 7));
	EXPECT_FALSE(ext4_group_has_super_backup(&s, 3));

	/* A 32-byte descriptor's checksum covers 32 bytes only; metadata checksums keep 16 bits. */
	s.desc_size = 32;
	es.feature_ro_compat = cpu_to_le32(EXT4_RO_COMPAT_METADATA_CSUM);
	ext4_disk_group_desc d = {};
	d.block_bitmap_lo = cpu_to_le32(100);
	u16 c = ext4_group_desc_checksum(&s, 3, &d);
	d.block_bitmap_hi = cpu_to_le32(5); /* beyond the 32 bytes */
	EXPECT_EQ(ext4_group_desc_checksum(&s, 3, &d), c);
	// The group number is part of the sum, so a descriptor that ends up in another group's place
	// does not verify.
	EXPECT_NE(ext4_group_desc_checksum(&s, 4, &d), c);
	EXPECT_EQ(ext4_block_bitmap(&s, &d), 100u);
	// The same descriptor now has its high half read: 5 x 2^32 + 100. At 32 bytes that half was
	// ignored although it was set in memory.
	s.desc_size = 64;
	EXPECT_EQ(ext4_block_bitmap(&s, &d), (5ull << 32) | 100);
}

/* A super block and an inode of a volume, for the mapping tests. */
struct Volume : ::testing::Test {
	ext4_disk_super es = {};
	ext4_fs_info s = {};
	super_block sb = {};
	ext4_incore_inode *ei = nullptr;
	// Backs the in-core inode as zeroed bytes. ei and vi() point into it, so it must not be
	// resized after SetUp.
	std::vector<unsigned char> storage;

	/* Lookups cache what they read. */
	static void SetUpTestSuite() { ASSERT_EQ(ext4_es_caches_create(), 0); }
	// Links record, file system info, super block and inode by hand, as no mount runs. The list
	// head and the locks must be ready before the first lookup, because a zeroed list head is not
	// an empty list.
	void SetUp() override
	{
		base_super(&es);
		s.es = &es;
		s.sb = &sb;
		INIT_LIST_HEAD(&s.es_list);
		spin_lock_init(&s.es_list_lock);
		// The node checks hold extents against this count of 262144 blocks.
		s.blocks_count = 8 * 32768;
		s.first_data_block = 0;
		sb.fs_info = &s;
		sb.blocksize_bits = 12;
		sb.flags = SB_F_RDONLY;
		sb.maxbytes = s64(0xFFFFFFFFull) << 12;
		strcpy(sb.id, "test");
		storage.assign(sizeof(ext4_incore_inode), 0);
		ei = reinterpret_cast<ext4_incore_inode *>(storage.data());
		ei->vfs_inode.sb = &sb;
		ei->vfs_inode.blkbits = 12;
		ei->vfs_inode.ino = 12;
		spin_lock_init(&ei->i_es_lock);
		ext4_es_tree_reset(vi());
	}
	// The cached entries are allocated outside storage, so they have to be dropped while the inode
	// that leads to them still exists.
	void TearDown() override { ext4_es_drop_range(vi(), 0, 0xFFFFFFFFu); }
	inode *vi() { return &ei->vfs_inode; }
};

TEST_F(Volume, BlockPointerPaths)
{
	struct row {
		u32 bits, block;
		// The number of offsets to follow, from a slot in the inode down to the data block. 0
		// means the block is beyond triple indirection, and then offsets and boundary are not
		// compared.
		int depth;
		std::vector<u32> offsets;
		// How many more pointers follow in the same table. A 4 KiB block holds 1024 pointers, so
		// block 12, the first behind slot 12, has 1023 after it, and block 1035, the last, has
		// none.
		int boundary;
	} rows[] = {
	    {12, 11, 1, {11}, 0},
	    {12, 12, 2, {12, 0}, 1023},
	    {12, 1035, 2, {12, 1023}, 0},
	    {12, 1036, 3, {13, 0, 0}, 1023},
	    {12, 12 + 1024 + 1024 * 1024, 4, {14, 0, 0, 0}, 1023},
	    {12, 12 + 1024 + 1024 * 1024 + 1024u * 1024 * 1024, 0, {}, 0},
	    {10, 12 + 256 + 65536 + 16777216, 0, {}, 0},
	    {10, 12 + 256, 3, {13, 0, 0}, 255},
	};
	for (const row &r : rows) {
		// Only the super block's size changes and the inode's blkbits stays at 12, so the path
		// must go by the super block. At 1 KiB a pointer block holds 256 entries, and double
		// indirection starts at block 12 + 256.
		sb.blocksize_bits = u8(r.bits);
		u32 offsets[4] = {};
		int boundary = -1;
		int depth = ext4_block_to_path(vi(), r.block, offsets, &boundary);
		EXPECT_EQ(depth, r.depth) << r.block;
		if (depth) {
			EXPECT_EQ(std::vector<u32>(offsets, offsets + depth), r.offsets) << r.block;
			EXPECT_EQ(boundary, r.boundary) << r.block;
		}
	}
}

TEST_F(Volume, DirectPointersMapRunsUpToAHole)
{
	sb.blocksize_bits = 12;
	// A run ends where the disk blocks stop being consecutive as well as at a hole: from block 0
	// it is 500 to 502, because 600 does not continue it.
	u32 ptrs[12] = {500, 501, 502, 600, 0, 0, 0, 0, 700, 701, 0, 0};
	for (int k = 0; k < 12; k++)
		ei->i_data[k] = cpu_to_le32(ptrs[k]);
	struct row {
		u32 lblk, len;
		int result;
		u64 pblk;
		// A hole among the direct pointers is reported one block at a time: the request for two
		// blocks at 4 gets length 1, though blocks 4 to 7 are all empty.
		u32 out_len;
	} rows[] = {{0, 10, 3, 500, 3}, {3, 10, 1, 600, 1}, {4, 2, 0, 0, 1}, {8, 10, 2, 700, 2}};
	for (const row &r : rows) {
		ext4_map_request m = {};
		m.m_lblk = r.lblk;
		m.m_len = r.len;
		EXPECT_EQ(ext4_ind_map_blocks(vi(), &m), r.result) << r.lblk;
		EXPECT_EQ(m.m_pblk, r.pblk) << r.lblk;
		EXPECT_EQ(m.m_len, r.out_len) << r.lblk;
	}
}

TEST(Ext4Indirect, LargestBlockMappedFile)
{
	/* 1 KiB blocks: the whole tree fits the block-count field. */
	EXPECT_EQ(ext4_max_bitmap_size(10, false), (12ull + 256 + 65536 + 16777216) << 10);
	/* Never beyond 2^44 - 4096 bytes. */
	EXPECT_LE(ext4_max_bitmap_size(12, true), (1ull << 44) - 4096);
	EXPECT_LT(ext4_max_bitmap_size(12, false), ext4_max_bitmap_size(12, true));
}

TEST(Ext4Inode, TimesAndDeviceNumbers)
{
	u32 nsec;
	// The low two bits extend the seconds and the rest are nanoseconds. The stored 0x80000000 is
	// read as -2^31, and one step of 2^32 makes it 2^31.
	le32 extra = cpu_to_le32((123u << 2) | 1);
	EXPECT_EQ(ext4_inode_time_decode(cpu_to_le32(0x80000000u), &extra, &nsec), s64(1) << 31);
	EXPECT_EQ(nsec, 123u);
	// Without the extra field the seconds are a plain signed 32-bit number, so the same value lies
	// before 1970.
	EXPECT_EQ(ext4_inode_time_decode(cpu_to_le32(0x80000000u), nullptr, &nsec),
		  -(s64(1) << 31));
	le32 zero = cpu_to_le32(0);
	EXPECT_EQ(ext4_inode_time_decode(cpu_to_le32(0xFFFFFFFFu), &zero, &nsec), -1);

	ext4_disk_inode raw = {};
	u32 major, minor;
	raw.block[0] = cpu_to_le32((8u << 8) | 1);
	ext4_inode_dev_decode(&raw, &major, &minor);
	EXPECT_EQ(major, 8u);
	EXPECT_EQ(minor, 1u);
	// A zero first word sends the decoder to the second. That one has room for numbers above 255:
	// the low 8 bits of the minor, then the major from bit 8, then the rest of the minor from bit
	// 20. For 300 and 0x345 the word is 0x312C45.
	raw.block[0] = cpu_to_le32(0);
	raw.block[1] = cpu_to_le32((0x345u & 0xff) | (300u << 8) | ((0x345u & ~0xffu) << 12));
	ext4_inode_dev_decode(&raw, &major, &minor);
	EXPECT_EQ(major, 300u);
	EXPECT_EQ(minor, 0x345u);

	ext4_disk_inode big = {};
	big.size_lo = cpu_to_le32(5);
	big.size_high = cpu_to_le32(1);
	EXPECT_EQ(ext4_disk_size_of(&big, true), (s64(1) << 32) + 5);
	// The high half of the size counts only when the second argument is true.
	EXPECT_EQ(ext4_disk_size_of(&big, false), 5);
}

/* A root of up to four extents in the inode. */
void set_root(ext4_incore_inode *ei, u16 depth, std::vector<ext4_disk_extent> extents)
{
	// The root shares the inode's i_data with the block pointers: a 12-byte header and four
	// entries of 12 bytes. The caller must pass no more than four, as nothing here limits the
	// copy.
	auto *eh = reinterpret_cast<ext4_disk_extent_header *>(ei->i_data);
	eh->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
	eh->eh_entries = cpu_to_le16(u16(extents.size()));
	eh->eh_max = cpu_to_le16(4);
	eh->eh_depth = cpu_to_le16(depth);
	// An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
	// Entries of an earlier root then stay behind, but eh_entries no longer counts them.
	if (!extents.empty())
		memcpy(eh + 1, extents.data(), extents.size() * sizeof(ext4_disk_extent));
	ei->i_flags = EXT4_EXTENTS_FL;
}

ext4_disk_extent extent(u32 lblk, u16 len, u32 pblk)
{
	// The length is stored raw: up to 32768 it is a written extent, above that an unwritten one of
	// len - 32768 blocks. The high bits of the disk block stay 0.
	ext4_disk_extent e = {};
	e.ee_block = cpu_to_le32(lblk);
	e.ee_len = cpu_to_le16(len);
	e.ee_start_lo = cpu_to_le32(pblk);
	return e;
}

TEST_F(Volume, ExtentRootMapsExtentsHolesAndUnwritten)
{
	set_root(ei, 0, {extent(0, 8, 1000), extent(20, 32768, 5000), extent(40000, 32769, 9000)});
	EXPECT_EQ(ext4_ext_check_inode(vi()), 0);
	struct row {
		u32 lblk, len;
		int result;
		u64 pblk;
		// A mapping is cut to its extent, a hole to the next one: from block 3 of an 8-block
		// extent 5 remain, and from block 8 there are 12 up to block 20. After the last extent the
		// hole is bounded only by the request.
		u32 out_len, flags;
	} rows[] = {
	    {3, 100, 5, 1003, 5, EXT4_MAP_MAPPED},
	    {8, 100, 0, 0, 12, 0},
	    {20, 40000, 32768, 5000, 32768, EXT4_MAP_MAPPED},
	    {40000, 5, 1, 9000, 1, EXT4_MAP_UNWRITTEN | EXT4_MAP_LAST_IN_LEAF},
	    {50000, 100, 0, 0, 100, 0},
	};
	for (const row &r : rows) {
		// Zeroed for each row because the lookup adds to m_flags without clearing it, and flags of
		// the previous row would show up in this one.
		ext4_map_request m = {};
		m.m_lblk = r.lblk;
		m.m_len = r.len;
		EXPECT_EQ(ext4_ext_map_blocks(vi(), &m), r.result) << r.lblk;
		EXPECT_EQ(m.m_pblk, r.pblk) << r.lblk;
		EXPECT_EQ(m.m_len, r.out_len) << r.lblk;
		EXPECT_EQ(m.m_flags, r.flags) << r.lblk;
	}
	// The two sides of the limit: 32769 is one unwritten block, 32768 is the longest written
	// extent.
	ext4_disk_extent e = extent(0, 32769, 1);
	EXPECT_EQ(ext4_ext_get_actual_len(&e), 1u);
	e = extent(0, 32768, 1);
	EXPECT_EQ(ext4_ext_get_actual_len(&e), 32768u);
}

/* The mapping's edges, and what a lookup leaves in the extent-status cache. */
TEST_F(Volume, MappingEdgesAndTheCache)
{
	set_root(ei, 0, {extent(0, 8, 1000), extent(20, 32768, 5000)});
	ext4_map_request m = {};
	// The extent code uses this number for "no next extent", so it cannot be a block of a file.
	m.m_lblk = 0xFFFFFFFFu;
	m.m_len = 1;
	EXPECT_EQ(ext4_map_blocks(nullptr, vi(), &m, 0), -EUCLEAN);
	/* Nothing cached yet: a cache-only lookup answers nothing and reads no tree. */
	m = {};
	m.m_lblk = 3;
	m.m_len = 2;
	EXPECT_EQ(ext4_map_blocks(nullptr, vi(), &m, EXT4_GET_BLOCKS_CACHED_NOWAIT), 0);
	EXPECT_EQ(m.m_len, 2u);
	// Reading the root would have cached its extents, so the empty tree shows that neither lookup
	// above got that far.
	EXPECT_FALSE(rb_first(&ei->i_es_root));
	/* A length past 2^31 - 1 is cut to it. */
	m = {};
	m.m_lblk = 40000;
	m.m_len = 0x80000000u;
	EXPECT_EQ(ext4_map_blocks(nullptr, vi(), &m, 0), 0);
	// The count of mapped blocks is returned as an int, so a request must not exceed what one can
	// hold.
	EXPECT_EQ(m.m_len, 0x7FFFFFFFu);
	/* That lookup cached the leaf: its extents and the gap between them, cache only. */
	struct row {
		u32 lblk, len;
		int result;
		u64 pblk;
		// Block 30 lies in the last extent of its leaf, yet the last-in-leaf flag is absent: an
		// answer from the cache knows nothing of the leaf.
		u32 out_len, flags;
	} rows[] = {
	    {3, 100, 5, 1003, 5, EXT4_MAP_MAPPED},
	    {10, 100, 0, 0, 10, 0},
	    {30, 10, 10, 5010, 10, EXT4_MAP_MAPPED},
	};
	for (const row &r : rows) {
		m = {};
		m.m_lblk = r.lblk;
		m.m_len = r.len;
		EXPECT_EQ(ext4_map_blocks(nullptr, vi(), &m, EXT4_GET_BLOCKS_CACHED_NOWAIT),
			  r.result)
		    << r.lblk;
		EXPECT_EQ(m.m_pblk, r.pblk) << r.lblk;
		EXPECT_EQ(m.m_len, r.out_len) << r.lblk;
		EXPECT_EQ(m.m_flags, r.flags) << r.lblk;
	}
	/* Without write access the mapping cannot allocate. */
	m = {};
	// Inside the hole from 8 to 19, so the request could be met only by allocating.
	m.m_lblk = 10;
	m.m_len = 1;
	EXPECT_EQ(ext4_map_blocks(nullptr, vi(), &m, EXT4_GET_BLOCKS_CREATE), -EROFS);
}

TEST_F(Volume, ExtentNodeChecks)
{
	/* A root deeper than five levels is corrupt. */
	set_root(ei, 6, {});
	ext4_map_request m = {};
	m.m_len = 1;
	EXPECT_EQ(ext4_ext_map_blocks(vi(), &m), -EUCLEAN);
	/* Overlapping extents in the root. */
	set_root(ei, 0, {extent(0, 8, 1000), extent(4, 8, 2000)});
	// The first extent ends before block 8 and the second starts at 4. Each entry must start at or
	// after the end of the one before.
	EXPECT_EQ(ext4_ext_check_inode(vi()), -EUCLEAN);
	/* An extent beyond the volume. */
	set_root(ei, 0, {extent(0, 8, 8 * 32768 - 4)});
	// The extent starts 4 blocks before the end of the volume and is 8 long.
	EXPECT_EQ(ext4_ext_check_inode(vi()), -EUCLEAN);

	/* A leaf block: 340 entries fit a 4 KiB block, 341 do not; its tail is checked. */
	set_root(ei, 1, {});
	alignas(8) unsigned char block[4096] = {};
	auto *eh = reinterpret_cast<ext4_disk_extent_header *>(block);
	eh->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
	eh->eh_entries = cpu_to_le16(1);
	eh->eh_depth = cpu_to_le16(0);
	ext4_disk_extent first = extent(0, 4, 3000);
	memcpy(eh + 1, &first, sizeof(first));
	eh->eh_max = cpu_to_le16(341);
	// Block number 100 keeps the node from being taken for the root, whose capacity is 4. A block
	// holds (4096 - 12) / 12 = 340 entries.
	EXPECT_EQ(ext4_ext_verify_node(__func__, __LINE__, vi(), eh, 0, 100, 0), -EUCLEAN);
	eh->eh_max = cpu_to_le16(340);
	EXPECT_EQ(ext4_ext_verify_node(__func__, __LINE__, vi(), eh, 0, 100, 0), 0);
	// Turned on only now, so the two checks above did not look at the tail, which was still zero.
	es.feature_ro_compat = cpu_to_le32(EXT4_RO_COMPAT_METADATA_CSUM);
	ei->i_csum_seed = 0x1234;
	// The tail follows the header and the 340 entries, at byte 4092, and takes the last 4 bytes of
	// the block. Its place depends on eh_max, which is also summed, so eh_max must be final first.
	auto *tail = reinterpret_cast<le32 *>(block + 12 * 341);
	*tail = cpu_to_le32(crc32c(0x1234, block, 12 * 341));
	EXPECT_EQ(ext4_ext_verify_node(__func__, __LINE__, vi(), eh, 0, 100, 0), 0);
	*tail = cpu_to_le32(le32_to_cpu(*tail) ^ 1);
	// A bad checksum has its own error, apart from the -EUCLEAN of a malformed node.
	EXPECT_EQ(ext4_ext_verify_node(__func__, __LINE__, vi(), eh, 0, 100, 0), -EBADMSG);
}

/* A left shift may not run into the extent before its start, a right one not past the last
 * block; either is refused before anything changes. */
TEST_F(Volume, ShiftsRefusedByOverlap)
{
	set_root(ei, 0, {extent(0, 8, 1000), extent(20, 8, 2000), extent(40, 8, 3000)});
	unsigned char before[sizeof(ei->i_data)];
	memcpy(before, ei->i_data, sizeof(before));
	struct row {
		// The refused shifts are one block too far: 13 into a hole of 12, and for the right shift,
		// with the last extent ending at 48, one more than 0xFFFFFFFF - 48.
		u32 start, shift;
		int direction;
	} rows[] = {
	    {20, 13, 0}, /* [8, 20) is 12 blocks of hole */
	    {0, 1, 0},   /* nothing before block 0 */
	    {40, 0xFFFFFFFFu - 47, 1},
	};
	for (const row &r : rows) {
		// The null handle is enough because the refusal comes before any journal access.
		EXPECT_EQ(ext4_ext_shift_extents(nullptr, vi(), r.start, r.shift, r.direction),
			  -EINVAL)
		    << r.start << " " << r.shift;
		EXPECT_EQ(memcmp(before, ei->i_data, sizeof(before)), 0) << r.start;
	}
}

} // namespace

namespace
{

/* The on-disk ACL value: sizes by entry count, the round trip, and the malformed values. */
TEST(Acl, ValueFormat)
{
	EXPECT_EQ(ext4_acl_size(3), 16u);
	EXPECT_EQ(ext4_acl_size(4), 20u);
	// After the 4-byte header the first four entries take 4 bytes each and further ones 8, as they
	// carry an id: 4 + 4 x 4 + 8 = 28.
	EXPECT_EQ(ext4_acl_size(5), 28u);
	posix_acl *acl = posix_acl_alloc(5, GFP_KERNEL);
	ASSERT_NE(acl, nullptr);
	// Only the named user has an id on disk. The others have 0 here because that is what reading
	// them back must give for the comparison to hold.
	const posix_acl_entry entries[] = {{ACL_E_OWNER, 6, 0},
					   {ACL_E_USER, 6, 1000},
					   {ACL_E_OWNING_GROUP, 4, 0},
					   {ACL_E_MASK, 6, 0},
					   {ACL_E_OTHERS, 4, 0}};
	memcpy(acl->entries, entries, sizeof(entries));
	size_t size = 0;
	void *value = ext4_acl_to_disk(acl, &size);
	ASSERT_FALSE(is_error_ptr(value));
	EXPECT_EQ(size, 28u);
	const u8 *v = static_cast<const u8 *>(value);
	EXPECT_EQ(v[0], 1);                  /* version 1, little-endian */
	EXPECT_EQ(v[8], ACL_E_USER);         /* the named user's long entry after the owner's */
	EXPECT_EQ(v[12] | v[13] << 8, 1000); /* its id */
	posix_acl *back = ext4_acl_from_disk(value, size);
	ASSERT_FALSE(is_error_or_null(back));
	ASSERT_EQ(back->count, 5u);
	EXPECT_EQ(memcmp(back->entries, entries, sizeof(entries)), 0);
	posix_acl_drop(back);
	/* A header alone is no ACL; a wrong version, a trailing byte or a foreign tag are refused.
	 */
	EXPECT_EQ(ext4_acl_from_disk(value, 4), nullptr);
	// A copy is damaged, so the original stays whole. The first two faults are undone before the
	// next is made, so that each refusal has a single cause.
	std::vector<u8> bad(v, v + size);
	bad[0] = 2;
	EXPECT_EQ(ext4_acl_from_disk(bad.data(), size), error_ptr<posix_acl>(-EINVAL));
	bad[0] = 1;
	bad.push_back(0);
	EXPECT_EQ(ext4_acl_from_disk(bad.data(), size + 1), error_ptr<posix_acl>(-EINVAL));
	bad.pop_back();
	// The low byte of the first entry's tag, right after the 4-byte header.
	bad[4] = 0x40;
	EXPECT_EQ(ext4_acl_from_disk(bad.data(), size), error_ptr<posix_acl>(-EINVAL));
	kfree(value);
	// Writing refuses an unknown tag as reading does. This comes last because it spoils the list.
	acl->entries[4].tag = 0x40;
	EXPECT_EQ(ext4_acl_to_disk(acl, &size), error_ptr<void>(-EINVAL));
	posix_acl_drop(acl);
}

} // namespace
