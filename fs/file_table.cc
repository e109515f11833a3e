/*
 * Open-file objects: the "filp" and "bfilp" caches, the system-wide file
 * limit and its settings, paths given to new files (pseudo files, clones),
 * the reference drop and the final release, which runs in the caller, on
 * the task's return to user space, or from a delayed work item.
 */
#include <norva/init.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/eventpoll.h>
#include <norva/fasync.h>
#include <norva/file.h>
#include <norva/filelock.h>
#include <norva/mount_calls.h>
#include <norva/fsnotify.h>
#include <norva/fs.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>
#include <norva/vmstat.h>
#include <norva/workqueue.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>

namespace
{

/* The limit before file_max_init runs, and its floor after. */
constexpr unsigned long FILE_MAX_FLOOR = 8192;
constexpr unsigned long FILE_MAX_BOUND = 0x7fffffff;
constexpr int NR_OPEN_MIN = 32;
constexpr int NR_OPEN_MAX = 0x3fffffe0;

constinit kmem_cache *filp_cache;
constinit kmem_cache *backing_filp_cache;
/* The largest count the limit message has reported. */
constinit s64 file_limit_reported;

constinit llist_head deferred_releases = {};
void deferred_file_release_run(work_item *w);
delayed_work_item deferred_release_work;
constinit bool deferred_release_work_ready;

const unsigned long file_max_lower = 0;
const unsigned long file_max_upper = FILE_MAX_BOUND;
const int nr_open_lower = NR_OPEN_MIN;
const int nr_open_upper = NR_OPEN_MAX;

void file_init_fields(file *f, u32 flags, const cred *c)
{
	f->f_cred = get_cred(c);
	mutex_init_generic(&f->position_lock);
	f->f_path = {};
	f->owner = nullptr;
	f->pos = 0;
	f->wb_err = 0;
	f->sb_err = 0;
	f->epoll_links = nullptr;
	f->ops = nullptr;
	f->mapping = nullptr;
	f->private_data = nullptr;
	f->f_inode = nullptr;
	memset(f->release_link, 0, sizeof(f->release_link));
	f->flags = flags;
	f->io_flags = 0;
	f->mode = ((flags + 1) & 3) | FM_NOTIFY_ON;
	store_once(f->refs, 0);
}

u32 io_flags_of(u32 open_flags)
{
	u32 io = 0;
	if (open_flags & OPEN_APPEND)
		io |= IOCB_APPEND;
	if (open_flags & OPEN_DIRECT)
		io |= IOCB_DIRECT;
	if (open_flags & OPEN_DSYNC)
		io |= IOCB_DSYNC;
	if ((open_flags & OPEN_SYNC) == OPEN_SYNC)
		io |= IOCB_SYNC;
	return io;
}

void open_count_add(s64 n)
{
	unsigned long flags = arch_local_irq_save();
	open_file_count += n;
	arch_local_irq_restore(flags);
}

void file_record_free(file *f)
{
	if (!(f->mode & FM_UNACCOUNTED))
		open_count_add(-1);
	cred_ref_drop(f->f_cred);
	if (f->mode & FM_BACKING) {
		auto *bf = reinterpret_cast<backing_file *>(f);
		path_put(&bf->shown_path);
		kmem_cache_free(backing_filp_cache, bf);
		return;
	}
	kmem_cache_free(filp_cache, f);
}

bool opened_read_only(u32 mode)
{
	return (mode & (FM_READ | FM_WRITE)) == FM_READ;
}

void file_release_final(file *f)
{
	u32 mode = load_once(f->mode);
	if (!(mode & FM_OPENED)) {
		file_record_free(f);
		return;
	}
	fsnotify_close(f);
	if (load_once(f->epoll_links))
		epoll_release_file(f);
	const file_ops *ops = f->ops;
	inode *i = f->f_inode;
	if (i && i->lock_context)
		locks_release_file(f);
	if ((f->flags & OPEN_ASYNC) && ops && ops->async_notify)
		ops->async_notify(-1, f, 0);
	if (ops && ops->release)
		ops->release(i, f);
	if (!opened_read_only(mode) && (mode & FM_WRITER)) {
		if (i)
			atomic_dec(&i->writers);
		if (f->f_path.mnt)
			mnt_put_write_access(f->f_path.mnt);
		if (mode & FM_BACKING) {
			auto *bf = reinterpret_cast<backing_file *>(f);
			if (bf->shown_path.mnt)
				mnt_put_write_access(bf->shown_path.mnt);
		}
	}
	dentry *d = f->f_path.dentry;
	vfsmount *mnt = f->f_path.mnt;
	if (d)
		dput(d);
	/* A detached tree made for this file goes with it. */
	if (mnt && (mode & FM_DETACH_ON_RELEASE))
		mount_detached_file_release(mnt);
	if (mnt)
		mntput(mnt);
	owner_record_release(f);
	file_record_free(f);
}

void file_release_task_work(task_work_entry *w)
{
	file_release_final(record_of(w, file, release_work));
}

void deferred_list_push(file *f)
{
	if (llist_add(&f->release_node, &deferred_releases))
		queue_delayed_work_on(WORK_CPU_UNBOUND, system_percpu_wq, &deferred_release_work,
				      1);
}

void deferred_file_release_run(work_item *)
{
	llist_node *n = llist_del_all(&deferred_releases);
	while (n) {
		llist_node *next = n->next;
		file_release_final(record_of(n, file, release_node));
		n = next;
	}
}

bool in_interrupt_context()
{
	return u32(preempt_count()) & PCOUNT_IN_INTERRUPT;
}

void file_release_deferred(file *f)
{
	if (!(f->mode & (FM_OPENED | FM_BACKING))) {
		file_record_free(f);
		return;
	}
	task_struct *me = get_current();
	if (!in_interrupt_context() && !(me->flags & TASK_FLAG_KERNEL_THREAD)) {
		f->release_work.func = file_release_task_work;
		if (task_work_push(me, &f->release_work, TASK_WORK_NOTIFY_RESUME) == 0)
			return;
	}
	deferred_list_push(f);
}

file *file_alloc_checked(u32 flags, const cred *c)
{
	if (u32(open_file_count) >= file_limits[2] && !capable(CAP_SYS_ADMIN)) {
		unsigned long irq = arch_local_irq_save();
		s64 count = open_file_count;
		arch_local_irq_restore(irq);
		if (count < 0)
			count = 0;
		if (u64(count) >= file_limits[2]) {
			if (count > file_limit_reported) {
				pr_info("VFS: file-max limit %lu reached\n", file_limits[2]);
				file_limit_reported = count;
			}
			return error_ptr<file>(-ENFILE);
		}
	}
	auto *f = static_cast<file *>(kmem_cache_alloc_noprof(filp_cache, GFP_KERNEL));
	if (!f)
		return error_ptr<file>(-ENOMEM);
	file_init_fields(f, flags, c);
	open_count_add(1);
	return f;
}

file *pseudo_file_make(inode *i, vfsmount *mnt, const char *name, u32 flags, const file_ops *ops,
		       bool accounted)
{
	if (mode_is_dir(i->mode)) {
		WARN_ON_ONCE(true);
		return error_ptr<file>(-EINVAL);
	}
	hashed_name n = {.len = u32(strlen(name)), .hash = 0, .name = name};
	dentry *d = pseudo_dentry_alloc(mnt->sb, &n);
	if (!d)
		return error_ptr<file>(-ENOMEM);
	path p = {mntget(mnt), d};
	d_instantiate(d, i);
	file *f = accounted ? file_alloc_empty(flags, current_cred())
			    : file_alloc_empty_unaccounted(flags, current_cred());
	if (is_error_ptr(f)) {
		/* The caller keeps its own inode reference. */
		atomic_inc(&i->refcount);
		path_put(&p);
		return f;
	}
	file_attach_path(f, &p, ops);
	f->mode = (f->mode & ~FM_NOTIFY_MASK) | FM_NOTIFY_OFF;
	return f;
}

/* The last reference of a file went: true when the caller is to release it. */
bool file_put_on_close_last(file *f)
{
	s32 expected = 0;
	if (__atomic_compare_exchange_n(&f->refs, &expected, FILE_REF_DEAD, false, __ATOMIC_ACQ_REL,
					__ATOMIC_RELAXED))
		return true;
	return file_ref_put(f);
}

} // namespace

