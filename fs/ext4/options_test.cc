/*
 * ext4 on the host: mount options (values, refusals by type, the defaults
 * and the two listings, the stored option string), the system zone
 * (merging, overlaps, the range check with its edges and owners) and block
 * bitmaps (building, checksums, validation, free space, goals).
 */
#include "ext4.h"

#include <norva/errno.h>
#include <norva/fs_context.h>
#include <norva/seq_file.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

void base_super(ext4_disk_super *es)
{
	memset(es, 0, sizeof(*es));
	es->magic = cpu_to_le16(EXT4_SUPER_MAGIC);
	es->log_block_size = cpu_to_le32(2);
	es->blocks_per_group = cpu_to_le32(32768);
	es->inodes_per_group = cpu_to_le32(8192);
	es->blocks_count_lo = cpu_to_le32(8 * 32768);
	es->inodes_count = cpu_to_le32(8 * 8192);
	es->rev_level = cpu_to_le32(1);
	es->inode_size = cpu_to_le16(256);
	es->errors = cpu_to_le16(1);
	es->feature_ro_compat = cpu_to_le32(EXT4_RO_COMPAT_METADATA_CSUM);
}

struct Options : ::testing::Test {
	fs_context fc{};
	ext4_mount_context ctx{};
	ext4_disk_super es{};
	ext4_fs_info s{};
	super_block sb{};

	void SetUp() override
	{
		base_super(&es);
		s.es = &es;
		s.sb = &sb;
		s.inode_size = 256;
		s.sb_block = 1;
		s.commit_interval = 5000;
		s.max_batch_time = 15000;
		s.inode_readahead_blks = 32;
		s.li_wait_mult = 10;
		s.groups_count = 8;
		sb.fs_info = &s;
		ctx.sb_block = 1;
	}
	int parse(const char *key, const char *value = nullptr)
	{
		fs_parameter p = {};
		p.key = key;
		if (value) {
			p.type = FS_VALUE_STRING;
			p.string = const_cast<char *>(value);
			p.size = u32(strlen(value));
		} else {
			p.type = FS_VALUE_FLAG;
		}
		return ext4_parse_one(&fc, &ctx, &p);
	}
	std::string show(bool all)
	{
		char buf[2048];
		seq_file m{};
		m.buf = buf;
		m.size = sizeof(buf);
		ext4_show_mount_options(&m, &sb, all);
		return std::string(buf, m.count);
	}
	/* The volume as a new mount of that type sets it up: defaults, then the words kept. */
	void defaults(const char *type)
	{
		ext4_set_default_options(&s, type);
		s.def_mount_opt = s.mount_opt;
		s.def_mount_opt2 = s.mount_opt2;
	}
};

TEST_F(Options, ValuesAndRefusals)
{
	struct row {
		const char *key, *value;
		int result;
	} rows[] = {
	    {"commit", "0", 0},
	    {"commit", "2147483", 0},
	    {"commit", "2147484", -EINVAL},
	    {"inode_readahead_blks", "0", 0},
	    {"inode_readahead_blks", "3", -EINVAL},
	    {"inode_readahead_blks", "0x40000000", 0},
	    {"inode_readahead_blks", "0x80000000", -EINVAL},
	    {"journal_ioprio", "7", 0},
	    {"journal_ioprio", "8", -EINVAL},
	    {"debug_want_extra_isize", "5", -EINVAL},
	    {"debug_want_extra_isize", "2", -EINVAL},
	    {"mb_optimize_scan", "2", -EINVAL},
	    {"dax", nullptr, -EINVAL},
	    {"dax", "always", -EINVAL},
	    {"test_dummy_encryption", nullptr, -EINVAL},
	    {"usrquota", nullptr, 0},
	    {"jqfmt", "vfsv0", 0},
	    {"oldalloc", nullptr, 0},
	    {"inlinecrypt", nullptr, 0},
	    {"errors", "sometimes", -EINVAL},
	    {"no_such_option", nullptr, -ENOPARAM},
	};
	for (const row &r : rows) {
		ctx = {};
		EXPECT_EQ(parse(r.key, r.value), r.result)
		    << r.key << "=" << (r.value ? r.value : "");
	}
	ctx = {};
	ASSERT_EQ(parse("commit", "0"), 0);
	EXPECT_EQ(ctx.commit_interval, 5000u);
	/* The unsupported quota options name nothing in the option words. */
	ctx = {};
	ASSERT_EQ(parse("usrquota"), 0);
	EXPECT_EQ(ctx.mask1, 0u);
}

