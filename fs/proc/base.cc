/*
 * The per-process directories of /proc: /proc/<pid> and
 * /proc/<pid>/task/<tid>, built on lookup from two fixed tables of rows,
 * with their ownership and visibility rules, the "task", "ns" and
 * "map_files" directories, the cwd, root and exe links, and the flush of
 * a process's cached dentries when it goes.
 */
#include <norva/binfmts.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/exec_state.h>
#include <norva/file.h>
#include <norva/fs_attr.h>
#include <norva/libfs.h>
#include <norva/mm_area.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/pid.h>
#include <norva/readdir.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/splice.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/stat.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/task_fs.h>
#include <norva/user_copy.h>

#include <norva/dentry.h>
#include "internal.h"

// Both stay zero until proc_pid_tables_init fills them in; dir_instantiate then uses them as the
// link counts of /proc/<pid> and of each thread's directory.
constinit u32 proc_pid_dir_nlink, proc_tid_dir_nlink;

namespace
{

/* One row of a per-process table. */
struct pid_dir_row {
	const char *name;
	// Length without the closing NUL; rows_lookup compares it before any bytes of the name.
	u8 len;
	// Holds the file type bits as well as the permissions, so mode_is_dir works on it directly.
	u16 mode;
	// Null keeps proc_pid_default_iops, which proc_process_inode has already set.
	const inode_operations *iops;
	const file_ops *fops;
	// An untyped function pointer whose real type depends on the row: link_checked calls it as a
	// link function, pid_row_show as a show function. The row's operations and its callback must
	// therefore match.
	const void *callback;
};

/* Rows whose content belongs to code not built yet: listed, but not found. */
constexpr const file_ops *ABSENT = &proc_absent_fops;

constexpr inode_operations proc_pid_default_iops = {.setattr = proc_pid_setattr};

// The name must be a string literal, since sizeof counts its bytes: "task" occupies 5, which gives
// a len of 4.
#define ROW(NAME, MODE, IOPS, FOPS, CB)                      \
	{                                                    \
		NAME, sizeof(NAME) - 1, MODE, IOPS, FOPS, CB \
	}
#define DIR_ROW(NAME, MODE, IOPS, FOPS) ROW(NAME, MODE_DIR | (MODE), IOPS, FOPS, nullptr)
#define REG_ROW(NAME, MODE, FOPS)       ROW(NAME, MODE_REG | (MODE), nullptr, FOPS, nullptr)
// The reinterpret_cast is not allowed in a constant expression, so the tables using this macro are
// const and not constexpr.
#define SHOW_ROW(NAME, MODE, SHOW)                                 \
	ROW(NAME, MODE_REG | (MODE), nullptr, &proc_pid_show_fops, \
	    reinterpret_cast<const void *>(SHOW))
#define LINK_ROW(NAME, LINK)                                      \
	ROW(NAME, MODE_LINK | 0777, &proc_pid_link_iops, nullptr, \
	    reinterpret_cast<const void *>(LINK))

// Declared ahead because the tables below take the addresses of these functions and operations
// before their definitions.
int cwd_link(dentry *d, path *out);
int root_link(dentry *d, path *out);
int exe_link(dentry *d, path *out);
extern const inode_operations task_dir_iops;
extern const file_ops task_dir_fops;

// The order here is the order of listing: row k sits at directory position k + 2, after "." and
// "..", so "task" is at 2 and "fd" at 3. Moving a row changes where a partly read listing resumes.
const pid_dir_row process_rows[] = {
    DIR_ROW("task", 0555, &task_dir_iops, &task_dir_fops),
    DIR_ROW("fd", 0500, &proc_fd_iops, &proc_fd_fops),
    DIR_ROW("map_files", 0500, &proc_map_files_iops, &proc_map_files_fops),
    DIR_ROW("fdinfo", 0555, &proc_fdinfo_iops, &proc_fdinfo_fops),
    DIR_ROW("ns", 0511, &proc_ns_dir_iops, &proc_ns_dir_fops),
    DIR_ROW("net", 0555, &proc_net_dir_iops, &proc_net_dir_fops),
    REG_ROW("environ", 0400, &proc_environ_fops),
    REG_ROW("auxv", 0400, &proc_auxv_fops),
    SHOW_ROW("status", 0444, proc_status_show),
    SHOW_ROW("personality", 0400, proc_personality_show),
    SHOW_ROW("limits", 0444, proc_limits_show),
    REG_ROW("sched", 0644, &proc_sched_fops),
    REG_ROW("timens_offsets", 0644, &proc_timens_offsets_fops),
    REG_ROW("comm", 0644, &proc_comm_fops),
    SHOW_ROW("syscall", 0400, proc_syscall_show),
    REG_ROW("cmdline", 0444, &proc_cmdline_fops),
    SHOW_ROW("stat", 0444, proc_stat_show_process),
    SHOW_ROW("statm", 0444, proc_statm_show),
    REG_ROW("maps", 0444, &proc_maps_fops),
    REG_ROW("mem", 0600, &proc_mem_fops),
    LINK_ROW("cwd", cwd_link),
    LINK_ROW("root", root_link),
    LINK_ROW("exe", exe_link),
    REG_ROW("mounts", 0444, &proc_mounts_fops),
    REG_ROW("mountinfo", 0444, &proc_mountinfo_fops),
    REG_ROW("mountstats", 0400, &proc_mountstats_fops),
    REG_ROW("clear_refs", 0200, &proc_clear_refs_fops),
    REG_ROW("smaps", 0444, &proc_smaps_fops),
    REG_ROW("smaps_rollup", 0444, &proc_smaps_rollup_fops),
    REG_ROW("pagemap", 0400, &proc_pagemap_fops),
    SHOW_ROW("wchan", 0444, proc_wchan_show),
    SHOW_ROW("stack", 0400, proc_stack_show),
    SHOW_ROW("cgroup", 0444, proc_cgroup_show),
    SHOW_ROW("oom_score", 0444, proc_oom_score_show),
    REG_ROW("oom_adj", 0644, &proc_oom_adj_fops),
    REG_ROW("oom_score_adj", 0644, &proc_oom_score_adj_fops),
    REG_ROW("coredump_filter", 0644, &proc_coredump_filter_fops),
    SHOW_ROW("io", 0400, proc_io_show_process),
    REG_ROW("uid_map", 0644, &proc_uid_map_fops),
    REG_ROW("gid_map", 0644, &proc_gid_map_fops),
    REG_ROW("projid_map", 0644, &proc_projid_map_fops),
    REG_ROW("setgroups", 0644, &proc_setgroups_fops),
    REG_ROW("timerslack_ns", 0666, &proc_timerslack_fops),
};
// The same count is written again in process_table below; change both when adding or removing a
// row, or lookup and listing will miss rows or run past the end.
static_assert(sizeof(process_rows) / sizeof(process_rows[0]) == 43);

// The rows of one thread. "stat" and "io" use the thread variants of their show functions, and
// "comm" has its own inode operations. There is no "task" row, so thread directories do not nest.
const pid_dir_row thread_rows[] = {
    DIR_ROW("fd", 0500, &proc_fd_iops, &proc_fd_fops),
    DIR_ROW("fdinfo", 0555, &proc_fdinfo_iops, &proc_fdinfo_fops),
    DIR_ROW("ns", 0511, &proc_ns_dir_iops, &proc_ns_dir_fops),
    DIR_ROW("net", 0555, &proc_net_dir_iops, &proc_net_dir_fops),
    REG_ROW("environ", 0400, &proc_environ_fops),
    REG_ROW("auxv", 0400, &proc_auxv_fops),
    SHOW_ROW("status", 0444, proc_status_show),
    SHOW_ROW("personality", 0400, proc_personality_show),
    SHOW_ROW("limits", 0444, proc_limits_show),
    REG_ROW("sched", 0644, &proc_sched_fops),
    ROW("comm", MODE_REG | 0644, &proc_comm_iops, &proc_comm_fops, nullptr),
    SHOW_ROW("syscall", 0400, proc_syscall_show),
    REG_ROW("cmdline", 0444, &proc_cmdline_fops),
    SHOW_ROW("stat", 0444, proc_stat_show_thread),
    SHOW_ROW("statm", 0444, proc_statm_show),
    REG_ROW("maps", 0444, &proc_maps_fops),
    REG_ROW("mem", 0600, &proc_mem_fops),
    LINK_ROW("cwd", cwd_link),
    LINK_ROW("root", root_link),
    LINK_ROW("exe", exe_link),
    REG_ROW("mounts", 0444, &proc_mounts_fops),
    REG_ROW("mountinfo", 0444, &proc_mountinfo_fops),
    REG_ROW("clear_refs", 0200, &proc_clear_refs_fops),
    REG_ROW("smaps", 0444, &proc_smaps_fops),
    REG_ROW("smaps_rollup", 0444, &proc_smaps_rollup_fops),
    REG_ROW("pagemap", 0400, &proc_pagemap_fops),
    SHOW_ROW("wchan", 0444, proc_wchan_show),
    SHOW_ROW("stack", 0400, proc_stack_show),
    SHOW_ROW("cgroup", 0444, proc_cgroup_show),
    SHOW_ROW("oom_score", 0444, proc_oom_score_show),
    REG_ROW("oom_adj", 0644, &proc_oom_adj_fops),
    REG_ROW("oom_score_adj", 0644, &proc_oom_score_adj_fops),
    SHOW_ROW("io", 0400, proc_io_show_thread),
    REG_ROW("uid_map", 0644, &proc_uid_map_fops),
    REG_ROW("gid_map", 0644, &proc_gid_map_fops),
    REG_ROW("projid_map", 0644, &proc_projid_map_fops),
    REG_ROW("setgroups", 0644, &proc_setgroups_fops),
};
static_assert(sizeof(thread_rows) / sizeof(thread_rows[0]) == 37);

struct row_table {
	const pid_dir_row *rows;
	unsigned count;
};
constexpr row_table process_table = {process_rows, 43};
constexpr row_table thread_table = {thread_rows, 37};

// Counts the subdirectories, as mode_is_dir adds 1 for a directory row and 0 for another.
unsigned directory_rows(const row_table &t)
{
	unsigned n = 0;
	for (unsigned k = 0; k < t.count; k++)
		n += mode_is_dir(t.rows[k].mode);
	return n;
}

// The pid namespace belongs to the mounted /proc and not to the caller, so the same mount shows
// the same numbers to every reader.
pid_namespace *ns_of(const inode *i)
{
	return proc_sb_info(i->sb)->pid_ns;
}

// Returns a borrowed pointer: no reference is taken here, and proc_pid_owner only copies ids out
// of it.
const cred *task_cred_of(task_struct *t)
{
	return t->real_cred;
}

/* Processes and their threads: the dentry is stale once the pid has no task. */
int pid_revalidate(inode *, const hashed_name *, dentry *d, unsigned flags)
{
	// The work below takes a task reference and writes to the inode, so the lockless walk is told
	// to retry in its blocking form.
	if (flags & WALK_RCU)
		return -ECHILD;
	inode *i = d_inode(d);
	task_struct *t = proc_inode_task(i);
	if (!t)
		return 0;
	// A process can change its credentials while its dentry is cached, so the owner is worked out
	// again on each successful revalidation.
	proc_pid_refresh_owner(i, t);
	task_put(t);
	return 1;
}

// Nonzero tells the dentry cache to drop the dentry at its last put instead of keeping it. That
// happens once the pid has no task; a negative dentry gives 0.
int pid_delete(const dentry *d)
{
	inode *i = d_inode(d);
	if (!i)
		return 0;
	return !pid_first_task(proc_inode_of(i)->pid, PIDTYPE_PID);
}

// Builds the inode for one row. Both rows_lookup and proc_emit_cached call it, the latter through
// a function pointer, which is why the row arrives as a void pointer. A null result means d itself
// was used; otherwise it is an error or another dentry.
dentry *row_instantiate(dentry *d, task_struct *t, const void *ptr)
{
	auto *row = static_cast<const pid_dir_row *>(ptr);
	// Compared by address: a row carrying this marker still shows in a listing, because
	// proc_emit_cached emits the name even when instantiation fails.
	if (row->fops == ABSENT)
		return error_ptr<dentry>(-ENOENT);
	inode *i = proc_process_inode(d->sb, t, row->mode);
	if (!i)
		return error_ptr<dentry>(-ENOENT);
	// The usual count for a directory, its name and its own "."; the "task" directory adds its
	// threads in task_dir_getattr.
	if (mode_is_dir(row->mode))
		set_nlink(i, 2);
	if (row->iops)
		i->ops = row->iops;
	if (row->fops)
		i->fops = row->fops;
	proc_inode_of(i)->callback = row->callback;
	proc_pid_refresh_owner(i, t);
	return d_splice_alias_ops(i, d, &proc_pid_dentry_ops);
}

dentry *rows_lookup(inode *dir, dentry *d, const row_table &table)
{
	const pid_dir_row *row = nullptr;
	// The length test comes first so that memcmp never reads past a shorter row name. The names in
	// a table must be unique, as the loop runs on and the last match would win.
	for (unsigned k = 0; k < table.count; k++)
		if (table.rows[k].len == d->name.len &&
		    !KLIBC(memcmp)(table.rows[k].name, d->name.name, d->name.len))
			row = &table.rows[k];
	if (!row)
		return error_ptr<dentry>(-ENOENT);
	task_struct *t = proc_inode_task(dir);
	if (!t)
		return error_ptr<dentry>(-ENOENT);
	// The task reference is held across instantiation and dropped after it, whatever the result.
	dentry *r = row_instantiate(d, t, row);
	task_put(t);
	return r;
}

int rows_list(file *f, readdir_context *ctx, const row_table &table)
{
	task_struct *t = proc_inode_task(f->f_inode);
	if (!t)
		return -ENOENT;
	int ret = 0;
	if (!dir_emit_dots(ctx, f->f_inode->ino, d_parent_ino(f->f_path.dentry)))
		goto out;
	// Positions 0 and 1 are the dots, so a position of 5 resumes at row 3. A position past the
	// last row skips the loop and ends the listing.
	for (s64 k = ctx->pos - 2; k < s64(table.count); k++) {
		const pid_dir_row *row = &table.rows[k];
		// False means the reader's buffer is full. The position is left unchanged so that the next
		// call offers this row again.
		if (!proc_emit_cached(f, ctx, row->name, row->len, row_instantiate, t, row))
			break;
		ctx->pos++;
	}
out:
	task_put(t);
	return ret;
}

dentry *process_dir_lookup(inode *dir, dentry *d, unsigned)
{
	return rows_lookup(dir, d, process_table);
}

int process_dir_list(file *f, readdir_context *ctx)
{
	return rows_list(f, ctx, process_table);
}

dentry *thread_dir_lookup(inode *dir, dentry *d, unsigned)
{
	return rows_lookup(dir, d, thread_table);
}

int thread_dir_list(file *f, readdir_context *ctx)
{
	return rows_list(f, ctx, thread_table);
}

// Applies the mount's hiding rule before the ordinary mode check. A hidden process gives -ENOENT
// when the mount makes it invisible, so the error does not reveal that it exists; otherwise the
// answer is -EPERM.
int process_permission(mnt_idmap *idmap, inode *i, int mask)
{
	task_struct *t = proc_inode_task(i);
	if (!t)
		return -ESRCH;
	proc_mount_info *info = proc_sb_info(i->sb);
	bool seen = proc_pid_may_see(info, t, HIDEPID_NO_ACCESS);
	task_put(t);
	if (!seen)
		return info->hide_pid == HIDEPID_INVISIBLE ? -ENOENT : -EPERM;
	return generic_permission(idmap, i, mask);
}

int process_getattr(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask, unsigned)
{
	inode *i = d_inode(p->dentry);
	generic_fillattr(idmap, mask, i, stat);
	// Root is the answer that stands if the task has already gone; in that case the call still
	// succeeds.
	stat->uid = kuid_t{0};
	stat->gid = kgid_t{0};
	task_struct *t = proc_inode_task(i);
	if (t) {
		// The threshold differs from process_permission: a mount that only denies access still
		// lets the directory be examined, while an invisible process looks absent.
		if (!proc_pid_may_see(proc_sb_info(i->sb), t, HIDEPID_INVISIBLE)) {
			task_put(t);
			return -ENOENT;
		}
		// Taken from the task itself, so the result is current even if the owner stored in the
		// inode is not.
		proc_pid_owner(t, i->mode, &stat->uid, &stat->gid);
		task_put(t);
	}
	return 0;
}

constexpr inode_operations process_dir_iops = {
    .lookup = process_dir_lookup,
    .permission = process_permission,
    .setattr = proc_pid_setattr,
    .getattr = process_getattr,
};
constexpr file_ops process_dir_fops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_directory = process_dir_list,
};
// Has no permission hook of its own; the "task" directory that leads here applies
// process_permission.
constexpr inode_operations thread_dir_iops = {
    .lookup = thread_dir_lookup,
    .setattr = proc_pid_setattr,
    .getattr = process_getattr,
};
constexpr file_ops thread_dir_fops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_directory = thread_dir_list,
};

