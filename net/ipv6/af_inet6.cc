/*
 * The IPv6 socket family (family 10): the switch of socket types and
 * protocols, socket creation with the IPv6 defaults, bind with scope
 * identifiers and IPv4-mapped addresses, names, the family's ioctls,
 * release, the per-namespace socket and ICMPv6 defaults, the start-up
 * options "ipv6.disable", "ipv6.disable_ipv6" and "ipv6.autoconf", and
 * the start-up of the whole of IPv6 in order, undone in reverse order when
 * a step fails.
 */
#include <norva/addrconf.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/init.h>
#include <norva/inetdevice.h>
#include <norva/ioam6.h>
#include <norva/ip6_fib.h>
#include <norva/ipv6.h>
#include <norva/ipv6_mcast.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/ndisc.h>
#include <norva/rtnetlink.h>
#include <norva/sched.h>
#include <norva/seg6.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "ipv6_internal.h"
#include "ipv6_sock.h"

extern "C" {
// Set by ipv6_start when the stack is disabled at boot.
extern bool ipv6_boot_disabled;
}

namespace
{

constexpr unsigned SWITCH_TYPES = 11;
// REUSE and ICSK are applied to each new socket by ipv6_sock_create. PERMANENT makes
// switch_register refuse a later entry for the same type and protocol.
constexpr u8 SWITCH_REUSE = 0x1, SWITCH_PERMANENT = 0x2, SWITCH_ICSK = 0x4;

// Ties a socket type and protocol to the protocol's operations. A protocol of 0 accepts any
// nonzero protocol asked for.
struct ipv6_switch_entry {
	list_head list;
	u16 type;
	u16 protocol;
	proto *prot;
	const socket_family_ops *ops;
	u8 flags;
};

// One list per socket type, with permanent entries in front and the others behind them, newest
// first. Writers hold ipv6_switch_lock; ipv6_sock_create reads under RCU.
list_head ipv6_switch[SWITCH_TYPES];
constinit spinlock ipv6_switch_lock;

// Finds the entry for a type and protocol. The caller must have checked type against SWITCH_TYPES
// and must hold rcu_read_lock. *err tells an empty type list (-ESOCKTNOSUPPORT) from one where no
// protocol fits (-EPROTONOSUPPORT).
ipv6_switch_entry *switch_find(u16 type, int *protocol, int *err)
{
	*err = -ESOCKTNOSUPPORT;
	for (list_head *p = ipv6_switch[type].next; p != &ipv6_switch[type]; p = p->next) {
		auto *e = list_entry(p, ipv6_switch_entry, list);
		if (*protocol == e->protocol) {
			// If both protocols are 0 there is no actual protocol to use, so the search goes on; a
			// type with only a wildcard entry needs an explicit protocol.
			if (*protocol)
				return e;
		} else {
			// A caller passing 0 gets the first entry that has a protocol, and *protocol is
			// updated to it. Asking for 0 with an entry for 6 creates a socket of protocol 6.
			if (!*protocol) {
				*protocol = e->protocol;
				return e;
			}
			if (!e->protocol)
				return e;
		}
		*err = -EPROTONOSUPPORT;
	}
	return nullptr;
}

// Links e behind the last permanent entry and ahead of the others. A new non-permanent entry is
// therefore found before an older one of the same protocol, while a permanent one cannot be
// displaced.
int switch_register(ipv6_switch_entry *e)
{
	if (e->type >= SWITCH_TYPES) {
		_printk(KERN_ERR "IPv6: Ignoring attempt to register invalid socket type %d\n",
			int(e->type));
		return -EINVAL;
	}
	spin_lock_bh(&ipv6_switch_lock);
	list_head *last = &ipv6_switch[e->type];
	for (list_head *p = last->next; p != &ipv6_switch[e->type]; p = p->next) {
		auto *o = list_entry(p, ipv6_switch_entry, list);
		// Permanent entries are all in front, so the first one without the flag ends both the
		// conflict check and the search for the insertion point.
		if (!(o->flags & SWITCH_PERMANENT))
			break;
		if (o->protocol == e->protocol) {
			spin_unlock_bh(&ipv6_switch_lock);
			_printk(KERN_ERR "IPv6: Attempt to override permanent protocol %d\n",
				int(e->protocol));
			return -EPERM;
		}
		last = p;
	}
	list_add(&e->list, last);
	spin_unlock_bh(&ipv6_switch_lock);
	return 0;
}

// The IPv6 state lives inside the sock's own memory, so what it points to is released before the
// final free.
void ipv6_sock_destruct(sock *sk)
{
	ipv6_sock_cleanup(sk);
	inet_sock_final_free(sk);
}

// Creates the sock behind s: finds the switch entry, allocates, sets the IPv4 and IPv6 defaults,
// then lets the protocol hash and initialise it. On failure s is left without a sock.
int ipv6_sock_create(net_namespace *net, socket *s, int protocol, bool kern)
{
	if (protocol < 0 || protocol > 262)
		return -EINVAL;
	s->state = SOCK_STATE_UNCONNECTED;
	if (s->type >= SWITCH_TYPES)
		return -ESOCKTNOSUPPORT;
	int err;
	rcu_read_lock();
	ipv6_switch_entry *e = switch_find(s->type, &protocol, &err);
	rcu_read_unlock();
	if (!e)
		return err;
	// Raw sockets need CAP_NET_RAW in the user namespace that owns the network namespace, not in
	// the caller's own. Sockets made by the kernel are exempt.
	if (s->type == SOCK_TYPE_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW))
		return -EPERM;
	s->ops = e->ops;
	proto *prot = e->prot;
	sock *sk = sk_alloc(net, SOCK_FAMILY_INET6, GFP_KERNEL, prot, kern);
	if (!sk)
		return -ENOBUFS;
	inet_socket_record *inet = inet_sk(sk);
	if (e->flags & SWITCH_REUSE)
		sk->reuse = 1;
	inet_set_flag(sk, INET_FLAG_IS_ICSK, e->flags & SWITCH_ICSK);
	if (s->type == SOCK_TYPE_RAW) {
		// A raw socket has no port, so its protocol number serves as num. This also makes the
		// sk->num test below true, and the socket is hashed at creation.
		sk->num = u16(protocol);
		if (protocol == IPPROTO_RAW)
			inet_set_flag(sk, INET_FLAG_HDRINCL, true);
	}
	sock_init_data(s, sk);
	sk->type = s->type;
	sk->protocol = u16(protocol);
	sk->destruct = ipv6_sock_destruct;
	sk->backlog_rcv = prot->backlog_rcv;
	sk->txrehash = u8(net->core.txrehash);
	/* The IPv6 part sits where the protocol says, by default right after the IPv4 record. */
	ipv6_sock_info *np = reinterpret_cast<ipv6_sock_info *>(
	    reinterpret_cast<u8 *>(sk) +
	    (prot->ipv6_offset ? prot->ipv6_offset : sizeof(inet_socket_record)));
	ipv6_sock_init_defaults(sk, np);
	// The IPv4 fields get defaults too, since an IPv6 socket that is not v6-only can carry IPv4
	// through mapped addresses.
	inet->uc_ttl = -1;
	inet_set_flag(sk, INET_FLAG_MC_LOOP, true);
	inet->mc_ttl = 1;
	inet->mc_index = 0;
	inet->mc_list = nullptr;
	inet->pmtudisc = ipv4_net(net)->ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
	INIT_LIST_HEAD(&inet->table_node);
	err = 0;
	// num is nonzero already only when it was set above for raw sockets; others get theirs at bind
	// or automatic bind.
	if (sk->num) {
		inet->sport = cpu_to_be16(sk->num);
		if (prot->hash)
			err = prot->hash(sk);
	}
	if (!err && prot->init)
		err = prot->init(sk);
	// Clearing s->sk keeps the socket from pointing at the released sock. A later
	// ipv6_sock_release sees null and returns -EINVAL.
	if (err) {
		sock_common_close_release(sk, 0);
		s->sk = nullptr;
		return err;
	}
	return 0;
}

