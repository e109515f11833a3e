/*
 * The netlink socket family: 32 units, each with its bound sockets by
 * port id; bind, connect and name; automatic ports (the thread-group id,
 * then a rover at or below -4097); and unicast delivery between sockets
 * of one unit and namespace with receive accounting and overrun reports.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/file.h>
#include <norva/user_copy.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/list.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/sched.h>
#include <norva/skbuff.h>
#include <norva/spinlock.h>
#include <norva/string.h>

namespace
{

/* The netlink extension of a socket. */
struct netlink_socket_record {
	sock sk; /* first: the record is found from its sock */
	u32 flags;
	u32 portid;
	u32 dst_portid;
	u32 dst_group;
	u32 ngroups;
	u32 groups0; /* the first word of the group bitmap */
	bool congested;
	bool bound;
	u32 max_recvmsg_len;
	u16 unit;
	list_head port_node;
	void (*input)(skbuff *skb); /* kernel sockets */
};

netlink_socket_record *nlk_of(sock *sk)
{
	return reinterpret_cast<netlink_socket_record *>(sk);
}

struct netlink_unit {
	list_head ports; /* bound sockets of every namespace */
	u32 flags;
	u32 groups;
	int registered;
	const netlink_kernel_config *config;
};

netlink_unit nl_table[NETLINK_UNITS];
DEFINE_SPINLOCK(nl_table_lock);
s32 rover = -4097;
bool rover_set;

constexpr u32 MAX_RECVMSG_LEN = 32512;

constinit proto netlink_proto = [] {
	proto p{};
	p.close = sock_common_close_release;
	p.obj_size = sizeof(netlink_socket_record);
	p.name[0] = 'N', p.name[1] = 'E', p.name[2] = 'T', p.name[3] = 'L', p.name[4] = 'I',
	p.name[5] = 'N', p.name[6] = 'K';
	return p;
}();

/* The bound socket of port in unit and namespace, with a reference; the table lock is held. */
netlink_socket_record *lookup_locked(net_namespace *net, unsigned unit, u32 port)
{
	netlink_socket_record *n;
	list_for_each_entry(n, &nl_table[unit].ports, port_node)
	{
		if (n->portid == port && sock_net(&n->sk) == net)
			return n;
	}
	return nullptr;
}

netlink_socket_record *find_port(net_namespace *net, unsigned unit, u32 port)
{
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	netlink_socket_record *n = lookup_locked(net, unit, port);
	if (n)
		sock_hold(&n->sk);
	spin_unlock_irqrestore(&nl_table_lock, irq);
	return n;
}

/* Inserts the socket with port: 0, -EBUSY when bound elsewhere, -EADDRINUSE when taken. */
int bind_port(netlink_socket_record *n, u32 port)
{
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	int err = 0;
	if (n->bound)
		err = n->portid == port ? 0 : -EBUSY;
	else if (lookup_locked(sock_net(&n->sk), n->unit, port))
		err = -EADDRINUSE;
	else {
		n->portid = port;
		sock_hold(&n->sk);
		list_add_tail(&n->port_node, &nl_table[n->unit].ports);
		n->bound = true;
	}
	spin_unlock_irqrestore(&nl_table_lock, irq);
	return err;
}

/* Picks a free port: the thread-group id first, then the rover below -4096. */
int pick_port(netlink_socket_record *n)
{
	s32 port = current->tgid;
	for (;;) {
		int err = bind_port(n, u32(port));
		if (err != -EADDRINUSE)
			return err == -EBUSY ? 0 : err;
		unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
		if (!rover_set) {
			/* Uniform in [-2^31, -4097]. */
			rover = s32(-4097 - s64(get_random_u32_below(0x80000000u - 4096)));
			rover_set = true;
		}
		port = rover--;
		if (rover >= -4096)
			rover = -4097;
		spin_unlock_irqrestore(&nl_table_lock, irq);
	}
}

bool may_send(const netlink_socket_record *n)
{
	return (nl_table[n->unit].flags & NETLINK_UNIT_NONROOT_SEND) ||
	       ns_capable(sock_net(&n->sk)->user_ns, CAP_NET_ADMIN);
}

