/*
 * Two link directories of a process: map_files (one link per memory area
 * backed by a file, named by its range) and ns (one link per namespace
 * kind, whose text names the namespace).
 */
#include <norva/capability.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/libfs.h>
#include <norva/mm_area.h>
#include <norva/mount.h>
#include <norva/readdir.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/user_copy.h>

#include <norva/namei.h>
#include <norva/nsfs.h>
#include "internal.h"

namespace
{

// A name of the form start-end becomes a link by parsing the range, finding the area that matches
// it exactly and reading the mode or path of its file. Lookup and listing share one instantiate
// function per directory, so a link is set up the same way by either route. The inode keeps just a
// callback or the namespace operations; the area is searched again at each use, because mappings
// change between calls. References to tasks, address spaces and files are taken and dropped within
// a call.
struct area_range {
	unsigned long start, end;
	u32 fmode;
};

/* The file of the area [start, end) of the inode's task, referenced; null or an error. */
file *area_file(inode *i, unsigned long start, unsigned long end) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *t = proc_inode_task(i);
	if (!t)
		return error_ptr<file>(-ENOENT);
	mm_struct *mm = task_mm_get_checked(t, ACCESS_READ | ACCESS_FS_IDS);
	// The task served only to reach mm, whose own reference carries the rest of the function.
	task_put(t);
	if (is_error_ptr(mm))
		return error_ptr<file>(ptr_error(mm));
	file *f = nullptr;
	if (down_read_killable(&mm->map_lock)) {
		mm_users_put(mm);
		return error_ptr<file>(-EINTR);
	}
	vm_area_struct *a = mm_find_vma_at_or_after(mm, start);
	// The search may return a later or larger area, so both ends must agree. With an area
	// 0x1000-0x3000, asking for 0x1000-0x2000 gives null, and so does an area without a file.
	if (a && a->start == start && a->end == end && a->file)
		f = get_file(a->file);
	// The file reference is taken before this unlock; afterwards the area may be unmapped and drop
	// its own.
	up_read(&mm->map_lock);
	mm_users_put(mm);
	return f;
}

int map_file_link(dentry *d, path *out)
{
	unsigned long start, end;
	TRY(proc_map_files_name_parse(reinterpret_cast<const char *>(d->name.name), d->name.len,
				      &start, &end));
	file *f = area_file(d_inode(d), start, end);
	if (is_error_ptr(f))
		return int(ptr_error(f));
	if (!f)
		return -ENOENT;
	*out = f->f_path;
	// The path needs its own reference before fput, since until here only the file kept it alive.
	path_get(out);
	fput(f);
	return 0;
}

// Either capability is enough, and the check comes before the shared link code runs. Reading the
// directory does not pass through here, so listing names does not need these capabilities.
const char *map_file_get_link(dentry *d, inode *i, link_release *release)
{
	if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
		return error_ptr<const char>(-EPERM);
	return proc_pid_link_iops.get_link(d, i, release);
}

// Returns 1 to keep a cached link and 0 to drop it. An area that was unmapped or resized no longer
// matches the name, and a failed access check or an interrupted lock also counts as stale.
int map_file_revalidate(inode *, const hashed_name *, dentry *d, unsigned flags)
{
	// area_file can sleep on the map lock, which an RCU walk must not do; -ECHILD makes the walk
	// retry with references.
	if (flags & WALK_RCU)
		return -ECHILD;
	unsigned long start, end;
	if (proc_map_files_name_parse(reinterpret_cast<const char *>(d->name.name), d->name.len,
				      &start, &end))
		return 0;
	file *f = area_file(d_inode(d), start, end);
	if (is_error_ptr(f) || !f)
		return 0;
	fput(f);
	return 1;
}

constexpr inode_operations map_file_link_iops = {
    .get_link = map_file_get_link,
    .readlink = nullptr,
    .setattr = proc_pid_setattr,
};
const dentry_ops map_file_dentry_ops = {.revalidate = map_file_revalidate,
					.delete_ = proc_pid_dentry_ops.delete_};

// Callback for both lookup and listing, so ptr must point to an area_range. Only its fmode is used
// here: a file opened for reading alone gives a link with mode 0400, one opened for both gives
// 0600.
dentry *map_file_instantiate(dentry *d, task_struct *t, const void *ptr)
{
	auto *r = static_cast<const area_range *>(ptr);
	unsigned mode =
	    MODE_LINK | ((r->fmode & FM_READ) ? 0400 : 0) | ((r->fmode & FM_WRITE) ? 0200 : 0);
	inode *i = proc_process_inode(d->sb, t, mode);
	if (!i)
		return error_ptr<dentry>(-ENOENT);
	i->size = 64;
	i->ops = &map_file_link_iops;
	proc_inode_of(i)->link = map_file_link;
	d->d_flags |= DF_CANNOT_MOUNT;
	return d_splice_alias_ops(i, d, &map_file_dentry_ops);
}

