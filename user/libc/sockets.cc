/*
 * The socket calls (sockets.h), each a direct system call whose error
 * becomes errno and -1.
 */
#include <errno.h>
#include <sockets.h>

#include "libc_internal.h"

namespace
{

// The functions here hand their arguments, pointers cast to long, to sys, which makes the call
// through call_kernel and lets result_of turn an error number into errno and -1. send and recv are
// sendto and recvfrom without an address. No state is kept between calls.
enum : long {
	CALL_SOCKET = 326,
	CALL_BIND = 327,
	CALL_CONNECT = 328,
	CALL_LISTEN = 329,
	CALL_GETSOCKNAME = 331,
	CALL_GETPEERNAME = 332,
	CALL_SOCKETPAIR = 333,
	CALL_SENDTO = 335,
	CALL_RECVFROM = 337,
	CALL_SHUTDOWN = 338,
	CALL_SETSOCKOPT = 339,
	CALL_GETSOCKOPT = 340,
	CALL_SENDMSG = 341,
	CALL_RECVMSG = 342,
	CALL_ACCEPT4 = 344,
};

// Arguments a call does not use go down as 0, so a wrapper passes just its own, in the kernel's
// order.
long sys(long n, long a1, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0)
{
	return result_of(call_kernel(n, a1, a2, a3, a4, a5, a6));
}

} // namespace

int socket(int family, int type, int protocol)
{
	return int(sys(CALL_SOCKET, family, type, protocol));
}

int socketpair(int family, int type, int protocol, int fds[2])
{
	return int(sys(CALL_SOCKETPAIR, family, type, protocol, long(fds)));
}

int bind(int fd, const void *addr, int len)
{
	return int(sys(CALL_BIND, fd, long(addr), len));
}

int connect(int fd, const void *addr, int len)
{
	return int(sys(CALL_CONNECT, fd, long(addr), len));
}

int listen(int fd, int backlog)
{
	return int(sys(CALL_LISTEN, fd, backlog));
}

// len goes in as the room at addr and comes back as the address's length, so it has to be set
// again before another call.
int accept4(int fd, void *addr, int *len, int flags)
{
	return int(sys(CALL_ACCEPT4, fd, long(addr), long(len), flags));
}

int getsockname(int fd, void *addr, int *len)
{
	return int(sys(CALL_GETSOCKNAME, fd, long(addr), long(len)));
}

int getpeername(int fd, void *addr, int *len)
{
	return int(sys(CALL_GETPEERNAME, fd, long(addr), long(len)));
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const void *addr, int addr_len)
{
	// Takes all six arguments; the byte count is returned without a cast to int.
	return sys(CALL_SENDTO, fd, long(buf), long(len), flags, long(addr), addr_len);
}

ssize_t send(int fd, const void *buf, size_t len, int flags)
{
	return sendto(fd, buf, len, flags, nullptr, 0);
}

ssize_t recvfrom(int fd, void *buf, size_t len, int flags, void *addr, int *addr_len)
{
	return sys(CALL_RECVFROM, fd, long(buf), long(len), flags, long(addr), long(addr_len));
}

ssize_t recv(int fd, void *buf, size_t len, int flags)
{
	// With both pointers null the sender's address is not reported.
	return recvfrom(fd, buf, len, flags, nullptr, nullptr);
}

ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
	return sys(CALL_SENDMSG, fd, long(msg), flags);
}

ssize_t recvmsg(int fd, struct msghdr *msg, int flags)
{
	return sys(CALL_RECVMSG, fd, long(msg), flags);
}

int shutdown(int fd, int how)
{
	return int(sys(CALL_SHUTDOWN, fd, how));
}

int setsockopt(int fd, int level, int name, const void *value, unsigned len)
{
	return int(sys(CALL_SETSOCKOPT, fd, level, name, long(value), long(len)));
}

// Unlike setsockopt, this takes len by pointer, since the kernel writes the value's real length
// back there.
int getsockopt(int fd, int level, int name, void *value, unsigned *len)
{
	return int(sys(CALL_GETSOCKOPT, fd, level, name, long(value), long(len)));
}
