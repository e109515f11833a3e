/*
 * What the TCP test programs share: the option numbers, a listener on
 * 127.0.0.1, a blocking connection to it, and poll of one descriptor.
 */
#pragma once

#include <sockets.h>
#include <unistd.h>

#include "inet_common.h"

constexpr int IPPROTO_TCP = 6, SOL_TCP = 6, TCP_NODELAY = 1;
constexpr int SO_REUSEADDR = 2, SO_LINGER = 13, SO_REUSEPORT = 15, SO_RCVLOWAT = 16;

inline int set_int(int fd, int level, int name, int value)
{
	return setsockopt(fd, level, name, &value, sizeof(value));
}

inline unsigned short port_of(int fd, bool peer = false)
{
	sockaddr_in a = {};
	int len = sizeof(a);
	int r = peer ? getpeername(fd, &a, &len) : getsockname(fd, &a, &len);
	return r == 0 ? swap16(a.port) : 0;
}

/* A TCP socket bound to 127.0.0.1:port (0: any), with SO_REUSEADDR when asked. */
inline int tcp_bound(unsigned short port, bool reuse = false)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	if (reuse && set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0)
		return -1;
	sockaddr_in a = inet_addr_of(LOOPBACK, port);
	if (bind(fd, &a, sizeof(a)) != 0) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

inline int tcp_listener(int backlog = 8)
{
	int fd = tcp_bound(0);
	if (fd >= 0 && listen(fd, backlog) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

inline int tcp_connect_to(unsigned short port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a = inet_addr_of(LOOPBACK, port);
	if (fd >= 0 && connect(fd, &a, sizeof(a)) != 0) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

inline short poll_one(int fd, short events, int ms)
{
	pollfd p = {fd, events, 0};
	return poll(&p, 1, ms) == 1 ? p.revents : 0;
}

/* The record-route option of a captured IPv4 header: its pointer, and whether every address
 * filled so far is 127.0.0.1; 0 when the header has none. */
inline unsigned record_route_of(const unsigned char *frame, unsigned ihl, bool *all_loopback)
{
	for (unsigned i = 20; i < ihl;) {
		unsigned char type = frame[i];
		if (type == 0)
			break;
		if (type == 1) {
			i++;
			continue;
		}
		unsigned len = i + 1 < ihl ? frame[i + 1] : 0;
		if (len < 2 || i + len > ihl)
			break;
		if (type == 7 && len >= 3) {
			unsigned ptr = frame[i + 2];
			*all_loopback = true;
			for (unsigned slot = 3; slot + 4 <= ptr - 1 && slot + 4 <= len; slot += 4) {
				const unsigned char *a = frame + i + slot;
				*all_loopback &= a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1;
			}
			return ptr;
		}
		i += len;
	}
	return 0;
}
