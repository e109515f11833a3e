/*
 * The page-cache test kernel (kimage-pagecache-test): the real kernel
 * whose late scheduler set-up is followed by a kernel thread that works
 * the page cache over a test-only inode. Its mapping's read_folio fills
 * each page with its index; its writepages ends writeback at once and
 * counts the folios it is given. Sequential read-ahead brings in 256
 * pages, 64 of them are dirtied and written back in one pass, and
 * truncation empties the mapping. Before truncating it times lookups of
 * the 256 pages (filemap_get_folio and folio_put) beside xa_load of the
 * same indexes, in time-base ticks, for make bench. It prints "pagecache
 * selftest: N passed, M failed", then stops.
 */
#include <asm/traps.h>
#include <norva/backing-dev.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/kthread.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/pagemap.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/readahead.h>
#include <norva/sched.h>
#include <norva/vmstat.h>
#include <norva/writeback.h>
#include "../harness/test_checks.h"

extern "C" void __real_sched_late_init(void);
extern "C" void __wrap_sched_late_init(void);

namespace
{

constexpr u32 FILE_PAGES = 300;
constexpr u32 READ_PAGES = 256;
constexpr u32 DIRTY_PAGES = 64;
constexpr u32 BENCH_ROUNDS = 8;

test_checks checks = {"pagecache selftest", true, 0, 0};
unsigned written;

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

int fill_read_folio(file *, folio *f)
{
	u32 *words = static_cast<u32 *>(page_address(&f->head));
	for (size_t i = 0; i < PAGE_SIZE / 4; i++)
		words[i] = u32(f->head.file_index);
	folio_end_read(f, true);
	return 0;
}

int counting_writepages(page_cache_mapping *m, writeback_request *req)
{
	int err = 0;
	folio *f = nullptr;
	while ((f = writeback_iter(m, req, f, &err))) {
		__folio_start_writeback(f, false);
		folio_unlock(f);
		written++;
		folio_end_writeback(f);
	}
	return err;
}

constexpr mapping_operations test_ops = {.read_folio = fill_read_folio,
					 .writepages = counting_writepages};

super_block sb;
inode host;

bool page_holds_index(folio *f, u32 index)
{
	const u32 *words = static_cast<const u32 *>(page_address(&f->head));
	return words[0] == index && words[PAGE_SIZE / 4 - 1] == index;
}

/* Cached lookups beside the index's own load, over the same indexes. */
void bench(page_cache_mapping *m)
{
	u64 start = ppc_read_time_base();
	for (u32 round = 0; round < BENCH_ROUNDS; round++)
		for (u32 index = 0; index < READ_PAGES; index++) {
			folio *f = filemap_get_folio(m, index);
			if (!is_error_ptr(f))
				folio_put(f);
		}
	u64 lookups = ppc_read_time_base() - start;
	uintptr_t sink = 0;
	start = ppc_read_time_base();
	for (u32 round = 0; round < BENCH_ROUNDS; round++)
		for (u32 index = 0; index < READ_PAGES; index++)
			sink ^= reinterpret_cast<uintptr_t>(xa_load(&m->index, index));
	u64 loads = ppc_read_time_base() - start;
	_printk(KERN_INFO
		"pagecache-bench: %u lookups in %llu time-base ticks, xa_load %llu (%lx)\n",
		BENCH_ROUNDS * READ_PAGES, (unsigned long long)lookups, (unsigned long long)loads,
		(unsigned long)(sink & 1));
}

void run()
{
	sb.bdi = bdi_allocate(0);
	BUG_ON(!sb.bdi);
	/* Writeback tracks the inode on its super block's list. */
	INIT_LIST_HEAD(&sb.writeback_busy);
	inode_init_once(&host);
	host.sb = &sb;
	host.size = s64(FILE_PAGES) * PAGE_SIZE;
	page_cache_mapping *m = &host.data;
	mapping_init_index(m);
	m->host = &host;
	m->gfp = GFP_HIGHUSER_MOVABLE;
	m->ops = &test_ops;
	long file_pages0 = node_stat[NS_NR_FILE_PAGES];
	long dirty0 = node_stat[NS_NR_DIRTY], writeback0 = node_stat[NS_NR_WRITEBACK];

	readahead_state ra = {};
	file_ra_state_init(&ra, m);
	readahead_request req = {.f = nullptr, .mapping = m, .state = &ra, .index = 0};
	page_cache_sync_ra(&req, 1);
	bool contents = true, found = true;
	for (u32 index = 0; index < READ_PAGES; index++) {
		folio *f = filemap_get_folio(m, index);
		if (is_error_ptr(f)) {
			found = false;
			break;
		}
		contents &= folio_test_flag(f, PG_uptodate) && page_holds_index(f, index);
		if (folio_test_flag(f, PG_reclaim)) {
			req = {.f = nullptr, .mapping = m, .state = &ra, .index = index};
			page_cache_async_ra(&req, f, 1);
		}
		folio_put(f);
	}
	check("read-ahead brought in every page", found && m->nrpages >= READ_PAGES);
	check("every page holds its index", contents);

	lru_drain_local_batches();
	bool listed = true;
	for (u32 index = 0; index < READ_PAGES; index++) {
		folio *f = filemap_get_folio(m, index);
		listed &= !is_error_ptr(f) && folio_test_flag(f, PG_lru);
		if (!is_error_ptr(f))
			folio_put(f);
	}
	check("each page is found and on an LRU list", listed);

	for (u32 index = 0; index < DIRTY_PAGES * 4; index += 4) {
		folio *f = filemap_get_folio(m, index);
		if (!is_error_ptr(f)) {
			folio_mark_dirty(f);
			folio_put(f);
		}
	}
	check("nr_dirty rose by 64", node_stat[NS_NR_DIRTY] == dirty0 + long(DIRTY_PAGES));
	writeback_request wb = {};
	wb.write_budget = WB_NO_LIMIT;
	wb.range_last = -1;
	wb.integrity = WB_DATA_INTEGRITY;
	check("the writeback pass succeeded", mapping_do_writepages(m, &wb) == 0);
	check("writepages was handed exactly the 64", written == DIRTY_PAGES);
	check("nr_dirty and nr_writeback are back",
	      node_stat[NS_NR_DIRTY] == dirty0 && node_stat[NS_NR_WRITEBACK] == writeback0);

	bench(m);
	truncate_inode_pages(m, 0);
	check("truncation left the mapping empty", mapping_empty(m) && m->nrpages == 0);
	lru_drain_local_batches();
	check("nr_file_pages is back", node_stat[NS_NR_FILE_PAGES] == file_pages0);
}

int selftest_thread(void *)
{
	run();
	test_checks_report(checks);
	panic("pagecache selftest: finished");
}

} // namespace

extern "C" {

void __wrap_sched_late_init(void)
{
	__real_sched_late_init();
	int pid = kernel_thread_create(selftest_thread, nullptr, "pagecache-test", 0);
	BUG_ON(pid < 0);
	idle_task_enter_loop(0);
}
}
