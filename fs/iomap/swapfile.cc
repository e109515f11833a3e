/*
 * Swap-file activation over the block-mapping walk: every page of the file
 * must lie allocated, committed and unshared on the swap area's device.
 * Mappings that continue each other on the device are joined, and each
 * joined range is handed to the swap layer as one run of whole pages.
 */
#include <norva/dentry.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/iomap.h>
#include <norva/iomap_report.h>
#include <norva/kernel.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/swap_area.h>

namespace
{

struct swapfile_scan {
	iomap pending; /* joined mappings not yet handed over; length 0 when empty */
	u64 lowest_page;
	u64 highest_page;
	u64 pages_added;
	int extent_count;
	swap_area *area;
	file *file;
};

constexpr u64 swap_page = 4096;

/* Hands the whole pages of the pending range to the swap layer. */
int swapfile_add_pending(swapfile_scan *s)
{
	swap_area *a = s->area;
	if (s->pages_added >= a->max)
		return 0;
	u64 first = (s->pending.addr + swap_page - 1) / swap_page;
	u64 end = (s->pending.addr + s->pending.length) / swap_page;
	if (first >= end)
		return 0;
	u64 pages = min(end - first, u64(a->max) - s->pages_added);
	/* The file's first page holds the swap header: it is not a usable page. */
	u64 reported_first = s->pending.offset == 0 ? first + 1 : first;
	s->lowest_page = min(s->lowest_page, reported_first);
	s->highest_page = max(s->highest_page, end - 1);
	int ret = add_swap_extent(a, u32(s->pages_added), u32(pages), first);
	if (ret < 0)
		return ret;
	s->extent_count += ret;
	s->pages_added += pages;
	return 0;
}

int swapfile_reject(swapfile_scan *s, const char *reason)
{
	auto *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	const char *name = nullptr;
	if (buf) {
		char *p = d_path(&s->file->f_path, buf, 4096);
		if (!is_error_or_null(p))
			name = p;
	}
	_printk(KERN_ERR "swapon: file %s %s\n", name ? name : "<unknown>", reason);
	kfree(buf);
	return -EINVAL;
}

int swapfile_step(iomap_iteration *it, swapfile_scan *s)
{
	const iomap *map = &it->map;
	u64 length = iomap_iteration_length(it);
	switch (map->type) {
	case IOMAP_TYPE_MAPPED:
	case IOMAP_TYPE_UNWRITTEN:
		break;
	case IOMAP_TYPE_INLINE:
		return swapfile_reject(s, "is inline");
	default:
		return swapfile_reject(s, "has unallocated extents");
	}
	if (map->flags & IOMAP_MF_DIRTY)
		return swapfile_reject(s, "is not committed");
	if (map->flags & IOMAP_MF_SHARED)
		return swapfile_reject(s, "has shared extents");
	if (map->bdev != s->area->bdev)
		return swapfile_reject(s, "outside the main device");

	if (s->pending.length && s->pending.addr + s->pending.length == map->addr) {
		s->pending.length += map->length;
	} else {
		if (s->pending.length) {
			int ret = swapfile_add_pending(s);
			if (ret)
				return ret;
		}
		s->pending = *map;
	}
	return iomap_iteration_advance(it, length);
}

} // namespace

extern "C" {

int iomap_swapfile_activate(swap_area *area, file *f, u64 *span, const iomap_callbacks *ops)
{
	inode *i = f->mapping->host;
	swapfile_scan s = {};
	s.lowest_page = ~u64(0);
	s.area = area;
	s.file = f;
	iomap_iteration it = {};
	it.inode = i;
	it.pos = 0;
	it.len = u64(load_once(i->size)) & ~(swap_page - 1);
	it.flags = IOMAP_IF_REPORT;

	/* Written back and committed first, so that no mapping is left dirty. */
	int ret = vfs_fsync(f, 1);
	if (ret)
		return ret;
	while ((ret = iomap_iterate(&it, ops)) > 0)
		it.status = swapfile_step(&it, &s);
	if (ret < 0)
		return ret;
	if (s.pending.length) {
		ret = swapfile_add_pending(&s);
		if (ret)
			return ret;
	}
	if (!s.pages_added) {
		_printk(KERN_WARNING "swapon: Cannot find a single usable page in file.\n");
		return -EINVAL;
	}
	*span = s.highest_page - s.lowest_page + 1;
	area->max = u32(s.pages_added);
	area->pages = u32(s.pages_added - 1);
	return s.extent_count;
}

} // extern "C"