TEST_F(Options, BitsNumbersAndExplicitFlags)
{
	struct row {
		const char *key, *value;
		u32 mask, value1;
	} rows[] = {
	    {"barrier", "0", EXT4_OPT_BARRIER, 0},
	    {"barrier", "1", EXT4_OPT_BARRIER, EXT4_OPT_BARRIER},
	    {"nobarrier", nullptr, EXT4_OPT_BARRIER, 0},
	    {"auto_da_alloc", "0", EXT4_OPT_NO_AUTO_DA_ALLOC, EXT4_OPT_NO_AUTO_DA_ALLOC},
	    {"auto_da_alloc", nullptr, EXT4_OPT_NO_AUTO_DA_ALLOC, 0},
	    {"dioread_lock", nullptr, EXT4_OPT_DIOREAD_NOLOCK, 0},
	    {"bsdgroups", nullptr, EXT4_OPT_GRPID, EXT4_OPT_GRPID},
	    {"sysvgroups", nullptr, EXT4_OPT_GRPID, 0},
	    {"errors", "panic", EXT4_OPT_ERRORS_MASK, EXT4_OPT_ERRORS_PANIC},
	    {"data", "writeback", EXT4_OPT_DATA_MASK, EXT4_OPT_WRITEBACK_DATA},
	    {"data_err", "abort", EXT4_OPT_DATA_ERR_ABORT, EXT4_OPT_DATA_ERR_ABORT},
	    {"noload", nullptr, EXT4_OPT_NORECOVERY, EXT4_OPT_NORECOVERY},
	    {"journal_async_commit", nullptr, EXT4_OPT_JOURNAL_ASYNC | EXT4_OPT_JOURNAL_CHECKSUM,
	     EXT4_OPT_JOURNAL_ASYNC | EXT4_OPT_JOURNAL_CHECKSUM},
	    {"init_itable", "3", EXT4_OPT_INIT_ITABLE, EXT4_OPT_INIT_ITABLE},
	};
	for (const row &r : rows) {
		ctx = {};
		ASSERT_EQ(parse(r.key, r.value), 0) << r.key;
		EXPECT_EQ(ctx.mask1, r.mask) << r.key;
		EXPECT_EQ(ctx.value1, r.value1) << r.key;
	}
	EXPECT_EQ(ctx.li_wait_mult, 3u);
	ctx = {};
	ASSERT_EQ(parse("journal_checksum"), 0);
	EXPECT_EQ(ctx.value2, EXT4_OPT2_EXPLICIT_JOURNAL_CSUM);
	ASSERT_EQ(parse("delalloc"), 0);
	EXPECT_EQ(ctx.value2, EXT4_OPT2_EXPLICIT_JOURNAL_CSUM | EXT4_OPT2_EXPLICIT_DELALLOC);
	/* "sb=" names the super block of a new mount only. */
	ctx = {};
	ASSERT_EQ(parse("sb", "8193"), 0);
	EXPECT_EQ(ctx.sb_block, 8193u);
	ctx = {};
	ctx.sb_block = 1;
	ctx.reconfigure = true;
	ASSERT_EQ(parse("sb", "8193"), 0);
	EXPECT_EQ(ctx.sb_block, 1u);
	EXPECT_EQ(parse("journal_dev", "5"), -EINVAL);
}

