/*
 * Host-test fixture of disks: a bio-based disk over an image in memory,
 * allocated and added through the disk layer itself, and builders of the
 * partition tables the tests read (MS-DOS records, GPT headers with their
 * CRCs from zlib, a Mac map).
 */
#pragma once

#include "../fs/fake_fs.h"
#include "../mm/backing-dev_fixture.h"
#include "../mm/fake_ram.h"
#include "block_test_fixture.h"

#include <string>
#include <zlib.h>

#include <norva/buffer_head.h>
#include <norva/byteorder.h>
#include <norva/dev_number.h>
#include <norva/mount.h>
#include <norva/mm.h>
#include <norva/xarray.h>
#include <norva/sprintf.h>

/* The "bdev" file system's mount, once made. */
extern vfsmount *bdev_mount;

struct image_disk {
	std::vector<u8> image;
	gendisk *disk = nullptr;
	bool fail_reads = false;
	unsigned reads = 0;

	static void submit(bio *b)
	{
		auto *d = static_cast<image_disk *>(b->device->disk->private_data);
		u64 pos = (b->pos.sector + b->device->start_sector) << 9;
		d->reads++;
		if (d->fail_reads) {
			b->status = BLK_STATUS_IOERR;
		} else {
			for (unsigned i = 0; i < b->seg_count; i++) {
				const bio_segment &s = b->segments[i];
				auto *to = static_cast<u8 *>(page_address(s.page)) + s.offset;
				if (pos + s.len <= d->image.size())
					memcpy(to, d->image.data() + pos, s.len);
				pos += s.len;
			}
		}
		bio_endio(b);
	}
	static constexpr disk_operations ops = {.submit_bio = submit};

	/* Allocates the disk (not yet added) over `bytes` of zeroes. */
	void make(const char *name, size_t bytes, u32 lbs = 512, int major = 8, int first_minor = 0,
		  int minors = 16)
	{
		ram_once();
		bdi_class_ready();
		block_layer_start_once();
		page_cache_once();
		ASSERT_EQ(block_class_register(), 0);
		image.assign(bytes, 0);
		queue_limits lim = {};
		lim.logical_block_size = lbs;
		disk = __blk_alloc_disk(&lim, -1);
		ASSERT_FALSE(is_error_or_null(disk));
		strcpy(disk->disk_name, name);
		disk->major = major;
		disk->first_minor = first_minor;
		disk->minors = minors;
		disk->ops = &ops;
		disk->private_data = this;
		set_capacity(disk, bytes >> 9);
	}
	/* Pages for the scan's reads: a fake RAM for the whole program. */
	static void ram_once()
	{
		static fake_ram ram;
		/* Memory a file-system fixture set up already serves the disk too. */
		if (ram.ram || host_linear_offset)
			return;
		ram.begin(4096);
		memory_core_set_up();
	}
	/*
	 * The disks' page caches (partition tables are read through them): the
	 * "bdev" file system and buffer heads, once. A fixture that made its own
	 * mounts and the "bdev" file system leaves only the buffer heads.
	 */
	static void page_cache_once()
	{
		static bool done;
		if (done)
			return;
		done = true;
		fake_fs_caches_init();
		buffer_cache_startup();
		if (bdev_mount)
			return;
		mount_cache_init();
		bdev_cache_init();
	}
	int add() { return device_add_disk(nullptr, disk, nullptr); }
	void remove()
	{
		if (!disk)
			return;
		if (disk_state_test(disk, DISK_ST_ADDED))
			del_gendisk(disk);
		put_disk(disk);
		disk = nullptr;
	}
	~image_disk() { remove(); }

	blk_device *part(unsigned n) const
	{
		return static_cast<blk_device *>(xa_load(disk->part_table, n));
	}
	/* "start+size" of partition n, or "none". */
	std::string extent(unsigned n) const
	{
		blk_device *p = part(n);
		if (!p)
			return "none";
		return std::to_string(p->start_sector) + "+" + std::to_string(bdev_nr_sectors(p));
	}
	u8 *at(u64 byte) { return image.data() + byte; }
};

/* One MS-DOS entry. */
struct dos_entry {
	u8 boot, system;
	u32 start, count;
};

inline void put_dos_table(u8 *sector, std::initializer_list<dos_entry> entries, u32 signature = 0)
{
	unsigned i = 0;
	for (const dos_entry &e : entries) {
		u8 *p = sector + 0x1be + 16 * i++;
		p[0] = e.boot;
		p[4] = e.system;
		put_unaligned_le32(e.start, p + 8);
		put_unaligned_le32(e.count, p + 12);
	}
	put_unaligned_le32(signature, sector + 0x1b8);
	sector[510] = 0x55;
	sector[511] = 0xaa;
}

/* One GPT entry: numbers in logical blocks. */
struct gpt_entry_desc {
	u64 first, last;
	const char *name;
	u8 unique_tail; /* the last byte of the unique GUID */
};

/*
 * Writes a GPT of 128 entries over the image: the protective record, the
 * primary header at block 1 (entries from block 2) and the backup at the
 * last block (entries just before it).
 */
inline void put_gpt(image_disk &d, u32 lbs, std::initializer_list<gpt_entry_desc> parts)
{
	u64 last = d.image.size() / lbs - 1;
	u8 *mbr = d.at(0);
	put_dos_table(mbr, {{0, 0xee, 1, u32(min<u64>(last, 0xffffffffull))}});
	std::vector<u8> entries(128 * 128, 0);
	unsigned i = 0;
	for (const gpt_entry_desc &p : parts) {
		u8 *e = entries.data() + 128 * i++;
		e[0] = 0xaf; /* any non-zero type */
		static const u8 unique[16] = {0x56, 0x52, 0x4f, 0x4e, 0x00, 0x00, 0x00, 0x40,
					      0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
		memcpy(e + 16, unique, 16);
		e[16 + 4] = p.unique_tail;
		e[31] = p.unique_tail;
		put_unaligned_le64(p.first, e + 32);
		put_unaligned_le64(p.last, e + 40);
		for (unsigned c = 0; p.name[c]; c++)
			e[56 + 2 * c] = u8(p.name[c]);
	}
	u32 entries_crc = u32(crc32(0, entries.data(), uInt(entries.size())));
	u64 entry_blocks = entries.size() / lbs;
	auto header = [&](u64 my, u64 alt, u64 entries_lba) {
		u8 *h = d.at(my * lbs);
		memset(h, 0, lbs);
		memcpy(h, "EFI PART", 8);
		put_unaligned_le32(0x10000, h + 8);
		put_unaligned_le32(92, h + 12);
		put_unaligned_le64(my, h + 24);
		put_unaligned_le64(alt, h + 32);
		put_unaligned_le64(2 + entry_blocks, h + 40);
		put_unaligned_le64(last - 1 - entry_blocks, h + 48);
		h[56] = 0x4e;
		put_unaligned_le64(entries_lba, h + 72);
		put_unaligned_le32(128, h + 80);
		put_unaligned_le32(128, h + 84);
		put_unaligned_le32(entries_crc, h + 88);
		put_unaligned_le32(u32(crc32(0, h, 92)), h + 16);
		memcpy(d.at(entries_lba * lbs), entries.data(), entries.size());
	};
	header(1, last, 2);
	header(last, 1, last - entry_blocks);
}
