/*
 * Host-test fixture of the FAT driver: a volume laid out in memory by a
 * small formatter (boot sector, FATs, the FAT32 information sector) on a
 * disk whose reads and writes reach that image (and whose chosen sectors
 * fail), mounted as "vfat" through a device node in the test's namespace.
 */
#pragma once

#include "../buffer_test_fixture.h"
#include "../vfs_names_fixture.h"
#include "../../lib/printk_capture.h"
#include "../codepages/nls_internal.h"

#include <norva/dev_number.h>
#include <norva/module_loader.h>
#include <norva/mount_calls.h>

#include "fat.h"

/* A volume's layout: what its boot sector says. */
struct fat_layout {
	unsigned bits = 16;  /* 32: fat_sectors_16 is 0 */
	u32 sectors = 32768; /* 512-byte sectors: 8160 clusters, FAT16 */
	u8 sectors_per_cluster = 4;
	u16 root_entries = 512; /* 0 on FAT32 */
	u8 fats = 2;
	u16 reserved = 1;
	u32 fat_sectors = 0; /* 0: as many as the clusters need */
	u8 media = 0xF8;
	u16 bytes_per_sector = 512;
	bool good_fsinfo = true;
};

struct FatVolume : Names {
	buffer_disk d;
	fat_layout layout;
	bool mounted = false;

	void SetUp() override
	{
		/* The disk layer's start-up makes caches the name fixture makes too: it goes first.
		 */
		buffer_disk::start_once();
		Names::SetUp();
		static bool started;
		if (!started) {
			modprobe_path[0] = '\0';
			ASSERT_EQ(nls_cp437_start(), 0);
			ASSERT_EQ(nls_latin1_start(), 0);
			ASSERT_EQ(::fat_start(), 0);
			started = true;
		}
	}
	void TearDown() override
	{
		if (mounted)
			(void)umount("a");
		task_work_run_pending();
		host_rcu_quiescent();
		Names::TearDown();
	}

	u32 fat_sectors_needed() const
	{
		const fat_layout &l = layout;
		u32 root = (u32(l.root_entries) * 32 + 511) / 512;
		u32 fs = 1;
		for (int round = 0; round < 8; round++) {
			u32 clusters =
			    (l.sectors - l.reserved - l.fats * fs - root) / l.sectors_per_cluster;
			u32 bytes = (clusters + 2) * l.bits / 8 + 1;
			fs = (bytes + 511) / 512;
		}
		return fs;
	}
	u8 *sector(u64 n) { return d.image.data() + n * layout.bytes_per_sector; }
	u32 fat_first_sector() const { return layout.reserved; }
	u32 data_start() const
	{
		return layout.reserved + layout.fats * layout.fat_sectors +
		       (u32(layout.root_entries) * 32 + layout.bytes_per_sector - 1) /
			   layout.bytes_per_sector;
	}

	/* Takes the disk of an earlier layout away. */
	void disk_reset()
	{
		if (!d.disk)
			return;
		buffer_lru_invalidate_all();
		truncate_inode_pages(d.mapping(), 0);
		if (disk_state_test(d.disk, DISK_ST_ADDED))
			del_gendisk(d.disk);
		put_disk(d.disk);
		d.disk = nullptr;
	}

