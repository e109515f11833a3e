/*
 * The IPv4 settings of devices: the 33 values of each device, of "all"
 * and of "default" (which new devices copy, and which a write to
 * "default" carries to every device that never had the setting set),
 * their files under /proc/sys/net/ipv4/conf/<name>/ with "ip_forward"
 * beside them, what a change does, and the netconf messages (new, delete,
 * get) that announce and report a part of them on group 24.
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/kernel.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/net_sysctl.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/panic.h>
#include <norva/rtnetlink.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/skbuff.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include "devinet_internal.h"

namespace
{

constexpr u16 RTM_NEWNETCONF = 80, RTM_DELNETCONF = 81, RTM_GETNETCONF = 82;
constexpr unsigned RTNLGRP_IPV4_NETCONF = 24;
constexpr int NETCONFA_IFINDEX = 1, NETCONFA_FORWARDING = 2, NETCONFA_RP_FILTER = 3,
	      NETCONFA_MC_FORWARDING = 4, NETCONFA_PROXY_NEIGH = 5,
	      NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN = 6, NETCONFA_BC_FORWARDING = 8,
	      NETCONFA_MAX = 9, NETCONFA_ALL = -1;
// These take the place of an ifindex in messages. netconf_get tests for them before it looks for a
// device.
constexpr int INDEX_ALL = -1, INDEX_DEFAULT = -2;

int conf_write(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos);
int forwarding_write(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos);

// The name pointer doubles as identity: table_of compares pointers, not text, so a registered
// entry must take its procname from this table. Ids start at 1 and need not follow the directory
// order.
struct conf_setting {
	const char *name;
	int id;
	u16 mode;
};

/* The settings in directory order. */
constexpr conf_setting settings[IPV4_CONF_MAX] = {
    {"forwarding", IPV4_CONF_FORWARDING, 0644},
    {"mc_forwarding", IPV4_CONF_MC_FORWARDING, 0444},
    {"bc_forwarding", IPV4_CONF_BC_FORWARDING, 0644},
    {"accept_redirects", IPV4_CONF_ACCEPT_REDIRECTS, 0644},
    {"secure_redirects", IPV4_CONF_SECURE_REDIRECTS, 0644},
    {"shared_media", IPV4_CONF_SHARED_MEDIA, 0644},
    {"rp_filter", IPV4_CONF_RP_FILTER, 0644},
    {"send_redirects", IPV4_CONF_SEND_REDIRECTS, 0644},
    {"accept_source_route", IPV4_CONF_ACCEPT_SOURCE_ROUTE, 0644},
    {"accept_local", IPV4_CONF_ACCEPT_LOCAL, 0644},
    {"src_valid_mark", IPV4_CONF_SRC_VMARK, 0644},
    {"proxy_arp", IPV4_CONF_PROXY_ARP, 0644},
    {"medium_id", IPV4_CONF_MEDIUM_ID, 0644},
    {"bootp_relay", IPV4_CONF_BOOTP_RELAY, 0644},
    {"log_martians", IPV4_CONF_LOG_MARTIANS, 0644},
    {"tag", IPV4_CONF_TAG, 0644},
    {"arp_filter", IPV4_CONF_ARPFILTER, 0644},
    {"arp_announce", IPV4_CONF_ARP_ANNOUNCE, 0644},
    {"arp_ignore", IPV4_CONF_ARP_IGNORE, 0644},
    {"arp_accept", IPV4_CONF_ARP_ACCEPT, 0644},
    {"arp_notify", IPV4_CONF_ARP_NOTIFY, 0644},
    {"arp_evict_nocarrier", IPV4_CONF_ARP_EVICT_NOCARRIER, 0644},
    {"proxy_arp_pvlan", IPV4_CONF_PROXY_ARP_PVLAN, 0644},
    {"force_igmp_version", IPV4_CONF_FORCE_IGMP_VERSION, 0644},
    {"igmpv2_unsolicited_report_interval", IPV4_CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, 0644},
    {"igmpv3_unsolicited_report_interval", IPV4_CONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, 0644},
    {"ignore_routes_with_linkdown", IPV4_CONF_IGNORE_ROUTES_WITH_LINKDOWN, 0644},
    {"drop_gratuitous_arp", IPV4_CONF_DROP_GRATUITOUS_ARP, 0644},
    {"disable_xfrm", IPV4_CONF_NOXFRM, 0644},
    {"disable_policy", IPV4_CONF_NOPOLICY, 0644},
    {"promote_secondaries", IPV4_CONF_PROMOTE_SECONDARIES, 0644},
    {"route_localnet", IPV4_CONF_ROUTE_LOCALNET, 0644},
    {"drop_unicast_in_l2_multicast", IPV4_CONF_DROP_UNICAST_IN_L2_MULTICAST, 0644},
};