TEST_F(Options, TypesRefuseTheirOptions)
{
	struct row {
		const char *key, *value, *type;
		int result;
	} rows[] = {
	    {"journal_checksum", nullptr, "ext3", -EINVAL},
	    {"journal_checksum", nullptr, "ext4", 0},
	    {"commit", "5", "ext2", -EINVAL},
	    {"commit", "5", "ext3", 0},
	    {"delalloc", nullptr, "ext3", -EINVAL},
	    {"noload", nullptr, "ext2", -EINVAL},
	    {"minixdf", nullptr, "ext2", 0},
	    {"debug_want_extra_isize", "128", "ext4", 0},
	    {"debug_want_extra_isize", "130", "ext4", -EINVAL},
	};
	for (const row &r : rows) {
		ctx = {};
		ASSERT_EQ(parse(r.key, r.value), 0) << r.key;
		EXPECT_EQ(ext4_check_options(&ctx, nullptr, r.type, s.inode_size), r.result)
		    << r.key << " on " << r.type;
	}
}

TEST_F(Options, ReconfigureChecks)
{
	defaults("ext4");
	s.mount_opt |= EXT4_OPT_ORDERED_DATA;
	ctx.reconfigure = true;
	/* Without a journal a data mode is dropped; delalloc cannot be switched off. */
	ASSERT_EQ(parse("data", "journal"), 0);
	EXPECT_EQ(ext4_check_options(&ctx, &sb, "ext4", s.inode_size), 0);
	EXPECT_EQ(ctx.mask1 & EXT4_OPT_DATA_MASK, 0u);
	ctx = {};
	ctx.reconfigure = true;
	ASSERT_EQ(parse("nodelalloc"), 0);
	EXPECT_EQ(ext4_check_options(&ctx, &sb, "ext4", s.inode_size), -EINVAL);
	ctx = {};
	ctx.reconfigure = true;
	ASSERT_EQ(parse("data_err", "abort"), 0);
	EXPECT_EQ(ext4_check_options(&ctx, &sb, "ext4", s.inode_size), 0);
	EXPECT_EQ(ctx.value1 & EXT4_OPT_DATA_ERR_ABORT, 0u);
}

TEST_F(Options, DefaultsFromTheSuperBlock)
{
	struct row {
		const char *type;
		u32 default_opts;
		u16 errors;
		u32 on, off;
	} rows[] = {
	    {"ext4", 0, 1,
	     EXT4_OPT_INIT_ITABLE | EXT4_OPT_XATTR_USER | EXT4_OPT_POSIX_ACL |
		 EXT4_OPT_JOURNAL_CHECKSUM | EXT4_OPT_ERRORS_CONT | EXT4_OPT_BLOCK_VALIDITY |
		 EXT4_OPT_BARRIER | EXT4_OPT_DELALLOC | EXT4_OPT_DIOREAD_NOLOCK,
	     EXT4_OPT_DEBUG | EXT4_OPT_DISCARD | EXT4_OPT_DATA_MASK},
	    {"ext3", 0, 3, EXT4_OPT_ERRORS_PANIC, EXT4_OPT_DELALLOC},
	    {"ext4", 0x1 | 0x2 | 0x10 | 0x40 | 0x400 | 0x100 | 0x800, 0,
	     EXT4_OPT_DEBUG | EXT4_OPT_GRPID | EXT4_OPT_NO_UID32 | EXT4_OPT_ORDERED_DATA |
		 EXT4_OPT_DISCARD | EXT4_OPT_ERRORS_RO,
	     EXT4_OPT_BARRIER | EXT4_OPT_DELALLOC},
	};
	for (const row &r : rows) {
		es.default_mount_opts = cpu_to_le32(r.default_opts);
		es.errors = cpu_to_le16(r.errors);
		ext4_set_default_options(&s, r.type);
		EXPECT_EQ(s.mount_opt & r.on, r.on) << r.type << " " << r.default_opts;
		EXPECT_EQ(s.mount_opt & r.off, 0u) << r.type << " " << r.default_opts;
	}
}

