/*
 * Socket buffers: one packet, its linear head area (head room, data, tail
 * room, then the shared-info tail that holds the page fragments and the
 * frag_list chain), the 48-byte control block its current owner keeps,
 * and the queues packets wait on. A clone shares the head area (counted in
 * the shared info) and has a record of its own; whoever changes the head
 * of a shared buffer makes it private first (pskb_expand_head).
 */
#pragma once

#include <norva/atomic.h>
#include <norva/byteorder.h>
#include <norva/bug.h>
#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/page_frag.h>
#include <norva/rbtree.h>
#include <norva/refcount.h>
#include <norva/spinlock.h>
#include <norva/types.h>

struct dst;
struct iov_iter;
struct net_device;
struct page;
struct sock;
struct skbuff;

/* The page fragments of one buffer at most. */
constexpr unsigned MAX_SKB_FRAGS = 17;
/* A send's buffer larger than this (with its link-layer room) keeps its data in pages when the
 * device can gather. */
constexpr u32 SKB_LINEAR_SEND_MAX = 16128;
/* The control block's size. */
constexpr unsigned SKB_CB_SIZE = 48;

/* One page fragment: its page (a reference held), offset and length. */
struct skb_frag {
	page *pg;
	u32 offset;
	u32 len;
};

/* Transmit time-stamp flags of the shared info. */
constexpr u8 SKB_TX_HW_TSTAMP = 0x1, SKB_TX_SW_TSTAMP = 0x2, SKB_TX_IN_PROGRESS = 0x4,
	     SKB_TX_SCHED_TSTAMP = 0x40;

/*
 * Shared-information flags: the fragments are a sender's own memory whose
 * completion record (destructor_arg) is told when the data is released, and
 * they are shared with it (to be copied before anything writes them).
 */
constexpr u8 SKB_SHINFO_ZEROCOPY = 0x1, SKB_SHINFO_SHARED_FRAGS = 0x2;

struct skbuff;

/*
 * The completion record of zero-copy data: complete runs once, when refs
 * drops to 0; copied is set when the data had to be copied after all (a
 * local receiver takes private copies).
 */
struct skb_zerocopy_record {
	void (*complete)(skb_zerocopy_record *rec, const skbuff *skb);
	refcount_t refs;
	u8 copied;
};

/*
 * The notice of a socket's zero-copy sends: the sends numbered id to
 * id + count - 1 (one number a send call), told on the socket's error queue
 * once the last buffer holding their data is released. zerocopy is 0 when a
 * send copied its data instead (the notice says so).
 */
struct skb_zerocopy_notice {
	skb_zerocopy_record rec;
	sock *sk;
	u32 id;
	u32 count;
	u32 bytes;
	u8 zerocopy;
};

/* The tail of the head area, shared by every clone of a buffer. */
struct skbuff_shared_info {
	u8 flags;
	u8 meta_len;
	u8 nr_frags;
	u8 tx_flags;
	u16 gso_size;
	u16 gso_segs;
	skbuff *frag_list;
	u32 gso_type;
	u32 tskey;
	atomic_t dataref; /* the records sharing this head area */
	void *destructor_arg;
	skb_frag frags[MAX_SKB_FRAGS];
};