/* A registered block: its entries first, so that an entry leads back to the record. */
struct conf_table {
	// Must stay the first member, because table_of casts the address of entries[0] to the record.
	sysctl_table_entry entries[IPV4_CONF_MAX];
	ipv4_conf_block *block;
	net_namespace *net;
	int index;
};

// Finds the position j of the entry by its name pointer and steps back j entries to the start of
// the record: rp_filter is at position 6, so its record starts at e - 6. The "ip_forward" entry is
// not in settings and gives null.
conf_table *table_of(const sysctl_table_entry *e)
{
	for (int j = 0; j < IPV4_CONF_MAX; j++)
		if (e->procname == settings[j].name)
			return reinterpret_cast<conf_table *>(
			    const_cast<sysctl_table_entry *>(e - j));
	return nullptr;
}

// Undoes the mapping made in register_table, where the value of an id sits at data[id - 1].
int entry_id(const conf_table *t, const sysctl_table_entry *e)
{
	return int(static_cast<int *>(e->data) - t->block->data) + 1;
}

// A write to one of these four settings leaves no mark and, on "default", is not carried to
// existing devices. Its effect beyond the value itself is the route cache flush.
bool unmarked(int id)
{
	return id == IPV4_CONF_NOXFRM || id == IPV4_CONF_NOPOLICY ||
	       id == IPV4_CONF_PROMOTE_SECONDARIES || id == IPV4_CONF_DROP_UNICAST_IN_L2_MULTICAST;
}

// Payload size without the 16-byte netlink header, which callers add: 4 bytes of family header
// plus 8 for an attribute. The index alone takes 4 + 8 = 12, one setting more makes 20, and the
// index with six settings 4 + 7 * 8 = 60.
u32 netconf_size(int type)
{
	return type == NETCONFA_ALL ? 60 : type == NETCONFA_IFINDEX ? 12 : 20;
}

// A null b gives a message with the index alone, as a delete needs. When room runs out the partial
// message is taken back, so skb is left as it was; netconf_dump relies on this to stop and resume.
int netconf_fill(skbuff *skb, int index, const ipv4_conf_block *b, u32 portid, u32 seq, int event,
		 u16 flags, int type)
{
	netlink_msg_header *h = netlink_msg_header_put(skb, portid, seq, u16(event), 4, flags);
	if (!h)
		return -EMSGSIZE;
	memset(nlmsg_data(h), 0, 4);
	*static_cast<u8 *>(nlmsg_data(h)) = 2;
	struct {
		int attr;
		int id;
	} order[] = {{NETCONFA_FORWARDING, IPV4_CONF_FORWARDING},
		     {NETCONFA_RP_FILTER, IPV4_CONF_RP_FILTER},
		     {NETCONFA_MC_FORWARDING, IPV4_CONF_MC_FORWARDING},
		     {NETCONFA_BC_FORWARDING, IPV4_CONF_BC_FORWARDING},
		     {NETCONFA_PROXY_NEIGH, IPV4_CONF_PROXY_ARP},
		     {NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, IPV4_CONF_IGNORE_ROUTES_WITH_LINKDOWN}};
	if (nla_put_s32(skb, NETCONFA_IFINDEX, index))
		goto cancel;
	if (b)
		for (auto &o : order)
			if ((type == NETCONFA_ALL || type == o.attr) &&
			    nla_put_s32(skb, o.attr, b->data[o.id - 1]))
				goto cancel;
	netlink_msg_end(skb, h);
	return 0;
cancel:
	netlink_msg_cancel(skb, h);
	return -EMSGSIZE;
}

// The buffer is sized for the type, so a failing fill means that netconf_size and netconf_fill
// disagree, hence the warning. The allocation may sleep, so this must not be called inside an RCU
// read section.
void netconf_notify(net_namespace *net, int event, int type, int index, const ipv4_conf_block *b)
{
	skbuff *skb = __alloc_skb(netconf_size(type) + 16, GFP_KERNEL);
	if (!skb) {
		rtnl_report_group_error(net, RTNLGRP_IPV4_NETCONF, -ENOBUFS);
		return;
	}
	if (netconf_fill(skb, index, b, 0, 0, event, 0, type)) {
		WARN_ON(true);
		skb_free_now(skb);
		rtnl_report_group_error(net, RTNLGRP_IPV4_NETCONF, -EMSGSIZE);
		return;
	}
	(void)rtnl_send_notification(skb, net, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_KERNEL);
}

