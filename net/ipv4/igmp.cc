/*
 * IPv4 multicast membership: the groups each device has joined (a list,
 * and a 512-bucket hash once a device has four), counted by the sockets
 * and kernel users that joined them, with the device's link-layer filter
 * programmed through the group's mapped address; socket memberships with
 * their limit; the receive path's question whether a device has a group
 * for a source; the group notifications; and /proc/net/igmp. Reports:
 * version 3 state-change records (mode changes, allowed and blocked
 * sources) when groups and their filters change, robustness times;
 * answers to version 1, 2 and 3 queries (group-and-source ones too)
 * after a random delay, and the suppression of an answer another host
 * gave first. The source filters themselves live in igmp_source.cc.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/inetdevice.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/random.h>
#include <norva/time64.h>
#include <norva/timer.h>
#include <norva/ip.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/rcupdate.h>
#include <norva/route.h>
#include <norva/rtnetlink.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include "igmp_internal.h"

namespace
{

// The hash is an array of 512 chain heads, built when the device's count of groups reaches four.
// Below that igmp_group_find walks the list. MC_HASH_SIZE and the shift in mc_hash_of belong
// together: change one and the other must follow.
constexpr u32 MC_HASH_SIZE = 512;
constexpr u32 MC_HASH_AT = 4;

// Multiplicative hash: the product wraps at 32 bits, and the shift by 23 keeps its top 9 bits. The
// result runs from 0 to 511, so it indexes the MC_HASH_SIZE heads without a further mask.
u32 mc_hash_of(be32 group)
{
	return (be32_to_cpu(group) * 0x61c88647u) >> 23;
}

} // namespace

// Callers hold either the RCU read lock or RTNL, and the group found may be used only as long as
// that lock lasts. A group must be on the list and, once there is a hash, also in its chain.
ipv4_mc_group *igmp_group_find(ipv4_dev_state *st, be32 group)
{
	if (ipv4_mc_group **h = rcu_dereference(st->mc_hash)) {
		for (ipv4_mc_group *g = rcu_dereference(h[mc_hash_of(group)]); g;
		     g = rcu_dereference(g->hash_next))
			if (g->multiaddr == group)
				return g;
		// With a hash the list is not consulted at all, so a group missing from its chain counts
		// as not joined.
		return nullptr;
	}
	for (ipv4_mc_group *g = rcu_dereference(st->mc_list); g; g = rcu_dereference(g->next))
		if (g->multiaddr == group)
			return g;
	return nullptr;
}

namespace
{

// Adds or removes the group's link-layer address in the device's filter. The loaded flag keeps
// additions and removals paired, so igmp_device_up, igmp_device_remap and group_stop may call this
// again without unbalancing the device's count. Devices without 6-byte addresses and loopback
// devices are left alone.
void group_load(ipv4_mc_group *g, bool on)
{
	net_device *dev = g->st->dev;
	if (g->loaded == on || dev->addr_len != 6 || (dev->flags & IFF_LOOPBACK))
		return;
	u8 mac[MAX_ADDR_LEN];
	// An address that cannot be mapped leaves loaded as it was, so a later call tries again.
	if (arp_multicast_map(g->multiaddr, mac, dev, 0))
		return;
	if (on)
		(void)dev_mc_add(dev, mac);
	else
		(void)dev_mc_del(dev, mac);
	g->loaded = on;
}

void free_sources_now(ipv4_mc_source *s)
{
	while (s) {
		// The link is read before the source is freed, because it lies in the freed memory.
		ipv4_mc_source *n = s->next;
		kfree(s);
		s = n;
	}
}

// Runs after a grace period, when readers that found the group under RCU are done with it.
// Whatever sources still hang on the record go with it; lists moved to another record must have
// been cleared here first, as group_stop does.
void group_free_rcu(rcu_callback *head)
{
	ipv4_mc_group *g = record_of(head, ipv4_mc_group, rcu);
	free_sources_now(g->sources);
	free_sources_now(g->tomb);
	kfree(g);
}

void hash_build(ipv4_dev_state *st)
{
	auto **h = static_cast<ipv4_mc_group **>(
	    kzalloc(sizeof(ipv4_mc_group *) * MC_HASH_SIZE, GFP_KERNEL));
	// Without memory the device stays with its list, and the next new group tries again, since the
	// count is still at or above MC_HASH_AT.
	if (!h)
		return;
	for (ipv4_mc_group *g = st->mc_list; g; g = g->next) {
		u32 b = mc_hash_of(g->multiaddr);
		g->hash_next = h[b];
		h[b] = g;
	}
	// Published only after the groups are chained in: a reader that sees the pointer trusts the
	// hash alone and would miss a group added later.
	rcu_assign_pointer(st->mc_hash, h);
}

// Takes the group off the list and its hash chain. Its own next and hash_next are left untouched,
// so a reader standing on it can walk on; the caller must therefore free it through call_rcu. The
// caller also holds RTNL, which keeps other writers out.
void group_unlink(ipv4_dev_state *st, ipv4_mc_group *g)
{
	for (ipv4_mc_group **l = &st->mc_list; *l; l = &(*l)->next)
		if (*l == g) {
			*l = g->next;
			break;
		}
	if (st->mc_hash)
		for (ipv4_mc_group **l = &st->mc_hash[mc_hash_of(g->multiaddr)]; *l;
		     l = &(*l)->hash_next)
			if (*l == g) {
				*l = g->hash_next;
				break;
			}
	st->mc_count--;
}

} // namespace

// Chooses the device by index, else by a local address, else by the route towards the group. In
// the last two cases the index found is written back to req, so the socket's memberships can be
// compared by index afterwards.
ipv4_dev_state *igmp_request_device(net_namespace *net, ipv4_mreqn *req)
{
	if (req->ifindex) {
		net_device *dev = __dev_get_by_index(net, req->ifindex);
		// An index that matches no device ends the search: address and route are not tried in its
		// place.
		return dev ? devinet_state_of(dev) : nullptr;
	}
	if (req->address != be32{}) {
		ipv4_ifaddr *ifa = devinet_lookup_local(net, req->address);
		if (!ifa)
			return nullptr;
		req->ifindex = ifa->state->dev->ifindex;
		return ifa->state;
	}
	ipv4_flow_key key = {};
	key.daddr = req->multiaddr;
	rtable *rt = ip_route_output_flow(net, &key);
	if (is_error_ptr(rt))
		return nullptr;
	ipv4_dev_state *st = devinet_state_of(rt->d.dev);
	if (st)
		req->ifindex = rt->d.dev->ifindex;
	// The route's reference is given back last, after the device's index has been read through it.
	dst_release(&rt->d);
	return st;
}

namespace
{

constexpr u8 IGMP_QUERY = 0x11, IGMPV1_REPORT = 0x12, IGMPV2_REPORT = 0x16, IGMP_LEAVE = 0x17,
	     IGMPV3_REPORT = 0x22;
/* Record types of version 3 reports. */
constexpr u8 MODE_IS_INCLUDE = 1, MODE_IS_EXCLUDE = 2, CHANGE_TO_INCLUDE = 3, CHANGE_TO_EXCLUDE = 4,
	     ALLOW_NEW_SOURCES = 5, BLOCK_OLD_SOURCES = 6;
constexpr unsigned long QUERY_INTERVAL = 125 * HZ, QUERY_RESPONSE_INTERVAL = 10 * HZ;
constexpr u32 ALL_ROUTERS = 0xe0000002, ALL_HOSTS = IGMP_ALL_HOSTS, V3_REPORTS = 0xe0000016;

