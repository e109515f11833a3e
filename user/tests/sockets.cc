/*
 * The socket layer from user space, over the test image's probe family
 * (44, bare datagram sockets): families that are not there, the generic
 * socket options with their limits, binding to a device, and the calls a
 * family without addresses refuses.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_SOCKET = 326, NR_BIND = 327, NR_LISTEN = 329, NR_SOCKETPAIR = 333,
	       NR_SETSOCKOPT = 339, NR_GETSOCKOPT = 340, NR_SOCKETCALL = 102;
constexpr int PROBE = 44, DGRAM = 2, STREAM = 1, SOL_SOCKET = 1;
constexpr int SO_TYPE = 3, SO_SNDBUF = 7, SO_RCVBUF = 8, SO_BINDTODEVICE = 25, SO_DOMAIN = 39,
	      SO_PEEK_OFF = 42, SO_PRIORITY = 12;
constexpr int SOCK_CLOEXEC = 02000000;

long sock(int family, int type, int protocol = 0)
{
	return call_kernel(NR_SOCKET, family, type, protocol, 0, 0, 0);
}
long setopt(long fd, int name, const void *val, unsigned len)
{
	return call_kernel(NR_SETSOCKOPT, fd, SOL_SOCKET, name, long(val), long(len), 0);
}
long set_int(long fd, int name, int v)
{
	return setopt(fd, name, &v, sizeof(v));
}
int get_int(long fd, int name, long *err = nullptr)
{
	int v = -12345;
	unsigned len = sizeof(v);
	long rc = call_kernel(NR_GETSOCKOPT, fd, SOL_SOCKET, name, long(&v), long(&len), 0);
	if (err)
		*err = rc;
	return rc ? int(rc) : v;
}
long read_setting(const char *path)
{
	char buf[32] = {};
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? strtol(buf, nullptr, 10) : -1;
}

void families()
{
	/* Unknown, out of range, and the families whose code is not in this kernel. */
	const int absent[] = {0, 5, 17, 45, 46, 1000, -1};
	for (int f : absent)
		CHECK(sock(f, DGRAM) == -EAFNOSUPPORT);
	CHECK(sock(PROBE, STREAM) == -ESOCKTNOSUPPORT);
	CHECK(sock(PROBE, DGRAM, 7) == -EPROTONOSUPPORT);
	CHECK(sock(PROBE, DGRAM | 0x40000) == -EINVAL); /* an unknown type flag */
	long fd = sock(PROBE, DGRAM | SOCK_CLOEXEC);
	CHECK(fd >= 0);
	CHECK(fcntl(int(fd), F_GETFD, 0) == FD_CLOEXEC);
	CHECK(get_int(fd, SO_TYPE) == DGRAM);
	CHECK(get_int(fd, SO_DOMAIN) == PROBE);
	/* What a family without addresses refuses. */
	char addr[16] = {};
	CHECK(call_kernel(NR_BIND, fd, long(addr), sizeof(addr), 0, 0, 0) == -EOPNOTSUPP);
	CHECK(call_kernel(NR_LISTEN, fd, 5, 0, 0, 0, 0) == -EOPNOTSUPP);
	int pair[2];
	CHECK(call_kernel(NR_SOCKETPAIR, PROBE, DGRAM, 0, long(pair), 0, 0) == -EOPNOTSUPP);
	/* Socket calls on other files. */
	int p[2];
	CHECK(pipe(p) == 0);
	CHECK(get_int(p[0], SO_TYPE) == -ENOTSOCK);
	CHECK(get_int(999, SO_TYPE) == -EBADF);
	close(p[0]);
	close(p[1]);
	/* socketcall(1) creates the same socket. */
	unsigned long args[3] = {PROBE, DGRAM, 0};
	long fd2 = call_kernel(NR_SOCKETCALL, 1, long(args), 0, 0, 0, 0);
	CHECK(fd2 >= 0 && get_int(fd2, SO_DOMAIN) == PROBE);
	CHECK(call_kernel(NR_SOCKETCALL, 0, long(args), 0, 0, 0, 0) == -EINVAL);
	CHECK(call_kernel(NR_SOCKETCALL, 21, long(args), 0, 0, 0, 0) == -EINVAL);
	close(int(fd2));
	close(int(fd));
}

