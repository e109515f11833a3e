/*
 * The IPv4 socket family (family 2): the switch of socket types and
 * protocols, socket creation and the operations raw and echo sockets
 * share (release, bind, connect, names, ioctls, send and receive), the
 * per-namespace state with its counters and settings, the millisecond
 * clock of timestamps, and `inet_init`, which starts every IPv4 part in
 * order.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/ipv6.h>
#include <norva/kernel.h>
#include <norva/panic.h>
#include <norva/slab.h>
#include <norva/module.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/sysctl.h>
#include <norva/timekeeping.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "../ipv6/ipv6_sock.h"
#include "ipv4_internal.h"
#include "nexthop_internal.h"
#include "tcp_internal.h"
#include "udp_internal.h"

namespace
{

constexpr unsigned SIOCDARP = 0x8953, SIOCGARP = 0x8954, SIOCSARP = 0x8955;

/* One entry of the socket switch. */
struct inet_socket_switch_entry {
	list_head list;
	u16 type;
	u16 protocol;
	proto *prot;
	const socket_family_ops *ops;
	u8 flags;
};
constexpr u8 INET_SWITCH_REUSE = 0x1, INET_SWITCH_PERMANENT = 0x2, INET_SWITCH_ICSK = 0x4;

list_head inet_switch[INET_SWITCH_TYPES];
constinit spinlock inet_switch_lock;

int inet_sock_bind(socket *s, sock_address *addr, int len);
int inet_datagram_connect(socket *s, const void *addr, int len, unsigned flags);
int inet_sock_getname(socket *s, sock_address *addr, int peer);
int inet_sock_shutdown(socket *s, int how);
int inet_sock_setsockopt(socket *s, int level, int optname, sockopt_pointer optval,
			 unsigned optlen);
int inet_sock_getsockopt(socket *s, int level, int optname, char *optval, int *optlen);

constexpr socket_family_ops inet_raw_operations = [] {
	socket_family_ops o{};
	o.family = SOCK_FAMILY_INET;
	o.release = inet_sock_release;
	o.bind = inet_sock_bind;
	o.connect = inet_datagram_connect;
	o.socketpair = sock_socketpair_unsupported;
	o.accept = sock_accept_unsupported;
	o.getname = inet_sock_getname;
	o.poll = datagram_poll;
	o.ioctl = inet_sock_ioctl;
	o.listen = sock_listen_unsupported;
	o.shutdown = inet_sock_shutdown;
	o.setsockopt = inet_sock_setsockopt;
	o.getsockopt = inet_sock_getsockopt;
	o.sendmsg = inet_sock_sendmsg;
	o.recvmsg = inet_sock_recvmsg;
	o.mmap = sock_mmap_unsupported;
	return o;
}();

void inet_sock_splice_eof(socket *s)
{
	sock *sk = s->sk;
	if (!sk || inet_send_autobind(sk))
		return;
	if (sk->prot->splice_eof)
		sk->prot->splice_eof(s);
}

/* Datagram sockets: the raw operations with the datagram transport's poll, peek offset, splice
 * end and whole-datagram read. */
constexpr socket_family_ops inet_datagram_operations = [] {
	socket_family_ops o = inet_raw_operations;
	o.poll = udp_sock_poll;
	o.set_peek_off = inet_datagram_set_peek_offset;
	o.splice_eof = inet_sock_splice_eof;
	o.read_skb = udp_read_one_skb;
	return o;
}();

constinit inet_socket_switch_entry builtin_entries[] = {
    {{},
     SOCK_TYPE_DGRAM,
     IPPROTO_UDP,
     &udp_proto,
     &inet_datagram_operations,
     INET_SWITCH_PERMANENT},
    {{}, SOCK_TYPE_DGRAM, IPPROTO_ICMP, &ping_proto, &inet_raw_operations, INET_SWITCH_REUSE},
    {{}, SOCK_TYPE_RAW, 0, &raw_proto, &inet_raw_operations, INET_SWITCH_REUSE},
    {{},
     SOCK_TYPE_STREAM,
     IPPROTO_TCP,
     &tcp_proto,
     &inet_stream_operations,
     INET_SWITCH_PERMANENT | INET_SWITCH_ICSK},
};

