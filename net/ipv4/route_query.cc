/*
 * Route queries: the get-route request of family 2 answered by resolving
 * the route of a packet to the asked destination, the route message of a
 * route, the compatibility files /proc/net/rt_cache and
 * /proc/net/stat/rt_cache, and the per-namespace settings under
 * net.ipv4.route. A query with an input interface is answered for this
 * host's own addresses only (there is no forwarding): others give
 * EHOSTUNREACH.
 */
#include <norva/clocksource.h>
#include <norva/err.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/inetdevice.h>
#include <norva/kernel.h>
#include <norva/panic.h>
#include <norva/string.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/proc_fs.h>
#include <norva/rtnetlink.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sysctl.h>

#include "ipv4_internal.h"

namespace
{

// The highest attribute number also sizes the policy and the parsed array; both need RTA_QUERY_MAX
// + 1 entries, as the number is used as the index.
constexpr int RTA_MARK = 16, RTA_UID = 25, RTA_IP_PROTO = 27, RTA_SPORT = 28, RTA_DPORT = 29,
	      RTA_QUERY_MAX = 29;
constexpr u32 RTM_F_NOTIFY = 0x100, RTM_F_CLONED = 0x200, RTM_F_LOOKUP_TABLE = 0x1000,
	      RTM_F_FIB_MATCH = 0x2000;

// A struct around the array, because a C++ function cannot return a bare array and the initialiser
// below builds it in a lambda.
struct query_policy_table {
	netlink_attr_policy entry[RTA_QUERY_MAX + 1];
};
// Built at compile time, with unnamed entries left zero. It covers more attributes than a query
// may use: validate_request refuses the rest for strict requesters, and inet_route_get does not
// read them.
constexpr query_policy_table query_policy = [] {
	query_policy_table t{};
	t.entry[RTA_DST] = {.kind = NLA_U32};
	t.entry[RTA_SRC] = {.kind = NLA_U32};
	t.entry[RTA_IIF] = {.kind = NLA_U32};
	t.entry[RTA_OIF] = {.kind = NLA_U32};
	t.entry[RTA_GATEWAY] = {.kind = NLA_U32};
	t.entry[RTA_PRIORITY] = {.kind = NLA_U32};
	t.entry[RTA_PREFSRC] = {.kind = NLA_U32};
	t.entry[RTA_METRICS] = {.kind = NLA_NESTED};
	t.entry[RTA_FLOW] = {.kind = NLA_U32};
	t.entry[RTA_TABLE] = {.kind = NLA_U32};
	t.entry[RTA_MARK] = {.kind = NLA_U32};
	t.entry[RTA_UID] = {.kind = NLA_U32};
	t.entry[RTA_IP_PROTO] = {.kind = NLA_U8};
	t.entry[RTA_SPORT] = {.kind = NLA_U16};
	t.entry[RTA_DPORT] = {.kind = NLA_U16};
	return t;
}();

// Needs a present attribute of at least four bytes, which the NLA_U32 policy ensures during
// parsing.
u32 attr_u32(const netlink_attr *a)
{
	u32 v;
	memcpy(&v, nla_data(a), 4);
	return v;
}

int validate_request(skbuff *skb, netlink_msg_header *h, const netlink_attr **tb,
		     netlink_extack_record *ack)
{
	// Must come first: it makes the header readable and keeps len below from going negative. A
	// message that ends right after the header gives len 0.
	if (h->len < NLMSG_HDRLEN + sizeof(route_msg_header)) {
		netlink_extack_set_message(ack, "ipv4: Invalid header for route get request");
		return -EINVAL;
	}
	auto *r = static_cast<route_msg_header *>(nlmsg_data(h));
	const auto *attrs = reinterpret_cast<const netlink_attr *>(r + 1);
	int len = int(h->len - NLMSG_HDRLEN - sizeof(*r));
	// Requesters that did not ask for strict checking get liberal parsing, and their header fields
	// are not examined.
	if (!netlink_requester_strict_check(skb))
		return __nla_parse(tb, RTA_QUERY_MAX, attrs, len, query_policy.entry,
				   NL_VALIDATE_LIBERAL, ack);
	// Prefix lengths may be 0 or 32, since a query is about single addresses; the other fields
	// listed must be zero.
	if ((r->src_len && r->src_len != 32) || (r->dst_len && r->dst_len != 32) || r->table ||
	    r->protocol || r->scope || r->type) {
		netlink_extack_set_message(ack,
					   "ipv4: Invalid values in header for route get request");
		return -EINVAL;
	}
	if (r->flags & ~(RTM_F_NOTIFY | RTM_F_LOOKUP_TABLE | RTM_F_FIB_MATCH)) {
		netlink_extack_set_message(ack,
					   "ipv4: Unsupported rtm_flags for route get request");
		return -EINVAL;
	}
	TRY(__nla_parse(tb, RTA_QUERY_MAX, attrs, len, query_policy.entry, NL_VALIDATE_STRICT,
			ack));
	// An address needs its length beside it: RTA_DST with dst_len 0 is refused, while dst_len 32
	// without RTA_DST passes.
	if ((tb[RTA_SRC] && !r->src_len) || (tb[RTA_DST] && !r->dst_len)) {
		netlink_extack_set_message(ack,
					   "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");
		return -EINVAL;
	}
	// Parsing accepts everything the policy knows, so attributes without a meaning in a query,
	// such as RTA_GATEWAY, are refused here.
	for (int i = 0; i <= RTA_QUERY_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case RTA_IIF:
		case RTA_OIF:
		case RTA_SRC:
		case RTA_DST:
		case RTA_IP_PROTO:
		case RTA_SPORT:
		case RTA_DPORT:
		case RTA_MARK:
		case RTA_UID:
			break;
		default:
			netlink_extack_set_message(
			    ack, "ipv4: Unsupported attribute in route get request");
			return -EINVAL;
		}
	}
	return 0;
}

} // namespace