TEST_F(Options, ListingsShowWhatDiffers)
{
	defaults("ext4");
	EXPECT_EQ(show(false), "");
	std::string all = show(true);
	for (const char *want : {"\nbsddf\n",
				 "\nnogrpid\n",
				 "\nblock_validity\n",
				 "\ndioread_nolock\n",
				 "\nnodiscard\n",
				 "\ndelalloc\n",
				 "\nnowarn_on_error\n",
				 "\njournal_checksum\n",
				 "\nbarrier\n",
				 "\nauto_da_alloc\n",
				 "\nuser_xattr\n",
				 "\nacl\n",
				 "\nnoquota\n",
				 "\nresuid=0\nresgid=0\n",
				 "\nerrors=continue\n",
				 "\ncommit=5\n",
				 "\nmin_batch_time=0\n",
				 "\nmax_batch_time=15000\n",
				 "\ni_version\n",
				 "\nstripe=0\n",
				 "\ninode_readahead_blks=32\n",
				 "\ninit_itable=10\n",
				 "\nmax_dir_size_kb=0\n",
				 "\nprefetch_block_bitmaps"})
		EXPECT_NE(all.find(want), std::string::npos) << want << " in " << all;
	EXPECT_EQ(all.find("nodelalloc"), std::string::npos);
	/* Options given on top of the defaults, in table order, then the values. */
	ASSERT_EQ(parse("nodelalloc"), 0);
	ASSERT_EQ(parse("grpid"), 0);
	ASSERT_EQ(parse("errors", "panic"), 0);
	ASSERT_EQ(parse("commit", "10"), 0);
	ASSERT_EQ(parse("inode_readahead_blks", "64"), 0);
	ASSERT_EQ(parse("data_err", "abort"), 0);
	ASSERT_EQ(parse("mb_optimize_scan", "1"), 0);
	ext4_apply_options(&ctx, &s);
	s.sb_block = 8193;
	set_bit(EXT4_FLAGS_EMERGENCY_RO, &s.vol_flags);
	EXPECT_EQ(show(false),
		  ",sb=8193,grpid,nodelalloc,errors=panic,commit=10,"
		  "inode_readahead_blks=64,data_err=abort,mb_optimize_scan=1,emergency_ro");
	/* Sixteen groups scan by default; switching it off is then listed. */
	s.groups_count = 16;
	s.mount_opt2 &= ~EXT4_OPT2_MB_OPTIMIZE_SCAN;
	EXPECT_NE(show(false).find(",mb_optimize_scan=0"), std::string::npos);
}

TEST_F(Options, StoredOptionString)
{
	defaults("ext4");
	struct row {
		const char *text;
		int result;
		bool applied;
	} rows[] = {
	    {"nodelalloc,,=x,inode_readahead_blks=8", 0, true},
	    {"nodelalloc,bogus", 0, false},
	    {"nodelalloc,inode_readahead_blks=3", 0, false},
	    {"", 0, false},
	};
	for (const row &r : rows) {
		defaults("ext4");
		s.inode_readahead_blks = 32;
		memset(es.mount_opts, 0, sizeof(es.mount_opts));
		memcpy(es.mount_opts, r.text, strlen(r.text));
		EXPECT_EQ(ext4_apply_sb_options(&fc, &ctx, &s, "ext4"), r.result) << r.text;
		EXPECT_EQ(!(s.mount_opt & EXT4_OPT_DELALLOC), r.applied) << r.text;
		EXPECT_EQ(s.inode_readahead_blks, r.applied ? 8u : 32u) << r.text;
	}
	/* Sixty-four bytes without an end are refused. */
	memset(es.mount_opts, 'x', sizeof(es.mount_opts));
	EXPECT_EQ(ext4_apply_sb_options(&fc, &ctx, &s, "ext4"), -E2BIG);
}

/* A volume of 4 KiB blocks for the zone tests. */
struct Zones : ::testing::Test {
	ext4_fs_info s{};
	ext4_system_zone_set *set = nullptr;