void inet_socket_switch_register(inet_socket_switch_entry *e)
{
	spin_lock_bh(&inet_switch_lock);
	if (e->type >= INET_SWITCH_TYPES) {
		_printk(KERN_ERR "IPv4: Ignoring attempt to register invalid socket type %d\n",
			int(e->type));
		spin_unlock_bh(&inet_switch_lock);
		return;
	}
	list_head *last = &inet_switch[e->type];
	for (list_head *p = last->next; p != &inet_switch[e->type]; p = p->next) {
		auto *o = list_entry(p, inet_socket_switch_entry, list);
		if (!(o->flags & INET_SWITCH_PERMANENT))
			break;
		if (o->protocol == e->protocol) {
			_printk(KERN_ERR "IPv4: Attempt to override permanent protocol %d\n",
				int(e->protocol));
			spin_unlock_bh(&inet_switch_lock);
			return;
		}
		last = p;
	}
	list_add(&e->list, last);
	spin_unlock_bh(&inet_switch_lock);
}

/* The entry for (type, protocol): the entry, with *protocol settled, or null and *err. */
inet_socket_switch_entry *switch_find(u16 type, int *protocol, int *err)
{
	*err = -ESOCKTNOSUPPORT;
	for (list_head *p = inet_switch[type].next; p != &inet_switch[type]; p = p->next) {
		auto *e = list_entry(p, inet_socket_switch_entry, list);
		if (*protocol == e->protocol) {
			if (*protocol)
				return e;
		} else {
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

int inet_sock_create(net_namespace *net, socket *s, int protocol, bool kern)
{
	if (protocol < 0 || protocol > 262)
		return -EINVAL;
	s->state = SOCK_STATE_UNCONNECTED;
	if (s->type >= INET_SWITCH_TYPES)
		return -ESOCKTNOSUPPORT;
	int err;
	rcu_read_lock();
	inet_socket_switch_entry *e = switch_find(s->type, &protocol, &err);
	rcu_read_unlock();
	if (!e)
		return err;
	if (s->type == SOCK_TYPE_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW))
		return -EPERM;
	s->ops = e->ops;
	proto *prot = e->prot;
	sock *sk = sk_alloc(net, SOCK_FAMILY_INET, GFP_KERNEL, prot, kern);
	if (!sk)
		return -ENOMEM;
	inet_socket_record *inet = inet_sk(sk);
	if (e->flags & INET_SWITCH_REUSE)
		sk->reuse = 1;
	inet_set_flag(sk, INET_FLAG_IS_ICSK, e->flags & INET_SWITCH_ICSK);
	inet_set_flag(sk, INET_FLAG_NODEFRAG, false);
	if (s->type == SOCK_TYPE_RAW) {
		sk->num = u16(protocol);
		if (protocol == IPPROTO_RAW)
			inet_set_flag(sk, INET_FLAG_HDRINCL, true);
	}
	inet->pmtudisc = ipv4_net(net)->ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
	inet->id = 0;
	sock_init_data(s, sk);
	sk->type = s->type;
	sk->protocol = u16(protocol);
	sk->destruct = inet_sock_final_free;
	sk->backlog_rcv = prot->backlog_rcv;
	sk->txrehash = u8(net->core.txrehash);
	inet->uc_ttl = -1;
	inet_set_flag(sk, INET_FLAG_MC_LOOP, true);
	inet->mc_ttl = 1;
	inet_set_flag(sk, INET_FLAG_MC_ALL, true);
	inet->mc_index = 0;
	inet->mc_list = nullptr;
	inet->rcv_tos = 0;
	INIT_LIST_HEAD(&inet->table_node);
	err = 0;
	if (sk->num) {
		inet->sport = cpu_to_be16(sk->num);
		if (prot->hash)
			err = prot->hash(sk);
	}
	if (!err && prot->init)
		err = prot->init(sk);
	if (err) {
		sock_common_close_release(sk, 0);
		s->sk = nullptr;
		return err;
	}
	return 0;
}

int inet_sock_bind(socket *s, sock_address *addr, int len)
{
	return inet_bind_checked(s->sk, addr, len);
}

int inet_datagram_connect(socket *s, const void *addr, int len, unsigned)
{
	sock *sk = s->sk;
	if (len < int(sizeof(u16)))
		return -EINVAL;
	if (static_cast<const sockaddr_inet *>(addr)->family == SOCK_FAMILY_UNSPEC)
		return sk->prot->disconnect(sk, 0);
	if (sk->prot->pre_connect) {
		int err = sk->prot->pre_connect(sk, addr, len);
		if (err)
			return err;
	}
	if (!sk->num && inet_pick_local_port(sk))
		return -EAGAIN;
	return sk->prot->connect(sk, addr, len);
}

int inet_sock_getname(socket *s, sock_address *addr, int peer)
{
	sock *sk = s->sk;
	inet_socket_record *inet = inet_sk(sk);
	auto *sin = reinterpret_cast<sockaddr_inet *>(addr);
	*sin = {};
	sin->family = SOCK_FAMILY_INET;
	if (peer) {
		if (inet->sk.dport == be16{} && peer == 1)
			return -ENOTCONN;
		sin->port = sk->dport;
		sin->addr = sk->daddr;
	} else {
		sin->port = inet->sport;
		sin->addr = sk->rcv_saddr != be32{} ? sk->rcv_saddr : inet->saddr;
	}
	return int(sizeof(*sin));
}

int inet_sock_shutdown(socket *s, int how)
{
	sock *sk = s->sk;
	if (how < SOCK_SHUT_RECV || how > SOCK_SHUT_BOTH)
		return -EINVAL;
	lock_sock_nested(sk, 0);
	int err = 0;
	if (sk->state == 1 /* established */)
		sk->shutdown |= u8(how + 1);
	else if (sk->state == 7 /* closed */)
		err = -ENOTCONN;
	else
		sk->shutdown |= u8(how + 1);
	sk->state_change(sk);
	release_sock(sk);
	return err;
}

} // namespace

int inet_sock_sendmsg(socket *s, sock_message *m, size_t len)
{
	sock *sk = s->sk;
	if (inet_send_autobind(sk))
		return -EAGAIN;
	return sk->prot->sendmsg(sk, m, len);
}

int inet_sock_recvmsg(socket *s, sock_message *m, size_t len, unsigned flags)
{
	sock *sk = s->sk;
	int addr_len = 0;
	int err = sk->prot->recvmsg(sk, m, len, flags, &addr_len);
	if (err >= 0)
		m->name_len = addr_len;
	return err;
}

namespace
{

int inet_sock_setsockopt(socket *s, int level, int optname, sockopt_pointer optval, unsigned optlen)
{
	sock *sk = s->sk;
	return sk->prot->setsockopt(sk, level, optname, optval, optlen);
}

int inet_sock_getsockopt(socket *s, int level, int optname, char *optval, int *optlen)
{
	sock *sk = s->sk;
	return sk->prot->getsockopt(sk, level, optname, optval, optlen);
}

constexpr socket_family inet_family = {SOCK_FAMILY_INET, inet_sock_create, nullptr};

/* A setting of two ints (low, high) read and written whole under seq, each within [min, max];
 * with ordered, a low above high is refused. */
int int_pair_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos,
		     int *pair, seqcount *seq, int min, int max, bool ordered)
{
	int range[2];
	u32 start;
	do {
		start = seqcount_read_begin(seq);
		range[0] = pair[0];
		range[1] = pair[1];
	} while (seqcount_read_retry(seq, start));
	sysctl_table_entry tmp = *e;
	tmp.data = range;
	tmp.maxlen = sizeof(range);
	tmp.range_min = &min;
	tmp.range_max = &max;
	int err = proc_dointvec_minmax(&tmp, write, buf, lenp, ppos);
	if (write && !err) {
		if (ordered && range[0] > range[1])
			return -EINVAL;
		seqcount_write_begin(seq);
		pair[0] = range[0];
		pair[1] = range[1];
		seqcount_write_end(seq);
	}
	return err;
}

/* "ping_group_range": two group ids, low then high; a range with low above high admits nobody.
 */
int ping_group_range_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			     s64 *ppos)
{
	auto *s = static_cast<ipv4_net_state *>(e->data);
	return int_pair_handler(e, write, buf, lenp, ppos, s->ping_group_range, &s->ping_group_seq,
				0, 0x7fffffff, false);
}