/* Groups never reported: all-hosts, and the link-local block while those reports are off. */
bool is_reported(ipv4_dev_state *st, be32 group)
{
	u32 g = be32_to_cpu(group);
	if (g == ALL_HOSTS)
		return false;
	return (g & 0xffffff00u) != 0xe0000000u ||
	       ipv4_net(dev_net(st->dev))->igmp_link_local_mcast_reports;
}

// The protocol version to speak on the device now. mr_v1_seen and mr_v2_seen are not times of
// sighting but deadlines in jiffies, set by igmp_receive; zero means no such querier was heard.
// Version 1 is checked first, so it wins over a version 2 forced by the setting.
int version_of(ipv4_dev_state *st)
{
	int forced = ipv4_conf_get(st, IPV4_CONF_FORCE_IGMP_VERSION);
	if (forced == 1 || (st->mr_v1_seen && time_before(jiffies, st->mr_v1_seen)))
		return 1;
	if (forced == 2 || (st->mr_v2_seen && time_before(jiffies, st->mr_v2_seen)))
		return 2;
	return 3;
}

unsigned long unsolicited_interval(ipv4_dev_state *st)
{
	int ms = version_of(st) == 3
		     ? ipv4_conf_get(st, IPV4_CONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL)
		     : ipv4_conf_get(st, IPV4_CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL);
	unsigned long j = __msecs_to_jiffies(u32(ms));
	// At least 1, because the result becomes the bound of a random number.
	return j ? j : 1;
}

bool own_address(ipv4_dev_state *st, be32 addr)
{
	for (ipv4_ifaddr *a = st->addrs; a; a = a->next)
		if (a->local == addr)
			return true;
	return false;
}

/* A packet to dst out of st's device with the 24-byte IGMP header (router alert) and room for
 * len bytes of message, or none. A version 3 report that cannot have len halves it down to 256. */
skbuff *igmp_packet(ipv4_dev_state *st, be32 dst, u32 *len, bool shrink)
{
	net_device *dev = st->dev;
	net_namespace *net = dev_net(dev);
	ipv4_flow_key key = {};
	key.daddr = dst;
	key.oif = dev->ifindex;
	key.proto = IPPROTO_IGMP;
	rtable *rt = ip_route_output_flow(net, &key);
	if (is_error_ptr(rt))
		return nullptr;
	u32 hh = ip_link_reserve(dev);
	skbuff *skb;
	// Each failed attempt halves the whole packet and writes the new room back through len. With
	// 1476 bytes asked for, the total goes from 1500 to 750 and then 375, which leaves 351 for the
	// message; the next half, 187, is below 256, so the loop gives up.
	for (;;) {
		skb = __alloc_skb(hh + 24 + *len + dev->needed_tailroom, GFP_ATOMIC);
		if (skb || !shrink || (24 + *len) / 2 < 256)
			break;
		*len = (24 + *len) / 2 - 24;
	}
	if (!skb) {
		dst_release(&rt->d);
		return nullptr;
	}
	skb_reserve(skb, hh);
	skb->priority = 7;
	// From here the packet holds the route's reference, which is why only the failure path above
	// releases it.
	skb_dst_set(skb, &rt->d);
	skb->protocol = cpu_to_be16(ETH_P_IP);
	u8 *p = static_cast<u8 *>(skb_put(skb, 24));
	memset(p, 0, 24);
	skb_reset_network_header(skb);
	auto *h = reinterpret_cast<ipv4_header *>(p);
	// Version 4 and a header of six 32-bit words: the 20 fixed bytes plus the 4 of the router
	// alert option filled in below, whose last two bytes stay zero from the memset.
	h->version_ihl = 0x46;
	h->tos = 0xc0;
	h->frag_off = cpu_to_be16(IPV4_DF);
	// One hop: membership messages concern the local link and must not be forwarded.
	h->ttl = 1;
	h->protocol = IPPROTO_IGMP;
	// The shrink flag also marks a version 3 report. Such a report goes out with the zero address
	// when the source the route chose is not an address of this device; version 1 and 2 messages
	// keep the route's choice.
	h->saddr = !shrink || own_address(st, key.saddr) ? key.saddr : be32{};
	h->daddr = dst;
	ip_choose_identifier(net, h, nullptr, 1);
	p[20] = IPOPT_RA;
	p[21] = 4;
	skb_set_transport_header(skb, 24);
	return skb;
}

// Finishes a message and hands it over, so the caller must not touch skb afterwards. Type, records
// and counts must be complete by now, since the checksum covers igmp_len bytes.
void igmp_send(skbuff *skb, u32 igmp_len)
{
	u8 *igmp = skb_transport_header(skb);
	// The checksum field must be zero while the sum is taken; for the 8-byte messages of
	// send_report_v12 these two bytes have not been written before.
	memset(igmp + 2, 0, 2);
	be16 check = ip_compute_csum(igmp, igmp_len);
	memcpy(igmp + 2, &check, 2);
	net_namespace *net = dev_net(skb_dst(skb)->dev);
	(void)ip_local_send(net, nullptr, skb);
}

/* A version 1 or 2 report, or a leave. */
void send_report_v12(ipv4_dev_state *st, be32 group, u8 type)
{
	if (!is_reported(st, group))
		return;
	// A report goes to the group itself, so that other members hear it and can hold back theirs; a
	// leave is addressed to the routers.
	be32 dst = type == IGMP_LEAVE ? cpu_to_be32(ALL_ROUTERS) : group;
	u32 len = 8;
	skbuff *skb = igmp_packet(st, dst, &len, false);
	if (!skb)
		return;
	u8 *m = static_cast<u8 *>(skb_put(skb, 8));
	m[0] = type;
	m[1] = 0;
	memcpy(m + 4, &group, 4);
	igmp_send(skb, 8);
}

/* Version 3 reports being built: the current packet, its record count, the open record. */
struct v3_report {
	ipv4_dev_state *st;
	skbuff *skb;
	u32 limit; /* bytes of IGMP message the packet holds */
	u16 records;
	u8 *rec;      /* the open record's header, or none */
	u16 rec_srcs; /* its sources so far */
};

// Bytes left in the current packet. The limit does not count the 24-byte IP header but skb->len
// does, hence the subtraction. At an MTU of 1500 the limit is 1476, and after the 8-byte report
// header 1468 remain: one record header and 365 sources. Without a packet the answer is 0, which
// reads as no room.
u32 v3_avail(const v3_report &r)
{
	return r.skb ? r.limit - (r.skb->len - 24) : 0;
}

// The number of sources is known only when a record ends, so it is written into the header here,
// high byte first. Closing twice does no harm, because rec is cleared.
void v3_close_record(v3_report &r)
{
	if (r.rec) {
		r.rec[2] = u8(r.rec_srcs >> 8);
		r.rec[3] = u8(r.rec_srcs);
	}
	r.rec = nullptr;
}

// Closes the open record, fills in the record count and sends the packet. The builder is then
// empty and can be used again; with no packet begun nothing is sent, so callers may end with it
// unconditionally.
void v3_send(v3_report &r)
{
	v3_close_record(r);
	if (!r.skb)
		return;
	u8 *m = skb_transport_header(r.skb);
	m[6] = u8(r.records >> 8);
	m[7] = u8(r.records);
	igmp_send(r.skb, r.skb->len - 24);
	r.skb = nullptr;
	r.records = 0;
}

