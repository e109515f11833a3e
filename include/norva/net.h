/*
 * The socket layer as the rest of the kernel calls it: the file-side
 * socket and its family operations, the protocol-side record `sock` with
 * its queues, memory accounting and `proto`, the family registry, kernel
 * sockets and socket files, and the generic socket services (options,
 * the socket lock, send and receive buffers, datagram receive, the error
 * queue, asynchronous signalling).
 */
#pragma once

#include <norva/atomic.h>
#include <norva/byteorder.h>
#include <norva/compiler.h>
#include <norva/errno.h>
#include <norva/iov_iter.h>
#include <norva/list.h>
#include <norva/preempt.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/skbuff.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/types.h>
#include <norva/uidgid.h>
#include <norva/user_copy.h>
#include <norva/wait.h>

struct bpf_prog;
struct cred;
struct dst;
struct fasync_entry;
struct file;
struct kmem_cache;
struct module;
struct net_namespace;
struct pid;
struct pipe_info;
struct poll_registration;
struct proto;
struct seq_file;
struct sock;
struct socket;
struct vm_area_struct;

/* Address families. */
constexpr int SOCK_FAMILY_UNSPEC = 0;
constexpr int SOCK_FAMILY_LOCAL = 1;
constexpr int SOCK_FAMILY_INET = 2;
constexpr int SOCK_FAMILY_INET6 = 10;
constexpr int SOCK_FAMILY_NETLINK = 16;

/* Source-filter modes of multicast memberships (the socket API's values). */
constexpr u32 MCAST_EXCLUDE = 0, MCAST_INCLUDE = 1;
constexpr int SOCK_FAMILY_PACKET = 17;
constexpr int SOCK_FAMILY_COUNT = 46;

/* Socket types, and the creation flags sharing their word. */
constexpr int SOCK_TYPE_STREAM = 1;
constexpr int SOCK_TYPE_DGRAM = 2;
constexpr int SOCK_TYPE_RAW = 3;
constexpr int SOCK_TYPE_RDM = 4;
constexpr int SOCK_TYPE_SEQPACKET = 5;
constexpr int SOCK_TYPE_PACKET = 10;
constexpr int SOCK_TYPE_MAX = 11;
constexpr int SOCK_TYPE_MASK = 0xf;
constexpr int SOCK_CREATE_CLOEXEC = 0x80000;
constexpr int SOCK_CREATE_NONBLOCK = 0x800;

/* Message flags. */
constexpr unsigned SOCK_MSG_OOB = 0x1;
constexpr unsigned SOCK_MSG_PEEK = 0x2;
constexpr unsigned SOCK_MSG_DONTROUTE = 0x4;
constexpr unsigned SOCK_MSG_CTRUNC = 0x8;
constexpr unsigned SOCK_MSG_PROBE = 0x10;
constexpr unsigned SOCK_MSG_TRUNC = 0x20;
constexpr unsigned SOCK_MSG_DONTWAIT = 0x40;
constexpr unsigned SOCK_MSG_EOR = 0x80;
constexpr unsigned SOCK_MSG_WAITALL = 0x100;
constexpr unsigned SOCK_MSG_FIN = 0x200;
constexpr unsigned SOCK_MSG_SYN = 0x400;
constexpr unsigned SOCK_MSG_CONFIRM = 0x800;
constexpr unsigned SOCK_MSG_RST = 0x1000;
constexpr unsigned SOCK_MSG_ERRQUEUE = 0x2000;
constexpr unsigned SOCK_MSG_NOSIGNAL = 0x4000;
constexpr unsigned SOCK_MSG_MORE = 0x8000;
constexpr unsigned SOCK_MSG_WAITFORONE = 0x10000;
constexpr unsigned SOCK_MSG_BATCH = 0x40000;
constexpr unsigned SOCK_MSG_NO_SHARED_FRAGS = 0x80000;
constexpr unsigned SOCK_MSG_SPLICE_PAGES = 1u << 27;
constexpr unsigned SOCK_MSG_ZEROCOPY = 0x4000000;
constexpr unsigned SOCK_MSG_FASTOPEN = 0x20000000;
constexpr unsigned SOCK_MSG_CMSG_CLOEXEC = 0x40000000;
/* The flags only the kernel may set on a send. */
constexpr unsigned SOCK_MSG_INTERNAL_SENDMSG_FLAGS = SOCK_MSG_SPLICE_PAGES;

/* Connect flags: do not wait, and the connection carries a core dump. */
constexpr unsigned SOCK_CONNECT_NONBLOCK = 0x800;
constexpr unsigned SOCK_CONNECT_COREDUMP = 0x100;

/* Shutdown: how (0 receive, 1 send, 2 both) and the sock's mask bits. */
constexpr int SOCK_SHUT_RECV = 0;
constexpr int SOCK_SHUT_SEND = 1;
constexpr int SOCK_SHUT_BOTH = 2;
constexpr u8 SOCK_RCV_SHUTDOWN = 1, SOCK_SEND_SHUTDOWN = 2, SOCK_SHUTDOWN_MASK = 3;

/* The kernel's address buffer: room for every family's address and a spare NUL of a local path. */
constexpr int SOCK_ADDRESS_MAX = 128;
struct sock_address {
	u16 family;
	u8 data[SOCK_ADDRESS_MAX - 2];
};
static_assert(sizeof(sock_address) == SOCK_ADDRESS_MAX);

/* The path field of a local-family address. */
constexpr size_t SOCK_LOCAL_PATH_MAX = 108;

/* A local-family address: the family (1) and a path. */
struct sock_local_addr {
	u16 family;
	char path[SOCK_LOCAL_PATH_MAX];
};
static_assert(sizeof(sock_local_addr) == 110);
static_assert(sizeof(sock_local_addr) < SOCK_ADDRESS_MAX);

/* The user's message header (32-bit layout). */
struct user_msghdr {
	void *name;
	int name_len;
	iovec *iov;
	u32 iov_len;
	void *control;
	u32 control_len;
	u32 flags;
};
static_assert(sizeof(user_msghdr) == 28);

/* One message of the multiple-message calls: the header and the bytes moved. */
struct user_mmsghdr {
	user_msghdr hdr;
	u32 len;
};
static_assert(sizeof(user_mmsghdr) == 32);

