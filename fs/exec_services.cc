/*
 * What program execution needs of the neighbouring file code. The
 * descriptor-table steps are the real ones; the rest are weak least bodies
 * that the open path, the kernel reads and file mappings replace by
 * defining the real ones. Each is true on a kernel without that code: no
 * path opens, so nothing else is reached with a file, except by tests that
 * bring their own.
 */
#include "exec_services.h"

#include <asm/current.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/mnt_idmapping.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/user_copy.h>

extern "C" {

__attribute__((weak)) file *exec_open_by_walk(int, pathname *, bool)
{
	return error_ptr<file>(-ENOENT);
}

__attribute__((weak)) bool exec_file_noexec(file *)
{
	return false;
}

__attribute__((weak)) bool exec_file_nosuid(file *)
{
	return false;
}

__attribute__((weak)) long exec_kernel_read(file *, void *, unsigned long, s64)
{
	return -EINVAL;
}

__attribute__((weak)) bool exec_file_mappable(file *f)
{
	return f->ops && (f->ops->map || f->ops->prepare_map);
}

__attribute__((weak)) bool exec_file_readable(file *f)
{
	return inode_permission(&nop_mnt_idmap, f->f_inode, PERM_READ) == 0;
}

__attribute__((weak)) const char *exec_file_name(file *)
{
	return "";
}

bool exec_fd_is_close_on_exec(int dirfd)
{
	return dirfd >= 0 && get_current()->files && fd_get_cloexec(u32(dirfd));
}

int exec_files_unshare_and_close(void)
{
	task_struct *me = get_current();
	fd_table *t = me->files;
	if (!t)
		return 0;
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

/*
 * While the address space cannot map files (-ENODEV), a private mapping of
 * a file range is an anonymous one filled from the file: what the program
 * sees is the same until it would share pages with the page cache.
 */
__attribute__((weak)) long exec_map_file(file *f, unsigned long addr, unsigned long len,
					 unsigned long prot, unsigned long flags,
					 unsigned long off) NO_THREAD_SAFETY_ANALYSIS
{
	long mapped = vm_mmap_by_offset(f, addr, len, prot, flags, off);
	if (mapped != -ENODEV)
		return mapped;
	mm_struct *mm = get_current()->mm;
	if (!mm)
		return -ENOMEM;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	unsigned long populate;
	long got =
	    mmap_create_mapping(mm, nullptr, addr, len, prot | PROT_WRITE,
				(flags & ~MAP_TYPE) | MAP_PRIVATE | MAP_ANONYMOUS, 0, 0, &populate);
	up_write(&mm->map_lock);
	if (got < 0)
		return got;
	void *buf = kmalloc(PAGE_SIZE, GFP_KERNEL);
	long err = buf ? 0 : -ENOMEM;
	for (unsigned long done = 0; !err && done < len;) {
		unsigned long n = len - done < PAGE_SIZE ? len - done : PAGE_SIZE;
		long r = exec_kernel_read(f, buf, n, s64(off + done));
		if (r <= 0) {
			err = r;
			break;
		}
		if (_copy_to_user(reinterpret_cast<void *>(got + done), buf, unsigned(r)))
			err = -EFAULT;
		done += unsigned(r);
		if (unsigned(r) < n)
			break;
	}
	kfree(buf);
	if (!err && !(prot & PROT_WRITE))
		err = mm_protect_range(mm, unsigned(got), len, prot);
	if (err) {
		(void)vm_unmap_user_range(unsigned(got), len);
		return err;
	}
	return got;
}

__attribute__((weak)) int exec_map_anon(unsigned long addr, unsigned long len,
					unsigned long prot) NO_THREAD_SAFETY_ANALYSIS
{
	mm_struct *mm = get_current()->mm;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	unsigned long populate;
	long got = mmap_create_mapping(mm, nullptr, addr, len, prot,
				       MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, 0, 0, &populate);
	up_write(&mm->map_lock);
	return got < 0 ? int(got) : 0;
}
}
