/*
 * The FAT driver on volumes laid out in memory: the boot-sector checks
 * and the geometry's edges (4084 and 4085 clusters, FAT32 by its FAT
 * size, a bad information sector), FAT entries of the three widths (a
 * straddling 12-bit entry, end-of-chain marks, a bad-cluster mark), the
 * chain operations at their failures (a full volume, a free entry inside
 * a chain, a FAT copy that cannot be written), the cluster cache's
 * replacement, long-name slots, timestamps and the short-name checksum.
 */
#include "fat_test_fixture.h"

#include <norva/file.h>
#include <norva/open.h>
#include <norva/readdir.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

TEST(FatFormat, ShortNameChecksum)
{
	EXPECT_EQ(fat_short_name_checksum(reinterpret_cast<const u8 *>("ABC     TXT")), 0xD1);
}

TEST(FatFormat, ParameterBlockChecksInOrder)
{
	struct {
		unsigned at;
		std::vector<u8> bytes;
		const char *message; /* none: accepted */
	} rows[] = {
	    {14, {0, 0}, "bogus number of reserved sectors"},
	    {16, {0}, "bogus number of FAT structure"},
	    {21, {0xF1}, "invalid media value (0xf1)"},
	    {21, {0xF7}, "invalid media value (0xf7)"},
	    {21, {0xF0}, nullptr},
	    {11, {0x00, 0x20}, "bogus logical sector size 8192"},
	    {11, {0x00, 0x10}, nullptr}, /* 4096 */
	    {11, {0x00, 0x01}, "bogus logical sector size 256"},
	    {11, {0x00, 0x03}, "bogus logical sector size 768"},
	    {13, {3}, "bogus sectors per cluster 3"},
	    {13, {0}, "bogus sectors per cluster 0"},
	    {22, {0, 0}, "bogus number of FAT sectors"},
	};
	for (auto &r : rows) {
		u8 sector[512] = {};
		const u8 good[] = {0xEB, 0x3C, 0x90, 'N',  'O',  'R',  'V', 'A',
				   ' ',  ' ',  ' ',  0x00, 0x02, 4,    1,   0,
				   2,    0x00, 0x02, 0,    0x40, 0xF8, 16,  0};
		memcpy(sector, good, sizeof(good));
		/* Everything after the changed field stays sound: the first failing check speaks.
		 */
		memcpy(sector + r.at, r.bytes.data(), r.bytes.size());
		fat_boot_params bpb;
		fat_boot_params_parse(sector, &bpb);
		super_block sb = {};
		strcpy(sb.id, "tst");
		printk_capture cap;
		int err = fat_boot_params_check(&sb, &bpb, false);
		if (!r.message) {
			EXPECT_EQ(err, 0) << r.at;
			continue;
		}
		EXPECT_EQ(err, -EINVAL) << r.message;
		EXPECT_EQ(cap.text(), std::string("FAT-fs (tst): ") + r.message + "\n");
		/* A silent mount says nothing. */
		printk_capture quiet;
		EXPECT_EQ(fat_boot_params_check(&sb, &bpb, true), -EINVAL);
		EXPECT_EQ(quiet.text(), "");
	}
}

struct FatGeometry : FatVolume {
	/* The width a mount of the layout chose, or the mount's error. */
	int mounted_bits(const fat_layout &l, const char *data = nullptr)
	{
		format(l);
		int err = mount_volume(data);
		if (err)
			return err;
		int bits = sbi()->fat_bits;
		EXPECT_EQ(unmount_volume(), 0);
		return bits;
	}
};

TEST_F(FatGeometry, WidthByClusterCount)
{
	/* 1 reserved, 2 FATs, 32 root sectors: the rest are 512-byte clusters. */
	fat_layout l;
	l.sectors_per_cluster = 1;
	l.bits = 12;
	l.fat_sectors = 12;
	l.sectors = 4084 + 1 + 24 + 32;
	EXPECT_EQ(mounted_bits(l), 12);
	l.bits = 16;
	l.fat_sectors = 16;
	l.sectors = 4085 + 1 + 32 + 32;
	EXPECT_EQ(mounted_bits(l), 16);
	/* FAT32 by its 16-bit FAT size of 0, whatever its count. */
	fat_layout small32;
	small32.bits = 32;
	small32.root_entries = 0;
	small32.reserved = 32;
	small32.sectors_per_cluster = 1;
	small32.sectors = 6000;
	EXPECT_EQ(mounted_bits(small32), 32);
}