/* One control message: its length (header included), level and type, then the data. */
struct cmsg_header {
	u32 len;
	int level;
	int type;
};
static_assert(sizeof(cmsg_header) == 12);
constexpr u32 CMSG_ALIGN(u32 n)
{
	return (n + 3u) & ~3u;
}
constexpr u32 CMSG_SPACE(u32 n)
{
	return CMSG_ALIGN(sizeof(cmsg_header)) + CMSG_ALIGN(n);
}
constexpr u32 CMSG_LEN(u32 n)
{
	return CMSG_ALIGN(sizeof(cmsg_header)) + n;
}

/* Socket-level options (level 1), by their numbers on this processor. */
constexpr int SOL_SOCKET = 1;
enum : int {
	SO_DEBUG = 1,
	SO_REUSEADDR = 2,
	SO_TYPE = 3,
	SO_ERROR = 4,
	SO_DONTROUTE = 5,
	SO_BROADCAST = 6,
	SO_SNDBUF = 7,
	SO_RCVBUF = 8,
	SO_KEEPALIVE = 9,
	SO_OOBINLINE = 10,
	SO_NO_CHECK = 11,
	SO_PRIORITY = 12,
	SO_LINGER = 13,
	SO_BSDCOMPAT = 14,
	SO_REUSEPORT = 15,
	SO_RCVLOWAT = 16,
	SO_SNDLOWAT = 17,
	SO_RCVTIMEO_OLD = 18,
	SO_SNDTIMEO_OLD = 19,
	SO_PASSCRED = 20,
	SO_PEERCRED = 21,
	SO_BINDTODEVICE = 25,
	SO_ATTACH_FILTER = 26,
	SO_DETACH_FILTER = 27,
	SO_PEERNAME = 28,
	SO_TIMESTAMP_OLD = 29,
	SO_ACCEPTCONN = 30,
	SO_SNDBUFFORCE = 32,
	SO_RCVBUFFORCE = 33,
	SO_TIMESTAMPNS_OLD = 35,
	SO_MARK = 36,
	SO_TIMESTAMPING_OLD = 37,
	SO_PROTOCOL = 38,
	SO_DOMAIN = 39,
	SO_RXQ_OVFL = 40,
	SO_WIFI_STATUS = 41,
	SO_PEEK_OFF = 42,
	SO_NOFCS = 43,
	SO_LOCK_FILTER = 44,
	SO_SELECT_ERR_QUEUE = 45,
	SO_BUSY_POLL = 46,
	SO_MAX_PACING_RATE = 47,
	SO_BPF_EXTENSIONS = 48,
	SO_INCOMING_CPU = 49,
	SO_COOKIE = 57,
	SO_ZEROCOPY = 60,
	SO_TXTIME = 61,
	SO_BINDTOIFINDEX = 62,
	SO_TIMESTAMP_NEW = 63,
	SO_TIMESTAMPNS_NEW = 64,
	SO_TIMESTAMPING_NEW = 65,
	SO_RCVTIMEO_NEW = 66,
	SO_SNDTIMEO_NEW = 67,
	SO_NETNS_COOKIE = 71,
	SO_BUF_LOCK = 72,
	SO_RESERVE_MEM = 73,
	SO_TXREHASH = 74,
	SO_RCVMARK = 75,
	SO_PASSPIDFD = 76,
	SO_PEERPIDFD = 77,
	SO_RCVPRIORITY = 82,
	SO_PASSRIGHTS = 83,
};

/* Control-message types of level 1. */
constexpr int SCM_RIGHTS = 1, SCM_CREDENTIALS = 2, SCM_SECURITY = 3, SCM_PIDFD = 4;
constexpr int SCM_TIMESTAMP_OLD = SO_TIMESTAMP_OLD, SCM_TIMESTAMPNS_OLD = SO_TIMESTAMPNS_OLD,
	      SCM_TIMESTAMPING_OLD = SO_TIMESTAMPING_OLD, SCM_TIMESTAMP_NEW = SO_TIMESTAMP_NEW,
	      SCM_TIMESTAMPNS_NEW = SO_TIMESTAMPNS_NEW, SCM_TIMESTAMPING_NEW = SO_TIMESTAMPING_NEW,
	      SCM_TXTIME = SO_TXTIME, SCM_WIFI_STATUS = SO_WIFI_STATUS;
/* The time-stamp key of this send's datagram (a u32; the socket must number its stamps). */
constexpr int SCM_TIMESTAMP_KEY = 81;
/* A transmit time stamp's statistics travel with this type (netlink attributes). */
constexpr int SCM_TIMESTAMPING_OPT_STATS = 54;
/* The drop counter of SO_RXQ_OVFL travels with this type. */
constexpr int SCM_RXQ_OVFL = SO_RXQ_OVFL;

/* Time-stamping flags (SO_TIMESTAMPING). */
constexpr u32 SOF_TIMESTAMPING_TX_HARDWARE = 1u << 0, SOF_TIMESTAMPING_TX_SOFTWARE = 1u << 1,
	      SOF_TIMESTAMPING_RX_HARDWARE = 1u << 2, SOF_TIMESTAMPING_RX_SOFTWARE = 1u << 3,
	      SOF_TIMESTAMPING_SOFTWARE = 1u << 4, SOF_TIMESTAMPING_SYS_HARDWARE = 1u << 5,
	      SOF_TIMESTAMPING_RAW_HARDWARE = 1u << 6, SOF_TIMESTAMPING_OPT_ID = 1u << 7,
	      SOF_TIMESTAMPING_TX_SCHED = 1u << 8, SOF_TIMESTAMPING_TX_ACK = 1u << 9,
	      SOF_TIMESTAMPING_OPT_CMSG = 1u << 10, SOF_TIMESTAMPING_OPT_TSONLY = 1u << 11,
	      SOF_TIMESTAMPING_OPT_STATS = 1u << 12, SOF_TIMESTAMPING_OPT_PKTINFO = 1u << 13,
	      SOF_TIMESTAMPING_OPT_TX_SWHW = 1u << 14, SOF_TIMESTAMPING_BIND_PHC = 1u << 15,
	      SOF_TIMESTAMPING_OPT_ID_TCP = 1u << 16, SOF_TIMESTAMPING_OPT_RX_FILTER = 1u << 17,
	      SOF_TIMESTAMPING_MASK = (1u << 18) - 1,
	      SOF_TIMESTAMPING_TX_RECORD_MASK = SOF_TIMESTAMPING_TX_HARDWARE |
						SOF_TIMESTAMPING_TX_SOFTWARE |
						SOF_TIMESTAMPING_TX_SCHED | SOF_TIMESTAMPING_TX_ACK;