/* Announces a change of id; whether cached routes must be flushed. */
bool apply_change(net_namespace *net, ipv4_conf_block *b, int id, int now, int old, int index)
{
	if (now == old || id > 32)
		return false;
	switch (id) {
	case IPV4_CONF_FORWARDING:
		netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, index, b);
		return true;
	case IPV4_CONF_PROXY_ARP:
		netconf_notify(net, RTM_NEWNETCONF, NETCONFA_PROXY_NEIGH, index, b);
		return false;
	case IPV4_CONF_RP_FILTER:
		netconf_notify(net, RTM_NEWNETCONF, NETCONFA_RP_FILTER, index, b);
		return false;
	case IPV4_CONF_IGNORE_ROUTES_WITH_LINKDOWN:
		netconf_notify(net, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, index, b);
		return false;
	case IPV4_CONF_NOXFRM:
	case IPV4_CONF_NOPOLICY:
	case IPV4_CONF_PROMOTE_SECONDARIES:
	case IPV4_CONF_DROP_UNICAST_IN_L2_MULTICAST:
	case IPV4_CONF_BC_FORWARDING:
		return true;
	case IPV4_CONF_ACCEPT_LOCAL:
	case IPV4_CONF_ROUTE_LOCALNET:
		// Turning these off can leave cached routes that are no longer allowed, so that flushes;
		// turning them on does not.
		return now == 0;
	default:
		return false;
	}
}

template <typename F>
void each_state(net_namespace *net, F f)
{
	// The caller keeps the list and the states in place: conf_write does so with RCU,
	// forwarding_write with RTNL.
	for (list_head *p = net->dev_list.next; p != &net->dev_list; p = p->next) {
		net_device *dev = list_entry(p, net_device, dev_list);
		if (ipv4_dev_state *st = devinet_state_of(dev))
			f(dev, st);
	}
}

int conf_write(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	conf_table *t = table_of(e);
	int *value = static_cast<int *>(e->data);
	// Read before proc_dointvec overwrites the value in place, since apply_change needs both to
	// tell a real change.
	int old = *value;
	int ret = proc_dointvec(e, write, buf, lenp, ppos);
	if (!write || ret || !t)
		return ret;
	int id = entry_id(t, e);
	net_namespace *net = t->net;
	devinet_net_state *ns = devinet_net(net);
	if (!unmarked(id)) {
		// The mark is set even if the value stays the same, which shields a device from later
		// writes to "default". When rp_filter of "default" becomes 1, a device whose own rp_filter
		// was written keeps its value and unmarked ones get 1.
		t->block->changed |= 1ull << (id - 1);
		if (t->block == &ns->conf_default) {
			rcu_read_lock();
			each_state(net, [&](net_device *, ipv4_dev_state *st) {
				if (!(st->conf.changed & (1ull << (id - 1))))
					st->conf.data[id - 1] = *value;
			});
			rcu_read_unlock();
		}
	}
	if (apply_change(net, t->block, id, *value, old, t->index))
		fib_route_cache_flush(net);
	return ret;
}