TEST_F(FatGeometry, RefusedLayouts)
{
	printk_capture cap;
	fat_layout l;
	l.root_entries = 100;
	EXPECT_EQ(mounted_bits(l), -EINVAL);
	EXPECT_NE(cap.text().find("bogus number of directory entries (100)"), std::string::npos);
	EXPECT_NE(cap.text().find("Can't find a valid FAT filesystem"), std::string::npos);
	fat_layout beyond;
	beyond.sectors = 40; /* the data would start past the end */
	beyond.fat_sectors = 8;
	EXPECT_EQ(mounted_bits(beyond), -EINVAL);
	EXPECT_NE(cap.text().find("data area starts beyond volume"), std::string::npos);
	/* More clusters than the FATs can address of a width: FAT12 of one FAT sector. */
	fat_layout big;
	big.bits = 16;
	big.sectors = 300000;
	big.sectors_per_cluster = 1;
	big.fat_sectors = 1000; /* 256000 - 2 addressable > 65524 */
	EXPECT_EQ(mounted_bits(big), -EINVAL);
	EXPECT_NE(cap.text().find("count of clusters too big"), std::string::npos);
}

TEST_F(FatGeometry, BadInformationSectorIsCountedInstead)
{
	fat_layout l;
	l.bits = 32;
	l.root_entries = 0;
	l.reserved = 32;
	l.sectors_per_cluster = 1;
	l.sectors = 80000;
	l.good_fsinfo = false;
	format(l);
	printk_capture cap;
	ASSERT_EQ(mount_volume("usefree"), 0);
	EXPECT_NE(cap.text().find("Invalid FSINFO signature: 0x12345678, 0x61417272 (sector = 1)"),
		  std::string::npos);
	EXPECT_FALSE(sbi()->free_clusters_valid);
	ASSERT_EQ(fat_count_free(sb()), 0);
	EXPECT_TRUE(sbi()->free_clusters_valid);
	EXPECT_EQ(sbi()->free_clusters, sbi()->max_cluster - 3) << "all but the root's";
}

/* The FAT entries of the three widths, through a mounted volume. */
struct FatEntries : FatVolume {
	inode *root() { return inode_at("a"); }
	void mount_layout(unsigned bits, u32 entry = 0, u32 value = 0)
	{
		fat_layout l;
		l.bits = bits;
		if (bits == 12) {
			l.sectors = 2880;
			l.sectors_per_cluster = 1;
			l.root_entries = 224;
		} else if (bits == 32) {
			l.root_entries = 0;
			l.reserved = 32;
			l.sectors_per_cluster = 1;
			l.sectors = 80000;
		}
		format(l);
		if (entry)
			chain_put(entry, value);
		ASSERT_EQ(mount_volume(), 0);
	}
	/* Writes v into entry n (previous value read first) and writes the FAT out. */
	int entry_write(u32 n, u32 v)
	{
		fat_entry_cursor c;
		fat_cursor_init(&c);
		int old = fat_ent_read(root(), &c, n);
		if (old < 0)
			return old;
		int err = fat_entry_write(root(), &c, v, u32(old), false);
		fat_cursor_release(&c);
		if (!err)
			err = sync_blockdev(d.whole());
		return err;
	}
	/* A file in the first root directory entry: its 8.3 name, first cluster and size. */
	void put_root_file(const char *name11, u32 start, u32 size)
	{
		auto *de = reinterpret_cast<fat_disk_dirent *>(
		    sector(layout.reserved + layout.fats * layout.fat_sectors));
		memcpy(de->name, name11, 11);
		de->attr = FAT_ATTR_ARCH;
		fat_entry_set_start(de, start);
		de->size = cpu_to_le32(size);
	}
	int entry_read(u32 n)
	{
		fat_entry_cursor c;
		fat_cursor_init(&c);
		int v = fat_ent_read(root(), &c, n);
		fat_cursor_release(&c);
		return v;
	}
};