bool may_join(const netlink_socket_record *n)
{
	return (nl_table[n->unit].flags & NETLINK_UNIT_NONROOT_RECV) ||
	       ns_capable(sock_net(&n->sk)->user_ns, CAP_NET_ADMIN);
}

int lowest_group(u32 groups)
{
	return groups ? __builtin_ctz(groups) + 1 : 0;
}

int netlink_sock_release(socket *s)
{
	sock *sk = s->sk;
	if (!sk)
		return 0;
	netlink_socket_record *n = nlk_of(sk);
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	bool was_bound = n->bound;
	if (was_bound) {
		list_del(&n->port_node);
		n->bound = false;
	}
	spin_unlock_irqrestore(&nl_table_lock, irq);
	if (was_bound)
		sock_put(sk);
	s->sk = nullptr;
	sk->prot->close(sk, 0);
	return 0;
}

int netlink_sock_bind(socket *s, sock_address *addr, int len)
{
	netlink_socket_record *n = nlk_of(s->sk);
	netlink_sockaddr a;
	if (len < int(sizeof(a)))
		return -EINVAL;
	memcpy(&a, addr, sizeof(a));
	if (a.family != SOCK_FAMILY_NETLINK)
		return -EINVAL;
	if (a.groups && !may_join(n))
		return -EPERM;
	if (n->bound && a.portid != n->portid)
		return -EINVAL;
	if (!n->bound) {
		int err = a.portid ? bind_port(n, a.portid) : pick_port(n);
		if (err)
			return err == -EBUSY ? -EINVAL : err;
	}
	if (a.groups || n->groups0)
		n->groups0 = a.groups;
	return 0;
}

int netlink_sock_connect(socket *s, const void *addr, int len, unsigned)
{
	netlink_socket_record *n = nlk_of(s->sk);
	netlink_sockaddr a = {};
	if (len < 2)
		return -EINVAL;
	memcpy(&a, addr, len < int(sizeof(a)) ? size_t(len) : sizeof(a));
	if (a.family == 0) {
		s->sk->state = 0;
		n->dst_portid = n->dst_group = 0;
		return 0;
	}
	if (a.family != SOCK_FAMILY_NETLINK || len < int(sizeof(a)))
		return -EINVAL;
	if ((a.portid || a.groups) && !may_send(n))
		return -EPERM;
	if (!n->bound) {
		int err = pick_port(n);
		if (err)
			return err;
	}
	s->sk->state = NETLINK_CONNECTED;
	n->dst_portid = a.portid;
	n->dst_group = u32(lowest_group(a.groups));
	return 0;
}

int netlink_sock_getname(socket *s, sock_address *addr, int peer)
{
	netlink_socket_record *n = nlk_of(s->sk);
	netlink_sockaddr a = {};
	a.family = SOCK_FAMILY_NETLINK;
	if (peer) {
		a.portid = n->dst_portid;
		a.groups = n->dst_group && n->dst_group <= 32 ? 1u << (n->dst_group - 1) : 0;
	} else {
		a.portid = n->portid;
		a.groups = n->groups0;
	}
	memcpy(addr, &a, sizeof(a));
	return int(sizeof(a));
}

/* Reports a receive overrun once until the queue drains. */
void report_overrun(netlink_socket_record *n)
{
	if (!(n->flags & NETLINK_F_NO_ENOBUFS)) {
		if (!n->congested) {
			n->congested = true;
			n->sk.err = ENOBUFS;
			n->sk.error_report(&n->sk);
		}
	}
	atomic_inc(&n->sk.drops);
}

