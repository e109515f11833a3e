/*
 * Test mappings of a file as a table of extents, and the lookup that
 * answers a block-mapping walk from it (host tests and test kernels).
 */
#pragma once

#include <norva/iomap.h>

struct extent {
	s64 offset;
	u64 length;
	u16 type;
	u16 flags = 0;
	u64 addr = IOMAP_NULL_ADDR; /* device byte address */
	u64 src_addr = 0;           /* shared: where the data to read lives */
	void *inline_data = nullptr;
};

/*
 * Fills m from the extent of table (any range of extents) covering pos, on
 * bdev: that extent, or null when none covers it.
 */
template <typename Table>
const extent *map_from_table(const Table &table, s64 pos, blk_device *bdev, iomap *m)
{
	for (const extent &e : table) {
		if (pos >= e.offset && pos < e.offset + s64(e.length)) {
			m->offset = e.offset;
			m->length = e.length;
			m->type = e.type;
			m->flags = e.flags;
			m->addr = e.type == IOMAP_TYPE_HOLE ? IOMAP_NULL_ADDR : e.addr;
			m->bdev = bdev;
			m->inline_data = e.inline_data;
			return &e;
		}
	}
	return nullptr;
}
