/*
 * File control, least form: the descriptor commands (duplication and the
 * close-on-exec flag). The status flags, owners and signal-driven I/O,
 * locks, leases, notifications, pipe sizes, seals and hints come with
 * their subsystems; until then their commands answer -EINVAL, as a
 * command this switch does not know does.
 */
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>

namespace
{

constexpr u32 FCNTL_DUPFD = 0;
constexpr u32 FCNTL_GETFD = 1;
constexpr u32 FCNTL_SETFD = 2;
constexpr u32 FCNTL_GETFL = 3;
constexpr u32 FCNTL_DUPFD_QUERY = 1027;
constexpr u32 FCNTL_CREATED_QUERY = 1028;
constexpr u32 FCNTL_DUPFD_CLOEXEC = 1030;
constexpr u32 FD_FLAG_CLOEXEC = 1;

long fcntl_command(u32 fd, u32 cmd, unsigned long arg)
{
	switch (cmd) {
	case FCNTL_DUPFD:
		return fd_dup_from(fd, u32(arg), 0);
	case FCNTL_DUPFD_CLOEXEC:
		return fd_dup_from(fd, u32(arg), OPEN_CLOEXEC);
	case FCNTL_GETFD:
		return fd_get_cloexec(fd) ? FD_FLAG_CLOEXEC : 0;
	case FCNTL_SETFD:
		fd_set_cloexec(fd, arg & FD_FLAG_CLOEXEC);
		return 0;
	default:
		return -EINVAL;
	}
}

} // namespace

extern "C" {

/* Calls 55 and 204: the descriptor must exist, O_PATH files included. */
long fcntl_call(u32 fd, u32 cmd, unsigned long arg)
{
	file *f = fget_raw(fd);
	if (!f)
		return -EBADF;
	/* A path-only file knows only the descriptor commands (and those not built yet). */
	bool path_command = cmd == FCNTL_DUPFD || cmd == FCNTL_GETFD || cmd == FCNTL_SETFD ||
			    cmd == FCNTL_GETFL || cmd == FCNTL_DUPFD_QUERY ||
			    cmd == FCNTL_CREATED_QUERY || cmd == FCNTL_DUPFD_CLOEXEC;
	long ret = (f->mode & FM_PATH_ONLY) && !path_command ? -EBADF : fcntl_command(fd, cmd, arg);
	fput(f);
	return ret;
}

long fcntl64_call(u32 fd, u32 cmd, unsigned long arg)
{
	return fcntl_call(fd, cmd, arg);
}
}