extern "C" {

// Writes one complete route message into skb, or takes back what it wrote and returns -EMSGSIZE.
// fl may be null; the attributes that come from the flow key are then left out.
int rtable_fill_msg(net_namespace *, be32 dst, be32 src, rtable *rt, u32 table_id, u8 dscp,
		    const ipv4_flow_key *fl, skbuff *skb, u32 portid, u32 seq, u32 flags)
{
	netlink_msg_header *h = netlink_msg_header_put(skb, portid, seq, RTM_NEWROUTE,
						       sizeof(route_msg_header), u16(flags));
	if (!h)
		return -EMSGSIZE;
	auto *r = static_cast<route_msg_header *>(nlmsg_data(h));
	r->family = 2;
	r->dst_len = 32;
	r->src_len = src != be32{} ? 32 : 0;
	r->tos = dscp;
	// The header field holds eight bits: table 254 is written as it is, while 1000 becomes 252 and
	// can be read in full from RTA_TABLE.
	r->table = u8(table_id < 256 ? table_id : 252);
	r->protocol = 0;
	r->scope = 0;
	r->type = u8(rt->type);
	// Only the upper half of the route's flags is copied, so the lower bits cannot be mistaken for
	// RTM_F flags; RTCF_NOTIFY is translated separately.
	r->flags = (rt->flags & 0xffff0000u) | RTM_F_CLONED;
	if (rt->flags & RTCF_NOTIFY)
		r->flags |= RTM_F_NOTIFY;
	// The chain stops at the first attribute that does not fit. RTA_PREFSRC appears when resolving
	// an output route chose another source than the one asked for: a query without a source has
	// src 0 and fl->saddr filled in.
	if (nla_put_u32(skb, RTA_TABLE, table_id) || nla_put(skb, RTA_DST, 4, &dst) ||
	    (src != be32{} && nla_put(skb, RTA_SRC, 4, &src)) ||
	    (rt->d.dev && nla_put_u32(skb, RTA_OIF, u32(rt->d.dev->ifindex))) ||
	    (fl && !rt->is_input && fl->saddr != src && nla_put(skb, RTA_PREFSRC, 4, &fl->saddr)) ||
	    (rt->uses_gateway && rt->gw_family == 2 && nla_put(skb, RTA_GATEWAY, 4, &rt->gw)))
		goto cancel;
	{
		// The block ends the scope of expires before the cancel label, as C++ does not let a goto
		// jump over an initialised variable. The metrics are copied so that the overrides below do
		// not reach the route itself.
		u32 metrics[RTAX_MAX];
		memcpy(metrics, dst_metrics_ptr(&rt->d), sizeof(metrics));
		// The signed difference stays right when jiffies wraps. An expiry of 5000 at jiffy 2000
		// leaves 3000; at jiffy 6000 it gives -1000, so the learnt path MTU is ignored and 0 is
		// reported.
		long expires = rt->d.expires ? long(rt->d.expires - jiffies) : 0;
		if (expires > 0 && rt->pmtu) {
			metrics[RTAX_MTU] = rt->pmtu;
			if (rt->mtu_locked)
				metrics[RTAX_LOCK] |= 1u << RTAX_MTU;
		}
		if (rtnl_put_route_metrics(skb, metrics))
			goto cancel;
		if (fl) {
			// A uid of ~0 stands for none and is left out, as is a zero mark.
			if ((fl->mark && nla_put_u32(skb, RTA_MARK, fl->mark)) ||
			    (fl->uid != ~0u && nla_put_u32(skb, RTA_UID, fl->uid)) ||
			    (rt->is_input && nla_put_u32(skb, RTA_IIF, u32(fl->iif))))
				goto cancel;
		}
		if (rtnl_put_route_cacheinfo(skb, 0, 0, 0, expires > 0 ? expires : 0,
					     u32(rt->d.error)))
			goto cancel;
	}
	netlink_msg_end(skb, h);
	return 0;
cancel:
	// Removes the half-written message, so that the buffer does not end in a truncated one.
	netlink_msg_cancel(skb, h);
	return -EMSGSIZE;
}

// Holds one reference on the route from the moment it is resolved, and each later exit has to
// release it once.
int inet_route_get(skbuff *in_skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	net_namespace *net = sock_net(in_skb->sk);
	const netlink_attr *tb[RTA_QUERY_MAX + 1] = {};
	TRY(validate_request(in_skb, h, tb, ack));
	auto *r = static_cast<route_msg_header *>(nlmsg_data(h));
	be32 src{}, dst{};
	if (tb[RTA_SRC])
		memcpy(&src, nla_data(tb[RTA_SRC]), 4);
	if (tb[RTA_DST])
		memcpy(&dst, nla_data(tb[RTA_DST]), 4);
	// Zero means that no input interface was given, which selects the output path below.
	int iif = tb[RTA_IIF] ? int(attr_u32(tb[RTA_IIF])) : 0;
	u32 mark = tb[RTA_MARK] ? attr_u32(tb[RTA_MARK]) : 0;
	ipv4_flow_key fl = {};
	fl.daddr = dst;
	fl.saddr = src;
	// The two low bits of the field are not part of the routing key: 0xb9 becomes 0xb8.
	fl.tos = r->tos & 0xfc;
	fl.oif = tb[RTA_OIF] ? int(attr_u32(tb[RTA_OIF])) : 0;
	fl.mark = mark;
	// An explicit uid wins. A simulated received packet has no owner, so it gets ~0; otherwise the
	// caller's own uid applies.
	fl.uid = tb[RTA_UID] ? attr_u32(tb[RTA_UID]) : (iif ? ~0u : current_cred()->uid.val);
	fl.proto =
	    tb[RTA_IP_PROTO] ? *static_cast<const u8 *>(nla_data(tb[RTA_IP_PROTO])) : IPPROTO_UDP;
	rtable *rt;
	if (iif) {
		net_device *dev = __dev_get_by_index(net, iif);
		if (!dev)
			return -ENODEV;
		fl.iif = iif;
		if (fib_addr_kind(net, dst) != RTN_LOCAL)
			return -EHOSTUNREACH;
		// This route exists for the answer only: it is neither cached nor attached to a packet,
		// and is released once the message is written.
		rt = rtable_alloc(net->loopback_dev, RTCF_LOCAL, RTN_LOCAL, false);
		if (!rt)
			return -ENOBUFS;
		rt->is_input = 1;
		rt->iif = iif;
	} else {
		rt = ip_route_output_flow(net, &fl);
		if (is_error_ptr(rt))
			return int(ptr_error(rt));
	}
	if (r->flags & RTM_F_NOTIFY)
		rt->flags |= RTCF_NOTIFY;
	u32 table_id = 254;
	skbuff *skb = __alloc_skb(1024, GFP_KERNEL);
	if (!skb) {
		dst_release(&rt->d);
		return -ENOBUFS;
	}
	int err = rtable_fill_msg(net, dst, src, rt, table_id, fl.tos, &fl, skb,
				  netlink_meta(in_skb)->portid, h->seq, 0);
	// The message holds copies of all it needs, so the route can go before the result is looked
	// at.
	dst_release(&rt->d);
	if (err) {
		skb_free_now(skb);
		return err;
	}
	return rtnl_send_unicast(skb, net, netlink_meta(in_skb)->portid);
}

} // extern "C"