// Starts a report with its 8-byte header. The limit may come back smaller than the MTU allows when
// igmp_packet had to shrink the buffer. The subtraction relies on v3_add_record having turned away
// an MTU below 68.
bool v3_new_packet(v3_report &r)
{
	net_device *dev = r.st->dev;
	u32 size = dev->mtu < 65535 ? dev->mtu : 65535;
	r.limit = size - 24;
	r.skb = igmp_packet(r.st, cpu_to_be32(V3_REPORTS), &r.limit, true);
	if (!r.skb)
		return false;
	u8 *m = static_cast<u8 *>(skb_put(r.skb, 8));
	memset(m, 0, 8);
	m[0] = IGMPV3_REPORT;
	r.records = 0;
	return true;
}

/* Opens a record for the group, in a fresh packet when this one is full. */
bool v3_open_record(v3_report &r, ipv4_mc_group *g, u8 type)
{
	// The previous record has to be closed before the packet can be sent or another record begun,
	// or its source count would stay zero.
	v3_close_record(r);
	if (r.skb && v3_avail(r) < 8)
		v3_send(r);
	if (!r.skb && !v3_new_packet(r))
		return false;
	u8 *h = static_cast<u8 *>(skb_put(r.skb, 8));
	memset(h, 0, 8);
	h[0] = type;
	memcpy(h + 4, &g->multiaddr, 4);
	r.rec = h;
	r.rec_srcs = 0;
	r.records++;
	return true;
}

/* Whether a source belongs in a record of the type. */
bool source_belongs(const ipv4_mc_group *g, const ipv4_mc_source *s, u8 type, bool gdeleted,
		    bool sdeleted)
{
	// The filter counts: gec is how many of the group's users are in exclude mode, ic and ec how
	// many include or exclude this source. A source is truly excluded only when ec equals gec and
	// nobody includes it. With two excluding users of whom one names the source, 1 differs from 2
	// and its traffic is still wanted.
	u32 gec = g->sfcount[MCAST_EXCLUDE];
	u32 ic = s->sfcount[MCAST_INCLUDE], ec = s->sfcount[MCAST_EXCLUDE];
	switch (type) {
	case MODE_IS_INCLUDE:
	case MODE_IS_EXCLUDE:
		// While a query naming sources is being answered, only the sources it marked with gsresp
		// belong in the answer.
		if (gdeleted || sdeleted || (g->gsquery && !s->gsresp))
			return false;
		if (g->sfmode == MCAST_INCLUDE)
			return true;
		if (ic)
			return type == MODE_IS_INCLUDE;
		return ec == gec;
	case CHANGE_TO_INCLUDE:
		return !gdeleted && !sdeleted && ic;
	case CHANGE_TO_EXCLUDE:
		return !gdeleted && !sdeleted && gec && !ic && ec == gec;
	case ALLOW_NEW_SOURCES:
		// Sources with a change still to report. In include mode the live ones are newly allowed
		// and the deleted ones blocked; in exclude mode it is the reverse, because deleting an
		// excluded source lets it through again.
		return !gdeleted && s->crcount && ((g->sfmode == MCAST_INCLUDE) != sdeleted);
	case BLOCK_OLD_SOURCES:
		if (g->sfmode == MCAST_INCLUDE)
			return gdeleted || (s->crcount && sdeleted);
		return s->crcount && !gdeleted && !sdeleted;
	default:
		return false;
	}
}

/* Adds the group's record of the type (sources from its list, or its deleted ones). Mode records
 * (types 2 and 4) are never split across packets: what does not fit is left out. */
void v3_add_record(v3_report &r, ipv4_mc_group *g, u8 type, bool gdeleted, bool sdeleted)
{
	// Needs g->lock where g is a live group, since it changes the source lists and their counts.
	ipv4_dev_state *st = r.st;
	if (!is_reported(st, g->multiaddr) || st->dev->mtu < 68)
		return;
	bool query = type == MODE_IS_INCLUDE || type == MODE_IS_EXCLUDE;
	bool whole = type == MODE_IS_EXCLUDE || type == CHANGE_TO_EXCLUDE;
	bool change = type == ALLOW_NEW_SOURCES || type == BLOCK_OLD_SOURCES;
	/* While a mode change is still reported, the sources' own changes wait. */
	bool mode_changing = gdeleted ? g->sfmode == MCAST_EXCLUDE : g->crcount != 0;
	ipv4_mc_source **list = sdeleted ? &g->tomb : &g->sources;
	// A record that must stay whole is measured first: 100 sources need 8 + 400 bytes. If the
	// packet already holds records and has less room than that, it is sent, so that this record
	// starts in an empty one.
	if (whole && r.skb && r.records) {
		u32 n = 0;
		for (ipv4_mc_source *s = *list; s; s = s->next)
			n += source_belongs(g, s, type, gdeleted, sdeleted);
		if (v3_avail(r) < 8 + 4 * n)
			v3_send(r);
	}
	u32 total = 0;
	bool open = false;
	for (ipv4_mc_source **l = list; *l;) {
		ipv4_mc_source *s = *l;
		if (!source_belongs(g, s, type, gdeleted, sdeleted)) {
			l = &s->next;
			continue;
		}
		if (!(change && mode_changing && s->crcount)) {
			// The mark is spent once the source is reported, so the next query naming sources
			// starts afresh.
			if (query)
				s->gsresp = 0;
			if (v3_avail(r) < 4u + (open ? 0 : 8)) {
				if (whole && open)
					break;
				if (open)
					v3_send(r);
				open = false;
			}
			if (!open) {
				if (!v3_open_record(r, g, type))
					return;
				open = true;
			}
			memcpy(skb_put(r.skb, 4), &s->addr, 4);
			r.rec_srcs++;
			total++;
		}
		// Each pass uses up one of the source's repetitions, even when a pending mode change kept
		// its address out of the record.
		if (change && s->crcount) {
			s->crcount--;
			// A deleted source exists only to be reported, so it is unlinked when its last
			// repetition is spent. Live sources of a live group stay listed with a count of zero.
			if ((sdeleted || gdeleted) && !s->crcount) {
				*l = s->next;
				call_rcu(&s->rcu, igmp_source_free_rcu);
				continue;
			}
		}
		l = &s->next;
	}
	// An allow or block record without sources says nothing and is dropped. A mode record without
	// sources does carry meaning: joining in exclude mode with no filter gives a CHANGE_TO_EXCLUDE
	// record of just 8 bytes.
	if (!total) {
		if (change)
			return;
		if ((g->crcount || query) && !v3_open_record(r, g, type))
			return;
	}
	v3_close_record(r);
	// The answer has been written, so the group is no longer limited to marked sources.
	if (query)
		g->gsquery = 0;
}

/* Frees the sources whose changes have all been reported. */
void clear_reported(ipv4_mc_source **l)
{
	while (*l) {
		ipv4_mc_source *s = *l;
		if (!s->crcount) {
			*l = s->next;
			call_rcu(&s->rcu, igmp_source_free_rcu);
			continue;
		}
		l = &s->next;
	}
}

/* The state-change report: the left groups' last records, then each group's allowed and blocked
 * sources and, while its count lasts, its mode change. */
