/*
 * The front end of the IPv4 forwarding base: a namespace's two tables
 * (main and local, sharing one trie), the namespace-wide lookup and the
 * address-type query, the route messages (new, delete, dump) and the old
 * route ioctls, and the kernel routes that interface addresses imply,
 * kept in step with address and device events.
 */
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/ip.h>
#include <norva/kernel.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/panic.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/notifier.h>
#include <norva/printk.h>
#include <norva/route.h>
#include <norva/rtnetlink.h>
#include <norva/skbuff.h>
#include <norva/slab.h>
#include <norva/socket_addr.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

// Translates route messages and ioctl records into one fib_route_config form and applies it to the
// tries under the routing lock. Address and device events feed the same tries: each address is
// expanded into local, broadcast and prefix routes, and removal works out which of these another
// address still needs. Lookups, source checks and reply-source selection read the result. Changes
// to addresses and devices end by moving a generation counter, directly or after dead routes are
// purged. fib_setup must run first, since the per-namespace state is reached through the id it
// registers.
unsigned fib_net_id;

struct route_policy_table {
	netlink_attr_policy entry[RTA_MAX + 1];
};
// The attribute readers trust these kinds for the length of what they copy. The same table serves
// the liberal parsing of route changes and the strict parsing of dump requests.
constexpr route_policy_table route_policy = [] {
	route_policy_table t{};
	t.entry[RTA_DST] = {.kind = NLA_U32};
	t.entry[RTA_SRC] = {.kind = NLA_U32};
	t.entry[RTA_IIF] = {.kind = NLA_U32};
	t.entry[RTA_OIF] = {.kind = NLA_U32};
	t.entry[RTA_GATEWAY] = {.kind = NLA_U32};
	t.entry[RTA_PRIORITY] = {.kind = NLA_U32};
	t.entry[RTA_PREFSRC] = {.kind = NLA_U32};
	t.entry[RTA_METRICS] = {.kind = NLA_NESTED};
	t.entry[RTA_MULTIPATH] = {.kind = NLA_UNSPEC};
	t.entry[RTA_FLOW] = {.kind = NLA_U32};
	t.entry[RTA_TABLE] = {.kind = NLA_U32};
	t.entry[RTA_ENCAP_TYPE] = {.kind = NLA_U16};
	t.entry[RTA_NH_ID] = {.kind = NLA_U32};
	return t;
}();

// Makes no length or null check of its own: call it only for an attribute that is present and has
// a four-byte kind in route_policy.
u32 attr_u32(const netlink_attr *a)
{
	u32 v;
	memcpy(&v, nla_data(a), 4);
	return v;
}

be32 attr_be32(const netlink_attr *a)
{
	be32 v;
	memcpy(&v, nla_data(a), 4);
	return v;
}

/* A route message as a route configuration: 0 or -EINVAL with its message. */
int config_from_msg(skbuff *skb, netlink_msg_header *h, fib_route_config *cfg,
		    netlink_extack_record *ack)
{
	if (h->len < NLMSG_HDRLEN + sizeof(route_msg_header)) {
		netlink_extack_set_message(ack, "Invalid header for route request");
		return -EINVAL;
	}
	auto *r = static_cast<route_msg_header *>(nlmsg_data(h));
	const netlink_attr *tb[RTA_MAX + 1];
	TRY(__nla_parse(tb, RTA_MAX, reinterpret_cast<const netlink_attr *>(r + 1),
			int(h->len - NLMSG_HDRLEN - sizeof(*r)), route_policy.entry,
			NL_VALIDATE_LIBERAL, ack));
	// Absent attributes stay zero, and the checks further down read zero as not given.
	memset(cfg, 0, sizeof(*cfg));
	if (r->tos & 3) {
		netlink_extack_set_message(ack, "Invalid dsfield (tos): ECN bits must be 0");
		return -EINVAL;
	}
	cfg->tos = r->tos & 0xfc;
	cfg->dst_len = r->dst_len;
	cfg->table = r->table;
	cfg->protocol = r->protocol;
	cfg->scope = r->scope;
	cfg->type = r->type;
	cfg->flags = r->flags;
	cfg->nlflags = h->nlmsg_flags;
	cfg->portid = netlink_meta(skb)->portid;
	cfg->nlh = h;
	cfg->net = sock_net(skb->sk);
	if (cfg->type > RTN_MAX) {
		netlink_extack_set_message(ack, "Invalid route type");
		return -EINVAL;
	}
	if (tb[RTA_DST])
		cfg->dst = attr_be32(tb[RTA_DST]);
	if (tb[RTA_OIF])
		cfg->oif = int(attr_u32(tb[RTA_OIF]));
	if (tb[RTA_GATEWAY]) {
		cfg->gw = attr_be32(tb[RTA_GATEWAY]);
		if (cfg->gw != be32{})
			cfg->gw_family = 2;
	}
	if (tb[RTA_PRIORITY])
		cfg->priority = attr_u32(tb[RTA_PRIORITY]);
	if (tb[RTA_PREFSRC])
		cfg->prefsrc = attr_be32(tb[RTA_PREFSRC]);
	// Metrics and next hops are not copied. The configuration points into the message, so it must
	// not outlive it.
	if (tb[RTA_METRICS]) {
		cfg->metrics = nla_data(tb[RTA_METRICS]);
		cfg->metrics_len = nla_len(tb[RTA_METRICS]);
	}
	if (tb[RTA_MULTIPATH]) {
		cfg->multipath = nla_data(tb[RTA_MULTIPATH]);
		cfg->multipath_len = nla_len(tb[RTA_MULTIPATH]);
	}
	if (tb[RTA_FLOW])
		cfg->flow = attr_u32(tb[RTA_FLOW]);
	// The header has only eight bits for the table, so the attribute, when present, replaces the
	// header value.
	if (tb[RTA_TABLE])
		cfg->table = attr_u32(tb[RTA_TABLE]);
	if (tb[RTA_ENCAP_TYPE]) {
		netlink_extack_set_message(ack, "CONFIG_LWTUNNEL is not enabled in this kernel");
		return -EOPNOTSUPP;
	}
	if (tb[RTA_ENCAP])
		cfg->encap = tb[RTA_ENCAP];
	if (tb[RTA_NH_ID])
		cfg->nh_id = attr_u32(tb[RTA_NH_ID]);
	// Must come before the next check, which builds a mask from this length.
	if (cfg->dst_len > 32) {
		netlink_extack_set_message(ack, "Invalid prefix length");
		return -EINVAL;
	}
	if (be32_to_cpu(cfg->dst) & ~be32_to_cpu(inet_make_mask(cfg->dst_len))) {
		netlink_extack_set_message(ack, "Invalid prefix for given prefix length");
		return -EINVAL;
	}
	// A next hop object already says where the route leads, so a device, gateway, encapsulation or
	// multipath list beside it would contradict it.
	if (cfg->nh_id && (cfg->oif || cfg->gw_family || cfg->encap || cfg->multipath)) {
		netlink_extack_set_message(
		    ack, "Nexthop specification and nexthop id are mutually exclusive");
		return -EINVAL;
	}
	if (!cfg->table)
		cfg->table = RT_TABLE_MAIN;
	return 0;
}