	static void SetUpTestSuite() { ASSERT_EQ(ext4_system_zone_init_cache(), 0); }
	void SetUp() override
	{
		s.first_data_block = 0;
		s.blocks_count = 10000;
		set = ext4_system_zone_set_alloc();
		ASSERT_NE(set, nullptr);
	}
	void TearDown() override { ext4_system_zone_set_free(set); }
	bool valid(u64 start, u32 count, u32 ino = 0)
	{
		return ext4_zone_range_valid(&s, set, ino, start, count);
	}
};

TEST_F(Zones, EdgesOwnersAndMerging)
{
	ASSERT_EQ(ext4_system_zone_add(set, 100, 10, 0), 0);
	ASSERT_EQ(ext4_system_zone_add(set, 110, 5, 0), 0); /* merged to the left */
	ASSERT_EQ(ext4_system_zone_add(set, 90, 10, 0), 0); /* merged to the right */
	ASSERT_EQ(ext4_system_zone_add(set, 115, 5, 8), 0); /* another owner: not merged */
	EXPECT_EQ(ext4_system_zone_add(set, 95, 2, 0), -EUCLEAN);
	EXPECT_EQ(ext4_system_zone_add(set, 119, 3, 0), -EUCLEAN);
	struct row {
		u64 start;
		u32 count, ino;
		bool valid;
	} rows[] = {
	    {0, 1, 0, false},         /* the first data block */
	    {1, 89, 0, true},         /* ends just before the zone */
	    {1, 90, 0, false},        /* touches its first block */
	    {114, 1, 0, false},       /* inside the merged zone */
	    {116, 2, 8, true},        /* the owner's own blocks */
	    {116, 2, 9, false},       /* another inode's */
	    {116, 2, 0, false},       /* no inode */
	    {112, 6, 8, false},       /* overlaps group metadata too */
	    {120, 9880, 0, true},     /* ends at the block count */
	    {120, 9881, 0, false},    /* one block beyond */
	    {~0ull - 1, 4, 0, false}, /* wraps around */
	};
	for (const row &r : rows)
		EXPECT_EQ(valid(r.start, r.count, r.ino), r.valid) << r.start << "+" << r.count;
	/* Without a set only the bounds count. */
	EXPECT_TRUE(ext4_zone_range_valid(&s, nullptr, 0, 100, 5));
	EXPECT_FALSE(ext4_zone_range_valid(&s, nullptr, 0, 0, 5));
}

TEST_F(Zones, KibibyteVolumesStartAtBlockOne)
{
	s.first_data_block = 1;
	EXPECT_FALSE(valid(1, 1));
	EXPECT_TRUE(valid(2, 1));
}

/* A 4 KiB-block volume of 3 groups, the last one short, without flex_bg. */
struct Bitmaps : ::testing::Test {
	ext4_disk_super es{};
	ext4_fs_info s{};
	super_block sb{};
	ext4_group_state states[3] = {};
	ext4_group_state *row0[3] = {&states[0], &states[1], &states[2]};
	ext4_group_state **rows[1] = {row0};
	std::vector<u8> map = std::vector<u8>(4096);
	/* The descriptor block, as the mount keeps it. */
	std::vector<u8> descs = std::vector<u8>(4096);
	buffer_head desc_bh{};
	buffer_head *desc_table[1] = {&desc_bh};
	ext4_disk_group_desc desc{};