	/* Lays the volume out on a fresh disk. */
	void format(const fat_layout &l)
	{
		disk_reset();
		layout = l;
		if (!layout.fat_sectors)
			layout.fat_sectors = fat_sectors_needed();
		d.make(size_t(l.sectors) * l.bytes_per_sector, 9);
		std::fill(d.image.begin(), d.image.end(), 0);
		u8 *b = sector(0);
		b[0] = 0xEB;
		b[1] = 0x3C;
		b[2] = 0x90;
		put_unaligned_le16(l.bytes_per_sector, b + 11);
		b[13] = l.sectors_per_cluster;
		put_unaligned_le16(l.reserved, b + 14);
		b[16] = l.fats;
		put_unaligned_le16(l.root_entries, b + 17);
		if (l.sectors < 0x10000 && l.bits != 32)
			put_unaligned_le16(u16(l.sectors), b + 19);
		else
			put_unaligned_le32(l.sectors, b + 32);
		b[21] = l.media;
		put_unaligned_le16(32, b + 24);
		put_unaligned_le16(64, b + 26);
		if (l.bits == 32) {
			put_unaligned_le32(layout.fat_sectors, b + 36);
			put_unaligned_le32(2, b + 44);
			put_unaligned_le16(1, b + 48);
			put_unaligned_le32(0x1234ABCD, b + 67);
			u8 *info = sector(1);
			put_unaligned_le32(l.good_fsinfo ? 0x41615252 : 0x12345678, info);
			put_unaligned_le32(0x61417272, info + 484);
			put_unaligned_le32(0xFFFFFFFF, info + 488);
			put_unaligned_le32(2, info + 492);
		} else {
			put_unaligned_le16(u16(layout.fat_sectors), b + 22);
			put_unaligned_le32(0x1234ABCD, b + 39);
		}
		b[510] = 0x55;
		b[511] = 0xAA;
		for (u32 copy = 0; copy < l.fats; copy++) {
			u8 *fat = sector(fat_first_sector() + copy * layout.fat_sectors);
			raw_put(fat, 0, 0x0FFFFF00u | l.media);
			raw_put(fat, 1, 0x0FFFFFFF);
			if (l.bits == 32)
				raw_put(fat, 2, 0x0FFFFFFF); /* the root directory's cluster */
		}
	}

	/* Entry n of a FAT copy as stored (without any mapping). */
	void raw_put(u8 *fat, u32 n, u32 v) const
	{
		switch (layout.bits) {
		case 12: {
			u8 *p = fat + n + n / 2;
			if (n & 1) {
				p[0] = u8((p[0] & 0x0F) | (v << 4));
				p[1] = u8(v >> 4);
			} else {
				p[0] = u8(v);
				p[1] = u8((p[1] & 0xF0) | ((v >> 8) & 0x0F));
			}
			break;
		}
		case 16:
			put_unaligned_le16(u16(v), fat + 2 * n);
			break;
		default:
			put_unaligned_le32(v, fat + 4 * n);
		}
	}
	u32 raw_get(unsigned copy, u32 n)
	{
		u8 *fat = sector(fat_first_sector() + copy * layout.fat_sectors);
		switch (layout.bits) {
		case 12: {
			u32 v = get_unaligned_le16(fat + n + n / 2);
			return (n & 1) ? v >> 4 : v & 0xFFF;
		}
		case 16:
			return get_unaligned_le16(fat + 2 * n);
		default:
			return get_unaligned_le32(fat + 4 * n);
		}
	}
	/* Sets entry n in every FAT copy of the image. */
	void chain_put(u32 n, u32 v)
	{
		for (unsigned copy = 0; copy < layout.fats; copy++)
			raw_put(sector(fat_first_sector() + copy * layout.fat_sectors), n, v);
	}

	int mount_volume(const char *data = nullptr, u32 flags = 0)
	{
		if (mkdir("a") && mkdir("a") != -EEXIST)
			return -EIO;
		(void)unlink("node");
		TRY(mknod("node", MODE_BLOCK | 0600, dev_encode32(d.whole()->devnum)));
		path where;
		TRY(lookup("a", &where));
		/* The option text is split in place. */
		char text[256] = "";
		if (data)
			snprintf(text, sizeof(text), "%s", data);
		int err = mount_at_path("node", &where, "vfat", flags, data ? text : nullptr);
		path_put(&where);
		mounted = !err;
		return err;
	}
	int unmount_volume()
	{
		int err = umount("a");
		mounted = err != 0;
		task_work_run_pending();
		host_rcu_quiescent();
		return err;
	}
	super_block *sb()
	{
		inode *root = inode_at("a");
		return root ? root->sb : nullptr;
	}
	fat_fs_info *sbi() { return FAT_SB(sb()); }
};
