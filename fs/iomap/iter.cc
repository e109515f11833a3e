/*
 * The block-mapping walk: one step asks the file system for the mapping at
 * the walk's position (or finishes the current one first), checks the new
 * mapping, and releases the folio batch a zeroing walk may carry on every
 * way out.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/iomap.h>
#include <norva/kernel.h>
#include <norva/lru.h>
#include <norva/page_cache.h>

#include <asm/page.h>

namespace
{

/* The end of the current mapping, limited by the source mapping in use. */
s64 mapping_end(const iomap_iteration *it)
{
	s64 end = it->map.offset + s64(it->map.length);
	if (it->src_map.type != IOMAP_TYPE_HOLE)
		end = min(end, it->src_map.offset + s64(it->src_map.length));
	return end;
}

void drop_folio_batch(iomap_iteration *it, iomap *map)
{
	folio_batch *b = it->folio_batch;
	if (!b)
		return;
	map->flags &= u16(~IOMAP_MF_FOLIO_BATCH);
	if (folio_batch_count(b)) {
		folio_batch_release(b);
		b->nr = 0;
		b->cursor = 0;
	}
}

/* A new mapping must cover pos; a bad one is reported, and the walk goes on with it. */
void check_new_mapping(const iomap_iteration *it)
{
	const iomap *m = &it->map;
	WARN_ON_ONCE(m->offset > it->pos);
	WARN_ON_ONCE(m->length == 0);
	WARN_ON_ONCE(m->offset + s64(m->length) <= it->pos);
	WARN_ON_ONCE(m->flags & IOMAP_MF_STALE);
}

} // namespace

extern "C" {

u64 iomap_iteration_length(const iomap_iteration *it)
{
	s64 end = mapping_end(it);
	if (end <= it->pos)
		return 0;
	return min(it->len, u64(end - it->pos));
}

int iomap_iteration_advance(iomap_iteration *it, u64 count)
{
	if (WARN_ON_ONCE(count > iomap_iteration_length(it)))
		return -EIO;
	it->pos += s64(count);
	it->len -= count;
	return 0;
}

int iomap_iter_continue(iomap_iteration *it, iomap *map, iomap *src_map, int end_result)
{
	/* Progress is judged on the full 64 bits: a 4 GiB advance is not none. */
	bool progress = it->pos != it->start_pos;
	if (end_result < 0 && !progress)
		return end_result;
	int ret;
	if (WARN_ON_ONCE(it->status > 0))
		ret = -EIO;
	else if (it->status < 0)
		ret = it->status;
	else if (!it->len)
		ret = 0;
	else if (progress)
		ret = 1;
	else
		/* No progress on a valid mapping ends the walk; a stale one is asked for again. */
		ret = (map->flags & IOMAP_MF_STALE) ? 1 : 0;
	drop_folio_batch(it, map);
	if (ret == 1) {
		*map = {};
		*src_map = {};
	}
	return ret;
}

int iomap_iterate(iomap_iteration *it, const iomap_callbacks *ops)
{
	if (ops->iterate) {
		int ret = ops->iterate(it, &it->map, &it->src_map);
		it->status = 0;
		if (ret < 0) {
			drop_folio_batch(it, &it->map);
			return ret;
		}
		if (ret == 0)
			return 0;
		check_new_mapping(it);
		it->start_pos = it->pos;
		return ret;
	}
	if (it->map.length) {
		s32 written = s32(it->pos - it->start_pos);
		int end_result = 0;
		if (ops->end) {
			u64 length = min(it->len + u64(it->pos - it->start_pos),
					 u64(mapping_end(it) - it->start_pos));
			end_result = ops->end(it->inode, it->start_pos, length, written, it->flags,
					      &it->map);
		}
		int ret = iomap_iter_continue(it, &it->map, &it->src_map, end_result);
		if (ret <= 0) {
			it->status = 0;
			if (ret < 0)
				drop_folio_batch(it, &it->map);
			return ret;
		}
	}
	int ret = ops->begin(it->inode, it->pos, it->len, it->flags, &it->map, &it->src_map);
	it->status = 0;
	if (ret < 0) {
		drop_folio_batch(it, &it->map);
		return ret;
	}
	check_new_mapping(it);
	it->start_pos = it->pos;
	return 1;
}

unsigned iomap_fill_dirty_folios(iomap_iteration *it, u64 *start, u64 end, u16 *map_flags)
{
	if (!it->folio_batch) {
		*start = end;
		return 0;
	}
	u32 first = u32(*start >> PAGE_SHIFT);
	u32 last = u32((end - 1) >> PAGE_SHIFT);
	unsigned n = mapping_get_dirty_folios(it->inode->mapping, &first, last, it->folio_batch);
	*start = u64(first) << PAGE_SHIFT;
	*map_flags |= IOMAP_MF_FOLIO_BATCH;
	return n;
}
}
