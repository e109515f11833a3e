/*
 * Task root and working directory: the record tasks share or copy, its
 * updates under an odd sequence count, and its release at exit.
 */
#include <norva/dcache.h>
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/task_fs.h>

namespace
{

// Each record counts its users and owns a reference to its root and working directory. Writers
// swap a path between change_begin and change_end and drop the old one afterwards, while path_read
// copies without a lock and retries when seq has moved. Forking shares or copies a record, and
// exit or install gives one up. task_fs_cache_init must run before the first copy.
constinit kmem_cache *fs_cachep;

/* Starts and ends a change of the record (one processor: preemption off). */
void change_begin(task_fs_state *fs)
{
	preempt_disable();
	fs->seq++;
	smp_wmb();
}

void change_end(task_fs_state *fs)
{
	// The new path must be visible before seq turns even, or a reader could accept a half-written
	// copy.
	smp_wmb();
	fs->seq++;
	preempt_enable();
}

/* Swaps p into *slot: the old path, whose references the caller drops. */
path path_swap(task_fs_state *fs, path *slot, const path *p)
{
	// The reference is taken before the path is published, so a reader never finds one the record
	// does not own.
	path_get(p);
	change_begin(fs);
	path old = *slot;
	*slot = *p;
	change_end(fs);
	return old;
}

void path_read(task_fs_state *fs, const path *slot, path *out)
{
	for (;;) {
		u32 seq = load_once(fs->seq);
		if (seq & 1)
			continue;
		smp_rmb();
		// Without preemption no writer can run here between the check of seq and path_get, so the
		// path cannot be dropped before it is referenced.
		preempt_disable();
		*out = *slot;
		smp_rmb();
		if (load_once(fs->seq) == seq) {
			path_get(out);
			preempt_enable();
			return;
		}
		preempt_enable();
	}
}

void path_drop(const path *p)
{
	if (p->mnt || p->dentry)
		path_put(p);
}

} // namespace

task_fs_state init_task_fs_state = {
    .users = 1, .seq = 0, .umask = 0022, .in_exec = 0, .root = {}, .pwd = {}};

void task_fs_cache_init(void)
{
	cache_create_args args = {};
	fs_cachep = __kmem_cache_create_args("fs_cache", sizeof(task_fs_state), &args,
					     SLABF_HWALIGN | SLABF_PANIC);
}

void task_fs_state_set_root(task_fs_state *fs, const path *p)
{
	path old = path_swap(fs, &fs->root, p);
	path_drop(&old);
}

void task_fs_state_set_pwd(task_fs_state *fs, const path *p)
{
	path old = path_swap(fs, &fs->pwd, p);
	path_drop(&old);
}

void task_fs_get_root(task_fs_state *fs, path *root)
{
	path_read(fs, &fs->root, root);
}

void task_fs_get_pwd(task_fs_state *fs, path *pwd)
{
	path_read(fs, &fs->pwd, pwd);
}

task_fs_state *task_fs_state_copy(task_fs_state *old)
{
	auto *fs = static_cast<task_fs_state *>(kmem_cache_zalloc(fs_cachep, GFP_KERNEL));
	if (!fs)
		return nullptr;
	fs->users = 1;
	fs->umask = old->umask;
	path_read(old, &old->root, &fs->root);
	path_read(old, &old->pwd, &fs->pwd);
	return fs;
}

void task_fs_state_free(task_fs_state *fs)
{
	path_drop(&fs->root);
	path_drop(&fs->pwd);
	kmem_cache_free(fs_cachep, fs);
}

int task_fs_fork(task_struct *child, task_struct *parent, bool share)
{
	task_fs_state *fs = parent->fs;
	if (share) {
		// users is a plain counter, so each change to it happens with preemption off.
		preempt_disable();
		fs->users++;
		preempt_enable();
	} else {
		fs = task_fs_state_copy(fs);
		if (!fs)
			return -ENOMEM;
	}
	child->fs = child->fs_lookup = fs;
	return 0;
}

void task_fs_exit(task_struct *t)
{
	task_fs_state *fs = t->fs;
	if (!fs)
		return;
	preempt_disable();
	t->fs = t->fs_lookup = nullptr;
	bool last = --fs->users == 0;
	preempt_enable();
	if (last)
		task_fs_state_free(fs);
}

// Returns the old record when current was its last user, leaving the caller to free it, and null
// otherwise.
task_fs_state *task_fs_state_install(task_fs_state *fs)
{
	task_struct *t = current;
	preempt_disable();
	task_fs_state *old = t->fs;
	t->fs = t->fs_lookup = fs;
	bool last = --old->users == 0;
	preempt_enable();
	if (t->pid == 1 && old == &init_task_fs_state) {
		pr_warn("VFS: Pid 1 stopped sharing filesystem state\n");
		// Storing empty paths releases the references init_task_fs_state still held.
		path empty = {};
		task_fs_state_set_root(&init_task_fs_state, &empty);
		task_fs_state_set_pwd(&init_task_fs_state, &empty);
	}
	return last ? old : nullptr;
}

u32 current_umask(void)
{
	return current->fs_lookup->umask;
}