	void SetUp() override
	{
		base_super(&es);
		es.feature_ro_compat =
		    cpu_to_le32(EXT4_RO_COMPAT_METADATA_CSUM | EXT4_RO_COMPAT_SPARSE_SUPER);
		es.reserved_gdt_blocks = cpu_to_le16(15);
		s.es = &es;
		s.sb = &sb;
		sb.fs_info = &s;
		sb.blocksize_bits = 12;
		strcpy(sb.id, "test");
		s.blocks_per_group = s.clusters_per_group = 32768;
		s.inodes_per_group = 8192;
		s.itb_per_group = 512;
		s.cluster_ratio = 1;
		s.groups_count = 3;
		s.blocks_count = 2 * 32768 + 1000;
		s.gdb_count = 1;
		s.desc_size = 64;
		s.csum_seed = 0x1234;
		s.group_states = rows;
		s.group_rows = s.group_table_slots = 1;
		s.free_clusters = 50000;
		s.desc_per_block = 64;
		s.desc_per_block_bits = 6;
		desc_bh.b_addr = reinterpret_cast<char *>(descs.data());
		s.group_desc = desc_table;
		ext4_errors_init(&s);
	}
	/* Group g's bitmaps and table just after its base metadata. */
	void place(u32 g)
	{
		u64 first = u64(g) * 32768;
		u32 base = ext4_group_base_meta_blocks(&s, g);
		desc = {};
		desc.block_bitmap_lo = cpu_to_le32(u32(first + base));
		desc.inode_bitmap_lo = cpu_to_le32(u32(first + base + 1));
		desc.inode_table_lo = cpu_to_le32(u32(first + base + 2));
		desc.free_blocks_count_lo = cpu_to_le16(1000);
		desc.checksum = cpu_to_le16(ext4_group_desc_checksum(&s, g, &desc));
		*ext4_get_group_desc(&sb, g, nullptr) = desc;
	}
	buffer_head bh_of()
	{
		buffer_head bh{};
		bh.b_addr = reinterpret_cast<char *>(map.data());
		return bh;
	}
};

TEST_F(Bitmaps, BuiltBitmapsMatchTheInitialCountAndPassTheCheck)
{
	for (u32 g : {1u, 2u}) {
		place(g);
		ASSERT_EQ(ext4_init_block_bitmap(&sb, map.data(), g, &desc), 0);
		u32 base = ext4_group_base_meta_blocks(&s, g);
		EXPECT_EQ(base, g == 1 ? 1u + 1 + 15 : 0u);
		/* Metadata, both bitmaps and the table are in use; so is the tail past the group.
		 */
		u32 used = base + 2 + 512;
		u32 clusters = ext4_group_cluster_count(&s, g);
		EXPECT_EQ(clusters, g == 2 ? 1000u : 32768u);
		EXPECT_EQ(ext4_bitmap_count_free(map.data(), 4096), clusters - used) << g;
		EXPECT_EQ(ext4_group_free_clusters_initial(&s, g, &desc), clusters - used) << g;
		ext4_block_bitmap_csum_store(&s, &desc, map.data());
		buffer_head bh = bh_of();
		EXPECT_EQ(ext4_validate_block_bitmap(&sb, &desc, g, &bh), 0) << g;
		EXPECT_TRUE(buffer_test(&bh, BH_ext4_verified));
	}
	/* The tail must stay set on the short group: a clear padding bit is corruption. */
	map[4095] &= 0x7F;
	ext4_block_bitmap_csum_store(&s, &desc, map.data());
	buffer_head bh = bh_of();
	EXPECT_EQ(ext4_validate_block_bitmap(&sb, &desc, 2, &bh), -EUCLEAN);
	EXPECT_TRUE(test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &states[2].bb_state));
	EXPECT_EQ(s.free_clusters, 49000u); /* the group's free count is taken off once */
	ext4_mark_group_bitmap_corrupted(&sb, 2, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
	EXPECT_EQ(s.free_clusters, 49000u);
	EXPECT_EQ(ext4_validate_block_bitmap(&sb, &desc, 2, &bh), -EUCLEAN);
}