/* Why a buffer was freed: core reasons below 0x10000, a family's in its upper 16 bits. */
enum skb_drop_reason : u32 {
	DROP_NONE = 0,
	DROP_CONSUMED = 1,
	DROP_NOT_SPECIFIED = 2,
	DROP_NO_SOCKET = 3,
	DROP_SOCKET_CLOSE = 4,
	DROP_SOCKET_FILTER = 5,
	DROP_SOCKET_RCVBUFF = 6,
	DROP_UNICAST_IN_L2_MULTICAST = 7,
	DROP_OTHERHOST = 8,
	DROP_PKT_TOO_SMALL = 9,
	DROP_IP_CSUM = 10,
	DROP_IP_INHDR = 11,
	DROP_IP_RPFILTER = 12,
	DROP_IP_NOPROTO = 13,
	DROP_SKB_RX_HEADROOM = 14,
	DROP_DEV_READY = 15,
	DROP_FULL_RING = 16,
	DROP_CPU_BACKLOG = 17,
	DROP_SOCKET_BACKLOG = 18,
	DROP_SOCKET_RCV_SHUTDOWN = 19,
	DROP_UDP_CSUM = 20,
	DROP_PROTO_MEM = 21,
	DROP_QDISC_DROP = 64,
	DROP_IP_OUTNOROUTES = 70,
	DROP_NEIGH_CREATEFAIL = 71,
	DROP_NEIGH_FAILED = 72,
	DROP_NEIGH_QUEUEFULL = 73,
	DROP_NEIGH_DEAD = 74,
	DROP_NOMEM = 79,
	DROP_PKT_TOO_BIG = 80,
	DROP_DUP_FRAG = 85,
	DROP_FRAG_TOO_FAR = 86,
	DROP_FRAG_REASM_TIMEOUT = 87,
	DROP_TC_EGRESS = 90,
	DROP_QUEUE_PURGE = 103,
	DROP_DEV_HDR = 104,
	DROP_UNHANDLED_PROTO = 105,
	DROP_SKB_CSUM = 106,
	DROP_SKB_GSO_SEG = 107,
	DROP_NETDEV_NOT_UP = 108,
	DROP_LOOPBACK_OUTGOING = 109,
	DROP_IP_INADDRERRORS = 110,
	DROP_IPV6DISABLED = 111,
	DROP_IPV6_TOO_MANY_EXTHDRS = 112,
	DROP_IP_INNOROUTES = 113,
	DROP_INVALID_PROTO = 114,
	DROP_IP_INVALID_SOURCE = 115,
	DROP_IP_LOCALNET = 116,
	DROP_IP_INVALID_DEST = 117,
	DROP_IP_LOCAL_SOURCE = 118,
	DROP_ARP_PVLAN_DISABLE = 119,
	DROP_IPV6_NDISC_FRAG = 120,
	DROP_IPV6_NDISC_HOP_LIMIT = 121,
	DROP_IPV6_NDISC_BAD_CODE = 122,
	DROP_IPV6_NDISC_BAD_OPTIONS = 123,
	DROP_IPV6_NDISC_NS_OTHERHOST = 124,
};
/* The reason's name as printed ("NOT_SPECIFIED"); "UNKNOWN" for a value not listed. */
extern "C" const char *skb_drop_reason_name(u32 reason);

/* Checksum states of a buffer. */
enum skb_csum_state : u8 {
	SKB_CSUM_NONE = 0,
	SKB_CSUM_UNNECESSARY = 1,
	SKB_CSUM_COMPLETE = 2,
	SKB_CSUM_PARTIAL = 3,
};

/* Packet types: to this host, broadcast, multicast, another host, sent, looped back. */
enum skb_packet_type : u8 {
	SKB_PKT_HOST = 0,
	SKB_PKT_BROADCAST = 1,
	SKB_PKT_MULTICAST = 2,
	SKB_PKT_OTHERHOST = 3,
	SKB_PKT_OUTGOING = 4,
	SKB_PKT_LOOPBACK = 5,
};

/* Time-stamp kinds (2 bits): none, the real-time clock, monotonic, TAI. */
constexpr u8 SKB_TSTAMP_NONE = 0, SKB_TSTAMP_REAL = 1, SKB_TSTAMP_MONO = 2, SKB_TSTAMP_TAI = 3;

/* A header offset not set. */
constexpr u16 SKB_HEADER_UNSET = 0xffff;

/* The route reference of a buffer: bit 0 set when no count is held on it. */
constexpr unsigned long SKB_DST_NOREF = 1ul;