/* "forwarding" of any block and "ip_forward" (which is "all"'s). */
int forwarding_write(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	// The "ip_forward" entry has no conf_table, so the writer's namespace is used for it; for the
	// other entries the table names the namespace.
	net_namespace *net = current_net_namespace();
	conf_table *t = table_of(e);
	if (t)
		net = t->net;
	if (write && !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	int *value = static_cast<int *>(e->data);
	int old = *value;
	int ret = proc_dointvec(e, write, buf, lenp, ppos);
	if (!write || ret || *value == old)
		return ret;
	devinet_net_state *ns = devinet_net(net);
	ipv4_conf_block *b = t ? t->block : &ns->conf_all;
	int on = *value;
	// Unlike the settings handled by conf_write, forwarding written to "default" is not carried to
	// existing devices; it is there for those registered later. No device is touched, so this path
	// does without RTNL.
	if (b == &ns->conf_default) {
		b->changed |= 1ull << (IPV4_CONF_FORWARDING - 1);
		netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, INDEX_DEFAULT, b);
		return ret;
	}
	if (!rtnl_trylock()) {
		/* Never wait for the lock here: the write is made again. */
		*value = old;
		*ppos = 0;
		(void)thread_flags_set(&get_current()->thread_info, THREAD_SIGNAL_PENDING);
		// The old value was put back because the repeated write would otherwise find *value == old
		// and return without telling anyone. The position goes back to 0 so that the text is read
		// from its start, and the pending signal flag sends the task through the restart path.
		return -ERESTARTNOINTR;
	}
	if (b == &ns->conf_all) {
		// Forwarding on "all" drives several values: 1 sets its accept_redirects to 0, and 0 sets
		// it to 1. "default" and the devices below then take over the forwarding value itself,
		// including devices that had been set on their own.
		ns->conf_all.data[IPV4_CONF_ACCEPT_REDIRECTS - 1] = on ? 0 : 1;
		ns->conf_default.data[IPV4_CONF_FORWARDING - 1] = on;
		netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, INDEX_ALL, &ns->conf_all);
		netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, INDEX_DEFAULT,
			       &ns->conf_default);
		each_state(net, [&](net_device *dev, ipv4_dev_state *st) {
			st->conf.changed |= 1ull << (IPV4_CONF_FORWARDING - 1);
			st->conf.data[IPV4_CONF_FORWARDING - 1] = on;
			netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex,
				       &st->conf);
		});
	} else {
		// t is not null here: without a table b would have been the block of "all".
		b->changed |= 1ull << (IPV4_CONF_FORWARDING - 1);
		netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, t->index, b);
	}
	rtnl_unlock();
	fib_route_cache_flush(net);
	return ret;
}

int register_table(net_namespace *net, const char *name, int index, ipv4_conf_block *b)
{
	/* Without a settings tree (a namespace built before it) the values live on unseen. */
	if (!net->sysctls_ready)
		return 0;
	char path[32];
	int n = snprintf(path, sizeof(path), "net/ipv4/conf/%s", name);
	// "net/ipv4/conf/" has 14 characters, so a 15-character device name gives 29 and fits. A
	// longer result is refused and not registered under a cut name.
	if (n < 0 || n > 30)
		return -ENOMEM;
	auto *t = static_cast<conf_table *>(kzalloc(sizeof(conf_table), GFP_KERNEL));
	if (!t)
		return -ENOMEM;
	for (int j = 0; j < IPV4_CONF_MAX; j++) {
		const conf_setting &s = settings[j];
		// The entry points straight into the block, so b must stay in memory until
		// unregister_table has removed the files. Forwarding gets its own handler because a change
		// can reach other blocks.
		t->entries[j] = {s.name,
				 &b->data[s.id - 1],
				 sizeof(int),
				 s.mode,
				 s.id == IPV4_CONF_FORWARDING ? forwarding_write : conf_write,
				 nullptr,
				 nullptr,
				 nullptr};
	}
	t->block = b;
	t->net = net;
	t->index = index;
	b->header = net_sysctl_register(net, path, t->entries, IPV4_CONF_MAX);
	if (!b->header) {
		kfree(t);
		return -ENOMEM;
	}
	b->owner_table = t;
	netconf_notify(net, RTM_NEWNETCONF, NETCONFA_ALL, index, b);
	return 0;
}

// The files go before the table is freed, since their handlers read it. A block without files, for
// lack of a settings tree or after a failed registration, has a null header and just sends the
// delete message.
void unregister_table(net_namespace *net, ipv4_conf_block *b, int index)
{
	if (b->header) {
		net_sysctl_unregister(b->header);
		kfree(b->owner_table);
		b->header = nullptr;
		b->owner_table = nullptr;
	}
	netconf_notify(net, RTM_DELNETCONF, NETCONFA_IFINDEX, index, nullptr);
}

struct netconf_policy_table {
	netlink_attr_policy entry[NETCONFA_MAX + 1];
};
constexpr netconf_policy_table netconf_policy = [] {
	netconf_policy_table t{};
	// The length of 4 lets netconf_get copy an int from the attribute without a check of its own.
	t.entry[NETCONFA_IFINDEX] = {.kind = NLA_UNSPEC, .len = 4};
	t.entry[NETCONFA_FORWARDING] = {.kind = NLA_UNSPEC, .len = 4};
	t.entry[NETCONFA_RP_FILTER] = {.kind = NLA_UNSPEC, .len = 4};
	t.entry[NETCONFA_PROXY_NEIGH] = {.kind = NLA_UNSPEC, .len = 4};
	t.entry[NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN] = {.kind = NLA_UNSPEC, .len = 4};
	return t;
}();

