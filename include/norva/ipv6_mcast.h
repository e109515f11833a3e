/*
 * IPv6 multicast and anycast membership: the groups a device has joined
 * with their merged source filters, the memberships and filters of
 * sockets, the anycast addresses of devices and sockets, and the calls the
 * receive path, the socket options and address configuration make.
 */
#pragma once

#include <norva/bug.h>
#include <norva/ipv6.h>
#include <norva/mutex.h>
#include <norva/net.h>
#include <norva/preempt.h>
#include <norva/rcupdate.h>
#include <norva/types.h>

struct net_device;
struct net_namespace;
struct sock;
struct skbuff;
struct work_item;

/* Flags of a device's group. */
constexpr u32 MC_TIMER_RUNNING = 0x01, MC_LAST_REPORTER = 0x02, MC_PROGRAMMED = 0x04,
	      MC_NEVER_REPORTED = 0x08, MC_SOURCE_QUERY = 0x10;

/* The robustness variable and the socket source limit a namespace starts with. */
constexpr u8 MLD_QRV_DEFAULT = 2;
constexpr u32 MLD_MAX_MSF_DEFAULT = 64;

/* The settings "mld_qrv" (the robustness variable a device starts with, at least 1) and
 * "mld_max_msf" (the sources a socket's filter may name), shared by every namespace. */
extern "C" int mld_qrv_value, mld_max_msf_value;

/* A source of a device's group: counts of joins naming it, by mode. */
struct ipv6_mc_source {
	ipv6_mc_source *next;
	in6_addr addr;
	unsigned long count[2]; /* [MCAST_EXCLUDE], [MCAST_INCLUDE] */
	bool queried;           /* named by the pending source-specific query */
	bool was_in;            /* in the filter before the current change */
	u8 retrans;
	rcu_callback rcu; /* freed a grace period after it leaves its list */
};

/* A group joined on a device (or a deleted record still to be reported). */
struct ipv6_mc_group {
	in6_addr addr;
	ipv6_dev_state *idev; /* held */
	list_head link;       /* the device's groups, newest first */
	ipv6_mc_source *sources;
	ipv6_mc_source *deleted;
	unsigned filter_mode;
	unsigned long filter_count[2];
	u8 retrans;
	u32 flags;
	int users;
	u32 created_at;
	u32 updated_at;
	unsigned long report_due; /* while MC_TIMER_RUNNING */
	/* The device list's reference, and one (with one on idev) while the timer is pending. */
	refcount_t refcnt;
	delayed_work_item report_timer; /* the group's report, on the "mld" queue */
	rcu_callback rcu;               /* freed a grace period after the last reference */
};

/* A socket's source list, sized exactly to its count; replaced whole, never edited. */
struct ipv6_mc_sock_filter {
	rcu_callback rcu;
	u32 max;
	u32 count;
	in6_addr addrs[];
};

/* A socket's membership of a group on an interface. */
struct ipv6_mc_sockjoin {
	in6_addr addr;
	int ifindex;
	unsigned mode;
	ipv6_mc_sock_filter *sources; /* none: no source list */
	ipv6_mc_sockjoin *next;
	rcu_callback rcu;
};

/* A source request (MCAST_JOIN_SOURCE_GROUP and friends), already copied in. */
struct ipv6_group_source_request {
	u32 ifindex;
	in6_addr group;
	in6_addr source;
};

/* A whole filter (MCAST_MSFILTER): the head; the sources follow separately. */
struct ipv6_group_filter {
	u32 ifindex;
	in6_addr group;
	u32 mode;
	u32 count;
};

/* An anycast address of a device. */
struct ipv6_ac_addr {
	in6_addr addr;
	struct fib6_route_info *route; /* the anycast host route, held */
	ipv6_ac_addr *next;            /* the device's list */
	ipv6_ac_addr *hash_next;       /* the global hash */
	int users;
	refcount_t refcnt; /* freed a grace period after the last goes: readers walk under RCU */
	u32 created_at;
	u32 updated_at;
	rcu_callback rcu;
};

/* A socket's anycast join. */
struct ipv6_ac_sockjoin {
	in6_addr addr;
	int ifindex;
	ipv6_ac_sockjoin *next;
};

/*
 * The device's MLD mutex: every change of its groups, source filters and report state
 * happens under it, in process context. The receive path and /proc read the groups and
 * sources under RCU instead, and what they may be reading is freed a grace period later.
 */
static inline void ipv6_mc_lock(ipv6_dev_state *idev) ACQUIRE(idev->mc_mutex)
{
	WARN_ON_ONCE(preempt_count());
	mutex_lock(&idev->mc_mutex);
}

static inline void ipv6_mc_unlock(ipv6_dev_state *idev) RELEASE(idev->mc_mutex)
{
	mutex_unlock(&idev->mc_mutex);
}

