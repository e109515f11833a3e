/*
 * The IPv6 part of link messages: the family-10 block of IFLA_AF_SPEC
 * (flags, the published settings array, counters, timing, token,
 * address-generation mode, router-learned MTU), the family-10
 * RTM_NEWLINK dump and announcements on group 12, and the interface
 * token set through RTM_SETLINK.
 */
#include <norva/addrconf.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/ndisc.h>
#include <norva/neighbour.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/netlink_run.h>
#include <norva/netlink_socket.h>
#include <norva/rtnetlink.h>
#include <norva/skbuff.h>
#include <norva/string.h>

#include "addrconf_internal.h"

namespace
{

// Writes a device's IPv6 settings and state as one attribute block and takes back the two that can
// be set, the token and the address-generation mode. fill_block serves both the generic link
// messages, through link_ops, and the family's own messages, which link_fill builds for the dump
// and for addrconf_link_notify. Changes arrive through addrconf_link_af_validate and
// addrconf_link_af_set; a new token also solicits routers, expires the addresses made from the old
// one and announces the device. The sizes promised for the block must match what fill_block
// writes.
constexpr int IFLA_INET6_FLAGS = 1, IFLA_INET6_CONF = 2, IFLA_INET6_STATS = 3,
	      IFLA_INET6_CACHEINFO = 5, IFLA_INET6_ICMP6STATS = 6, IFLA_INET6_TOKEN = 7,
	      IFLA_INET6_ADDR_GEN_MODE = 8, IFLA_INET6_RA_MTU = 9, IFLA_INET6_MAX = 9;
constexpr int IFLA_PROTINFO = 12;
constexpr unsigned RTNLGRP_IPV6_IFINFO = 12;
// Must equal the number of words conf_array writes, a[0] to a[59].
constexpr int CONF_WORDS = 60;
// Leaves 116 bytes beside the 676 of the block for the message and link headers, the plain
// attributes and the header of the nest. Anything added to link_fill must raise it, or
// addrconf_link_notify will warn and send nothing.
constexpr u32 LINK_MESSAGE_SIZE = 792; /* with the block */
constexpr u32 LINK_BLOCK_SIZE = 676;

/* The published settings array (index -> value), written in place: every word is set. */
void conf_array(const ipv6_dev_config &c, s32 *a)
{
	// Readers find a setting by its index, so an existing entry must keep its number. A new one
	// goes at the end, together with CONF_WORDS.
	a[0] = c.forwarding;
	a[1] = c.hop_limit;
	a[2] = c.mtu;
	a[3] = c.accept_ra;
	a[4] = c.accept_redirects;
	a[5] = c.autoconf;
	a[6] = c.dad_transmits;
	a[7] = c.router_solicitations;
	a[8] = c.router_solicitation_interval; /* ticks are milliseconds */
	a[9] = c.router_solicitation_delay;
	a[10] = c.use_tempaddr;
	a[11] = c.temp_valid_lft;
	a[12] = c.temp_prefered_lft;
	a[13] = c.regen_max_retry;
	a[14] = c.max_desync_factor;
	a[15] = c.max_addresses;
	a[16] = c.force_mld_version;
	a[17] = c.accept_ra_defrtr;
	a[18] = c.accept_ra_pinfo;
	// Places with no value here are written as 0 rather than skipped, because skb_put does not
	// clear the room and old memory contents would go out with the message.
	a[19] = 0;
	a[20] = 0;
	a[21] = 0;
	a[22] = c.proxy_ndp;
	a[23] = 0;
	a[24] = c.accept_source_route;
	a[25] = 0;
	a[26] = c.disable_ipv6;
	a[27] = c.accept_dad;
	a[28] = c.force_tllao;
	a[29] = c.ndisc_notify;
	a[30] = c.mldv1_unsolicited_report_interval;
	a[31] = c.mldv2_unsolicited_report_interval;
	a[32] = c.suppress_frag_ndisc;
	a[33] = c.accept_ra_from_local;
	a[34] = 0;
	a[35] = c.accept_ra_mtu;
	a[36] = 0;
	a[37] = c.use_oif_addrs_only;
	a[38] = c.accept_ra_min_hop_limit;
	a[39] = c.ignore_routes_with_linkdown;
	a[40] = c.drop_unicast_in_l2_multicast;
	a[41] = c.drop_unsolicited_na;
	a[42] = c.keep_addr_on_down;
	a[43] = c.router_solicitation_max_interval;
	a[44] = c.seg6_enabled;
	a[45] = 0;
	a[46] = c.enhanced_dad;
	a[47] = s32(c.addr_gen_mode);
	a[48] = c.disable_policy;
	a[49] = 0;
	a[50] = c.ndisc_tclass;
	a[51] = c.rpl_seg_enabled;
	a[52] = s32(c.ra_defrtr_metric);
	a[53] = c.ioam6_enabled;
	a[54] = s32(c.ioam6_id);
	a[55] = s32(c.ioam6_id_wide);
	a[56] = c.ndisc_evict_nocarrier;
	a[57] = c.accept_untracked_na;
	a[58] = c.accept_ra_min_lft;
	a[59] = c.force_forwarding;
}

/* A 64-bit counter at a word-aligned place, as two word stores in the host's order. */
inline void put_counter(u8 *p, u64 v)
{
	auto *w = reinterpret_cast<u32 *>(p);
#if NORVA_BIG_ENDIAN
	w[0] = u32(v >> 32);
	w[1] = u32(v);
#else
	// Low word first: 0x0000000100000002 is stored as 2, then 1.
	w[0] = u32(v);
	w[1] = u32(v >> 32);
#endif
}

/*
 * A counter attribute at p: element 0 is the number of counters (the
 * device keeps none at index 0), then counters 1 onwards; the place after it.
 */
template <typename Counter>
u8 *put_counters(u8 *p, int type, const Counter *counters, unsigned n)
{
	u8 *d = nla_head_at(p, type, n * sizeof(u64));
	if constexpr (sizeof(Counter) == sizeof(u64)) {
		// Counters that are already 64 bits wide are copied in one go, including the unused
		// element 0, which the count written afterwards replaces. Narrower ones are widened one by
		// one from index 1.
		memcpy(d, counters, n * sizeof(u64));
	} else {
		for (unsigned i = 1; i < n; i++)
			put_counter(d + i * sizeof(u64), counters[i]);
	}
	put_counter(d, n);
	// The data is a multiple of 8 bytes, so the next attribute follows without padding.
	return d + n * sizeof(u64);
}

/*
 * The family-10 block, written straight into the message (nothing is
 * built aside and copied again): its room is taken once, then each
 * attribute is written in turn.
 */
int fill_block(skbuff *skb, ipv6_dev_state *idev, u32 ext_filter_mask)
{
	bool stats = !(ext_filter_mask & LINK_EXT_SKIP_STATS);
	// Read once, so that the room reckoned below and the attribute written at the end agree even
	// if a router advertisement changes the value in between.
	u32 ra_mtu = load_once(idev->router_mtu);
	// Must add up to exactly what is written below, since skb_put takes it all at once. Without
	// statistics and router MTU it is 8 + 244 + 20 + 20 + 8 = 300 bytes.
	u32 need = nla_room(4) + nla_room(CONF_WORDS * 4) + nla_room(16) +
		   (stats ? nla_room(IP6STAT_MAX * 8) + nla_room(ICMP6_COUNTERS * 8) : 0) +
		   nla_room(16) + nla_room(1) + (ra_mtu ? nla_room(4) : 0);
	// Checked before anything is written, so a message that is too full is left as it was.
	if (skb_tailroom(skb) < need)
		return -EMSGSIZE;
	u8 *p = static_cast<u8 *>(skb_put(skb, need));
	p = nla_write_value_at(p, IFLA_INET6_FLAGS, u32(load_once(idev->dev6_flags)));
	auto *conf = reinterpret_cast<s32 *>(nla_head_at(p, IFLA_INET6_CONF, CONF_WORDS * 4));
	conf_array(idev->config, conf);
	p = reinterpret_cast<u8 *>(conf + CONF_WORDS);
	auto *ci = reinterpret_cast<u32 *>(nla_head_at(p, IFLA_INET6_CACHEINFO, 16));
	ci[0] = 65535;
	ci[1] = addrconf_stamp_centiseconds(idev->changed_at);
	// Without Neighbour Discovery parameters both times are reported as 0.
	ci[2] = idev->nd_params ? u32(idev->nd_params->reachable_time) : 0;
	ci[3] = idev->nd_params ? u32(idev->nd_params->data[NEIGH_VAR_RETRANS_TIME]) : 0;
	p = reinterpret_cast<u8 *>(ci + 4);
	if (stats) {
		p = put_counters(p, IFLA_INET6_STATS, idev->stats, IP6STAT_MAX);
		p = put_counters(p, IFLA_INET6_ICMP6STATS, idev->icmp6_stats, ICMP6_COUNTERS);
	}
	auto *token = reinterpret_cast<be32 *>(nla_head_at(p, IFLA_INET6_TOKEN, 16));
	// addrconf_token_set changes the token under this lock; without it a reader could send half of
	// the old identifier and half of the new.
	spin_lock_bh(&idev->lock);
	for (int i = 0; i < 4; i++)
		token[i] = idev->token.words[i];
	spin_unlock_bh(&idev->lock);
	p = reinterpret_cast<u8 *>(token + 4);
	p = nla_write_value_at(p, IFLA_INET6_ADDR_GEN_MODE, u8(idev->config.addr_gen_mode));
	if (ra_mtu)
		(void)nla_write_value_at(p, IFLA_INET6_RA_MTU, ra_mtu);
	return 0;
}

struct block_policy_table {
	netlink_attr_policy entry[IFLA_INET6_MAX + 1];
};
// Indexed by attribute type. The token must bring the 16 bytes that addrconf_link_af_set copies,
// and the router MTU is refused with a message, as it is learned and not set. Types without an
// entry get no check of their own.
constexpr block_policy_table block_policy = [] {
	block_policy_table t{};
	t.entry[IFLA_INET6_TOKEN] = {.kind = NLA_UNSPEC, .len = 16};
	t.entry[IFLA_INET6_ADDR_GEN_MODE] = {.kind = NLA_U8};
	t.entry[IFLA_INET6_RA_MTU] = {.kind = NLA_REJECT};
	t.entry[IFLA_INET6_RA_MTU].reject_message = "IFLA_INET6_RA_MTU can not be set";
	return t;
}();

// Parses the attributes nested in attr into tb, indexed by type, where an absent one is null.
int parse_block(const netlink_attr *attr, const netlink_attr **tb, netlink_extack_record *ack)
{
	return __nla_parse(tb, IFLA_INET6_MAX, static_cast<const netlink_attr *>(nla_data(attr)),
			   nla_len(attr), block_policy.entry, NL_VALIDATE_LIBERAL, ack);
}

// Either the device's own secret or the namespace's default one is enough.
bool has_secret(net_device *dev, const ipv6_dev_state *idev)
{
	return idev->config.stable_secret.set ||
	       addrconf_net(dev_net(dev))->deflt->stable_secret.set;
}

// Checks a request without changing anything. The device may be null, in which case the checks
// that need its state are passed over.
int addrconf_link_af_validate(const net_device *dev, const netlink_attr *attr,
			      netlink_extack_record *ack)
{
	ipv6_dev_state *idev = dev ? ipv6_dev_state_of(dev) : nullptr;
	if (dev && !idev)
		return -EAFNOSUPPORT;
	const netlink_attr *tb[IFLA_INET6_MAX + 1];
	TRY(parse_block(attr, tb, ack));
	// A block that sets nothing is an error, not a request without effect.
	if (!tb[IFLA_INET6_TOKEN] && !tb[IFLA_INET6_ADDR_GEN_MODE])
		return -EINVAL;
	if (tb[IFLA_INET6_ADDR_GEN_MODE]) {
		u8 mode = *static_cast<const u8 *>(nla_data(tb[IFLA_INET6_ADDR_GEN_MODE]));
		if (mode > 3)
			return -EINVAL;
		// Mode 2 needs a secret to build identifiers from, so it is refused until one is set.
		if (mode == 2 && idev && !has_secret(const_cast<net_device *>(dev), idev))
			return -EINVAL;
	}
	return 0;
}

int addrconf_link_af_set(net_device *dev, const netlink_attr *attr, netlink_extack_record *ack)
{
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev)
		return -EAFNOSUPPORT;
	const netlink_attr *tb[IFLA_INET6_MAX + 1];
	TRY(parse_block(attr, tb, ack));
	if (tb[IFLA_INET6_TOKEN]) {
		in6_addr token;
		memcpy(&token, nla_data(tb[IFLA_INET6_TOKEN]), 16);
		// The token comes first: if it is refused, the function returns and the mode stays
		// unchanged.
		TRY(addrconf_token_set(idev, &token, ack));
	}
	// The range is not tested again here; addrconf_link_af_validate is where values above 3 are
	// refused.
	if (tb[IFLA_INET6_ADDR_GEN_MODE])
		idev->config.addr_gen_mode =
		    *static_cast<const u8 *>(nla_data(tb[IFLA_INET6_ADDR_GEN_MODE]));
	return 0;
}

