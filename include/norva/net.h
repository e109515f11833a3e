/*
 * The socket layer as the rest of the kernel calls it: the file-side
 * socket, the protocol-side record behind it, the operations of an address
 * family, the family registry, kernel sockets and the socket files.
 *
 * Least form: no address family is registered in the booted kernel yet,
 * so every socket creation answers -EAFNOSUPPORT. A family registered with
 * sock_register (the host tests' fake one, later the local family) makes
 * the rest work unchanged.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/iov_iter.h>
#include <norva/types.h>
#include <norva/wait.h>

struct file;
struct net_namespace;
struct pid;
struct socket;

/* Address families and socket types used here. */
constexpr int SOCK_FAMILY_LOCAL = 1;
constexpr int SOCK_FAMILY_COUNT = 46;
constexpr int SOCK_TYPE_STREAM = 1;

/* Message flags. */
constexpr unsigned SOCK_MSG_PEEK = 0x2;
constexpr unsigned SOCK_MSG_DONTWAIT = 0x40;
constexpr unsigned SOCK_MSG_WAITALL = 0x100;
constexpr unsigned SOCK_MSG_NOSIGNAL = 0x4000;
constexpr unsigned SOCK_MSG_MORE = 0x8000;
constexpr unsigned SOCK_MSG_SPLICE_PAGES = 1u << 27;

/* Connect flags: do not wait, and the connection carries a core dump. */
constexpr unsigned SOCK_CONNECT_NONBLOCK = 0x800;
constexpr unsigned SOCK_CONNECT_COREDUMP = 0x100;

/* Shutdown: the sending side. */
constexpr int SOCK_SHUT_SEND = 1;

/* The path field of a local-family address. */
constexpr size_t SOCK_LOCAL_PATH_MAX = 108;

/* A local-family address: the family (1) and a path. */
struct sock_local_addr {
	u16 family;
	char path[SOCK_LOCAL_PATH_MAX];
};
static_assert(sizeof(sock_local_addr) == 110);

/* One message: the peer's address (or none), the data and the flags. */
struct sock_message {
	void *name;
	int name_len;
	iov_iter iter;
	unsigned flags;
};

/* The protocol-side record (the least a family shares with its callers). */
struct sock {
	u16 family;
	u16 type;
	u16 protocol;
	u8 shutdown; /* bit 0 receive side, bit 1 sending side shut */
	sock *peer;  /* a connected peer, or none */
	pid *peer_pid;
	socket *owner;
	void *family_data;
};

/* An address family's operations on its sockets. */
struct socket_family_ops {
	int family;
	int (*release)(socket *s);
	int (*connect)(socket *s, const void *addr, int len, unsigned flags);
	int (*shutdown)(socket *s, int how);
	int (*sendmsg)(socket *s, sock_message *m, size_t len);
	int (*recvmsg)(socket *s, sock_message *m, size_t len, unsigned flags);
};

/* An address family in the registry: its socket creation. */
struct socket_family {
	int family;
	int (*create)(net_namespace *net, socket *s, int protocol, bool kern);
};

/* Socket states. */
constexpr u32 SOCK_STATE_UNCONNECTED = 1, SOCK_STATE_CONNECTING = 2, SOCK_STATE_CONNECTED = 3,
	      SOCK_STATE_DISCONNECTING = 4;

/* The file-side socket. */
struct socket {
	u32 state;
	u16 type;
	unsigned long flags;
	file *f;
	sock *sk;
	const socket_family_ops *ops;
	waitqueue_head wait;
};

extern "C" {
/* 0, -EINVAL for a family out of range, -EEXIST when the family has a creator already. */
[[nodiscard]] int sock_register(const socket_family *fam);
void sock_unregister(int family);

/* A kernel socket: 0 with *out set, -EAFNOSUPPORT without the family, or another error. */
[[nodiscard]] int sock_create_kern(net_namespace *net, int family, int type, int protocol,
				   socket **out);
/* Releases a socket that has no file (a socket with a file goes with the file). */
void sock_release(socket *s);

/* A file for the socket (flags: access mode and non-blocking); an error pointer on failure,
 * when the socket is released too. */
[[nodiscard]] file *socket_file_alloc(socket *s, u32 flags, const char *name);
/* The socket of a socket file, or none. */
socket *sock_file_to_socket(const file *f);

[[nodiscard]] int sock_sendmsg(socket *s, sock_message *m);
[[nodiscard]] int kernel_connect(socket *s, const void *addr, int len, unsigned flags);
[[nodiscard]] int kernel_sendmsg(socket *s, sock_message *m, kvec *vec, size_t count, size_t len);
[[nodiscard]] int kernel_recvmsg(socket *s, sock_message *m, kvec *vec, size_t count, size_t len,
				 unsigned flags);
[[nodiscard]] int kernel_sock_shutdown(socket *s, int how);
}