// Parses outside the lock and changes the trie inside it. The handler is registered as unlocked,
// so no lock is held on entry.
int route_new(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	fib_route_config cfg;
	TRY(config_from_msg(skb, h, &cfg, ack));
	rtnl_lock();
	fib_table_record *t = fib_table_by_id(cfg.net, cfg.table);
	int err = t ? fib_trie_insert(cfg.net, t, &cfg, ack) : -ENOBUFS;
	// A local route set by a user need not belong to any interface address. From here on
	// fib_source_check cannot rely on the address list alone and does the full lookup; nothing
	// here resets the mark.
	if (!err && cfg.type == RTN_LOCAL)
		fib_net(cfg.net)->custom_local_routes = true;
	rtnl_unlock();
	return err;
}

int route_del(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	fib_route_config cfg;
	TRY(config_from_msg(skb, h, &cfg, ack));
	rtnl_lock();
	int err;
	fib_table_record *t = fib_table_by_id(cfg.net, cfg.table);
	// Deletion by next hop id always fails here, before any table is searched.
	if (cfg.nh_id) {
		netlink_extack_set_message(ack, "Nexthop id does not exist");
		err = -EINVAL;
	} else if (!t) {
		netlink_extack_set_message(ack, "FIB table does not exist");
		err = -ESRCH;
	} else {
		err = fib_trie_delete(cfg.net, t, &cfg, ack);
	}
	rtnl_unlock();
	return err;
}

/* The dump filter of a route dump request: 0 or an error with its message. */
int dump_filter(netlink_dump_state *st, fib_dump_filter *f)
{
	const netlink_msg_header *h = st->nlh;
	netlink_extack_record *ack = st->extack;
	memset(f, 0, sizeof(*f));
	// Both start true, and the flag test below clears one of them. Only a request without a full
	// header keeps both.
	f->dump_routes = f->dump_exceptions = true;
	bool strict = st->strict_check;
	bool has_header = h->len >= NLMSG_HDRLEN + sizeof(route_msg_header);
	if (strict && !has_header) {
		netlink_extack_set_message(ack, "Invalid header for FIB dump request");
		return -EINVAL;
	}
	// An old-style request may be shorter than a route header. It is taken as a request for
	// everything.
	if (!has_header)
		return 0;
	auto *r = static_cast<route_msg_header *>(nlmsg_data(h));
	if (strict) {
		if (r->dst_len || r->src_len || r->tos || r->scope) {
			netlink_extack_set_message(ack,
						   "Invalid values in header for FIB dump request");
			return -EINVAL;
		}
		if (r->flags & ~u32(0x200 | 0x800)) {
			netlink_extack_set_message(ack, "Invalid flags for FIB dump request");
			return -EINVAL;
		}
	}
	f->flags = r->flags & (0x200 | 0x800);
	// Bit 0x200 selects the exceptions instead of the routes, so one dump never returns both.
	if (f->flags & 0x200)
		f->dump_routes = false;
	else
		f->dump_exceptions = false;
	// Header fields other than the two flags are ignored for a non-strict request, since their
	// contents were not checked.
	if (!strict)
		return 0;
	f->protocol = r->protocol;
	f->type = r->type;
	f->table_id = r->table;
	const netlink_attr *tb[RTA_MAX + 1];
	TRY(__nla_parse(tb, RTA_MAX, reinterpret_cast<const netlink_attr *>(r + 1),
			int(h->len - NLMSG_HDRLEN - sizeof(*r)), route_policy.entry,
			NL_VALIDATE_STRICT, ack));
	for (int i = 0; i <= RTA_MAX; i++) {
		if (!tb[i])
			continue;
		// The attribute overrides the table id taken from the header just above. Only table and
		// output device can narrow a dump; any other attribute is an error rather than being
		// silently ignored.
		if (i == RTA_TABLE) {
			f->table_id = attr_u32(tb[i]);
		} else if (i == RTA_OIF) {
			f->dev = __dev_get_by_index(sock_net(st->skb->sk), int(attr_u32(tb[i])));
			if (!f->dev)
				return -ENODEV;
		} else {
			netlink_extack_set_message(ack, "Unsupported attribute in dump request");
			return -EINVAL;
		}
	}
	// Tells the reader that the answer was narrowed, by bit 0x20 in its flags.
	if (f->table_id || f->protocol || f->type || f->dev || f->flags) {
		f->filter_set = true;
		st->answer_flags |= 0x20;
	}
	return 0;
}

