/*
 * The root of /proc: its lookup and listing merge the entry tree with one
 * directory per process, the two links "self" and "thread-self", and the
 * start-up that makes the caches and the fixed directories and registers
 * the type.
 */
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/libfs.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/readdir.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/stat.h>

#include "internal.h"
#include "proc_sysctl_internal.h"

// Handed out once at start-up and used by every mount's links, so "self" has the same inode number
// on each. Either stays 0 if no number could be allocated.
constinit u32 proc_self_ino, proc_thread_self_ino;
// Null until start-up has made the directory, and still null if that failed; proc_tty_driver_add
// tests it before making a file there.
constinit proc_dir_entry *proc_tty_driver_dir;

namespace
{

// Process names are tried first. Any error there, not just a missing name, passes the question on
// to the entry tree, whose answer is final.
dentry *root_lookup(inode *dir, dentry *d, unsigned flags)
{
	dentry *r = proc_process_lookup(dir, d, flags);
	if (!is_error_ptr(r))
		return r;
	return proc_dir_lookup(dir, d, flags);
}

// Steps through the ids in use, each search starting one above the last id found. Ids without a
// thread-group leader, such as those of other threads, are not counted. The count is made in the
// initial namespace, whichever one the mount belongs to.
unsigned process_count(void)
{
	unsigned n = 0;
	for (pid *p = pid_find_at_or_after(1, &init_pid_ns); p;
	     p = pid_find_at_or_after(pid_nr_ns(p, &init_pid_ns) + 1, &init_pid_ns))
		if (pid_first_task(p, PIDTYPE_TGID))
			n++;
	return n;
}

int root_getattr(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask, unsigned)
{
	generic_fillattr(idmap, mask, d_inode(p->dentry), stat);
	// Replaces the inode's own link count, so it has to come after generic_fillattr.
	stat->nlink = proc_root_entry.nlink + process_count();
	return 0;
}

// Positions below 256 belong to the entry tree and those from 256 on to the processes. If the
// tree's part stops early, its position is kept and the next call resumes there.
int root_list(file *f, readdir_context *ctx)
{
	if (ctx->pos < 256) {
		if (proc_tree_list(f, ctx) <= 0)
			return 0;
		ctx->pos = 256;
	}
	return proc_process_list(f, ctx);
}

void text_free(void *text)
{
	kfree(text);
}

/* A link text of at most size bytes: allocated without sleeping during a lock-free walk. */
char *link_buffer(dentry *d, size_t size, link_release *release)
{
	// A null dentry means a lock-free walk, where sleeping is not allowed. A failure is then
	// -ECHILD, which has the walk repeated in the mode that may sleep, and not a real -ENOMEM.
	char *buf = static_cast<char *>(kmalloc(size, d ? GFP_KERNEL : GFP_NOWAIT));
	if (!buf)
		return error_ptr<char>(d ? -ENOMEM : -ECHILD);
	// Filled in only on success; from here on the walk frees the text through it.
	release->func = text_free;
	release->arg = buf;
	return buf;
}

const char *self_link(dentry *d, inode *i, link_release *release)
{
	pid_namespace *ns = proc_sb_info(i->sb)->pid_ns;
	// The number as seen from the mount's namespace, not the caller's. It is 0 for a caller that
	// has no id there, and the link then leads nowhere.
	int tgid = __task_pid_nr_ns(get_current(), PIDTYPE_TGID, ns);
	if (!tgid)
		return error_ptr<const char>(-ENOENT);
	// Ten digits for the largest 32-bit number and the terminator make 11.
	char *buf = link_buffer(d, 11, release);
	if (!is_error_ptr(buf))
		(void)snprintf(buf, 11, "%u", unsigned(tgid));
	return buf;
}

const char *thread_self_link(dentry *d, inode *i, link_release *release)
{
	pid_namespace *ns = proc_sb_info(i->sb)->pid_ns;
	int tgid = __task_pid_nr_ns(get_current(), PIDTYPE_TGID, ns);
	int tid = __task_pid_nr_ns(get_current(), PIDTYPE_PID, ns);
	if (!tid)
		return error_ptr<const char>(-ENOENT);
	// Two numbers of up to ten digits, the six characters of "/task/" and the terminator make 27.
	char *buf = link_buffer(d, 27, release);
	if (!is_error_ptr(buf))
		(void)snprintf(buf, 27, "%u/task/%u", unsigned(tgid), unsigned(tid));
	return buf;
}

constexpr inode_operations self_iops = {.get_link = self_link};
constexpr inode_operations thread_self_iops = {.get_link = thread_self_link};

int root_link_make(super_block *sb, const char *name, u32 ino, const inode_operations *ops)
{
	dentry *d = d_alloc_name(sb->root, name);
	if (!d)
		return -ENOMEM;
	inode *i = proc_new_inode(sb);
	if (!i) {
		dput(d);
		return -ENOMEM;
	}
	i->ino = ino;
	(void)simple_inode_init_ts(i);
	i->mode = MODE_LINK | 0777;
	i->uid = kuid_t{0};
	i->gid = kgid_t{0};
	i->ops = ops;
	(void)d_make_persistent(d, i);
	// Drops only the reference from the allocation; having been made persistent, the link stays.
	dput(d);
	return 0;
}

} // namespace