void send_state_change(ipv4_dev_state *st)
{
	// The builder is shared by the whole walk, so records of many groups are packed together and
	// the last packet leaves with v3_send at the end.
	v3_report r = {st, nullptr, 0, 0, nullptr, 0};
	for (ipv4_mc_group **l = &st->mc_tomb; *l;) {
		ipv4_mc_group *t = *l;
		if (t->sfmode == MCAST_INCLUDE) {
			v3_add_record(r, t, BLOCK_OLD_SOURCES, true, false);
			v3_add_record(r, t, BLOCK_OLD_SOURCES, true, true);
		}
		if (t->crcount) {
			if (t->sfmode == MCAST_EXCLUDE)
				v3_add_record(r, t, CHANGE_TO_INCLUDE, true, false);
			// Counted down after the record is added, because v3_add_record leaves out a mode
			// change without sources when crcount is already zero.
			if (!--t->crcount) {
				clear_reported(&t->tomb);
				clear_reported(&t->sources);
			}
		}
		// The record of a left group goes when nothing remains to repeat. With a robustness of 2,
		// its own count and those of its sources fall from 2 to 1 to 0 over two runs, and the
		// second run frees it.
		if (!t->crcount && !t->tomb && !t->sources) {
			*l = t->next;
			call_rcu(&t->rcu, group_free_rcu);
			continue;
		}
		l = &t->next;
	}
	for (ipv4_mc_group *g = st->mc_list; g; g = g->next) {
		spin_lock_bh(&g->lock);
		// With an excluding user, the live sources are those being blocked and the deleted ones
		// those allowed again; without one it is the other way round.
		bool ex = g->sfcount[MCAST_EXCLUDE] != 0;
		v3_add_record(r, g, ex ? BLOCK_OLD_SOURCES : ALLOW_NEW_SOURCES, false, false);
		v3_add_record(r, g, ex ? ALLOW_NEW_SOURCES : BLOCK_OLD_SOURCES, false, true);
		if (g->crcount) {
			v3_add_record(r, g,
				      g->sfmode == MCAST_EXCLUDE ? CHANGE_TO_EXCLUDE
								 : CHANGE_TO_INCLUDE,
				      false, false);
			// Lowered last: both source records above look at crcount to hold addresses back while
			// the mode change is still being reported.
			g->crcount--;
		}
		spin_unlock_bh(&g->lock);
	}
	v3_send(r);
}

/* A current-state record for one group, or for every group. */
void send_current_state(ipv4_dev_state *st, ipv4_mc_group *only)
{
	v3_report r = {st, nullptr, 0, 0, nullptr, 0};
	// With a single group given the loop runs once; g->next is followed only when the whole list
	// is wanted.
	for (ipv4_mc_group *g = only ? only : st->mc_list; g; g = only ? nullptr : g->next) {
		spin_lock_bh(&g->lock);
		v3_add_record(r, g, g->sfcount[MCAST_EXCLUDE] ? MODE_IS_EXCLUDE : MODE_IS_INCLUDE,
			      false, false);
		spin_unlock_bh(&g->lock);
	}
	v3_send(r);
}

void ifc_timer_expire(timer_list *t)
{
	ipv4_dev_state *st = record_of(t, ipv4_dev_state, mr_ifc_timer);
	// The report goes out before the count falls. With mr_ifc_count at 2 the first expiry sends
	// and rearms the timer, the second sends and stops.
	send_state_change(st);
	if (st->mr_ifc_count && --st->mr_ifc_count)
		mod_timer(&st->mr_ifc_timer,
			  jiffies + 2 + get_random_u32_below(u32(unsolicited_interval(st))));
}

void gq_timer_expire(timer_list *t)
{
	ipv4_dev_state *st = record_of(t, ipv4_dev_state, mr_gq_timer);
	send_current_state(st, nullptr);
}

// Sends one group's report and arranges the next repetition. An unsolicit_count of 2 gives two
// reports: the first expiry leaves 1 and rearms, the second leaves 0. When the count is already
// zero, as for an answer to a query, one report is sent.
void group_timer_expire(timer_list *t)
{
	ipv4_mc_group *g = record_of(t, ipv4_mc_group, timer);
	g->tm_running = 0;
	if (g->unsolicit_count && --g->unsolicit_count) {
		g->tm_running = 1;
		mod_timer(&g->timer,
			  jiffies + 2 + get_random_u32_below(u32(unsolicited_interval(g->st))));
	}
	// Remembers that this host sent the latest report; under version 2, group_stop sends a leave
	// only in that case.
	g->reporter = 1;
	int v = version_of(g->st);
	if (v == 3)
		send_current_state(g->st, g);
	else
		send_report_v12(g->st, g->multiaddr, v == 1 ? IGMPV1_REPORT : IGMPV2_REPORT);
}

// Arms the group's report at a random moment within bound jiffies, plus two. A timer already due
// earlier is kept, so a later query can bring an answer forward but not put it off.
void group_timer_start(ipv4_mc_group *g, unsigned long bound)
{
	unsigned long when = jiffies + 2 + get_random_u32_below(u32(bound ? bound : 1));
	if (g->tm_running && time_before(g->timer.expires, when))
		return;
	g->tm_running = 1;
	mod_timer(&g->timer, when);
}

void group_start(ipv4_mc_group *g)
{
	ipv4_dev_state *st = g->st;
	if (!is_reported(st, g->multiaddr) || (st->dev->flags & IFF_LOOPBACK) || st->dead)
		return;
	// Repetitions for the version 1 and 2 path, which group_timer_expire counts down. The version
	// 3 path repeats through crcount and mr_ifc_count instead.
	g->unsolicit_count = ipv4_net(dev_net(st->dev))->igmp_qrv;
	if (igmp_old_querier(st)) {
		// A bound of 1 leaves no random part, so the first report follows after two jiffies.
		group_timer_start(g, 1);
		return;
	}
	// Joining in exclude mode is itself a change of mode to report. In include mode what matters
	// are the sources, which carry counts of their own.
	if (g->sfmode == MCAST_EXCLUDE)
		g->crcount = igmp_robustness(st);
	igmp_schedule_state_change(st);
}

/* The group stops being reported on the device: its link-layer filter unloaded, its timer
 * stopped and, with report, its leaving reported. */
void group_stop(ipv4_mc_group *g, bool report)
{
	ipv4_dev_state *st = g->st;
	// Only a host that sent the last report owes a version 2 leave.
	bool reporter = g->reporter;
	group_load(g, false);
	if (timer_delete(&g->timer))
		g->tm_running = 0;
	if (!report || !is_reported(st, g->multiaddr) || (st->dev->flags & IFF_LOOPBACK) ||
	    st->dead)
		return;
	int v = version_of(st);
	if (v == 3) {
		/* A record of its own for the leaving: readers may still walk g's links. */
		auto *t = static_cast<ipv4_mc_group *>(kzalloc(sizeof(ipv4_mc_group), GFP_ATOMIC));
		// Without memory the leaving goes unreported, and the sources stay with g.
		if (t) {
			u8 qrv = igmp_robustness(st);
			spin_lock_init(&t->lock);
			t->st = st;
			t->multiaddr = g->multiaddr;
			t->sfmode = g->sfmode;
			t->crcount = qrv;
			// The sources move to the new record, so g must let go of them, or both records would
			// free them. When g itself stays listed, as in igmp_device_unmap, take_back later
			// returns them.
			if (g->sfmode == MCAST_INCLUDE) {
				spin_lock_bh(&g->lock);
				t->tomb = g->tomb;
				t->sources = g->sources;
				g->tomb = g->sources = nullptr;
				spin_unlock_bh(&g->lock);
				for (ipv4_mc_source *s = t->tomb; s; s = s->next)
					s->crcount = qrv;
				for (ipv4_mc_source *s = t->sources; s; s = s->next)
					s->crcount = qrv;
			}
			t->next = st->mc_tomb;
			st->mc_tomb = t;
			igmp_schedule_state_change(st);
		}
	} else if (v == 2 && reporter) {
		send_report_v12(st, g->multiaddr, IGMP_LEAVE);
	}
}

