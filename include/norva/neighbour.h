/*
 * The neighbour cache, least form: per-protocol tables of entries that
 * map a network address on a device to its link-layer address, the state
 * machine that resolves and re-confirms them with its timers, the queue
 * of packets waiting for a resolution, the three output functions, and
 * the per-device parameters. The resolution protocols (ARP, neighbour
 * discovery) fill in their tables' operations.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/byteorder.h>
#include <norva/list.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/seqcount.h>
#include <norva/skbuff.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/types.h>

struct net_device;
struct net_namespace;
struct neighbour;
struct neighbour_table;
struct netlink_extack_record;
struct sysctl_table_entry;
struct sysctl_table_header;
struct seq_file;

/* Entry states. */
constexpr u8 NUD_INCOMPLETE = 0x01, NUD_REACHABLE = 0x02, NUD_STALE = 0x04, NUD_DELAY = 0x08,
	     NUD_PROBE = 0x10, NUD_FAILED = 0x20, NUD_NOARP = 0x40, NUD_PERMANENT = 0x80,
	     NUD_NONE = 0x00;
constexpr u8 NUD_IN_TIMER = NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE;
constexpr u8 NUD_VALID = 0xde;
constexpr u8 NUD_CONNECTED = 0xda & ~NUD_DELAY & ~NUD_PROBE;
constexpr u8 NUD_CONNECTED_OR_DELAY_OR_PROBE = 0xda;

/* An entry's flag: the neighbour is a router. */
constexpr u32 NEIGH_FLAG_ROUTER = 0x80;

/* Update flags. */
constexpr u32 NEIGH_UPDATE_F_OVERRIDE = 0x01, NEIGH_UPDATE_F_WEAK_OVERRIDE = 0x02,
	      NEIGH_UPDATE_F_OVERRIDE_ISROUTER = 0x04, NEIGH_UPDATE_F_ISROUTER = 0x40,
	      NEIGH_UPDATE_F_ADMIN = 0x80;

/* The parameters, in the order of the neighbour settings files. */
enum neigh_var : unsigned {
	NEIGH_VAR_MCAST_PROBES,
	NEIGH_VAR_UCAST_PROBES,
	NEIGH_VAR_APP_PROBES,
	NEIGH_VAR_MCAST_REPROBES,
	NEIGH_VAR_RETRANS_TIME,
	NEIGH_VAR_BASE_REACHABLE_TIME,
	NEIGH_VAR_DELAY_PROBE_TIME,
	NEIGH_VAR_INTERVAL_PROBE_TIME_MS,
	NEIGH_VAR_GC_STALETIME,
	NEIGH_VAR_QUEUE_LEN_BYTES,
	NEIGH_VAR_PROXY_QLEN,
	NEIGH_VAR_ANYCAST_DELAY,
	NEIGH_VAR_PROXY_DELAY,
	NEIGH_VAR_LOCKTIME,
	NEIGH_VAR_DATA_MAX
};

struct neighbour_parms {
	net_namespace *net;
	net_device *dev;
	list_head list;
	int (*neigh_setup)(neighbour *n);
	neighbour_table *tbl;
	sysctl_table_header *sysctl_header;
	sysctl_table_entry *sysctl_entries;
	int dead;
	refcount_t refcnt;
	rcu_callback rcu;
	int reachable_time;
	int data[NEIGH_VAR_DATA_MAX];
	u32 data_set; /* bit n: data[n] was set for this device */
};

struct neighbour_operations {
	int family;
	void (*solicit)(neighbour *n, skbuff *skb);
	/* A waiting packet of a failed entry: reported, not freed (the entry drops it). */
	void (*error_report)(neighbour *n, skbuff *skb);
	int (*output)(neighbour *n, skbuff *skb);
	int (*connected_output)(neighbour *n, skbuff *skb);
};

/* A cached link-layer header. */
constexpr unsigned HH_DATA_MAX = 32;
struct hh_cache {
	u32 hh_len;
	seqcount seq;
	u8 data[HH_DATA_MAX];
};

struct neighbour {
	neighbour *next; /* in the table's hash chain (under RCU) */
	neighbour_table *tbl;
	neighbour_parms *parms;
	unsigned long confirmed;
	unsigned long updated;
	spinlock lock;
	refcount_t refcnt;
	u32 arp_queue_len_bytes;
	skbuff_queue arp_queue;
	timer_list timer;
	unsigned long used;
	atomic_t probes;
	u8 nud_state;
	u8 type;
	u8 dead;
	u8 protocol;
	u32 flags;
	seqcount ha_seq;
	u8 ha[32];
	hh_cache hh;
	int (*output)(neighbour *n, skbuff *skb);
	const neighbour_operations *ops;
	list_head gc_list;
	rcu_callback rcu;
	net_device *dev;
	u8 primary_key[]; /* the table's key length */
};

/* The neighbour control words at the start of a packet's control block: flag 1 marks a request
 * the proxy queue held back, and when it is due. */
constexpr u32 NEIGH_CB_QUEUED_LOCALLY = 1;
struct neigh_skb_cb {
	u32 flags;
	unsigned long when;
};

/* A proxied address (for any device when dev is none). */
struct pneigh_entry {
	pneigh_entry *next;
	net_namespace *net;
	net_device *dev;
	u32 flags;
	u8 protocol;
	u8 key[];
};

constexpr unsigned NEIGH_HASH_BUCKETS = 32;
constexpr unsigned PNEIGH_HASH_BUCKETS = 16;