void buffers()
{
	long fd = sock(PROBE, DGRAM);
	long rmem_max = read_setting("/proc/sys/net/core/rmem_max");
	long wmem_max = read_setting("/proc/sys/net/core/wmem_max");
	CHECK(rmem_max > 8192 && wmem_max > 8192);
	/* A set value is doubled; a small one is raised to the minimum; a large one capped. */
	CHECK(set_int(fd, SO_RCVBUF, 4096) == 0);
	CHECK(get_int(fd, SO_RCVBUF) == 8192);
	CHECK(set_int(fd, SO_SNDBUF, 5000) == 0);
	CHECK(get_int(fd, SO_SNDBUF) == 10000);
	CHECK(set_int(fd, SO_RCVBUF, 0) == 0);
	int rmin = get_int(fd, SO_RCVBUF);
	CHECK(rmin > 2048 && rmin < 8192);
	CHECK(set_int(fd, SO_RCVBUF, -5) == 0 && get_int(fd, SO_RCVBUF) == rmin);
	CHECK(set_int(fd, SO_SNDBUF, 1) == 0);
	int smin = get_int(fd, SO_SNDBUF);
	CHECK(smin == 2 * rmin); /* the send minimum is twice the receive minimum */
	CHECK(set_int(fd, SO_RCVBUF, int(rmem_max) + 100000) == 0);
	CHECK(get_int(fd, SO_RCVBUF) == 2 * rmem_max);
	CHECK(set_int(fd, SO_SNDBUF, 0x7fffffff) == 0);
	CHECK(get_int(fd, SO_SNDBUF) == 2 * wmem_max);
	close(int(fd));
}

void options()
{
	long fd = sock(PROBE, DGRAM);
	/* The peek offset: -1 is refused, a value sticks. */
	CHECK(set_int(fd, SO_PEEK_OFF, -1) == -EINVAL);
	CHECK(set_int(fd, SO_PEEK_OFF, 10) == 0 && get_int(fd, SO_PEEK_OFF) == 10);
	/* Lengths: shorter than an int is refused; longer is read as an int. */
	int v = 3;
	CHECK(setopt(fd, SO_PRIORITY, &v, 2) == -EINVAL);
	CHECK(setopt(fd, SO_PRIORITY, &v, 0) == -EINVAL);
	CHECK(setopt(fd, SO_PRIORITY, &v, sizeof(v)) == 0 && get_int(fd, SO_PRIORITY) == 3);
	unsigned len = 2;
	int out = 0;
	CHECK(call_kernel(NR_GETSOCKOPT, fd, SOL_SOCKET, SO_PRIORITY, long(&out), long(&len), 0) ==
	      0);
	CHECK(len == 1 && (out & 0xff000000) == 0x03000000); /* a small value's one byte */
	int neg = -1;
	len = unsigned(neg);
	CHECK(call_kernel(NR_GETSOCKOPT, fd, SOL_SOCKET, SO_PRIORITY, long(&out), long(&len), 0) ==
	      -EINVAL);
	CHECK(setopt(fd, SO_PRIORITY, reinterpret_cast<void *>(16), sizeof(int)) == -EFAULT);
	CHECK(set_int(fd, 9999, 1) == -ENOPROTOOPT);
	/* Binding to a device by name: lo works, an unknown name does not, an empty one unbinds. */
	CHECK(setopt(fd, SO_BINDTODEVICE, "lo", 3) == 0);
	char name[16] = {};
	len = sizeof(name);
	CHECK(call_kernel(NR_GETSOCKOPT, fd, SOL_SOCKET, SO_BINDTODEVICE, long(name), long(&len),
			  0) == 0);
	CHECK(strcmp(name, "lo") == 0 && len == 3);
	CHECK(setopt(fd, SO_BINDTODEVICE, "nosuch", 7) == -ENODEV);
	CHECK(setopt(fd, SO_BINDTODEVICE, "", 0) == 0);
	len = sizeof(name);
	CHECK(call_kernel(NR_GETSOCKOPT, fd, SOL_SOCKET, SO_BINDTODEVICE, long(name), long(&len),
			  0) == 0 &&
	      len == 0);
	close(int(fd));
}