/* args[0..1]: the trie position; args[2]: the table (0 main, 1 local, 2 done); args[3] set. */
int route_dump(skbuff *skb, netlink_dump_state *st)
{
	// Called again until it adds nothing to the buffer. The filter is rebuilt from the request
	// each time, so only the position in args carries over.
	fib_dump_filter f;
	TRY(dump_filter(st, &f));
	if (f.flags & 0x800)
		return 0;
	net_namespace *net = sock_net(skb->sk);
	fib_net_state *fs = fib_net(net);
	long &table_at = st->args[2];
	if (f.table_id) {
		fib_table_record *t = fib_table_by_id(net, f.table_id);
		if (!t)
			return 0;
		// With a single table the index serves as a done mark: it becomes 1 after the last route,
		// and the next call ends the dump.
		if (table_at)
			return 0;
		int err = fib_trie_dump(t, skb, st, &f);
		// A full buffer that already holds routes is a normal stop; the trie position lets the
		// next call go on from there. If nothing fitted, the error goes out, as a retry could not
		// progress.
		if (err == -EMSGSIZE && skb->len)
			return int(skb->len);
		if (err)
			return err;
		table_at = 1;
		return int(skb->len);
	}
	fib_table_record *order[2] = {fs->main_table, fs->local_table};
	while (table_at < 2) {
		int err = fib_trie_dump(order[table_at], skb, st, &f);
		if (err == -EMSGSIZE && skb->len)
			return int(skb->len);
		if (err)
			return err;
		table_at++;
		// The position belongs to the table just finished. The local table has to start from its
		// beginning.
		st->args[0] = 0;
		st->args[1] = 0;
	}
	return int(skb->len);
}

constexpr rtnl_msg_handler_entry route_handlers[] = {
    {nullptr, 2, RTM_NEWROUTE, route_new, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 2, RTM_DELROUTE, route_del, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 2, RTM_GETROUTE, inet_route_get, route_dump,
     RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
};

/* One kernel route of an interface address (errors are ignored). */
void kernel_route(int cmd, u8 type, be32 dst, int dst_len, ipv4_ifaddr *ifa, u32 priority)
{
	// Adds or deletes one route, with the table and scope following from its type. Unicast goes to
	// the main table; local and broadcast go to the local one. Local routes get host scope, the
	// others link scope.
	net_device *dev = ifa->state->dev;
	net_namespace *net = dev_net(dev);
	fib_route_config cfg = {};
	cfg.protocol = RTPROT_KERNEL;
	cfg.type = type;
	cfg.dst = dst;
	cfg.dst_len = u8(dst_len);
	cfg.priority = priority;
	// The preferred source is that of the address passed in. Callers pass the primary for a
	// secondary's routes, and must pass the same one to delete them.
	cfg.prefsrc = ifa->local;
	cfg.oif = dev->ifindex;
	cfg.nlflags = 0x400 | 0x800;
	cfg.net = net;
	cfg.table = type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
	cfg.scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
	fib_table_record *t = fib_table_by_id(net, cfg.table);
	if (!t)
		return;
	if (cmd == RTM_NEWROUTE)
		(void)fib_trie_insert(net, t, &cfg, nullptr);
	else
		(void)fib_trie_delete(net, t, &cfg, nullptr);
}

bool is_loopback(const net_device *dev)
{
	return dev->flags & IFF_LOOPBACK;
}

// Keeps the routes in step with one address. Both branches also move addr_gen, which the address
// dump uses to notice changes between its buffers.
int addr_event(notifier_entry *, unsigned long event, void *arg)
{
	auto *ifa = static_cast<ipv4_ifaddr *>(arg);
	net_device *dev = ifa->state->dev;
	net_namespace *net = dev_net(dev);
	if (event == NETDEV_ADDR_UP) {
		fib_add_ifaddr(ifa);
		fib_net(net)->addr_gen++;
		fib_route_cache_flush(net);
	} else if (event == NETDEV_ADDR_DOWN) {
		fib_del_ifaddr(ifa, nullptr);
		fib_net(net)->addr_gen++;
		// With its last address gone, the device has no IPv4 routes to keep, so everything through
		// it is taken down by force. fib_device_disable deals with the generation itself.
		if (!ifa->state->addrs)
			fib_device_disable(dev, NETDEV_DOWN, true);
		else
			fib_route_cache_flush(net);
	}
	return NOTIFIER_DONE;
}

int device_event(notifier_entry *, unsigned long event, void *info)
{
	net_device *dev = netdev_notifier_info_to_dev(info);
	net_namespace *net = dev_net(dev);
	// Handled before the state lookup, so that the device is let go even if it no longer has IPv4
	// state.
	if (event == NETDEV_UNREGISTER) {
		fib_device_disable(dev, event, true);
		/* Routes still held by sockets and packets let go of the device. */
		rtable_uncached_detach_device(dev);
		return NOTIFIER_DONE;
	}
	ipv4_dev_state *st = devinet_state_of(dev);
	if (!st)
		return NOTIFIER_DONE;
	switch (event) {
	case NETDEV_UP:
		// While the device was down fib_add_ifaddr stopped after the local route. Running it again
		// adds the broadcast and prefix routes; a local route that is already there does no harm,
		// as insertion errors are ignored.
		for (ipv4_ifaddr *ifa = st->addrs; ifa; ifa = ifa->next)
			fib_add_ifaddr(ifa);
		fib_net(net)->addr_gen++;
		fib_route_cache_flush(net);
		break;
	case NETDEV_DOWN:
		fib_device_disable(dev, event, false);
		break;
	case NETDEV_CHANGE:
		// Losing the carrier takes the legs down without force, and its return clears the
		// RTNH_F_LINKDOWN mark. The cache generation moves in both cases.
		if (netif_carrier_ok(dev))
			(void)fib_legs_up(dev, RTNH_F_LINKDOWN);
		else
			(void)fib_legs_down_by_device(dev, event, false);
		fib_route_cache_flush(net);
		break;
	case NETDEV_CHANGEMTU:
		fib_route_cache_flush(net);
		break;
	default:
		break;
	}
	return NOTIFIER_DONE;
}

notifier_entry fib_addr_notifier = {addr_event, nullptr, 0};
notifier_entry fib_dev_notifier = {device_event, nullptr, 0};

int fib_net_init(net_namespace *net)
{
	fib_net_state *fs = fib_net(net);
	int nerr = fib4_notify_setup(net);
	if (nerr)
		return nerr;
	fs->main_table = fib_trie_table_create(RT_TABLE_MAIN, nullptr);
	if (!fs->main_table) {
		fib4_notify_teardown(net);
		return -ENOMEM;
	}
	// Built on the main table, with which it shares one trie, so the main table has to exist
	// first.
	fs->local_table = fib_trie_table_create(RT_TABLE_LOCAL, fs->main_table);
	if (!fs->local_table) {
		fib_trie_table_free(fs->main_table);
		return -ENOMEM;
	}
	int err = fib_info_net_init(fs);
	if (!err) {
		fs->peers =
		    static_cast<inet_peer_base *>(kzalloc(sizeof(inet_peer_base), GFP_KERNEL));
		if (fs->peers)
			inet_peer_base_setup(fs->peers);
		else
			err = -ENOMEM;
	}
	if (!err) {
		err = fib_proc_setup(net);
		if (err) {
			kfree(fs->peers);
			kvfree(fs->info_hash);
		}
	}
	if (err) {
		fib_trie_table_free(fs->local_table);
		fib_trie_table_free(fs->main_table);
		fib4_notify_teardown(net);
	}
	return err;
}

void fib_net_exit(net_namespace *net)
{
	fib_net_state *fs = fib_net(net);
	// The proc files go first, so that nobody reads the tables while they are emptied.
	fib_proc_teardown(net);
	rtnl_lock();
	(void)fib_trie_purge(net, fs->local_table, true);
	(void)fib_trie_purge(net, fs->main_table, true);
	// Reverse order of creation: the local table was built on the main one.
	fib_trie_table_free(fs->local_table);
	fib_trie_table_free(fs->main_table);
	rtnl_unlock();
	// The peers in the tree are dropped before the base that holds the tree is freed.
	inet_peer_tree_invalidate(fs->peers);
	kfree(fs->peers);
	kvfree(fs->info_hash);
	fib4_notify_teardown(net);
}

pernet_ops fib_pernet_ops = {
    .list = LIST_HEAD_INIT(fib_pernet_ops.list),
    .init = fib_net_init,
    .pre_exit = nullptr,
    .exit = fib_net_exit,
    .id = &fib_net_id,
    .size = sizeof(fib_net_state),
};

} // namespace