namespace
{

// Prints the column titles and no entries. The line is padded to 127 characters, which makes it
// 128 bytes with the newline.
int rt_cache_show(seq_file *m, void *)
{
	seq_printf(
	    m, "%-127s\n",
	    "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow"
	    "\tIRTT\tTOS\tHHRef\tHHUptod\tSpecDst");
	return 0;
}

int rt_cache_stat_show(seq_file *m, void *)
{
	seq_printf(m,
		   "entries  in_hit   in_slow_tot in_slow_mc in_no_route in_brd   in_martian_dst "
		   "in_martian_src out_hit  out_slow_tot out_slow_mc gc_total gc_ignored "
		   "gc_goal_miss gc_dst_overflow in_hlist_search out_hlist_search\n");
	// Values are matched to the titles by position alone, 17 of each, so a column has to be
	// changed in both strings and in the arguments. Columns without a counter print a constant 0.
	seq_printf(m,
		   "%08x %08x %08x    %08x   %08x    %08x %08x       %08x       %08x %08x     %08x "
		   "   %08x %08x   %08x     %08x        %08x        %08x\n",
		   unsigned(atomic_read(&ipv4_dst_ops.entries)), 0u, ipv4_rt_stats.in_slow_tot,
		   ipv4_rt_stats.in_slow_mc, ipv4_rt_stats.in_no_route, ipv4_rt_stats.in_brd,
		   ipv4_rt_stats.in_martian_dst, ipv4_rt_stats.in_martian_src, 0u,
		   ipv4_rt_stats.out_slow_tot, ipv4_rt_stats.out_slow_mc, 0u, 0u, 0u, 0u, 0u, 0u);
	return 0;
}

/* net.ipv4.route of a namespace. */
struct route_settings {
	int flush;
	int min_pmtu;
	int mtu_expires;
	int min_adv_mss;
	// Kept per namespace because the entries point at the fields of this very structure.
	sysctl_table_entry table[4];
	// Null while no files are registered; route_settings_exit tests it.
	net_sysctl_registration *reg;
	// The way back from the table entry to the namespace, needed by flush_handler.
	net_namespace *net;
};

// The write itself is the command; the value written is not looked at. The entry's data points to
// the whole route_settings, not to an int, so the generic integer handlers must not be used on it.
int flush_handler(const sysctl_table_entry *e, int write, char *, size_t *, s64 *)
{
	if (!write)
		return -EINVAL;
	auto *rs = static_cast<route_settings *>(e->data);
	rtable_cache_invalidate(rs->net);
	return 0;
}

// Filled in when route_settings_ops is registered; net_generic uses it to find the route_settings
// of a namespace.
constinit unsigned route_settings_id;

/* The global route settings (the initial namespace's net.ipv4.route). Times are jiffies, shown
 * in seconds ("gc_min_interval_ms" in milliseconds). */
constinit int rt_gc_thresh = -1, rt_max_size = 2147483647, rt_gc_min_interval = HZ / 2,
	      rt_gc_timeout = 300 * HZ, rt_gc_interval = 60 * HZ, rt_redirect_load = HZ / 50,
	      rt_redirect_number = 9, rt_redirect_silence = (HZ / 50) << 10, rt_error_cost = HZ,
	      rt_error_burst = 5 * HZ, rt_gc_elasticity = 8;

// Called in both directions: a write turns sign and magnitude into jiffies and may fail, a read
// does the reverse and does not.
int seconds_conv(bool *negp, unsigned long *lvalp, int *valp, int write, const sysctl_table_entry *)
{
	if (write)
		return jiffies_from_seconds(*negp, *lvalp, valp);
	jiffies_to_seconds(*valp, negp, lvalp);
	return 0;
}

int ms_conv(bool *negp, unsigned long *lvalp, int *valp, int write, const sysctl_table_entry *)
{
	/* HZ is 1000: a jiffy is a millisecond. */
	if (write) {
		// The magnitude has to fit an int before the sign is applied, so 2147483647 is accepted
		// with either sign and 2147483648 with neither.
		if (*lvalp > 0x7fffffffu)
			return -EINVAL;
		*valp = *negp ? -int(*lvalp) : int(*lvalp);
	} else {
		*negp = *valp < 0;
		*lvalp = unsigned(*valp < 0 ? -*valp : *valp);
	}
	return 0;
}

int seconds_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return proc_dointvec_with_conv(e, write, buf, lenp, ppos, seconds_conv);
}