/* Delivers skb (consumed) to the socket of port in the sender's unit: its length or an error. */
int unicast(netlink_socket_record *from, skbuff *skb, u32 port)
{
	netlink_socket_record *to = find_port(sock_net(&from->sk), from->unit, port);
	if (!to || (to->sk.state == NETLINK_CONNECTED && to->dst_portid != from->portid)) {
		if (to)
			sock_put(&to->sk);
		skb_free_now(skb);
		return -ECONNREFUSED;
	}
	int len = int(skb->len);
	if (to->flags & NETLINK_F_KERNEL_SOCKET) {
		if (!to->input) {
			sock_put(&to->sk);
			skb_free_now(skb);
			return -ECONNREFUSED;
		}
		netlink_meta(skb)->sk = &from->sk;
		to->input(skb);
		skb_free_now(skb);
		sock_put(&to->sk);
		return len;
	}
	int used = atomic_read(&to->sk.rmem_alloc);
	if ((used && used + int(skb->truesize) > to->sk.rcvbuf) || to->congested) {
		report_overrun(to);
		sock_put(&to->sk);
		skb_free_now(skb);
		return -EAGAIN;
	}
	skb_set_owner_r(skb, &to->sk);
	skb_queue_tail(&to->sk.receive_queue, skb);
	to->sk.data_ready(&to->sk);
	sock_put(&to->sk);
	return len;
}