extern "C" {

constinit s64 open_file_count;
constinit unsigned long file_limits[3] = {0, 0, FILE_MAX_FLOOR};
constinit int sysctl_nr_open = 0x100000;

int file_nr_sysctl_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			   s64 *ppos)
{
	unsigned long irq = arch_local_irq_save();
	file_limits[0] = u32(open_file_count);
	arch_local_irq_restore(irq);
	return proc_doulongvec_minmax(e, write, buf, lenp, ppos);
}

const sysctl_table_entry fs_stat_sysctls[3] = {
    {.procname = "file-nr",
     .data = file_limits,
     .maxlen = sizeof(file_limits),
     .mode = 0444,
     .proc_handler = file_nr_sysctl_handler,
     .range_min = nullptr,
     .range_max = nullptr},
    {.procname = "file-max",
     .data = &file_limits[2],
     .maxlen = sizeof(file_limits[2]),
     .mode = 0644,
     .proc_handler = proc_doulongvec_minmax,
     .range_min = const_cast<unsigned long *>(&file_max_lower),
     .range_max = const_cast<unsigned long *>(&file_max_upper)},
    {.procname = "nr_open",
     .data = &sysctl_nr_open,
     .maxlen = sizeof(sysctl_nr_open),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .range_min = const_cast<int *>(&nr_open_lower),
     .range_max = const_cast<int *>(&nr_open_upper)},
};

