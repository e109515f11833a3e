/*
 * The destination cache, least form: the entry every route embeds at its
 * start (device, operations, metrics, input and output, the obsolete
 * marker), its allocation and release (after a grace period), and the
 * detach of an entry whose device goes away onto the blackhole device.
 * The route families (IPv4, IPv6) build their tables on it.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/list.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/skbuff.h>
#include <norva/types.h>

struct dst;
struct kmem_cache;
struct neighbour;
struct net_device;
struct net_namespace;
struct skbuff;
struct sock;

/* Route metrics: 17 values; index 0 holds the lock bits. */
constexpr unsigned RTAX_LOCK = 0, RTAX_MTU = 1, RTAX_WINDOW = 2, RTAX_RTT = 3, RTAX_RTTVAR = 4,
		   RTAX_SSTHRESH = 5, RTAX_CWND = 6, RTAX_ADVMSS = 7, RTAX_REORDERING = 8,
		   RTAX_HOPLIMIT = 9, RTAX_INITCWND = 10, RTAX_FEATURES = 11, RTAX_RTO_MIN = 12,
		   RTAX_INITRWND = 13, RTAX_QUICKACK = 14, RTAX_CC_ALGO = 15,
		   RTAX_FASTOPEN_NO_COOKIE = 16, RTAX_MAX = 17;

/* Bits of the RTAX_FEATURES metric a user may set: ECN, SACK, timestamps, fragment always,
 * microsecond TCP timestamps; and the bit the kernel adds when the route's congestion
 * control needs ECN (never shown back). */
constexpr u32 RTAX_FEATURE_ECN = 0x1, RTAX_FEATURE_SACK = 0x2, RTAX_FEATURE_TIMESTAMP = 0x4,
	      RTAX_FEATURE_ALLFRAG = 0x8, RTAX_FEATURE_TCP_USEC_TS = 0x10, RTAX_FEATURE_MASK = 0x1f,
	      ROUTE_FEATURE_CA_ECN = 0x80000000u;

/* A block of metrics shared by routes (reference-counted when not the default). */
struct dst_metrics {
	u32 metrics[RTAX_MAX];
	refcount_t refcnt;
};
/* The metrics pointer's low bits. */
constexpr unsigned long DST_METRICS_READ_ONLY = 0x1ul, DST_METRICS_REFCOUNTED = 0x2ul,
			DST_METRICS_FLAGS = 0x3ul;

/* Obsolete markers and flags. */
constexpr s16 DST_OBSOLETE_NONE = 0, DST_OBSOLETE_DEAD = 2, DST_OBSOLETE_FORCE_CHK = -1,
	      DST_OBSOLETE_KILL = -2;
constexpr u16 DST_NOXFRM = 0x2, DST_NOCOUNT = 0x8, DST_FAKE_RTABLE = 0x10, DST_XFRM_TUNNEL = 0x20,
	      DST_METADATA = 0x80;

/* A route family's operations. */
struct dst_operations {
	u16 family;
	u32 gc_thresh;
	void (*gc)(dst_operations *ops);
	dst *(*check)(dst *d, u32 cookie);
	u32 (*default_advmss)(const dst *d);
	u32 (*mtu)(const dst *d);
	u32 *(*cow_metrics)(dst *d, unsigned long old);
	void (*destroy)(dst *d);
	void (*ifdown)(dst *d, net_device *dev);
	void (*negative_advice)(sock *sk, dst *d);
	void (*link_failure)(skbuff *skb);
	void (*update_pmtu)(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
	void (*redirect)(dst *d, sock *sk, skbuff *skb);
	int (*local_out)(net_namespace *net, sock *sk, skbuff *skb);
	neighbour *(*neigh_lookup)(const dst *d, skbuff *skb, const void *daddr);
	void (*confirm_neigh)(const dst *d, const void *daddr);
	kmem_cache *kmem_cachep;
	atomic_t entries;
};

struct dst {
	net_device *dev;
	dst_operations *ops;
	unsigned long metrics;
	unsigned long expires;
	int (*input)(skbuff *skb);
	int (*output)(net_namespace *net, sock *sk, skbuff *skb);
	u16 flags;
	s16 obsolete;
	u16 header_len;
	u16 trailer_len;
	refcount_t refcnt;
	int use;
	unsigned long lastuse;
	void *lwtstate;
	rcu_callback rcu;
	s16 error;
	list_head rt_uncached;
	void *rt_uncached_list;
};

extern "C" {
/* The metrics every route starts with (all 0, read-only). */
extern const dst_metrics dst_default_metrics;

/* A new entry with one reference, the device held, discarding input and output, last use now,
 * counted in the operations; none on allocation failure. */
[[nodiscard]] dst *dst_allocate_entry(dst_operations *ops, net_device *dev, s16 obsolete,
				      u16 flags);
void dst_init_entry(dst *d, dst_operations *ops, net_device *dev, s16 obsolete, u16 flags);
/* Drops a reference; the last one destroys the entry after a grace period. */
void dst_release(dst *d);
/* The same, destroying at once. */
void dst_release_now(dst *d);
/* Marks the entry dead and moves its device reference to the blackhole device. */
void dst_detach_device(dst *d);
int dst_discard_output(net_namespace *net, sock *sk, skbuff *skb);
int dst_discard_input(skbuff *skb);
/* Copies the shared metrics into a private block before a write: the block, or none. */
u32 *dst_metrics_copy_on_write(dst *d, unsigned long old);
/* The operations of blackhole routes. */
u32 dst_blackhole_mtu_op(const dst *d);
/* The route's next hop answered its sender (the confirm flag of a send). */
static inline void dst_confirm_neigh(const dst *d, const void *daddr)
{
	if (d->ops->confirm_neigh)
		d->ops->confirm_neigh(d, daddr);
}

void dst_blackhole_pmtu_op(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
void dst_blackhole_redirect_op(dst *d, sock *sk, skbuff *skb);
}

static inline void dst_hold(dst *d)
{
	refcount_inc(&d->refcnt);
}

[[nodiscard]] static __always_inline bool dst_hold_safe(dst *d)
{
	return refcount_inc_not_zero(&d->refcnt);
}

static inline u32 *dst_metrics_ptr(const dst *d)
{
	return reinterpret_cast<u32 *>(d->metrics & ~DST_METRICS_FLAGS);
}

static inline u32 dst_metric_raw(const dst *d, unsigned metric)
{
	return dst_metrics_ptr(d)[metric];
}

/* Whether the route's lock metric fixes metric (an RTAX_ index). */
static inline bool dst_metric_locked(const dst *d, unsigned metric)
{
	return dst_metric_raw(d, RTAX_LOCK) & (1u << metric);
}

static inline u32 dst_mtu(const dst *d)
{
	return d->ops->mtu ? d->ops->mtu(d) : dst_metric_raw(d, RTAX_MTU);
}

/* The entry if it is still valid for the cookie, else none. */
static inline dst *dst_check(dst *d, u32 cookie)
{
	if (d->obsolete && d->ops->check)
		return d->ops->check(d, cookie);
	return d->obsolete == DST_OBSOLETE_DEAD ? nullptr : d;
}

/* Hands a received packet to its route's input handler. */
static inline int dst_input(skbuff *skb)
{
	return skb_dst(skb)->input(skb);
}