dentry *dir_instantiate(dentry *d, task_struct *t, bool process)
{
	// This exact mode matters: it makes proc_process_inode link the inode to its pid for flushing,
	// and makes proc_pid_owner skip the dumpable rule.
	inode *i = proc_process_inode(d->sb, t, MODE_DIR | 0555);
	if (!i)
		return error_ptr<dentry>(-ENOENT);
	i->ops = process ? &process_dir_iops : &thread_dir_iops;
	i->fops = process ? &process_dir_fops : &thread_dir_fops;
	i->flags |= INODE_F_IMMUTABLE;
	set_nlink(i, process ? proc_pid_dir_nlink : proc_tid_dir_nlink);
	proc_pid_refresh_owner(i, t);
	return d_splice_alias_ops(i, d, &proc_pid_dentry_ops);
}

dentry *process_instantiate(dentry *d, task_struct *t, const void *)
{
	return dir_instantiate(d, t, true);
}

dentry *thread_instantiate(dentry *d, task_struct *t, const void *)
{
	return dir_instantiate(d, t, false);
}

/* The task directory: its threads. */
dentry *task_dir_lookup(inode *dir, dentry *d, unsigned)
{
	task_struct *leader = proc_inode_task(dir);
	if (!leader)
		return error_ptr<dentry>(-ENOENT);
	unsigned nr =
	    proc_name_to_number(reinterpret_cast<const char *>(d->name.name), d->name.len);
	dentry *r = error_ptr<dentry>(-ENOENT);
	if (nr != PROC_NOT_A_NUMBER) {
		rcu_read_lock();
		task_struct *t = pid_ns_find_task(int(nr), ns_of(dir));
		// Without this test any task of the namespace would be found under any process:
		// /proc/100/task/200 must exist only if the tgid of 200 is that of 100. The reference is
		// taken before the RCU section ends, since the task could be freed after it.
		if (t && t->tgid == leader->tgid)
			task_get(t);
		else
			t = nullptr;
		rcu_read_unlock();
		if (t) {
			r = thread_instantiate(d, t, nullptr);
			task_put(t);
		}
	}
	task_put(leader);
	return r;
}