int netconf_get(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	if (h->len < NLMSG_HDRLEN + 1) {
		netlink_extack_set_message(ack, "ipv4: Invalid header for netconf get request");
		return -EINVAL;
	}
	bool strict = netlink_requester_strict_check(skb);
	const netlink_attr *tb[NETCONFA_MAX + 1];
	TRY(__nla_parse(
	    tb, NETCONFA_MAX,
	    reinterpret_cast<const netlink_attr *>(static_cast<u8 *>(nlmsg_data(h)) + 4),
	    int(h->len) - int(NLMSG_HDRLEN) - 4, netconf_policy.entry,
	    strict ? NL_VALIDATE_STRICT : NL_VALIDATE_LIBERAL, ack));
	// A strict requester may send the index alone; from others, further attributes are ignored.
	if (strict)
		for (int i = 0; i <= NETCONFA_MAX; i++)
			if (tb[i] && i != NETCONFA_IFINDEX) {
				netlink_extack_set_message(
				    ack, "ipv4: Unsupported attribute in netconf get request");
				return -EINVAL;
			}
	if (!tb[NETCONFA_IFINDEX])
		return -EINVAL;
	int index;
	memcpy(&index, nla_data(tb[NETCONFA_IFINDEX]), 4);
	net_namespace *net = sock_net(skb->sk);
	devinet_net_state *ns = devinet_net(net);
	const ipv4_conf_block *b;
	// The two special indexes are negative and name no device, so they are sorted out before the
	// device lookup, whose failure gives -ENODEV.
	if (index == INDEX_DEFAULT) {
		b = &ns->conf_default;
	} else if (index == INDEX_ALL) {
		b = &ns->conf_all;
	} else {
		ipv4_dev_state *st = devinet_state_by_index(net, index);
		if (!st)
			return -ENODEV;
		b = &st->conf;
	}
	skbuff *reply = __alloc_skb(netconf_size(NETCONFA_ALL) + 16, GFP_KERNEL);
	if (!reply)
		return -ENOBUFS;
	u32 portid = netlink_meta(skb)->portid;
	if (netconf_fill(reply, index, b, portid, h->seq, RTM_NEWNETCONF, 0, NETCONFA_ALL)) {
		skb_free_now(reply);
		return -EMSGSIZE;
	}
	return rtnl_send_unicast(reply, net, portid);
}

/* args[0]: the device position; args[1]: how many of "all" and "default" were sent. */
int netconf_dump(skbuff *skb, netlink_dump_state *st)
{
	const netlink_msg_header *h = st->nlh;
	if (st->strict_check) {
		if (h->len < NLMSG_HDRLEN + 1) {
			netlink_extack_set_message(st->extack,
						   "ipv4: Invalid header for netconf dump request");
			return -EINVAL;
		}
		if (h->len != NLMSG_HDRLEN + 4) {
			netlink_extack_set_message(
			    st->extack, "ipv4: Invalid data after header in netconf dump request");
			return -EINVAL;
		}
	}
	net_namespace *net = sock_net(skb->sk);
	devinet_net_state *ns = devinet_net(net);
	u32 portid = netlink_meta(st->skb)->portid;
	// References into the dump state, so progress made here is kept for the next call when the
	// buffer fills up.
	long &dev_at = st->args[0], &extra = st->args[1];
	long d = 0;
	for (list_head *p = net->dev_list.next; p != &net->dev_list; p = p->next, d++) {
		net_device *dev = list_entry(p, net_device, dev_list);
		ipv4_dev_state *ds = devinet_state_of(dev);
		if (d < dev_at || !ds)
			continue;
		// On a full buffer dev_at still names this device: if positions 0 and 1 fit and 2 does
		// not, dev_at is 2 and the next call starts there. It moves on after a successful fill.
		if (netconf_fill(skb, dev->ifindex, &ds->conf, portid, h->seq, RTM_NEWNETCONF,
				 NLM_F_MULTI, NETCONFA_ALL))
			return int(skb->len);
		dev_at = d + 1;
	}
	// Now past the last device, so a call that resumes among "all" and "default" skips the devices
	// already sent.
	dev_at = d;
	const ipv4_conf_block *blocks[2] = {&ns->conf_all, &ns->conf_default};
	for (; extra < 2; extra++)
		if (netconf_fill(skb, extra ? INDEX_DEFAULT : INDEX_ALL, blocks[extra], portid,
				 h->seq, RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL))
			return int(skb->len);
	// Once both extras are sent, a further call adds nothing and returns the length of an empty
	// buffer, 0, which ends the dump.
	return int(skb->len);
}