int ms_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return proc_dointvec_with_conv(e, write, buf, lenp, ppos, ms_conv);
}

// Sizes the table and is also the count passed at registration, so it must follow the number of
// entries; a smaller table would leave empty entries at the end.
constexpr int GLOBAL_ROUTE_SETTINGS = 12;
// gc_min_interval and gc_min_interval_ms are two views of one variable. The redirect and error
// settings use the plain integer handler, so their files show jiffies: with HZ 1000, redirect_load
// reads 20, redirect_silence 20480, error_cost 1000 and error_burst 5000.
constinit sysctl_table_entry global_route_table[GLOBAL_ROUTE_SETTINGS] = {
    {"gc_thresh", &rt_gc_thresh, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_size", &rt_max_size, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval", &rt_gc_min_interval, sizeof(int), 0644, seconds_handler, nullptr, nullptr,
     nullptr},
    {"gc_min_interval_ms", &rt_gc_min_interval, sizeof(int), 0644, ms_handler, nullptr, nullptr,
     nullptr},
    {"gc_timeout", &rt_gc_timeout, sizeof(int), 0644, seconds_handler, nullptr, nullptr, nullptr},
    {"gc_interval", &rt_gc_interval, sizeof(int), 0644, seconds_handler, nullptr, nullptr, nullptr},
    {"redirect_load", &rt_redirect_load, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"redirect_number", &rt_redirect_number, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"redirect_silence", &rt_redirect_silence, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"error_cost", &rt_error_cost, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"error_burst", &rt_error_burst, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_elasticity", &rt_gc_elasticity, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
     nullptr},
};
constinit net_sysctl_registration *global_route_reg;