/* In a send's time-stamping flags: the send supplied its own key (ts_opt_id). */
constexpr u32 SOCK_SEND_TS_KEY = 1u << 31;

/* The extended error record of the error queue (the IPv4 and IPv6 levels' messages). */
struct sock_extended_error {
	u32 ee_errno;
	u8 ee_origin;
	u8 ee_type;
	u8 ee_code;
	u8 ee_pad;
	u32 ee_info;
	union {
		u32 ee_data;
		/* An ICMP error's extension: its offset in the data returned, and flags. */
		struct {
			u16 len;
			u8 flags;
			u8 reserved;
		} ee_ext;
	};
};
static_assert(sizeof(sock_extended_error) == 16);
/* The extension of an ICMP error could not be read or did not verify. */
constexpr u8 SO_EE_EXT_FLAG_INVALID = 1;
constexpr u8 SO_EE_ORIGIN_NONE = 0, SO_EE_ORIGIN_LOCAL = 1, SO_EE_ORIGIN_ICMP = 2,
	     SO_EE_ORIGIN_ICMP6 = 3, SO_EE_ORIGIN_TIMESTAMPING = 4, SO_EE_ORIGIN_ZEROCOPY = 5,
	     SO_EE_ORIGIN_TXTIME = 6;
/* The kinds of a transmit time stamp (ee_info). */
constexpr u32 SCM_TSTAMP_SND = 0, SCM_TSTAMP_SCHED = 1, SCM_TSTAMP_ACK = 2;

/* The control block of a buffer on the error queue: the network layer's header block first. */
struct sock_exterr_skb {
	u8 header[24];
	sock_extended_error ee;
	u16 addr_offset;
	be16 port;
	u8 opt_stats;
};
static_assert(sizeof(sock_exterr_skb) <= SKB_CB_SIZE);
static inline sock_exterr_skb *sock_exterr_of(skbuff *skb)
{
	return reinterpret_cast<sock_exterr_skb *>(skb->cb);
}

/* The credentials record of SCM_CREDENTIALS and SO_PEERCRED. */
struct sock_ucred {
	s32 pid;
	u32 uid;
	u32 gid;
};
static_assert(sizeof(sock_ucred) == 12);

/* SO_LINGER's record. */
struct sock_linger {
	int onoff;
	int seconds;
};

/* The time records of the options and control messages: 32-bit and 64-bit layouts. */
struct sock_timeval32 {
	s32 sec;
	s32 usec;
};
struct sock_timeval64 {
	s64 sec;
	s64 usec;
};
struct sock_timespec64 {
	s64 sec;
	s64 nsec;
};
struct sock_timespec32 {
	s32 sec;
	s32 nsec;
};

/*
 * An option buffer, from user space or from the kernel (a kernel socket's
 * options, or a value copied in already).
 */
struct sockopt_pointer {
	void *p;
	bool is_kernel;
};
static inline sockopt_pointer sockopt_user(void *p)
{
	return {p, false};
}
static inline sockopt_pointer sockopt_kernel(void *p)
{
	return {p, true};
}
/* size bytes of the option into dst: 0 or -EFAULT. */
static inline int sockptr_copy_in(void *dst, sockopt_pointer src, size_t size)
{
	if (src.is_kernel) {
		__builtin_memcpy(dst, src.p, size);
		return 0;
	}
	return _copy_from_user(dst, src.p, size) ? -EFAULT : 0;
}
/* size bytes of the option in a new allocation (kfree), or an error pointer (-ENOMEM, -EFAULT). */
[[nodiscard]] void *sockptr_dup(sockopt_pointer src, size_t size);

/*
 * One message: the peer's address (a kernel buffer, or none), the data,
 * the control messages (send: a kernel copy; receive: the user buffer,
 * advanced as messages are put) and the flags.
 */
struct sock_message {
	void *name;
	int name_len;
	iov_iter iter;
	void *control;
	u32 control_len;
	bool control_user;
	unsigned flags;
	/* Receive: the family's request for the socket-level messages (credentials, rights). */
	struct scm_state *scm;
	/* Send with MSG_ZEROCOPY: an in-kernel sender's own completion record for the pages
	 * (none: the socket's notices, under SO_ZEROCOPY). */
	skb_zerocopy_record *zerocopy_record = nullptr;
};

/* The socket wait: its queue, the files that asked for signals, and the async flag bits. */
struct socket_wait {
	waitqueue_head wait;
	fasync_entry *fasync_list;
	unsigned long flags;
	rcu_callback rcu;
};
/* Bits of socket_wait::flags and socket::flags. */
constexpr unsigned SOCKWAIT_ASYNC_NOSPACE = 0, SOCKWAIT_ASYNC_WAITDATA = 1, SOCKWAIT_NOSPACE = 2,
		   SOCKET_SUPPORT_ZC = 3, SOCKET_CUSTOM_SOCKOPT = 4;

/* How sock_wake_async signals: data waited for, space, input/output, urgent data. */
constexpr int SOCK_WAKE_IO = 0, SOCK_WAKE_WAITD = 1, SOCK_WAKE_SPACE = 2, SOCK_WAKE_URG = 3;

/* What the socket layer keeps at the end of a received buffer's control block. */
struct sock_skb_state {
	u32 dropcount;
};
static inline sock_skb_state *sock_skb_cb(skbuff *skb)
{
	return reinterpret_cast<sock_skb_state *>(skb->cb + SKB_CB_SIZE - sizeof(sock_skb_state));
}

/* Socket states. */
constexpr u32 SOCK_STATE_FREE = 0, SOCK_STATE_UNCONNECTED = 1, SOCK_STATE_CONNECTING = 2,
	      SOCK_STATE_CONNECTED = 3, SOCK_STATE_DISCONNECTING = 4;

/* The file-side socket. */
struct socket {
	u32 state;
	u16 type;
	unsigned long flags;
	file *f;
	sock *sk;
	const struct socket_family_ops *ops;
	socket_wait wq;
};

/* What accept passes to the family: the accept4 flags, kernel caller, and an error out. */
struct sock_accept_args {
	int flags;
	bool kern;
	int err;
};