TEST_F(FatEntries, Fat12EntryStraddlingTwoSectorsIsMirrored)
{
	mount_layout(12);
	/* Entry 341 begins at byte 511 of the first FAT sector. */
	ASSERT_EQ(entry_write(341, 0xABC), 0);
	for (unsigned copy = 0; copy < 2; copy++) {
		u8 *fat = sector(fat_first_sector() + copy * layout.fat_sectors);
		EXPECT_EQ(fat[511] >> 4, 0xC) << copy;
		EXPECT_EQ(fat[512], 0xAB) << copy;
		EXPECT_EQ(raw_get(copy, 340), 0u) << "the neighbours' nibbles stay";
		EXPECT_EQ(raw_get(copy, 342), 0u);
	}
	EXPECT_EQ(entry_read(341), 0xABC);
	EXPECT_EQ(entry_read(340), 0);
}

TEST_F(FatEntries, EndOfChainPerWidth)
{
	struct {
		unsigned bits;
		u32 stored;
	} rows[] = {{12, 0xFFF}, {16, 0xFFFF}, {32, 0xAFFFFFFF}};
	for (auto &r : rows) {
		/* On FAT32 the top four bits are not the entry's. */
		mount_layout(r.bits, 10, r.bits == 32 ? 0xA0000000 : 0);
		ASSERT_EQ(entry_write(10, FAT_ENT_EOF), 0) << r.bits;
		EXPECT_EQ(raw_get(0, 10), r.stored) << r.bits;
		EXPECT_EQ(raw_get(1, 10), r.stored) << r.bits;
		EXPECT_EQ(u32(entry_read(10)), FAT_ENT_EOF);
		ASSERT_EQ(unmount_volume(), 0);
	}
}

TEST_F(FatEntries, BadClusterMarkReadsAsEnd)
{
	fat_layout l;
	format(l);
	chain_put(7, 0xFFF7);
	chain_put(8, 0xFFF6);
	ASSERT_EQ(mount_volume(), 0);
	EXPECT_EQ(u32(entry_read(7)), FAT_ENT_EOF);
	EXPECT_EQ(entry_read(8), 0xFFF6);
	printk_capture cap;
	EXPECT_EQ(entry_read(1), -EIO);
	EXPECT_EQ(entry_read(int(sbi()->max_cluster)), -EIO);
	EXPECT_NE(cap.text().find("invalid access to FAT (entry 0x00000001)"), std::string::npos);
}

TEST_F(FatEntries, FullVolumeAllocationTrustsItsZeroCount)
{
	fat_layout l;
	l.bits = 12;
	l.sectors = 200;
	l.sectors_per_cluster = 1;
	l.root_entries = 16;
	format(l);
	ASSERT_EQ(mount_volume(), 0);
	EXPECT_FALSE(sbi()->free_clusters_valid);
	u32 clusters = sbi()->max_cluster - 2, taken = 0;
	u32 got[4];
	while (fat_alloc_chain(root(), got, 1) == 0)
		taken++;
	EXPECT_EQ(taken, clusters);
	EXPECT_TRUE(sbi()->free_clusters_valid);
	EXPECT_EQ(sbi()->free_clusters, 0u);
	/* The next request fails at once: no FAT sector is read. */
	EXPECT_EQ(fat_alloc_chain(root(), got, 1), -ENOSPC);
}

TEST_F(FatEntries, AllocatedClustersFormAChainAndFreeAgain)
{
	mount_layout(16);
	u32 got[4];
	ASSERT_EQ(fat_alloc_chain(root(), got, 3), 0);
	EXPECT_EQ(u32(entry_read(got[0])), got[1]);
	EXPECT_EQ(u32(entry_read(got[1])), got[2]);
	EXPECT_EQ(u32(entry_read(got[2])), FAT_ENT_EOF);
	ASSERT_EQ(fat_free_clusters(root(), got[0]), 0);
	for (u32 c : {got[0], got[1], got[2]})
		EXPECT_EQ(entry_read(c), 0);
}