struct skbuff {
	skbuff *next;
	skbuff *prev;
	union {
		/* A sent TCP buffer's place in its socket's retransmit tree (its next and previous
		 * links then keep it in the socket's send-time list). */
		rbtree_node rbnode;
		/* The copy of such a buffer handed to the device: the queued buffer it was sent
		 * from, referenced until the copy's release tells the sender it left the host. */
		skbuff *tx_origin;
	};
	net_device *dev;
	sock *sk;
	s64 tstamp;
	alignas(8) u8 cb[SKB_CB_SIZE];
	unsigned long dst_ref;
	void (*destructor)(skbuff *skb);
	u32 len;      /* bytes in all: the linear ones and the fragments */
	u32 data_len; /* bytes in the fragments and the frag_list */
	u16 mac_len;
	u16 hdr_len;
	u32 truesize;
	refcount_t users;
	u8 cloned;
	u8 nohdr;
	u8 pkt_type;
	u8 ip_summed;
	u8 tstamp_type;
	u8 l4_hash;
	u8 sw_hash;
	u8 ooo_okay;
	u8 redirected;
	u8 peeked;
	u8 head_virtual; /* the head area lies in virtual memory (a large buffer's) */
	u8 csum_valid;
	u8 nd_node_type; /* the sender's Neighbour Discovery role a tunnel's input noted; 0 none */
	u8 dst_pending_confirm; /* the next hop's neighbour is confirmed as the packet leaves */
	u16 queue_mapping;
	u16 csum_start;
	u16 csum_offset;
	u32 csum;
	u32 priority;
	u32 mark;
	u32 hash;
	be16 vlan_proto;
	u16 vlan_tci;
	be16 protocol;
	u16 transport_header;
	u16 network_header;
	u16 mac_header;
	int skb_iif;
	u8 *head;
	u8 *data;
	u32 tail; /* offsets from head */
	u32 end;
};

/* A buffer on a list of a batch receive: its next and previous links serve as the list link. */
static_assert(__builtin_offsetof(skbuff, next) == __builtin_offsetof(list_head, next) &&
	      __builtin_offsetof(skbuff, prev) == __builtin_offsetof(list_head, prev));
static inline list_head *skb_list_link(skbuff *skb)
{
	return reinterpret_cast<list_head *>(skb);
}
static inline skbuff *skb_list_take_first(list_head *head)
{
	list_head *first = head->next;
	list_del_init(first);
	auto *skb = reinterpret_cast<skbuff *>(first);
	skb->next = skb->prev = nullptr;
	return skb;
}
static inline void skb_list_add_tail(list_head *head, skbuff *skb)
{
	list_add_tail(skb_list_link(skb), head);
}

/* Whether the head area lies in virtual memory. */
static inline bool skb_head_is_virtual(const skbuff *skb)
{
	return skb->head_virtual;
}

/* The true size of a buffer holding x bytes of head area. */
constexpr u32 SKB_DATA_ALIGN(u32 x)
{
	return (x + 7u) & ~7u;
}
constexpr u32 skb_truesize_of(u32 x)
{
	return x + SKB_DATA_ALIGN(sizeof(skbuff)) + SKB_DATA_ALIGN(sizeof(skbuff_shared_info));
}

/* A queue of buffers with its lock and length. */
struct alignas(alignof(skbuff)) skbuff_queue {
	skbuff *next;
	skbuff *prev;
	u32 qlen;
	spinlock lock;
};
/* A queue head stands in for a buffer at its ends: the links sit where a buffer's do. */
static_assert(__builtin_offsetof(skbuff_queue, next) == __builtin_offsetof(skbuff, next));
static_assert(__builtin_offsetof(skbuff_queue, prev) == __builtin_offsetof(skbuff, prev));