/* The read actor of read_sock: consumes len bytes of skb at offset; the bytes taken. */
struct sock_read_descriptor {
	size_t written;
	size_t count;
	void *arg;
	int error;
};
typedef int (*sock_read_actor)(sock_read_descriptor *d, skbuff *skb, u32 offset, size_t len);
typedef int (*skb_read_actor)(sock *sk, skbuff *skb);

/* An address family's operations on its sockets (29 slots, in this order). */
struct socket_family_ops {
	int family;
	module *owner;
	int (*release)(socket *s);
	int (*bind)(socket *s, sock_address *addr, int len);
	int (*connect)(socket *s, const void *addr, int len, unsigned flags);
	int (*socketpair)(socket *a, socket *b);
	int (*accept)(socket *s, socket *newsock, sock_accept_args *args);
	/* The address's length, or an error. */
	int (*getname)(socket *s, sock_address *addr, int peer);
	u32 (*poll)(file *f, socket *s, poll_registration *reg);
	int (*ioctl)(socket *s, unsigned cmd, unsigned long arg);
	int (*gettstamp)(socket *s, void *user, bool timeval, bool time32);
	int (*listen)(socket *s, int backlog);
	int (*shutdown)(socket *s, int how);
	int (*setsockopt)(socket *s, int level, int optname, sockopt_pointer optval,
			  unsigned optlen);
	int (*getsockopt)(socket *s, int level, int optname, char *optval, int *optlen);
	int (*getsockopt_iter)(socket *s, int level, int optname, iov_iter *to, int *optlen);
	void (*show_fdinfo)(seq_file *m, socket *s);
	int (*sendmsg)(socket *s, sock_message *m, size_t len);
	int (*recvmsg)(socket *s, sock_message *m, size_t len, unsigned flags);
	int (*mmap)(file *f, socket *s, vm_area_struct *area);
	ssize_t (*splice_read)(socket *s, s64 *ppos, pipe_info *pipe, size_t len, unsigned flags);
	void (*splice_eof)(socket *s);
	int (*set_peek_off)(sock *sk, int val);
	int (*peek_len)(socket *s);
	int (*read_sock)(sock *sk, sock_read_descriptor *d, sock_read_actor actor);
	int (*read_skb)(sock *sk, skb_read_actor actor);
	int (*sendmsg_locked)(sock *sk, sock_message *m, size_t len);
	int (*set_rcvlowat)(sock *sk, int val);
	int (*set_rcvbuf)(sock *sk, int val);
};
static_assert(sizeof(socket_family_ops) == 29 * sizeof(void *));

/* An address family in the registry: its socket creation. */
struct socket_family {
	int family;
	int (*create)(net_namespace *net, socket *s, int protocol, bool kern);
	module *owner;
};

/* The socket lock: owned by a process (sleeping) or held for a moment by a soft interrupt. */
struct sock_lock_state {
	spinlock slock;
	int owned;
	waitqueue_head wq;
};

/* Packets the soft interrupt queued while a process owned the socket. */
struct sock_backlog {
	skbuff *head;
	skbuff *tail;
	u32 len;
	u32 limit;
};

/* Bit numbers of sock::flags. */
enum sock_flag_bit : unsigned {
	SOCK_FLAG_DEAD = 0,
	SOCK_FLAG_DONE = 1,
	SOCK_FLAG_URGINLINE = 2,
	SOCK_FLAG_KEEPOPEN = 3,
	SOCK_FLAG_LINGER = 4,
	SOCK_FLAG_DESTROY = 5,
	SOCK_FLAG_BROADCAST = 6,
	SOCK_FLAG_TIMESTAMP = 7,
	SOCK_FLAG_ZAPPED = 8,
	SOCK_FLAG_USE_WRITE_QUEUE = 9,
	SOCK_FLAG_DEBUG = 10,
	SOCK_FLAG_RCVTSTAMP = 11,
	SOCK_FLAG_RCVTSTAMPNS = 12,
	SOCK_FLAG_LOCALROUTE = 13,
	SOCK_FLAG_MEMALLOC = 14,
	SOCK_FLAG_TSTAMP_RX_SOFTWARE = 15,
	SOCK_FLAG_FASYNC = 16,
	SOCK_FLAG_RXQ_OVFL = 17,
	SOCK_FLAG_ZEROCOPY = 18,
	SOCK_FLAG_WIFI_STATUS = 19,
	SOCK_FLAG_NOFCS = 20,
	SOCK_FLAG_FILTER_LOCKED = 21,
	SOCK_FLAG_SELECT_ERR_QUEUE = 22,
	SOCK_FLAG_RCU_FREE = 23,
	SOCK_FLAG_TXTIME = 24,
	SOCK_FLAG_TSTAMP_NEW = 26,
	SOCK_FLAG_RCVMARK = 27,
	SOCK_FLAG_RCVPRIORITY = 28,
	SOCK_FLAG_TSTAMP_ANY = 29,
};

/* The user's locks on buffer sizes and bindings (sock::userlocks). */
constexpr u8 SOCK_SNDBUF_LOCK = 1, SOCK_RCVBUF_LOCK = 2, SOCK_BINDADDR_LOCK = 4,
	     SOCK_BINDPORT_LOCK = 8;

/* A classic filter attached to a socket. */
struct sk_filter {
	refcount_t refs;
	rcu_callback rcu;
	bpf_prog *prog;
};

/* The transmit settings of SO_TXTIME. */
struct sock_txtime {
	s32 clockid;
	u32 flags;
};

/* The per-call values of a send's socket-level control messages. */
struct sock_send_cookie {
	u64 transmit_time;
	u32 mark;
	u32 priority;
	u32 tsflags;
	u32 ts_opt_id;
};

/* Who spaces a socket's departures: nobody, or the protocol itself (a ceiling was set). */
enum sock_pacing : u8 { SOCK_PACING_NONE, SOCK_PACING_NEEDED };

/* A split drop count: drops taken in interrupt or bottom-half context count in the first
 * word, those of process context (the reader) in the second; the socket's drop count is
 * their sum. */
struct sock_drop_counter {
	atomic_t count[2];
};

