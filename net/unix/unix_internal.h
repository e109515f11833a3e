/*
 * The local socket family's own records and the calls its files share:
 * `unix_sock` with its bound name, the per-buffer control block, the
 * socket tables, and the entry points of naming (af_unix.cc), connections
 * (unix_conn.cc), stream and datagram transfer (unix_stream.cc,
 * unix_dgram.cc) and descriptor passing with its collector (garbage.cc).
 */
#pragma once

#include <norva/err.h>
#include <norva/list.h>
#include <norva/mount.h>
#include <norva/mutex.h>
#include <norva/net.h>
#include <norva/refcount.h>
#include <norva/scm.h>
#include <norva/spinlock.h>
#include <norva/uidgid.h>
#include <norva/wait.h>

#include <asm/page.h>

struct unix_gc_vertex;
struct unix_gc_edge;
struct sysctl_table_entry;
struct sysctl_table_header;

/* The name area of a local address, and the largest address (family plus name). */
constexpr int UNIX_NAME_MAX = 108;
constexpr int UNIX_ADDRESS_MAX = 2 + UNIX_NAME_MAX;

/* The bound name, shared by reference with accepted sockets and queued messages. */
struct unix_name_record {
	refcount_t refcnt;
	int len; /* counting the 2-byte family field */
	sock_local_addr addr;
	char spare; /* a path of 108 bytes keeps its terminating zero here */
};

/* The socket's table buckets: 0-255 unnamed and path names, 256-511 abstract names. */
constexpr unsigned UNIX_HASH_SIZE = 256;
constexpr unsigned UNIX_TABLE_BUCKETS = 2 * UNIX_HASH_SIZE;

/* The local socket record; the generic part comes first (its `peer` is the connected peer). */
struct unix_sock {
	sock sk;
	unix_name_record *name;
	path bound_path;
	mutex read_lock;
	mutex bind_lock;
	sock *listener;
	unix_gc_vertex *gc_vertex;
	spinlock state_lock;
	socket_wait peer_wait;
	wait_entry peer_wake_entry;
	void *peer_wake_private;
	atomic_t queued_fd_count;
	u32 queued_unix_fd_count;
	u32 unread_bytes;
	bool report_unread;
	bool fd_receipt_flag;
	skbuff *oob_buffer;
	sock *table_next; /* the link in its `unix_socket_table` bucket */
	sock *path_next;  /* the link in its `unix_path_table` bucket */
	bool in_path_table;
};

static inline unix_sock *unix_sk(const sock *sk)
{
	return reinterpret_cast<unix_sock *>(const_cast<sock *>(sk));
}

/* What travels with every queued buffer. */
struct unix_skb_state {
	pid *sender_pid;
	kuid_t uid;
	kgid_t gid;
	scm_file_list *fp;
	u32 consumed;
	sock *receiver; /* the socket whose queue counts the files, while queued */
};
static_assert(sizeof(unix_skb_state) + sizeof(sock_skb_state) <= SKB_CB_SIZE);

static inline unix_skb_state *unix_cb(const skbuff *skb)
{
	return reinterpret_cast<unix_skb_state *>(const_cast<u8 *>(skb->cb));
}

/* Rounds up to whole pages. */
static inline u32 unix_page_align(u32 n)
{
	return (n + PAGE_SIZE - 1) & ~u32(PAGE_SIZE - 1);
}

static inline u32 unix_unread_len(const skbuff *skb)
{
	return skb->len - unix_cb(skb)->consumed;
}

/* Generic socket states the family uses. */
constexpr u8 UNIX_STATE_ESTABLISHED = 1, UNIX_STATE_CLOSE = 7, UNIX_STATE_LISTEN = 10;

/* The family's socket options of level 1. */
constexpr int SO_UNIX_REPORT_UNREAD = 84, SO_UNIX_FD_RECEIPT = 85;

