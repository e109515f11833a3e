/*
 * The read-only services over the block-mapping walk: extent reports, the
 * one-block mapping, hole and data seeking, and swap-file activation. A
 * file system calls them with its own mapping callbacks.
 */
#pragma once

#include <norva/iomap.h>
#include <norva/types.h>

struct fiemap_request;
struct file;
struct inode;
struct page_cache_mapping;
struct swap_area;

extern "C" {
/* Reports [start, start + length) into the request: 0 or an errno. */
[[nodiscard]] int iomap_fiemap(inode *i, fiemap_request *req, s64 start, u64 length,
			       const iomap_callbacks *ops);
/* The device block of file block block; 0 when unmapped or on any error. */
[[nodiscard]] u64 iomap_bmap(page_cache_mapping *m, u64 block, const iomap_callbacks *ops);
/* The next hole (the end of file counts as one) or data at or after pos, or an errno. */
[[nodiscard]] s64 iomap_seek_hole(inode *i, s64 pos, const iomap_callbacks *ops);
[[nodiscard]] s64 iomap_seek_data(inode *i, s64 pos, const iomap_callbacks *ops);
/*
 * Hands the file's pages to the swap area: the number of extents, or an
 * errno; span gets the device pages from the lowest usable to the highest.
 */
[[nodiscard]] int iomap_swapfile_activate(swap_area *area, file *f, u64 *span,
					  const iomap_callbacks *ops);
}
