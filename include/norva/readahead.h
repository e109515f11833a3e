/*
 * Read-ahead: the per-file window state, the request a file system's
 * readahead callback receives, and the synchronous (on a miss) and
 * asynchronous (on a marked folio) entry points.
 */
#pragma once

#include <norva/types.h>

struct file;
struct folio;
struct page_cache_mapping;

/* Random-access advice in the file's mode word. */
#define FM_RANDOM 0x1000u

/* Forced read-ahead is cut into chunks of this many pages (2 MB). */
#define RA_FORCED_CHUNK 512u

struct readahead_state {
	u32 start;
	u32 size;
	u32 async_size;
	u32 readahead_pages;
	u16 order;
	u16 map_miss_count;
	s64 previous_position;
};

struct readahead_request {
	file *f;
	page_cache_mapping *mapping;
	readahead_state *state;
	u32 index;
	u32 nr_pages;
	u32 batch_count;
	u8 dropbehind;
	u8 workingset;
};

extern "C" {
void file_ra_state_init(readahead_state *ra, page_cache_mapping *m);
void page_cache_sync_ra(readahead_request *req, u32 wanted);
void page_cache_async_ra(readahead_request *req, folio *f, u32 wanted);
void ra_read_window(readahead_request *req, readahead_state *ra);
void ra_read_forced(readahead_request *req, u32 pages);
void ra_read_clipped(readahead_request *req, u32 pages, u32 lookahead);
void ra_read_unbounded(readahead_request *req, u32 pages, u32 lookahead);
void ra_submit_batch(readahead_request *req);
folio *ra_next_folio(readahead_request *req);
void readahead_expand(readahead_request *req, s64 new_start, u64 new_length);
}