extern "C" {

// Valid only once fib_setup has registered the operations, which fill in the id and provide the
// storage.
fib_net_state *fib_net(const net_namespace *net)
{
	return static_cast<fib_net_state *>(net_generic(net, fib_net_id));
}

fib_table_record *fib_table_by_id(net_namespace *net, u32 id)
{
	fib_net_state *fs = fib_net(net);
	if (!id)
		id = RT_TABLE_MAIN;
	// There are just two tables: any id other than RT_TABLE_LOCAL gives the main one, so 0, 254
	// and 100 all name the same table.
	return id == RT_TABLE_LOCAL ? fs->local_table : fs->main_table;
}

int fib_namespace_lookup(net_namespace *net, const ipv4_flow_key *key, fib_lookup_result *res,
			 int flags)
{
	// One search is enough, since the main table's trie also holds the local routes.
	fib_table_record *t = fib_net(net)->main_table;
	if (!t)
		return -ENETUNREACH;
	rcu_read_lock();
	int err = fib_trie_lookup(t, key, res, flags);
	rcu_read_unlock();
	// -EAGAIN is the trie's answer for no match; callers of this function get -ENETUNREACH
	// instead. Other errors pass unchanged.
	return err == -EAGAIN ? -ENETUNREACH : err;
}

/* The larger of a device setting and the all-devices one. */
static int conf_either(net_namespace *net, const ipv4_dev_state *st, int index)
{
	// Setting numbers start at 1 and the array at 0, hence the index - 1. A missing device state
	// counts as 0, so with 0 on the device and 1 for all devices the result is 1.
	int mine = st ? ipv4_conf_get(st, index) : 0, all = devinet_conf_all(net)->data[index - 1];
	return mine > all ? mine : all;
}

static int source_check_full(skbuff *skb, be32 src, be32 dst, u8 dscp, int oif, net_device *dev,
			     ipv4_dev_state *st, int rpf, u32 *itag)
{
	net_namespace *net = dev_net(dev);
	bool accept_local = conf_either(net, st, IPV4_CONF_ACCEPT_LOCAL);
	// The question is turned round: the packet's source becomes the destination, to learn which
	// way a reply would leave.
	ipv4_flow_key key = {};
	key.iif = oif ? oif : 1;
	key.daddr = src;
	key.saddr = dst;
	key.tos = dscp;
	key.mark = conf_either(net, st, IPV4_CONF_SRC_VMARK) ? skb->mark : 0;
	*itag = 0;
	fib_lookup_result res;
	if (!fib_namespace_lookup(net, &key, &res, FIB_LOOKUP_NOREF)) {
		// Only a unicast or local route can lead back to a sender. A source that resolves to a
		// broadcast or unreachable route is dropped.
		if (res.type != RTN_UNICAST && res.type != RTN_LOCAL)
			return -int(DROP_IP_INVALID_SOURCE);
		if (res.type == RTN_LOCAL && !accept_local)
			return -int(DROP_IP_LOCAL_SOURCE);
		fib_nexthop_leg *leg = res.leg;
		// The way back uses the arrival device, so the source passes every filter mode. The result
		// is 1 when the leg's scope is host or narrower, and 0 otherwise.
		if ((leg && leg->dev == dev) ||
		    (res.type == RTN_LOCAL && (dev->flags & IFF_LOOPBACK)))
			return leg && leg->scope >= RT_SCOPE_HOST;
		if (st && st->addrs) {
			if (rpf == 1)
				return -int(DROP_IP_RPFILTER);
			// Asks again with the arrival device fixed. This only chooses between returning 1 and
			// 0; failing to find a route no longer drops the packet.
			key.oif = dev->ifindex;
			if (!fib_namespace_lookup(net, &key, &res,
						  FIB_LOOKUP_NOREF | FIB_LOOKUP_IGNORE_LINKSTATE) &&
			    res.type == RTN_UNICAST)
				return res.leg && res.leg->scope >= RT_SCOPE_HOST;
			return 0;
		}
	}
	/* The last resort: a device without addresses, or no way back at all. */
	return rpf ? -int(DROP_IP_RPFILTER) : 0;
}

// Decides whether a packet's source is acceptable on the device: a negative drop reason, or 0 or 1
// for accepted. The full reverse lookup is skipped when its answer would not matter.
extern "C" int fib_source_check(skbuff *skb, be32 src, be32 dst, u8 dscp, int oif, net_device *dev,
				ipv4_dev_state *st, u32 *itag)
{
	net_namespace *net = dev_net(dev);
	int rpf = conf_either(net, st, IPV4_CONF_RP_FILTER);
	*itag = 0;
	// With filtering off, the lookup would only serve to reject local sources or to support
	// redirects, and redirects matter only when the packet would leave by the device it came in
	// on.
	if (!rpf && (oif != dev->ifindex || !conf_either(net, st, IPV4_CONF_SEND_REDIRECTS))) {
		if (conf_either(net, st, IPV4_CONF_ACCEPT_LOCAL))
			return 0;
		// As long as local routes come only from interface addresses, searching the addresses
		// gives the answer without a trie lookup.
		if (!fib_net(net)->custom_local_routes)
			return devinet_lookup_local(net, src) ? -int(DROP_IP_LOCAL_SOURCE) : 0;
	}
	return source_check_full(skb, src, dst, dscp, oif, dev, st, rpf, itag);
}

extern "C" be32 fib_reply_source(skbuff *skb)
{
	const auto *rt = reinterpret_cast<const rtable *>(skb_dst(skb));
	const ipv4_header *h = ip_hdr(skb);
	// The packet was sent to one of our own unicast addresses, so the reply comes from that
	// address. A broadcast or multicast destination cannot be a source and goes on to the
	// selection below.
	if (rt && (rt->flags & RTCF_LOCAL) && !(rt->flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
		return h->daddr;
	net_namespace *net = dev_net(skb->dev);
	ipv4_dev_state *st = devinet_state_of(skb->dev);
	u8 scope = RT_SCOPE_UNIVERSE;
	if (h->saddr != be32{}) {
		ipv4_flow_key key = {};
		key.iif = 1;
		key.daddr = h->saddr;
		key.tos = h->tos & 0xfc;
		key.mark = conf_either(net, st, IPV4_CONF_SRC_VMARK) ? skb->mark : 0;
		fib_lookup_result res;
		if (!fib_namespace_lookup(net, &key, &res, FIB_LOOKUP_NOREF) && res.info)
			return fib_result_preferred_source(net, &res);
	} else {
		scope = RT_SCOPE_LINK;
	}
	return devinet_pick_source(skb->dev, h->daddr, scope);
}

u8 fib_addr_kind_in_table(net_namespace *net, be32 addr, u32 table_id)
{
	u32 a = be32_to_cpu(addr);
	if (!a || a == 0xffffffffu)
		return RTN_BROADCAST;
	if ((a >> 28) == 0xe)
		return RTN_MULTICAST;
	fib_table_record *t = fib_table_by_id(net, table_id);
	if (!t)
		return RTN_BROADCAST;
	ipv4_flow_key key = {};
	key.daddr = addr;
	fib_lookup_result res;
	rcu_read_lock();
	u8 kind = RTN_UNICAST;
	if (!fib_trie_lookup(t, &key, &res, FIB_LOOKUP_NOREF))
		kind = res.type;
	rcu_read_unlock();
	return kind;
}

u8 fib_addr_kind(net_namespace *net, be32 addr)
{
	return fib_addr_kind_in_table(net, addr, RT_TABLE_LOCAL);
}

// Walks no cache: it only moves the counter on, so it is cheap enough to call after every change.
void fib_route_cache_flush(net_namespace *net)
{
	fib_net(net)->route_gen++;
}

// Purges dead routes from both tables. The generation moves only if something was removed.
void fib_flush_dead(net_namespace *net)
{
	fib_net_state *fs = fib_net(net);
	int found = fib_trie_purge(net, fs->main_table, false);
	found += fib_trie_purge(net, fs->local_table, false);
	if (found)
		fib_route_cache_flush(net);
}

// Takes down the legs that use the device. A purge is needed only if some were affected; otherwise
// just the generation moves.
void fib_device_disable(net_device *dev, unsigned long event, bool force)
{
	net_namespace *net = dev_net(dev);
	if (fib_legs_down_by_device(dev, event, force))
		fib_flush_dead(net);
	else
		fib_route_cache_flush(net);
}

void fib_add_ifaddr(ipv4_ifaddr *ifa)
{
	ipv4_dev_state *st = ifa->state;
	net_device *dev = st->dev;
	ipv4_ifaddr *prim = ifa;
	u32 mask = be32_to_cpu(ifa->mask);
	u32 addr = be32_to_cpu(ifa->address);
	u32 prefix = addr & mask;
	// A secondary's routes carry the primary as preferred source, so the primary must still be on
	// the list.
	if (ifa->flags & IFA_F_SECONDARY) {
		prim = devinet_find_prefix(st, cpu_to_be32(prefix), ifa->mask);
		if (!prim) {
			_printk(KERN_WARNING "%s: bug: prim == NULL\n", "fib_add_ifaddr");
			return;
		}
	}
	kernel_route(RTM_NEWROUTE, RTN_LOCAL, ifa->local, 32, prim, 0);
	// The local route is wanted even on a device that is down. The rest waits for NETDEV_UP, which
	// calls this function again.
	if (!(dev->flags & IFF_UP))
		return;
	u32 brd = be32_to_cpu(ifa->broadcast);
	if (brd && brd != 0xffffffffu)
		kernel_route(RTM_NEWROUTE, RTN_BROADCAST, ifa->broadcast, 32, prim, 0);
	// A secondary shares its primary's prefix route. A zero prefix gets none, and neither does a
	// /32 whose prefix is the address itself, as the local route already covers it.
	if (prefix && !(ifa->flags & IFA_F_SECONDARY) &&
	    !(prefix == be32_to_cpu(ifa->local) && ifa->prefixlen == 32)) {
		if (!(ifa->flags & IFA_F_NOPREFIXROUTE))
			kernel_route(RTM_NEWROUTE, is_loopback(dev) ? RTN_LOCAL : RTN_UNICAST,
				     cpu_to_be32(prefix), ifa->prefixlen, prim, ifa->rt_priority);
		// A /31 or /32 has no address to spare for a directed broadcast.
		if (ifa->prefixlen < 31)
			kernel_route(RTM_NEWROUTE, RTN_BROADCAST, cpu_to_be32(prefix | ~mask), 32,
				     prim, 0);
	}
}

// Removes the routes of ifa that no remaining address needs. iprim is the primary being replaced
// when a secondary is promoted, or null.
void fib_del_ifaddr(ipv4_ifaddr *ifa, ipv4_ifaddr *iprim)
{
	ipv4_dev_state *st = ifa->state;
	net_device *dev = st->dev;
	constexpr unsigned LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
	unsigned ok = 0;
	bool subnet = false;
	ipv4_ifaddr *prim = ifa;
	u32 mask = be32_to_cpu(ifa->mask);
	u32 prefix = be32_to_cpu(ifa->address) & mask;
	u32 brd = be32_to_cpu(ifa->address) | ~mask;
	u32 any = prefix;
	if (ifa->flags & IFA_F_SECONDARY) {
		prim = devinet_find_prefix(st, cpu_to_be32(prefix), ifa->mask);
		if (!prim) {
			// While the state is being taken down the primary may already be gone, so that case is
			// not reported.
			if (!st->dead)
				_printk(KERN_WARNING "%s: bug: prim == NULL\n", "fib_del_ifaddr");
			return;
		}
		if (iprim && iprim != prim) {
			_printk(KERN_WARNING "%s: bug: iprim != prim\n", "fib_del_ifaddr");
			return;
		}
	} else if (prefix && !(prefix == be32_to_cpu(ifa->local) && ifa->prefixlen == 32)) {
		if (!(ifa->flags & IFA_F_NOPREFIXROUTE))
			kernel_route(RTM_DELROUTE, is_loopback(dev) ? RTN_LOCAL : RTN_UNICAST,
				     cpu_to_be32(prefix), ifa->prefixlen, prim, 0);
		subnet = true;
	}
	// Stays true only if ifa is no longer on the list. An address that is still there will keep
	// its use as a source.
	bool gone = true;
	if (!st->dead) {
		for (ipv4_ifaddr *i = st->addrs; i; i = i->next) {
			if (i == ifa) {
				gone = false;
				continue;
			}
			/* With a promoted primary, its subnet's addresses stay out of the count. */
			if (iprim && i->mask == iprim->mask && inet_ifa_match(i->address, iprim))
				continue;
			if (i->flags & IFA_F_SECONDARY) {
				ipv4_ifaddr *p = devinet_find_prefix(
				    st, cpu_to_be32(be32_to_cpu(i->address) & be32_to_cpu(i->mask)),
				    i->mask);
				// Only addresses with the same preferred source count. Routes made for another
				// primary carry a different source and do not stand in for these.
				if (!p || p->local != prim->local)
					continue;
			} else if (i->local != prim->local) {
				continue;
			}
			if (i->local == ifa->local)
				ok |= LOCAL_OK;
			if (i->broadcast == ifa->broadcast)
				ok |= BRD_OK;
			if (be32_to_cpu(i->broadcast) == brd)
				ok |= BRD1_OK;
			if (be32_to_cpu(i->broadcast) == any)
				ok |= BRD0_OK;
			// A remaining primary also owns the broadcast routes its own prefix implies, even when
			// its broadcast field says something else.
			if (!(i->flags & IFA_F_SECONDARY) && i->prefixlen < 31) {
				u32 m = be32_to_cpu(i->mask);
				u32 p = be32_to_cpu(i->address) & m;
				if (p) {
					u32 b = p | ~m;
					if (be32_to_cpu(ifa->broadcast) == b ||
					    be32_to_cpu(ifa->broadcast) == p)
						ok |= BRD_OK;
					if (b == brd || p == brd)
						ok |= BRD1_OK;
					if (b == any || p == any)
						ok |= BRD0_OK;
				}
			}
		}
	}
	if (!(ok & BRD_OK) && ifa->broadcast != be32{})
		kernel_route(RTM_DELROUTE, RTN_BROADCAST, ifa->broadcast, 32, prim, 0);
	if (subnet && ifa->prefixlen < 31) {
		if (!(ok & BRD1_OK))
			kernel_route(RTM_DELROUTE, RTN_BROADCAST, cpu_to_be32(brd), 32, prim, 0);
		if (!(ok & BRD0_OK))
			kernel_route(RTM_DELROUTE, RTN_BROADCAST, cpu_to_be32(any), 32, prim, 0);
	}
	if (!(ok & LOCAL_OK)) {
		// The local route has to go before the query below, which would otherwise still find the
		// address local.
		kernel_route(RTM_DELROUTE, RTN_LOCAL, ifa->local, 32, prim, 0);
		net_namespace *net = dev_net(dev);
		// Routes using this address as their source are taken down only when nothing else keeps
		// the address local; those left dead are then purged.
		if (gone && fib_addr_kind(net, ifa->local) != RTN_LOCAL &&
		    fib_legs_down_by_address(dev, ifa->local))
			fib_flush_dead(net);
	}
}

// Moves the prefix route to a new metric. The address must still hold the old metric, which the
// delete uses; the caller stores the new one afterwards.
void fib_prefix_route_reprioritise(ipv4_ifaddr *ifa, u32 new_metric)
{
	net_device *dev = ifa->state->dev;
	u32 mask = be32_to_cpu(ifa->mask);
	u32 prefix = be32_to_cpu(ifa->address) & mask;
	// The same conditions under which fib_add_ifaddr makes no prefix route: there is then nothing
	// to move.
	if (!(dev->flags & IFF_UP) || (ifa->flags & (IFA_F_SECONDARY | IFA_F_NOPREFIXROUTE)) ||
	    !prefix || (prefix == be32_to_cpu(ifa->local) && ifa->prefixlen == 32))
		return;
	u8 type = is_loopback(dev) ? RTN_LOCAL : RTN_UNICAST;
	// The new route goes in before the old one comes out, so the subnet is never without a route.
	kernel_route(RTM_NEWROUTE, type, cpu_to_be32(prefix), ifa->prefixlen, ifa, new_metric);
	kernel_route(RTM_DELROUTE, type, cpu_to_be32(prefix), ifa->prefixlen, ifa,
		     ifa->rt_priority);
}

void fib_setup(void)
{
	/* The namespaces' notifier chains come first: the FIB registers its operations there. */
	fib_notifier_setup();
	// The event handlers reach the namespace state through fib_net, so it must be registered
	// before them.
	if (register_pernet_subsys(&fib_pernet_ops))
		panic("fib: the namespace state could not be set up\n");
	if (register_netdevice_notifier(&fib_dev_notifier) ||
	    register_inetaddr_notifier(&fib_addr_notifier) ||
	    rtnl_handlers_register(route_handlers, ARRAY_SIZE(route_handlers)))
		panic("fib: the event handlers could not be registered\n");
}

} // extern "C"

namespace
{

/* The record of the route ioctls (32-bit layout). */
struct route_ioctl_entry {
	u32 pad1;
	ifreq_sockaddr dst;
	ifreq_sockaddr gateway;
	ifreq_sockaddr genmask;
	u16 flags;
	u16 pad2;
	u32 pad3;
	u32 pad4;
	s16 metric;
	u32 dev; /* a user pointer to the device name */
	u32 mtu;
	u32 window;
	u16 irtt;
};
// The record is copied whole from user memory, so its layout is fixed. Three 16-byte addresses
// after the first word put the flags at 4 + 48 = 52; the remaining fields and padding end at 84.
static_assert(sizeof(route_ioctl_entry) == 84);
static_assert(__builtin_offsetof(route_ioctl_entry, flags) == 52);
static_assert(__builtin_offsetof(route_ioctl_entry, metric) == 64);
static_assert(__builtin_offsetof(route_ioctl_entry, dev) == 68);

constexpr u16 RTF_GATEWAY = 0x0002, RTF_HOST = 0x0004, RTF_MTU = 0x0040, RTF_WINDOW = 0x0080,
	      RTF_IRTT = 0x0100, RTF_REJECT = 0x0200;

// Skips the two port bytes in front of the address. It does not look at the family, which callers
// test themselves.
be32 sockaddr_addr(const ifreq_sockaddr &sa)
{
	be32 v;
	memcpy(&v, sa.data + 2, 4);
	return v;
}

/* The configuration of a route ioctl; metrics go to *metrics (room for three). */
int config_from_ioctl(net_namespace *net, unsigned cmd, route_ioctl_entry *rt,
		      fib_route_config *cfg, u8 *metrics, int *metrics_len)
{
	memset(cfg, 0, sizeof(*cfg));
	cfg->net = net;
	if (rt->dst.family != 2)
		return -EAFNOSUPPORT;
	int plen = 32;
	be32 addr = sockaddr_addr(rt->dst);
	// A host route is always a /32 and its genmask is ignored.
	if (!(rt->flags & RTF_HOST)) {
		be32 mask = sockaddr_addr(rt->genmask);
		// A blank genmask is accepted and read as length 0, which the host-bit check then allows
		// only for destination 0.0.0.0. A mask value without the IPv4 family is refused.
		if (rt->genmask.family != 2) {
			if (mask != be32{} || rt->genmask.family)
				return -EAFNOSUPPORT;
		}
		u32 m = be32_to_cpu(mask);
		// Rejects masks with a gap: the inverse of a proper mask is one run of low ones, which has
		// no bit in common with itself plus one.
		if ((~m + 1) & ~m)
			return -EINVAL;
		plen = m ? 32 - __builtin_ctz(m) : 0;
		if (be32_to_cpu(addr) & ~m)
			return -EINVAL;
	}
	cfg->dst_len = u8(plen);
	cfg->dst = addr;
	if (cmd == SIOCADDRT) {
		cfg->nlflags = 0x400;
		cfg->protocol = RTPROT_BOOT;
	}
	// The ioctl's metric is one higher than the stored priority: 1 becomes 0 and 11 becomes 10. A
	// metric of 0 leaves the priority at 0.
	if (rt->metric)
		cfg->priority = u32(rt->metric - 1);
	// A reject route needs neither device nor gateway, so those fields are not read at all.
	if (rt->flags & RTF_REJECT) {
		cfg->scope = RT_SCOPE_HOST;
		cfg->type = RTN_UNREACHABLE;
		cfg->table = RT_TABLE_MAIN;
		return 0;
	}
	// A provisional scope. A reachable gateway turns it into universe and an added route otherwise
	// ends with link; a delete may keep it.
	cfg->scope = RT_SCOPE_NOWHERE;
	cfg->type = RTN_UNICAST;
	if (rt->dev) {
		// One byte less than the array is copied, so the name always ends in a zero.
		char name[IFNAMSIZ] = {};
		if (_copy_from_user(name, reinterpret_cast<const void *>(uintptr_t(rt->dev)),
				    IFNAMSIZ - 1))
			return -EFAULT;
		char *colon = strchr(name, ':');
		if (colon)
			*colon = 0;
		net_device *dev = __dev_get_by_name(net, name);
		if (!dev)
			return -ENODEV;
		cfg->oif = dev->ifindex;
		// For an alias such as "eth0:1" the route belongs to eth0, but the preferred source is the
		// address with that label. An alias without an address gives -ENODEV.
		if (colon) {
			*colon = ':';
			ipv4_dev_state *st = devinet_state_of(dev);
			ipv4_ifaddr *ifa = st ? st->addrs : nullptr;
			while (ifa && strcmp(ifa->label, name))
				ifa = ifa->next;
			if (!ifa)
				return -ENODEV;
			cfg->prefsrc = ifa->local;
		}
	}
	be32 gw = sockaddr_addr(rt->gateway);
	if (rt->gateway.family == 2 && gw != be32{}) {
		cfg->gw = gw;
		cfg->gw_family = 2;
		// The gateway must itself be an ordinary unicast address; one of our own addresses does
		// not widen the scope.
		if ((rt->flags & RTF_GATEWAY) && fib_addr_kind(net, gw) == RTN_UNICAST)
			cfg->scope = RT_SCOPE_UNIVERSE;
	}
	cfg->table = RT_TABLE_MAIN;
	if (cmd == SIOCDELRT)
		return 0;
	if ((rt->flags & RTF_GATEWAY) && !cfg->gw_family)
		return -EINVAL;
	if (cfg->scope == RT_SCOPE_NOWHERE)
		cfg->scope = RT_SCOPE_LINK;
	int len = 0;
	// Writes one attribute of 8 bytes: length, type and value. At most three are put, which is why
	// the caller's buffer has 24 bytes.
	auto put = [&](int type, u32 v) {
		u16 alen = 8, atype = u16(type + 1);
		memcpy(metrics + len, &alen, 2);
		memcpy(metrics + len + 2, &atype, 2);
		memcpy(metrics + len + 4, &v, 4);
		len += 8;
	};
	// The segment size is the MTU less 40 bytes of IPv4 and TCP headers: 1500 gives 1460. Below 40
	// the unsigned subtraction would wrap, so the metric is left out.
	if ((rt->flags & RTF_MTU) && rt->mtu >= 40)
		put(RTAX_ADVMSS, rt->mtu - 40);
	if (rt->flags & RTF_WINDOW)
		put(RTAX_WINDOW, rt->window);
	if (rt->flags & RTF_IRTT)
		put(RTAX_RTT, u32(rt->irtt) << 3);
	if (len) {
		// Points at the caller's buffer, which must last until the route has been inserted.
		cfg->metrics = metrics;
		cfg->metrics_len = len;
		*metrics_len = len;
	}
	return 0;
}

} // namespace

extern "C" int ipv4_route_ioctl(net_namespace *net, unsigned cmd, const void *user_entry)
{
	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	route_ioctl_entry rt;
	if (_copy_from_user(&rt, user_entry, sizeof(rt)))
		return -EFAULT;
	return ipv4_route_ioctl_record(net, cmd, &rt);
}

// Works on a record already in kernel memory and makes no capability check; its caller has to have
// done that.
extern "C" int ipv4_route_ioctl_record(net_namespace *net, unsigned cmd, const void *entry)
{
	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	route_ioctl_entry rt;
	memcpy(&rt, entry, sizeof(rt));
	// Taken before the conversion, which looks up the device and walks its address list.
	rtnl_lock();
	fib_route_config cfg;
	alignas(4) u8 metrics[24];
	int metrics_len = 0;
	int err = config_from_ioctl(net, cmd, &rt, &cfg, metrics, &metrics_len);
	if (!err) {
		fib_table_record *t = fib_table_by_id(net, cfg.table);
		if (cmd == SIOCDELRT)
			err = t ? fib_trie_delete(net, t, &cfg, nullptr) : -ESRCH;
		else
			err = t ? fib_trie_insert(net, t, &cfg, nullptr) : -ENOBUFS;
	}
	rtnl_unlock();
	return err;
}