// Ties the constant to the largest block fill_block can write, with statistics and router MTU. An
// attribute added there has to be added here and to the constant, or the room reserved for link
// messages would be too small.
static_assert(LINK_BLOCK_SIZE == nla_room(4) + nla_room(CONF_WORDS * 4) + nla_room(16) +
				     nla_room(IP6STAT_MAX * 8) + nla_room(ICMP6_COUNTERS * 8) +
				     nla_room(16) + nla_room(1) + nla_room(4));

/* The family-10 part of a generic link message: nothing for a device without IPv6 state. */
int addrconf_link_af_fill(skbuff *skb, const net_device *dev, u32 ext_filter_mask)
{
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev)
		return -ENODATA;
	return fill_block(skb, idev, ext_filter_mask);
}

/* The room of that part: the whole block, whatever the filter leaves out. */
size_t addrconf_link_af_size(const net_device *dev, u32)
{
	return ipv6_dev_state_of(dev) ? LINK_BLOCK_SIZE : 0;
}

constinit rtnl_af_ops link_ops = {
    .family = 10,
    .fill_link_af = addrconf_link_af_fill,
    .get_link_af_size = addrconf_link_af_size,
    .validate_link_af = addrconf_link_af_validate,
    .set_link_af = addrconf_link_af_set,
    .next = nullptr,
};