/* "ip_local_port_range": low then high, 1 to 65535, low not above high. */
int local_port_range_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			     s64 *ppos)
{
	auto *s = static_cast<ipv4_net_state *>(e->data);
	return int_pair_handler(e, write, buf, lenp, ppos, s->local_port_range, &s->port_range_seq,
				1, 65535, true);
}

constexpr int IPV4_SYSCTLS = 20;
constexpr unsigned RESERVED_PORT_BITS = 65536;

/* The settings a new namespace starts with. */
void inet_namespace_defaults(net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	s->local_port_range[0] = 32768;
	s->local_port_range[1] = 60999;
	s->ping_group_range[0] = 1;
	s->ping_group_range[1] = 0;
	s->default_ttl = 64;
	s->ip_forward_update_priority = 1;
	s->ip_early_demux = 1;
	s->ip_unprivileged_port_start = 1024;
	s->igmp_max_memberships = 20;
	s->igmp_max_msf = 10;
	s->igmp_link_local_mcast_reports = 1;
	s->igmp_qrv = 2;
	s->icmp_ratelimit = HZ;
	s->icmp_ratemask = 0x1818;
	s->icmp_msgs_per_sec = 10000;
	s->icmp_msgs_burst = 10000;
	/* The credit starts empty, with its first refill due at once. */
	s->icmp_global_credit = 0;
	s->icmp_global_stamp = u32(jiffies) - HZ;
	s->icmp_echo_ignore_broadcasts = 1;
	s->icmp_ignore_bogus_error_responses = 1;
}