struct classic_insn {
	unsigned short code;
	unsigned char jt, jf;
	unsigned k;
};
struct classic_prog {
	unsigned short len;
	const classic_insn *insns;
};
static_assert(sizeof(classic_prog) == 8);

/* Classic socket filters: checked when attached, read back, locked in place. */
void filters()
{
	constexpr int SO_ATTACH_FILTER = 26, SO_DETACH_FILTER = 27, SO_LOCK_FILTER = 44,
		      SO_LINGER = 13;
	long fd = sock(PROBE, DGRAM);
	const classic_insn good[] = {{0x30, 0, 0, 0}, {0x16, 0, 0, 0}}; /* byte 0; return A */
	const classic_insn bad[] = {{0x15, 5, 0, 0}, {0x06, 0, 0, 0}};  /* a jump past the end */
	classic_prog prog = {2, good};
	CHECK(setopt(fd, SO_DETACH_FILTER, &prog, sizeof(int)) == -ENOENT);
	CHECK(setopt(fd, SO_ATTACH_FILTER, &prog, 4) == -EINVAL);
	classic_prog wrong = {2, bad};
	CHECK(setopt(fd, SO_ATTACH_FILTER, &wrong, sizeof(wrong)) == -EINVAL);
	classic_prog none = {0, good};
	CHECK(setopt(fd, SO_ATTACH_FILTER, &none, sizeof(none)) == -EINVAL);
	CHECK(setopt(fd, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0);
	classic_insn back[4] = {};
	unsigned len = 0;
	CHECK(call_kernel(NR_GETSOCKOPT, fd, SOL_SOCKET, SO_ATTACH_FILTER, long(back), long(&len),
			  0) == 0 &&
	      len == 2);
	len = 1;
	CHECK(call_kernel(NR_GETSOCKOPT, fd, SOL_SOCKET, SO_ATTACH_FILTER, long(back), long(&len),
			  0) == -EINVAL);
	len = 4;
	CHECK(call_kernel(NR_GETSOCKOPT, fd, SOL_SOCKET, SO_ATTACH_FILTER, long(back), long(&len),
			  0) == 0 &&
	      len == 2 && back[0].code == 0x30 && back[1].code == 0x16);
	/* Locked: neither detached nor unlocked. */
	CHECK(set_int(fd, SO_LOCK_FILTER, 1) == 0 && get_int(fd, SO_LOCK_FILTER) == 1);
	CHECK(set_int(fd, SO_DETACH_FILTER, 0) == -EPERM);
	CHECK(setopt(fd, SO_ATTACH_FILTER, &prog, sizeof(prog)) == -EPERM);
	CHECK(set_int(fd, SO_LOCK_FILTER, 0) == -EPERM);
	close(int(fd));
	/* Linger: on with its seconds, read back as set. */
	fd = sock(PROBE, DGRAM);
	int linger[2] = {1, 7};
	CHECK(setopt(fd, SO_LINGER, linger, sizeof(linger)) == 0);
	int got[2] = {};
	len = sizeof(got);
	CHECK(call_kernel(NR_GETSOCKOPT, fd, SOL_SOCKET, SO_LINGER, long(got), long(&len), 0) ==
		  0 &&
	      len == 8 && got[0] == 1 && got[1] == 7);
	CHECK(setopt(fd, SO_LINGER, linger, 4) == -EINVAL);
	close(int(fd));
}

/* The sockets-in-use count of /proc/net/sockstat's first line, or -1. */
long sockets_used()
{
	char buf[128] = {};
	int fd = open("/proc/net/sockstat", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	const char head[] = "sockets: used ";
	if (n <= 0 || strncmp(buf, head, sizeof(head) - 1))
		return -1;
	return strtol(buf + sizeof(head) - 1, nullptr, 10);
}

void in_use()
{
	long before = sockets_used();
	CHECK(before >= 0);
	long fd = sock(PROBE, DGRAM);
	CHECK(sockets_used() == before + 1);
	close(int(fd));
	CHECK(sockets_used() == before);
}

} // namespace

int main(int, char **, char **)
{
	families();
	buffers();
	options();
	filters();
	in_use();
	return check::finish("sockets");
}