int netlink_sock_sendmsg(socket *s, sock_message *m, size_t len)
{
	netlink_socket_record *n = nlk_of(s->sk);
	if (m->flags & SOCK_MSG_OOB)
		return -EOPNOTSUPP;
	if (!len) {
		pr_warn_once("Zero length message leads to an empty skb\n");
		return -ENODATA;
	}
	u32 dst_port = n->dst_portid;
	if (m->name) {
		netlink_sockaddr a;
		if (m->name_len < int(sizeof(a)))
			return -EINVAL;
		memcpy(&a, m->name, sizeof(a));
		if (a.family != SOCK_FAMILY_NETLINK)
			return -EINVAL;
		dst_port = a.portid;
		if ((dst_port || a.groups) && !may_send(n))
			return -EPERM;
	}
	if (!n->bound) {
		int err = pick_port(n);
		if (err)
			return err;
	}
	if (len > size_t(s->sk->sndbuf) - 32)
		return -EMSGSIZE;
	skbuff *skb = __alloc_skb(u32(len), GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (_copy_from_iter(skb_put(skb, u32(len)), len, &m->iter) != len) {
		skb_free_now(skb);
		return -EFAULT;
	}
	netlink_buffer_meta *meta = netlink_meta(skb);
	*meta = {};
	meta->pid = u32(current->tgid);
	meta->uid = current_cred()->uid.val;
	meta->gid = current_cred()->gid.val;
	meta->portid = n->portid;
	meta->flags = m->name ? NETLINK_META_DST_GIVEN : 0;
	return unicast(n, skb, dst_port);
}

int netlink_sock_recvmsg(socket *s, sock_message *m, size_t len, unsigned flags)
{
	sock *sk = s->sk;
	netlink_socket_record *n = nlk_of(sk);
	if (flags & SOCK_MSG_OOB)
		return -EOPNOTSUPP;
	int err = 0;
	skbuff *skb = skb_recv_datagram(sk, flags, &err);
	if (!skb)
		return err;
	u32 want = u32(len) > n->max_recvmsg_len ? u32(len) : n->max_recvmsg_len;
	n->max_recvmsg_len = want > MAX_RECVMSG_LEN ? MAX_RECVMSG_LEN : want;
	size_t copied = skb->len;
	if (len < copied) {
		m->flags |= SOCK_MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_iter(skb, 0, &m->iter, int(copied));
	if (m->name) {
		const netlink_buffer_meta *meta = netlink_meta(skb);
		netlink_sockaddr a = {};
		a.family = SOCK_FAMILY_NETLINK;
		a.portid = meta->portid;
		a.groups =
		    meta->dst_group && meta->dst_group <= 32 ? 1u << (meta->dst_group - 1) : 0;
		memcpy(m->name, &a, sizeof(a));
		m->name_len = int(sizeof(a));
	}
	if (flags & SOCK_MSG_TRUNC)
		copied = skb->len;
	skb_free_datagram(sk, skb);
	if (skb_queue_empty(&sk->receive_queue))
		n->congested = false;
	return err ? err : int(copied);
}

/* The flag each option of level 270 sets, or 0. */
u32 option_flag(int optname)
{
	switch (optname) {
	case NETLINK_PKTINFO:
		return NETLINK_F_RECV_PKTINFO;
	case NETLINK_BROADCAST_ERROR:
		return NETLINK_F_BROADCAST_SEND_ERROR;
	case NETLINK_NO_ENOBUFS:
		return NETLINK_F_NO_ENOBUFS;
	case NETLINK_LISTEN_ALL_NSID:
		return NETLINK_F_LISTEN_ALL_NSID;
	case NETLINK_CAP_ACK:
		return NETLINK_F_CAP_ACK;
	case NETLINK_EXT_ACK:
		return NETLINK_F_EXT_ACK;
	case NETLINK_GET_STRICT_CHK:
		return NETLINK_F_STRICT_CHK;
	default:
		return 0;
	}
}

int netlink_sock_setopt(socket *s, int level, int optname, sockopt_pointer optval, unsigned optlen)
{
	netlink_socket_record *n = nlk_of(s->sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	int val = 0;
	if (optlen >= sizeof(int)) {
		if (optval.is_kernel)
			memcpy(&val, optval.p, sizeof(val));
		else if (_copy_from_user(&val, optval.p, sizeof(val)))
			return -EFAULT;
	}
	if (optname == NETLINK_ADD_MEMBERSHIP || optname == NETLINK_DROP_MEMBERSHIP) {
		if (!may_join(n))
			return -EPERM;
		u32 ngroups = nl_table[n->unit].groups;
		if (val <= 0 || u32(val) > ngroups || val > 32)
			return -EINVAL;
		if (optname == NETLINK_ADD_MEMBERSHIP)
			n->groups0 |= 1u << (val - 1);
		else
			n->groups0 &= ~(1u << (val - 1));
		return 0;
	}
	u32 flag = option_flag(optname);
	if (!flag)
		return -ENOPROTOOPT;
	if (flag == NETLINK_F_LISTEN_ALL_NSID && val &&
	    !ns_capable(sock_net(s->sk)->user_ns, CAP_NET_BROADCAST))
		return -EPERM;
	if (val)
		n->flags |= flag;
	else
		n->flags &= ~flag;
	if (flag == NETLINK_F_NO_ENOBUFS && val)
		n->congested = false;
	return 0;
}

int netlink_sock_getopt(socket *s, int level, int optname, char *optval, int *optlen)
{
	netlink_socket_record *n = nlk_of(s->sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	int len;
	if (_copy_from_user(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	u32 flag = option_flag(optname);
	if (!flag)
		return -ENOPROTOOPT;
	if (len < int(sizeof(int)))
		return -EINVAL;
	int val = (n->flags & flag) ? 1 : 0;
	len = sizeof(int);
	if (_copy_to_user(optval, &val, sizeof(val)) || _copy_to_user(optlen, &len, sizeof(len)))
		return -EFAULT;
	return 0;
}

int netlink_sock_ioctl(socket *, unsigned, unsigned long)
{
	return -ENOIOCTLCMD;
}

constexpr socket_family_ops netlink_ops = [] {
	socket_family_ops o{};
	o.family = SOCK_FAMILY_NETLINK;
	o.release = netlink_sock_release;
	o.bind = netlink_sock_bind;
	o.connect = netlink_sock_connect;
	o.socketpair = sock_socketpair_unsupported;
	o.accept = sock_accept_unsupported;
	o.getname = netlink_sock_getname;
	o.poll = datagram_poll;
	o.ioctl = netlink_sock_ioctl;
	o.setsockopt = netlink_sock_setopt;
	o.getsockopt = netlink_sock_getopt;
	o.listen = sock_listen_unsupported;
	o.shutdown = sock_shutdown_unsupported;
	o.sendmsg = netlink_sock_sendmsg;
	o.recvmsg = netlink_sock_recvmsg;
	o.mmap = sock_mmap_unsupported;
	o.set_peek_off = sock_set_peek_offset;
	return o;
}();

int netlink_sock_create(net_namespace *net, socket *s, int protocol, bool kern)
{
	s->state = 0;
	if (s->type != SOCK_TYPE_RAW && s->type != SOCK_TYPE_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (unsigned(protocol) >= NETLINK_UNITS)
		return -EPROTONOSUPPORT;
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	bool present = nl_table[protocol].registered > 0;
	spin_unlock_irqrestore(&nl_table_lock, irq);
	if (!present)
		return -EPROTONOSUPPORT;
	sock *sk = sk_alloc(net, SOCK_FAMILY_NETLINK, GFP_KERNEL, &netlink_proto, kern);
	if (!sk)
		return -ENOMEM;
	s->ops = &netlink_ops;
	sock_init_data(s, sk);
	netlink_socket_record *n = nlk_of(sk);
	n->flags = n->portid = n->dst_portid = n->dst_group = n->groups0 = 0;
	n->ngroups = 0;
	n->congested = n->bound = false;
	n->max_recvmsg_len = 0;
	n->unit = u16(protocol);
	n->input = nullptr;
	INIT_LIST_HEAD(&n->port_node);
	sk->protocol = u16(protocol);
	return 0;
}

constexpr socket_family netlink_family = {SOCK_FAMILY_NETLINK, netlink_sock_create, nullptr};

int netlink_init(void)
{
	for (netlink_unit &u : nl_table)
		INIT_LIST_HEAD(&u.ports);
	/* Unit 2 carries messages between user programs. */
	nl_table[NETLINK_USERSOCK] = {nl_table[NETLINK_USERSOCK].ports,
				      NETLINK_UNIT_NONROOT_RECV | NETLINK_UNIT_NONROOT_SEND, 32, 1,
				      nullptr};
	int err = proto_register(&netlink_proto, false);
	if (!err)
		err = sock_register(&netlink_family);
	if (err)
		pr_err("netlink: cannot register the socket family (%d)\n", err);
	return err;
}

} // namespace

extern "C" {

sock *netlink_kernel_sock_create(net_namespace *net, int unit, module *,
				 const netlink_kernel_config *config)
{
	if (unit < 0 || unsigned(unit) >= NETLINK_UNITS)
		return nullptr;
	sock *sk = sk_alloc(net, SOCK_FAMILY_NETLINK, GFP_KERNEL, &netlink_proto, true);
	if (!sk)
		return nullptr;
	sock_init_data(nullptr, sk);
	netlink_socket_record *n = nlk_of(sk);
	n->flags = NETLINK_F_KERNEL_SOCKET;
	n->portid = n->dst_portid = n->dst_group = n->groups0 = n->ngroups = 0;
	n->congested = n->bound = false;
	n->max_recvmsg_len = 0;
	n->unit = u16(unit);
	n->input = config->input;
	INIT_LIST_HEAD(&n->port_node);
	sk->protocol = u16(unit);
	if (bind_port(n, 0)) {
		sock_put(sk);
		return nullptr;
	}
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	netlink_unit &u = nl_table[unit];
	if (!u.registered++) {
		u.groups = config->groups < 32 ? 32 : config->groups;
		u.flags = config->flags;
		u.config = config;
	}
	spin_unlock_irqrestore(&nl_table_lock, irq);
	return sk;
}

int netlink_deliver_unicast(sock *ssk, skbuff *skb, u32 portid, bool)
{
	return unicast(nlk_of(ssk), skb, portid);
}

u32 netlink_socket_flags(const sock *sk)
{
	return nlk_of(const_cast<sock *>(sk))->flags;
}

bool netlink_sender_net_capable(const skbuff *skb, int cap)
{
	const netlink_buffer_meta *meta = netlink_meta(const_cast<skbuff *>(skb));
	if (!meta->sk)
		return false;
	net_namespace *net = sock_net(meta->sk);
	socket *s = meta->sk->sk_socket;
	bool opener = (meta->flags & NETLINK_META_DST_GIVEN) ||
		      (s && s->f && file_cred_ns_capable(s->f, net->user_ns, cap));
	return opener && ns_capable(net->user_ns, cap);
}

} // extern "C"

core_initcall(netlink_init);
