/*
 * Network namespaces: the record every network component keeps its
 * per-namespace state in (devices, settings, the /proc tree, protocol
 * state), its life cycle, and the per-namespace operations components
 * register to set their state up and tear it down.
 */
#pragma once

#include <norva/idr.h>

#include <norva/atomic.h>
#include <norva/list.h>
#include <norva/nsproxy.h>
#include <norva/refcount.h>
#include <norva/sysctl.h>
#include <norva/types.h>

struct net_device;
struct proc_dir_entry;
struct sock;
struct sysctl_table_header;
struct ucounts;
struct user_namespace;

/* The per-namespace counters of the socket layer. */
struct net_sock_stats {
	int inuse[64]; /* sockets in use per protocol slot */
};

/* The network core's settings of a namespace (net.core). */
struct net_core_settings {
	int optmem_max;
	int somaxconn;
	int txrehash;
	sysctl_table_header *header;
};

struct net_namespace {
	namespace_common ns;
	user_namespace *user_ns;
	ucounts *ucounts_ref;
	proc_dir_entry *proc_net;      /* the root of the namespace's /proc tree */
	proc_dir_entry *proc_net_stat; /* its "stat" directory */
	list_head all;                 /* on the list of live network namespaces */
	list_head cleanup;             /* on the list of namespaces queued for teardown */
	u32 hash_mix;
	u64 cookie;
	list_head dev_list; /* the devices, in registration order (under RCU) */
	int ifindex_next;   /* the next interface index to try */
	u32 dev_base_seq;   /* changes whenever the device list does */
	net_device *loopback_dev;
	sock *rtnl; /* the routing-netlink socket (none before it exists) */
	void **gen; /* per-namespace generic storage, by registration id */
	unsigned gen_count;
	net_core_settings core;
	net_sock_stats sock_stats;
	sysctl_set sysctls; /* the namespace's tables under /proc/sys/net */
	bool sysctls_ready;
	idr peer_ids; /* the ids this namespace gives other namespaces */
};

/*
 * Per-namespace operations: init runs for every namespace alive at
 * registration and each one made later; pre_exit and exit when one goes
 * (the later registration first) and at unregistration. With size set, a
 * zeroed area of that many bytes is kept per namespace under *id
 * (net_generic).
 */
struct pernet_ops {
	list_head list;
	int (*init)(net_namespace *net);
	void (*pre_exit)(net_namespace *net);
	void (*exit)(net_namespace *net);
	unsigned *id;
	size_t size;
};

extern "C" {
/* Start-up: the initial namespace's own state (main start routine). */
void net_namespace_boot_init(void);

/* The subsystems' operations run before the devices' on creation and after them on teardown. */
[[nodiscard]] int register_pernet_subsys(pernet_ops *ops);
void unregister_pernet_subsys(pernet_ops *ops);
[[nodiscard]] int register_pernet_device(pernet_ops *ops);
void unregister_pernet_device(pernet_ops *ops);
/* The generic storage of an id in a namespace; inline, as each packet's counters ask for it. */
static inline void *net_generic(const net_namespace *net, unsigned id)
{
	return id < net->gen_count ? net->gen[id] : nullptr;
}

/* Network namespaces: the old one with a reference, or a new record. */
[[nodiscard]] net_namespace *net_namespace_copy(u64 flags, user_namespace *user_ns,
						net_namespace *old);
void net_namespace_put(net_namespace *net);
/* A counted reference (none taken on the initial namespace). */
net_namespace *net_namespace_get(net_namespace *net);
/*
 * A reference on a namespace that is still in use: the initial one is
 * never counted, another one only while its count is above zero; null
 * for a namespace already going.
 */
[[nodiscard]] net_namespace *net_namespace_get_live(net_namespace *net);
/* The network namespace of t's set with a live reference, or null when t has no set. */
[[nodiscard]] net_namespace *task_net_namespace_get(task_struct *t);
/* The caller's network namespace (no reference). */
net_namespace *current_net_namespace(void);
/*
 * Drops a reference where the teardown must not run in the caller (the
 * release of a file that the teardown would remove, a soft interrupt):
 * the last one queues it on the system work queue.
 */
void net_namespace_put_deferred(net_namespace *net);
/* Queues the teardown of a namespace whose last reference went. */
void __put_net(net_namespace *net);
/* The queued work's body: tears down every namespace queued so far. */
void net_namespace_cleanup_queued(void);
/*
 * Calls fn for each live namespace in creation order, last telling the
 * final one, until fn gives false (process context: the namespace list's
 * lock is held, so fn must not create or end namespaces).
 */
void net_namespace_for_each(bool (*fn)(net_namespace *net, bool last, void *arg), void *arg);
/* The namespace's cookie (a 64-bit id, never reused). */
u64 net_namespace_cookie(const net_namespace *net);
/* The id of peer as seen from net, -1 when none; whether it has one. */
int net_peer_id(net_namespace *net, net_namespace *peer);
bool net_peer_has_id(net_namespace *net, net_namespace *peer);
/* The id of peer as seen from net, given it (the lowest free) when it has none. */
int net_peer_id_assign(net_namespace *net, net_namespace *peer);
/* The namespace net knows by id, without a reference; none when unknown. */
net_namespace *net_peer_by_id(net_namespace *net, int id);
/* A 32-bit value that tells namespaces apart in hashes. */
static inline u32 net_hash_mix(const net_namespace *net)
{
	return net->hash_mix;
}
}

static inline bool net_eq(const net_namespace *a, const net_namespace *b)
{
	return a == b;
}