/* The maximum response code as jiffies (tenths of a second; 128 and above: mantissa and exponent).
 */
u32 code_value(u8 code)
{
	// Codes below 128 stand for themselves. Above, 0x91 has mantissa 1 with the implied 0x10, so
	// 17, and exponent 1, so a shift by 4: 272. Code 128 gives 16 shifted by 3, which is 128, so
	// the scale has no gap; the largest, 0xff, gives 31744.
	return code < 128 ? code : (u32((code & 0x0f) | 0x10) << (((code >> 4) & 7) + 3));
}

unsigned long response_delay(u8 code)
{
	return code_value(code) * (HZ / 10);
}

int igmp_proc_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
	// RTNL keeps the devices and their group lists still during the walk. Timers run on
	// regardless, so the remaining time can already have passed and is shown as 0 then.
	rtnl_lock();
	net_device *dev;
	list_for_each_entry(dev, &net->dev_list, dev_list)
	{
		ipv4_dev_state *st = devinet_state_of(dev);
		if (!st || !st->mc_list)
			continue;
		int v = version_of(st);
		seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, int(st->mc_count),
			   v == 1   ? "V1"
			   : v == 2 ? "V2"
				    : "V3");
		for (ipv4_mc_group *g = st->mc_list; g; g = g->next) {
			long left = g->tm_running ? long(g->timer.expires - jiffies) : 0;
			seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n",
				   be32_to_cpu(g->multiaddr), int(g->users), int(g->tm_running),
				   static_cast<unsigned long>(left > 0 ? left : 0),
				   int(g->reporter));
		}
	}
	rtnl_unlock();
	return 0;
}

/* Group notifications: message types and attributes, the routing-netlink group. */
constexpr u16 RTM_NEWMULTICAST = 56, RTM_DELMULTICAST = 57;
constexpr int IFA_GROUP_USERS = 12;
constexpr unsigned RTNLGRP_IPV4_MCADDR = 37;

u32 stamp_hundredths(unsigned long stamp)
{
	return u32((u64(u32(stamp)) + 300000u) * 100u / 1000u);
}

void group_notify(ipv4_mc_group *g, u16 type)
{
	net_device *dev = g->st->dev;
	net_namespace *net = dev_net(dev);
	// Exactly the message's size: 16 bytes of netlink header, 8 of ifaddr_msg, 8 each for the
	// address and the user count, and 20 for the cache information. Another attribute needs a
	// larger buffer here, or the fill fails with -EMSGSIZE.
	skbuff *skb = __alloc_skb(60, GFP_ATOMIC);
	if (!skb) {
		rtnl_report_group_error(net, RTNLGRP_IPV4_MCADDR, -ENOBUFS);
		return;
	}
	int err = igmp_group_fill_netlink(skb, dev, g, 0, 0, type, 0);
	if (err) {
		skb_free_now(skb);
		rtnl_report_group_error(net, RTNLGRP_IPV4_MCADDR, err);
		return;
	}
	(void)rtnl_send_notification(skb, net, 0, RTNLGRP_IPV4_MCADDR, nullptr, GFP_ATOMIC);
}

} // namespace

int igmp_group_fill_netlink(skbuff *skb, net_device *dev, const ipv4_mc_group *g, u32 portid,
			    u32 seq, u16 type, u16 flags)
{
	netlink_msg_header *h =
	    netlink_msg_header_put(skb, portid, seq, type, sizeof(ifaddr_msg), flags);
	if (!h)
		return -EMSGSIZE;
	auto *m = static_cast<ifaddr_msg *>(nlmsg_data(h));
	*m = {2, 32, 0x80, 0, dev->ifindex};
	ifaddr_cacheinfo ci = {INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, stamp_hundredths(g->created),
			       stamp_hundredths(g->created)};
	if (nla_put(skb, IFA_MULTICAST, 4, &g->multiaddr) ||
	    nla_put_u32(skb, IFA_GROUP_USERS, g->users) ||
	    nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
		// Takes the half-written message back out, so the buffer ends where it did before the
		// call.
		netlink_msg_cancel(skb, h);
		return -EMSGSIZE;
	}
	netlink_msg_end(skb, h);
	return 0;
}

u8 igmp_robustness(ipv4_dev_state *st)
{
	// The value learnt from the querier comes first; the namespace's setting stands in when there
	// is none.
	return st->mr_qrv ? st->mr_qrv : u8(ipv4_net(dev_net(st->dev))->igmp_qrv);
}

bool igmp_old_querier(ipv4_dev_state *st)
{
	return version_of(st) != 3;
}

// Starts a fresh run of state-change reports. A change during a run sets the count back to the
// full robustness, so the newest change also gets its repetitions. Under an older querier it does
// nothing, as these records exist only in version 3.
void igmp_schedule_state_change(ipv4_dev_state *st)
{
	if (igmp_old_querier(st) || (st->dev->flags & IFF_LOOPBACK) || st->dead)
		return;
	st->mr_ifc_count = igmp_robustness(st);
	mod_timer(&st->mr_ifc_timer, jiffies + 2 + get_random_u32_below(1));
}

namespace
{

/* A group left a moment ago and joined again takes back what was still to report. */
void take_back(ipv4_mc_group *g)
{
	ipv4_dev_state *st = g->st;
	for (ipv4_mc_group **l = &st->mc_tomb; *l; l = &(*l)->next)
		if ((*l)->multiaddr == g->multiaddr) {
			// The lists are swapped, not copied: g receives the sources still to be reported, and
			// whatever g had leaves with the old record, which group_free_rcu frees. The sources
			// get a full count again, so they are reported from the start.
			ipv4_mc_group *old = *l;
			*l = old->next;
			u8 qrv = igmp_robustness(st);
			spin_lock_bh(&g->lock);
			if (old->sfmode == MCAST_INCLUDE) {
				ipv4_mc_source *tomb = old->tomb, *sources = old->sources;
				old->tomb = g->tomb;
				old->sources = g->sources;
				g->tomb = tomb;
				g->sources = sources;
				for (ipv4_mc_source *s = g->sources; s; s = s->next)
					s->crcount = qrv;
			} else {
				// A group left in exclude mode has no sources to return; what remains is to
				// announce its mode anew.
				g->crcount = qrv;
			}
			spin_unlock_bh(&g->lock);
			call_rcu(&old->rcu, group_free_rcu);
			return;
		}
}

void drop_tombs(ipv4_dev_state *st)
{
	while (ipv4_mc_group *t = st->mc_tomb) {
		st->mc_tomb = t->next;
		call_rcu(&t->rcu, group_free_rcu);
	}
}

// Forgets what a querier taught the device: the defaults are 125 seconds between queries, 10 for
// responses and, failing a setting, a robustness of 2.
void querier_reset(ipv4_dev_state *st)
{
	st->mr_qi = QUERY_INTERVAL;
	st->mr_qri = QUERY_RESPONSE_INTERVAL;
	st->mr_maxdelay = 0;
	ipv4_net_state *s = ipv4_net(dev_net(st->dev));
	st->mr_qrv = u8(s && s->igmp_qrv ? s->igmp_qrv : 2);
}

} // namespace