int ipv4_net_init(net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	inet_namespace_defaults(net);
	s->ping_rover = u16(get_random_u32());
	s->reserved_ports = static_cast<unsigned long *>(
	    kzalloc(BITS_TO_LONGS(RESERVED_PORT_BITS) * sizeof(long), GFP_KERNEL));
	if (!s->reserved_ports)
		return -ENOMEM;
	if (net->sysctls_ready) {
		auto *t = static_cast<sysctl_table_entry *>(
		    kzalloc(sizeof(sysctl_table_entry) * IPV4_SYSCTLS, GFP_KERNEL));
		if (!t) {
			kfree(s->reserved_ports);
			s->reserved_ports = nullptr;
			return -ENOMEM;
		}
		t[0] = {"ping_group_range",
			s,
			int(sizeof(int) * 2),
			0644,
			ping_group_range_handler,
			nullptr,
			nullptr,
			nullptr};
		static int zero = 0, one = 1;
		/* An int of the namespace's state, plain or bounded to [0, 1]. */
		auto int_entry = [](const char *name, int *data, bool zero_one = false) {
			return sysctl_table_entry{name,
						  data,
						  sizeof(int),
						  0644,
						  zero_one ? proc_dointvec_minmax : proc_dointvec,
						  nullptr,
						  zero_one ? &zero : nullptr,
						  zero_one ? &one : nullptr};
		};
		t[1] = {"ip_default_ttl",     &s->default_ttl, sizeof(int), 0644,
			proc_dointvec_minmax, nullptr,         nullptr,     nullptr};
		t[2] = int_entry("icmp_echo_ignore_all", &s->icmp_echo_ignore_all);
		t[3] = int_entry("icmp_echo_ignore_broadcasts", &s->icmp_echo_ignore_broadcasts);
		t[4] = int_entry("icmp_ratelimit", &s->icmp_ratelimit);
		t[5] = int_entry("icmp_ratemask", &s->icmp_ratemask);
		t[6] = int_entry("ip_nonlocal_bind", &s->ip_nonlocal_bind);
		t[7] = {"ip_local_port_range",
			s,
			int(sizeof(int) * 2),
			0644,
			local_port_range_handler,
			nullptr,
			nullptr,
			nullptr};
		t[8] = int_entry("icmp_echo_enable_probe", &s->icmp_echo_enable_probe, true);
		t[9] =
		    int_entry("icmp_errors_extension_mask", &s->icmp_errors_extension_mask, true);
		t[10] = int_entry("ip_early_demux", &s->ip_early_demux, true);
		t[11] = int_entry("fwmark_reflect", &s->fwmark_reflect, true);
		t[12] = {"ip_local_reserved_ports",
			 &s->reserved_ports,
			 int(RESERVED_PORT_BITS),
			 0644,
			 sysctl_large_bitmap_handler,
			 nullptr,
			 nullptr,
			 nullptr};
		t[13] = int_entry("icmp_ignore_bogus_error_responses",
				  &s->icmp_ignore_bogus_error_responses);
		t[14] =
		    int_entry("icmp_errors_use_inbound_ifaddr", &s->icmp_errors_use_inbound_ifaddr);
		/* At least 0. */
		t[15] = {"icmp_msgs_per_sec",
			 &s->icmp_msgs_per_sec,
			 sizeof(int),
			 0644,
			 proc_dointvec_minmax,
			 nullptr,
			 &zero,
			 nullptr};
		t[16] = {"icmp_msgs_burst",
			 &s->icmp_msgs_burst,
			 sizeof(int),
			 0644,
			 proc_dointvec_minmax,
			 nullptr,
			 &zero,
			 nullptr};
		t[17] = int_entry("ip_autobind_reuse", &s->ip_autobind_reuse, true);
		t[18] = {"ip_local_port_step_width",
			 &s->ip_local_port_step_width,
			 sizeof(unsigned),
			 0644,
			 proc_douintvec,
			 nullptr,
			 nullptr,
			 nullptr};
		t[19] = int_entry("ip_dynaddr", &s->ip_dynaddr);
		s->sysctl = net_sysctl_register(net, "net/ipv4", t, IPV4_SYSCTLS);
		if (!s->sysctl) {
			kfree(t);
			kfree(s->reserved_ports);
			s->reserved_ports = nullptr;
			return -ENOMEM;
		}
		s->sysctl_table = t;
	}
	arp_proc_init(net);
	route_proc_setup(net);
	return 0;
}

