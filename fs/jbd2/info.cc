/*
 * Start-up of the journal component (its object caches and /proc/fs/jbd2)
 * and each journal's status file /proc/fs/jbd2/NAME/info: a snapshot of
 * the commit statistics taken at open, shown as averages per transaction.
 */
#include "jbd2_internal.h"

#include <norva/fs.h>
#include <norva/init.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>

extern "C" {
// These cache pointers stay null until jbd2_component_init fills them through the caches table,
// and a failed init sets those it had filled back to null.
kmem_cache *jbd2_head_cache;
kmem_cache *jbd2_handle_cache;
kmem_cache *jbd2_inode_cache;
kmem_cache *jbd2_tx_cache;
kmem_cache *jbd2_revoke_record_cache;
kmem_cache *jbd2_revoke_table_cache;
proc_dir_entry *jbd2_proc_root;
}

namespace
{

// Each open gets its own copy, so info_show needs no journal lock and repeated reads through one
// open file show the same figures.
struct info_snapshot {
	unsigned long committed;
	unsigned long requested;
	int max_buffers;
	u64 avg_commit_ns;
	jbd2_run_totals totals;
};

// The file is a single record: position 0 yields the non-null token, and a later position yields
// null, which ends the sequence.
void *info_start(seq_file *, loff_t *pos)
{
	return *pos ? nullptr : SEQ_START_TOKEN;
}

void *info_next(seq_file *, void *, loff_t *pos)
{
	// The position must move even though nothing follows; otherwise the next info_start would see
	// 0 and show the record again.
	++*pos;
	return nullptr;
}

void info_stop(seq_file *, void *) {}

int info_show(seq_file *m, void *)
{
	auto *s = static_cast<info_snapshot *>(m->private_data);
	seq_printf(m, "%lu transactions (%lu requested), each up to %u blocks\n", s->committed,
		   s->requested, unsigned(s->max_buffers));
	// A journal with no commits prints just the first line, which also keeps the divisions by n
	// below from dividing by zero.
	if (!s->committed)
		return 0;
	unsigned long n = s->committed;
	const jbd2_run_totals &r = s->totals;
	seq_printf(m, "average: \n  %ums waiting for transaction\n", unsigned(r.wait / n));
	// This delay is averaged over requested commits, not all commits, so it needs its own zero
	// check.
	seq_printf(m, "  %ums request delay\n",
		   unsigned(s->requested ? r.request_delay / s->requested : 0));
	seq_printf(m, "  %ums running transaction\n", unsigned(r.running / n));
	seq_printf(m, "  %ums transaction was being locked\n", unsigned(r.locked / n));
	seq_printf(m, "  %ums flushing data (in ordered mode)\n", unsigned(r.flushing / n));
	seq_printf(m, "  %ums logging transaction\n", unsigned(r.logging / n));
	// Nanoseconds become whole microseconds, rounded down: 1234567 prints as 1234us.
	seq_printf(m, "  %lluus average transaction commit time\n",
		   (unsigned long long)(s->avg_commit_ns / 1000));
	seq_printf(m, "  %lu handles per transaction\n", r.handles / n);
	seq_printf(m, "  %lu blocks per transaction\n", r.blocks / n);
	seq_printf(m, "  %lu logged blocks per transaction\n", r.logged_blocks / n);
	return 0;
}

constexpr seq_iterator_ops info_seq_ops = {
    .start = info_start, .stop = info_stop, .next = info_next, .show = info_show};

int info_open(inode *i, file *f)
{
	// The journal is the data pointer that jbd2_proc_register gave to proc_create_data.
	auto *j = static_cast<jbd2_journal *>(proc_entry_data(i));
	auto *s = static_cast<info_snapshot *>(
	    seq_open_alloc_private(f, &info_seq_ops, sizeof(info_snapshot)));
	if (!s)
		return -ENOMEM;
	// Holding the state lock across all the copies keeps the counts and the totals from the same
	// moment, so the averages agree.
	spin_lock(&j->state_lock);
	s->committed = j->tx_committed;
	s->requested = j->tx_requested;
	s->max_buffers = j->max_tx_buffers;
	s->avg_commit_ns = j->avg_commit_ns;
	s->totals = j->totals;
	spin_unlock(&j->state_lock);
	return 0;
}

constexpr proc_entry_ops info_ops = {.flags = 0,
				     .open = info_open,
				     .read = nullptr,
				     .read_iter = seq_read_iter,
				     .write = nullptr,
				     .lseek = seq_lseek,
				     .release = seq_release_free_private};

// The address of the global pointer is kept, so that one loop can create a cache and another can
// undo it.
struct cache_spec {
	kmem_cache **cache;
	const char *name;
	u32 size;
	const char *failure;
};

const cache_spec caches[] = {
    {&jbd2_revoke_record_cache, "jbd2_revoke_record_s", sizeof(jbd2_revoke_record),
     "JBD2: failed to create revoke_record cache"},
    {&jbd2_revoke_table_cache, "jbd2_revoke_table_s", sizeof(jbd2_revoke_table),
     "JBD2: failed to create revoke_table cache"},
    {&jbd2_head_cache, "jbd2_journal_head", sizeof(jbd2_journal_head),
     "JBD2: no memory for journal_head cache"},
    {&jbd2_handle_cache, "jbd2_journal_handle", sizeof(jbd2_journal_handle),
     "JBD2: failed to create handle cache"},
    {&jbd2_inode_cache, "jbd2_inode", sizeof(jbd2_inode), "JBD2: failed to create inode cache"},
    {&jbd2_tx_cache, "jbd2_transaction_s", sizeof(jbd2_transaction_s),
     "JBD2: failed to create transaction cache"},
};

} // namespace

extern "C" {

void jbd2_proc_register(jbd2_journal *j)
{
	// The proc entries are optional: without a root, or if proc_mkdir fails, the journal goes on
	// without a status file.
	if (!jbd2_proc_root)
		return;
	j->proc_dir = proc_mkdir(j->name, jbd2_proc_root);
	if (j->proc_dir)
		(void)proc_create_data("info", 0444, j->proc_dir, &info_ops, j);
}

void jbd2_proc_unregister(jbd2_journal *j)
{
	// A null proc_dir means no directory was made. Otherwise the info file is removed before the
	// directory that holds it.
	if (!j->proc_dir)
		return;
	(void)remove_proc_entry("info", j->proc_dir);
	(void)remove_proc_entry(j->name, jbd2_proc_root);
	j->proc_dir = nullptr;
}

int jbd2_component_init(void)
{
	for (size_t i = 0; i < sizeof(caches) / sizeof(caches[0]); i++) {
		const cache_spec &c = caches[i];
		cache_create_args args = {};
		*c.cache = __kmem_cache_create_args(c.name, c.size, &args, SLABF_RECLAIMABLE);
		if (!*c.cache) {
			pr_emerg("%s\n", c.failure);
			// Undoes the earlier entries in reverse: a failure at i = 2 destroys caches 1 and 0,
			// and a failure at i = 0 destroys none.
			while (i--) {
				kmem_cache_destroy(*caches[i].cache);
				*caches[i].cache = nullptr;
			}
			return -ENOMEM;
		}
	}
	// A null result does not fail the start-up, since jbd2_proc_register checks the root.
	jbd2_proc_root = proc_mkdir("fs/jbd2", nullptr);
	return 0;
}
}

fs_initcall(jbd2_component_init);