/* The report timers run from soft interrupts: the callers keep them off. */
void igmp_device_join_mode(ipv4_dev_state *st, be32 group, u32 mode)
{
	ipv4_mc_group *g = igmp_group_find(st, group);
	if (g) {
		// A further user of a known group only raises the count; its filter mode is added without
		// sources, and igmp_device_drop later takes the user off again.
		g->users++;
		(void)igmp_add_sources(st, group, mode, 0, nullptr, 0);
		return;
	}
	g = static_cast<ipv4_mc_group *>(kzalloc(sizeof(ipv4_mc_group), GFP_ATOMIC));
	if (!g)
		return;
	spin_lock_init(&g->lock);
	g->st = st;
	g->multiaddr = group;
	g->users = 1;
	g->sfmode = u8(mode);
	// The mode indexes sfcount, so it must be MCAST_INCLUDE or MCAST_EXCLUDE.
	g->sfcount[mode] = 1;
	g->created = g->updated = jiffies;
	// The timer and the fields above must be ready before the group is published, since a reader
	// or a query may reach it at once.
	timer_setup(&g->timer, group_timer_expire, 0);
	g->next = st->mc_list;
	rcu_assign_pointer(st->mc_list, g);
	st->mc_count++;
	if (st->mc_hash) {
		u32 b = mc_hash_of(group);
		g->hash_next = st->mc_hash[b];
		rcu_assign_pointer(st->mc_hash[b], g);
	} else if (st->mc_count >= MC_HASH_AT) {
		// Reached with the fourth group. The list already contains g, so building the hash chains
		// it in too and it must not be added separately.
		hash_build(st);
	}
	// Before group_start, so that sources taken back from a recent leaving are on the group when
	// its reports are scheduled.
	take_back(g);
	group_load(g, true);
	group_start(g);
	group_notify(g, RTM_NEWMULTICAST);
	if (!st->dead)
		rtable_cache_invalidate(dev_net(st->dev));
}

void igmp_device_drop(ipv4_dev_state *st, be32 group)
{
	ipv4_mc_group *g = igmp_group_find(st, group);
	// An unknown group is ignored, and the group lives on while other users remain.
	if (!g || --g->users)
		return;
	// Unlinked first, so new lookups miss it; g's memory is still needed for the stop and the
	// notification, and the grace period therefore begins last.
	group_unlink(st, g);
	group_stop(g, true);
	group_notify(g, RTM_DELMULTICAST);
	if (!st->dead)
		rtable_cache_invalidate(dev_net(st->dev));
	call_rcu(&g->rcu, group_free_rcu);
}

extern "C" {

void igmp_device_join(ipv4_dev_state *st, be32 group)
{
	ASSERT_RTNL();
	local_bh_disable();
	igmp_device_join_mode(st, group, MCAST_EXCLUDE);
	local_bh_enable();
}

void igmp_device_leave(ipv4_dev_state *st, be32 group)
{
	ASSERT_RTNL();
	local_bh_disable();
	/* A kernel user joined in exclude mode without sources: that user goes too. */
	(void)igmp_del_sources(st, group, MCAST_EXCLUDE, 0, nullptr, 0);
	igmp_device_drop(st, group);
	local_bh_enable();
}

bool igmp_device_has_group(ipv4_dev_state *st, be32 group, be32 source, u8 protocol)
{
	if (!st)
		return false;
	/* Every host belongs to all-hosts. */
	if (be32_to_cpu(group) == ALL_HOSTS)
		return true;
	rcu_read_lock();
	bool has = false;
	if (ipv4_mc_group *g = igmp_group_find(st, group)) {
		has = true;
		// IGMP messages and a zero source ask about membership alone; otherwise the source filter
		// decides as well.
		if (protocol != IPPROTO_IGMP && source != be32{}) {
			spin_lock_bh(&g->lock);
			ipv4_mc_source *s = g->sources;
			while (s && s->addr != source)
				s = s->next;
			// A listed source passes if some user includes it, or if not every excluding user
			// names it: with three excluders and two naming it, 2 differs from 3 and it passes. An
			// unlisted source passes as long as one user is in exclude mode.
			if (s)
				has = s->sfcount[MCAST_INCLUDE] ||
				      s->sfcount[MCAST_EXCLUDE] != g->sfcount[MCAST_EXCLUDE];
			else
				has = g->sfcount[MCAST_EXCLUDE] != 0;
			spin_unlock_bh(&g->lock);
		}
	}
	rcu_read_unlock();
	return has;
}

void igmp_device_init(ipv4_dev_state *st)
{
	timer_setup(&st->mr_ifc_timer, ifc_timer_expire, 0);
	timer_setup(&st->mr_gq_timer, gq_timer_expire, 0);
	/* Devices may come before the namespace's settings: the default then. */
	querier_reset(st);
}

void igmp_device_up(ipv4_dev_state *st)
{
	ASSERT_RTNL();
	querier_reset(st);
	igmp_device_join(st, cpu_to_be32(ALL_HOSTS));
	local_bh_disable();
	// Groups joined while the device was down, or kept across a down, are loaded and announced
	// now. All-hosts has just been joined, but the loaded flag prevents a second filter entry and
	// is_reported keeps it quiet.
	for (ipv4_mc_group *g = st->mc_list; g; g = g->next) {
		take_back(g);
		group_load(g, true);
		group_start(g);
	}
	local_bh_enable();
}

void igmp_device_down(ipv4_dev_state *st)
{
	ASSERT_RTNL();
	local_bh_disable();
	/* Nothing can be reported any more: the groups keep their sources for the next up. */
	for (ipv4_mc_group *g = st->mc_list; g; g = g->next)
		group_stop(g, false);
	// With the count at zero ifc_timer_expire does not rearm its timer.
	st->mr_ifc_count = 0;
	(void)timer_delete(&st->mr_ifc_timer);
	(void)timer_delete(&st->mr_gq_timer);
	drop_tombs(st);
	local_bh_enable();
	// Undoes the join made by igmp_device_up, so the user count of all-hosts does not grow with
	// every cycle.
	igmp_device_leave(st, cpu_to_be32(ALL_HOSTS));
}

// Unloads the link-layer filters and reports the leaving, but keeps the groups and their users on
// the list. igmp_device_remap is its counterpart: it loads the addresses again, mapped anew, and
// takes back the records created here.
void igmp_device_unmap(ipv4_dev_state *st)
{
	ASSERT_RTNL();
	local_bh_disable();
	for (ipv4_mc_group *g = st->mc_list; g; g = g->next)
		group_stop(g, true);
	local_bh_enable();
}

void igmp_device_remap(ipv4_dev_state *st)
{
	ASSERT_RTNL();
	local_bh_disable();
	for (ipv4_mc_group *g = st->mc_list; g; g = g->next) {
		take_back(g);
		group_load(g, true);
		group_start(g);
	}
	local_bh_enable();
}

void igmp_device_destroy(ipv4_dev_state *st)
{
	ASSERT_RTNL();
	igmp_device_down(st);
	(void)timer_delete_sync(&st->mr_ifc_timer);
	(void)timer_delete_sync(&st->mr_gq_timer);
	// Groups go whatever their user count. The synchronous delete waits for a handler already
	// running, which works on g, before the group is given up to be freed.
	while (ipv4_mc_group *g = st->mc_list) {
		group_unlink(st, g);
		group_load(g, false);
		(void)timer_delete_sync(&g->timer);
		call_rcu(&g->rcu, group_free_rcu);
	}
	drop_tombs(st);
	kfree(st->mc_hash);
	st->mc_hash = nullptr;
}

} // extern "C"

