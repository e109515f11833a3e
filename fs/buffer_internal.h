/*
 * What the buffer layer's files share: folio geometry, the lock that
 * serialises attaching and detaching rings, and the device mapping of a
 * block device.
 */
#pragma once

#include <norva/blkdev.h>
#include <norva/buffer_head.h>
#include <norva/fs.h>
#include <norva/mm.h>
#include <norva/mm_types.h>
#include <norva/page_cache.h>
#include <norva/spinlock.h>
#include <norva/string.h>

/* Folio flag bits the buffer layer reads and sets. */
#define PG_mappedtodisk PG_owner_2

static inline size_t bh_folio_size(const folio *f)
{
	return PAGE_SIZE << folio_order(f);
}
static inline s64 bh_folio_pos(const folio *f)
{
	return s64(f->head.file_index) << PAGE_SHIFT;
}
static inline char *bh_folio_address(const folio *f)
{
	return static_cast<char *>(page_address(&f->head));
}
static inline page_cache_mapping *bh_folio_mapping(const folio *f)
{
	return static_cast<page_cache_mapping *>(f->head.mapping);
}
static inline size_t bh_offset(const buffer_head *bh)
{
	return size_t(bh->b_addr - bh_folio_address(bh->b_cache_folio));
}
static inline void bh_zero(folio *f, size_t from, size_t to)
{
	if (to > from)
		memset(bh_folio_address(f) + from, 0, to - from);
}

/*
 * The lock that a mapping's private data would have: it serialises
 * attaching a ring against atomic lookups, ring detachment and
 * block_dirty_folio. One processor and a short hold make one lock enough.
 */
extern "C" spinlock buffer_ring_lock;

/* Attaches a closed ring to a folio: private pointer and flag, one folio reference. */
extern "C" void buffer_ring_attach(folio *f, buffer_head *head);

/*
 * The folio's part of dirtying a buffer whose dirty bit the caller has just
 * set: the folio, its mapping and its inode turn dirty.
 */
extern "C" void buffer_dirty_folio_part(buffer_head *bh);

/*
 * A buffer whose bytes were just written: uptodate and dirty, no longer
 * new, in one step (mark_buffer_dirty's work included).
 */
static inline void buffer_written(buffer_head *bh)
{
	unsigned long old =
	    buffer_state_update(bh, (1ul << BH_uptodate) | (1ul << BH_dirty), 1ul << BH_new);
	if (!(old & (1ul << BH_dirty)))
		buffer_dirty_folio_part(bh);
}

/* The device's mapping and the inode that holds it. */
static inline page_cache_mapping *bdev_buffer_mapping(blk_device *bdev)
{
	return bdev->bd_inode->mapping;
}

/* The metadata request flag and the priority flag of buffers marked so. */
#define BUFFER_IOF_META 0x1000u
#define BUFFER_IOF_PRIO 0x2000u