dentry *map_files_lookup(inode *dir, dentry *d, unsigned)
{
	area_range r;
	if (proc_map_files_name_parse(reinterpret_cast<const char *>(d->name.name), d->name.len,
				      &r.start, &r.end))
		return error_ptr<dentry>(-ENOENT);
	file *f = area_file(dir, r.start, r.end);
	if (is_error_ptr(f))
		return error_ptr<dentry>(ptr_error(f));
	if (!f)
		return error_ptr<dentry>(-ENOENT);
	// The mode is copied while the reference is held, because instantiation works from r alone.
	r.fmode = f->mode;
	fput(f);
	task_struct *t = proc_inode_task(dir);
	if (!t)
		return error_ptr<dentry>(-ENOENT);
	dentry *res = map_file_instantiate(d, t, &r);
	task_put(t);
	return res;
}

// Works in two passes: the ranges are copied under the map lock, then names are emitted from the
// copies with the lock released. An area may therefore vanish before its name is emitted.
int map_files_list(file *f, readdir_context *ctx) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *t = proc_inode_task(f->f_inode);
	if (!t)
		return -ENOENT;
	int ret = 0;
	area_range *ranges = nullptr;
	unsigned n = 0, cap = 0;
	if (!dir_emit_dots(ctx, f->f_inode->ino, d_parent_ino(f->f_path.dentry)))
		goto out;
	{
		mm_struct *mm = task_mm_get_checked(t, ACCESS_READ | ACCESS_FS_IDS);
		if (is_error_ptr(mm))
			goto out;
		if (down_read_killable(&mm->map_lock)) {
			mm_users_put(mm);
			ret = -EINTR;
			goto out;
		}
		area_iterator it;
		area_iter_init(&it, mm, 0);
		// Positions 0 and 1 belong to the dot entries, so the first file-backed area is number 2.
		// With ctx->pos at 3, that one is skipped and copying starts at the second.
		s64 index = 2;
		while (vm_area_struct *a = area_iter_next(&it)) {
			if (!a->file)
				continue;
			if (index++ < ctx->pos)
				continue;
			if (n == cap) {
				// Room grows 16, 32, 64 and so on. If an allocation fails, the old array stays in
				// ranges for the kfree at the end, and the nonzero ret keeps the second pass from
				// emitting a partial list.
				unsigned ncap = cap ? cap * 2 : 16;
				auto *grown = static_cast<area_range *>(
				    kmalloc(ncap * sizeof(area_range), GFP_KERNEL));
				if (!grown) {
					ret = -ENOMEM;
					break;
				}
				if (n)
					KLIBC(memcpy)(grown, ranges, n * sizeof(area_range));
				kfree(ranges);
				ranges = grown;
				cap = ncap;
			}
			ranges[n++] = {a->start, a->end, a->file->mode};
		}
		up_read(&mm->map_lock);
		mm_users_put(mm);
		for (unsigned k = 0; !ret && k < n; k++) {
			// Two eight-digit addresses, the dash and the terminator take 18 bytes.
			char name[24];
			int len =
			    snprintf(name, sizeof(name), "%lx-%lx", ranges[k].start, ranges[k].end);
			if (!proc_emit_cached(f, ctx, name, unsigned(len), map_file_instantiate, t,
					      &ranges[k]))
				break;
			// Advances only after a successful emit, so a full buffer resumes at the refused
			// entry.
			ctx->pos++;
		}
	}
out:
	kfree(ranges);
	task_put(t);
	return ret;
}

/* The ns directory: one link per kind, named by the kind's operations. */
int ns_readlink(dentry *d, char *buf, int len)
{
	inode *i = d_inode(d);
	task_struct *t = proc_inode_task(i);
	if (!t)
		return -EACCES;
	char text[50];
	// One variable carries the lock result and then the text length, so a refused lock and a
	// failed name both end at the n < 0 test.
	int n = proc_exec_lock_checked(t, ACCESS_READ, -EACCES);
	if (!n) {
		n = nsfs_name_of_task_ns(text, sizeof(text), t, proc_inode_of(i)->ns_ops);
		proc_exec_unlock(t);
	}
	task_put(t);
	if (n < 0)
		return n;
	// A short buffer gets a cut text without a terminator: 10 bytes of room for a 16-byte text
	// copies and returns 10.
	if (n > len)
		n = len;
	return _copy_to_user(buf, text, unsigned(n)) ? -EFAULT : n;
}