TEST_F(Bitmaps, ChecksumsAndLayoutFaults)
{
	place(1);
	ASSERT_EQ(ext4_init_block_bitmap(&sb, map.data(), 1, &desc), 0);
	ext4_block_bitmap_csum_store(&s, &desc, map.data());
	buffer_head bh = bh_of();
	map[100] ^= 1; /* a changed bit: the checksum fails */
	EXPECT_EQ(ext4_validate_block_bitmap(&sb, &desc, 1, &bh), -EBADMSG);
	states[1] = {};
	/* The inode table's bits cleared under a valid checksum: a layout fault. */
	map[100] ^= 1;
	map[(17 + 2 + 100) / 8] = 0;
	ext4_block_bitmap_csum_store(&s, &desc, map.data());
	EXPECT_EQ(ext4_validate_block_bitmap(&sb, &desc, 1, &bh), -EUCLEAN);
	/* A bad descriptor checksum refuses to build and marks both bitmaps. */
	states[1] = {};
	desc.checksum = cpu_to_le16(le16_to_cpu(desc.checksum) ^ 1);
	EXPECT_EQ(ext4_init_block_bitmap(&sb, map.data(), 1, &desc), -EBADMSG);
	EXPECT_EQ(states[1].bb_state, (1ul << EXT4_GROUP_BBITMAP_CORRUPT_BIT) |
					  (1ul << EXT4_GROUP_IBITMAP_CORRUPT_BIT));
	/* 32-byte descriptors keep 16 bits of each bitmap checksum. */
	s.desc_size = 32;
	ext4_disk_group_desc d{};
	ext4_block_bitmap_csum_store(&s, &d, map.data());
	ext4_inode_bitmap_csum_store(&s, &d, map.data());
	EXPECT_EQ(d.block_bitmap_csum_hi.raw, 0u);
	EXPECT_EQ(d.inode_bitmap_csum_hi.raw, 0u);
	EXPECT_TRUE(ext4_block_bitmap_csum_check(&s, &d, map.data()));
	EXPECT_TRUE(ext4_inode_bitmap_csum_check(&s, &d, map.data()));
	s.desc_size = 64;
	EXPECT_FALSE(ext4_block_bitmap_csum_check(&s, &d, map.data()) &&
		     ext4_inode_bitmap_csum_check(&s, &d, map.data()));
}

/* The groups holding super-block backups, in increasing order, for each layout. */
TEST_F(Bitmaps, BackupGroupsInOrder)
{
	auto list = [&](u32 groups) {
		std::vector<u32> out;
		u32 three = 1, five = 5, seven = 7;
		for (u32 g; (g = ext4_list_backups(&s, &three, &five, &seven)) < groups;)
			out.push_back(g);
		return out;
	};
	EXPECT_EQ(list(100), (std::vector<u32>{1, 3, 5, 7, 9, 25, 27, 49, 81}));
	for (u32 g : list(100))
		EXPECT_TRUE(ext4_group_has_super_backup(&s, g)) << g;
	es.feature_ro_compat = cpu_to_le32(EXT4_RO_COMPAT_METADATA_CSUM);
	EXPECT_EQ(list(5), (std::vector<u32>{1, 2, 3, 4}));
	/* sparse_super2: the two named groups, a zero entry skipped. */
	es.feature_compat = cpu_to_le32(le32_to_cpu(es.feature_compat) | EXT4_COMPAT_SPARSE_SUPER2);
	es.backup_bgs[0] = cpu_to_le32(0);
	es.backup_bgs[1] = cpu_to_le32(40);
	EXPECT_EQ(list(100), (std::vector<u32>{40}));
}

/* Meta groups keep a descriptor block in their first, second and last group, whether or not
 * the group holds a super-block backup. */
TEST_F(Bitmaps, MetaGroupDescriptorBlocks)
{
	s.groups_count = 256;
	es.feature_incompat = cpu_to_le32(le32_to_cpu(es.feature_incompat) | EXT4_INCOMPAT_META_BG);
	es.first_meta_bg = cpu_to_le32(1);
	es.reserved_gdt_blocks = cpu_to_le16(0);
	static const struct {
		u32 group, gdt, base;
	} rows[] = {
	    {0, 1, 2},               /* below the first meta group: the plain layout (one block) */
	    {3, 1, 2},               /* a backup below it */
	    {2, 0, 0},               /* neither */
	    {64, 1, 1},              /* first of meta group 1: no backup, one descriptor block */
	    {65, 1, 1},              /* second */
	    {66, 0, 0},  {81, 0, 1}, /* a backup without descriptors */
	    {127, 1, 1},             /* last of the meta group */
	    {125, 0, 1},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(ext4_group_gdt_blocks(&s, r.group), r.gdt) << r.group;
		EXPECT_EQ(ext4_group_base_meta_blocks(&s, r.group), r.base) << r.group;
	}
}