int igmp_socket_join_locked(sock *sk, ipv4_mreqn *req, u32 mode)
{
	net_namespace *net = sock_net(sk);
	inet_socket_record *inet = inet_sk(sk);
	int count = 0;
	ipv4_dev_state *st = igmp_request_device(net, req);
	if (!st)
		return -ENODEV;
	// The request now carries the device's index, so joining once by address and once by index on
	// the same device counts as the same membership. A duplicate is reported as such even when the
	// socket is at its limit.
	for (auto *m = static_cast<ipv4_mc_socklist *>(inet->mc_list); m; m = m->next) {
		if (m->multi.multiaddr == req->multiaddr && m->multi.ifindex == req->ifindex)
			return -EADDRINUSE;
		count++;
	}
	// The count holds the memberships already there: with a limit of 20 the twentieth join finds
	// 19 and succeeds, the next finds 20 and is refused.
	if (count >= ipv4_net(net)->igmp_max_memberships)
		return -ENOBUFS;
	auto *m =
	    static_cast<ipv4_mc_socklist *>(sock_kmalloc(sk, sizeof(ipv4_mc_socklist), GFP_KERNEL));
	if (!m)
		return -ENOBUFS;
	*m = {};
	// Filled in completely before rcu_assign_pointer, because readers may walk the socket's list
	// without RTNL.
	m->multi = *req;
	m->sfmode = mode;
	m->next = static_cast<ipv4_mc_socklist *>(inet->mc_list);
	rcu_assign_pointer(inet->mc_list, static_cast<void *>(m));
	local_bh_disable();
	igmp_device_join_mode(st, req->multiaddr, mode);
	local_bh_enable();
	return 0;
}

int igmp_socket_leave_locked(sock *sk, ipv4_mreqn *req)
{
	inet_socket_record *inet = inet_sk(sk);
	ipv4_dev_state *st = igmp_request_device(sock_net(sk), req);
	// A vanished device does not prevent leaving: as long as the request names an index or an
	// address, the membership can still be found in the socket's own list.
	if (!st && !req->ifindex && req->address == be32{})
		return -ENODEV;
	auto **link = reinterpret_cast<ipv4_mc_socklist **>(&inet->mc_list);
	for (ipv4_mc_socklist *m; (m = *link); link = &m->next) {
		if (m->multi.multiaddr != req->multiaddr)
			continue;
		if (req->ifindex ? m->multi.ifindex != req->ifindex
				 : (m->multi.address != be32{} && m->multi.address != req->address))
			continue;
		*link = m->next;
		local_bh_disable();
		igmp_socket_membership_drop(sk, m);
		local_bh_enable();
		return 0;
	}
	return -EADDRNOTAVAIL;
}

extern "C" {

int igmp_socket_join_mode(sock *sk, ipv4_mreqn *req, u32 mode)
{
	if (!igmp_is_multicast(req->multiaddr))
		return -EINVAL;
	rtnl_lock();
	int err = igmp_socket_join_locked(sk, req, mode);
	rtnl_unlock();
	return err;
}

int igmp_socket_join(sock *sk, ipv4_mreqn *req)
{
	return igmp_socket_join_mode(sk, req, MCAST_EXCLUDE);
}

int igmp_socket_leave(sock *sk, ipv4_mreqn *req)
{
	rtnl_lock();
	int err = igmp_socket_leave_locked(sk, req);
	rtnl_unlock();
	return err;
}

void igmp_socket_drop_all(sock *sk)
{
	inet_socket_record *inet = inet_sk(sk);
	// Sockets without memberships are spared the wait for RTNL.
	if (!inet->mc_list)
		return;
	rtnl_lock();
	while (auto *m = static_cast<ipv4_mc_socklist *>(inet->mc_list)) {
		// Unlinked before the drop, so the loop takes the next membership from the head and the
		// list holds no entry already given up.
		inet->mc_list = m->next;
		local_bh_disable();
		igmp_socket_membership_drop(sk, m);
		local_bh_enable();
	}
	rtnl_unlock();
}

/* The automatic-join socket of the namespace, made when an address first asks for it. */
int igmp_autojoin(net_namespace *net, be32 group, int ifindex, bool join)
{
	// The caller already holds RTNL, so the locked variants are used; the others would try to take
	// it a second time. The memberships belong to an ordinary kernel socket and count against
	// igmp_max_memberships like those of other sockets.
	ASSERT_RTNL();
	ipv4_net_state *s = ipv4_net(net);
	if (!s->igmp_autojoin_sock) {
		socket *so = nullptr;
		int err = sock_create_kern(net, SOCK_FAMILY_INET, SOCK_TYPE_DGRAM, 0, &so);
		if (err) {
			pr_err("Failed to initialize the IGMP autojoin socket (err %d)\n", err);
			return -ENOMEM;
		}
		// Kept for later calls and released by igmp_net_exit.
		s->igmp_autojoin_sock = so;
	}
	ipv4_mreqn req = {group, be32{}, ifindex};
	sock *sk = s->igmp_autojoin_sock->sk;
	return join ? igmp_socket_join_locked(sk, &req, MCAST_EXCLUDE)
		    : igmp_socket_leave_locked(sk, &req);
}

void igmp_proc_setup(net_namespace *net)
{
	if (!net->proc_net)
		return;
	(void)proc_net_create_single_show("igmp", 0444, net->proc_net, igmp_proc_show, net);
	(void)proc_net_create_single_show("mcfilter", 0444, net->proc_net, igmp_mcfilter_proc_show,
					  net);
}

void igmp_proc_teardown(net_namespace *net)
{
	if (!net->proc_net)
		return;
	(void)remove_proc_entry("igmp", net->proc_net);
	(void)remove_proc_entry("mcfilter", net->proc_net);
}

} // extern "C"

namespace
{

// Lower bound of igmp_qrv. With a robustness of zero, crcount would start at zero and state
// changes would not be put in a report.
constinit int qrv_min = 1;

int igmp_net_init(net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	const sysctl_table_entry t[] = {
	    {"igmp_max_memberships", &s->igmp_max_memberships, sizeof(int), 0644, proc_dointvec,
	     nullptr, nullptr, nullptr},
	    {"igmp_max_msf", &s->igmp_max_msf, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
	     nullptr},
	    {"igmp_link_local_mcast_reports", &s->igmp_link_local_mcast_reports, sizeof(int), 0644,
	     proc_dointvec, nullptr, nullptr, nullptr},
	    {"igmp_qrv", &s->igmp_qrv, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &qrv_min,
	     nullptr},
	};
	TRY(ipv4_settings_add(net, t, ARRAY_SIZE(t), &s->igmp_settings));
	igmp_proc_setup(net);
	return 0;
}

void igmp_net_exit(net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	igmp_proc_teardown(net);
	if (s->igmp_autojoin_sock) {
		sock_release(s->igmp_autojoin_sock);
		s->igmp_autojoin_sock = nullptr;
	}
	ipv4_settings_remove(&s->igmp_settings);
}

constinit pernet_ops igmp_net_ops = {
    .list = {},
    .init = igmp_net_init,
    .pre_exit = nullptr,
    .exit = igmp_net_exit,
    .id = nullptr,
    .size = 0,
};

/* A group query naming sources: marks those it asks about. False when the group need not answer.
 * Group lock held. */
bool mark_query_sources(ipv4_mc_group *g, const u8 *list, u16 n)
{
	// Include mode: an answer is owed only if one of the asked sources is on the list. Marks from
	// an earlier query still waiting for its answer stay, so one report covers both.
	if (g->sfmode == MCAST_INCLUDE) {
		bool any = false;
		for (u16 i = 0; i < n; i++) {
			be32 a;
			memcpy(&a, list + 4 * i, 4);
			for (ipv4_mc_source *s = g->sources; s; s = s->next)
				if (s->addr == a) {
					s->gsresp = 1;
					any = true;
				}
		}
		if (!any)
			g->gsquery = 0;
		return any;
	}
	/* Exclude mode: answered as a whole, unless every source asked about is excluded by all. */
	g->gsquery = 0;
	// One asked source that some user still wants is enough. Asked about A and B where all
	// excluders name A but only some name B, the loop passes A and returns true at B; if both were
	// named by all, the query needs no answer.
	for (u16 i = 0; i < n; i++) {
		be32 a;
		memcpy(&a, list + 4 * i, 4);
		ipv4_mc_source *s = g->sources;
		while (s && s->addr != a)
			s = s->next;
		if (!s || s->sfcount[MCAST_INCLUDE] ||
		    s->sfcount[MCAST_EXCLUDE] != g->sfcount[MCAST_EXCLUDE])
			return true;
	}
	return false;
}

} // namespace