void file_caches_init(void)
{
	cache_create_args args = {};
	args.align = 0;
	args.free_link_at = __builtin_offsetof(file, release_link);
	args.free_link_given = true;
	u32 cache_flags = SLABF_HWALIGN | SLABF_PANIC | SLABF_RCU_TYPESAFE;
	filp_cache = __kmem_cache_create_args("filp", sizeof(file), &args, cache_flags);
	cache_create_args bargs = {};
	bargs.free_link_at = __builtin_offsetof(backing_file, shown_path);
	bargs.free_link_given = true;
	backing_filp_cache =
	    __kmem_cache_create_args("bfilp", sizeof(backing_file), &bargs, cache_flags);
	open_file_count = 0;
	file_limit_reported = 0;
	deferred_releases.first = nullptr;
	if (!deferred_release_work_ready) {
		delayed_work_init(&deferred_release_work, deferred_file_release_run);
		deferred_release_work_ready = true;
	}
}

void file_max_init(void)
{
	unsigned long pages = ram_pages_total;
	auto free = static_cast<unsigned long>(global_zone_page_state(NR_FREE_PAGES));
	unsigned long reserve = pages > free ? (pages - free) * 3 / 2 : 0;
	if (pages && reserve > pages - 1)
		reserve = pages - 1;
	unsigned long n = (pages - reserve) * 4 / 10;
	file_limits[2] = n > FILE_MAX_FLOOR ? n : FILE_MAX_FLOOR;
}

unsigned long files_max_limit(void)
{
	return file_limits[2];
}

file *file_alloc_empty(u32 flags, const cred *c)
{
	return file_alloc_checked(flags, c);
}

file *file_alloc_empty_unaccounted(u32 flags, const cred *c)
{
	auto *f = static_cast<file *>(kmem_cache_alloc_noprof(filp_cache, GFP_KERNEL));
	if (!f)
		return error_ptr<file>(-ENOMEM);
	file_init_fields(f, flags, c);
	f->mode |= FM_UNACCOUNTED;
	return f;
}

file *backing_file_alloc_empty(u32 flags, const cred *c)
{
	auto *bf =
	    static_cast<backing_file *>(kmem_cache_alloc_noprof(backing_filp_cache, GFP_KERNEL));
	if (!bf)
		return error_ptr<file>(-ENOMEM);
	file_init_fields(&bf->f, flags, c);
	bf->shown_path = {};
	bf->f.mode |= FM_BACKING | FM_UNACCOUNTED;
	return &bf->f;
}

