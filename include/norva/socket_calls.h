/* The socket system calls (net/socket.cc), as the system-call table reaches them. */
#pragma once

#include <norva/net.h>
#include <norva/types.h>

extern "C" {
/* Calls 326-344, 349, 417 and the multiplexer 102. */
[[nodiscard]] long socket_call(int family, int type, int protocol);
[[nodiscard]] long socketpair_call(int family, int type, int protocol, int *usockvec);
[[nodiscard]] long bind_call(int fd, void *umyaddr, int addrlen);
[[nodiscard]] long connect_call(int fd, void *uservaddr, int addrlen);
[[nodiscard]] long listen_call(int fd, int backlog);
[[nodiscard]] long accept_call(int fd, void *upeer, int *upeer_len);
[[nodiscard]] long accept4_call(int fd, void *upeer, int *upeer_len, int flags);
[[nodiscard]] long getsockname_call(int fd, void *uaddr, int *ulen);
[[nodiscard]] long getpeername_call(int fd, void *uaddr, int *ulen);
[[nodiscard]] long send_call(int fd, void *buff, size_t len, unsigned flags);
[[nodiscard]] long sendto_call(int fd, void *buff, size_t len, unsigned flags, void *addr,
			       int addr_len);
[[nodiscard]] long recv_call(int fd, void *ubuf, size_t size, unsigned flags);
[[nodiscard]] long recvfrom_call(int fd, void *ubuf, size_t size, unsigned flags, void *addr,
				 int *addr_len);
[[nodiscard]] long sendmsg_call(int fd, user_msghdr *msg, unsigned flags);
[[nodiscard]] long recvmsg_call(int fd, user_msghdr *msg, unsigned flags);
[[nodiscard]] long sendmmsg_call(int fd, user_mmsghdr *mmsg, unsigned vlen, unsigned flags);
/* The time-out is the 64-bit record; the _time32 form (call 343) takes the 32-bit one. */
[[nodiscard]] long recvmmsg_call(int fd, user_mmsghdr *mmsg, unsigned vlen, unsigned flags,
				 void *timeout);
[[nodiscard]] long recvmmsg_time32_call(int fd, user_mmsghdr *mmsg, unsigned vlen, unsigned flags,
					void *timeout);
[[nodiscard]] long shutdown_call(int fd, int how);
[[nodiscard]] long setsockopt_call(int fd, int level, int optname, void *optval, int optlen);
[[nodiscard]] long getsockopt_call(int fd, int level, int optname, char *optval, int *optlen);
[[nodiscard]] long socketcall_call(int call, unsigned long *args);
}