/* The family-10 link message of a device. */
int link_fill(skbuff *skb, ipv6_dev_state *idev, u32 portid, u32 seq, int event, u16 flags,
	      u32 ext_filter_mask)
{
	net_device *dev = idev->dev;
	netlink_msg_header *h =
	    netlink_msg_header_put(skb, portid, seq, u16(event), sizeof(rtnl_link_header), flags);
	if (!h)
		return -EMSGSIZE;
	auto *l = static_cast<rtnl_link_header *>(nlmsg_data(h));
	*l = {10, 0, dev->type, dev->ifindex, netdev_user_flags(dev), 0};
	// Declared apart from its first value because C++ does not let a goto jump over an initialised
	// variable.
	netlink_attr *block;
	// The hardware address is left out when its length is 0, and the lower link when the device is
	// its own. A device that is not running reports operational state 2, whatever is stored.
	if (nla_put_string(skb, IFLA_IFNAME, dev->name) ||
	    (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
	    nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
	    (dev->iflink != dev->ifindex && nla_put_u32(skb, IFLA_LINK, u32(dev->iflink))) ||
	    nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? dev->operstate : 2))
		goto cancel;
	block = nla_nest_start_plain(skb, IFLA_PROTINFO);
	if (!block || fill_block(skb, idev, ext_filter_mask))
		goto cancel;
	nla_nest_end(skb, block);
	netlink_msg_end(skb, h);
	return 0;
cancel:
	// Takes the half-written message back out, so the messages that fitted before it in a dump can
	// still be sent.
	netlink_msg_cancel(skb, h);
	return -EMSGSIZE;
}