/* Per-namespace state. */
struct unix_net_state {
	int max_dgram_qlen;
	sysctl_table_header *settings;
	sysctl_table_entry *settings_copy;
	sock **buckets; /* UNIX_TABLE_BUCKETS heads */
	spinlock *locks;
};
extern "C" unix_net_state *unix_net(const net_namespace *net);

static inline void unix_state_lock(sock *sk) ACQUIRE(unix_sk(sk)->state_lock)
{
	spin_lock(&unix_sk(sk)->state_lock);
}
static inline void unix_state_unlock(sock *sk) RELEASE(unix_sk(sk)->state_lock)
{
	spin_unlock(&unix_sk(sk)->state_lock);
}

/* A receiver is full when it holds more buffers than its backlog. */
static inline bool unix_recvq_full(const sock *sk)
{
	return skb_queue_len(&sk->receive_queue) > u32(sk->max_ack_backlog);
}

static inline bool unix_may_passcred(const sock *sk)
{
	return sk->passcred || sk->passpidfd;
}

/* A socket has no peer or names the other one as its peer. */
static inline bool unix_may_send(const sock *sk, const sock *osk)
{
	return !osk->peer || osk->peer == sk;
}

/* The pid and credentials prepared outside every spin lock. */
struct unix_peer_credentials {
	pid *peer_pid;
	const cred *peer_cred;
};

extern "C" {
extern const socket_family_ops unix_stream_ops, unix_dgram_ops, unix_seqpacket_ops;

/* af_unix.cc */
/* The abstract name's bucket: 256 plus the folded checksum of the address, mixed with the type. */
unsigned unix_abstract_hash(const sock_local_addr *addr, int len, int type);
[[nodiscard]] sock *unix_create1(net_namespace *net, socket *s, bool kern, int type);
void unix_release_socket(sock *sk, bool embryo);
[[nodiscard]] sock *unix_find_peer(net_namespace *net, sock_address *addr, int len, int type,
				   unsigned flags);
[[nodiscard]] int unix_autoname(sock *sk);
[[nodiscard]] int unix_check_address(const sock_address *addr, int len);
int unix_max_dgram_qlen(net_namespace *net);
/* Copies the sender's name of skb (its owner) into the message, if the message asks. */
void unix_copy_addr(sock_message *m, sock *sender);
void unix_name_put(unix_name_record *name);
[[nodiscard]] int unix_ioctl(socket *s, unsigned cmd, unsigned long arg);
[[nodiscard]] int unix_setsockopt(socket *s, int level, int optname, sockopt_pointer optval,
				  unsigned optlen);
void unix_show_fdinfo(seq_file *m, socket *s);
int unix_release(socket *s);
int unix_bind(socket *s, sock_address *addr, int len);
int unix_getname(socket *s, sock_address *addr, int peer);
void unix_write_space(sock *sk);
void unix_sock_destructor(sock *sk);

/* unix_conn.cc */
[[nodiscard]] int unix_prepare_credentials(unix_peer_credentials *pc);
void unix_drop_credentials(unix_peer_credentials *pc);
int unix_listen(socket *s, int backlog);
int unix_stream_connect(socket *s, const void *addr, int len, unsigned flags);
int unix_accept(socket *s, socket *newsock, sock_accept_args *args);
int unix_socketpair(socket *a, socket *b);
int unix_shutdown(socket *s, int how);
/* Entered with other's state lock held, which it releases. The remaining timeout. */
long unix_wait_for_room(sock *other, long timeo) RELEASE(unix_sk(other)->state_lock);

/* unix_stream.cc */
int unix_stream_sendmsg(socket *s, sock_message *m, size_t len);
int unix_stream_recvmsg(socket *s, sock_message *m, size_t len, unsigned flags);
ssize_t unix_stream_splice_read(socket *s, s64 *ppos, pipe_info *pipe, size_t len, unsigned flags);
int unix_stream_read_skb(sock *sk, skb_read_actor actor);
u32 unix_stream_poll(file *f, socket *s, poll_registration *reg);
int unix_seqpacket_sendmsg(socket *s, sock_message *m, size_t len);
int unix_seqpacket_recvmsg(socket *s, sock_message *m, size_t len, unsigned flags);
/* The unread-byte count of option 84 and of the unread-bytes ioctl. */
int unix_inq_len(sock *sk);

/* unix_dgram.cc */
int unix_dgram_connect(socket *s, const void *addr, int len, unsigned flags);
int unix_dgram_sendmsg(socket *s, sock_message *m, size_t len);
int unix_dgram_recvmsg(socket *s, sock_message *m, size_t len, unsigned flags);
int unix_dgram_read_skb(sock *sk, skb_read_actor actor);
u32 unix_dgram_poll(file *f, socket *s, poll_registration *reg);
int unix_peer_wake_relay(wait_entry *q, unsigned mode, int flags, void *key);
void unix_peer_wake_disconnect(sock *sk, sock *other);
void unix_peer_wake_disconnect_wakeup(sock *sk, sock *other);
/* Frees the messages of a socket whose peer changed. */
void unix_dgram_disconnected(sock *sk, sock *other);

/* garbage.cc */
sock *unix_get_socket(file *f);
[[nodiscard]] int unix_attach_sender_data(scm_state *scm, skbuff *skb, bool send_files);
[[nodiscard]] int unix_attach_credentials(skbuff *skb, const sock *sk, const sock *other);
void unix_take_sender_data(skbuff *skb, scm_state *scm);
void unix_take_files(scm_state *scm, skbuff *skb);
void unix_peek_files(scm_state *scm, skbuff *skb);
void unix_count_queued_files(sock *receiver, skbuff *skb);
void unix_uncount_queued_files(sock *receiver, skbuff *skb);
void unix_buffer_destructor(skbuff *skb);
/* The plain destructor of the whole-buffer reads: send memory only. */
void unix_release_skb_extras(skbuff *skb);
void unix_settle_embryo(sock *embryo);
void unix_schedule_collector(bool with_user);
/* The collector's bookkeeping of a passed-file list leaving its buffer (or freed). */
void unix_release_file_list(scm_file_list *fpl);
}

