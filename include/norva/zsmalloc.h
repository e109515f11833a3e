/*
 * The compressed-object allocator: many small objects (up to one page)
 * packed by size class into chains of one to eight pages. Callers hold an
 * opaque handle and reach the object only between a begin and an end call,
 * since it may straddle two pages and compaction or page migration may
 * move it.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/types.h>

struct zs_pool;
struct scatterlist;

/* Statistics a pool copies out. */
struct zs_pool_counters {
	unsigned long pages_compacted;
};

/* The largest object, and the bytes of the header in front of a packed object. */
#define ZS_MAX_ALLOC_SIZE 4096u
#define ZS_HANDLE_SIZE    4u

extern "C" {
/* Start-up: the "zs_handle" and "zspage" caches and the page-move operations. */
[[nodiscard]] int zsmalloc_init(void);

/* A new pool named name, or null. */
zs_pool *zs_create_pool(const char *name);
void zs_destroy_pool(zs_pool *pool);
/* A handle, or an error value (is_error_value): -EINVAL, -ENOSPC or -ENOMEM. */
[[nodiscard]] unsigned long zs_malloc(zs_pool *pool, size_t size, gfp_mask gfp, int node);
void zs_free(zs_pool *pool, unsigned long handle);
void zs_obj_write(zs_pool *pool, unsigned long handle, const void *data, size_t length);
/*
 * The object's data: in its page when it lies in one page, else copied
 * into copy_buffer (length bytes). Ended by zs_obj_read_end.
 */
void *zs_obj_read_begin(zs_pool *pool, unsigned long handle, size_t length, void *copy_buffer);
void zs_obj_read_end(zs_pool *pool, unsigned long handle, void *data);
/* The same access as a scatter list of one entry, or two across a page end (sg holds two). */
void zs_obj_read_pieces_begin(zs_pool *pool, unsigned long handle, scatterlist *sg, size_t length);
void zs_obj_read_pieces_end(zs_pool *pool, unsigned long handle);
unsigned long zs_get_total_pages(zs_pool *pool);
size_t zs_huge_class_size(zs_pool *pool);
void zs_pool_stats(zs_pool *pool, zs_pool_counters *stats);
/* Compacts every class: the pages freed. */
unsigned long zs_compact(zs_pool *pool);
}