/* The (n)th thread of leader's group, referenced, or null. */
task_struct *nth_thread(task_struct *leader, s64 n)
{
	task_struct *found = nullptr;
	rcu_read_lock();
	list_head *pos;
	list_for_each(pos, &leader->signal->thread_head)
	{
		// Counts down to the wanted thread, so n of 0 gives the first on the list. A count beyond
		// the end, or a negative one, finds nothing and leaves null.
		if (n-- == 0) {
			found = static_cast<task_struct *>(record_of(pos, task_head, thread_node));
			task_get(found);
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

// The caller must hold a reference on t while its list node is read. Null means t was the last on
// the list; otherwise the caller must put the result.
task_struct *next_thread_ref(task_struct *t)
{
	task_struct *next = nullptr;
	rcu_read_lock();
	list_head *n = t->thread_node.next;
	if (n != &t->signal->thread_head) {
		next = static_cast<task_struct *>(record_of(n, task_head, thread_node));
		task_get(next);
	}
	rcu_read_unlock();
	return next;
}

int task_dir_list(file *f, readdir_context *ctx)
{
	task_struct *leader = proc_inode_task(f->f_inode);
	if (!leader)
		return -ENOENT;
	if (!dir_emit_dots(ctx, f->f_inode->ino, d_parent_ino(f->f_path.dentry)))
		goto out;
	{
		pid_namespace *ns = ns_of(f->f_inode);
		// The number of the thread that did not fit in the buffer last time, or 0. Resuming by
		// number is steadier than by position, because threads that exit between two calls shift
		// the positions of those after them.
		int cookie = int(reinterpret_cast<uintptr_t>(f->private_data));
		task_struct *t = nullptr;
		if (cookie && ctx->pos != 2) {
			rcu_read_lock();
			t = pid_ns_find_task(cookie, ns);
			if (t && t->tgid == leader->tgid)
				task_get(t);
			else
				t = nullptr;
			rcu_read_unlock();
		}
		// With no saved thread, or one that has gone or belongs to another group, fall back to
		// counting from the start of the list.
		if (!t)
			t = nth_thread(leader, ctx->pos - 2);
		f->private_data = nullptr;
		while (t) {
			// Zero means the thread no longer has a number in this namespace. It is not emitted,
			// but its position is still used up.
			int nr = __task_pid_nr_ns(t, PIDTYPE_PID, ns);
			if (nr) {
				char name[12];
				int len = snprintf(name, sizeof(name), "%u", unsigned(nr));
				if (!proc_emit_cached(f, ctx, name, unsigned(len),
						      thread_instantiate, t, nullptr)) {
					// Remember this thread and leave the position alone, so that the next call
					// begins with it.
					f->private_data = reinterpret_cast<void *>(uintptr_t(nr));
					task_put(t);
					break;
				}
			}
			ctx->pos++;
			// The next thread is referenced before this one is put, because finding it needs the
			// list node of this one.
			task_struct *next = next_thread_ref(t);
			task_put(t);
			t = next;
		}
	}
out:
	task_put(leader);
	return 0;
}

s64 task_dir_seek(file *f, s64 offset, int whence)
{
	s64 old = f->pos;
	s64 r = generic_file_llseek(f, offset, whence);
	// A saved thread number belongs to the old position; if it were kept after a move, the listing
	// would resume at the wrong thread.
	if (r >= 0 && r != old)
		f->private_data = nullptr;
	return r;
}

int task_dir_getattr(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask, unsigned flags)
{
	TRY(process_getattr(idmap, p, stat, mask, flags));
	task_struct *t = proc_inode_task(d_inode(p->dentry));
	if (t) {
		// Added to the base count of 2 set in row_instantiate, so a process with 3 threads reports
		// 5.
		stat->nlink += u32(t->signal->nr_threads);
		task_put(t);
	}
	return 0;
}

constexpr inode_operations task_dir_iops = {
    .lookup = task_dir_lookup,
    .permission = process_permission,
    .setattr = proc_pid_setattr,
    .getattr = task_dir_getattr,
};
constexpr file_ops task_dir_fops = {
    .seek = task_dir_seek,
    .read = generic_read_dir,
    .iterate_directory = task_dir_list,
};

/* The links: the task must still exist and be readable by the caller. */
int link_checked(dentry *d, inode *i, path *out)
{
	task_struct *t = proc_inode_task(i);
	if (!t)
		return -ENOENT;
	// The exec lock stays held while the link is read, so the task cannot exec into a program with
	// other credentials between the access check and the use of its result.
	int err = proc_exec_lock_checked(t, ACCESS_READ, -EACCES);
	if (!err) {
		err = proc_inode_of(i)->link(d, out);
		proc_exec_unlock(t);
	}
	task_put(t);
	return err;
}

const char *pid_get_link(dentry *d, inode *i, link_release *)
{
	// No dentry means a lockless walk, which cannot take the sleeping lock below; the error makes
	// the walk retry.
	if (!d)
		return error_ptr<const char>(-ECHILD);
	path p;
	int err = link_checked(d, i, &p);
	if (!err) {
		// Jumps straight to the object and does not follow text, so the link works even where its
		// path could not be walked by name. A null return then means the walk has already moved.
		err = lookup_jump_to_path(&p);
		path_put(&p);
	}
	return err ? error_ptr<const char>(err) : nullptr;
}

int pid_readlink(dentry *d, char *buf, int len)
{
	path p;
	TRY(link_checked(d, d_inode(d), &p));
	char *page = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	int ret = -ENOMEM;
	if (page) {
		char *text = d_path(&p, page, 4096);
		if (is_error_ptr(text)) {
			ret = int(ptr_error(text));
		} else {
			// d_path builds the text at the end of the page with its NUL in the last byte. For
			// "/usr" the text starts at offset 4091, so the length is 4095 - 4091 = 4. The copy is
			// cut to len and has no NUL, as readlink requires.
			int n = int(page + 4096 - 1 - text);
			if (n > len)
				n = len;
			ret = _copy_to_user(buf, text, unsigned(n)) ? -EFAULT : n;
		}
		kfree(page);
	}
	path_put(&p);
	return ret;
}

int fs_path_of(dentry *d, path *out, bool root)
{
	task_struct *t = proc_inode_task(d_inode(d));
	if (!t)
		return -ENOENT;
	int err = -ENOENT;
	// The null test, the copy and path_get form one section with local interrupts off, so that the
	// path is referenced before anything else on this CPU can run. The caller must put the path.
	unsigned long irq = arch_local_irq_save();
	if (t->fs) {
		*out = root ? t->fs->root : t->fs->pwd;
		path_get(out);
		err = 0;
	}
	arch_local_irq_restore(irq);
	task_put(t);
	return err;
}

int cwd_link(dentry *d, path *out)
{
	return fs_path_of(d, out, false);
}

int root_link(dentry *d, path *out)
{
	return fs_path_of(d, out, true);
}

int exe_link(dentry *d, path *out)
{
	task_struct *t = proc_inode_task(d_inode(d));
	if (!t)
		return -ENOENT;
	file *f = task_exe_file_get(t);
	task_put(t);
	if (!f)
		return -ENOENT;
	*out = f->f_path;
	// The path takes its own references before fput drops the file that was keeping it valid.
	path_get(out);
	fput(f);
	return 0;
}

/* The single-show wrapper of the per-process rows. */
int pid_row_show(seq_file *m, void *)
{
	auto *i = static_cast<inode *>(m->private_data);
	task_struct *t = proc_inode_task(i);
	if (!t)
		return -ESRCH;
	proc_inode *pi = proc_inode_of(i);
	int r = pi->show(m, ns_of(i), pi->pid, t);
	task_put(t);
	return r;
}

int pid_row_open(inode *i, file *f)
{
	return single_open(f, pid_row_show, i);
}

} // namespace

const file_ops proc_pid_show_fops = {
    .seek = seq_lseek,
    .read_iterator = seq_read_iter,
    .open = pid_row_open,
    .release = single_release,
    .splice_read = SPLICE_READ_SLOT(copy_splice_read),
};

const dentry_ops proc_pid_dentry_ops = {.revalidate = pid_revalidate, .delete_ = pid_delete};
const inode_operations proc_pid_link_iops = {
    .get_link = pid_get_link,
    .readlink = pid_readlink,
    .setattr = proc_pid_setattr,
};

extern "C" {

// Must run before the first process directory is instantiated. With the present tables the counts
// are 2 + 6 = 8 for a process and 2 + 4 = 6 for a thread.
void proc_pid_tables_init(void)
{
	proc_pid_dir_nlink = 2 + directory_rows(process_table);
	proc_tid_dir_nlink = 2 + directory_rows(thread_table);
}

unsigned proc_name_to_number(const char *name, unsigned len)
{
	if (!len)
		return PROC_NOT_A_NUMBER;
	// Gives each number a single spelling: "0" and "7" pass, "007" does not.
	if (name[0] == '0' && len > 1)
		return PROC_NOT_A_NUMBER;
	unsigned v = 0;
	for (unsigned k = 0; k < len; k++) {
		// A character below '0' wraps to a huge unsigned value, so the one test for 10 or more
		// rejects characters on both sides of the digits.
		unsigned c = unsigned(name[k]) - '0';
		// The limit is tested before multiplying, so v cannot overflow: the largest v allowed here
		// is 429496727, and with a final 9 it gives 4294967279. "4294967280" is refused.
		if (c >= 10 || v >= 429496728u)
			return PROC_NOT_A_NUMBER;
		v = v * 10 + c;
	}
	return v;
}

// The common way from an inode to its task. The result is referenced and the caller must put it;
// null means the task has gone or the inode has no pid.
task_struct *proc_inode_task(const inode *i)
{
	pid *p = proc_inode_of(i)->pid;
	return p ? pid_get_task_ref(p, PIDTYPE_PID) : nullptr;
}

void proc_pid_owner(task_struct *t, unsigned mode, kuid_t *uid, kgid_t *gid)
{
	if (t->flags & TASK_FLAG_KERNEL_THREAD) {
		*uid = kuid_t{0};
		*gid = kgid_t{0};
		return;
	}
	const cred *c = task_cred_of(t);
	*uid = c->euid;
	*gid = c->egid;
	// A process that is not plainly dumpable has its entries given to root of its user namespace,
	// so its own user cannot open them by ownership. Directories of mode 0555 are exempt:
	// /proc/<pid> keeps the effective ids while the 0500 "fd" below it goes to root.
	if (mode != (MODE_DIR | 0555) && t->exec_state && t->exec_state->dumpable != 1) {
		*uid = make_kuid(t->exec_state->user_ns, 0);
		*gid = make_kgid(t->exec_state->user_ns, 0);
	}
}

void proc_pid_refresh_owner(inode *i, task_struct *t)
{
	proc_pid_owner(t, i->mode, &i->uid, &i->gid);
	i->mode &= u16(~(MODE_SETUID | MODE_SETGID));
}

// The ptrace-only setting ignores both minimum and the exempt group. Under the others, a setting
// below minimum shows the task to everyone, then the exempt group passes, and only then does
// ptrace access decide.
bool proc_pid_may_see(const proc_mount_info *info, task_struct *t, int minimum)
{
	if (info->hide_pid == HIDEPID_NOT_PTRACE)
		return ptrace_access_allowed(t, ACCESS_READ | ACCESS_FS_IDS);
	if (info->hide_pid < minimum)
		return true;
	if (in_group_p(info->exempt_gid))
		return true;
	return ptrace_access_allowed(t, ACCESS_READ | ACCESS_FS_IDS);
}

int proc_pid_setattr(mnt_idmap *idmap, dentry *d, void *change)
{
	auto *c = static_cast<inode_attr_change *>(change);
	// Modes are fixed by the tables. An owner change may go through, but the next revalidation
	// works the owner out again and overwrites it.
	if (c->valid & ATTR_MODE)
		return -EPERM;
	TRY(setattr_prepare(idmap, d, c));
	setattr_copy(idmap, d_inode(d), c);
	return 0;
}

inode *proc_process_inode(super_block *sb, task_struct *t, unsigned mode)
{
	inode *i = proc_new_inode(sb);
	if (!i)
		return nullptr;
	i->mode = u16(mode);
	i->ino = get_next_ino();
	(void)simple_inode_init_ts(i);
	i->ops = &proc_pid_default_iops;
	proc_inode *pi = proc_inode_of(i);
	pi->pid = get_task_pid(t, PIDTYPE_PID);
	// The task may have lost its pid since the caller found it; the half-built inode is dropped
	// and the caller sees the same null as for a failed allocation.
	if (!pi->pid) {
		iput(i);
		return nullptr;
	}
	proc_pid_refresh_owner(i, t);
	// Puts the inode on its pid's list, which proc_process_flush empties. The test is on mode
	// alone, so the 0555 rows such as "task" and "fdinfo" are linked as well as the main
	// directories.
	if (mode == (MODE_DIR | 0555)) {
		spin_lock(&pi->pid->inodes_lock);
		hash_list_add_head(&pi->sibling, &pi->pid->inodes);
		spin_unlock(&pi->pid->inodes_lock);
	}
	return i;
}

// Emits one name with its real inode number and type by creating the dentry if it is not cached,
// which also spares a later lookup the work. If that fails, the name is still emitted with inode 1
// and an unknown type. False means the buffer is full.
bool proc_emit_cached(file *f, readdir_context *ctx, const char *name, unsigned len,
		      proc_instantiate_fn instantiate, task_struct *t, const void *ptr)
{
	dentry *dir = f->f_path.dentry;
	hashed_name q = hashed_name_of(name, len, full_name_hash(dir, name, len));
	dentry *child = d_lookup(dir, &q);
	if (!child) {
		child = d_alloc_parallel(dir, &q);
		if (is_error_ptr(child))
			return dir_emit(ctx, name, int(len), 1, DT_UNKNOWN);
		// Only the caller that created the dentry fills it in. It must then finish the lookup,
		// even after an error, or others waiting on the same name would never wake.
		if (d_in_lookup(child)) {
			dentry *res = instantiate(child, t, ptr);
			dentry_lookup_finish(child);
			if (res) {
				dput(child);
				if (is_error_ptr(res))
					return dir_emit(ctx, name, int(len), 1, DT_UNKNOWN);
				child = res;
			}
		}
	}
	inode *i = d_inode(child);
	// The type bits of a mode, moved down by 12, are the directory entry types: 0040000 becomes 4,
	// a directory.
	bool taken = i ? dir_emit(ctx, name, int(len), i->ino, unsigned(i->mode) >> 12)
		       : dir_emit(ctx, name, int(len), 1, DT_UNKNOWN);
	dput(child);
	return taken;
}

dentry *proc_process_lookup(inode *dir, dentry *d, unsigned)
{
	unsigned nr =
	    proc_name_to_number(reinterpret_cast<const char *>(d->name.name), d->name.len);
	if (nr == PROC_NOT_A_NUMBER)
		return error_ptr<dentry>(-ENOENT);
	proc_mount_info *info = proc_sb_info(dir->sb);
	rcu_read_lock();
	task_struct *t = pid_ns_find_task(int(nr), info->pid_ns);
	if (t)
		task_get(t);
	rcu_read_unlock();
	if (!t)
		return error_ptr<dentry>(-ENOENT);
	dentry *r = error_ptr<dentry>(-ENOENT);
	// Only the ptrace-only setting hides a process at lookup. Under the others the directory is
	// created, and process_permission and process_getattr do the refusing.
	if (info->hide_pid != HIDEPID_NOT_PTRACE || proc_pid_may_see(info, t, HIDEPID_NO_ACCESS))
		r = process_instantiate(d, t, nullptr);
	task_put(t);
	return r;
}

// Expects a position of at least 256: 256 is "self", 257 "thread-self", and pid n is at n + 258,
// so pid 1 is at 259. As positions follow pids, processes that come and go do not shift the rest.
int proc_process_list(file *f, readdir_context *ctx)
{
	proc_mount_info *info = proc_sb_info(f->f_inode->sb);
	if (ctx->pos == 256) {
		if (!dir_emit(ctx, "self", 4, proc_self_ino, MODE_LINK >> 12))
			return 0;
		ctx->pos = 257;
	}
	if (ctx->pos == 257) {
		if (!dir_emit(ctx, "thread-self", 11, proc_thread_self_ino, MODE_LINK >> 12))
			return 0;
		ctx->pos = 258;
	}
	for (;;) {
		rcu_read_lock();
		pid *p = pid_find_at_or_after(int(ctx->pos - 258), info->pid_ns);
		task_struct *t = nullptr;
		int nr = 0;
		while (p) {
			nr = pid_nr_ns(p, info->pid_ns);
			// Asks for a thread group leader, so other threads are passed over here, although
			// proc_process_lookup still finds them by number.
			t = pid_first_task(p, PIDTYPE_TGID);
			if (t && proc_pid_may_see(info, t, HIDEPID_INVISIBLE))
				break;
			t = nullptr;
			p = pid_find_at_or_after(nr + 1, info->pid_ns);
		}
		// The reference must be taken before the RCU section ends, as the emit below may sleep.
		if (t)
			task_get(t);
		rcu_read_unlock();
		if (!t) {
			ctx->pos = 32768 + 258;
			return 0;
		}
		char name[12];
		int len = snprintf(name, sizeof(name), "%u", unsigned(nr));
		// Set to this pid's own place before emitting, so that a full buffer makes the next call
		// start with it again.
		ctx->pos = nr + 258;
		bool taken =
		    proc_emit_cached(f, ctx, name, unsigned(len), process_instantiate, t, nullptr);
		task_put(t);
		if (!taken)
			return 0;
		ctx->pos = nr + 1 + 258;
	}
}

// Takes one inode at a time off the head of the list and restarts, because the lock has to be
// dropped before the dentry work, and the list may change meanwhile.
void proc_process_flush(pid *p)
{
	for (;;) {
		spin_lock(&p->inodes_lock);
		hash_list_node *n = p->inodes.first;
		if (!n) {
			spin_unlock(&p->inodes_lock);
			return;
		}
		hash_list_del_init(n);
		proc_inode *pi = record_of(n, proc_inode, sibling);
		inode *i = igrab(&pi->vfs_inode);
		spin_unlock(&p->inodes_lock);
		// A null here means the inode is already being freed. Its node is off the list by now, so
		// the loop still moves forward.
		if (!i)
			continue;
		if (dentry *d = d_find_alias(i)) {
			d_invalidate(d);
			dput(d);
		}
		iput(i);
	}
}

// On success it returns 0 with the exec lock held for reading, and the caller must call
// proc_exec_unlock. On any error the lock is not held: either the wait was killed, or access was
// refused and denied is returned.
int proc_exec_lock_checked(task_struct *t, unsigned mode, int denied) NO_THREAD_SAFETY_ANALYSIS
{
	TRY(down_read_killable(&t->signal->exec_update_lock));
	if (ptrace_access_allowed(t, mode | ACCESS_FS_IDS))
		return 0;
	up_read(&t->signal->exec_update_lock);
	return denied;
}

void proc_exec_unlock(task_struct *t) NO_THREAD_SAFETY_ANALYSIS
{
	up_read(&t->signal->exec_update_lock);
}

mm_struct *proc_mem_open(inode *i, unsigned mode)
{
	task_struct *t = proc_inode_task(i);
	if (!t)
		return error_ptr<mm_struct>(-ESRCH);
	mm_struct *mm = task_mm_get_checked(t, mode | ACCESS_FS_IDS);
	task_put(t);
	// A task without an address space is not an error here: the caller gets null for it, and an
	// error pointer for any other failure.
	if (is_error_ptr(mm))
		return ptr_error(mm) == -ESRCH ? nullptr : mm;
	// Trades the user reference for one on the structure alone, in that order so it cannot vanish
	// between. An open file then does not keep the memory of an exited process alive.
	mm_ref_get(mm);
	mm_users_put(mm);
	return mm;
}

pid *proc_dir_to_pid(file *f)
{
	inode *i = f->f_inode;
	// The operations table serves as the mark of a process directory; a thread directory or any
	// other file gives -EBADF. The pid is returned without a new reference, so the caller must
	// keep the file while using it.
	if (i->fops != &process_dir_fops)
		return error_ptr<pid>(-EBADF);
	return proc_inode_of(i)->pid;
}
}