// The defaults are set before any file is registered, so ip_rt_min_pmtu and ip_rt_mtu_expires work
// even where the namespace has no settings files.
int route_settings_init(net_namespace *net)
{
	auto *rs = static_cast<route_settings *>(net_generic(net, route_settings_id));
	rs->net = net;
	rs->min_pmtu = 552;
	rs->mtu_expires = 600 * HZ; /* in jiffies */
	rs->min_adv_mss = 256;
	// Lower bound for min_pmtu: writing 67 is refused, 68 is accepted. It is static because the
	// table keeps its address after this function returns.
	static int pmtu_floor = 68;
	rs->table[0] = {"flush", rs, sizeof(int), 0200, flush_handler, nullptr, nullptr, nullptr};
	rs->table[1] = {"min_pmtu",           &rs->min_pmtu, sizeof(int), 0644,
			proc_dointvec_minmax, nullptr,       &pmtu_floor, nullptr};
	// Goes through the plain integer handler, so the file reads 600000 at HZ 1000, not 600.
	rs->table[2] = {"mtu_expires", &rs->mtu_expires, sizeof(int), 0644,
			proc_dointvec, nullptr,          nullptr,     nullptr};
	rs->table[3] = {"min_adv_mss", &rs->min_adv_mss, sizeof(int), 0644,
			proc_dointvec, nullptr,          nullptr,     nullptr};
	if (net->sysctls_ready) {
		rs->reg = net_sysctl_register(net, "net/ipv4/route", rs->table, 4);
		if (!rs->reg)
			return -ENOMEM;
		// The global settings appear in the initial namespace only, and the test of
		// global_route_reg keeps them from being registered twice.
		if (net == &init_net && !global_route_reg)
			global_route_reg = net_sysctl_register(
			    net, "net/ipv4/route", global_route_table, GLOBAL_ROUTE_SETTINGS);
	}
	return 0;
}