TEST_F(FatEntries, FreeingStopsAtAFreeEntryInsideTheChain)
{
	fat_layout l;
	format(l);
	chain_put(5, 6);
	chain_put(6, 7);
	chain_put(7, 0); /* the chain breaks here */
	ASSERT_EQ(mount_volume("errors=continue"), 0);
	printk_capture cap;
	EXPECT_EQ(fat_free_clusters(root(), 5), -EIO);
	EXPECT_NE(cap.text().find("fat_free_clusters: deleting FAT entry beyond EOF"),
		  std::string::npos);
	EXPECT_EQ(entry_read(5), 0) << "freed before the break";
	EXPECT_EQ(entry_read(6), 0);
	EXPECT_FALSE(sb()->flags & SB_F_RDONLY) << "errors=continue";
}

TEST_F(FatEntries, FailedMirrorKeepsTheOldLink)
{
	fat_layout l;
	format(l);
	chain_put(20, FAT_ENT_EOF);
	/* The second copy's first sector cannot be written; the mount writes synchronously. */
	d.bad_first = fat_first_sector() + layout.fat_sectors;
	d.bad_count = 1;
	ASSERT_EQ(mount_volume(nullptr, SB_F_SYNC), 0);
	fat_entry_cursor c;
	fat_cursor_init(&c);
	int old = fat_ent_read(root(), &c, 20);
	ASSERT_EQ(u32(old), FAT_ENT_EOF);
	EXPECT_EQ(fat_entry_write(root(), &c, 21, u32(old), true), -EIO);
	fat_cursor_release(&c);
	EXPECT_EQ(u32(entry_read(20)), FAT_ENT_EOF) << "the first FAT keeps the old link";
	EXPECT_EQ(raw_get(0, 20), 0xFFFFu);
	d.bad_count = 0;
}

/* A file of nine fragments walked in order: the first run stored is the one replaced. */
TEST_F(FatEntries, NinthFragmentEvictsTheFirstRun)
{
	fat_layout l;
	format(l);
	/* Nine fragments of two clusters each, a gap between them. */
	u32 first = 100, c = first;
	for (int f = 0; f < 9; f++) {
		chain_put(c, c + 1);
		chain_put(c + 1, f == 8 ? 0xFFFF : c + 4);
		c += 4;
	}
	put_root_file("FRAGS   BIN", first, 18 * 2048);
	ASSERT_EQ(mount_volume(), 0);
	inode *i = inode_at("a/FRAGS.BIN");
	ASSERT_NE(i, nullptr);
	for (u32 k = 0; k < 18; k++) {
		u32 fclus, dclus;
		ASSERT_EQ(fat_get_cluster(i, k, &fclus, &dclus), 0);
		EXPECT_EQ(dclus, first + (k / 2) * 4 + (k & 1));
	}
	/* Runs start where a walk left a fragment: file clusters 1 (the first stored), 2, 4 .. 16.
	 */
	u32 runs[10];
	ASSERT_EQ(fat_cache_runs_list(i, runs, 10), 8);
	EXPECT_EQ(runs[0], 16u) << "the last fragment's run is the newest";
	std::vector<u32> held(runs, runs + 8);
	std::sort(held.begin(), held.end());
	EXPECT_EQ(held, (std::vector<u32>{2, 4, 6, 8, 10, 12, 14, 16}))
	    << "the first run stored was replaced";
	/* A chain cut empties the cache; a walk after it starts afresh. */
	fat_cache_drop_all(i);
	EXPECT_EQ(fat_cache_runs_list(i, runs, 10), 0);
	u32 fclus, dclus;
	EXPECT_EQ(fat_get_cluster(i, 17, &fclus, &dclus), 0);
	EXPECT_EQ(dclus, first + 8 * 4 + 1);
	/* Beyond the chain: the last cluster and the end mark. */
	EXPECT_EQ(u32(fat_get_cluster(i, 40, &fclus, &dclus)), FAT_ENT_EOF);
	EXPECT_EQ(fclus, 17u);
}

