/*
 * Two small services. File-system error reports: a pool of 32
 * preallocated records, a pending count per super block that keeps its
 * shutdown waiting until queued reports are delivered, and rate-limited
 * messages for reports that could not be queued. "drop_caches": on
 * request, frees the clean, unmapped page-cache pages of every super block
 * (bit 0x1) and the reclaimable slab objects (bit 0x2); bit 0x4 silences
 * the message of later writes.
 */
#include <asm/current.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fserror.h>
#include <norva/init.h>
#include <norva/lru.h>
#include <norva/mempool.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/vmscan.h>
#include <norva/sysctl.h>
#include <norva/vmstat.h>
#include <norva/wait.h>

namespace
{

constexpr int POOL_RESERVE = 32;
mempool *report_pool;

/* Ten messages per five seconds, for each kind of lost report. */
DEFINE_RATELIMIT_STATE(lost_file_reports, 5 * HZ, 10);
DEFINE_RATELIMIT_STATE(lost_fs_reports, 5 * HZ, 10);

void report_lost(super_block *sb, inode *i, u32 type, s64 pos, s64 len, int error)
{
	if (i) {
		if (__ratelimit(&lost_file_reports))
			pr_err("%s: lost file I/O error report for ino %llu type %u pos 0x%llx len "
			       "0x%llx error %d\n",
			       sb->id, (unsigned long long)i->ino, type, (unsigned long long)pos,
			       (unsigned long long)len, error);
	} else if (__ratelimit(&lost_fs_reports)) {
		pr_err("%s: lost filesystem error report for type %u error %d\n", sb->id, type,
		       error);
	}
}

void pending_put(super_block *sb)
{
	if (atomic_dec_and_test(&sb->pending_error_reports))
		wake_up_var(&sb->pending_error_reports);
}

/*
 * Delivery to change-notification listeners: the error event does not
 * exist yet, so nothing listens for it.
 */
void fserror_notify_listeners(fserror_record *) {}

void fserror_work(work_item *w)
{
	auto *r = record_of(w, fserror_record, work);
	super_block *sb = r->sb;
	if (sb->flags & SB_F_ACTIVE) {
		if (sb->ops && sb->ops->fs_error)
			sb->ops->fs_error(sb, r);
		fserror_notify_listeners(r);
	}
	iput(r->i);
	pending_put(sb);
	mempool_free(r, report_pool);
}

int drop_caches_value;
int drop_caches_silent;
int one = 1;
int four = 4;

/* Each inode's clean, unmapped, unlocked folios; the previous inode's reference keeps the place. */
void drop_pagecache_sb(super_block *sb, void *) NO_THREAD_SAFETY_ANALYSIS
{
	inode *prev = nullptr;
	spin_lock(&sb->inode_list_lock);
	inode *i;
	list_for_each_entry(i, &sb->inodes, sb_link)
	{
		spin_lock(&i->lock);
		if ((i->state & (I_STATE_NEW | I_STATE_WILL_FREE | I_STATE_FREEING)) ||
		    (!load_once(i->mapping->nrpages) && !resched_pending())) {
			spin_unlock(&i->lock);
			continue;
		}
		atomic_inc(&i->refcount);
		spin_unlock(&i->lock);
		spin_unlock(&sb->inode_list_lock);
		(void)invalidate_mapping_pages(i->mapping, 0, ~0u);
		iput(prev);
		prev = i;
		if (resched_pending())
			schedule();
		spin_lock(&sb->inode_list_lock);
	}
	spin_unlock(&sb->inode_list_lock);
	iput(prev);
}

int drop_caches_store(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	int ret = proc_dointvec_minmax(e, write, buf, lenp, ppos);
	if (ret || !write)
		return ret;
	int v = drop_caches_value;
	if (v & 1) {
		lru_drain_all_batches();
		super_iterate(drop_pagecache_sb, nullptr, SUPER_ITER_UNLOCKED);
		vm_event_count(VE_DROP_PAGECACHE, 1);
	}
	if (v & 2) {
		reclaim_drop_slab();
		vm_event_count(VE_DROP_SLAB, 1);
	}
	if (!drop_caches_silent)
		pr_info("%s (%d): drop_caches: %d\n", get_current()->comm, get_current()->pid, v);
	drop_caches_silent |= v & 4;
	return 0;
}

} // namespace

extern "C" {
const sysctl_table_entry drop_caches_sysctls[1] = {
    {"drop_caches", &drop_caches_value, sizeof(int), 0200, drop_caches_store, nullptr, &one, &four},
};
}

namespace
{

int drop_caches_start(void)
{
	(void)sysctl_register_init_table("vm", drop_caches_sysctls, "drop_caches_sysctls", 1);
	return 0;
}

} // namespace

extern "C" {

void fserror_report(super_block *sb, inode *i, u32 type, s64 pos, s64 len, int error, gfp_mask gfp)
{
	WARN_ON_ONCE(i && i->sb != sb);
	WARN_ON_ONCE(error >= 0);
	if (!atomic_inc_not_zero(&sb->pending_error_reports)) {
		report_lost(sb, i, type, pos, len, error);
		return;
	}
	if ((sb->flags & SB_F_ACTIVE) && report_pool) {
		auto *r = static_cast<fserror_record *>(mempool_alloc_noprof(report_pool, gfp));
		if (r) {
			*r = fserror_record{};
			work_init(&r->work, fserror_work);
			r->sb = sb;
			r->pos = pos;
			r->len = len;
			r->type = type;
			r->error = error;
			if (i && !(r->i = igrab(i))) {
				mempool_free(r, report_pool);
			} else {
				(void)schedule_work(&r->work);
				return;
			}
		}
	}
	pending_put(sb);
	report_lost(sb, i, type, pos, len, error);
}

void fserror_sb_init(super_block *sb)
{
	atomic_set(&sb->pending_error_reports, 1);
}

void fserror_sb_drain(super_block *sb)
{
	/* The initial reference; a super block drained already holds none. */
	(void)atomic_add_unless(&sb->pending_error_reports, -1, 0);
	wait_event(*__var_waitqueue(&sb->pending_error_reports),
		   !atomic_read(&sb->pending_error_reports));
}

int fserror_pool_start(void)
{
	report_pool = mempool_create(POOL_RESERVE, mempool_kmalloc, mempool_kfree,
				     reinterpret_cast<void *>(uintptr_t(sizeof(fserror_record))));
	return report_pool ? 0 : -ENOMEM;
}
}

fs_initcall(fserror_pool_start);
late_initcall(drop_caches_start);