/* args[0]: the next device index. */
int addrconf_link_dump(skbuff *skb, netlink_dump_state *st)
{
	const netlink_msg_header *h = st->nlh;
	netlink_extack_record *ack = st->extack;
	// A strict request must be exactly the link header with these fields at 0. No filtering is
	// done here, so a request that asks for it is refused instead of being answered with
	// everything.
	if (st->strict_check) {
		if (h->len < NLMSG_HDRLEN + sizeof(rtnl_link_header)) {
			netlink_extack_set_message(ack,
						   "ipv6: Invalid header for link dump request");
			return -EINVAL;
		}
		if (h->len > NLMSG_HDRLEN + sizeof(rtnl_link_header)) {
			netlink_extack_set_message(ack, "ipv6: Invalid data after header");
			return -EINVAL;
		}
		auto *l = static_cast<const rtnl_link_header *>(nlmsg_data(h));
		if (l->pad || l->type || l->flags || l->change || l->index) {
			netlink_extack_set_message(
			    ack, "ipv6: Invalid values in header for dump request");
			return -EINVAL;
		}
	}
	u32 ext_filter_mask = rtnl_link_request_ext_filter(h);
	net_namespace *net = sock_net(skb->sk);
	u32 portid = netlink_meta(st->skb)->portid;
	// Kept in the dump state between calls, so the next message continues where this one ended.
	long &next_index = st->args[0];
	for (;;) {
		// Each round searches the whole list for the lowest index not yet sent, so list order does
		// not matter: with devices 5, 2 and 9 it sends 2, moves next_index to 3, then sends 5 and
		// 9. Devices without IPv6 state are passed over.
		net_device *best = nullptr;
		for (list_head *p = net->dev_list.next; p != &net->dev_list; p = p->next) {
			net_device *dev = list_entry(p, net_device, dev_list);
			if (dev->ifindex >= next_index && ipv6_dev_state_of(dev) &&
			    (!best || dev->ifindex < best->ifindex))
				best = dev;
		}
		if (!best)
			break;
		// When the message is full, next_index is not advanced, so the same device opens the next
		// one.
		if (link_fill(skb, ipv6_dev_state_of(best), portid, h->seq, RTM_NEWLINK,
			      NLM_F_MULTI, ext_filter_mask))
			break;
		next_index = best->ifindex + 1;
	}
	// A length above 0 asks for another call; a call that adds nothing returns 0 and ends the
	// dump.
	return int(skb->len);
}

