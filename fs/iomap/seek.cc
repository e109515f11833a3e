/*
 * Hole and data seeking over the block-mapping walk. Unwritten extents
 * read as zeroes on the device, so inside them the page cache decides:
 * cached data written there counts as data, the rest as a hole.
 */
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/iomap.h>
#include <norva/iomap_report.h>
#include <norva/page_cache.h>

namespace
{

/* Where the seek stopped; found is false while the walk goes on. */
struct seek_answer {
	bool found;
	s64 offset;
};

/* Stops the walk (no advance) with an answer. */
int seek_stop(seek_answer *a, s64 offset)
{
	a->found = true;
	a->offset = offset;
	return 0;
}

int seek_hole_step(iomap_iteration *it, seek_answer *a)
{
	u64 length = iomap_iteration_length(it);
	switch (it->map.type) {
	case IOMAP_TYPE_HOLE:
		return seek_stop(a, it->pos);
	case IOMAP_TYPE_UNWRITTEN: {
		s64 end = it->pos + s64(length);
		s64 off = filemap_seek_hole_data(it->inode->mapping, it->pos, end, SEEK_HOLE);
		if (off < 0 || off >= end)
			return iomap_iteration_advance(it, length);
		return seek_stop(a, off);
	}
	default:
		return iomap_iteration_advance(it, length);
	}
}

int seek_data_step(iomap_iteration *it, seek_answer *a)
{
	u64 length = iomap_iteration_length(it);
	switch (it->map.type) {
	case IOMAP_TYPE_HOLE:
		return iomap_iteration_advance(it, length);
	case IOMAP_TYPE_UNWRITTEN: {
		s64 off = filemap_seek_hole_data(it->inode->mapping, it->pos, it->pos + s64(length),
						 SEEK_DATA);
		if (off < 0)
			return iomap_iteration_advance(it, length);
		return seek_stop(a, off);
	}
	default:
		return seek_stop(a, it->pos);
	}
}

/* Walks [pos, size) with step: 0 (with a's answer, if any), or the walk's error. */
int seek_walk(inode *i, s64 pos, s64 size, const iomap_callbacks *ops,
	      int (*step)(iomap_iteration *, seek_answer *), seek_answer *a)
{
	iomap_iteration it = {};
	it.inode = i;
	it.pos = pos;
	it.len = u64(size - pos);
	it.flags = IOMAP_IF_REPORT;
	int ret;
	while ((ret = iomap_iterate(&it, ops)) > 0)
		it.status = step(&it, a);
	return ret;
}

} // namespace

extern "C" {

s64 iomap_seek_hole(inode *i, s64 pos, const iomap_callbacks *ops)
{
	s64 size = load_once(i->size);
	if (pos < 0 || pos >= size)
		return -ENXIO;
	seek_answer a = {};
	int ret = seek_walk(i, pos, size, ops, seek_hole_step, &a);
	if (ret < 0)
		return ret;
	/* Consumed to the end: the end of file counts as a hole. */
	return a.found ? a.offset : size;
}

s64 iomap_seek_data(inode *i, s64 pos, const iomap_callbacks *ops)
{
	s64 size = load_once(i->size);
	if (pos < 0 || pos >= size)
		return -ENXIO;
	seek_answer a = {};
	int ret = seek_walk(i, pos, size, ops, seek_data_step, &a);
	if (ret < 0)
		return ret;
	return a.found ? a.offset : -ENXIO;
}

} // extern "C"
