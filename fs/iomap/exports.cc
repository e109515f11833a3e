/*
 * The mapped-I/O services exported to file-system modules: the walk, the
 * buffered read and write paths with their page-cache callbacks, zeroing,
 * write faults, writeback in ioends, and the completion of direct-I/O bios
 * for file systems that submit them themselves.
 */
#include <norva/export.h>
#include <norva/iomap.h>
#include <norva/iomap_dio.h>

KERNEL_EXPORT(iomap_iterate);
KERNEL_EXPORT(iomap_iter_continue);
KERNEL_EXPORT(iomap_iteration_advance);
KERNEL_EXPORT(iomap_iteration_length);
KERNEL_EXPORT(iomap_fill_dirty_folios);
KERNEL_EXPORT(iomap_bio_read_ops);
KERNEL_EXPORT(iomap_read_folio);
KERNEL_EXPORT(iomap_readahead);
KERNEL_EXPORT(iomap_bio_read_folio_range);
KERNEL_EXPORT(iomap_bio_submit_read_endio);
KERNEL_EXPORT(iomap_bio_read_done);
KERNEL_EXPORT(iomap_finish_folio_read);
KERNEL_EXPORT(iomap_is_partially_uptodate);
KERNEL_EXPORT(iomap_release_folio);
KERNEL_EXPORT(iomap_invalidate_folio);
KERNEL_EXPORT(iomap_dirty_folio);
KERNEL_EXPORT(iomap_folio_mark_uptodate);
KERNEL_EXPORT(iomap_file_buffered_write);
KERNEL_EXPORT(iomap_file_unshare);
KERNEL_EXPORT(iomap_zero_range);
KERNEL_EXPORT(iomap_truncate_page);
KERNEL_EXPORT(iomap_page_mkwrite);
KERNEL_EXPORT(iomap_write_delalloc_release);
KERNEL_EXPORT(iomap_ioend_bioset);
KERNEL_EXPORT(iomap_writepages);
KERNEL_EXPORT(iomap_writeback_folio);
KERNEL_EXPORT(iomap_add_to_ioend);
KERNEL_EXPORT(iomap_init_ioend);
KERNEL_EXPORT(iomap_ioend_writeback_submit);
KERNEL_EXPORT(iomap_finish_folio_write);
KERNEL_EXPORT(iomap_finish_ioend_buffered_write);
KERNEL_EXPORT(iomap_finish_ioends);
KERNEL_EXPORT(iomap_ioend_try_merge);
KERNEL_EXPORT(iomap_sort_ioends);
KERNEL_EXPORT(iomap_dio_bio_end_io);