/* Following leads to the namespace's file. */
const char *ns_get_link(dentry *d, inode *i, link_release *)
{
	// A null dentry means an RCU walk, which cannot take the sleeping steps below.
	if (!d)
		return error_ptr<const char>(-ECHILD);
	task_struct *t = proc_inode_task(i);
	if (!t)
		return error_ptr<const char>(-EACCES);
	path p;
	int err = proc_exec_lock_checked(t, ACCESS_READ, -EACCES);
	if (!err) {
		err = nsfs_path_of_task_ns(&p, t, proc_inode_of(i)->ns_ops);
		proc_exec_unlock(t);
	}
	task_put(t);
	if (!err) {
		err = lookup_jump_to_path(&p);
		path_put(&p);
	}
	// Null tells the walker that there is no link text to follow, because the jump has already
	// moved it.
	return err ? error_ptr<const char>(err) : nullptr;
}

constexpr inode_operations ns_link_iops = {
    .get_link = ns_get_link,
    .readlink = ns_readlink,
    .setattr = proc_pid_setattr,
};

dentry *ns_instantiate(dentry *d, task_struct *t, const void *ptr)
{
	inode *i = proc_process_inode(d->sb, t, MODE_LINK | 0777);
	if (!i)
		return error_ptr<dentry>(-ENOENT);
	i->ops = &ns_link_iops;
	// ns_readlink and ns_get_link read this to know which namespace of the task is meant.
	proc_inode_of(i)->ns_ops = static_cast<const namespace_operations *>(ptr);
	return d_splice_alias_ops(i, d, &proc_pid_dentry_ops);
}

dentry *ns_lookup(inode *dir, dentry *d, unsigned)
{
	for (const namespace_operations *ops : ns_dir_kind_ops) {
		// Comparing lengths first rejects a name that is only a prefix of a kind, and bounds the
		// memcmp.
		if (KLIBC(strlen)(ops->kind_name) != d->name.len ||
		    KLIBC(memcmp)(ops->kind_name, d->name.name, d->name.len))
			continue;
		task_struct *t = proc_inode_task(dir);
		if (!t)
			return error_ptr<dentry>(-ENOENT);
		dentry *r = ns_instantiate(d, t, ops);
		task_put(t);
		return r;
	}
	return error_ptr<dentry>(-ENOENT);
}

int ns_list(file *f, readdir_context *ctx)
{
	task_struct *t = proc_inode_task(f->f_inode);
	if (!t)
		return -ENOENT;
	if (!dir_emit_dots(ctx, f->f_inode->ino, d_parent_ino(f->f_path.dentry))) {
		task_put(t);
		return 0;
	}
	// The dot entries have moved pos to at least 2, so k starts at 0 or at the kind refused last
	// time.
	for (s64 k = ctx->pos - 2; k < s64(NS_DIR_KINDS); k++) {
		const char *name = ns_dir_kind_ops[k]->kind_name;
		if (!proc_emit_cached(f, ctx, name, unsigned(KLIBC(strlen)(name)), ns_instantiate,
				      t, ns_dir_kind_ops[k]))
			break;
		ctx->pos++;
	}
	task_put(t);
	return 0;
}

// Returns 16 for a non-digit. Capitals count as non-digits, so an address has one spelling, the
// one that %lx prints.
unsigned long hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return unsigned(c - '0');
	if (c >= 'a' && c <= 'f')
		return unsigned(c - 'a' + 10);
	return 16;
}

/* One strict hexadecimal number: its length, 0 when there is none. */
unsigned hex_number(const char *s, unsigned len, unsigned long *out)
{
	unsigned k = 0;
	unsigned long v = 0;
	while (k < len && hex_value(s[k]) < 16) {
		// Eight digits already fill 32 bits; a ninth after 10000000 is refused rather than shifted
		// out.
		if (v >> 28)
			return 0;
		v = v * 16 + hex_value(s[k]);
		k++;
	}
	// A lone 0 is valid, but 010 is not. On failure out is left untouched.
	if (!k || (s[0] == '0' && k > 1))
		return 0;
	*out = v;
	return k;
}

} // namespace

const inode_operations proc_map_files_iops = {
    .lookup = map_files_lookup,
    .permission = proc_fd_permission,
    .setattr = proc_pid_setattr,
};
const file_ops proc_map_files_fops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_directory = map_files_list,
};
const inode_operations proc_ns_dir_iops = {.lookup = ns_lookup, .setattr = proc_pid_setattr};
const file_ops proc_ns_dir_fops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_directory = ns_list,
};

extern "C" {

// Accepts just the spelling that map_files_list emits. The order of the two ends is not checked,
// as area_file requires an exact match anyway. A failure at the second number leaves start already
// written.
int proc_map_files_name_parse(const char *name, unsigned len, unsigned long *start,
			      unsigned long *end)
{
	unsigned a = hex_number(name, len, start);
	if (!a || a >= len || name[a] != '-')
		return -ENOENT;
	unsigned b = hex_number(name + a + 1, len - a - 1, end);
	// The second number must reach the end of the name: 10-20x gives a = 2 and b = 2, and 2 + 1 +
	// 2 is 5, not 6.
	if (!b || a + 1 + b != len)
		return -ENOENT;
	return 0;
}
}