void ipv4_net_exit(net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	route_proc_teardown(net);
	arp_proc_exit(net);
	if (s->sysctl)
		net_sysctl_unregister(s->sysctl);
	kfree(s->sysctl_table);
	kfree(s->reserved_ports);
	s->reserved_ports = nullptr;
}

/* The namespace's state: its counter blocks start zeroed with it. */
constinit pernet_ops ipv4_mib_net_ops = {
    .list = {},
    .init = nullptr,
    .pre_exit = nullptr,
    .exit = nullptr,
    .id = &ipv4_net_id,
    .size = sizeof(ipv4_net_state),
};

/* The defaults and settings of a namespace, in the state made above. */
constinit pernet_ops ipv4_net_ops = {
    .list = {},
    .init = ipv4_net_init,
    .pre_exit = nullptr,
    .exit = ipv4_net_exit,
    .id = nullptr,
    .size = 0,
};

int raw_proc_net_init(net_namespace *net)
{
	raw_setup(net);
	return 0;
}

int ping_proc_net_init(net_namespace *net)
{
	ping_setup(net);
	return 0;
}

constinit pernet_ops raw_proc_net_ops = {
    .list = {},
    .init = raw_proc_net_init,
    .pre_exit = nullptr,
    .exit = raw_teardown,
    .id = nullptr,
    .size = 0,
};

constinit pernet_ops ping_proc_net_ops = {
    .list = {},
    .init = ping_proc_net_init,
    .pre_exit = nullptr,
    .exit = ping_teardown,
    .id = nullptr,
    .size = 0,
};

void inet_sockstat_show(seq_file *seq, net_namespace *net)
{
	seq_printf(seq, "RAW: inuse %d\n", raw_sock_count(net));
}
constinit sockstat_lines inet_sockstat = {LIST_HEAD_INIT(inet_sockstat.list), inet_sockstat_show};

} // namespace

