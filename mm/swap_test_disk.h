/*
 * Host-test helper: a RAM-backed disk behind the block layer's bio
 * interface. Its submit operation moves the data at once and ends the bio
 * in the caller; it counts the bios and their sectors, and can fail the
 * next I/O. Also the making and dropping of the areas the tests use.
 */
#pragma once

#include <cstdlib>

#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/err.h>
#include <norva/mm.h>
#include <norva/percpu.h>
#include <norva/radix-tree.h>
#include <norva/slab.h>
#include <norva/workqueue.h>
#include <norva/string.h>
#include <norva/swap_area.h>

/* The caches, the system work queue and the block layer, once per test program. */
static inline void swap_test_start_once()
{
	static bool started;
	if (!started) {
		kmem_cache_init();
		radix_tree_boot_init();
		workqueue_start_early();
		(void)bio_start_up();
		blk_queue_start_up();
		started = true;
	}
}

/* Gives back an area a test made: switched off if on, its clusters, extents and type. */
static inline void swap_test_area_drop(swap_area *a)
{
	if (a->flags & AREA_WRITABLE)
		swap_area_disable(a);
	cluster_array_free(a->clusters, a->max);
	swap_extents_free(a);
	kfree(a->cluster_hint);
	a->clusters = nullptr;
	a->cluster_hint = nullptr;
	area_release_type(a);
}

/* A fresh area of max pages (page 0 the header) with its clusters built, not yet on: or nullptr. */
static inline swap_area *swap_test_area_make(u32 max)
{
	swap_area *a = area_take_type();
	if (is_error_ptr(a))
		return nullptr;
	a->max = max;
	a->pages = max - 1;
	if (swap_area_build_clusters(a, nullptr, 0, max - 1)) {
		area_release_type(a);
		return nullptr;
	}
	return a;
}

struct swap_test_disk {
	gendisk disk = {};
	blk_device whole = {};
	request_queue *q = nullptr;
	u8 *ram = nullptr;
	u64 sectors = 0;
	unsigned bios = 0, writes = 0, reads = 0;
	/* Discards: how many, and each one's first sector and sector count, in order. */
	unsigned discards = 0;
	u64 discard_at[8] = {}, discard_len[8] = {};
	/* Set before set_up: the disk takes discards, and completes in the caller as it says. */
	bool discard_capable = false, synchronous = false;
	u64 last_sector = 0;
	u32 last_bytes = 0;
	bool fail_next = false;

	static swap_test_disk *of(bio *b)
	{
		return static_cast<swap_test_disk *>(b->device->disk->private_data);
	}

	static void submit(bio *b)
	{
		swap_test_disk *d = of(b);
		d->bios++;
		d->last_sector = b->pos.sector;
		d->last_bytes = b->pos.bytes_left;
		if (bio_op(b) == IO_OP_DISCARD) {
			if (d->discards < 8) {
				d->discard_at[d->discards] = b->pos.sector;
				d->discard_len[d->discards] = b->pos.bytes_left >> 9;
			}
			d->discards++;
			memset(d->ram + b->pos.sector * BLK_SECTOR_BYTES, 0xdd, b->pos.bytes_left);
			bio_end_with(b, BLK_STATUS_OK);
			return;
		}
		bool write = op_is_write(b->op_flags);
		(write ? d->writes : d->reads)++;
		if (d->fail_next || b->pos.sector + (b->pos.bytes_left >> 9) > d->sectors) {
			d->fail_next = false;
			bio_end_with(b, BLK_STATUS_IOERR);
			return;
		}
		u8 *at = d->ram + b->pos.sector * BLK_SECTOR_BYTES;
		for (u16 k = 0; k < b->seg_count; k++) {
			const bio_segment &s = b->segments[k];
			u8 *mem = static_cast<u8 *>(page_address(s.page)) + s.offset;
			if (write)
				memcpy(at, mem, s.len);
			else
				memcpy(mem, at, s.len);
			at += s.len;
		}
		bio_end_with(b, BLK_STATUS_OK);
	}

	static constexpr disk_operations ops = {.submit_bio = submit};

	void set_up(u64 pages)
	{
		sectors = pages * 8;
		ram = static_cast<u8 *>(calloc(pages, PAGE_SIZE));
		swap_test_start_once();
		queue_limits lim = {};
		lim.max_hw_sectors = 256;
		if (discard_capable) {
			lim.max_hw_discard_sectors = 1u << 20;
			lim.discard_granularity = PAGE_SIZE;
		}
		q = blk_queue_alloc(&lim, -1);
		strcpy(disk.disk_name, "swapdisk");
		disk.ops = &ops;
		disk.queue = q;
		disk.whole = &whole;
		disk.private_data = this;
		disk.flags = synchronous ? DISK_F_SYNCHRONOUS : 0;
		q->disk = &disk;
		whole.disk = &disk;
		whole.queue = q;
		whole.stats = alloc_percpu_gfp(blk_io_stats, GFP_KERNEL);
		whole.nr_sectors = sectors;
		atomic_set(&whole.flags, int(BDEV_F_OWN_SUBMIT));
	}
	/* An area of max pages on this disk, page k at block k, not yet on: or nullptr. */
	swap_area *area(u32 max)
	{
		swap_area *a = swap_test_area_make(max);
		if (!a)
			return nullptr;
		a->bdev = &whole;
		if (add_swap_extent(a, 0, max, 0) != 1) {
			swap_test_area_drop(a);
			return nullptr;
		}
		a->ops = &swap_bdev_ops;
		return a;
	}
	void tear_down()
	{
		free_percpu(whole.stats);
		blk_put_queue(q);
		free(ram);
	}
};