// Must run while the namespace's route_settings still exists, because the registered table lies
// inside it.
void route_settings_exit(net_namespace *net)
{
	auto *rs = static_cast<route_settings *>(net_generic(net, route_settings_id));
	if (rs->reg)
		net_sysctl_unregister(rs->reg);
}

// size asks for one route_settings per namespace, and id receives the key under which it is found.
constinit pernet_ops route_settings_ops = {
    .list = {},
    .init = route_settings_init,
    .pre_exit = nullptr,
    .exit = route_settings_exit,
    .id = &route_settings_id,
    .size = sizeof(route_settings),
};

} // namespace

extern "C" {

int ip_rt_min_pmtu(net_namespace *net)
{
	return static_cast<route_settings *>(net_generic(net, route_settings_id))->min_pmtu;
}

// Tokens one ICMP error costs in ipv4_unreachable_input, in jiffies; ip_rt_error_burst caps what a
// peer can save up.
int ip_rt_error_cost(void)
{
	return rt_error_cost;
}

int ip_rt_error_burst(void)
{
	return rt_error_burst;
}

int ip_rt_redirect_load(void)
{
	return rt_redirect_load;
}

int ip_rt_redirect_number(void)
{
	return rt_redirect_number;
}

int ip_rt_redirect_silence(void)
{
	return rt_redirect_silence;
}

int ip_rt_gc_timeout(void)
{
	return rt_gc_timeout;
}

int ip_rt_mtu_expires(net_namespace *net)
{
	return static_cast<route_settings *>(net_generic(net, route_settings_id))->mtu_expires;
}

// Has to run before ip_rt_min_pmtu or ip_rt_mtu_expires is called, as both read storage that this
// registration provides. Nothing can be routed sensibly without it, hence the panic.
void route_query_setup(void)
{
	if (register_pernet_subsys(&route_settings_ops))
		panic("IPv4: the route settings could not be set up\n");
}

// Creates two files of the same name in different directories: the title line under net and the
// counters under net/stat. The results are ignored, so a file that cannot be created does not stop
// the setup.
void route_proc_setup(net_namespace *net)
{
	if (!net->proc_net)
		return;
	(void)proc_net_create_single_show("rt_cache", 0444, net->proc_net, rt_cache_show, net);
	if (net->proc_net_stat)
		(void)proc_net_create_single_show("rt_cache", 0444, net->proc_net_stat,
						  rt_cache_stat_show, net);
}

// Mirrors route_proc_setup with the same directory tests, so both have to be changed together.
void route_proc_teardown(net_namespace *net)
{
	if (!net->proc_net)
		return;
	(void)remove_proc_entry("rt_cache", net->proc_net);
	if (net->proc_net_stat)
		(void)remove_proc_entry("rt_cache", net->proc_net_stat);
}

} // extern "C"