constexpr rtnl_msg_handler_entry netconf_handlers[] = {
    {nullptr, 2, RTM_GETNETCONF, netconf_get, netconf_dump, 0},
};

} // namespace

// Clears marks and registration pointers along with the values, so it must run before the block is
// registered. Settings not named here start at 0.
void devinet_conf_defaults(ipv4_conf_block *conf, bool is_default)
{
	memset(conf, 0, sizeof(*conf));
	conf->data[IPV4_CONF_ACCEPT_REDIRECTS - 1] = 1;
	conf->data[IPV4_CONF_SEND_REDIRECTS - 1] = 1;
	conf->data[IPV4_CONF_SECURE_REDIRECTS - 1] = 1;
	conf->data[IPV4_CONF_SHARED_MEDIA - 1] = 1;
	conf->data[IPV4_CONF_ACCEPT_SOURCE_ROUTE - 1] = is_default ? 1 : 0;
	conf->data[IPV4_CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 10000;
	conf->data[IPV4_CONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 1000;
	conf->data[IPV4_CONF_ARP_EVICT_NOCARRIER - 1] = 1;
}

// A device named "all" or "default" would claim the directory of the shared block of that name, so
// it is refused, and state_create fails with the error.
int devinet_conf_register(net_device *dev, ipv4_dev_state *st)
{
	if (!strcmp(dev->name, "default") || !strcmp(dev->name, "all"))
		return -EINVAL;
	return register_table(dev_net(dev), dev->name, dev->ifindex, &st->conf);
}

void devinet_conf_unregister(ipv4_dev_state *st)
{
	unregister_table(dev_net(st->dev), &st->conf, st->dev->ifindex);
}

// dev->name already holds the new name; the old files are found through the stored header, not by
// name. If registering again fails, the device keeps its values but has no files. Listeners see a
// delete followed by a new message.
void devinet_conf_rename(ipv4_dev_state *st)
{
	devinet_conf_unregister(st);
	(void)devinet_conf_register(st->dev, st);
}

int devinet_conf_net_init(net_namespace *net)
{
	devinet_net_state *ns = devinet_net(net);
	// Both blocks must hold their defaults by now, since registering announces the values. A later
	// failure undoes the earlier steps in reverse.
	TRY(register_table(net, "all", INDEX_ALL, &ns->conf_all));
	int err = register_table(net, "default", INDEX_DEFAULT, &ns->conf_default);
	if (err) {
		unregister_table(net, &ns->conf_all, INDEX_ALL);
		return err;
	}
	if (!net->sysctls_ready)
		return 0;
	auto *fwd =
	    static_cast<sysctl_table_entry *>(kzalloc(sizeof(sysctl_table_entry), GFP_KERNEL));
	if (fwd) {
		*fwd = {"ip_forward",     &ns->conf_all.data[IPV4_CONF_FORWARDING - 1],
			sizeof(int),      0644,
			forwarding_write, nullptr,
			nullptr,          nullptr};
		ns->forward_header = net_sysctl_register(net, "net/ipv4", fwd, 1);
	}
	// One test covers both a failed allocation and a failed registration; kfree accepts the null
	// pointer of the first case.
	if (!ns->forward_header) {
		kfree(fwd);
		unregister_table(net, &ns->conf_default, INDEX_DEFAULT);
		unregister_table(net, &ns->conf_all, INDEX_ALL);
		return -ENOMEM;
	}
	ns->forward_entry = fwd;
	return 0;
}

// The file goes before its entry is freed, and "ip_forward", which points into the block of "all",
// goes before that block's own files. In a namespace without a settings tree the pointers are null
// and just the delete messages are sent.
void devinet_conf_net_exit(net_namespace *net)
{
	devinet_net_state *ns = devinet_net(net);
	if (ns->forward_header)
		net_sysctl_unregister(ns->forward_header);
	kfree(ns->forward_entry);
	unregister_table(net, &ns->conf_default, INDEX_DEFAULT);
	unregister_table(net, &ns->conf_all, INDEX_ALL);
}

void devinet_conf_setup(void)
{
	if (rtnl_handlers_register(netconf_handlers, ARRAY_SIZE(netconf_handlers)))
		panic("devinet: the netconf messages could not be registered\n");
}