extern "C" {
/* A buffer with size bytes of head area (no head room reserved), or none. */
[[nodiscard]] skbuff *__alloc_skb(u32 size, gfp_mask gfp);
/* The same with a head area that may lie in virtual memory when it is large. */
[[nodiscard]] skbuff *alloc_skb_virtual_head(u32 size, gfp_mask gfp);
/* A buffer for a device's receive path, with 2 bytes of head room for alignment. */
[[nodiscard]] skbuff *netdev_alloc_skb(net_device *dev, u32 size, gfp_mask gfp);
/* Drops a reference; the last one frees the buffer, the reason naming the drop. */
void sk_skb_reason_drop(sock *sk, skbuff *skb, u32 reason);
/* Frees a buffer at once (consumed). */
void skb_free_now(skbuff *skb);
/* Logs, once, that a buffer merged by large receive offload reached forwarding. */
void skb_lro_forward_warning(const skbuff *skb);
/* Frees a chain of buffers linked through next. */
void skb_free_list(skbuff *skb, u32 reason);
/* A new record sharing skb's data, or none. */
[[nodiscard]] skbuff *skb_clone(skbuff *skb, gfp_mask gfp);
/* A private copy of head and fragments, all linear, or none. */
[[nodiscard]] skbuff *skb_copy(const skbuff *skb, gfp_mask gfp);
/* A copy of head and linear data that shares the page fragments, or none. */
[[nodiscard]] skbuff *pskb_copy(skbuff *skb, gfp_mask gfp);
/* Reallocates the head area with nhead more head room and ntail more tail room, made private: 0
 * or -ENOMEM. The control block and the offsets are kept. */
[[nodiscard]] int pskb_expand_head(skbuff *skb, u32 nhead, u32 ntail, gfp_mask gfp);
/*
 * Copies a zero-copy buffer's fragments into its own head area and lets its
 * sender's record go (a local receiver may keep it indefinitely): 0, or
 * -ENOMEM with the buffer unchanged.
 */
[[nodiscard]] int skb_zerocopy_orphan(skbuff *skb, gfp_mask gfp);
/* Reallocates the head area without its free tail room, made private: 0 or -ENOMEM. */
[[nodiscard]] int skb_drop_tailroom(skbuff *skb, gfp_mask gfp);
/* Moves the data start back by len (room must be there); the new start. */
void *skb_push(skbuff *skb, u32 len);
/* Moves the data start forward by len within the linear part; the new start, or none. */
void *skb_pull(skbuff *skb, u32 len);
/* Extends the linear data by len (tail room must be there); the first new byte. */
void *skb_put(skbuff *skb, u32 len);
/* Cuts a buffer to len bytes (linear, fragments or chain); 0 or -ENOMEM. */
[[nodiscard]] int ___pskb_trim(skbuff *skb, u32 len);
/* Makes delta more bytes linear, taken from the fragments; the new tail, or none. */
void *__pskb_pull_tail(skbuff *skb, u32 delta);
/* Copies len bytes from offset out of the buffer: 0, or -EFAULT past its end. */
[[nodiscard]] int skb_copy_bits(const skbuff *skb, u32 offset, void *to, u32 len);
/* Appends from's data to to when they can share it (here: to is linear, not shared, and its
 * tailroom holds all of from); *head_stolen whether from's head now belongs to to, *delta the
 * memory to gets. False leaves both as they were. */
[[nodiscard]] bool skb_merge_into(skbuff *to, skbuff *from, bool *head_stolen, int *delta);
/* Copies len bytes into the buffer at offset: 0, or -EFAULT past its end. */
[[nodiscard]] int skb_store_into(skbuff *skb, u32 offset, const void *from, u32 len);
/* Calls fn on each piece of [offset, offset + len): 0, or -EFAULT past the end or when fn gives
 * false. */
[[nodiscard]] int skb_visit_bytes(const skbuff *skb, u32 offset, u32 len,
				  bool (*fn)(u8 *p, u32 n, void *arg), void *arg);
/* Attaches a page fragment (its reference moves to the buffer): 0 or -EMSGSIZE. */
[[nodiscard]] int skb_add_frag(skbuff *skb, page *pg, u32 offset, u32 len, u32 truesize);
/* Drops the first len bytes of skb's data, linear part then fragments (the true size stays): 0,
 * -EINVAL past the fragments, -ENOMEM when a shared head could not be made private. */
[[nodiscard]] int skb_drop_head_bytes(skbuff *skb, u32 len);
/*
 * Moves up to len bytes from the head of from to the tail of to: linear
 * bytes into to's linear tail room, fragment bytes as page references
 * (merged with to's last fragment when they continue it), with their share
 * of the true size. The bytes moved; 0 when none could be.
 */
u32 skb_move_head_bytes(skbuff *to, skbuff *from, u32 len);
/*
 * Moves the data of skb beyond len into tail, an empty linear buffer with
 * tail room for skb's linear bytes beyond len: the fragments go by
 * reference (one cut in two is held by both), with their share of the true
 * size. 0, -EINVAL, or -ENOMEM.
 */
[[nodiscard]] int skb_split_at(skbuff *skb, skbuff *tail, u32 len);
/*
 * Takes up to maxsize bytes of a page-vector iterator's pieces into skb's
 * fragments, a page reference each (the pages are shared, not copied);
 * the iterator moves on by what was taken: the bytes, -EMSGSIZE when no
 * fragment slot was left for the first piece, -EINVAL for another kind of
 * iterator. The caller charges them to a socket.
 */
[[nodiscard]] ssize_t skb_attach_pages_from_iter(skbuff *skb, iov_iter *it, size_t maxsize);
/*
 * A spliced send's step: attaches up to copy bytes of the iterator's pages to
 * skb and charges them to sk like copied bytes. Returns the bytes attached,
 * -EIO when copy runs past the iterator, or the attach's error.
 */
[[nodiscard]] ssize_t skb_append_spliced(skbuff *skb, sock *sk, iov_iter *it, u32 copy);
/*
 * Pins the user pages behind the next len bytes of the iterator and adds
 * them to skb's fragments (contiguous pieces merged), charging their size
 * to the owning socket: 0, -EMSGSIZE when the fragment slots ran out
 * (what was taken stays), -EFAULT.
 */
[[nodiscard]] int skb_zerocopy_fill_from_iter(sock *sk, skbuff *skb, iov_iter *it, size_t len);
/* A new notice for one send of size bytes (holding a socket reference), or none. */
[[nodiscard]] skb_zerocopy_notice *skb_zerocopy_notice_alloc(sock *sk, u32 size);
/*
 * The notice that covers one more send of size bytes: rec's, extended, when
 * it is the socket's last notice and can take it (*fresh false); else a new
 * one (*fresh true; the caller holds its one reference). None on failure.
 */
[[nodiscard]] skb_zerocopy_notice *
skb_zerocopy_notice_extend(sock *sk, u32 size, skb_zerocopy_record *rec, bool *fresh);
/* A failed send gives its number back; a fresh notice loses the caller's reference. */
void skb_zerocopy_notice_abort(skb_zerocopy_notice *n, bool fresh);
/* Drops a reference the caller holds on a record (the last one completes it). */
void skb_zerocopy_record_put(skb_zerocopy_record *rec);
/* The notice a record is, or none when it belongs to another kind of sender. */
skb_zerocopy_notice *skb_zerocopy_notice_of(skb_zerocopy_record *rec);
/* Makes rec the buffer's zero-copy record (a reference of its own); a buffer with one keeps it. */
void skb_zerocopy_attach(skbuff *skb, skb_zerocopy_record *rec);
/*
 * Makes sure the fragment has at least size bytes free (size at most a
 * page): the page kept when only the fragment holds it, else a new page.
 * False when no page could be had.
 */
[[nodiscard]] bool skb_page_frag_refill(u32 size, sock_page_fragment *pf, gfp_mask gfp);
/* The 32-bit one's-complement sum of len bytes from offset, started at csum. */
u32 skb_checksum(const skbuff *skb, u32 offset, u32 len, u32 csum);
/* Completes a partial checksum in software: 0, or -ENOMEM / -EINVAL. */
[[nodiscard]] int skb_checksum_help(skbuff *skb);
/* Marks the checksum partial at start and offset (within the linear part): false when out of
 * range. */
bool skb_partial_csum_set(skbuff *skb, u16 start, u16 off);
/* Clears the state that must not cross a namespace (or a re-injection). */
void skb_scrub_packet(skbuff *skb, bool xnet);
/* Delivers a transmit time stamp to the buffer's socket (software when hwtstamp is none). */
void skb_tstamp_tx(skbuff *orig, const s64 *hwtstamp);
/* Delivers to sk the time stamp of orig's data acknowledged by the peer (now, real time). */
void skb_tstamp_acked(skbuff *orig, sock *sk);
/* Charges the buffer to sk's send or receive memory, with the releasing destructor. */
void skb_set_owner_w(skbuff *skb, sock *sk);
void skb_set_owner_r(skbuff *skb, sock *sk);
/* Runs and clears the destructor: the buffer belongs to no socket afterwards. */
void skb_orphan(skbuff *skb);
/* The destructor of a socket attached by an early lookup without a reference: releases nothing. */
void sock_prefetched_release(skbuff *skb);
static inline bool skb_sk_is_prefetched(const skbuff *skb)
{
	return skb->destructor == sock_prefetched_release;
}
/* A buffer not shared with others: skb itself, a clone (the old reference dropped), or none. */
[[nodiscard]] skbuff *skb_share_check(skbuff *skb, gfp_mask gfp);
/* A private buffer: skb itself, or a copy with the old one freed, or none. */
[[nodiscard]] skbuff *skb_unshare(skbuff *skb, gfp_mask gfp);

/* Locked queues. */
void skb_queue_init(skbuff_queue *q);
void skb_queue_tail(skbuff_queue *q, skbuff *skb);
void skb_queue_head(skbuff_queue *q, skbuff *skb);
skbuff *skb_dequeue(skbuff_queue *q);
skbuff *skb_dequeue_tail(skbuff_queue *q);
void skb_unlink(skbuff *skb, skbuff_queue *q);
/* Frees every buffer of the queue with the reason. */
void skb_queue_purge_reason(skbuff_queue *q, u32 reason);
/* Drops the ICMP and ICMPv6 error records of an error queue; other records stay. */
void skb_error_queue_purge_icmp(skbuff_queue *q);

/* The route of the buffer (none: no route). */
void skb_dst_drop(skbuff *skb);
/* Turns a reference held without a count into a counted one; false when the route is going. */
bool skb_dst_force(skbuff *skb);
}

