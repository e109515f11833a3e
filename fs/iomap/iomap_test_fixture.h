/*
 * Host-test fixture of the mapped-I/O services: a file of the test disk's
 * super block whose mappings come from a table of extents (hole, mapped,
 * unwritten, marked new), with the page-cache callbacks of the per-folio
 * block state and a writeback pass that maps each range by the table.
 */
#pragma once

#include "../buffer_test_fixture.h"
#include "extent_table.h"

#include <norva/backing-dev.h>
#include <norva/file.h>
#include <norva/iomap.h>
#include <norva/iov_iter.h>
#include <norva/writeback.h>

struct extent_file : disk_file {
	super_block *sb = nullptr;
	std::vector<extent> extents;
	unsigned begins = 0;
	std::vector<std::pair<s64, u32>> write_ranges;
	static inline extent_file *current;

	static bool find(s64 pos, iomap *m, iomap *src = nullptr)
	{
		extent_file *x = current;
		if (const extent *e = map_from_table(x->extents, pos, x->device, m)) {
			if (src && e->src_addr) {
				*src = *m;
				src->flags = 0;
				src->addr = e->src_addr;
			}
			return true;
		}
		/* Past the table: a hole to the end of the address space. */
		m->offset = pos;
		m->length = u64(1) << 40;
		m->type = IOMAP_TYPE_HOLE;
		m->addr = IOMAP_NULL_ADDR;
		m->bdev = x->device;
		return false;
	}
	static int begin(inode *, s64 pos, u64, unsigned, iomap *m, iomap *src)
	{
		current->begins++;
		find(pos, m, src);
		return 0;
	}
	static constexpr iomap_callbacks callbacks = {.begin = begin};

	static int read_folio(file *, folio *f)
	{
		iomap_read_context ctx = {.ops = &iomap_bio_read_ops, .current_folio = f};
		iomap_read_folio(&callbacks, &ctx);
		return 0;
	}
	static void readahead(readahead_request *ra)
	{
		iomap_read_context ctx = {.ops = &iomap_bio_read_ops, .readahead = ra};
		iomap_readahead(&callbacks, &ctx);
	}
	static ssize_t write_range(iomap_writeback_context *wc, folio *f, s64 pos, u32 len,
				   s64 end_pos)
	{
		current->write_ranges.push_back({pos, len});
		find(pos, &wc->map);
		return iomap_add_to_ioend(wc, f, pos, end_pos, len);
	}
	static constexpr iomap_writeback_callbacks wb_callbacks = {
	    .write_range = write_range, .submit_ioend = iomap_ioend_writeback_submit};
	static int writepages(page_cache_mapping *m, writeback_request *req)
	{
		iomap_writeback_context wc = {
		    .inode = m->host, .control = req, .callbacks = &wb_callbacks};
		return iomap_writepages(&wc);
	}
	static constexpr mapping_operations ops = {.read_folio = read_folio,
						   .writepages = writepages,
						   .dirty_folio = iomap_dirty_folio,
						   .readahead = readahead,
						   .invalidate_folio = iomap_invalidate_folio,
						   .release_folio = iomap_release_folio,
						   .is_range_uptodate =
						       iomap_is_partially_uptodate};

	void drop()
	{
		if (!i)
			return;
		disk_file::drop();
		sb->bdi = nullptr;
	}
	void make(buffer_disk &d, unsigned bits, s64 size, std::vector<extent> table)
	{
		/* The ioend pool is made at start-up, which a host test runs itself. */
		if (!iomap_ioend_bioset.slab)
			ASSERT_EQ(iomap_ioend_bioset_start(), 0);
		drop();
		begins = 0;
		write_ranges.clear();
		/* Written back and read ahead through the disk, as a file system's files are. */
		sb = d.whole()->bd_inode->sb;
		sb->bdi = bdev_inode_to_bdi(d.whole()->bd_inode);
		make_inode(d, bits, size, &ops);
		extents = std::move(table);
		current = this;
	}
	~extent_file() { drop(); }
};