/* The protocol-side socket record, extended by every family's own. */
struct sock {
	/*
	 * The common part, shared with the short-lived connection records;
	 * what a connection-chain lookup reads (up to the reference count)
	 * comes first, so that it shares as few cache lines as it can.
	 */
	be32 daddr;
	be32 rcv_saddr;
	u32 hash;
	be16 dport;
	u16 num; /* the local port, host order */
	u16 family;
	u8 state;
	u8 reuse; /* SO_REUSEADDR in the high four bits, SO_REUSEPORT in bit 0 */
	u8 ipv6only;
	u8 over_ipv6; /* TCP: the connection's packets are IPv6 ones */
	int bound_dev_if;
	hash_list_node node; /* in the protocol's hash */
	net_namespace *net;
	refcount_t refcnt;
	hash_list_node bind_node; /* in the protocol's bind hash */
	list_head proto_node;     /* in a per-protocol list */
	proto *prot;
	u8 v6_daddr[16];
	u8 v6_rcv_saddr[16];
	u64 cookie;

	unsigned long flags;
	u8 passcred;
	u8 passpidfd;
	u8 passrights;
	u8 userlocks;
	u8 shutdown;
	u8 no_check_tx;
	u8 no_check_rx;
	u8 txrehash;
	u16 type;
	u16 protocol;
	u16 gso_max_segs;
	u8 allocation_kern;
	u8 use_task_frag; /* sends that may sleep copy into the task's page fragment */
	u8 dst_pending_confirm;
	u8 kern_sock;

	sock_lock_state lock;
	sock_backlog backlog;
	skbuff_queue receive_queue;
	skbuff_queue error_queue;
	skbuff_queue write_queue;
	rbtree_root retransmit_queue; /* TCP: sent, unacknowledged buffers by sequence */
	timer_list retransmit_timer;  /* a connection protocol's transmit timer */
	atomic_t rmem_alloc;
	refcount_t wmem_alloc; /* 1 while the socket lives, plus the bytes in flight */
	int wmem_queued;
	int forward_alloc;
	u32 reserved_mem;
	atomic_t omem_alloc;
	int rcvbuf;
	int sndbuf;
	long rcvtimeo;
	long sndtimeo;
	int rcvlowat;
	int peek_off;
	u32 priority;
	u32 mark;
	kuid_t uid;
	gfp_mask allocation;
	int ack_backlog;
	int max_ack_backlog;
	int lingertime; /* jiffies */
	u16 tsflags;
	u8 clockid;
	u32 tskey;
	atomic_t tskey_counter;
	atomic_t zerocopy_key; /* the id of the next zero-copy send */
	sock_txtime txtime;
	u32 txhash;
	u16 tx_queue_mapping;
	int err;
	int err_soft;
	u32 disconnects;
	atomic_t drops;
	sock_drop_counter *drop_counter; /* the protocol's split count, else none (drops) */
	int write_pending;
	/* The connected peer of a local connection, kept by the families that have one. */
	sock *peer;
	s64 last_rx_stamp;
	u64 cgroup_owner; /* the owning control group's id, updated when the socket is passed on */

	dst *dst_cache; /* the cached route, under RCU */
	u32 dst_cookie;
	u64 route_caps;
	u32 gso_max_size;
	sock_page_fragment frag; /* the page small sends are copied into */
	/* Pacing: the protocol's rate (bytes a second, all ones unlimited), its ceiling
	 * (SO_MAX_PACING_RATE), the shift that turns the rate into what the host's queues may
	 * hold of this socket (rate >> 10: about 1 ms), and whether the protocol must space its
	 * departures itself (SOCK_PACING_*). */
	u64 pacing_rate;
	u64 max_pacing_rate;
	u8 pacing_shift;
	u8 pacing_status;

	sk_filter *filter;                   /* under RCU */
	struct reuseport_group *reuse_group; /* the SO_REUSEPORT group, under RCU */
	spinlock peer_lock;
	pid *peer_pid;
	const cred *peer_cred;

	socket *sk_socket;
	socket_wait *wq; /* under RCU */
	void *user_data;
	int (*backlog_rcv)(sock *sk, skbuff *skb);
	void (*destruct)(sock *sk);
	void (*state_change)(sock *sk);
	void (*data_ready)(sock *sk);
	void (*write_space)(sock *sk);
	void (*error_report)(sock *sk);
	rcu_callback rcu;
};

/* Accounting of a protocol's memory, pages in three limits. */
struct proto_memory {
	atomic_t *allocated;
	long *limits; /* three words */
	int *wmem;    /* three words: minimum, default, maximum */
	int *rmem;
	unsigned long *pressure;
	void (*enter_pressure)(sock *sk);
	void (*leave_pressure)(sock *sk);
};

/* A transport protocol's operations and accounting. */
struct proto {
	void (*close)(sock *sk, long timeout);
	int (*pre_connect)(sock *sk, const void *addr, int len);
	int (*connect)(sock *sk, const void *addr, int len);
	int (*disconnect)(sock *sk, int flags);
	sock *(*accept)(sock *sk, sock_accept_args *args);
	int (*ioctl)(sock *sk, int cmd, int *karg);
	int (*init)(sock *sk);
	void (*destroy)(sock *sk);
	void (*shutdown)(sock *sk, int how);
	int (*setsockopt)(sock *sk, int level, int optname, sockopt_pointer optval,
			  unsigned optlen);
	int (*getsockopt)(sock *sk, int level, int optname, char *optval, int *optlen);
	void (*keepalive)(sock *sk, int valbool);
	int (*sendmsg)(sock *sk, sock_message *m, size_t len);
	int (*recvmsg)(sock *sk, sock_message *m, size_t len, unsigned flags, int *addr_len);
	void (*splice_eof)(socket *s);
	int (*bind)(sock *sk, const void *addr, int len);
	int (*backlog_rcv)(sock *sk, skbuff *skb);
	/* Whether an option read of (level, name) passes by the socket-option filter hooks. */
	bool (*getsockopt_skips_hooks)(int level, int optname);
	void (*release_cb)(sock *sk);
	int (*hash)(sock *sk);
	void (*unhash)(sock *sk);
	void (*rehash)(sock *sk);
	int (*get_port)(sock *sk, u16 port);
	void (*put_port)(sock *sk);
	proto_memory memory;
	u32 obj_size;
	u32 useroffset;
	u32 usersize;
	u8 no_autobind;
	kmem_cache *slab;
	module *owner;
	char name[32];
	list_head node;
	int inuse_idx;
	/* Where an IPv6 protocol's object keeps its IPv6 part (0: right after the IPv4 record). */
	u32 ipv6_offset;
	/* Forced destruction with an error (a diagnostic request's): 0 or a negative error. */
	int (*forced_destroy)(sock *sk, int err);
};

