/*
 * Layout reports over the block-mapping walk: the extent report behind the
 * extent-map ioctl and the one-block mapping behind the block-map ioctl.
 * Both walk with the report flag and only read the mappings.
 */
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/iomap.h>
#include <norva/iomap_report.h>
#include <norva/ioctl.h>
#include <norva/kernel.h>
#include <norva/page_cache.h>

#include "iomap_internal.h"

namespace
{

/* One mapping as an extent entry: the fill routine's result (1: the array is full). */
int fiemap_emit(fiemap_request *req, const iomap *map, u32 flags)
{
	switch (map->type) {
	case IOMAP_TYPE_HOLE:
		return 0;
	case IOMAP_TYPE_DELAYED:
		flags |= FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
		break;
	case IOMAP_TYPE_MAPPED:
		break;
	case IOMAP_TYPE_UNWRITTEN:
		flags |= FIEMAP_EXTENT_UNWRITTEN;
		break;
	case IOMAP_TYPE_INLINE:
		flags |= FIEMAP_EXTENT_INLINE;
		break;
	}
	if (map->flags & IOMAP_MF_MERGED)
		flags |= FIEMAP_EXTENT_MERGED;
	if (map->flags & IOMAP_MF_SHARED)
		flags |= FIEMAP_EXTENT_SHARED;
	u64 physical = map->addr == IOMAP_NULL_ADDR ? 0 : map->addr;
	return fiemap_fill_next_extent(req, u64(map->offset), physical, map->length, flags);
}

/*
 * Each mapping is reported one step late, so that the last one can carry
 * the last flag; prev is the one still to be reported.
 */
int fiemap_step(iomap_iteration *it, fiemap_request *req, iomap *prev)
{
	if (it->map.type == IOMAP_TYPE_HOLE)
		return iomap_iteration_advance(it, iomap_iteration_length(it));
	int ret = fiemap_emit(req, prev, 0);
	*prev = it->map;
	if (ret < 0)
		return ret;
	/* The array is full: no advance ends the walk without an error. */
	if (ret == 1)
		return 0;
	return iomap_iteration_advance(it, iomap_iteration_length(it));
}

} // namespace

extern "C" {

int iomap_fiemap(inode *i, fiemap_request *req, s64 start, u64 length, const iomap_callbacks *ops)
{
	int ret = fiemap_prep(i, req, u64(start), &length, 0);
	if (ret)
		return ret;
	iomap_iteration it = {};
	it.inode = i;
	it.pos = start;
	it.len = length;
	it.flags = IOMAP_IF_REPORT;
	iomap prev = {};
	prev.type = IOMAP_TYPE_HOLE;
	while ((ret = iomap_iterate(&it, ops)) > 0)
		it.status = fiemap_step(&it, req, &prev);
	/* A file system reports an inode without any mapping as -ENOENT: an empty report. */
	if (ret < 0 && ret != -ENOENT)
		return ret;
	ret = fiemap_emit(req, &prev, FIEMAP_EXTENT_LAST);
	return ret < 0 ? ret : 0;
}

u64 iomap_bmap(page_cache_mapping *m, u64 block, const iomap_callbacks *ops)
{
	inode *i = m->host;
	unsigned bits = i->blkbits;
	if (filemap_write_and_wait_range(m, 0, S64_MAX))
		return 0;
	iomap_iteration it = {};
	it.inode = i;
	it.pos = s64(block << bits);
	it.len = u64(1) << bits;
	it.flags = IOMAP_IF_REPORT;
	u64 result = 0;
	int ret;
	/* Nothing is advanced: one mapping is consulted and the walk ends. */
	while ((ret = iomap_iterate(&it, ops)) > 0)
		if (it.map.type == IOMAP_TYPE_MAPPED)
			result = iomap_sector(&it.map, it.pos) >> (bits - 9);
	return ret ? 0 : result;
}

} // extern "C"