TEST_F(Bitmaps, FreeSpaceAndGoals)
{
	es.r_blocks_count_lo = cpu_to_le32(100);
	s.reserved_clusters = 50;
	s.free_clusters = 1000;
	s.dirty_clusters = 200;
	struct row {
		u64 n;
		u32 flags;
		bool privileged, ok;
	} rows[] = {
	    {650, 0, false, true},
	    {651, 0, false, false},
	    {750, 0, true, true},
	    {751, ALLOC_USE_ROOT_BLOCKS, false, false},
	    {750, ALLOC_USE_ROOT_BLOCKS, false, true},
	    {800, ALLOC_USE_RESERVED, false, true},
	    {801, ALLOC_USE_RESERVED, false, false},
	};
	for (const row &r : rows)
		EXPECT_EQ(ext4_free_space_available(&s, r.n, r.flags, r.privileged), r.ok) << r.n;

	/* With 16 groups a flexible group, files go to its second group, others to its first. */
	s.groups_count = 64;
	s.blocks_count = 64ull * 32768;
	es.log_groups_per_flex = 4;
	s.mount_opt = EXT4_OPT_DELALLOC;
	std::vector<unsigned char> storage(sizeof(ext4_incore_inode), 0);
	auto *ei = reinterpret_cast<ext4_incore_inode *>(storage.data());
	ei->vfs_inode.sb = &sb;
	ei->i_block_group = 37;
	ei->vfs_inode.mode = S_IFREG | 0644;
	EXPECT_EQ(ext4_inode_goal_block(&ei->vfs_inode, 5), 33ull * 32768);
	ei->vfs_inode.mode = S_IFDIR | 0755;
	EXPECT_EQ(ext4_inode_goal_block(&ei->vfs_inode, 5), 32ull * 32768);
	/* Without delayed allocation the process colours the goal. */
	s.mount_opt = 0;
	EXPECT_EQ(ext4_inode_goal_block(&ei->vfs_inode, 21), 32ull * 32768 + 5 * (32768 / 16));
}

TEST_F(Bitmaps, ReservationsRetriesAndGroupErrors)
{
	s.free_clusters = 100;
	s.reserved_clusters = 10;
	EXPECT_EQ(ext4_reserve_free_clusters(&s, 80, 0, false), 0);
	EXPECT_EQ(s.dirty_clusters, 80u);
	EXPECT_EQ(ext4_reserve_free_clusters(&s, 20, 0, false), -ENOSPC);
	EXPECT_EQ(s.dirty_clusters, 80u);
	/* Without a journal nothing is worth retrying; with one, three tries at most. */
	int retries = 0;
	EXPECT_FALSE(ext4_retry_after_enospc(&sb, &retries));
	alignas(8) static unsigned char journal[4096];
	s.journal = reinterpret_cast<jbd2_journal *>(journal);
	for (int k = 0; k < 3; k++)
		EXPECT_TRUE(ext4_retry_after_enospc(&sb, &retries)) << k;
	EXPECT_FALSE(ext4_retry_after_enospc(&sb, &retries));
	EXPECT_EQ(s.enospc_retry_exceeded, 1u);
	s.journal = nullptr;
	/* A group error with errors=continue only marks and records. */
	s.mount_opt = EXT4_OPT_ERRORS_CONT;
	__ext4_grp_locked_error(&sb, 1, "some_function", 7, 0, 0, "test %d", 1);
	EXPECT_TRUE(s.mount_state & EXT4_STATE_ERROR);
	EXPECT_FALSE(ext4_emergency_check(&sb));
}

} // namespace
