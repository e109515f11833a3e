/*
 * Helpers of the local-socket test programs: addresses (path, abstract),
 * sending and receiving descriptors and credentials, short sleeps and the
 * text of /proc/net/unix.
 */
#pragma once

#include <errno.h>
#include <sockets.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace local
{

constexpr long CALL_GETGID = 47, CALL_SETRLIMIT = 75;
constexpr int RLIMIT_NOFILE_NUMBER = 7;

/* A path address and its length (family, name, terminating zero). */
inline int path_addr(sockaddr_un *a, const char *path)
{
	*a = {};
	a->sun_family = AF_UNIX;
	size_t n = strlen(path);
	memcpy(a->sun_path, path, n);
	return int(2 + n + 1);
}

/* An abstract address: a zero byte, then name (len bytes, zero bytes allowed). */
inline int abstract_addr(sockaddr_un *a, const char *name, size_t len)
{
	*a = {};
	a->sun_family = AF_UNIX;
	memcpy(a->sun_path + 1, name, len);
	return int(2 + 1 + len);
}

inline int abstract_addr(sockaddr_un *a, const char *name)
{
	return abstract_addr(a, name, strlen(name));
}

inline void sleep_ms(long ms)
{
	timespec t = {ms / 1000, (ms % 1000) * 1000000};
	(void)nanosleep(&t, nullptr);
}

inline int getgid()
{
	return int(call_kernel(CALL_GETGID, 0, 0, 0, 0, 0, 0));
}

/* Sets both limits on open files: 0 or -errno. */
inline long set_nofile(unsigned long n)
{
	unsigned long lim[2] = {n, n};
	return call_kernel(CALL_SETRLIMIT, RLIMIT_NOFILE_NUMBER, long(lim), 0, 0, 0, 0);
}

/* Sends one byte with the descriptors: the bytes sent, or -1 with errno. */
inline ssize_t send_fds(int fd, const int *fds, int n, const char *byte = "x")
{
	static unsigned char control[CMSG_SPACE(254 * sizeof(int))];
	iovec iov = {const_cast<char *>(byte), 1};
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = unsigned(CMSG_SPACE(unsigned(n) * sizeof(int)));
	cmsghdr *c = CMSG_FIRSTHDR(&m);
	c->cmsg_len = unsigned(CMSG_LEN(unsigned(n) * sizeof(int)));
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	memcpy(CMSG_DATA(c), fds, size_t(n) * sizeof(int));
	return sendmsg(fd, &m, 0);
}

/* Receives one message with room for room descriptors: the count received, -1 on error;
 * *flags gets the message flags. */
inline int recv_fds(int fd, int *fds, int room, int *flags = nullptr, char *byte = nullptr)
{
	static unsigned char control[CMSG_SPACE(254 * sizeof(int))];
	char b;
	iovec iov = {byte ? byte : &b, 1};
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = room ? unsigned(CMSG_SPACE(unsigned(room) * sizeof(int))) : 0;
	if (recvmsg(fd, &m, 0) < 0)
		return -1;
	if (flags)
		*flags = m.msg_flags;
	cmsghdr *c = CMSG_FIRSTHDR(&m);
	if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
		return 0;
	int n = int((c->cmsg_len - sizeof(cmsghdr)) / sizeof(int));
	memcpy(fds, CMSG_DATA(c), size_t(n) * sizeof(int));
	return n;
}

/* The text of /proc/net/unix (at most size - 1 bytes). */
inline const char *listing(char *buf, long size)
{
	int fd = open("/proc/net/unix", O_RDONLY);
	long n = 0, got;
	if (fd >= 0) {
		/* Small reads, so that the listing resumes at its position between calls. */
		while (n < size - 1 &&
		       (got = read(fd, buf + n, size_t(size - 1 - n < 100 ? size - 1 - n : 100))) >
			   0)
			n += got;
		close(fd);
	}
	buf[n] = '\0';
	return buf;
}

/* The /proc/net/unix line naming name (its text after the last space), or null. */
inline const char *listed(const char *name)
{
	static char buf[65536];
	static char line[256];
	const char *p = listing(buf, sizeof(buf));
	size_t want = strlen(name);
	while (*p) {
		const char *end = strchr(p, '\n');
		size_t len = end ? size_t(end - p) : strlen(p);
		if (len > want && p[len - want - 1] == ' ' && !memcmp(p + len - want, name, want)) {
			size_t n = len < sizeof(line) - 1 ? len : sizeof(line) - 1;
			memcpy(line, p, n);
			line[n] = '\0';
			return line;
		}
		if (!end)
			break;
		p = end + 1;
	}
	return nullptr;
}

} // namespace local