const inode_operations proc_root_iops = {.lookup = root_lookup, .getattr = root_getattr};
const file_ops proc_root_fops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_directory = root_list,
};

extern "C" {

// Called for each new super block, after its root exists. A "self" already made is not undone when
// "thread-self" fails.
int proc_self_links_make(super_block *sb)
{
	if (root_link_make(sb, "self", proc_self_ino, &self_iops)) {
		_printk(KERN_ERR "proc_fill_super: can't allocate /proc/self\n");
		return -ENOMEM;
	}
	if (root_link_make(sb, "thread-self", proc_thread_self_ino, &thread_self_iops)) {
		_printk(KERN_ERR "proc_fill_super: can't allocate /proc/thread-self\n");
		return -ENOMEM;
	}
	return 0;
}

// The order matters: caches come before the first entry, parents before their children, and the
// fixed directories before the type is registered. Most failures are passed over, so start-up goes
// on with what could be made.
void proc_root_init(void)
{
	proc_inode_cache_init();
	proc_entry_caches_init();
	proc_pid_tables_init();
	int ino = proc_ino_alloc();
	proc_self_ino = ino < 0 ? 0 : u32(ino);
	ino = proc_ino_alloc();
	proc_thread_self_ino = ino < 0 ? 0 : u32(ino);

	(void)proc_symlink("mounts", nullptr, "self/mounts");
	proc_net_init();
	(void)proc_mkdir("fs", nullptr);
	(void)proc_mkdir("driver", nullptr);
	(void)proc_make_mount_point("fs/nfsd");
	if (proc_mkdir("tty", nullptr)) {
		(void)proc_mkdir("tty/ldisc", nullptr);
		proc_tty_driver_dir = proc_mkdir_mode("tty/driver", 0500, nullptr);
		proc_tty_lists_init();
	}
	(void)proc_mkdir("bus", nullptr);
	/* The settings directory: the run-time settings tree's own lookups and listing. */
	if (proc_dir_entry *sys = _proc_mkdir("sys", 0, nullptr, nullptr, false)) {
		// Swaps the entry tree's operations for the settings tree's, so all below "sys" is
		// answered by the latter.
		sys->iops = &proc_sys_dir_iops;
		sys->dir_fops = &proc_sys_dir_fops;
		sys->nlink = 0;
	}
	if (int err = register_filesystem(&proc_fs_type))
		_printk(KERN_ERR "proc: registering the type failed: %d\n", err);
	proc_system_files_init();
	proc_kernel_files_init();
}
}
