/*
 * What program execution needs of the neighbouring file code: opening by
 * path for execution, the mount's execution rules, kernel reads and
 * private file mappings through the page cache, and the descriptor-table
 * steps. The file-facing bodies are weak so that host tests of the loaders
 * can put files of their own in their place.
 */
#include "exec_services.h"

#include <asm/current.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/mm_area.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/open.h>
#include <norva/rwsem.h>
#include <norva/sched.h>

/* Large-file access with execute intent: what an exec open asks for. */
#define EXEC_OPEN_FLAGS 0x10020u

extern "C" {

__attribute__((weak)) file *exec_open_by_walk(int dirfd, pathname *name, bool follow)
{
	open_intent in = {};
	in.open_flags = EXEC_OPEN_FLAGS;
	in.acc_mode = PERM_EXEC;
	in.intent = WALK_OPEN;
	in.lookup_flags = follow ? WALK_FOLLOW : 0;
	return file_open_by_walk(dirfd, name, &in);
}

__attribute__((weak)) bool exec_file_noexec(file *f)
{
	const vfsmount *m = f->f_path.mnt;
	const super_block *sb = f->f_inode->sb;
	return (m && (m->flags & MNT_F_NOEXEC)) ||
	       (sb && ((sb->iflags & SB_IF_NOEXEC) || (sb->flags & SB_F_NOEXEC)));
}

__attribute__((weak)) bool exec_file_nosuid(file *f)
{
	const vfsmount *m = f->f_path.mnt;
	const super_block *sb = f->f_inode->sb;
	return (m && (m->flags & MNT_F_NOSUID)) || (sb && (sb->flags & SB_F_NOSUID));
}

__attribute__((weak)) long exec_kernel_read(file *f, void *buf, unsigned long count, s64 pos)
{
	return kernel_read_unchecked(f, buf, count, &pos);
}

__attribute__((weak)) bool exec_file_mappable(file *f)
{
	return f->ops && (f->ops->map || f->ops->prepare_map);
}

__attribute__((weak)) bool exec_file_readable(file *f)
{
	return inode_permission(&nop_mnt_idmap, f->f_inode, PERM_READ) == 0;
}

__attribute__((weak)) const char *exec_file_name(file *f)
{
	return f->f_path.dentry ? f->f_path.dentry->name.name : "";
}

bool exec_fd_is_close_on_exec(int dirfd)
{
	return dirfd >= 0 && get_current()->files && fd_get_cloexec(u32(dirfd));
}

int exec_files_unshare_and_close(void)
{
	task_struct *me = get_current();
	fd_table *t = me->files;
	if (!t) {
		/* A kernel thread becoming a program (thread 1): its own empty table. */
		fd_table *fresh = fd_table_new();
		if (!fresh)
			return -ENOMEM;
		me->files = fresh;
		return 0;
	}
	if (atomic_read(&t->users) > 1) {
		fd_table *own = fd_table_dup(t, nullptr);
		if (is_error_ptr(own))
			return int(ptr_error(own));
		me->files = own;
		fd_table_put(t);
		t = own;
	}
	fd_table_close_on_exec(t);
	return 0;
}

int exec_fd_install(file *f)
{
	int fd = get_unused_fd_flags(0);
	if (fd >= 0)
		fd_install(u32(fd), f);
	return fd;
}

long exec_map_current(file *f, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long pgoff) NO_THREAD_SAFETY_ANALYSIS
{
	mm_struct *mm = get_current()->mm;
	if (!mm)
		return -ENOMEM;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	unsigned long populate;
	unsigned long got = mmap_create_mapping(mm, f, addr, len, prot, flags, 0, pgoff, &populate);
	up_write(&mm->map_lock);
	return long(got);
}

__attribute__((weak)) long exec_map_file(file *f, unsigned long addr, unsigned long len,
					 unsigned long prot, unsigned long flags, unsigned long off)
{
	if (off & ~PAGE_MASK)
		return -EINVAL;
	return exec_map_current(f, addr, len, prot, (flags & ~MAP_TYPE) | MAP_PRIVATE,
				off >> PAGE_SHIFT);
}

__attribute__((weak)) int exec_map_anon(unsigned long addr, unsigned long len, unsigned long prot)
{
	long got =
	    exec_map_current(nullptr, addr, len, prot, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, 0);
	return got < 0 ? int(got) : 0;
}
}