int ipv6_sock_bind(socket *s, sock_address *addr, int len)
{
	sock *sk = s->sk;
	// A protocol with its own bind takes over completely, including the length check.
	if (sk->prot->bind)
		return sk->prot->bind(sk, addr, len);
	// The older, shorter address form without scope_id is accepted. ipv6_sock_bind_core therefore
	// checks len again before reading scope_id. Flag 2 tells it to take the socket lock.
	if (len < SOCKADDR_INET6_OLD_LEN)
		return -EINVAL;
	return ipv6_sock_bind_core(sk, addr, len, 2);
}

// The lock keeps address, port and state from changing while they are copied into one answer.
int ipv6_sock_getname(socket *s, sock_address *addr, int peer)
{
	sock *sk = s->sk;
	lock_sock_nested(sk, 0);
	int r = ipv6_sock_getname_of(sk, reinterpret_cast<sockaddr_inet6 *>(addr), peer);
	release_sock(sk);
	return r;
}

// Address and route requests are handled for the whole namespace; anything else goes to the
// protocol, or gives -ENOIOCTLCMD if it has no ioctl.
int ipv6_sock_ioctl(socket *s, unsigned cmd, unsigned long arg)
{
	sock *sk = s->sk;
	net_namespace *net = sock_net(sk);
	switch (cmd) {
	case SIOCSIFADDR:
	case SIOCDIFADDR:
	case SIOCSIFDSTADDR:
		/* Every address change (adding, deleting, a tunnel's destination) is the
		 * administrator's. */
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		return ipv6_addr_ioctl(net, cmd, reinterpret_cast<void *>(arg));
	case SIOCADDRT:
	case SIOCDELRT: {
		// The route request is copied into kernel memory first, so rt6_ioctl works on a copy that
		// user space cannot alter meanwhile.
		ipv6_route_ioctl_request req;
		if (_copy_from_user(&req, reinterpret_cast<void *>(arg), sizeof(req)))
			return -EFAULT;
		return rt6_ioctl(net, cmd, &req);
	}
	default:
		break;
	}
	if (!sk->prot->ioctl)
		return -ENOIOCTLCMD;
	return sock_protocol_ioctl(sk, cmd, arg);
}