struct neighbour_table {
	int family;
	u32 entry_size;
	u32 key_len;
	be16 protocol;
	u32 (*hash)(const void *key, const net_device *dev, const u32 *hash_rnd);
	bool (*key_eq)(const neighbour *n, const void *key);
	int (*constructor)(neighbour *n);
	int (*pconstructor)(pneigh_entry *n);
	void (*pdestructor)(pneigh_entry *n);
	void (*proxy_redo)(skbuff *skb);
	int (*is_multicast)(const void *key);
	bool (*allow_add)(const net_device *dev, netlink_extack_record *ack);
	const char *id;
	neighbour_parms parms;
	list_head parms_list;
	int gc_interval;
	int gc_thresh1;
	int gc_thresh2;
	int gc_thresh3;
	unsigned long last_flush;
	timer_list proxy_timer;
	skbuff_queue proxy_queue;
	atomic_t entries;
	/* Solicitations received for this host's addresses, sent to a group or to it. */
	atomic_t rcv_probes_mcast;
	atomic_t rcv_probes_ucast;
	spinlock lock;
	u32 hash_rnd[4];
	neighbour *buckets[NEIGH_HASH_BUCKETS];
	pneigh_entry *phash[PNEIGH_HASH_BUCKETS];
};

/* The walk state of a table's /proc listing. */
struct neigh_seq_state {
	net_namespace *net; /* first: a network file's private area starts with its namespace */
	neighbour_table *tbl;
	unsigned bucket;
	u32 flags; /* 2: the current item is a proxy entry; 4: skip entries without resolution */
};
constexpr u32 NEIGH_SEQ_IS_PNEIGH = 2, NEIGH_SEQ_SKIP_NOARP = 4;

constexpr unsigned NEIGH_NR_TABLES = 3;

extern "C" {
void neigh_table_register(unsigned index, neighbour_table *tbl);
void neigh_table_setup(unsigned index, neighbour_table *tbl);
void neigh_table_teardown(unsigned index, neighbour_table *tbl);
neighbour_table *neigh_table_of(unsigned index);

[[nodiscard]] neighbour *neigh_create_entry(neighbour_table *tbl, const void *key, net_device *dev,
					    bool want_ref);
[[nodiscard]] neighbour *neigh_find_entry(neighbour_table *tbl, const void *key, net_device *dev);
neighbour *neigh_lookup_noref(neighbour_table *tbl, const void *key, net_device *dev);
void neigh_destroy(neighbour *n);
void neigh_remove_entry(neighbour_table *tbl, neighbour *n);
[[nodiscard]] int neigh_update_state(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags,
				     u32 nlmsg_pid);
/* Starts (or goes on with) resolution; 0 when the entry may be used now, 1 when the packet was
 * queued or dropped. A resolution that starts here sends its first probe at once when
 * immediate, else one retransmission time later. */
int neigh_resolve_start(neighbour *n, skbuff *skb, bool immediate);
neighbour *neigh_note_sender(neighbour_table *tbl, const u8 *lladdr, const void *key,
			     net_device *dev);
void neigh_flush_on_address_change(neighbour_table *tbl, net_device *dev);
void neigh_flush_on_carrier_down(neighbour_table *tbl, net_device *dev);
void neigh_flush_device(neighbour_table *tbl, net_device *dev);

int neigh_output_resolving(neighbour *n, skbuff *skb);
int neigh_output_connected(neighbour *n, skbuff *skb);
int neigh_output_direct(neighbour *n, skbuff *skb);

neighbour_parms *neigh_parms_create(net_device *dev, neighbour_table *tbl);
void neigh_parms_retire(neighbour_table *tbl, neighbour_parms *parms);
void neigh_parms_release(neighbour_parms *parms);
int neigh_random_reachable_time(int base);

[[nodiscard]] int neigh_proxy_create(neighbour_table *tbl, net_namespace *net, const void *key,
				     net_device *dev, u32 flags, u8 protocol, bool permanent);
[[nodiscard]] int neigh_proxy_delete(neighbour_table *tbl, net_namespace *net, const void *key,
				     net_device *dev);
pneigh_entry *neigh_proxy_lookup(neighbour_table *tbl, net_namespace *net, const void *key,
				 net_device *dev);
/* Queues a proxied request for a random delay below "proxy_delay" (dropped past "proxy_qlen");
 * the table's proxy redo then runs with the request marked as queued locally. */
void neigh_proxy_enqueue(neighbour_table *tbl, neighbour_parms *parms, skbuff *skb);
/* The parameters of dev in the table (the table's own when dev has none). */
neighbour_parms *neigh_parms_of(neighbour_table *tbl, net_device *dev);

void neigh_request_user_resolution(neighbour *n);
[[nodiscard]] int neigh_sysctl_table_register(net_device *dev, neighbour_parms *parms,
					      int (*handler)(const sysctl_table_entry *e, int write,
							     char *buf, size_t *lenp, s64 *ppos));
void neigh_sysctl_table_unregister(neighbour_parms *parms);

void *neigh_proc_seq_start(seq_file *seq, s64 *pos, neighbour_table *tbl, u32 flags);
void *neigh_proc_seq_next(seq_file *seq, void *v, s64 *pos);
void neigh_proc_seq_stop(seq_file *seq, void *v);
}

static inline void neigh_hold(neighbour *n)
{
	refcount_inc(&n->refcnt);
}

static inline void neigh_release(neighbour *n)
{
	if (refcount_dec_and_test(&n->refcnt))
		neigh_destroy(n);
}

static inline int neigh_parms_get(const neighbour_parms *p, neigh_var v)
{
	return p->data[v];
}