extern "C" {
/* Device joins of kernel users. */
[[nodiscard]] int ipv6_mc_dev_join(net_device *dev, const in6_addr *group);
[[nodiscard]] int ipv6_mc_dev_join_mode(net_device *dev, const in6_addr *group, unsigned mode);
[[nodiscard]] int ipv6_mc_dev_leave(net_device *dev, const in6_addr *group);
/* The merged filter of a device's group: n sources of mode added or deleted; with delta the
 * join count of mode stays as it is (one join's sources change). */
[[nodiscard]] int ipv6_mc_filter_add(ipv6_dev_state *idev, const in6_addr *group, unsigned mode,
				     u32 n, const in6_addr *sources, bool delta);
[[nodiscard]] int ipv6_mc_filter_del(ipv6_dev_state *idev, const in6_addr *group, unsigned mode,
				     u32 n, const in6_addr *sources, bool delta);

/* Socket memberships and filters. */
[[nodiscard]] int ipv6_mc_sock_join(sock *sk, int ifindex, const in6_addr *group);
[[nodiscard]] int ipv6_mc_sock_join_mode(sock *sk, int ifindex, const in6_addr *group,
					 unsigned mode);
[[nodiscard]] int ipv6_mc_sock_leave(sock *sk, int ifindex, const in6_addr *group);
void ipv6_mc_sock_close(sock *sk);
[[nodiscard]] int ipv6_mc_source_change(bool add, unsigned mode, sock *sk,
					const ipv6_group_source_request *req);
[[nodiscard]] int ipv6_mc_filter_set(sock *sk, const ipv6_group_filter *gf,
				     const in6_addr *sources);
/* Writes mode and count back into *gf and up to its count of sources to user. */
[[nodiscard]] int ipv6_mc_filter_get(sock *sk, ipv6_group_filter *gf, void *user, u32 offset);
bool ipv6_mc_sock_accepts(const sock *sk, const in6_addr *group, const in6_addr *source);

/* Device events. */
void ipv6_mc_dev_init(ipv6_dev_state *idev);
void ipv6_mc_dev_up(ipv6_dev_state *idev);
void ipv6_mc_dev_down(ipv6_dev_state *idev);
void ipv6_mc_dev_unmap(ipv6_dev_state *idev);
void ipv6_mc_dev_destroy(ipv6_dev_state *idev);

/* The per-namespace sockets and files "igmp6" and "mcfilter6" (registered once at start-up). */
[[nodiscard]] int ipv6_mc_start(void);
void ipv6_mc_stop(void);
/* The namespace's listener-discovery control socket (hop limit 1), or none. */
sock *ipv6_mc_control_sock(const net_namespace *net);

/* Listener discovery. */
bool mld_v1_active(const ipv6_dev_state *idev);
u32 mld_mrc_to_ms(u16 mrc);
u32 mld_qqic_to_s(u8 qqic);
void mld_send_v1(const in6_addr *group, net_device *dev, u8 type);
/* Queries (type 130) and version-1 reports (131) from ICMPv6 receive: consumed. */
int mld_query_intake(skbuff *skb);
int mld_report_intake(skbuff *skb);
void mld_change_event(ipv6_dev_state *idev);
void mld_dad_complete(ipv6_dev_state *idev);
void mld_join_v1(ipv6_dev_state *idev, ipv6_mc_group *g);
void mld_state_init(ipv6_dev_state *idev);
void mld_works_init(ipv6_dev_state *idev);
/* A joined group's report timer: set up once; stopped (the pending timer's references
 * released) under the device's MLD lock. */
void mld_group_timer_init(ipv6_mc_group *g);
void mld_group_timer_stop(ipv6_mc_group *g);
/* Drops a reference of a joined group; the last frees it after a grace period. */
void ipv6_mc_group_put(ipv6_mc_group *g);
/* Frees a source taken out of its list (readers may still be on it: after a grace
 * period), and a whole list. */
void ipv6_mc_source_free(ipv6_mc_source *s);
void ipv6_mc_sources_free(ipv6_mc_source *list);
/* Frees a deleted-group record with its lists (after a grace period). */
void ipv6_mc_record_free(ipv6_mc_group *d);
void mld_works_stop(ipv6_dev_state *idev);
[[nodiscard]] int mld_start(void);
/* Undoes mld_start: the "mld" queue goes. */
void mld_stop(void);
/* The device notifier (event 23), registered last. */
[[nodiscard]] int mld_late_start(void);
void mld_late_stop(void);
/* The works (the host tests run them by hand). */
void mld_query_worker(struct work_item *w);
void mld_report_worker(struct work_item *w);
void mld_gq_worker(struct work_item *w);
void mld_ifc_worker(struct work_item *w);
void mld_dad_worker(struct work_item *w);
void mld_group_timer_expired(struct work_item *w);

/* The route-netlink notice of a device's group or anycast address, added or removed. */
void ipv6_group_notify(net_device *dev, const in6_addr *addr, u32 created_at, bool anycast,
		       bool added);

/* Anycast. */
[[nodiscard]] int ipv6_ac_dev_inc(ipv6_dev_state *idev, const in6_addr *addr);
[[nodiscard]] int ipv6_ac_dev_dec_state(ipv6_dev_state *idev, const in6_addr *addr);
[[nodiscard]] int ipv6_ac_dev_dec(net_device *dev, const in6_addr *addr);
[[nodiscard]] int ipv6_ac_sock_join(sock *sk, int ifindex, const in6_addr *addr);
[[nodiscard]] int ipv6_ac_sock_drop(sock *sk, int ifindex, const in6_addr *addr);
void ipv6_ac_sock_close(sock *sk);
void ipv6_ac_dev_destroy(ipv6_dev_state *idev);
bool ipv6_ac_addr_check(net_namespace *net, net_device *dev, const in6_addr *addr);
bool ipv6_ac_addr_check_src(net_namespace *net, net_device *dev, const in6_addr *addr);
void ipv6_anycast_start(void);
void ipv6_anycast_stop(void);
[[nodiscard]] int anycast_proc_init(net_namespace *net);
void anycast_proc_exit(net_namespace *net);
}