int ipv6_sock_release(socket *s)
{
	if (!s->sk)
		return -EINVAL;
	/* A socket leaves its multicast groups and anycast addresses before it goes. */
	ipv6_sock_info *np = inet_sk(s->sk)->pinet6;
	// The routing lock is taken only when there is something to leave, so closing an ordinary
	// socket does not wait for it. It must be taken before the socket lock, since it may sleep and
	// the order has to be the same everywhere.
	if (np && (np->mc_list || np->ac_list)) {
		rtnl_lock();
		lock_sock_nested(s->sk, 0);
		ipv6_mc_sock_close(s->sk);
		ipv6_ac_sock_close(s->sk);
		release_sock(s->sk);
		rtnl_unlock();
	}
	flowlabel_socket_release_all(s->sk);
	return inet_sock_release(s);
}

int ipv6_dgram_connect_entry(socket *s, const void *addr, int len, unsigned)
{
	sock *sk = s->sk;
	// Only the family field is covered by this check; the protocol's connect gets len and checks
	// the rest.
	if (len < int(sizeof(u16)))
		return -EINVAL;
	// Connecting to an unspecified family dissolves the existing association.
	if (static_cast<const sockaddr_inet6 *>(addr)->family == SOCK_FAMILY_UNSPEC)
		return sk->prot->disconnect(sk, 0);
	if (sk->prot->pre_connect)
		TRY(sk->prot->pre_connect(sk, addr, len));
	// A datagram needs a local port before it has a peer, so an unbound socket is bound
	// automatically. Any failure there is reported as -EAGAIN.
	if (!sk->num && inet_send_autobind(sk))
		return -EAGAIN;
	return sk->prot->connect(sk, addr, len);
}

int ipv6_sock_shutdown(socket *s, int how)
{
	sock *sk = s->sk;
	if (how < SOCK_SHUT_RECV || how > SOCK_SHUT_BOTH)
		return -EINVAL;
	lock_sock_nested(sk, 0);
	// A socket in state 7 reports -ENOTCONN, yet its shutdown bits are still set and state_change
	// still runs, so waiters notice.
	int err = sk->state == 7 ? -ENOTCONN : 0;
	// Adding 1 turns the argument into bits: 0, 1 and 2 become 1, 2 and 3, where 3 is both
	// directions.
	sk->shutdown |= u8(how + 1);
	sk->state_change(sk);
	release_sock(sk);
	return err;
}

/* Sending and receiving are the IPv4 family's: the automatic bind, then the protocol's. */
int ipv6_sock_sendmsg(socket *s, sock_message *m, size_t len)
{
	return inet_sock_sendmsg(s, m, len);
}

int ipv6_sock_recvmsg(socket *s, sock_message *m, size_t len, unsigned flags)
{
	return inet_sock_recvmsg(s, m, len, flags);
}

int ipv6_sock_setsockopt(socket *s, int level, int optname, sockopt_pointer optval, unsigned optlen)
{
	return s->sk->prot->setsockopt(s->sk, level, optname, optval, optlen);
}

int ipv6_sock_getsockopt(socket *s, int level, int optname, char *optval, int *optlen)
{
	return s->sk->prot->getsockopt(s->sk, level, optname, optval, optlen);
}

