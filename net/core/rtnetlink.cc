/*
 * Routing netlink (unit 0, 39 groups that any socket may join): the
 * handlers of requests by (family, message type), run with the lock held
 * unless their flags say otherwise, and family-0 dumps of every family in
 * turn; the privilege every change needs; the link messages (dump, get,
 * set, and new on an existing device) and their events on group 1; and the
 * notification, reply and attribute helpers of the address and route
 * code.
 */
#include <norva/capability.h>
#include <norva/dst.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/kernel.h>
#include <norva/module.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/netlink_run.h>
#include <norva/netlink_socket.h>
#include <norva/notifier.h>
#include <norva/tcp_cong.h>
#include <norva/nsfs.h>
#include <norva/nsproxy.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/rtnetlink.h>
#include <norva/skbuff.h>
#include <norva/string.h>
#include <norva/task_create.h>

namespace
{

constexpr unsigned MAX_HANDLERS = 48;
rtnl_msg_handler_entry handlers[MAX_HANDLERS];
unsigned handler_count;
rtnl_af_ops *af_ops_list;
unsigned af_ops_fill_count; /* how many of them put a part into link messages */

constexpr int RTA_METRICS = 8, RTA_CACHEINFO = 12;

/* The handler of (family, type), or the family-independent one. */
const rtnl_msg_handler_entry *find_handler(int family, int type)
{
	const rtnl_msg_handler_entry *any = nullptr;
	for (unsigned i = 0; i < handler_count; i++) {
		const rtnl_msg_handler_entry &e = handlers[i];
		if (e.msgtype != type)
			continue;
		if (e.protocol == family)
			return &e;
		if (e.protocol == 0)
			any = &e;
	}
	return any;
}

int dump_locked(skbuff *skb, netlink_dump_state *st)
{
	auto *e = static_cast<const rtnl_msg_handler_entry *>(st->data);
	rtnl_lock();
	int r = e->dumpit(skb, st);
	rtnl_unlock();
	return r;
}

int dump_unlocked(skbuff *skb, netlink_dump_state *st)
{
	return static_cast<const rtnl_msg_handler_entry *>(st->data)->dumpit(skb, st);
}

/* The dump of type with the lowest family number from lowest on, or none. */
const rtnl_msg_handler_entry *family_dump_from(int type, int lowest)
{
	const rtnl_msg_handler_entry *best = nullptr;
	for (unsigned i = 0; i < handler_count; i++) {
		const rtnl_msg_handler_entry &e = handlers[i];
		if (e.msgtype == type && e.dumpit && e.protocol >= lowest &&
		    (!best || e.protocol < best->protocol))
			best = &e;
	}
	return best;
}

/*
 * A family-0 dump of a type no handler serves for every family: each
 * family's dump of the type in turn, family by family. The state's family is
 * the one whose part runs; each part starts with fresh arguments and
 * sequence numbers. A part is over once it adds nothing to an empty buffer
 * (with messages of its own in the buffer it may only have run out of room).
 */
int dump_every_family(skbuff *skb, netlink_dump_state *st)
{
	int type = st->nlh->type;
	for (const rtnl_msg_handler_entry *e = family_dump_from(type, st->family ? st->family : 1);
	     e; e = family_dump_from(type, st->family + 1)) {
		if (e->protocol != st->family) {
			st->family = u16(e->protocol);
			memset(st->ctx, 0, sizeof(st->ctx));
			st->prev_seq = st->seq = 0;
		}
		st->data = const_cast<rtnl_msg_handler_entry *>(e);
		int r = (e->flags & RTNL_FLAG_DUMP_UNLOCKED) ? dump_unlocked(skb, st)
							     : dump_locked(skb, st);
		if (r < 0 || skb->len)
			return r < 0 ? r : int(skb->len);
	}
	return 0;
}

/* One request to unit 0. */
int rtnetlink_receive_message(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	int type = h->type;
	if (type > RTM_MAX)
		return -EOPNOTSUPP;
	int kind = (type - RTM_BASE) & 3;
	int family = h->len > NLMSG_HDRLEN ? static_cast<u8 *>(nlmsg_data(h))[0] : 0;
	/* Every request but a query changes the configuration: administrators only. */
	if (kind != 2 && !netlink_sender_net_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	const rtnl_msg_handler_entry *e = find_handler(family, type);
	bool dump = kind == 2 && (h->nlmsg_flags & NLM_F_DUMP);
	if (!e && dump && family == 0 && family_dump_from(type, 1)) {
		netlink_dump_setup setup = {};
		setup.dump = dump_every_family;
		setup.extack = ack;
		return netlink_begin_dump(skb->sk, skb, h, &setup);
	}
	if (!e)
		return -EOPNOTSUPP;
	if (dump) {
		if (!e->dumpit)
			return -EOPNOTSUPP;
		netlink_dump_setup setup = {};
		setup.dump = (e->flags & RTNL_FLAG_DUMP_UNLOCKED) ? dump_unlocked : dump_locked;
		setup.data = const_cast<rtnl_msg_handler_entry *>(e);
		setup.owner = e->owner;
		setup.extack = ack;
		return netlink_begin_dump(skb->sk, skb, h, &setup);
	}
	if (!e->doit)
		return -EOPNOTSUPP;
	if (e->flags & RTNL_FLAG_DOIT_UNLOCKED)
		return e->doit(skb, h, ack);
	rtnl_lock();
	int err = e->doit(skb, h, ack);
	rtnl_unlock();
	return err;
}

void rtnetlink_receive(skbuff *skb)
{
	(void)netlink_receive_each_message(skb, rtnetlink_receive_message);
}

/* Appends one link message for dev: 0, or -EMSGSIZE with nothing appended. */
int fill_link(skbuff *skb, net_device *dev, int type, u32 portid, u32 seq, u32 change, u16 flags,
	      u32 ext_filter_mask)
{
	netlink_msg_header *h =
	    netlink_msg_header_put(skb, portid, seq, u16(type), sizeof(rtnl_link_header), flags);
	if (!h)
		return -EMSGSIZE;
	auto *l = static_cast<rtnl_link_header *>(nlmsg_data(h));
	*l = {0, 0, dev->type, dev->ifindex, netdev_user_flags(dev), change};
	u8 oper = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
	netlink_attr *families;
	/* The fixed attributes, the counters and the head of the families' nest:
	 * their room is taken once, then they are written in turn. */
	u32 name_len = u32(strlen(dev->name)) + 1;
	bool has_link = dev->iflink != dev->ifindex;
	u32 need = nla_room(name_len) + 2 * nla_room(1) + 4 * nla_room(4) +
		   (has_link ? nla_room(4) : 0) +
		   (dev->addr_len ? 2 * nla_room(dev->addr_len) : 0) +
		   nla_room(sizeof(netdev_stats64)) + (af_ops_fill_count ? NLA_HDRLEN : 0);
	if (skb_tailroom(skb) < need)
		goto cancel;
	{
		u8 *p = static_cast<u8 *>(skb_put(skb, need));
		p = nla_write_at(p, IFLA_IFNAME, dev->name, name_len);
		p = nla_write_value_at(p, IFLA_TXQLEN, u32(dev->tx_queue_len));
		p = nla_write_value_at(p, IFLA_OPERSTATE, oper);
		p = nla_write_value_at(p, IFLA_LINKMODE, u8(dev->link_mode));
		p = nla_write_value_at(p, IFLA_MTU, u32(dev->mtu));
		p = nla_write_value_at(p, IFLA_MIN_MTU, u32(dev->min_mtu));
		p = nla_write_value_at(p, IFLA_MAX_MTU, u32(dev->max_mtu));
		if (has_link)
			p = nla_write_value_at(p, IFLA_LINK, u32(dev->iflink));
		if (dev->addr_len) {
			p = nla_write_at(p, IFLA_ADDRESS, dev->dev_addr, dev->addr_len);
			p = nla_write_at(p, IFLA_BROADCAST, dev->broadcast, dev->addr_len);
		}
		/* The counters are gathered straight into their attribute (this machine
		 * reads 64-bit values at any word boundary, so no pad is needed). */
		auto *stats = reinterpret_cast<netdev_stats64 *>(
		    nla_head_at(p, IFLA_STATS64, sizeof(netdev_stats64)));
		dev_get_stats(dev, stats);
		families = reinterpret_cast<netlink_attr *>(stats + 1);
	}
	if (af_ops_fill_count) {
		*families = {NLA_HDRLEN, IFLA_AF_SPEC};
		for (rtnl_af_ops *ops = af_ops_list; ops; ops = ops->next) {
			if (!ops->fill_link_af)
				continue;
			if (skb_tailroom(skb) < NLA_HDRLEN)
				goto cancel;
			auto *af = static_cast<netlink_attr *>(skb_put(skb, NLA_HDRLEN));
			*af = {NLA_HDRLEN, u16(ops->family)};
			int err = ops->fill_link_af(skb, dev, ext_filter_mask);
			if (err == -ENODATA)
				nla_nest_cancel(skb, af);
			else if (err)
				goto cancel;
			else
				nla_nest_end(skb, af);
		}
		nla_nest_end(skb, families);
	}
	netlink_msg_end(skb, h);
	return 0;
cancel:
	netlink_msg_cancel(skb, h);
	return -EMSGSIZE;
}

/* Room for one link message: the fixed part and every family's share. */
u32 link_message_size(const net_device *dev, u32 ext_filter_mask)
{
	u32 size = 512;
	for (rtnl_af_ops *ops = af_ops_list; ops; ops = ops->next)
		if (ops->get_link_af_size)
			size += u32(netlink_align(u32(ops->get_link_af_size(dev, ext_filter_mask)) +
						  NLA_HDRLEN));
	return size;
}

struct link_policy_table {
	netlink_attr_policy entry[IFLA_MAX + 1];
};
constexpr link_policy_table link_policy = [] {
	link_policy_table t{};
	t.entry[IFLA_IFNAME] = {.kind = NLA_NUL_STRING, .len = 15};
	t.entry[IFLA_MTU] = {.kind = NLA_U32};
	t.entry[IFLA_TXQLEN] = {.kind = NLA_U32};
	t.entry[IFLA_OPERSTATE] = {.kind = NLA_U8};
	t.entry[IFLA_LINKMODE] = {.kind = NLA_U8};
	t.entry[IFLA_AF_SPEC] = {.kind = NLA_NESTED};
	t.entry[IFLA_NET_NS_PID] = {.kind = NLA_U32};
	t.entry[IFLA_NET_NS_FD] = {.kind = NLA_U32};
	t.entry[IFLA_EXT_MASK] = {.kind = NLA_U32};
	t.entry[IFLA_MIN_MTU] = {.kind = NLA_REJECT};
	t.entry[IFLA_MAX_MTU] = {.kind = NLA_REJECT};
	return t;
}();

/* The link header and attributes of a request, and the device it names. */
int parse_link_request(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack,
		       const netlink_attr **attrs, net_device **dev)
{
	if (h->len < NLMSG_HDRLEN + sizeof(rtnl_link_header)) {
		netlink_extack_set_message(ack, "Invalid header for link request");
		return -EINVAL;
	}
	auto *l = static_cast<rtnl_link_header *>(nlmsg_data(h));
	auto *head = reinterpret_cast<const netlink_attr *>(l + 1);
	int len = int(h->len - NLMSG_HDRLEN - sizeof(rtnl_link_header));
	unsigned mode =
	    netlink_requester_strict_check(skb) ? NL_VALIDATE_STRICT : NL_VALIDATE_LIBERAL;
	TRY(__nla_parse(attrs, IFLA_MAX, head, len, link_policy.entry, mode, ack));
	net_namespace *net = sock_net(skb->sk);
	*dev = nullptr;
	if (l->index > 0)
		*dev = __dev_get_by_index(net, l->index);
	else if (attrs[IFLA_IFNAME])
		*dev =
		    __dev_get_by_name(net, static_cast<const char *>(nla_data(attrs[IFLA_IFNAME])));
	else {
		netlink_extack_set_message(ack, "Neither an interface index nor a name given");
		return -EINVAL;
	}
	return *dev ? 0 : -ENODEV;
}

int link_get(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	const netlink_attr *attrs[IFLA_MAX + 1];
	net_device *dev;
	TRY(parse_link_request(skb, h, ack, attrs, &dev));
	u32 ext_filter_mask =
	    attrs[IFLA_EXT_MASK] ? *static_cast<const u32 *>(nla_data(attrs[IFLA_EXT_MASK])) : 0;
	skbuff *reply = __alloc_skb(link_message_size(dev, ext_filter_mask), GFP_KERNEL);
	if (!reply)
		return -ENOBUFS;
	u32 portid = netlink_meta(skb)->portid;
	int err = fill_link(reply, dev, RTM_NEWLINK, portid, h->seq, 0, 0, ext_filter_mask);
	if (err) {
		WARN_ON(err == -EMSGSIZE);
		skb_free_now(reply);
		return err;
	}
	int r = netlink_unicast_reply(skb, reply);
	return r < 0 ? r : 0;
}

/* The namespace a move names, by a process or a namespace file, with a reference. */
net_namespace *link_target_namespace(const netlink_attr *const *attrs)
{
	if (attrs[IFLA_NET_NS_PID]) {
		int nr = int(*static_cast<const u32 *>(nla_data(attrs[IFLA_NET_NS_PID])));
		task_struct *t = pid_get_task_by_number(nr);
		if (!t)
			return error_ptr<net_namespace>(-ESRCH);
		net_namespace *net = task_net_namespace_get(t);
		task_put(t);
		return net ? net : error_ptr<net_namespace>(-ESRCH);
	}
	u32 fd = *static_cast<const u32 *>(nla_data(attrs[IFLA_NET_NS_FD]));
	file *f = fget(fd);
	if (!f)
		return error_ptr<net_namespace>(-EBADF);
	namespace_common *ns = nsfs_file_test(f) ? nsfs_file_namespace(f) : nullptr;
	net_namespace *net = nullptr;
	if (ns && ns->kind_ops == &net_ns_kind_ops)
		net = net_namespace_get_live(record_of(ns, net_namespace, ns));
	fput(f);
	return net ? net : error_ptr<net_namespace>(-EINVAL);
}

/* A move needs the administration right over the namespace the device goes to. */
int link_move(net_device *dev, const netlink_attr *const *attrs, netlink_extack_record *ack)
{
	net_namespace *net = link_target_namespace(attrs);
	if (is_error_ptr(net)) {
		netlink_extack_set_message(ack, "Invalid target network namespace");
		return int(ptr_error(net));
	}
	int err = ns_capable(net->user_ns, CAP_NET_ADMIN) ? 0 : -EPERM;
	if (!err)
		err = dev_change_net_namespace(dev, net, "dev%d");
	net_namespace_put(net);
	return err;
}

/* Calls f(ops, attribute) for each family's attribute nested in spec: 0, the first error, or
 * -EAFNOSUPPORT for a family without link operations. */
template <typename F>
int each_family_part(const netlink_attr *spec, F f)
{
	const u8 *p = static_cast<const u8 *>(nla_data(spec));
	int rem = nla_len(spec);
	while (rem >= int(NLA_HDRLEN)) {
		auto *a = reinterpret_cast<const netlink_attr *>(p);
		if (a->len < NLA_HDRLEN || int(a->len) > rem)
			break;
		rtnl_af_ops *ops = af_ops_list;
		while (ops && ops->family != int(a->type & NLA_TYPE_MASK))
			ops = ops->next;
		if (!ops)
			return -EAFNOSUPPORT;
		TRY(f(ops, a));
		int step = int(netlink_align(a->len));
		p += step;
		rem -= step;
	}
	return 0;
}

/* The changes a link request asks of dev: name, namespace, MTU, queue length, flags, families. */
int link_change(netlink_msg_header *h, const netlink_attr *const *attrs, net_device *dev,
		netlink_extack_record *ack)
{
	if (attrs[IFLA_NET_NS_PID] && attrs[IFLA_NET_NS_FD]) {
		netlink_extack_set_message(ack, "Only one target network namespace");
		return -EINVAL;
	}
	/* Every family's part is checked before anything changes. */
	if (attrs[IFLA_AF_SPEC])
		TRY(each_family_part(
		    attrs[IFLA_AF_SPEC], [&](rtnl_af_ops *ops, const netlink_attr *a) {
			    return ops->validate_link_af ? ops->validate_link_af(dev, a, ack) : 0;
		    }));
	auto *l = static_cast<rtnl_link_header *>(nlmsg_data(h));
	/* With the device named by its index, another name is its new one. */
	const char *name =
	    attrs[IFLA_IFNAME] ? static_cast<const char *>(nla_data(attrs[IFLA_IFNAME])) : nullptr;
	if (l->index > 0 && name && strncmp(name, dev->name, IFNAMSIZ))
		TRY(dev_change_name(dev, name));
	if (attrs[IFLA_NET_NS_PID] || attrs[IFLA_NET_NS_FD])
		TRY(link_move(dev, attrs, ack));
	if (attrs[IFLA_MTU]) {
		u32 mtu = *static_cast<u32 *>(nla_data(attrs[IFLA_MTU]));
		int err = dev_set_mtu(dev, int(mtu));
		if (err) {
			netlink_extack_set_bad_attr(ack, "MTU out of range", attrs[IFLA_MTU],
						    nullptr);
			return err;
		}
	}
	if (attrs[IFLA_TXQLEN])
		TRY(dev_change_tx_queue_len(dev,
					    *static_cast<u32 *>(nla_data(attrs[IFLA_TXQLEN]))));
	if (l->flags || l->change) {
		u32 flags = l->flags;
		if (l->change)
			flags = (flags & l->change) | (netdev_user_flags(dev) & ~l->change);
		TRY(netdev_change_flags_locked(dev, flags));
	}
	if (attrs[IFLA_AF_SPEC])
		TRY(each_family_part(
		    attrs[IFLA_AF_SPEC], [&](rtnl_af_ops *ops, const netlink_attr *a) {
			    return ops->set_link_af ? ops->set_link_af(dev, a, ack) : 0;
		    }));
	return 0;
}

int link_set(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	const netlink_attr *attrs[IFLA_MAX + 1];
	net_device *dev;
	TRY(parse_link_request(skb, h, ack, attrs, &dev));
	return link_change(h, attrs, dev, ack);
}

/*
 * A new-link request naming an existing device changes it as a set-link
 * request does, unless it asks for a new device only; no kind of device
 * can be made by request here.
 */
int link_new(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	constexpr u16 REQUEST_EXCL = 0x200, REQUEST_CREATE = 0x400;
	const netlink_attr *attrs[IFLA_MAX + 1];
	net_device *dev;
	int err = parse_link_request(skb, h, ack, attrs, &dev);
	if (err == -ENODEV && (h->nlmsg_flags & REQUEST_CREATE)) {
		netlink_extack_set_message(ack, "Devices cannot be made by request");
		return -EOPNOTSUPP;
	}
	TRY(err);
	if (h->nlmsg_flags & REQUEST_EXCL)
		return -EEXIST;
	return link_change(h, attrs, dev, ack);
}

int link_dump(skbuff *skb, netlink_dump_state *st)
{
	net_namespace *net = sock_net(skb->sk);
	u32 ext_filter_mask = rtnl_link_request_ext_filter(st->nlh);
	long &done = st->args[0];
	long i = 0;
	st->seq = net->dev_base_seq;
	u32 portid = netlink_meta(st->skb)->portid;
	net_device *dev;
	for (list_head *pos = net->dev_list.next; pos != &net->dev_list; pos = pos->next) {
		dev = list_entry(pos, net_device, dev_list);
		if (i < done) {
			i++;
			continue;
		}
		if (fill_link(skb, dev, RTM_NEWLINK, portid, st->nlh->seq, 0, NLM_F_MULTI,
			      ext_filter_mask))
			break;
		i++;
	}
	done = i;
	return int(skb->len);
}

constexpr rtnl_msg_handler_entry link_handlers[] = {
    {nullptr, 0, RTM_GETLINK, link_get, link_dump, 0},
    {nullptr, 0, RTM_SETLINK, link_set, nullptr, 0},
    {nullptr, 0, RTM_NEWLINK, link_new, nullptr, 0},
};

int link_event(notifier_entry *, unsigned long event, void *info)
{
	net_device *dev = netdev_notifier_info_to_dev(info);
	switch (event) {
	case NETDEV_UP:
	case NETDEV_DOWN:
	case NETDEV_CHANGE:
	case NETDEV_CHANGEMTU:
	case NETDEV_REGISTER:
		rtnl_link_notify(RTM_NEWLINK, dev, 0, GFP_KERNEL);
		break;
	case NETDEV_UNREGISTER:
		rtnl_link_notify(RTM_DELLINK, dev, 0, GFP_KERNEL);
		break;
	default:
		break;
	}
	return NOTIFIER_DONE;
}

notifier_entry link_notifier = {link_event, nullptr, 0};

constexpr netlink_kernel_config rtnl_config = {
    RTNLGRP_MAX, NETLINK_UNIT_NONROOT_RECV, rtnetlink_receive, nullptr, nullptr, nullptr};

int rtnl_net_init(net_namespace *net)
{
	sock *sk = netlink_kernel_sock_create(net, NETLINK_ROUTE, nullptr, &rtnl_config);
	if (!sk)
		return -ENOMEM;
	net->rtnl = sk;
	return 0;
}

void rtnl_net_exit(net_namespace *net)
{
	sock *sk = net->rtnl;
	net->rtnl = nullptr;
	netlink_kernel_sock_release(sk);
}

pernet_ops rtnl_pernet_ops = {
    .list = LIST_HEAD_INIT(rtnl_pernet_ops.list),
    .init = rtnl_net_init,
    .pre_exit = nullptr,
    .exit = rtnl_net_exit,
    .id = nullptr,
    .size = 0,
};

} // namespace

extern "C" {

u32 rtnl_link_request_ext_filter(const netlink_msg_header *h)
{
	if (h->len < NLMSG_HDRLEN + sizeof(rtnl_link_header))
		return 0;
	auto *head = reinterpret_cast<const netlink_attr *>(static_cast<const u8 *>(nlmsg_data(h)) +
							    sizeof(rtnl_link_header));
	int len = int(h->len - NLMSG_HDRLEN - sizeof(rtnl_link_header));
	const netlink_attr *a = nla_find(head, len, IFLA_EXT_MASK);
	u32 mask = 0;
	if (a && nla_len(a) >= 4)
		memcpy(&mask, nla_data(a), 4);
	return mask;
}

int rtnl_register_handler_array(const rtnl_msg_handler_entry *entries, int count)
{
	rtnl_lock();
	int err = 0;
	if (count < 0 || handler_count + unsigned(count) > MAX_HANDLERS)
		err = -ENOSPC;
	for (int i = 0; !err && i < count; i++)
		if (entries[i].msgtype < RTM_BASE || entries[i].msgtype > RTM_MAX ||
		    (!entries[i].doit && !entries[i].dumpit))
			err = -EINVAL;
	for (int i = 0; !err && i < count; i++)
		handlers[handler_count++] = entries[i];
	rtnl_unlock();
	return err;
}

void rtnl_unregister_handler_array(const rtnl_msg_handler_entry *entries, int count)
{
	rtnl_lock();
	for (int i = 0; i < count; i++) {
		for (unsigned j = 0; j < handler_count; j++) {
			if (handlers[j].protocol == entries[i].protocol &&
			    handlers[j].msgtype == entries[i].msgtype) {
				handlers[j] = handlers[--handler_count];
				break;
			}
		}
	}
	rtnl_unlock();
}

int rtnl_register_af_ops(rtnl_af_ops *ops)
{
	rtnl_lock();
	int err = 0;
	for (rtnl_af_ops *o = af_ops_list; o; o = o->next)
		if (o->family == ops->family)
			err = -EEXIST;
	if (!err) {
		ops->next = af_ops_list;
		af_ops_list = ops;
		if (ops->fill_link_af)
			af_ops_fill_count++;
	}
	rtnl_unlock();
	return err;
}

void rtnl_unregister_af_ops(rtnl_af_ops *ops)
{
	rtnl_lock();
	for (rtnl_af_ops **p = &af_ops_list; *p; p = &(*p)->next) {
		if (*p == ops) {
			*p = ops->next;
			if (ops->fill_link_af)
				af_ops_fill_count--;
			break;
		}
	}
	rtnl_unlock();
}

int rtnl_send_notification(skbuff *skb, net_namespace *net, u32 portid, u32 group,
			   const netlink_msg_header *h, gfp_mask gfp)
{
	if (!net->rtnl) {
		skb_free_now(skb);
		return -ESRCH;
	}
	bool report = h && (h->nlmsg_flags & NLM_F_ECHO);
	return netlink_notify_group(net->rtnl, skb, portid, group, report, gfp);
}

int rtnl_send_unicast(skbuff *skb, net_namespace *net, u32 portid)
{
	if (!net->rtnl) {
		skb_free_now(skb);
		return -ECONNREFUSED;
	}
	int r = netlink_unicast(net->rtnl, skb, portid, 1);
	return r < 0 ? r : 0;
}

void rtnl_report_group_error(net_namespace *net, u32 group, int error)
{
	if (net->rtnl)
		netlink_set_group_error(net->rtnl, 0, group, error);
}

int rtnl_put_route_metrics(skbuff *skb, const u32 *metrics)
{
	bool any = false;
	for (unsigned i = 0; i < RTAX_MAX; i++)
		any |= metrics[i] != 0;
	if (!any)
		return 0;
	netlink_attr *nest = nla_nest_start_plain(skb, RTA_METRICS);
	if (!nest)
		return -EMSGSIZE;
	for (unsigned i = 0; i < RTAX_MAX; i++) {
		u32 v = metrics[i];
		if (i == RTAX_FEATURES)
			v &= RTAX_FEATURE_MASK;
		if (!v)
			continue;
		int err;
		if (i == RTAX_CC_ALGO) {
			/* The congestion control by its name. */
			char name[16];
			if (!ca_name_of_key(v, name))
				continue;
			err = nla_put_string(skb, int(i + 1), name);
		} else {
			err = nla_put_u32(skb, int(i + 1), v);
		}
		if (err) {
			nla_nest_cancel(skb, nest);
			return -EMSGSIZE;
		}
	}
	nla_nest_end(skb, nest);
	return 0;
}

int rtnl_put_route_cacheinfo(skbuff *skb, u32 lastuse_ms, u32 used, u32 id, long expires, u32 error)
{
	/* clntref, lastuse, expires, error, used, id, ts, tsage */
	s32 info[8] = {0, s32(lastuse_ms), s32(expires), s32(error), s32(used), s32(id), 0, 0};
	return nla_put(skb, RTA_CACHEINFO, sizeof(info), info);
}

net_namespace *rtnl_netns_by_id_checked(sock *sk, int id)
{
	net_namespace *peer = net_peer_by_id(sock_net(sk), id);
	net_namespace *net = peer ? net_namespace_get_live(peer) : nullptr;
	if (!net)
		return error_ptr<net_namespace>(-EINVAL);
	if (!sock_ns_capable(sk, net->user_ns, CAP_NET_ADMIN)) {
		net_namespace_put(net);
		return error_ptr<net_namespace>(-EACCES);
	}
	return net;
}

void rtnl_link_notify(int type, net_device *dev, u32 change, gfp_mask gfp)
{
	net_namespace *net = dev_net(dev);
	if (!net->rtnl || !netlink_has_listeners(net->rtnl, RTNLGRP_LINK))
		return;
	skbuff *skb = __alloc_skb(link_message_size(dev, 0), gfp);
	int err = skb ? fill_link(skb, dev, type, 0, 0, change, 0, 0) : -ENOBUFS;
	if (err) {
		if (skb)
			skb_free_now(skb);
		rtnl_report_group_error(net, RTNLGRP_LINK, err == -EMSGSIZE ? -EMSGSIZE : -ENOBUFS);
		return;
	}
	(void)rtnl_send_notification(skb, net, 0, RTNLGRP_LINK, nullptr, gfp);
}

int rtnetlink_init(void)
{
	TRY(register_pernet_subsys(&rtnl_pernet_ops));
	TRY(rtnl_register_handler_array(link_handlers, ARRAY_SIZE(link_handlers)));
	return register_netdevice_notifier(&link_notifier);
}

} // extern "C"