const path *backing_file_shown_path(file *f)
{
	return &reinterpret_cast<backing_file *>(f)->shown_path;
}

void backing_file_set_shown_path(file *f, const path *p)
{
	reinterpret_cast<backing_file *>(f)->shown_path = *p;
}

void file_attach_path(file *f, const path *p, const file_ops *ops)
{
	f->f_path = *p;
	f->f_inode = p->dentry->d_inode;
	f->mapping = f->f_inode->mapping;
	f->wb_err = errseq_sample(&f->mapping->wb_err);
	f->sb_err = errseq_sample(&f->f_inode->sb->wb_err);
	if (ops->seek)
		f->mode |= FM_SEEK;
	if ((f->mode & FM_READ) && (ops->read || ops->read_iterator))
		f->mode |= FM_CAN_READ;
	if ((f->mode & FM_WRITE) && (ops->write || ops->write_iterator))
		f->mode |= FM_CAN_WRITE;
	f->io_flags = io_flags_of(f->flags);
	f->ops = ops;
	f->mode |= FM_OPENED;
}

file *alloc_file_pseudo(inode *i, vfsmount *mnt, const char *name, u32 flags, const file_ops *ops)
{
	return pseudo_file_make(i, mnt, name, flags, ops, true);
}

file *file_alloc_pseudo_unaccounted(inode *i, vfsmount *mnt, const char *name, u32 flags,
				    const file_ops *ops)
{
	return pseudo_file_make(i, mnt, name, flags, ops, false);
}

file *file_alloc_clone(file *base, u32 flags, const file_ops *ops)
{
	file *f = file_alloc_empty(flags, current_cred());
	if (is_error_ptr(f))
		return f;
	path_get(&base->f_path);
	file_attach_path(f, &base->f_path, ops);
	f->mapping = base->mapping;
	return f;
}

} // extern "C"

namespace
{

[[gnu::noinline]] void fput_last(file *f)
{
	preempt_enable();
	file_release_deferred(f);
}

} // namespace

extern "C" {

/* The common put keeps nothing past its last call: the last one goes out of line. */
void fput(file *f)
{
	preempt_disable();
	if (unlikely(file_ref_put(f))) {
		fput_last(f);
		return;
	}
	preempt_enable();
}

void __fput_sync(file *f)
{
	preempt_disable();
	bool last = file_ref_put(f);
	preempt_enable();
	if (last)
		file_release_final(f);
}

void file_put_on_close(file *f)
{
	if (file_put_on_close_last(f))
		file_release_deferred(f);
}

void file_put_on_close_sync(file *f)
{
	if (file_put_on_close_last(f))
		file_release_final(f);
}

void deferred_file_release_flush(void)
{
	/*
	 * The work item is cancelled (waiting for a run in progress) before the
	 * list is drained here: a push after the cancel finds the list either
	 * non-empty (drained below) or empty (and queues the work again).
	 */
	if (deferred_release_work_ready)
		(void)cancel_delayed_work_sync(&deferred_release_work);
	deferred_file_release_run(nullptr);
}

void fd_ref_release_rw(fd_ref r)
{
	fd_ref_release(r);
}

} // extern "C"

namespace
{

[[gnu::noinline]] void fd_ref_unlock_release(fd_ref r) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(&fd_ref_file(r)->position_lock);
	fd_ref_release(r);
}

} // namespace

extern "C" {

/* Most releases hold no position lock: those keep nothing across their one call. */
void fd_ref_release_pos(fd_ref r) NO_THREAD_SAFETY_ANALYSIS
{
	if (r & FD_REF_POS_LOCKED)
		fd_ref_unlock_release(r);
	else
		fd_ref_release(r);
}

int filp_close(file *f, void *owner)
{
	int err = 0;
	if (!(f->mode & FM_PATH_ONLY) && f->ops && f->ops->flush)
		err = f->ops->flush(f, owner);
	if (!(f->mode & FM_PATH_ONLY) && owner)
		locks_drop_owner(f, owner);
	file_put_on_close(f);
	return err;
}

} // extern "C"

SYSCTL_TABLE_LATE(fs_stat_sysctls_init, "fs", fs_stat_sysctls, 3);