constexpr socket_family ipv6_family = {SOCK_FAMILY_INET6, ipv6_sock_create, nullptr};

/* The namespace's socket and ICMPv6 defaults, and the settings under net/ipv6/icmp. */
int ratemask_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return sysctl_large_bitmap_handler(e, write, buf, lenp, ppos);
}

// Sizes both the allocation and the registration, so it must equal the number of t[] entries
// filled in below.
constexpr int ICMP6_SETTINGS = 7;
/* Bounds of one-byte settings are unsigned ints. */
unsigned bound_zero = 0, bound_one = 1;

// Sets one namespace's defaults and registers its ICMPv6 settings. The table is allocated per
// namespace because its entries point into that namespace's state.
int ipv6_sock_net_init(net_namespace *net)
{
	ipv6_net_state *s = ipv6_net(net);
	s->bindv6only = 0;
	s->flowlabel_reflect = 0;
	s->auto_flowlabels = 1;
	s->flowlabel_state_ranges = 0;
	s->hop_limit_all = 64;
	s->icmp_ratelimit = 100; /* ms, that is jiffies at 1000 Hz */
	constexpr unsigned BITS = 8 * sizeof(unsigned long);
	// Sets bits 0 to 127 except bit 2, which is Packet Too Big in ICMPv6. With 64-bit longs, word
	// 0 has all bits but one and word 1 has all; types from 128 up, the informational ones, are
	// not set here.
	for (unsigned t = 0; t < 128; t++)
		if (t != 2)
			s->icmp_ratemask[t / BITS] |= 1ul << (t % BITS);
	s->icmp_ratemask_ptr = s->icmp_ratemask;
	auto *t = static_cast<sysctl_table_entry *>(
	    kzalloc(sizeof(sysctl_table_entry) * ICMP6_SETTINGS, GFP_KERNEL));
	if (!t)
		return -ENOMEM;
	t[0] = {"ratelimit", &s->icmp_ratelimit, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
		nullptr};
	t[1] = {"echo_ignore_all",
		&s->icmp_echo_ignore_all,
		1,
		0644,
		proc_dou8vec_minmax,
		nullptr,
		nullptr,
		nullptr};
	t[2] = {"echo_ignore_multicast",
		&s->icmp_echo_ignore_multicast,
		1,
		0644,
		proc_dou8vec_minmax,
		nullptr,
		nullptr,
		nullptr};
	t[3] = {"echo_ignore_anycast",
		&s->icmp_echo_ignore_anycast,
		1,
		0644,
		proc_dou8vec_minmax,
		nullptr,
		nullptr,
		nullptr};
	t[4] = {"ratemask", &s->icmp_ratemask_ptr, 256, 0644, ratemask_handler, nullptr, nullptr,
		nullptr};
	// This setting and the next are held to 0 or 1 by the two bounds; the other one-byte settings
	// pass null bounds.
	t[5] = {"error_anycast_as_unicast",
		&s->icmp_error_anycast_as_unicast,
		1,
		0644,
		proc_dou8vec_minmax,
		nullptr,
		&bound_zero,
		&bound_one};
	t[6] = {"errors_extension_mask",
		&s->icmp_errors_extension_mask,
		1,
		0644,
		proc_dou8vec_minmax,
		nullptr,
		&bound_zero,
		&bound_one};
	s->icmp_table = t;
	s->icmp_settings = net_sysctl_register(net, "net/ipv6/icmp", t, ICMP6_SETTINGS);
	if (!s->icmp_settings) {
		// After a failed registration the table is still owned here. Clearing the pointer keeps
		// the state from referring to freed memory.
		kfree(t);
		s->icmp_table = nullptr;
		return -ENOMEM;
	}
	return 0;
}

// The settings are unregistered before the table is freed, since they use it until then. Both
// pointers may be null.
void ipv6_sock_net_exit(net_namespace *net)
{
	ipv6_net_state *s = ipv6_net(net);
	if (s->icmp_settings)
		net_sysctl_unregister(s->icmp_settings);
	kfree(s->icmp_table);
	s->icmp_settings = nullptr;
	s->icmp_table = nullptr;
}

// No id or size, because the data lives in the state returned by ipv6_net. That state comes from
// the "namespace state" step, which has to run earlier.
constinit pernet_ops ipv6_sock_net_ops = {
    .list = {},
    .init = ipv6_sock_net_init,
    .pre_exit = nullptr,
    .exit = ipv6_sock_net_exit,
    .id = nullptr,
    .size = 0,
};

