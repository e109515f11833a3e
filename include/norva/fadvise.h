/*
 * File advice, the readahead call and cache status.
 */
#pragma once

#include <norva/types.h>

struct file;
struct page_cache_mapping;

/* The result record of cachestat (all fields 64-bit, native order). */
struct cachestat_result {
	u64 nr_cache;
	u64 nr_dirty;
	u64 nr_writeback;
	u64 nr_evicted;
	u64 nr_recently_evicted;
};
static_assert(sizeof(cachestat_result) == 40);

extern "C" {
/* The file's own advice operation, or the generic one. */
[[nodiscard]] int vfs_fadvise(file *f, s64 offset, s64 len, int advice);
[[nodiscard]] int generic_fadvise(file *f, s64 offset, s64 len, int advice);
/* Starts writeback of [offset, endbyte] and drops its clean whole pages. */
void dontneed_range(page_cache_mapping *m, s64 offset, u64 endbyte, s64 size);
/* Counts the pages of [off, off + len) (len 0: to the end) from the index alone. */
void cachestat_range(page_cache_mapping *m, u64 off, u64 len, cachestat_result *cs);
long cachestat_syscall(unsigned fd, const void *range, void *result, unsigned flags);
}
