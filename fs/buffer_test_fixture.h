/*
 * Host-test fixture of the buffer layer: a bio-based disk over an image in
 * memory that serves reads and writes (and fails a chosen sector range),
 * allocated through the disk layer, whose whole device carries its inode
 * of the "bdev" file system; a regular file of that super block (its inode
 * and new folios), and a block-mapped one whose block map is a table (-1: a
 * hole).
 */
#pragma once

#include "../block/image_disk_fixture.h"
#include "fake_fs.h"

#include <norva/buffer_head.h>
#include <norva/direct_io.h>
#include <norva/fs.h>
#include <norva/mount.h>
#include <norva/page_cache.h>
#include <norva/writeback.h>

struct buffer_disk {
	std::vector<u8> image;
	gendisk *disk = nullptr;
	u64 bad_first = ~0ull, bad_count = 0; /* sectors that fail */
	unsigned reads = 0, writes = 0;
	std::vector<std::pair<u64, u32>> bios; /* sector and bytes of each */
	std::vector<u32> bio_flags;            /* the flag halfword of each */

	static void submit(bio *b)
	{
		auto *d = static_cast<buffer_disk *>(b->device->disk->private_data);
		u64 sector = b->pos.sector + b->device->start_sector;
		u32 bytes = b->pos.bytes_left;
		d->bios.push_back({sector, bytes});
		d->bio_flags.push_back(b->flags);
		bool writing = op_is_write(b->op_flags);
		(writing ? d->writes : d->reads)++;
		u64 end = sector + (bytes >> 9);
		if (sector < d->bad_first + d->bad_count && end > d->bad_first) {
			b->status = BLK_STATUS_IOERR;
		} else {
			u64 pos = sector << 9;
			/* Segments from the bio's position on: a page vector used in place
			 * may start inside its first one. */
			u32 skip = b->pos.seg_done;
			for (unsigned i = b->pos.seg_index; bytes; i++, skip = 0) {
				const bio_segment &s = b->segments[i];
				u32 len = min(s.len - skip, bytes);
				auto *mem =
				    static_cast<u8 *>(page_address(s.page)) + s.offset + skip;
				if (pos + len <= d->image.size()) {
					if (writing)
						memcpy(d->image.data() + pos, mem, len);
					else
						memcpy(mem, d->image.data() + pos, len);
				}
				pos += len;
				bytes -= len;
			}
		}
		bio_endio(b);
	}
	static constexpr disk_operations ops = {.submit_bio = submit};

	static void start_once()
	{
		static bool done;
		if (done)
			return;
		done = true;
		image_disk::ram_once();
		bdi_class_ready();
		block_layer_start_once();
		image_disk::page_cache_once();
		legacy_dio_startup();
		ASSERT_EQ(bdev_dio_pool_start(), 0);
	}

	/* A disk of `bytes` (0: a disk of no size) with soft blocks of 2^bits bytes. */
	void make(size_t bytes, unsigned bits, u32 lbs = 512)
	{
		start_once();
		image.assign(bytes ? bytes : 1 << 20, 0);
		for (size_t i = 0; i < image.size(); i++)
			image[i] = u8(i * 13 + (i >> 10));
		queue_limits lim = {};
		lim.logical_block_size = lbs;
		disk = __blk_alloc_disk(&lim, -1);
		ASSERT_FALSE(is_error_or_null(disk));
		strcpy(disk->disk_name, "bt");
		disk->major = 8;
		disk->minors = 16;
		disk->ops = &ops;
		disk->private_data = this;
		set_capacity(disk, bytes >> 9);
		static int minor;
		disk->first_minor = minor;
		minor += 16;
		ASSERT_EQ(block_class_register(), 0);
		ASSERT_EQ(device_add_disk(nullptr, disk, nullptr), 0);
		reads = 0;
		bios.clear();
		bio_flags.clear();
		ASSERT_NE(whole()->bd_inode, nullptr);
		/* The partition scan read through the cache: the new block size starts empty. */
		truncate_inode_pages(mapping(), 0);
		bdev_set_blocksize_bits(whole(), bits);
	}
	blk_device *whole() const { return disk->whole; }
	page_cache_mapping *mapping() const { return whole()->bd_inode->mapping; }
	~buffer_disk()
	{
		if (!disk)
			return;
		buffer_lru_invalidate_all();
		truncate_inode_pages(mapping(), 0);
		if (disk_state_test(disk, DISK_ST_ADDED))
			del_gendisk(disk);
		put_disk(disk);
	}
};

inline u8 *folio_bytes_of(folio *f)
{
	return static_cast<u8 *>(page_address(&f->head));
}

/* A regular file of the bdev super block over the disk, its page cache run by ops. */
struct disk_file {
	inode *i = nullptr;
	blk_device *device = nullptr;

	void make_inode(buffer_disk &d, unsigned bits, s64 size, const mapping_operations *ops)
	{
		drop();
		inode *any = d.whole()->bd_inode;
		i = new_inode(any->sb);
		ASSERT_NE(i, nullptr);
		i->mode = 0x8000 | 0644;
		i->blkbits = u8(bits);
		i->size = size;
		i->mapping->ops = ops;
		i->mapping->gfp = GFP_KERNEL;
		device = d.whole();
	}
	page_cache_mapping *mapping() const { return i->mapping; }
	/* A new locked folio of the file at index. */
	folio *locked(u32 index)
	{
		folio *f = __filemap_get_folio_mpol(mapping(), index, GETF_LOCK | GETF_CREATE,
						    GFP_KERNEL, nullptr);
		EXPECT_FALSE(is_error_or_null(f));
		return f;
	}
	/* A new locked folio at index, up to date with every byte set to byte. */
	folio *filled(u32 index, u8 byte)
	{
		folio *f = locked(index);
		memset(folio_bytes_of(f), byte, PAGE_SIZE);
		folio_set_flag(f, PG_uptodate);
		return f;
	}
	void drop()
	{
		if (!i)
			return;
		truncate_inode_pages(i->mapping, 0);
		iput(i);
		i = nullptr;
	}
	~disk_file() { drop(); }
};

/* A file whose block i lives at device block map[i] (-1: a hole). */
struct mapped_file : disk_file {
	std::vector<long long> map;
	unsigned get_block_calls = 0;
	static inline mapped_file *current;

	static int get_block(inode *, u64 block, buffer_head *bh, int create)
	{
		mapped_file *f = current;
		f->get_block_calls++;
		if (block >= f->map.size() || f->map[block] < 0) {
			if (!create)
				return 0;
			return -ENOSPC;
		}
		bh->b_device = f->device;
		bh->b_blocknr = u64(f->map[block]);
		u32 run = 1;
		while (block + run < f->map.size() && f->map[block + run] == f->map[block] + run &&
		       (u64(run + 1) << f->i->blkbits) <= bh->b_size)
			run++;
		bh->b_size = run << f->i->blkbits;
		buffer_set(bh, BH_mapped);
		return 0;
	}
	static int read_folio(file *, folio *fo)
	{
		return block_folio_read_by_buffers(fo, get_block);
	}
	static constexpr mapping_operations ops = {.read_folio = read_folio,
						   .dirty_folio = block_dirty_folio,
						   .invalidate_folio = block_invalidate_folio};

	void make(buffer_disk &d, unsigned bits, s64 size, std::vector<long long> blocks)
	{
		make_inode(d, bits, size, &ops);
		map = std::move(blocks);
		current = this;
	}
};