static inline skbuff_shared_info *skb_shinfo(const skbuff *skb)
{
	return reinterpret_cast<skbuff_shared_info *>(skb->head + skb->end);
}

/* The record of a buffer's zero-copy data, or none. */
static inline skb_zerocopy_record *skb_zerocopy_of(const skbuff *skb)
{
	skbuff_shared_info *sh = skb_shinfo(skb);
	return (sh->flags & SKB_SHINFO_ZEROCOPY)
		   ? static_cast<skb_zerocopy_record *>(sh->destructor_arg)
		   : nullptr;
}

static inline u32 skb_headlen(const skbuff *skb)
{
	return skb->len - skb->data_len;
}

static inline bool skb_is_nonlinear(const skbuff *skb)
{
	return skb->data_len != 0;
}

static inline u8 *skb_tail_pointer(const skbuff *skb)
{
	return skb->head + skb->tail;
}

static inline u8 *skb_end_pointer(const skbuff *skb)
{
	return skb->head + skb->end;
}

static inline u32 skb_headroom(const skbuff *skb)
{
	return u32(skb->data - skb->head);
}

static inline u32 skb_tailroom(const skbuff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : skb->end - skb->tail;
}

static inline void skb_reserve(skbuff *skb, u32 len)
{
	skb->data += len;
	skb->tail += len;
}