/* The in-flight graph: one vertex per local socket in flight, one edge per queued copy of it. */
struct unix_gc_vertex {
	list_head edges;
	list_head entry;
	list_head scc_entry;
	u64 out_degree;
	u64 index;
	u64 scc_index;
};

struct unix_gc_edge {
	unix_sock *predecessor; /* the socket in flight */
	unix_sock *successor;   /* the socket whose queue holds it */
	list_head vertex_entry;
	list_head stack_entry;
};

/* The graph's lists and marks, and what a walk needs of the sockets behind the vertices. */
struct unix_gc_graph {
	list_head unvisited;
	list_head visited;
	u64 unvisited_mark;
	u64 grouped_mark;
	u64 max_live_scc_index;
};

struct unix_gc_graph_ops {
	/* The vertex of the edge's receiver (its listener's while an embryo), or none. */
	unix_gc_vertex *(*successor)(const unix_gc_edge *e);
	/* The vertex of the edge's socket in flight. */
	unix_gc_vertex *(*predecessor)(const unix_gc_edge *e);
	/* Whether every reference to the vertex's socket file is one of its in-flight copies. */
	bool (*only_in_flight)(const unix_gc_vertex *v);
	/* Takes the queued buffers of a dead vertex's socket into hit. */
	void (*collect)(unix_gc_vertex *v, void *hit);
};

extern "C" {
/* A full walk over the graph: dead components collected, the number of live cyclic ones. */
u64 unix_gc_walk(unix_gc_graph *g, const unix_gc_graph_ops *ops, void *hit);
/* A walk over the components the last full walk found: the live cyclic ones left of cyclic. */
u64 unix_gc_fast_walk(unix_gc_graph *g, const unix_gc_graph_ops *ops, void *hit, u64 cyclic);
}