/* The socket file's non-blocking open flag. */
constexpr u32 SOCKET_FILE_NONBLOCK = 0x800;

/* How many protocols the per-namespace in-use counters can count. */
constexpr int PROTO_INUSE_NR = 64;

/* Option memory a socket may hold by default ("optmem_max"). */
constexpr int SOCK_OPTMEM_DEFAULT = 20480;
/* The smallest buffers (room for one minimal packet and its overhead). */
constexpr int SOCK_MIN_SNDBUF = int(2 * skb_truesize_of(2048));
constexpr int SOCK_MIN_RCVBUF = int(skb_truesize_of(2048));
/* The global buffer limits and defaults ("net.core" settings). */
extern "C" {
extern int sysctl_wmem_max, sysctl_rmem_max, sysctl_wmem_default, sysctl_rmem_default;
extern int sysctl_optmem_max_default;
/* "devconf_inherit_init_net": where a new namespace's device-settings templates come from
 * (each family's own rule reads it; 0 to 3). */
extern int sysctl_devconf_inherit_init_net;
}

/* Adds n to the socket's drop count. */
static inline void sock_drops_add(sock *sk, int n)
{
	if (sock_drop_counter *c = sk->drop_counter) {
		bool bh =
		    u32(preempt_count()) & (PCOUNT_HARDIRQ_MASK | PCOUNT_SOFTIRQ | PCOUNT_NMI);
		atomic_add(n, &c->count[bh ? 0 : 1]);
	} else {
		atomic_add(n, &sk->drops);
	}
}
static inline void sock_drops_inc(sock *sk)
{
	sock_drops_add(sk, 1);
}
static inline u32 sock_drops_read(const sock *sk)
{
	if (const sock_drop_counter *c = sk->drop_counter)
		return u32(atomic_read(&c->count[0])) + u32(atomic_read(&c->count[1]));
	return u32(atomic_read(&sk->drops));
}

static inline bool sock_flag(const sock *sk, sock_flag_bit bit)
{
	return (sk->flags >> bit) & 1;
}
static inline void sock_set_flag(sock *sk, sock_flag_bit bit)
{
	__atomic_fetch_or(&sk->flags, 1ul << bit, __ATOMIC_RELAXED);
}
static inline void sock_reset_flag(sock *sk, sock_flag_bit bit)
{
	__atomic_fetch_and(&sk->flags, ~(1ul << bit), __ATOMIC_RELAXED);
}
static inline void sock_valbool_flag(sock *sk, sock_flag_bit bit, int valbool)
{
	if (valbool)
		sock_set_flag(sk, bit);
	else
		sock_reset_flag(sk, bit);
}

static inline net_namespace *sock_net(const sock *sk)
{
	return sk->net;
}

static inline void sock_hold(sock *sk)
{
	refcount_inc(&sk->refcnt);
}

static inline int sk_rmem_alloc_get(const sock *sk)
{
	return atomic_read(&sk->rmem_alloc);
}
/* Whether the socket's protocol keeps a memory account (its receive buffers are charged). */
static inline bool sock_accounts_memory(const sock *sk)
{
	return sk->prot && sk->prot->memory.allocated;
}
static inline int sk_wmem_alloc_get(const sock *sk)
{
	return int(refcount_read(&sk->wmem_alloc)) - 1;
}
static inline bool sock_writeable(const sock *sk)
{
	return refcount_read(&sk->wmem_alloc) < unsigned(sk->sndbuf >> 1);
}
static inline long sock_rcvtimeo(const sock *sk, bool noblock)
{
	return noblock ? 0 : sk->rcvtimeo;
}
static inline long sock_sndtimeo(const sock *sk, bool noblock)
{
	return noblock ? 0 : sk->sndtimeo;
}
static inline int sock_rcvlowat(const sock *sk, bool waitall, int len)
{
	int v = waitall ? len : (sk->rcvlowat < len ? sk->rcvlowat : len);
	return v ? v : 1;
}
static inline bool sock_owned_by_user(const sock *sk)
{
	return sk->lock.owned != 0;
}