/* Start-up steps of this file. */
int family_start(void)
{
	return sock_register(&ipv6_family);
}

void family_stop(void)
{
	sock_unregister(SOCK_FAMILY_INET6);
}

int sock_net_start(void)
{
	return register_pernet_subsys(&ipv6_sock_net_ops);
}

void sock_net_stop(void)
{
	unregister_pernet_subsys(&ipv6_sock_net_ops);
}

// Adapts a start function without a result to the int that a start step returns.
int anycast_start(void)
{
	ipv6_anycast_start();
	return 0;
}

} // namespace

extern "C" {

/* The start-up option "ipv6.disable" (the other two are address configuration's). */
int ipv6_param_disable;

// Operations for raw sockets, which have no listening or accepting side. Members not assigned here
// stay zero.
const socket_family_ops ipv6_raw_ops = [] {
	socket_family_ops o{};
	o.family = SOCK_FAMILY_INET6;
	o.release = ipv6_sock_release;
	o.bind = ipv6_sock_bind;
	o.connect = ipv6_dgram_connect_entry;
	o.socketpair = sock_socketpair_unsupported;
	o.accept = sock_accept_unsupported;
	o.getname = ipv6_sock_getname;
	o.poll = datagram_poll;
	o.ioctl = ipv6_sock_ioctl;
	o.listen = sock_listen_unsupported;
	o.shutdown = ipv6_sock_shutdown;
	o.setsockopt = ipv6_sock_setsockopt;
	o.getsockopt = ipv6_sock_getsockopt;
	o.sendmsg = ipv6_sock_sendmsg;
	o.recvmsg = ipv6_sock_recvmsg;
	o.mmap = sock_mmap_unsupported;
	return o;
}();

// Fills only the members that stream sockets share with the rest of the family; the caller
// supplies the others, such as connect, accept and poll.
void ipv6_stream_ops_fill(socket_family_ops *o)
{
	o->family = SOCK_FAMILY_INET6;
	o->release = ipv6_sock_release;
	o->bind = ipv6_sock_bind;
	o->getname = ipv6_sock_getname;
	o->ioctl = ipv6_sock_ioctl;
}

// The switch owns the allocated entry until ipv6_switch_withdraw frees it. A refused entry was
// never linked and is freed here.
int ipv6_switch_register_entry(u16 type, u16 protocol, proto *prot, const socket_family_ops *ops,
			       u8 flags)
{
	auto *e = static_cast<ipv6_switch_entry *>(kzalloc(sizeof(ipv6_switch_entry), GFP_KERNEL));
	if (!e)
		return -ENOMEM;
	*e = {{}, type, protocol, prot, ops, flags};
	int err = switch_register(e);
	if (err)
		kfree(e);
	return err;
}

// Removes the first entry of the type with this protocol, and does nothing if there is none.
void ipv6_switch_withdraw(u16 type, u16 protocol)
{
	ipv6_switch_entry *found = nullptr;
	spin_lock_bh(&ipv6_switch_lock);
	for (list_head *p = ipv6_switch[type].next; p != &ipv6_switch[type]; p = p->next) {
		auto *e = list_entry(p, ipv6_switch_entry, list);
		if (e->protocol == protocol) {
			__list_del_entry(&e->list); /* its link stays valid for a reader on it */
			found = e;
			break;
		}
	}
	spin_unlock_bh(&ipv6_switch_lock);
	if (!found)
		return;
	// Waits until readers that may have found the entry are done. This sleeps, so it comes after
	// the spinlock is dropped.
	synchronize_net();
	kfree(found);
}

bool ipv6_address_is_local(net_namespace *net, const in6_addr *addr, net_device *dev)
{
	return ipv6_chk_addr(net, addr, dev, 0);
}

// True when a socket may bind an address the host does not have, by namespace setting or by either
// socket flag. The mapped branch of bind makes the same test with the IPv4 namespace setting.
bool ipv6_nonlocal_allowed(const sock *sk)
{
	return ipv6_net(sock_net(sk))->ip_nonlocal_bind || inet_flag(sk, INET_FLAG_FREEBIND) ||
	       inet_flag(sk, INET_FLAG_TRANSPARENT);
}

// Prepares the IPv6 part of a sock, whose memory the caller provides. Zeroing it first matters
// later: ipv6_sock_cleanup takes every nonzero pointer in it as something to release.
ipv6_sock_info *ipv6_sock_init_defaults(sock *sk, ipv6_sock_info *np)
{
	net_namespace *net = sock_net(sk);
	memset(np, 0, sizeof(*np));
	inet_sk(sk)->pinet6 = np;
	np->hop_limit = -1;
	np->pmtudisc = IPV6_PMTUDISC_WANT;
	np->mcast_hops = 1;
	ipv6_set_flag(sk, IPV6_FLAG_MC_LOOP, true);
	ipv6_set_flag(sk, IPV6_FLAG_MC_ALL, true);
	// Only the lowest bit of the namespace setting applies to sockets here.
	ipv6_set_flag(sk, IPV6_FLAG_REFLECT, ipv6_net(net)->flowlabel_reflect & 1);
	sk->ipv6only = u8(ipv6_net(net)->bindv6only);
	return np;
}

// Releases what the IPv6 part points to, but not np, which is part of the sock's memory. Pointers
// are cleared as they are released, so a second call finds nothing.
void ipv6_sock_cleanup(sock *sk)
{
	ipv6_sock_info *np = inet_sk(sk)->pinet6;
	if (!np)
		return;
	if (np->pktoptions) {
		skb_free_now(np->pktoptions);
		np->pktoptions = nullptr;
	}
	// rxpmtu and opt are swapped with null atomically, so if another path takes one at the same
	// moment, only one side gets the pointer and frees it.
	skbuff *pmtu = __atomic_exchange_n(&np->rxpmtu, nullptr, __ATOMIC_ACQ_REL);
	if (pmtu)
		skb_free_now(pmtu);
	ipv6_tx_options *opt = __atomic_exchange_n(&np->opt, nullptr, __ATOMIC_ACQ_REL);
	if (opt)
		ipv6_options_release(sk, opt);
	if (np->cork.route) {
		dst_release(np->cork.route);
		np->cork.route = nullptr;
	}
	kfree(np->cork.opt);
	np->cork.opt = nullptr;
}

// Binds sk to an address and port. Flag 2 takes the socket lock here, 8 skips the privileged port
// check, and 1 lets port 0 stay unassigned. The caller has already checked that len covers
// everything up to scope_id.
int ipv6_sock_bind_core(sock *sk, const void *uaddr, int len, u32 flags)
{
	const auto *a = static_cast<const sockaddr_inet6 *>(uaddr);
	net_namespace *net = sock_net(sk);
	ipv6_sock_info *np = ipv6_sk(sk);
	if (a->family != SOCK_FAMILY_INET6)
		return -EAFNOSUPPORT;
	u32 type = __ipv6_addr_type(&a->addr);
	if ((type & IPV6_ADDR_MULTICAST) && sk->protocol == IPPROTO_TCP)
		return -EINVAL;
	u16 port = be16_to_cpu(a->port);
	if (!(flags & 8) && port && port < 1024 && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
		return -EACCES;
	if (flags & 2)
		lock_sock_nested(sk, 0);
	int err = 0;
	// Kept so that a failed port request can restore the option after it has been forced on below.
	bool saved_v6only = sk->ipv6only;
	// Binding works only once, and only in state 7: a nonzero num means the socket already has a
	// port.
	if (sk->state != 7 || sk->num) {
		err = -EINVAL;
		goto out;
	}
	// A mapped address binds the IPv4 side, which a v6-only socket does not have. The last of the
	// four address words is the IPv4 address, and it is checked against the IPv4 tables.
	if (ipv6_addr_v4mapped(&a->addr)) {
		if (sk->ipv6only) {
			err = -EINVAL;
			goto out;
		}
		be32 v4 = a->addr.words[3];
		net_device *dev = nullptr;
		if (sk->bound_dev_if) {
			dev = __dev_get_by_index(net, sk->bound_dev_if);
			if (!dev) {
				err = -ENODEV;
				goto out;
			}
		}
		u8 kind = fib_addr_kind(net, v4);
		// A zero address means any and needs no check. Otherwise it must be local, broadcast or
		// multicast unless non-local binding is allowed.
		if (v4 != be32{} && !ipv4_net(net)->ip_nonlocal_bind &&
		    !inet_flag(sk, INET_FLAG_FREEBIND) && !inet_flag(sk, INET_FLAG_TRANSPARENT) &&
		    kind != RTN_LOCAL && kind != RTN_BROADCAST && kind != RTN_MULTICAST) {
			err = -EADDRNOTAVAIL;
			goto out;
		}
		sk->rcv_saddr = inet_sk(sk)->saddr = v4;
	} else if (type != IPV6_ADDR_ANY) {
		// The socket is tied to one IPv6 address, so the IPv4 fields must not stay zero, which
		// would read as bound to every IPv4 address.
		sk->rcv_saddr = inet_sk(sk)->saddr = cpu_to_be32(LOOPBACK4_IPV6);
		net_device *dev = nullptr;
		// Link-local addresses and multicast of scope 2 or less are ambiguous without a device. It
		// comes from scope_id when len includes that field, else from the device already bound;
		// with neither the bind fails.
		bool scoped = (type & IPV6_ADDR_LINKLOCAL) ||
			      ((type & IPV6_ADDR_MULTICAST) && ipv6_addr_mc_scope(&a->addr) <= 2);
		int ifindex = sk->bound_dev_if;
		if (scoped) {
			if (len >= int(sizeof(sockaddr_inet6)) && a->scope_id)
				ifindex = int(a->scope_id);
			if (!ifindex) {
				err = -EINVAL;
				goto out;
			}
		}
		if (ifindex) {
			dev = __dev_get_by_index(net, ifindex);
			if (!dev) {
				err = -ENODEV;
				goto out;
			}
		}
		if (!(type & IPV6_ADDR_MULTICAST) && !ipv6_nonlocal_allowed(sk) &&
		    !ipv6_address_is_local(net, &a->addr, dev)) {
			err = -EADDRNOTAVAIL;
			goto out;
		}
		// Stored only after the address checks pass. With bound_dev_if 2 and a scope_id of 3, a
		// link-local bind moves the socket to device 3.
		sk->bound_dev_if = ifindex;
	}
	*sk_v6_rcv_saddr(sk) = a->addr;
	// A multicast address can be received on but never used as a source, so np->saddr keeps its
	// previous value.
	if (!(type & IPV6_ADDR_MULTICAST))
		np->saddr = a->addr;
	// A specific IPv6 address cannot receive IPv4 traffic. The unspecified address leaves the
	// option as the user set it.
	if (type != IPV6_ADDR_ANY && !ipv6_addr_v4mapped(&a->addr))
		sk->ipv6only = 1;
	// A port is requested unless it is 0 and assignment may be put off until later. With port 0
	// and no such permission, get_port chooses one.
	if (port || !(inet_flag(sk, INET_FLAG_BIND_ADDRESS_NO_PORT) || (flags & 1))) {
		if (sk->prot->get_port && sk->prot->get_port(sk, port)) {
			// Undoes the addresses and the option, so the socket looks unbound and another bind
			// can be tried.
			sk->ipv6only = saved_v6only;
			memset(sk_v6_rcv_saddr(sk), 0, 16);
			memset(&np->saddr, 0, 16);
			sk->rcv_saddr = inet_sk(sk)->saddr = be32{};
			err = -EADDRINUSE;
			goto out;
		}
	}
	// Records which parts the user fixed. A port chosen by the protocol is not locked, as the user
	// did not ask for it.
	if (type != IPV6_ADDR_ANY)
		sk->userlocks |= SOCK_BINDADDR_LOCK;
	if (port)
		sk->userlocks |= SOCK_BINDPORT_LOCK;
	// Taken from sk->num rather than from port, because get_port may have chosen the number.
	inet_sk(sk)->sport = cpu_to_be16(sk->num);
	sk->dport = be16{};
	sk->daddr = be32{};
	memset(sk_v6_daddr(sk), 0, 16);
out:
	if (flags & 2)
		release_sock(sk);
	return err;
}

// Writes the local or peer name and returns its size, or -ENOTCONN when a peer is asked for and
// there is none. Takes no lock itself; ipv6_sock_getname does.
int ipv6_sock_getname_of(sock *sk, sockaddr_inet6 *sin, int peer)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	*sin = {};
	sin->family = SOCK_FAMILY_INET6;
	const in6_addr *addr;
	if (peer) {
		// With peer equal to 1 the connection must also be past states 7 and 2. Other nonzero
		// values need only a peer port.
		if (sk->dport == be16{} || (peer == 1 && (sk->state == 7 || sk->state == 2)))
			return -ENOTCONN;
		sin->port = sk->dport;
		sin->addr = *sk_v6_daddr(sk);
		if (ipv6_flag(sk, IPV6_FLAG_SNDFLOW))
			sin->flowinfo = np->flow_label;
		addr = &sin->addr;
	} else {
		// A socket bound to the unspecified address reports its source address, which may have
		// been chosen since.
		sin->addr = ipv6_addr_any(sk_v6_rcv_saddr(sk)) ? np->saddr : *sk_v6_rcv_saddr(sk);
		sin->port = inet_sk(sk)->sport;
		addr = &sin->addr;
	}
	sin->scope_id = ipv6_scope_id_for(addr, sk->bound_dev_if);
	return int(sizeof(*sin));
}

/* Start-up, in order; a failing step's error returns after every earlier step is undone in
 * reverse order. */
const ipv6_start_step ipv6_start_steps[] = {
    {"namespace state", ipv6_net_state_start, ipv6_net_state_stop},
    {"raw protocol", raw6_startup, raw6_stop},
    {"echo protocol", ping6_proto_register, ping6_proto_unregister},
    {"family", family_start, family_stop},
    {"namespace operations", sock_net_start, sock_net_stop},
    {"ICMPv6", icmp6_startup, icmp6_stop},
    {"neighbour discovery", ndisc_start, ndisc_stop},
    {"listener discovery", ipv6_mc_start, ipv6_mc_stop},
    {"raw /proc files", raw6_proc_start, raw6_proc_stop},
    {"counter /proc files", ipv6_proc_start, ipv6_proc_stop},
    {"address /proc file", ipv6_addr_proc_start, ipv6_addr_proc_stop},
    {"route caches", rt6_caches_start, rt6_caches_stop},
    {"routing", rt6_start, rt6_stop},
    {"neighbour discovery device events", ndisc_notifier_start, ndisc_notifier_stop},
    {"flow labels", flowlabel_start, flowlabel_stop},
    {"anycast", anycast_start, ipv6_anycast_stop},
    {"address configuration", addrconf_init, addrconf_teardown},
    {"extension headers", ipv6_exthdrs_setup, ipv6_exthdrs_stop},
    {"UDP", udp6_start, udp6_stop},
    {"reassembly", ipv6_frag_start, ipv6_frag_stop},
    {"TCP", tcp6_start, tcp6_stop},
    {"receive handler", ipv6_receive_start, ipv6_receive_stop},
    {"echo sockets", ping6_startup, ping6_stop},
    {"segment routing", seg6_start, seg6_stop},
    {"IOAM", ioam6_startup, ioam6_shutdown},
    {"listener discovery device events", mld_late_start, mld_late_stop},
    {"settings", ipv6_settings_register, ipv6_settings_unregister},
};
const unsigned ipv6_start_step_count = ARRAY_SIZE(ipv6_start_steps);

// Runs the steps in order and returns 0, or the first error after undoing the earlier steps. The
// failing step's own stop is not called, so a start that fails has to clean up after itself.
int ipv6_start_run(const ipv6_start_step *steps, unsigned count, void (*settle)(void))
{
	for (unsigned i = 0; i < count; i++) {
		int err = steps[i].start();
		if (!err)
			continue;
		_printk(KERN_ERR "IPv6: start-up of %s failed (%d)\n", steps[i].name, err);
		/* What a stop frees after a grace period is gone before an earlier step's
		 * stop destroys the cache it came from. */
		while (i--) {
			steps[i].stop();
			settle();
		}
		return err;
	}
	return 0;
}

// Must run before anything registers in the switch or the raw table, since it resets the lists
// without freeing entries.
void ipv6_switch_init(void)
{
	for (list_head &h : ipv6_switch)
		INIT_LIST_HEAD(&h);
	spin_lock_init(&ipv6_switch_lock);
	raw6_table_init();
}

// Starts the stack once; repeated calls return 0. started is set only on success or when disabled,
// so a failed start can be tried again.
int ipv6_start(void)
{
	static bool started;
	if (started)
		return 0;
	// Done even when IPv6 is disabled, so that the switch has valid empty lists for code that
	// registers or withdraws entries.
	ipv6_switch_init();
	// Disabled counts as success, but no start step runs, so the socket family is never
	// registered.
	if (ipv6_param_disable) {
		ipv6_boot_disabled = true;
		started = true;
		_printk(KERN_INFO
			"IPv6: Loaded, but administratively disabled, reboot required to enable\n");
		return 0;
	}
	// rcu_barrier is the settle function: it waits for callbacks queued by call_rcu to finish.
	int err = ipv6_start_run(ipv6_start_steps, ipv6_start_step_count, rcu_barrier);
	if (!err)
		started = true;
	return err;
}

} // extern "C"

// Does nothing if ipv6_start has already succeeded by the time initcalls reach this level.
static int ipv6_start_initcall(void)
{
	return ipv6_start();
}
device_initcall(ipv6_start_initcall);