static inline skbuff *skb_get(skbuff *skb)
{
	refcount_inc(&skb->users);
	return skb;
}

static inline bool skb_shared(const skbuff *skb)
{
	return refcount_read(&skb->users) != 1;
}

/* The head area is shared with a clone. */
static inline bool skb_cloned(const skbuff *skb)
{
	return skb->cloned && atomic_read(&skb_shinfo(skb)->dataref) != 1;
}

static inline void skb_trim(skbuff *skb, u32 len)
{
	if (skb->len > len)
		(void)___pskb_trim(skb, len);
}

[[nodiscard]] static inline int pskb_trim(skbuff *skb, u32 len)
{
	return len < skb->len ? ___pskb_trim(skb, len) : 0;
}

/* Whether len bytes are (or could be made) linear. */
[[nodiscard]] static inline bool pskb_may_pull(skbuff *skb, u32 len)
{
	if (len <= skb_headlen(skb))
		return true;
	if (len > skb->len)
		return false;
	return __pskb_pull_tail(skb, len - skb_headlen(skb)) != nullptr;
}

/* Header offsets. */
static inline void skb_reset_mac_header(skbuff *skb)
{
	skb->mac_header = u16(skb->data - skb->head);
}
static inline bool skb_mac_header_was_set(const skbuff *skb)
{
	return skb->mac_header != SKB_HEADER_UNSET;
}
static inline u8 *skb_mac_header(const skbuff *skb)
{
	return skb->head + skb->mac_header;
}
static inline void skb_reset_network_header(skbuff *skb)
{
	skb->network_header = u16(skb->data - skb->head);
}
static inline void skb_set_network_header(skbuff *skb, int offset)
{
	skb->network_header = u16(skb->data - skb->head + offset);
}
static inline u8 *skb_network_header(const skbuff *skb)
{
	return skb->head + skb->network_header;
}
static inline int skb_network_offset(const skbuff *skb)
{
	return int(skb_network_header(skb) - skb->data);
}
static inline void skb_reset_transport_header(skbuff *skb)
{
	skb->transport_header = u16(skb->data - skb->head);
}
static inline void skb_set_transport_header(skbuff *skb, int offset)
{
	skb->transport_header = u16(skb->data - skb->head + offset);
}
static inline u8 *skb_transport_header(const skbuff *skb)
{
	return skb->head + skb->transport_header;
}