TEST_F(FatEntries, LoopingChainIsStopped)
{
	fat_layout l;
	format(l);
	chain_put(50, 51);
	chain_put(51, 50);
	put_root_file("LOOP    BIN", 50, 4096);
	ASSERT_EQ(mount_volume("errors=continue"), 0);
	inode *i = inode_at("a/LOOP.BIN");
	ASSERT_NE(i, nullptr);
	printk_capture cap;
	u32 fclus, dclus;
	EXPECT_EQ(fat_get_cluster(i, FAT_ENT_EOF, &fclus, &dclus), -EIO);
	EXPECT_NE(cap.text().find("detected the cluster chain loop"), std::string::npos);
	EXPECT_LT(fclus, sbi()->max_cluster) << "stopped once longer than the volume";
}

/* A chain through every cluster of the volume is the longest there is, and no loop. */
TEST_F(FatEntries, AChainOfEveryClusterIsNoLoop)
{
	fat_layout l;
	format(l);
	u32 last = u32((l.sectors - data_start()) / l.sectors_per_cluster) + 1;
	for (u32 n = 2; n < last; n++)
		chain_put(n, n + 1);
	chain_put(last, 0x0FFFFFFF);
	put_root_file("ALL     BIN", 2, 0);
	ASSERT_EQ(mount_volume(), 0);
	ASSERT_EQ(last, sbi()->max_cluster - 1);
	inode *i = inode_at("a/ALL.BIN");
	ASSERT_NE(i, nullptr);
	u32 clusters = 0;
	EXPECT_EQ(fat_chain_length(i, &clusters), 0);
	EXPECT_EQ(clusters, sbi()->max_cluster - 2);
}

TEST_F(FatEntries, LinkPastTheVolumeIsRefusedBeforeItsClusterIsRead)
{
	fat_layout l;
	format(l);
	u32 past = u32((l.sectors - data_start()) / l.sectors_per_cluster) + 2 + 3;
	chain_put(60, past);
	put_root_file("PAST    BIN", 60, 4096);
	ASSERT_EQ(mount_volume("errors=continue"), 0);
	ASSERT_LT(past, sbi()->max_cluster + 4);
	ASSERT_GE(past, sbi()->max_cluster);
	inode *i = inode_at("a/PAST.BIN");
	ASSERT_NE(i, nullptr);
	printk_capture cap;
	u32 fclus, dclus;
	EXPECT_EQ(fat_get_cluster(i, 1, &fclus, &dclus), -EIO);
	EXPECT_NE(cap.text().find("invalid cluster chain"), std::string::npos) << cap.text();
	/* Read through the file: an error, and no request past the volume (its disk's end). */
	cap.clear();
	file *f = file_open_kernel_path("a/PAST.BIN", OPEN_RDONLY, 0);
	ASSERT_FALSE(is_error_or_null(f));
	static char buf[4096];
	s64 pos = 0;
	EXPECT_EQ(kernel_read_unchecked(f, buf, sizeof(buf), &pos), -EIO);
	__fput_sync(f);
	EXPECT_EQ(cap.text().find("beyond end of device"), std::string::npos) << cap.text();
}

/* A FAT16 root directory of no entries lists its dots once, then ends. */
TEST_F(FatEntries, AnEmptyRootListsItsDotsOnceThenEnds)
{
	fat_layout no_root;
	no_root.root_entries = 0;
	format(no_root);
	ASSERT_EQ(mount_volume(), 0);
	file *f = file_open_kernel_path("a", OPEN_F_DIRECTORY, 0);
	ASSERT_FALSE(is_error_or_null(f));
	struct listing {
		readdir_context ctx;
		std::vector<std::string> names;
	} l = {};
	l.ctx.actor = [](readdir_context *ctx, const char *name, int len, s64, u64, unsigned) {
		reinterpret_cast<listing *>(ctx)->names.emplace_back(name, size_t(len));
		return true;
	};
	for (int call = 0; call < 3; call++)
		EXPECT_EQ(iterate_dir(f, &l.ctx), 0) << call;
	EXPECT_EQ(l.names, (std::vector<std::string>{".", ".."}));
	EXPECT_EQ(f->pos, 2);
	__fput_sync(f);
}

