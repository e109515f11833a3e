/*
 * ioctl dispatch: the generic commands that every file understands, then
 * the file's own ioctl operation. Commands of file systems that have no
 * such operation yet (freezing, extent maps, cloning, attribute flags)
 * answer as for a file system without it.
 */
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/ioctl.h>
#include <norva/user_copy.h>

namespace
{

int get_int(unsigned long arg, int *v)
{
	return _copy_from_user(v, reinterpret_cast<const void *>(arg), sizeof(*v)) ? -EFAULT : 0;
}

template <typename T>
int put_value(unsigned long arg, T v)
{
	return _copy_to_user(reinterpret_cast<void *>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

long file_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	const file_ops *ops = f->ops;
	if (!ops || !ops->ioctl)
		return -ENOTTY;
	long ret = reinterpret_cast<file_ioctl_fn>(ops->ioctl)(f, cmd, arg);
	return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
}

long set_async(file *f, int fd, unsigned long arg)
{
	int on;
	TRY(get_int(arg, &on));
	bool was = f->flags & OPEN_ASYNC;
	if (bool(on) == was)
		return 0;
	const file_ops *ops = f->ops;
	if (!ops || !ops->async_notify)
		return -ENOTTY;
	int ret = ops->async_notify(fd, f, on);
	if (ret < 0)
		return ret;
	if (on)
		__atomic_fetch_or(&f->flags, OPEN_ASYNC, __ATOMIC_RELAXED);
	else
		__atomic_fetch_and(&f->flags, ~OPEN_ASYNC, __ATOMIC_RELAXED);
	return 0;
}

} // namespace

extern "C" long ioctl_dispatch(file *f, int fd, bool *close_on_exec, unsigned cmd,
			       unsigned long arg)
{
	inode *i = f->f_inode;
	switch (cmd) {
	case FIOCLEX:
		*close_on_exec = true;
		return 0;
	case FIONCLEX:
		*close_on_exec = false;
		return 0;
	case FIONBIO: {
		int on;
		TRY(get_int(arg, &on));
		if (on)
			__atomic_fetch_or(&f->flags, FILE_O_NONBLOCK, __ATOMIC_RELAXED);
		else
			__atomic_fetch_and(&f->flags, ~FILE_O_NONBLOCK, __ATOMIC_RELAXED);
		return 0;
	}
	case FIOASYNC:
		return set_async(f, fd, arg);
	case FIOQSIZE:
		if (!i || !(mode_is_dir(i->mode) || mode_is_reg(i->mode) || mode_is_lnk(i->mode)))
			return -ENOTTY;
		return put_value<s64>(arg, s64(i->blocks) * 512 + i->bytes);
	case FIGETBSZ: {
		if (!i || !i->sb || !i->sb->blocksize_bits)
			return -EINVAL;
		return put_value<int>(arg, 1 << i->sb->blocksize_bits);
	}
	case FIONREAD:
		if (i && mode_is_reg(i->mode))
			return put_value<int>(arg, int(i->size - f->pos));
		break;
	}
	return file_ioctl(f, cmd, arg);
}

extern "C" long ioctl_call(unsigned fd, unsigned cmd, unsigned long arg)
{
	file *f = fget(fd); /* path-only files are not accepted */
	if (!f)
		return -EBADF;
	bool cloexec = fd_get_cloexec(fd);
	bool was = cloexec;
	long ret = ioctl_dispatch(f, int(fd), &cloexec, cmd, arg);
	if (cloexec != was)
		fd_set_cloexec(fd, cloexec);
	fput(f);
	return ret;
}
