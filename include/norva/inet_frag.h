/*
 * The fragment-queue engine: the protocol-independent half of
 * reassembly. Per namespace and protocol a directory keeps the queues in
 * a resizable hash table, accounts the memory of what they hold against
 * a ceiling and times them out; each queue keeps its fragments in an
 * offset-ordered tree of runs (chains of fragments without gaps) that
 * refuses overlaps, and the engine joins a complete queue into one
 * packet. The protocol front end supplies the key, the queue's
 * constructor and destructor, the expiry routine and the hash
 * parameters, decides when a queue is complete and writes its own
 * headers.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/ipv6.h>
#include <norva/rbtree.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/rhashtable.h>
#include <norva/skbuff.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/types.h>

struct kmem_cache;
struct net_namespace;
struct frag_queue;

/* One protocol's registration (static, filled by the front end). */
struct frag_protocol {
	u32 qsize;
	void (*constructor)(frag_queue *q, const void *key);
	void (*destructor)(frag_queue *q);
	void (*expire)(timer_list *t);
	rhashtable_params rhash_params;
	const char *frags_cache_name;
	kmem_cache *frags_cachep;
	refcount_t refcnt; /* 1 from start-up, one more per directory */
};

/* One namespace's reassembly state for one protocol. */
struct frag_namespace_dir {
	unsigned long high_thresh; /* bytes; 0 turns reassembly off */
	unsigned long low_thresh;
	int timeout; /* jiffies */
	int max_dist;
	frag_protocol *f;
	net_namespace *net;
	bool dead;
	rhashtable rhashtable;
	atomic_t mem; /* bytes of queued fragments and queue objects */
};

/* The IPv4 key (compared bytewise). */
struct frag_v4_key {
	be32 saddr;
	be32 daddr;
	u32 user;
	u32 vif;
	be16 id;
	u16 protocol;
};
static_assert(sizeof(frag_v4_key) == 20);

/* The IPv6 key (compared bytewise): user 0 is local delivery; iif is set only for link-local
 * and multicast destinations. */
struct frag_v6_key {
	in6_addr saddr;
	in6_addr daddr;
	u32 user;
	be32 id;
	s32 iif;
};
static_assert(sizeof(frag_v6_key) == 44);

/* Queue flags: the low bits are the front end's. */
constexpr u8 FRAG_FIRST_IN = 0x01, FRAG_LAST_IN = 0x02, FRAG_COMPLETE = 0x04, FRAG_HASH_DEAD = 0x08,
	     FRAG_DROP = 0x10;

/* The start of every protocol's queue record. */
struct frag_queue {
	rhash_head node;
	union {
		frag_v4_key v4;
		frag_v6_key v6;
		u8 bytes[44];
	} key;
	timer_list timer;
	spinlock lock;
	refcount_t refcnt; /* the hash table's and the timer's at creation */
	rbtree_root rb_fragments;
	skbuff *fragments_tail;
	skbuff *last_run_head;
	s64 stamp;
	u8 tstamp_type;
	u8 flags;
	u16 max_size;
	u32 len;  /* the datagram's length as known so far */
	u32 meat; /* bytes received */
	u32 truesize;
	frag_namespace_dir *fqdir;
	rcu_callback rcu;
};

/* What a queued fragment carries in its control block, after the family's own 24 bytes. */
struct frag_skb_cb {
	rbtree_node node;
	skbuff *next_frag;
	int offset;
	int frag_run_len;
};
constexpr u32 FRAG_CB_OFFSET = 24;
static_assert(FRAG_CB_OFFSET + sizeof(frag_skb_cb) <= SKB_CB_SIZE);
static inline frag_skb_cb *frag_cb(skbuff *skb)
{
	return reinterpret_cast<frag_skb_cb *>(skb->cb + FRAG_CB_OFFSET);
}

/* Results of frag_queue_insert. */
constexpr int FRAG_INSERT_OK = 0, FRAG_INSERT_DUP = 1, FRAG_INSERT_OVERLAP = 2,
	      FRAG_INSERT_TOOMUCH = 4;

extern "C" {
[[nodiscard]] int frag_protocol_init(frag_protocol *f);
void frag_protocol_fini(frag_protocol *f);
[[nodiscard]] int frag_dir_create(frag_namespace_dir **out, frag_protocol *f, net_namespace *net);
/* No new queues; every queue is killed. */
void frag_dir_pre_exit(frag_namespace_dir *dir);
/* Frees what is left of the directory (after frag_dir_pre_exit). */
void frag_dir_exit(frag_namespace_dir *dir);
/* The queue of key, made when missing; none over the memory ceiling or without memory. Caller
 * under RCU; no reference is taken for the caller. */
frag_queue *frag_queue_find(frag_namespace_dir *dir, const void *key);
/* Takes the queue out of service; *refs gets the references the caller is to drop. */
void frag_queue_kill(frag_queue *q, int *refs);
void frag_queue_put(frag_queue *q, int refs);
/* Queues skb covering [offset, end): FRAG_INSERT_*. */
[[nodiscard]] int frag_queue_insert(frag_queue *q, skbuff *skb, int offset, int end);
/* Drops every fragment (reason DROP_FRAG_REASM_TIMEOUT when 0) and empties the tree. */
void frag_queue_flush(frag_queue *q, u32 reason);
/*
 * Readies a complete queue for its join into skb, the fragment that
 * completed it (parent: its predecessor in its run, when it was appended
 * to one): when skb is not the first fragment, a clone of it takes its
 * place and skb takes over the first fragment's data and place, so that
 * the caller's descriptor becomes the packet; the head is made private,
 * and a head already chained hands its chain to an empty descriptor. The
 * link where the other fragments are to be chained, or none on failure
 * (the queue stays whole, skb in it).
 */
[[nodiscard]] skbuff **frag_reasm_prepare(frag_queue *q, skbuff *skb, skbuff *parent);
/*
 * Joins the queue into head (from frag_reasm_prepare): the data back at
 * the network header, the fragments in offset order copied into the
 * head's free room when try_coalesce allows and they fit, chained behind
 * it otherwise. A complete checksum stays complete (the sums added) when
 * every fragment had the head's mode, else it becomes none. The queue is
 * left empty; the family writes its own header.
 */
void frag_reasm_finish(frag_queue *q, skbuff *head, skbuff **chain_at, bool try_coalesce);
/* The first fragment (offset 0 when it arrived), still queued, or none. */
skbuff *frag_queue_first(frag_queue *q);
/* The first fragment, out of the queue (the caller owns it), or none. */
skbuff *frag_queue_pull_head(frag_queue *q);
/* The queues of a directory and their memory. */
u32 frag_dir_queue_count(frag_namespace_dir *dir);
/* The ECN of a reassembled datagram from the marks its fragments carried (one bit per code
 * point, 1 << ECN field: not-ECT, ECT(1), ECT(0), CE); FRAG_ECN_INVALID for CE mixed with
 * not-ECT. */
u8 frag_ecn_combine(u8 seen);
}
constexpr u8 FRAG_ECN_NOT_ECT = 1, FRAG_ECN_CE = 8, FRAG_ECN_INVALID = 0xff;

struct sysctl_table_entry;
/* A reassembly lifetime setting: seconds in the file, jiffies stored. */
int ipfrag_time_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos);

static inline void frag_dir_charge(frag_namespace_dir *dir, int bytes)
{
	atomic_add(bytes, &dir->mem);
}