/* Long names: 13 units fill one slot exactly, 14 take a second with 0x0000 and 0xFFFF filler. */
TEST_F(FatEntries, LongNameSlots)
{
	mount_layout(16);
	ASSERT_EQ(mknod("a/Abcdefghijklm"), 0);  /* 13 */
	ASSERT_EQ(mknod("a/Abcdefghijklmn"), 0); /* 14 */
	ASSERT_EQ(unmount_volume(), 0);
	const u8 *root_dir = sector(layout.reserved + layout.fats * layout.fat_sectors);
	auto unit = [](const u8 *slot, int k) {
		static const int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
		return get_unaligned_le16(slot + at[k]);
	};
	/* Entry 0: the single slot of the 13-unit name, then its short entry. */
	EXPECT_EQ(root_dir[0], 0x41);
	EXPECT_EQ(root_dir[11], 0x0F);
	EXPECT_EQ(unit(root_dir, 12), 'm');
	EXPECT_EQ(root_dir[13], fat_short_name_checksum(root_dir + 32));
	/* Entries 2-4: slot 2 (last) holding "n", 0, then 0xFFFF; slot 1; the short entry. */
	const u8 *s2 = root_dir + 64, *s1 = root_dir + 96;
	EXPECT_EQ(s2[0], 0x42);
	EXPECT_EQ(unit(s2, 0), 'n');
	EXPECT_EQ(unit(s2, 1), 0);
	for (int k = 2; k < 13; k++)
		EXPECT_EQ(unit(s2, k), 0xFFFF) << k;
	EXPECT_EQ(s1[0], 0x01);
	EXPECT_EQ(unit(s1, 0), 'A');
	EXPECT_EQ(s1[13], s2[13]);
	EXPECT_EQ(root_dir[128 + 11], FAT_ATTR_ARCH);
}

TEST(FatTime, ConversionsAndLimits)
{
	fat_fs_info sbi = {};
	sbi.options.flags = FAT_OPT_TZ_SET; /* UTC */
	struct {
		s64 unix_sec;
		long nsec;
		u16 time, date;
		u8 fine;
	} rows[] = {
	    {0, 0, 0x0000, 0x0021, 0},                    /* 1970: the first instant */
	    {7258118400ll, 0, 0xBF7D, 0xFF9F, 199},       /* 2200: the last */
	    {315532800, 0, 0x0000, 0x0021, 0},            /* 1980-01-01 */
	    {1000000001, 500000000, 0x0DD4, 0x2B29, 150}, /* 2001-09-09 01:46:41.5 */
	};
	for (auto &r : rows) {
		le16 t, dt;
		u8 fine;
		fat_time_from_unix(&sbi, {r.unix_sec, r.nsec}, &t, &dt, &fine);
		EXPECT_EQ(le16_to_cpu(t), r.time) << r.unix_sec;
		EXPECT_EQ(le16_to_cpu(dt), r.date) << r.unix_sec;
		EXPECT_EQ(fine, r.fine) << r.unix_sec;
	}
	/* Back: 2107-12-31 23:59:58 plus 1.99 s; a date of 0 is 1980-01-01. */
	timespec64 last = fat_time_to_unix(&sbi, 0xBF7D, 0xFF9F, 199);
	EXPECT_EQ(last.tv_sec, 4354819200ll - 2 + 1);
	EXPECT_EQ(last.tv_nsec, 990000000);
	EXPECT_EQ(fat_time_to_unix(&sbi, 0, 0, 0).tv_sec, 315532800);
	EXPECT_EQ(fat_time_to_unix(&sbi, 0, 0x0021, 0).tv_sec, 315532800);
	/* 2100 is no leap year: 2100-03-01 follows 2100-02-28. */
	u16 feb28 = u16((120 << 9) | (2 << 5) | 28), mar1 = u16((120 << 9) | (3 << 5) | 1);
	EXPECT_EQ(fat_time_to_unix(&sbi, 0, mar1, 0).tv_sec -
		      fat_time_to_unix(&sbi, 0, feb28, 0).tv_sec,
		  86400);
	/* A time offset of 60 minutes east: FAT times are an hour ahead of UTC. */
	sbi.options.time_offset = 60;
	le16 t, dt;
	fat_time_from_unix(&sbi, {315532800, 0}, &t, &dt, nullptr);
	EXPECT_EQ(le16_to_cpu(t), 1 << 11);
	EXPECT_EQ(fat_time_to_unix(&sbi, u16(1 << 11), 0x0021, 0).tv_sec, 315532800);
}

} // namespace
