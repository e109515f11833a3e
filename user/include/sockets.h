/*
 * Socket calls and their records: addresses (the local family's path
 * address), message headers with control messages, the credentials
 * record, and the wrappers that set errno and return -1 on failure.
 */
#pragma once

#include <unistd.h>

#define AF_UNSPEC 0
#define AF_UNIX   1

#define SOCK_STREAM    1
#define SOCK_DGRAM     2
#define SOCK_SEQPACKET 5
/* Shares its bit with O_NONBLOCK, as SOCK_CLOEXEC does with O_CLOEXEC. Both are ORed into the
   socket type: SOCK_STREAM | SOCK_CLOEXEC is 0x80001. */
#define SOCK_NONBLOCK  0x800
#define SOCK_CLOEXEC   0x80000

#define MSG_OOB          0x1
#define MSG_PEEK         0x2
#define MSG_CTRUNC       0x8
#define MSG_TRUNC        0x20
#define MSG_DONTWAIT     0x40
#define MSG_WAITALL      0x100
#define MSG_NOSIGNAL     0x4000
#define MSG_CMSG_CLOEXEC 0x40000000

#define SHUT_RD   0
#define SHUT_WR   1
#define SHUT_RDWR 2

#define SOL_SOCKET   1
#define SO_TYPE      3
#define SO_ERROR     4
#define SO_SNDBUF    7
#define SO_RCVBUF    8
#define SO_OOBINLINE 10
#define SO_PASSCRED  20
#define SO_PEERCRED  21
#define SO_PEERPIDFD 77

#define SCM_RIGHTS      1
#define SCM_CREDENTIALS 2

/* The unread-bytes, unsent-bytes and out-of-band-mark ioctls. */
#define SIOCINQ    0x4004667f
#define SIOCOUTQ   0x40047473
#define SIOCATMARK 0x8905

struct sockaddr {
	unsigned short sa_family;
	char sa_data[14];
};

/* 110 bytes without padding: the path begins at offset 2, and a path of 108 bytes leaves no room
   for a terminator. */
struct sockaddr_un {
	unsigned short sun_family;
	char sun_path[108];
};

struct iovec {
	void *iov_base;
	size_t iov_len;
};

/* The caller sets msg_namelen and msg_controllen to its buffers' sizes before recvmsg, which
   overwrites them, so set them again before reusing the record. */
struct msghdr {
	void *msg_name;
	int msg_namelen;
	struct iovec *msg_iov;
	unsigned msg_iovlen;
	void *msg_control;
	unsigned msg_controllen;
	int msg_flags;
};

/* cmsg_len counts this 12-byte header and the data, but not the padding behind them. */
struct cmsghdr {
	unsigned cmsg_len;
	int cmsg_level;
	int cmsg_type;
};

struct ucred {
	int pid;
	unsigned uid;
	unsigned gid;
};

/* Rounds up to a multiple of 4: 5 gives 8, 4 stays 4. */
#define CMSG_ALIGN(n) (((n) + 3u) & ~3u)
/* SPACE sizes the control buffer, padding included; LEN is the value for cmsg_len. For 5 data
   bytes they are 20 and 17. */
#define CMSG_SPACE(n) (sizeof(struct cmsghdr) + CMSG_ALIGN(n))
#define CMSG_LEN(n)   (sizeof(struct cmsghdr) + (n))
#define CMSG_DATA(c)  (reinterpret_cast<unsigned char *>(c) + sizeof(struct cmsghdr))
/* Null when the control area is shorter than one header, so test the result before reading through
   it. */
#define CMSG_FIRSTHDR(m)                                       \
	((m)->msg_controllen >= sizeof(struct cmsghdr)         \
	     ? static_cast<struct cmsghdr *>((m)->msg_control) \
	     : static_cast<struct cmsghdr *>(nullptr))

/* These stand outside extern "C", so a definition must repeat the parameter types exactly or it
   will not link. */
[[nodiscard]] int socket(int family, int type, int protocol);
[[nodiscard]] int socketpair(int family, int type, int protocol, int fds[2]);
[[nodiscard]] int bind(int fd, const void *addr, int len);
[[nodiscard]] int connect(int fd, const void *addr, int len);
[[nodiscard]] int listen(int fd, int backlog);
/* *len holds the size of addr on entry and the address's length on return. */
[[nodiscard]] int accept4(int fd, void *addr, int *len, int flags);
[[nodiscard]] int getsockname(int fd, void *addr, int *len);
[[nodiscard]] int getpeername(int fd, void *addr, int *len);
[[nodiscard]] ssize_t send(int fd, const void *buf, size_t len, int flags);
[[nodiscard]] ssize_t recv(int fd, void *buf, size_t len, int flags);
[[nodiscard]] ssize_t sendto(int fd, const void *buf, size_t len, int flags, const void *addr,
			     int addr_len);
[[nodiscard]] ssize_t recvfrom(int fd, void *buf, size_t len, int flags, void *addr, int *addr_len);
[[nodiscard]] ssize_t sendmsg(int fd, const struct msghdr *msg, int flags);
[[nodiscard]] ssize_t recvmsg(int fd, struct msghdr *msg, int flags);
[[nodiscard]] int shutdown(int fd, int how);
[[nodiscard]] int setsockopt(int fd, int level, int name, const void *value, unsigned len);
/* *len goes in as the room at value and comes back as the bytes stored. */
[[nodiscard]] int getsockopt(int fd, int level, int name, void *value, unsigned *len);
