/*
 * Moving folios. Isolation and putting back are whole: a folio leaves its
 * LRU list with a reference of its own and returns to the list through
 * the LRU add batch. The move itself is in its least form: nothing in this
 * build can move a mapped folio yet (no migration entries), so a move
 * always fails and callers see what a move reports when no page could be
 * had.
 */
#include <norva/lru.h>
#include <norva/migrate.h>
#include <norva/mm.h>
#include <norva/rmap.h>
#include <norva/vmstat.h>

namespace
{

void isolated_account(folio *f, long sign)
{
	node_stat_add(&contig_page_data,
		      folio_test_anon(f) ? NS_NR_ISOLATED_ANON : NS_NR_ISOLATED_FILE,
		      sign * long(folio_nr_pages(f)));
}

} // namespace

extern "C" {

bool folio_isolate_from_lru(folio *f)
{
	if (!folio_test_flag(f, PG_lru))
		return false;
	folio_get(f);
	folio_release_from_lru(f);
	isolated_account(f, 1);
	return true;
}

int folio_list_migrate(list_head *list, migration_alloc_fn, migration_free_fn, unsigned long, int,
		       int, unsigned *succeeded)
{
	int left = 0;
	for (list_head *at = list->next; at != list; at = at->next)
		left++;
	if (succeeded)
		*succeeded = 0;
	return left;
}

void migration_putback_list(list_head *list)
{
	while (!list_empty(list)) {
		folio *f = reinterpret_cast<folio *>(record_of(list->next, page, lru));
		list_del(&f->head.lru);
		isolated_account(f, -1);
		folio_add_lru(f);
		folio_put(f);
	}
}
}