/* The route: a dst pointer with the no-reference bit. */
static inline dst *skb_dst(const skbuff *skb)
{
	return reinterpret_cast<dst *>(skb->dst_ref & ~SKB_DST_NOREF);
}
static inline void skb_dst_set(skbuff *skb, dst *d)
{
	skb->dst_ref = reinterpret_cast<unsigned long>(d);
}
static inline void skb_dst_set_noref(skbuff *skb, dst *d)
{
	skb->dst_ref = reinterpret_cast<unsigned long>(d) | SKB_DST_NOREF;
}

static inline void skb_clear_hash(skbuff *skb)
{
	skb->hash = 0;
	skb->sw_hash = 0;
	skb->l4_hash = 0;
}

/*
 * The links that a buffer and a queue head share at their start: a queue
 * is its own first and last element, so a neighbour's links are written
 * through this record, which both can stand for.
 */
struct skbuff_links {
	skbuff *next;
	skbuff *prev;
};
static_assert(offsetof(skbuff, next) == offsetof(skbuff_links, next) &&
	      offsetof(skbuff, prev) == offsetof(skbuff_links, prev));
static_assert(offsetof(skbuff_queue, next) == offsetof(skbuff_links, next) &&
	      offsetof(skbuff_queue, prev) == offsetof(skbuff_links, prev));
static inline skbuff_links *skb_links_of(skbuff *s)
{
	return reinterpret_cast<skbuff_links *>(s);
}

/* Queue helpers, with the queue's lock held by the caller. */
static inline void __skb_queue_init(skbuff_queue *q)
{
	q->next = q->prev = reinterpret_cast<skbuff *>(q);
	q->qlen = 0;
}
static inline bool skb_queue_empty(const skbuff_queue *q)
{
	return q->next == reinterpret_cast<const skbuff *>(q);
}
static inline u32 skb_queue_len(const skbuff_queue *q)
{
	return q->qlen;
}
static inline skbuff *skb_peek(const skbuff_queue *q)
{
	skbuff *s = q->next;
	return s == reinterpret_cast<const skbuff *>(q) ? nullptr : s;
}
static inline skbuff *skb_peek_tail(const skbuff_queue *q)
{
	skbuff *s = q->prev;
	return s == reinterpret_cast<const skbuff *>(q) ? nullptr : s;
}
static inline skbuff *skb_peek_next(const skbuff *skb, const skbuff_queue *q)
{
	skbuff *s = skb->next;
	return s == reinterpret_cast<const skbuff *>(q) ? nullptr : s;
}
static inline void __skb_insert(skbuff *n, skbuff *prev, skbuff *next, skbuff_queue *q)
{
	n->next = next;
	n->prev = prev;
	skb_links_of(next)->prev = n;
	skb_links_of(prev)->next = n;
	q->qlen++;
}
static inline void __skb_queue_tail(skbuff_queue *q, skbuff *skb)
{
	__skb_insert(skb, q->prev, reinterpret_cast<skbuff *>(q), q);
}
static inline void __skb_queue_head(skbuff_queue *q, skbuff *skb)
{
	__skb_insert(skb, reinterpret_cast<skbuff *>(q), q->next, q);
}
static inline void __skb_unlink(skbuff *skb, skbuff_queue *q)
{
	q->qlen--;
	skbuff *next = skb->next, *prev = skb->prev;
	skb->next = skb->prev = nullptr;
	skb_links_of(next)->prev = prev;
	skb_links_of(prev)->next = next;
}
static inline skbuff *__skb_dequeue(skbuff_queue *q)
{
	skbuff *skb = skb_peek(q);
	if (skb)
		__skb_unlink(skb, q);
	return skb;
}
/* Moves every buffer of from to the front of to (from left empty). */
static inline void skb_queue_splice_init(skbuff_queue *from, skbuff_queue *to)
{
	if (skb_queue_empty(from))
		return;
	skbuff *first = from->next, *last = from->prev, *at = to->next;
	first->prev = reinterpret_cast<skbuff *>(to);
	to->next = first;
	last->next = at;
	skb_links_of(at)->prev = last;
	to->qlen += from->qlen;
	__skb_queue_init(from);
}

#define skb_queue_walk(q, skb) \
	for (skbuff *skb = (q)->next; skb != reinterpret_cast<skbuff *>(q); skb = skb->next)
