/*
 * The compressed swap cache: pages on their way to a swap area are
 * compressed into a memory pool instead, indexed by swap slot, and
 * swap-in looks there first. Its settings are the "zswap.*" component
 * parameters.
 */
#pragma once

#include <norva/mm_types.h>
#include <norva/types.h>

struct param_ops;

extern "C" {
/* Swap write-out: true when every page of the locked swap-cache folio is stored. */
[[nodiscard]] bool zswap_compress_folio(folio *f);
/*
 * Swap read: 0 when the folio was filled (up to date, dirty, unlocked),
 * -ENOENT when the slot is not stored (the caller reads the device),
 * -EINVAL for a large folio, -EIO when decompression failed (both unlocked).
 */
[[nodiscard]] int zswap_fetch_folio(folio *f);
/* Slot freeing: the slot's stored copy goes. */
void zswap_drop_slot(u32 slot);
/* swapon and swapoff of area type: 0 or -ENOMEM. */
[[nodiscard]] int zswap_area_attach(int type, unsigned long pages);
void zswap_area_detach(int type);
/* A page of the folio's node was read from the device. */
void zswap_note_disk_swapin(folio *f);
/* A node's reclaim lists: its count of recent swap-ins from the device starts at 0. */
struct node_lru;
void zswap_lruvec_init(node_lru *lru);
/* Pages held by every pool, and the pages stored (the memory summary). */
unsigned long zswap_pool_pages(void);
unsigned long zswap_stored_page_count(void);

/* Start-up (a late call); also run on the first enabling. */
[[nodiscard]] int zswap_init_all(void);

/* The settings. */
extern bool zswap_enabled;
extern unsigned zswap_max_pool_percent;
extern unsigned zswap_accept_threshold_percent;
extern bool zswap_shrinker_enabled;
extern const param_ops zswap_enabled_param_ops;
extern const param_ops zswap_compressor_param_ops;
}
