/*
 * Folio dirty and writeback state: the transitions clean, dirty and under
 * writeback with the counters and index tags kept in step, and the
 * writeback request and iterator with which a mapping's writepages walks
 * the folios to write.
 */
#pragma once

#include <norva/page_cache.h>
#include <norva/types.h>

struct bdi_writeback_context;

/* Sync modes. */
#define WB_SYNC_NONE 0
#define WB_SYNC_ALL  1

/* Flag-byte bits of a request (the others belong to inode writeback). */
#define WBR_TAGGED 0x20u
#define WBR_CYCLIC 0x10u

/* One writeback pass over one mapping. */
struct writeback_request {
	s32 pages_to_write;
	s32 pages_skipped;
	s64 range_start;
	s64 range_end;
	s32 sync_mode;
	u8 flags;
	folio_batch batch;
	u32 index;
	s32 saved_error;
};

#define WB_NO_LIMIT 0x7fffffff

extern "C" {
bool folio_mark_dirty(folio *f);
bool folio_mark_dirty_lock(folio *f);
bool noop_dirty_folio(page_cache_mapping *m, folio *f);
bool filemap_dirty_folio(page_cache_mapping *m, folio *f);
void folio_mark_dirty_in_mapping(folio *f, page_cache_mapping *m, bool warn);
bool folio_redirty_for_writepage(writeback_request *req, folio *f);
bool folio_clear_dirty_for_io(folio *f);
void __folio_cancel_dirty(folio *f);
void folio_undo_dirty_accounting(folio *f, bdi_writeback_context *wb);
void __folio_start_writeback(folio *f, bool keep_towrite);
void folio_end_writeback(folio *f);
void folio_end_writeback_no_dropbehind(folio *f);
void folio_end_dropbehind(folio *f);
bool folio_clear_writeback_state(folio *f);
/* The same operations on a page's folio. */
bool set_page_dirty(page *p);
bool set_page_dirty_lock(page *p);
bool clear_page_dirty_for_io(page *p);
void page_end_writeback(page *p);
void folio_wait_writeback(folio *f);
[[nodiscard]] int folio_wait_writeback_killable(folio *f);
void folio_wait_stable(folio *f);
void tag_pages_for_writeback(page_cache_mapping *m, u32 start, u32 end);
folio *writeback_iter(page_cache_mapping *m, writeback_request *req, folio *prev, int *error);
[[nodiscard]] int mapping_do_writepages(page_cache_mapping *m, writeback_request *req);

/* Inode writeback's notice that an inode's pages were dirtied (kinds 0x40: pages). */
void __mark_inode_dirty(inode *i, int kinds);
/* Inode writeback's list of a super block's inodes with folios under writeback. */
void super_note_inode_writeback(inode *i);
void super_clear_inode_writeback(inode *i);
/* The buffer layer's default release of a folio's buffers. */
bool buffer_folio_try_free(folio *f, gfp_mask gfp);
}

static inline void folio_start_writeback(folio *f)
{
	__folio_start_writeback(f, false);
}

/* The dirty-memory settings under "vm" (ratios in percent, sizes in bytes, times in 1/100 s). */
struct sysctl_table_entry;
extern "C" {
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int dirty_ratio;
extern unsigned long dirty_bytes;
extern int dirty_writeback_centisecs;
extern int dirty_expire_centisecs;
extern int laptop_mode;
extern const sysctl_table_entry vm_page_writeback_sysctls[7];
}