extern "C" {

int inet_bind_checked(sock *sk, const void *addr, int len)
{
	if (sk->prot->bind)
		return sk->prot->bind(sk, addr, len);
	if (len < int(sizeof(sockaddr_inet)))
		return -EINVAL;
	return inet_bind_address(sk, addr, len, INET_BIND_TAKE_LOCK);
}

/* The address's length and family, as every IPv4 bind takes them: 0 or the error. */
static int inet_bind_family_check(const sockaddr_inet *sin, int len)
{
	if (len < int(sizeof(*sin)))
		return -EINVAL;
	if (sin->family != SOCK_FAMILY_INET &&
	    !(sin->family == SOCK_FAMILY_UNSPEC && sin->addr == be32{}))
		return -EAFNOSUPPORT;
	return 0;
}

int inet_bind_address(sock *sk, const void *addr, int len, unsigned flags)
{
	const auto *sin = static_cast<const sockaddr_inet *>(addr);
	TRY(inet_bind_family_check(sin, len));
	net_namespace *net = sock_net(sk);
	ipv4_net_state *ns = ipv4_net(net);
	u8 kind = fib_addr_kind(net, sin->addr);
	if (sin->addr != be32{} && !ns->ip_nonlocal_bind && !inet_flag(sk, INET_FLAG_FREEBIND) &&
	    !inet_flag(sk, INET_FLAG_TRANSPARENT) && kind != RTN_LOCAL && kind != RTN_MULTICAST &&
	    kind != RTN_BROADCAST)
		return -EADDRNOTAVAIL;
	u16 port = be16_to_cpu(sin->port);
	if (!(flags & INET_BIND_ANY_PORT) && port && port < ns->ip_unprivileged_port_start &&
	    !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
		return -EACCES;
	if (flags & INET_BIND_TAKE_LOCK)
		lock_sock_nested(sk, 0);
	int err = -EINVAL;
	inet_socket_record *inet = inet_sk(sk);
	if (sk->state != 7 || sk->num)
		goto out;
	sk->rcv_saddr = inet->saddr = sin->addr;
	/* A broadcast or multicast address binds reception only: the source is chosen per
	 * packet. */
	if (kind == RTN_MULTICAST || kind == RTN_BROADCAST)
		inet->saddr = be32{};
	if (port ||
	    !(inet_flag(sk, INET_FLAG_BIND_ADDRESS_NO_PORT) || (flags & INET_BIND_ADDRESS_ALONE))) {
		err = sk->prot->get_port ? sk->prot->get_port(sk, port) : 0;
		if (err) {
			sk->rcv_saddr = inet->saddr = be32{};
			goto out;
		}
	}
	if (sk->rcv_saddr != be32{})
		sk->userlocks |= SOCK_BINDADDR_LOCK;
	if (port)
		sk->userlocks |= SOCK_BINDPORT_LOCK;
	inet->sport = cpu_to_be16(sk->num);
	sk->daddr = be32{};
	sk->dport = be16{};
	sock_dst_reset(sk);
	err = 0;
out:
	if (flags & INET_BIND_TAKE_LOCK)
		release_sock(sk);
	return err;
}

int inet_sock_ioctl(socket *s, unsigned cmd, unsigned long arg)
{
	sock *sk = s->sk;
	switch (cmd) {
	case SIOCDARP:
	case SIOCGARP:
	case SIOCSARP:
		return arp_ioctl_request(sock_net(sk), cmd, reinterpret_cast<void *>(arg));
	default:
		break;
	}
	if (!sk->prot->ioctl)
		return -ENOIOCTLCMD;
	return sock_protocol_ioctl(sk, cmd, arg);
}

constinit unsigned ipv4_net_id;

int inet_sock_release(socket *s)
{
	sock *sk = s->sk;
	if (sk) {
		long timeout = 0;
		if (sock_flag(sk, SOCK_FLAG_LINGER) && !(get_current()->flags & TASK_FLAG_EXITING))
			timeout = sk->lingertime;
		s->sk = nullptr;
		igmp_socket_drop_all(sk);
		sk->prot->close(sk, timeout);
	}
	return 0;
}

void inet_sock_final_free(sock *sk)
{
	skb_queue_purge_reason(&sk->receive_queue, DROP_QUEUE_PURGE);
	skb_queue_purge_reason(&sk->error_queue, DROP_QUEUE_PURGE);
	sk->reserved_mem = 0;
	if (sk->prot->memory.allocated && sk->forward_alloc >= 4096) {
		int pages = sk->forward_alloc / 4096;
		atomic_sub(pages, sk->prot->memory.allocated);
		sk->forward_alloc -= pages * 4096;
	}
	/* A socket freed while still in use would leave others pointing at it: keep it. */
	if (sk->type == SOCK_TYPE_STREAM && sk->state != 7 /* closed */) {
		_printk(KERN_ERR "IPv4: Attempt to release TCP socket in state %d %p\n", sk->state,
			sk);
		return;
	}
	if (!sock_flag(sk, SOCK_FLAG_DEAD)) {
		_printk(KERN_ERR "IPv4: Attempt to release alive inet socket %p\n", sk);
		return;
	}
	WARN_ON_ONCE(atomic_read(&sk->rmem_alloc));
	WARN_ON_ONCE(refcount_read(&sk->wmem_alloc));
	WARN_ON_ONCE(sk->wmem_queued);
	WARN_ON_ONCE(sk->forward_alloc);
	inet_socket_record *inet = inet_sk(sk);
	kfree(inet->opt);
	inet->opt = nullptr;
	sock_dst_reset(sk);
}

int inet_bind_address_check(sock *sk, const void *addr, int len)
{
	const auto *sin = static_cast<const sockaddr_inet *>(addr);
	TRY(inet_bind_family_check(sin, len));
	net_namespace *net = sock_net(sk);
	if (sin->addr != be32{}) {
		u8 kind = fib_addr_kind(net, sin->addr);
		bool nonlocal = ipv4_net(net)->ip_nonlocal_bind ||
				inet_flag(sk, INET_FLAG_FREEBIND) ||
				inet_flag(sk, INET_FLAG_TRANSPARENT);
		if (kind == RTN_MULTICAST || kind == RTN_BROADCAST ||
		    (kind != RTN_LOCAL && !nonlocal))
			return -EADDRNOTAVAIL;
	}
	return 0;
}

int inet_control_sock_create(sock **out, int family, int type, int protocol, net_namespace *net)
{
	socket *s;
	int err = sock_create_kern(net, family, type, protocol, &s);
	if (err)
		return err;
	sock *sk = s->sk;
	sk->allocation = GFP_ATOMIC;
	sk->use_task_frag = 0;
	/* It only sends: out of its protocol's table, it never receives. */
	sk->prot->unhash(sk);
	*out = sk;
	return 0;
}

int inet_send_autobind(sock *sk)
{
	if (sk->num || sk->prot->no_autobind)
		return 0;
	return inet_pick_local_port(sk);
}

int inet_pick_local_port(sock *sk)
{
	lock_sock_nested(sk, 0);
	int err = 0;
	if (!sk->num) {
		if (sk->prot->get_port && sk->prot->get_port(sk, 0))
			err = -EAGAIN;
		else
			inet_sk(sk)->sport = cpu_to_be16(sk->num);
	}
	release_sock(sk);
	return err;
}

bool inet_sock_port_range(const sock *sk, int *low, int *high)
{
	ipv4_net_state *s = ipv4_net(sock_net(sk));
	u32 seq;
	do {
		seq = seqcount_read_begin(&s->port_range_seq);
		*low = s->local_port_range[0];
		*high = s->local_port_range[1];
	} while (seqcount_read_retry(&s->port_range_seq, seq));
	u32 own = inet_sk(sk)->local_port_range;
	if (!own)
		return false;
	int lo = int(own & 0xffff), hi = int(own >> 16);
	int nlow = *low, nhigh = *high;
	if (lo >= nlow && lo <= nhigh)
		*low = lo;
	if (hi && hi < nhigh && hi >= *low)
		*high = hi;
	return true;
}

int ipv4_settings_add(net_namespace *net, const sysctl_table_entry *entries, int n,
		      ipv4_settings_table *out)
{
	*out = {};
	if (!net->sysctls_ready)
		return 0;
	auto *t = static_cast<sysctl_table_entry *>(
	    kmalloc(sizeof(sysctl_table_entry) * size_t(n), GFP_KERNEL));
	if (!t)
		return -ENOMEM;
	memcpy(t, entries, sizeof(sysctl_table_entry) * size_t(n));
	out->reg = net_sysctl_register(net, "net/ipv4", t, n);
	if (!out->reg) {
		kfree(t);
		return -ENOMEM;
	}
	out->copy = t;
	return 0;
}

void ipv4_settings_remove(ipv4_settings_table *t)
{
	if (t->reg)
		net_sysctl_unregister(t->reg);
	kfree(t->copy);
	*t = {};
}

int ip_rt_ttl_default(net_namespace *net)
{
	return ipv4_net(net)->default_ttl;
}

u8 ip_choose_ttl(const sock *sk, const dst *d)
{
	int ttl = inet_sk(sk)->uc_ttl;
	if (ttl < 0) {
		ttl = d ? int(dst_metric_raw(d, RTAX_HOPLIMIT)) : 0;
		if (!ttl)
			ttl = ip_rt_ttl_default(sock_net(sk));
	}
	return u8(ttl);
}

/* A new TCP state, stored with release ordering: lock-free readers that see it see the fields
 * written before it. */
void inet_sock_state_store(sock *sk, int state)
{
	__atomic_store_n(&sk->state, u8(state), __ATOMIC_RELEASE);
}

void inet_sock_state_set(sock *sk, int state)
{
	__atomic_store_n(&sk->state, u8(state), __ATOMIC_RELEASE);
}

int inet_sock_recv_error(sock *sk, sock_message *m, int len, int *addr_len)
{
	if (sk->family == SOCK_FAMILY_INET)
		return ip_recv_error_queue(sk, m, len, addr_len);
	if (sk->family == SOCK_FAMILY_INET6)
		return ipv6_errqueue_read(sk, m, len, addr_len);
	return -EINVAL;
}

int inet_sk_reselect_saddr(sock *sk)
{
	inet_socket_record *inet = inet_sk(sk);
	net_namespace *net = sock_net(sk);
	const ipv4_options_block *opt = inet->opt;
	be32 daddr = opt && opt->opt.srr ? opt->opt.faddr : sk->daddr;
	be32 old_saddr = inet->saddr;
	/* A route with no source picks one; routed again from it. */
	ipv4_flow_key fl;
	ip_sock_flow_fill(&fl, sk, daddr, be32{});
	rtable *rt = ip_route_output_flow(net, &fl);
	if (is_error_ptr(rt))
		return int(ptr_error(rt));
	be32 new_saddr = fl.saddr;
	dst_release(&rt->d);
	ip_sock_flow_fill(&fl, sk, daddr, new_saddr);
	rt = ip_route_output_flow(net, &fl);
	if (is_error_ptr(rt))
		return int(ptr_error(rt));
	sock_dst_set(sk, &rt->d);
	if (new_saddr == old_saddr) {
		sock_apply_route_caps(sk, &rt->d);
		return 0;
	}
	int err = inet_bind2_update_source(sk, &new_saddr, SOCK_FAMILY_INET);
	if (err) {
		sock_dst_reset(sk);
		return err;
	}
	sock_apply_route_caps(sk, &rt->d);
	if (ipv4_net(net)->ip_dynaddr > 1)
		_printk(KERN_INFO "IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n",
			"inet_sk_reselect_saddr", &old_saddr, &new_saddr);
	/* The connection's four-tuple changed: it moves in the connection table. */
	sk->prot->unhash(sk);
	return sk->prot->hash(sk);
}

int inet_sock_reroute(sock *sk)
{
	inet_socket_record *inet = inet_sk(sk);
	if (sock_dst_check_cached(sk, 0))
		return 0;
	const ipv4_options_block *opt = inet->opt;
	be32 daddr = opt && opt->opt.srr ? opt->opt.faddr : sk->daddr;
	ipv4_flow_key fl;
	ip_sock_flow_fill(&fl, sk, daddr, sk->rcv_saddr != be32{} ? sk->rcv_saddr : inet->saddr);
	rtable *rt = ip_route_output_flow(sock_net(sk), &fl);
	if (!is_error_ptr(rt)) {
		sock_dst_set(sk, &rt->d);
		sock_apply_route_caps(sk, &rt->d);
		return 0;
	}
	int err = int(ptr_error(rt));
	sk->route_caps = 0;
	if (!ipv4_net(sock_net(sk))->ip_dynaddr || sk->state != TCP_SYN_SENT ||
	    (sk->userlocks & SOCK_BINDADDR_LOCK)) {
		sk->err_soft = -err;
		return err;
	}
	err = inet_sk_reselect_saddr(sk);
	if (err)
		sk->err_soft = -err;
	return err;
}

be32 inet_ms_timestamp(void)
{
	timespec64 ts;
	ktime_get_real_ts64(&ts);
	u32 ms = u32((ts.tv_sec % 86400) * 1000 + ts.tv_nsec / 1000000);
	return cpu_to_be32(ms);
}

/* The family's proc files; a failure takes back those made before it, unreported. */
static void inet_proc_files_start(void)
{
	if (register_pernet_subsys(&raw_proc_net_ops))
		return;
	if (tcp_ipv4_proc_start())
		goto raw;
	if (udp_ipv4_proc_start())
		goto tcp;
	if (register_pernet_subsys(&ping_proc_net_ops))
		goto udp;
	if (ipv4_snmp_proc_init())
		goto ping;
	return;
ping:
	unregister_pernet_subsys(&ping_proc_net_ops);
udp:
	udp4_proc_unregister();
tcp:
	tcp_ipv4_proc_stop();
raw:
	unregister_pernet_subsys(&raw_proc_net_ops);
}

int inet_init(void)
{
	/* 1. The raw-socket hash. */
	raw_table_setup();
	/* 2. The protocol records. */
	proto *const records[] = {&tcp_proto, &udp_proto, &raw_proto, &ping_proto};
	for (unsigned i = 0; i < ARRAY_SIZE(records); i++) {
		int err = proto_register(records[i], true);
		if (err) {
			while (i--)
				proto_unregister(records[i]);
			return err;
		}
	}
	/* 3. The family. */
	if (sock_register(&inet_family))
		panic("IPv4: the family could not be registered\n");
	/* 4. The route settings. */
	route_query_setup();
	/* 5. The upper protocols. */
	if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
		_printk(KERN_CRIT "IPv4: %s: Cannot add ICMP protocol\n", "inet_init");
	if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
		_printk(KERN_CRIT "IPv4: %s: Cannot add UDP protocol\n", "inet_init");
	if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
		_printk(KERN_CRIT "IPv4: %s: Cannot add TCP protocol\n", "inet_init");
	if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
		_printk(KERN_CRIT "IPv4: %s: Cannot add IGMP protocol\n", "inet_init");
	/* 6. The socket switch. */
	for (list_head &h : inet_switch)
		INIT_LIST_HEAD(&h);
	spin_lock_init(&inet_switch_lock);
	for (inet_socket_switch_entry &e : builtin_entries)
		inet_socket_switch_register(&e);
	/* 7. ARP, then IP: routes (next hops), IGMP. */
	arp_setup();
	nexthop_setup();
	igmp_init();
	/* 8. The counter blocks. */
	if (register_pernet_subsys(&ipv4_mib_net_ops))
		panic("%s: Cannot init ipv4 mibs\n", "inet_init");
	/* 9. TCP and UDP, then raw and echo sockets. */
	tcp_start();
	udp_start();
	ping_table_setup();
	sockstat_lines_register(&inet_sockstat);
	/* 10. ICMP (its control socket), and the socket replies are sent from. */
	icmp_setup();
	ip_reply_setup();
	/* 11. The per-namespace defaults, with the IGMP and forwarding settings beside them. */
	if (register_pernet_subsys(&ipv4_net_ops) || igmp_namespace_start() || ip_forward_setup())
		_printk(KERN_CRIT "IPv4: %s: Cannot init ipv4 inet pernet ops\n", "inet_init");
	/* 12. The proc files. */
	inet_proc_files_start();
	/* 13. Reassembly. */
	ip_reasm_init();
	/* 14. The receive handler for IPv4 frames. */
	ipv4_receive_start();
	return 0;
}

} // extern "C"

static int inet_initcall(void)
{
	int err = inet_init();
	if (!err)
		ipv4_offload_init();
	return err;
}
fs_initcall(inet_initcall);