constexpr rtnl_msg_handler_entry link_handlers[] = {
    {nullptr, 10, RTM_GETLINK, nullptr, addrconf_link_dump, RTNL_FLAG_DUMP_UNLOCKED},
};

// Forwarding devices need accept_ra at 2, others any non-zero value: 1 with forwarding on is a
// refusal.
bool accepts_advertisements(const ipv6_dev_config &c)
{
	return c.accept_ra == 2 || (c.accept_ra && !c.forwarding);
}

} // namespace

extern "C" {

void addrconf_link_notify(int event, ipv6_dev_state *idev)
{
	net_namespace *net = dev_net(idev->dev);
	skbuff *skb = __alloc_skb(LINK_MESSAGE_SIZE, GFP_ATOMIC);
	if (!skb) {
		// Listeners on the group get an error, so they can tell that a message was lost and ask
		// again.
		rtnl_report_group_error(net, RTNLGRP_IPV6_IFINFO, -ENOBUFS);
		return;
	}
	if (link_fill(skb, idev, 0, 0, event, 0, 0)) {
		// The buffer was sized for the full message, so a failure here means that
		// LINK_MESSAGE_SIZE no longer fits what link_fill writes.
		WARN_ON(true);
		skb_free_now(skb);
		rtnl_report_group_error(net, RTNLGRP_IPV6_IFINFO, -EMSGSIZE);
		return;
	}
	(void)rtnl_send_notification(skb, net, 0, RTNLGRP_IPV6_IFINFO, nullptr, GFP_ATOMIC);
}

// Stores the interface identifier used for addresses built from router prefixes, then makes the
// device form them anew. The routing-netlink lock must be held.
int addrconf_token_set(ipv6_dev_state *idev, const in6_addr *token, netlink_extack_record *ack)
{
	ASSERT_RTNL();
	net_device *dev = idev->dev;
	// A token is useful only where router advertisements are asked for and accepted. All of these
	// tests come before the first change, so a refusal leaves the device as it was.
	const char *refusal = nullptr;
	if (dev->flags & IFF_LOOPBACK)
		refusal = "ipv6: Device is loopback";
	else if (dev->flags & IFF_NOARP)
		refusal = "ipv6: Device does not do neighbour discovery";
	else if (!accepts_advertisements(idev->config))
		refusal = "ipv6: Router advertisement is disabled on device";
	else if (idev->config.router_solicitations == 0)
		refusal = "Router solicitation is disabled on device";
	if (refusal) {
		netlink_extack_set_message(ack, refusal);
		return -EINVAL;
	}
	spin_lock_bh(&idev->lock);
	// Only the lower 8 bytes, the interface identifier, are taken; the upper half of the given
	// token is ignored.
	memcpy(&idev->token.s6_addr[8], &token->s6_addr[8], 8);
	spin_unlock_bh(&idev->lock);
	// An identifier of zero clears the token, so there is no new address to form and no reason to
	// ask routers.
	bool zero = true;
	for (int i = 8; i < 16; i++)
		zero = zero && !token->s6_addr[i];
	if (!zero && !idev->dead && (idev->dev6_flags & DEV6_READY)) {
		in6_addr ll;
		// Asks the routers now instead of waiting for their next advertisement. The source must be
		// a link-local address that has finished detection; without one, nothing is sent and the
		// timer is not armed.
		if (!ipv6_linklocal_lookup(dev, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC, &ll)) {
			if (addrconf_send.router_solicit)
				addrconf_send.router_solicit(dev, &ll);
			spin_lock_bh(&idev->lock);
			idev->dev6_flags |= DEV6_RS_SENT;
			idev->solicit_interval = addrconf_rs_backoff_init(
			    u32(idev->config.router_solicitation_interval));
			// The solicitation just sent is the first of the new series; the timer continues it
			// with the back-off.
			idev->solicits_sent = 1;
			spin_unlock_bh(&idev->lock);
			addrconf_rs_timer_arm(idev, idev->solicit_interval);
		}
	}
	spin_lock_bh(&idev->lock);
	for (list_head *p = idev->address_list.next; p != &idev->address_list; p = p->next) {
		ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, dev_link);
		if (ifa->from_token) {
			// Addresses made from the old token are not deleted here, under the device lock. A
			// valid life of 0 makes them expired, and the addrconf_lifetime_check call below
			// deletes them, so it has to come after this loop.
			ifa->valid_life = 0;
			ifa->preferred_life = 0;
		}
	}
	spin_unlock_bh(&idev->lock);
	addrconf_link_notify(RTM_NEWLINK, idev);
	addrconf_lifetime_check(dev_net(dev));
	return 0;
}

int addrconf_link_setup(void)
{
	TRY(rtnl_family_link_ops_register(&link_ops));
	int err = rtnl_handlers_register(link_handlers, ARRAY_SIZE(link_handlers));
	// If the handlers cannot be registered, the link operations are taken back, so a failed setup
	// leaves nothing behind.
	if (err)
		rtnl_family_link_ops_unregister(&link_ops);
	return err;
}

// Undoes the setup in reverse order.
void addrconf_link_teardown(void)
{
	rtnl_unregister_handler_array(link_handlers, ARRAY_SIZE(link_handlers));
	rtnl_family_link_ops_unregister(&link_ops);
}

} // extern "C"
