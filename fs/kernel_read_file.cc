/*
 * Whole-file reading into kernel buffers. The write hold of program
 * execution keeps writers out for the whole read; the size is read once
 * and a whole-file read must end exactly at it.
 */
#include <norva/binfmts.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/kernel_read_file.h>
#include <norva/open.h>
#include <norva/preempt.h>
#include <norva/sched.h>
#include <norva/task_fs.h>
#include <norva/vmalloc.h>

namespace
{

constexpr s64 LARGEST_FILE = 0x7fffffff;

} // namespace

extern "C" {

// With a null *buf the buffer is allocated here and belongs to the caller on success, who frees it
// with vfree. A nonzero offset needs both a caller's buffer and file_size.
ssize_t kernel_read_file(file *f, s64 offset, void **buf, size_t buf_size, size_t *file_size,
			 kernel_read_file_id)
{
	if (offset && (!*buf || !file_size))
		return -EINVAL;
	if (!f->f_inode || !mode_is_reg(f->f_inode->mode))
		return -EINVAL;
	// A failure returns straight away, before there is a hold to give back; from here on every
	// exit goes through out.
	TRY(exec_deny_write(f));
	void *allocated = nullptr;
	ssize_t ret;
	preempt_disable();
	s64 size = f->f_inode->size;
	preempt_enable();
	bool whole = false;
	s64 pos = offset;
	size_t copied = 0;
	if (size <= 0) {
		ret = -EINVAL;
		goto out;
	}
	// Without file_size the caller cannot learn that a read was partial, so a 101-byte file with a
	// 100-byte buffer fails; with file_size it yields the first 100 bytes.
	if (size > LARGEST_FILE || (!file_size && !offset && size > s64(buf_size))) {
		ret = -EFBIG;
		goto out;
	}
	whole = !offset && size <= s64(buf_size);
	if (file_size)
		*file_size = size_t(size);
	if (!*buf) {
		allocated = vmalloc(static_cast<unsigned long>(size));
		if (!allocated) {
			ret = -ENOMEM;
			goto out;
		}
		*buf = allocated;
		buf_size = size_t(size);
	}
	while (copied < buf_size) {
		s64 left = size - pos;
		size_t want = buf_size - copied;
		// An offset past the end makes left negative, which must become 0 rather than a huge
		// size_t.
		if (left < s64(want))
			want = left > 0 ? size_t(left) : 0;
		ssize_t n = kernel_read_checked(f, static_cast<char *>(*buf) + copied, want, &pos);
		if (n < 0) {
			ret = n;
			goto out;
		}
		if (!n)
			break;
		copied += size_t(n);
	}
	ret = whole && pos != size ? -EIO : ssize_t(copied);
out:
	if (ret < 0 && allocated) {
		vfree(allocated);
		*buf = nullptr;
	}
	// Gives back the hold from exec_deny_write, so that writers can open the file again.
	atomic_inc(&f->f_inode->writers);
	return ret;
}

ssize_t kernel_read_file_from_path(const char *path, s64 offset, void **buf, size_t buf_size,
				   size_t *file_size, kernel_read_file_id id)
{
	if (!path || !*path)
		return -EINVAL;
	file *f = file_open_kernel_path(path, OPEN_RDONLY, 0);
	if (is_error_ptr(f))
		return ptr_error(f);
	ssize_t ret = kernel_read_file(f, offset, buf, buf_size, file_size, id);
	fput(f);
	return ret;
}

ssize_t kernel_read_file_from_path_initns(const char *path, s64 offset, void **buf, size_t buf_size,
					  size_t *file_size, kernel_read_file_id id)
{
	if (!path || !*path)
		return -EINVAL;
	task_struct *me = get_current();
	task_fs_state *own = me->fs, *own_lookup = me->fs_lookup;
	// The path is resolved from the initial task's root and working directory. Both pointers are
	// restored before the result is looked at, so a failed open leaves the task unchanged too.
	me->fs = me->fs_lookup = &init_task_fs_state;
	file *f = file_open_kernel_path(path, OPEN_RDONLY, 0);
	me->fs = own;
	me->fs_lookup = own_lookup;
	if (is_error_ptr(f))
		return ptr_error(f);
	ssize_t ret = kernel_read_file(f, offset, buf, buf_size, file_size, id);
	fput(f);
	return ret;
}

} // extern "C"