extern "C" int igmp_receive(skbuff *skb)
{
	net_device *dev = skb->dev;
	ipv4_dev_state *st = devinet_state_of(dev);
	/* A reassembled message may arrive chained: its sum is taken over one linear copy. */
	if (!st || !pskb_may_pull(skb, 8) ||
	    (skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, skb->data_len)) ||
	    ip_compute_csum(skb->data, skb->len) != be16{}) {
		skb_free_now(skb);
		return 0;
	}
	const u8 *m = skb->data;
	be32 group;
	memcpy(&group, m + 4, 4);
	// The length tells the query's version: 8 bytes with a zero code is version 1, 8 bytes with a
	// code is version 2, and 12 or more is version 3. Lengths from 9 to 11 are dropped.
	u32 len = skb->len;
	if (m[0] == IGMP_QUERY) {
		unsigned long delay;
		bool general = group == be32{};
		u16 nsrcs = 0;
		if (len == 8) {
			if (m[1] == 0) {
				delay = QUERY_RESPONSE_INTERVAL;
				general = true;
				// A deadline for version_of: with a robustness of 2 and the reset intervals, 2 *
				// 125 + 10 makes 260 seconds of version 1 after the latest such query.
				st->mr_v1_seen = jiffies + st->mr_qrv * st->mr_qi + st->mr_qri;
			} else {
				delay = m[1] * (HZ / 10);
				st->mr_v2_seen = jiffies + st->mr_qrv * st->mr_qi + st->mr_qri;
			}
			// An older querier does not understand state-change records, so those pending are
			// discarded.
			st->mr_ifc_count = 0;
			(void)timer_delete(&st->mr_ifc_timer);
			drop_tombs(st);
		} else if (len < 12) {
			skb_free_now(skb);
			return 0;
		} else if (version_of(st) == 1) {
			// While a version 1 querier counts as present, a longer query is handled as a general
			// one with the fixed response time.
			delay = QUERY_RESPONSE_INTERVAL;
			general = true;
		} else {
			delay = response_delay(m[1]);
			if (!delay)
				delay = 1;
			if (version_of(st) == 3) {
				nsrcs = u16(m[10] << 8 | m[11]);
				// The source list must lie in the linear part of the buffer before
				// mark_query_sources reads it; a message shorter than its own source count is
				// dropped.
				if (!pskb_may_pull(skb, 12 + 4u * nsrcs)) {
					skb_free_now(skb);
					return 0;
				}
				// The pull may have moved the data, so the old pointer must not be used further.
				m = skb->data;
				u8 qrv = m[8] & 7;
				st->mr_maxdelay = delay;
				st->mr_qrv = qrv ? qrv : u8(ipv4_net(dev_net(dev))->igmp_qrv);
				st->mr_qi = m[9] ? code_value(m[9]) * HZ : QUERY_INTERVAL;
				// The response interval has to stay below the query interval: a querier announcing
				// 5 seconds against the default 10 brings it down to 4.
				if (st->mr_qri >= st->mr_qi)
					st->mr_qri = (st->mr_qi / HZ - 1) * HZ;
				if (general) {
					/* A general query listing sources is not one this host
					 * answers. */
					if (!nsrcs) {
						unsigned long when =
						    jiffies + 2 + get_random_u32_below(u32(delay));
						// One timer answers for all groups. If it is already due sooner it is left
						// alone, so repeated queries do not postpone the answer.
						if (!timer_pending(&st->mr_gq_timer) ||
						    time_after(st->mr_gq_timer.expires, when))
							mod_timer(&st->mr_gq_timer, when);
					}
					skb_free_now(skb);
					return 0;
				}
			}
		}
		for (ipv4_mc_group *g = st->mc_list; g; g = g->next) {
			if (!is_reported(st, g->multiaddr) || (!general && g->multiaddr != group))
				continue;
			spin_lock_bh(&g->lock);
			bool mark = nsrcs != 0;
			// A pending answer for the whole group is not narrowed by a query naming sources:
			// gsquery stays 0 in that case. A query without sources, in turn, widens a pending
			// narrow answer.
			g->gsquery = g->tm_running ? (g->gsquery && mark) : mark;
			bool answer = !mark || mark_query_sources(g, m + 12, nsrcs);
			if (answer) {
				// The answer takes the place of the remaining unsolicited reports.
				g->unsolicit_count = 0;
				group_timer_start(g, delay);
			}
			spin_unlock_bh(&g->lock);
		}
	} else if ((m[0] == IGMPV1_REPORT || m[0] == IGMPV2_REPORT) &&
		   (skb->pkt_type == SKB_PKT_MULTICAST || skb->pkt_type == SKB_PKT_BROADCAST)) {
		/* Another member answered: this host need not. */
		ipv4_mc_group *g = is_reported(st, group) ? igmp_group_find(st, group) : nullptr;
		// Only a report still waiting is suppressed. With reporter cleared, leaving the group
		// later sends no version 2 leave, since the host that answered last is responsible.
		if (g && timer_delete(&g->timer)) {
			g->tm_running = 0;
			g->reporter = 0;
			g->unsolicit_count = 0;
		}
	}
	skb_free_now(skb);
	return 0;
}

/* A device asks for its memberships to be reported again (after a change of its link). */
extern "C" int igmp_device_event(notifier_entry *, unsigned long event, void *info)
{
	if (event != NETDEV_RESEND_REPORTS)
		return NOTIFIER_DONE;
	ASSERT_RTNL();
	ipv4_dev_state *st = devinet_state_of(netdev_notifier_info_to_dev(info));
	if (!st)
		return NOTIFIER_DONE;
	local_bh_disable();
	int v = version_of(st);
	for (ipv4_mc_group *g = st->mc_list; g; g = g->next) {
		if (!is_reported(st, g->multiaddr))
			continue;
		// These reports go out at once, without the random delay of the query path. Under version
		// 3 each group gets its own packet, because send_current_state sends what it built before
		// it returns.
		if (v == 3)
			send_current_state(st, g);
		else
			send_report_v12(st, g->multiaddr, v == 1 ? IGMPV1_REPORT : IGMPV2_REPORT);
	}
	local_bh_enable();
	return NOTIFIER_DONE;
}

namespace
{

notifier_entry igmp_notifier = {igmp_device_event, nullptr, 0};

} // namespace

const inet_upper_protocol igmp_protocol = {igmp_receive, nullptr, 0, 0};

extern "C" void igmp_init(void)
{
	// Without the notifier, requests to resend reports would go unheard, so the start does not
	// continue.
	if (register_netdevice_notifier(&igmp_notifier))
		panic("IGMP: the device notifier could not be registered\n");
}

extern "C" int igmp_namespace_start(void)
{
	return register_pernet_subsys(&igmp_net_ops);
}