extern "C" {
/* Registry: 0, -EINVAL for a family out of range, -EEXIST when the family has a creator. */
[[nodiscard]] int sock_register(const socket_family *fam);
void sock_unregister(int family);
/* Protocol records: the object cache and the in-use counter slot; 0 or -ENOBUFS/-ENOSPC. */
[[nodiscard]] int proto_register(proto *prot, bool alloc_slab);
void proto_unregister(proto *prot);
/* The in-use count of a protocol in a namespace, and its change by one. */
int sock_protocol_inuse_value(net_namespace *net, const proto *prot);
/* The in-use count of the registered protocol called name (0 when none is). */
int sock_protocol_inuse_by_name(net_namespace *net, const char *name);
void sock_prot_inuse_add(net_namespace *net, const proto *prot, int val);
/* A family's lines of /proc/net/sockstat, printed after the socket layer's own. */
struct sockstat_lines {
	list_head list;
	void (*show)(seq_file *seq, net_namespace *net);
};
void sockstat_lines_register(sockstat_lines *lines);
/* Sockets in use system-wide ("sockets: used"). */
int sock_inuse_count(void);
/* The /proc/net/sockstat line of the socket layer. */
void sock_count_show(seq_file *seq, net_namespace *net);

/* A socket of a registered family: 0 with *out set, -EAFNOSUPPORT without the family. */
[[nodiscard]] int sock_create(int family, int type, int protocol, socket **out);
[[nodiscard]] int sock_create_kern(net_namespace *net, int family, int type, int protocol,
				   socket **out);
/* A bare socket object (an inode of the socket file system): 0 or -ENOMEM. */
[[nodiscard]] int sock_create_bare(int family, int type, int protocol, socket **out);
/* Releases a socket: the family's release, then the object (a socket with a file goes with the
 * file's last reference). */
void sock_release(socket *s);

/* A file for the socket (flags: access mode and non-blocking); an error pointer on failure, when
 * the socket is released too. */
[[nodiscard]] file *socket_file_alloc(socket *s, u32 flags, const char *name);
/* The socket of a socket file, or none. */
socket *sock_file_to_socket(const file *f);
/* The inode of the socket file system that holds a socket. */
struct inode *sock_inode_of(socket *s);
/* The socket of descriptor fd with a file reference: *err -EBADF or -ENOTSOCK when none. */
socket *sockfd_lookup(int fd, int *err);
/* Drops the file reference sockfd_lookup took. */
void sockfd_put(socket *s);
/* A socket file passed to another process changes owner (descriptor passing). */
void sock_file_received(file *f);

[[nodiscard]] int sock_sendmsg(socket *s, sock_message *m);
[[nodiscard]] int sock_recvmsg(socket *s, sock_message *m, unsigned flags);
[[nodiscard]] int kernel_bind(socket *s, sock_address *addr, int len);
[[nodiscard]] int kernel_connect(socket *s, const void *addr, int len, unsigned flags);
[[nodiscard]] int kernel_sendmsg(socket *s, sock_message *m, kvec *vec, size_t count, size_t len);
[[nodiscard]] int kernel_recvmsg(socket *s, sock_message *m, kvec *vec, size_t count, size_t len,
				 unsigned flags);
[[nodiscard]] int kernel_sock_shutdown(socket *s, int how);

/* The protocol-side record: allocation (a namespace reference, the protocol's cache), the
 * generic defaults, and its release with the last reference. */
[[nodiscard]] sock *sk_alloc(net_namespace *net, int family, gfp_mask gfp, proto *prot, bool kern);
void sock_init_data(socket *s, sock *sk);
/* A new socket of sk's family and protocol carrying sk's generic settings (type, bound device,
 * owner, priority, buffer locks, pacing, the inherited flags, linger and time-outs), with
 * empty queues and memory counts; two references and its spin lock held by the caller. None
 * when memory is short. */
[[nodiscard]] sock *sock_clone_locked(const sock *sk, gfp_mask gfp);
void sk_free(sock *sk);
void sock_put(sock *sk);
/* The socket record loses its sock (the sock is dead, its wait gone). */
void sock_orphan(sock *sk);
void sock_graft(sock *sk, socket *parent);
/* The common close of datagram sockets: destroy hook, unhash, orphan, last reference. */
void sock_common_close_release(sock *sk, long timeout);
/* The peer credentials and pid of a connected socket (SO_PEERCRED, SO_PEERPIDFD). */
void sock_set_peer_from_current(sock *sk);
void sock_copy_peer(sock *to, const sock *from);

/* The socket lock. */
void lock_sock_nested(sock *sk, int subclass);
void release_sock(sock *sk);
/* The fast form: false with only the spin lock held (bottom halves off) when nobody owned it,
 * true after taking ownership. */
bool sock_lock_fast(sock *sk);
void sock_unlock_fast(sock *sk, bool slow);
/* Queues skb on the backlog of a socket its user holds: 0, or -ENOBUFS over the limit. */
[[nodiscard]] int sock_add_backlog(sock *sk, skbuff *skb, u32 limit);
/* Runs the backlog with the lock owned, then the protocol's release callback. */
void sock_drain_backlog(sock *sk);

/* Options of level 1: 0 or a negative error. */
[[nodiscard]] int sock_generic_setsockopt(socket *s, int level, int optname, sockopt_pointer optval,
					  unsigned optlen);
[[nodiscard]] int sock_generic_getsockopt(socket *s, int level, int optname, char *optval,
					  int *optlen);
[[nodiscard]] int sock_set_peek_offset(sock *sk, int val);
/* Binds the socket to a device index (0: unbound): 0, -EPERM or -ENODEV. */
[[nodiscard]] int sock_bindtoindex(sock *sk, int ifindex, bool lock);
bool sock_ns_capable(const sock *sk, struct user_namespace *ns, int cap);

/* Buffers charged to the socket. */
[[nodiscard]] skbuff *sock_alloc_send_pskb(sock *sk, u32 header_len, u32 data_len, bool noblock,
					   int *errcode, int max_page_order);
[[nodiscard]] skbuff *sock_wmalloc(sock *sk, u32 size, bool force, gfp_mask gfp);
[[nodiscard]] void *sock_kmalloc(sock *sk, size_t size, gfp_mask gfp);
void sock_kfree_s(sock *sk, void *mem, size_t size);
[[nodiscard]] void *sock_kmemdup(sock *sk, const void *src, size_t size, gfp_mask gfp);
/* The send-buffer release: the buffer's size back to its sock, then write space. */
void sock_return_send_memory(skbuff *skb);
/* Charges the buffer to sk's send memory, with the releasing destructor (inline: every send's
 * buffer passes here, and a fresh one has no owner to release). */
static inline void skb_set_owner_w(skbuff *skb, sock *sk)
{
	if (skb->destructor)
		skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_return_send_memory;
	refcount_add(int(skb->truesize), &sk->wmem_alloc);
}
void sock_rfree(skbuff *skb);

/* Receive: filter, rcvbuf and drops; 0 with *reason untouched, or an error with the reason. */
[[nodiscard]] int sock_queue_rcv_skb_reason(sock *sk, skbuff *skb, u32 *reason);
[[nodiscard]] int __sock_queue_rcv_skb(sock *sk, skbuff *skb);
/* The receiver's filter: 0 when it accepts skb (trimmed, not below cap), else -EPERM. Most
 * sockets have none: told inline (the filter is read again inside the read-side section). */
[[nodiscard]] int sk_filter_run_trim_cap(sock *sk, skbuff *skb, u32 cap);
[[nodiscard]] static inline int sk_filter_trim_cap(sock *sk, skbuff *skb, u32 cap)
{
	if (!__atomic_load_n(&sk->filter, __ATOMIC_RELAXED))
		return 0;
	return sk_filter_run_trim_cap(sk, skb, cap);
}
/* Attaches a classic program from the user, or detaches the filter: 0 or an error. */
[[nodiscard]] int sk_attach_filter(const void *user_prog, sock *sk);
[[nodiscard]] int sk_detach_filter(sock *sk);
void sk_filter_release(sk_filter *fp);

/* The error queue. */
[[nodiscard]] int sock_enqueue_error_skb(sock *sk, skbuff *skb);
/* The fragment a send copies into: the task's when the socket uses it and may sleep, else the
 * socket's own. */
sock_page_fragment *sock_page_frag(sock *sk);
/* Makes room for at least 32 bytes in a socket's page fragment: false when no page was had. */
[[nodiscard]] bool sock_page_frag_reserve(sock *sk, sock_page_fragment *pf);
skbuff *sock_dequeue_error_skb(sock *sk);
/*
 * A stream sender's wait for send memory, the socket lock dropped while
 * asleep: until less is queued than the send buffer, or, when that was so
 * already (memory itself was short), for a random 2 to 201 ms. 0, -EPIPE
 * (error or send shutdown), -EAGAIN (no time left), or -ERESTARTSYS /
 * -EINTR on a signal; timeo is what is left of the time.
 */
[[nodiscard]] int stream_wait_for_memory(sock *sk, long *timeo);
/* Tells the socket's protocol that memory ran short (its enter-pressure hook). */
void sock_enter_memory_pressure(sock *sk);
/* The kinds of a memory charge. */
constexpr int SOCK_MEM_SEND = 0, SOCK_MEM_RECEIVE = 1;
/* The smallest send buffer a stream socket is cut to under memory pressure. */
constexpr int SOCK_MIN_STREAM_SNDBUF = 4480;
/* A stream sender short of memory keeps half what it has queued as its send buffer, not below
 * the smallest one or its unused reservation, unless the user fixed the buffer. */
void sock_moderate_send_buffer(sock *sk);
/*
 * Charges size bytes, rounded up to whole pages, to the socket's forward
 * allocation and its protocol's memory counter, and judges the charge by the
 * protocol's limits and pressure state (kind: SOCK_MEM_SEND or
 * SOCK_MEM_RECEIVE): 1 accepted, 0 refused with the pages taken back.
 */
[[nodiscard]] int sock_mem_schedule_pages(sock *sk, int size, int kind);
/* Takes pages out of the forward allocation and the protocol's counter. */
void sock_mem_uncharge_pages(sock *sk, int pages);
/* Gives the whole unused pages of the forward allocation back to the protocol. */
void sock_mem_reclaim_pages(sock *sk);
/* A stream socket's end: frees its receive and error queues and gives the whole pages of its
 * forward allocation back, warning when send memory is still charged (the protocol purged its
 * own queues before). */
void sock_stream_purge_queues(sock *sk);
[[nodiscard]] int sock_recv_errqueue(sock *sk, sock_message *m, int len, int level, int type);

/* Wake-ups and signals. */
void sock_def_readable(sock *sk);
void sock_def_write_space(sock *sk);
void sock_wake_async(socket_wait *wq, int how, int band);
void sock_raise_error_report(sock *sk);
void sock_signal_urgent(sock *sk);
/* Raises SIGPIPE on the caller unless flags has MSG_NOSIGNAL; returns err. */
int sock_pipe_error(unsigned flags, int err);
/* The pending error, taken (told inline: there is seldom one). */
static inline int sock_error(sock *sk)
{
	if (!__atomic_load_n(&sk->err, __ATOMIC_RELAXED))
		return 0;
	return -__atomic_exchange_n(&sk->err, 0, __ATOMIC_ACQ_REL);
}

/* Datagram receive. */
[[nodiscard]] skbuff *skb_recv_datagram(sock *sk, unsigned flags, int *err);
[[nodiscard]] skbuff *skb_take_datagram(sock *sk, skbuff_queue *q, unsigned flags, int *off,
					int *err, skbuff **last);
[[nodiscard]] int sock_wait_for_datagram(sock *sk, skbuff_queue *q, int *err, long *timeo,
					 const skbuff *last);
void skb_free_datagram(sock *sk, skbuff *skb);
u32 datagram_poll(file *f, socket *s, poll_registration *reg);
[[nodiscard]] int skb_copy_datagram_iter(const skbuff *skb, int offset, iov_iter *to, int len);
[[nodiscard]] int skb_copy_datagram_from_iter(skbuff *skb, int offset, iov_iter *from, int len);

/* Receive-side control messages: time stamps, the drop counter, the mark and priority. */
void __sock_recv_timestamp(sock_message *m, sock *sk, skbuff *skb);
/* The receive time stamp ns (real time; 0: none) as the socket's options ask for it. */
void sock_put_receive_stamp(sock_message *m, sock *sk, s64 ns);
/* The messages of a buffer with a stamp, or of a socket asking for the drop counter, the
 * mark, the priority or the wireless status. */
void sock_put_recv_cmsgs(sock_message *m, sock *sk, skbuff *skb);
/* Most reads give none of them: told inline. */
static inline void __sock_recv_cmsgs(sock_message *m, sock *sk, skbuff *skb)
{
	constexpr unsigned long asking = (1ul << SOCK_FLAG_WIFI_STATUS) |
					 (1ul << SOCK_FLAG_RXQ_OVFL) | (1ul << SOCK_FLAG_RCVMARK) |
					 (1ul << SOCK_FLAG_RCVPRIORITY);
	if (skb->tstamp || (sk->flags & asking))
		sock_put_recv_cmsgs(m, sk, skb);
}
/* The statistics an error-queue time-stamp report carries (SCM_TIMESTAMPING_OPT_STATS), when
 * it carries them. */
void sock_recv_tx_stats(sock_message *m, skbuff *skb);
void __sock_recv_wifi_status(sock_message *m, sock *sk, skbuff *skb);
/* Send-side time-stamp requests into the buffer's shared flags. */
void __sock_tx_timestamp(u32 tsflags, u8 *tx_flags);

/* Generic answers of families that lack an operation. */
int sock_accept_unsupported(socket *s, socket *newsock, sock_accept_args *args);
int sock_listen_unsupported(socket *s, int backlog);
int sock_mmap_unsupported(file *f, socket *s, vm_area_struct *area);
int sock_bind_unsupported(socket *s, sock_address *addr, int len);
int sock_connect_unsupported(socket *s, const void *addr, int len, unsigned flags);
int sock_socketpair_unsupported(socket *a, socket *b);
int sock_getname_unsupported(socket *s, sock_address *addr, int peer);
int sock_shutdown_unsupported(socket *s, int how);

/* The protocol's ioctl with the integer argument copied in and out. */
[[nodiscard]] int sock_protocol_ioctl(sock *sk, unsigned cmd, unsigned long arg);
/* The cached route if still valid, else none (the stale one dropped). */
dst *sock_dst_check_cached(sock *sk, u32 cookie);
void sock_dst_set(sock *sk, dst *d);
void sock_dst_reset(sock *sk);
void sock_apply_route_caps(sock *sk, dst *d);

/* Start-up of the socket layer (core level), and its "net/core" settings. */
void sock_boot_init(void);
void net_core_sysctls_init(void);
}
