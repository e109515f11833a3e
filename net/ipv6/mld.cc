/*
 * Multicast Listener Discovery, versions 1 and 2: queries are queued per
 * device (32 at most) and handled 8 per run of the query work; reports of
 * other listeners cancel this host's pending version-1 report; each group
 * has its own report timer; the interface-change and address-completion
 * works send the state-change reports. Every message leaves with a
 * hop-by-hop router alert, hop limit 1, from a usable link-local address
 * (or ::). All timed work runs on the "mld" work queue.
 */
#include <norva/addrconf.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/ip6_fib.h>
#include <norva/ip6_route.h>
#include <norva/ipv6_mcast.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/notifier.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/ratelimit.h>
#include <norva/skbuff.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/workqueue.h>

#include <asm/checksum.h>

#include "addrconf_internal.h"
#include "ipv6_sock.h"

namespace
{

constexpr u8 MLD_REPORT_V1 = 131, MLD_DONE = 132, MLD_REPORT_V2 = 143;
constexpr u32 MLD_QUEUE_MAX = 32, MLD_RUN_MAX = 8;
constexpr u32 MLD_QI_DEFAULT = 125 * HZ, MLD_QRI_DEFAULT = 10 * HZ;

// Null until mld_start has made the queue and again after mld_stop. Both places that queue work
// test it, so requests made outside that span are dropped without an error.
workqueue *mld_wq;

const in6_addr all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
const in6_addr all_mld_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}}};

// The result serves as the bound of a random draw, so a zero or negative setting is raised to 1.
u32 unsolicited_interval(const ipv6_dev_state *idev)
{
	int ms = mld_v1_active(idev) ? idev->config.mldv1_unsolicited_report_interval
				     : idev->config.mldv2_unsolicited_report_interval;
	return ms > 0 ? u32(ms) : 1;
}

// Work that is already pending is moved to the new delay, not queued twice. A dead device gets no
// new work, which lets teardown come to an end.
void schedule(ipv6_dev_state *idev, delayed_work_item *w, unsigned long delay)
{
	if (mld_wq && !idev->dead)
		(void)mod_delayed_work_on(WORK_CPU_UNBOUND, mld_wq, w, delay);
}

/* A buffer for an MLD message of len bytes: room for the IPv6 and hop-by-hop headers. */
skbuff *packet_alloc(net_device *dev, u32 len)
{
	// Link-layer room is rounded down to 16 and one more 16 is added: 14 bytes give 16, 20 give
	// 32. The further 48 bytes are 40 for the IPv6 header and 8 for the hop-by-hop header, which
	// send_message pushes later.
	u32 head = ((u32(dev->hard_header_len) + dev->needed_headroom) & ~15u) + 16;
	skbuff *skb = __alloc_skb(head + 48 + len + dev->needed_tailroom, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb->protocol = cpu_to_be16(0x86DD);
	skb->dev = dev;
	skb->priority = 7;
	skb_reserve(skb, head + 48);
	// The buffer is still empty here, so the mark lands where the message's first byte will go.
	// send_message relies on it to find the type and checksum fields.
	skb_reset_transport_header(skb);
	if (sock *sk = ipv6_mc_control_sock(dev_net(dev)))
		skb_set_owner_w(skb, sk);
	return skb;
}

/* Checksum, the hop-by-hop router alert, the IPv6 header, the route, out. */
void send_message(skbuff *skb, const in6_addr *daddr)
{
	// Takes over the skb on every path: it is dropped here when there is no route, and otherwise
	// handed to the route's output. Callers must not touch it afterwards.
	net_device *dev = skb->dev;
	net_namespace *net = dev_net(dev);
	in6_addr saddr = {};
	// A nonzero result means no address was found, and the message then leaves from ::.
	if (ipv6_linklocal_lookup(dev, IFA_F_TENTATIVE, &saddr))
		saddr = {};
	u8 *msg = skb_transport_header(skb);
	u8 type = msg[0];
	// Taken before any header is pushed, so it covers the MLD message alone. The checksum needs
	// exactly this length, while the IPv6 payload length adds the 8 hop-by-hop bytes: 24 becomes
	// 32.
	u32 len = skb->len;
	// The checksum field lies inside the summed bytes and must be zero while the sum is made.
	msg[2] = msg[3] = 0;
	u16 c = csum_ipv6_magic(&saddr, daddr, len, NEXTHDR_ICMP, skb_checksum(skb, 0, len, 0));
	msg[2] = u8(c >> 8);
	msg[3] = u8(c);
	// Next header ICMPv6, extra length 0 (8 bytes in all), router alert option 5 with 2 bytes of
	// value 0 for MLD, then an empty PadN to fill the 8 bytes. process_query demands the same
	// alert value from queries.
	static constexpr u8 hbh[8] = {NEXTHDR_ICMP, 0, 5, 2, 0, 0, 1, 0};
	memcpy(skb_push(skb, 8), hbh, 8);
	auto *h = static_cast<ipv6_header *>(skb_push(skb, sizeof(ipv6_header)));
	skb_reset_network_header(skb);
	h->vtc_flow = cpu_to_be32(0x60000000u);
	h->payload_len = cpu_to_be16(u16(len + 8));
	h->nexthdr = 0;
	h->hop_limit = 1;
	h->saddr = saddr;
	h->daddr = *daddr;
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	ipv6_count(net, idev, IP6STAT_OUTREQUESTS);
	ipv6_flow_key fl;
	sock *mld_sock = ipv6_mc_control_sock(net);
	icmp6_flow_setup(mld_sock, &fl, type, &saddr, daddr, dev->ifindex);
	ipv6_route *rt = rt6_icmp_route(dev, &fl);
	if (is_error_ptr(rt)) {
		ipv6_count(net, idev, IP6STAT_OUTDISCARDS);
		sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		return;
	}
	// From here the packet carries its route, and after output returns the skb is not looked at
	// again; just the counters are updated.
	skb_dst_set(skb, &rt->d);
	if (rt->d.output(net, mld_sock, skb))
		ipv6_count(net, idev, IP6STAT_OUTDISCARDS);
	else
		icmp6_count_out(net, idev, type);
}

/* A report under construction: the packet and its record count. */
struct report {
	// One report is shared by all groups of a run, so their records fill packets together. Both
	// byte pointers point into skb and go stale once it is sent.
	net_device *dev;
	skbuff *skb;
	u8 *count_at; /* the report header's record count */
	u8 *record;   /* the open record's header, or none */
	// Largest message length in bytes, including the 8-byte report header but not the IPv6 and
	// hop-by-hop headers.
	u32 room;
};

void report_send(report *r)
{
	// A run that opened no record has no packet, and nothing is sent.
	if (!r->skb)
		return;
	send_message(r->skb, &all_mld_routers);
	r->skb = nullptr;
	r->record = nullptr;
}

bool report_start(report *r)
{
	// Device MTU, capped at 2048, less 40 bytes of IPv6 header and 8 of hop-by-hop header. An MTU
	// of 1500 leaves 1452 bytes, and the cap leaves 2000.
	u32 mtu = r->dev->mtu < 2048 ? r->dev->mtu : 2048;
	r->room = mtu - 40 - 8;
	r->skb = packet_alloc(r->dev, r->room);
	if (!r->skb)
		return false;
	u8 *m = static_cast<u8 *>(skb_put(r->skb, 8));
	memset(m, 0, 8);
	m[0] = MLD_REPORT_V2;
	r->count_at = m + 6;
	r->record = nullptr;
	return true;
}

u32 report_free(const report *r)
{
	// Without a packet the answer is 0, which makes record_add_source open a new one. With room
	// 1452, a report header and one record of two sources, 1452 - (8 + 52) = 1392 remain.
	return r->skb ? r->room - r->skb->len : 0;
}

/* Opens a record of type for group: a new packet when this one lacks room. */
bool record_open(report *r, const in6_addr *group, u8 type, u32 need)
{
	// need may exceed even a fresh packet. The record is opened all the same, and its sources are
	// then continued in another packet or cut as they are added.
	if (r->skb && report_free(r) < need)
		report_send(r);
	if (!r->skb && !report_start(r))
		return false;
	u8 *rec = static_cast<u8 *>(skb_put(r->skb, 20));
	memset(rec, 0, 20);
	rec[0] = type;
	memcpy(rec + 4, group, 16);
	r->record = rec;
	// The count is kept in network byte order inside the packet, so it is read, raised and written
	// back byte by byte.
	u16 n = u16(r->count_at[0] << 8 | r->count_at[1]) + 1;
	r->count_at[0] = u8(n >> 8);
	r->count_at[1] = u8(n);
	return true;
}

void record_add_source(report *r, const in6_addr *group, u8 type, const in6_addr *source)
{
	// A full packet is sent and the record goes on in a new one with the same group and type; 36
	// is the 20-byte record header plus one source. If that allocation fails this source is lost,
	// but the next call tries again.
	if (report_free(r) < 16) {
		report_send(r);
		if (!record_open(r, group, type, 36))
			return;
	}
	memcpy(skb_put(r->skb, 16), source, 16);
	u16 n = u16(r->record[2] << 8 | r->record[3]) + 1;
	r->record[2] = u8(n >> 8);
	r->record[3] = u8(n);
}

constexpr u8 MODE_IS_INCLUDE = 1, MODE_IS_EXCLUDE = 2, CHANGE_TO_INCLUDE = 3, CHANGE_TO_EXCLUDE = 4,
	     ALLOW_NEW_SOURCES = 5, BLOCK_OLD_SOURCES = 6;

/* Whether source s belongs in a record of type for group g. */
bool source_wanted(const ipv6_mc_group *g, const ipv6_mc_source *s, u8 type, bool gdel, bool sdel)
{
	// gdel says the group comes from the deleted list, sdel that the source comes from the group's
	// deleted sources. The count fields are per filter mode. A source counts as excluded when its
	// exclude count equals the group's: with two excluding listeners, a source excluded by one of
	// them is still wanted and is not listed.
	bool excl = g->filter_mode == MCAST_EXCLUDE;
	switch (type) {
	case MODE_IS_INCLUDE:
	case MODE_IS_EXCLUDE:
		if (gdel || sdel)
			return false;
		// An answer to a source-specific query covers just the sources that mark_sources has
		// marked.
		if ((g->flags & MC_SOURCE_QUERY) && !s->queried)
			return false;
		if (!excl)
			return true;
		if (type == MODE_IS_INCLUDE)
			return s->count[MCAST_INCLUDE] != 0;
		return s->count[MCAST_EXCLUDE] == g->filter_count[MCAST_EXCLUDE];
	case CHANGE_TO_INCLUDE:
		return !gdel && s->count[MCAST_INCLUDE] != 0;
	case CHANGE_TO_EXCLUDE:
		return !gdel && g->filter_count[MCAST_EXCLUDE] && !s->count[MCAST_INCLUDE] &&
		       s->count[MCAST_EXCLUDE] == g->filter_count[MCAST_EXCLUDE];
	case ALLOW_NEW_SOURCES:
		// In include mode the newly allowed sources are on the live list. In exclude mode they are
		// those that left the exclude list, so they are on the deleted one.
		return s->retrans && !gdel && (excl == sdel);
	case BLOCK_OLD_SOURCES:
		// The mirror image of the allow case, except that a deleted include-mode group blocks all
		// its sources whatever their retransmit counts.
		if (!excl)
			return gdel || (s->retrans && sdel);
		return s->retrans && !gdel && !sdel;
	default:
		return false;
	}
}

/* One record of type for g (sources from its deleted list when sdel). */
void add_record(report *r, ipv6_dev_state *idev, ipv6_mc_group *g, u8 type, bool gdel, bool sdel,
		bool answer)
{
	if ((g->flags & MC_NEVER_REPORTED) || idev->dev->mtu < IPV6_MIN_DEVICE_MTU)
		return;
	ipv6_mc_source **list = sdel ? &g->deleted : &g->sources;
	u32 n = 0;
	// Counted beforehand so that record_open can ask for the whole record at once: 3 sources need
	// 20 + 48 = 68 bytes.
	for (ipv6_mc_source *s = *list; s; s = s->next)
		if (source_wanted(g, s, type, gdel, sdel))
			n++;
	bool mode_record = type == MODE_IS_EXCLUDE || type == CHANGE_TO_EXCLUDE ||
			   type == MODE_IS_INCLUDE || type == CHANGE_TO_INCLUDE;
	// A mode record may be empty, since excluding no source means wanting all of them. It goes out
	// empty while the group has retransmissions left or a query is being answered; a source-list
	// record without sources says nothing and is skipped.
	if (!n && (!mode_record || !(g->retrans || answer)))
		return;
	/* A filter-mode change pending: source-list changes wait for it. */
	bool pending_change = gdel ? g->filter_mode == MCAST_EXCLUDE : g->retrans != 0;
	bool opened = false;
	if (mode_record || n) {
		if (!record_open(r, &g->addr, type, 20 + 16 * n))
			return;
		opened = true;
	}
	for (ipv6_mc_source **pp = list; *pp;) {
		ipv6_mc_source *s = *pp;
		if (!source_wanted(g, s, type, gdel, sdel)) {
			pp = &s->next;
			continue;
		}
		bool allow_block = type == ALLOW_NEW_SOURCES || type == BLOCK_OLD_SOURCES;
		if (allow_block && pending_change && s->retrans) {
			s->retrans--;
			pp = &s->next;
			continue;
		}
		/* Exclude records are never split over packets: what does not fit is cut. */
		bool whole = type == MODE_IS_EXCLUDE || type == CHANGE_TO_EXCLUDE;
		if (opened && !(whole && report_free(r) < 16))
			record_add_source(r, &g->addr, type, &s->addr);
		if (answer)
			s->queried = false;
		// Each allow or block report spends one of the source's retransmissions. A source on the
		// deleted list exists just to be announced, so the last one unlinks and frees it; pp stays
		// put because it now leads to the next source.
		if (allow_block && s->retrans && --s->retrans == 0 && sdel) {
			store_once(*pp, s->next);
			ipv6_mc_source_free(s);
			continue;
		}
		pp = &s->next;
	}
	if (answer)
		g->flags &= ~MC_SOURCE_QUERY;
}

/* The current state of one group, or of all reported groups (g none). */
void send_current(ipv6_dev_state *idev, ipv6_mc_group *only)
{
	report r = {idev->dev, nullptr, nullptr, nullptr, 0};
	list_head *p;
	list_for_each(p, &idev->mc_list)
	{
		ipv6_mc_group *g = list_entry(p, ipv6_mc_group, link);
		if (only && g != only)
			continue;
		// A single excluding listener is enough to put the whole group in exclude mode.
		u8 type = g->filter_count[MCAST_EXCLUDE] ? MODE_IS_EXCLUDE : MODE_IS_INCLUDE;
		add_record(&r, idev, g, type, false, false, true);
	}
	report_send(&r);
}

/* The state-change report: deleted groups, then current groups with changes. */
void send_changes(ipv6_dev_state *idev)
{
	report r = {idev->dev, nullptr, nullptr, nullptr, 0};
	list_head *p, *next;
	// The safe walk is needed because a finished group is unlinked and freed inside the loop. The
	// caller holds ipv6_mc_lock throughout.
	list_for_each_safe(p, next, &idev->mc_deleted)
	{
		ipv6_mc_group *d = list_entry(p, ipv6_mc_group, link);
		// Leaving an include-mode group means blocking every source it had, so both its deleted
		// and its live sources are walked.
		if (d->filter_mode == MCAST_INCLUDE) {
			add_record(&r, idev, d, BLOCK_OLD_SOURCES, true, true, false);
			add_record(&r, idev, d, BLOCK_OLD_SOURCES, true, false, false);
		}
		if (d->retrans) {
			// Leaving an exclude-mode group is told as a change to include with no sources.
			// add_record lets that empty record out because retrans is still nonzero, so the count
			// must be lowered after the call, not before.
			if (d->filter_mode == MCAST_EXCLUDE)
				add_record(&r, idev, d, CHANGE_TO_INCLUDE, true, false, false);
			if (--d->retrans == 0) {
				for (ipv6_mc_source **pp = &d->deleted; *pp;) {
					ipv6_mc_source *s = *pp;
					if (!s->retrans) {
						store_once(*pp, s->next);
						ipv6_mc_source_free(s);
					} else {
						pp = &s->next;
					}
				}
			}
		}
		// The record outlives its last mode report for as long as either source list still holds
		// entries.
		if (!d->retrans && !d->sources && !d->deleted) {
			list_del(&d->link);
			ipv6_mc_record_free(d);
		}
	}
	list_for_each(p, &idev->mc_list)
	{
		ipv6_mc_group *g = list_entry(p, ipv6_mc_group, link);
		if (g->filter_count[MCAST_EXCLUDE]) {
			add_record(&r, idev, g, BLOCK_OLD_SOURCES, false, false, false);
			add_record(&r, idev, g, ALLOW_NEW_SOURCES, false, true, false);
		} else {
			add_record(&r, idev, g, ALLOW_NEW_SOURCES, false, false, false);
			add_record(&r, idev, g, BLOCK_OLD_SOURCES, false, true, false);
		}
		// Sent after the source-list records, which must see retrans still nonzero to know that a
		// mode change is pending. For the same reason the count drops last.
		if (g->retrans) {
			add_record(&r, idev, g,
				   g->filter_mode == MCAST_EXCLUDE ? CHANGE_TO_EXCLUDE
								   : CHANGE_TO_INCLUDE,
				   false, false, false);
			g->retrans--;
		}
	}
	report_send(&r);
}

/* Arms a group's report at most delay from now (keeping an earlier due time). */
void group_query(ipv6_dev_state *idev, ipv6_mc_group *g, unsigned long delay)
{
	static constexpr in6_addr all_nodes = {
	    {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
	// Neither the all-nodes group nor groups of scope below link-local are reported.
	if (ipv6_addr_equal(&g->addr, &all_nodes) || ipv6_addr_mc_scope(&g->addr) < 2)
		return;
	// A random point within delay spreads the answers of many hosts. The signed difference copes
	// with jiffies wrapping: a report due at 500 stays when the draw gives 800, and moves when it
	// gives 300.
	unsigned long due = jiffies + (delay ? get_random_u32_below(u32(delay)) : 0);
	if ((g->flags & MC_TIMER_RUNNING) && long(g->report_due - due) < 0)
		due = g->report_due;
	g->report_due = due;
	g->flags |= MC_TIMER_RUNNING;
	long left = long(due - jiffies);
	if (!mld_wq || idev->dead)
		return;
	/* A timer newly pending holds the group and its device until it has run. */
	if (!mod_delayed_work_on(WORK_CPU_UNBOUND, mld_wq, &g->report_timer,
				 left > 0 ? unsigned(left) : 0)) {
		// A timer that was already pending holds its references, so taking them again would leak.
		// The expiry handler takes ipv6_mc_lock before it releases them, so a caller holding that
		// lock has them counted in time.
		refcount_inc(&g->refcnt);
		ipv6_dev_state_hold(idev);
	}
}

/* The references a pending report timer held. */
void group_timer_release(ipv6_mc_group *g)
{
	// Read first, because the put may free g.
	ipv6_dev_state *idev = g->idev;
	ipv6_mc_group_put(g);
	ipv6_dev_state_put(idev);
}

/* Marks the queried sources of g: whether there is anything to report. */
bool mark_sources(ipv6_mc_group *g, const in6_addr *src, u32 n)
{
	// In include mode there is something to report if at least one queried source is on our list.
	// The flag then limits the answer to the marked sources.
	if (g->filter_mode == MCAST_INCLUDE) {
		u32 found = 0;
		for (u32 i = 0; i < n; i++)
			for (ipv6_mc_source *s = g->sources; s; s = s->next)
				if (ipv6_addr_equal(&s->addr, &src[i])) {
					s->queried = true;
					found++;
				}
		if (!found) {
			g->flags &= ~MC_SOURCE_QUERY;
			return false;
		}
		g->flags |= MC_SOURCE_QUERY;
		return true;
	}
	// In exclude mode there is something to report unless every queried source is excluded here:
	// asked for 3 with 2 excluded, the host still wants one. The flag is cleared, so the answer
	// carries the full exclude list.
	u32 excluded = 0;
	for (u32 i = 0; i < n; i++)
		for (ipv6_mc_source *s = g->sources; s; s = s->next)
			if (ipv6_addr_equal(&s->addr, &src[i]) && !s->count[MCAST_INCLUDE] &&
			    s->count[MCAST_EXCLUDE] == g->filter_count[MCAST_EXCLUDE])
				excluded++;
	g->flags &= ~MC_SOURCE_QUERY;
	return excluded != n;
}

void process_query(ipv6_dev_state *idev, skbuff *skb)
{
	// Runs under ipv6_mc_lock. A length of 24 means version 1 and 28 or more version 2; anything
	// between is dropped.
	ipv6_header *h = ipv6_hdr(skb);
	u8 *m = skb_transport_header(skb);
	u32 len = u32(skb_tail_pointer(skb) - m);
	if (len < 24)
		return;
	// Queries count just when they come from a router on this link: link-local source, hop limit 1
	// and a router alert of value 0.
	if (!(__ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL) || h->hop_limit != 1 ||
	    !(ipv6_cb(skb)->flags & IP6_CB_ROUTERALERT) || ipv6_cb(skb)->ra != 0)
		return;
	in6_addr group;
	memcpy(&group, m + 8, 16);
	if (!ipv6_addr_any(&group) && !ipv6_addr_is_multicast(&group))
		return;
	u16 mrc = u16(m[4] << 8 | m[5]);
	unsigned long delay;
	if (len == 24 || mld_v1_active(idev)) {
		if (len != 24 && len < 28)
			return;
		if (idev->config.force_mld_version == 2)
			return;
		u32 ms = mrc;
		// Values from 32768 up are a floating-point code in version 2, but this branch reads plain
		// milliseconds, hence the cap.
		if (len > 24 && ms > 32767)
			ms = 32767;
		delay = ms ? ms : 1;
		// A true version-1 query renews the compatibility period; a longer query handled in this
		// mode does not. With the default intervals and a robustness of 2 it lasts 2 * 125 + 10 =
		// 260 seconds.
		if (len == 24)
			idev->mc_v1_deadline = jiffies + idev->mc_qrv * idev->mc_qi + idev->mc_qri;
		(void)cancel_delayed_work(&idev->mc_gq_work);
		(void)cancel_delayed_work(&idev->mc_ifc_work);
		// Version 1 has no state-change records, so pending changes, a pending general answer and
		// the deleted groups kept for announcing are all discarded.
		idev->mc_ifc_count = 0;
		idev->mc_gq_running = false;
		while (!list_empty(&idev->mc_deleted)) {
			ipv6_mc_group *d = list_first_entry(&idev->mc_deleted, ipv6_mc_group, link);
			list_del(&d->link);
			ipv6_mc_record_free(d);
		}
		list_head *p;
		list_for_each(p, &idev->mc_list)
		{
			ipv6_mc_group *g = list_entry(p, ipv6_mc_group, link);
			if (ipv6_addr_any(&group) || ipv6_addr_equal(&group, &g->addr))
				group_query(idev, g, delay);
		}
		return;
	}
	if (len < 28)
		return;
	u32 ms = mld_mrc_to_ms(mrc);
	delay = ms ? ms : 1;
	// The low three bits are the querier's robustness value. Zero means none was given and keeps
	// the previous one.
	u8 qrv = m[24] & 7;
	if (qrv)
		idev->mc_qrv = qrv;
	// The floor is 2 unless the setting is lower: a setting of 1 gives 1, a setting of 5 still
	// gives 2.
	u8 floor = mld_qrv_value < 2 ? u8(mld_qrv_value) : 2;
	if (idev->mc_qrv < floor) {
		pr_warn_ratelimited("IPv6: MLD: clamping QRV from %u to %u!\n", idev->mc_qrv,
				    floor);
		idev->mc_qrv = floor;
	}
	idev->mc_qi = mld_qqic_to_s(m[25]) * HZ;
	idev->mc_qri = ms;
	idev->mc_maxdelay = delay;
	u16 nsrc = u16(m[26] << 8 | m[27]);
	if (ipv6_addr_any(&group)) {
		if (nsrc)
			return;
		idev->mc_gq_running = true;
		// One work answers for all groups at once, so a general query needs no group timers. A
		// further query before it runs just redraws the delay.
		schedule(idev, &idev->mc_gq_work, get_random_u32_below(u32(delay)) + 2);
		return;
	}
	// Must come before the source array is read: 3 sources need 28 + 48 = 76 bytes.
	if (len < 28 + 16u * nsrc)
		return;
	ipv6_mc_group *g = nullptr;
	list_head *p;
	list_for_each(p, &idev->mc_list)
	{
		ipv6_mc_group *x = list_entry(p, ipv6_mc_group, link);
		if (ipv6_addr_equal(&x->addr, &group))
			g = x;
	}
	if (!g)
		return;
	// A pending answer for the whole group must not be narrowed by a later source query, so the
	// flag is not set here. A query without sources widens a pending source answer to the whole
	// group.
	if (g->flags & MC_TIMER_RUNNING) {
		if (!nsrc)
			g->flags &= ~MC_SOURCE_QUERY;
	} else if (nsrc) {
		g->flags |= MC_SOURCE_QUERY;
	} else {
		g->flags &= ~MC_SOURCE_QUERY;
	}
	auto *src = reinterpret_cast<in6_addr *>(m + 28);
	if (!(g->flags & MC_SOURCE_QUERY) || mark_sources(g, src, nsrc))
		group_query(idev, g, delay);
}

void process_report(ipv6_dev_state *idev, skbuff *skb)
{
	ipv6_header *h = ipv6_hdr(skb);
	u8 *m = skb_transport_header(skb);
	// This host's own looped-back reports must not cancel its timers, and reports sent to it by
	// unicast are ignored.
	if (skb->pkt_type == SKB_PKT_LOOPBACK ||
	    (skb->pkt_type != SKB_PKT_MULTICAST && skb->pkt_type != SKB_PKT_BROADCAST))
		return;
	if (u32(skb_tail_pointer(skb) - m) < 24)
		return;
	// :: is accepted because a host without a usable address yet reports from it.
	if (!ipv6_addr_any(&h->saddr) && !(__ipv6_addr_type(&h->saddr) & IPV6_ADDR_LINKLOCAL))
		return;
	in6_addr group;
	memcpy(&group, m + 8, 16);
	list_head *p;
	list_for_each(p, &idev->mc_list)
	{
		ipv6_mc_group *g = list_entry(p, ipv6_mc_group, link);
		if (ipv6_addr_equal(&g->addr, &group)) {
			// One report per group satisfies a version-1 router, so ours is no longer needed.
			// Clearing the flag notes that another host reported last.
			mld_group_timer_stop(g);
			g->flags &= ~MC_LAST_REPORTER;
		}
	}
}

int intake(skbuff *skb, bool query)
{
	// Owns the skb from here on, queueing or dropping it, and returns 0 either way.
	ipv6_dev_state *idev = ipv6_dev_state_of(skb->dev);
	if (!idev || idev->dead) {
		sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		return 0;
	}
	skbuff_queue *q = query ? &idev->mc_query_queue : &idev->mc_report_queue;
	// Length test and append share one lock hold, so receivers running in parallel cannot push the
	// queue past its limit.
	spin_lock_bh(&idev->mc_queue_lock);
	bool full = skb_queue_len(q) >= MLD_QUEUE_MAX;
	if (!full)
		__skb_queue_tail(q, skb);
	spin_unlock_bh(&idev->mc_queue_lock);
	if (full) {
		sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		return 0;
	}
	schedule(idev, query ? &idev->mc_query_work : &idev->mc_report_work, 0);
	return 0;
}

void run_intake_queue(ipv6_dev_state *idev, bool query)
{
	skbuff_queue *q = query ? &idev->mc_query_queue : &idev->mc_report_queue;
	for (u32 i = 0; i < MLD_RUN_MAX; i++) {
		spin_lock_bh(&idev->mc_queue_lock);
		skbuff *skb = __skb_dequeue(q);
		spin_unlock_bh(&idev->mc_queue_lock);
		if (!skb)
			return;
		// Taken per packet and not for the whole run, so other users of the group lists get a turn
		// in between.
		ipv6_mc_lock(idev);
		if (query)
			process_query(idev, skb);
		else
			process_report(idev, skb);
		ipv6_mc_unlock(idev);
		skb_free_now(skb);
	}
	// With 20 packets waiting, three runs take 8, 8 and 4. The length may be read without the
	// lock, as a packet arriving just now has its work scheduled by intake.
	if (skb_queue_len(q))
		schedule(idev, query ? &idev->mc_query_work : &idev->mc_report_work, 0);
}

} // namespace

extern "C" {

/* Re-announces every group of a device (event 23: the reports are asked for again). */
int mld_device_event(notifier_entry *, unsigned long event, void *arg)
{
	if (event != NETDEV_RESEND_REPORTS)
		return NOTIFIER_DONE;
	ipv6_dev_state *idev = ipv6_dev_state_of(netdev_notifier_info_to_dev(arg));
	if (!idev)
		return NOTIFIER_DONE;
	ipv6_mc_lock(idev);
	// Version 1 has no report covering several groups, so each one is joined afresh, skipping
	// those that are not reported.
	if (mld_v1_active(idev)) {
		list_head *p;
		list_for_each(p, &idev->mc_list)
		{
			ipv6_mc_group *g = list_entry(p, ipv6_mc_group, link);
			if (!(g->flags & MC_NEVER_REPORTED) && ipv6_addr_mc_scope(&g->addr) > 1)
				mld_join_v1(idev, g);
		}
	} else {
		send_current(idev, nullptr);
	}
	ipv6_mc_unlock(idev);
	return NOTIFIER_OK;
}

bool mld_v1_active(const ipv6_dev_state *idev)
{
	int force = 0;
	// The namespace-wide setting wins over the device's own, and either one over what was heard on
	// the link.
	addrconf_net_state *ns = addrconf_net(dev_net(idev->dev));
	if (ns && ns->all)
		force = ns->all->force_mld_version;
	if (!force)
		force = idev->config.force_mld_version;
	if (force == 2)
		return false;
	if (force == 1)
		return true;
	// Zero means no version-1 querier was heard. The signed difference keeps the comparison right
	// when jiffies wraps.
	return idev->mc_v1_deadline && long(idev->mc_v1_deadline - jiffies) > 0;
}

u32 mld_mrc_to_ms(u16 mrc)
{
	if (mrc < 0x8000)
		return mrc;
	// Four mantissa digits with an implied leading one, shifted by exponent plus 3: 0x9234 gives
	// 0x1234 << 4 = 74560. The smallest code, 0x8000, gives 32768 and so follows straight on from
	// the plain values.
	return (u32(mrc & 0xfff) | 0x1000) << (((mrc >> 12) & 7) + 3);
}

u32 mld_qqic_to_s(u8 qqic)
{
	if (qqic < 0x80)
		return qqic;
	// The same scheme in 8 bits: 0x9a gives 0x1a << 4 = 416, and 0x80 gives 128.
	return (u32(qqic & 0xf) | 0x10) << (((qqic >> 4) & 7) + 3);
}

void mld_send_v1(const in6_addr *group, net_device *dev, u8 type)
{
	skbuff *skb = packet_alloc(dev, 24);
	if (!skb)
		return;
	u8 *m = static_cast<u8 *>(skb_put(skb, 24));
	memset(m, 0, 24);
	m[0] = type;
	memcpy(m + 8, group, 16);
	// A done message concerns routers alone. A report goes to the group itself, so that other
	// members hear it and can cancel theirs.
	send_message(skb, type == MLD_DONE ? &all_routers : group);
}

int mld_query_intake(skbuff *skb)
{
	return intake(skb, true);
}

int mld_report_intake(skbuff *skb)
{
	return intake(skb, false);
}

void mld_query_worker(work_item *w)
{
	// Two steps lead from the work item to its delayed work and from there to the device state
	// that embeds it.
	run_intake_queue(
	    record_of(record_of(w, delayed_work_item, work), ipv6_dev_state, mc_query_work), true);
}

void mld_report_worker(work_item *w)
{
	run_intake_queue(
	    record_of(record_of(w, delayed_work_item, work), ipv6_dev_state, mc_report_work),
	    false);
}

void mld_gq_worker(work_item *w)
{
	ipv6_dev_state *idev =
	    record_of(record_of(w, delayed_work_item, work), ipv6_dev_state, mc_gq_work);
	ipv6_mc_lock(idev);
	send_current(idev, nullptr);
	idev->mc_gq_running = false;
	ipv6_mc_unlock(idev);
}

void mld_ifc_worker(work_item *w)
{
	ipv6_dev_state *idev =
	    record_of(record_of(w, delayed_work_item, work), ipv6_dev_state, mc_ifc_work);
	ipv6_mc_lock(idev);
	send_changes(idev);
	// The count covers the run just made: from 2 it sends, drops to 1 and reschedules, then sends
	// again and stops at 0.
	if (idev->mc_ifc_count && --idev->mc_ifc_count)
		schedule(idev, &idev->mc_ifc_work,
			 get_random_u32_below(unsolicited_interval(idev)) + 2);
	ipv6_mc_unlock(idev);
}

/* The initial report: per group, where it now stands, with all its sources. */
void mld_dad_report(ipv6_dev_state *idev)
{
	report r = {idev->dev, nullptr, nullptr, nullptr, 0};
	list_head *p;
	list_for_each(p, &idev->mc_list)
	{
		ipv6_mc_group *g = list_entry(p, ipv6_mc_group, link);
		if (g->flags & MC_NEVER_REPORTED)
			continue;
		u8 type = g->filter_count[MCAST_EXCLUDE] ? CHANGE_TO_EXCLUDE : ALLOW_NEW_SOURCES;
		// Just the header's 20 bytes are asked for; record_add_source opens further packets as
		// sources need them. On a failed allocation the loop ends, and any remaining runs send the
		// report again.
		if (!record_open(&r, &g->addr, type, 20))
			break;
		for (ipv6_mc_source *s = g->sources; s; s = s->next)
			record_add_source(&r, &g->addr, type, &s->addr);
	}
	report_send(&r);
}

void mld_dad_worker(work_item *w)
{
	ipv6_dev_state *idev =
	    record_of(record_of(w, delayed_work_item, work), ipv6_dev_state, mc_dad_work);
	ipv6_mc_lock(idev);
	mld_dad_report(idev);
	if (idev->mc_dad_count && --idev->mc_dad_count)
		schedule(idev, &idev->mc_dad_work,
			 get_random_u32_below(unsolicited_interval(idev)) + 2);
	ipv6_mc_unlock(idev);
}

/* A group's report timer ran out: its report, unless the timer was stopped meanwhile. */
void mld_group_timer_expired(work_item *w)
{
	ipv6_mc_group *g =
	    record_of(record_of(w, delayed_work_item, work), ipv6_mc_group, report_timer);
	ipv6_dev_state *idev = g->idev;
	ipv6_mc_lock(idev);
	// mld_group_timer_stop cannot recall a handler that has already started and waits for the
	// lock. The cleared flag tells it to send nothing.
	if ((g->flags & MC_TIMER_RUNNING) && !idev->dead) {
		if (mld_v1_active(idev))
			mld_send_v1(&g->addr, idev->dev, MLD_REPORT_V1);
		else
			send_current(idev, g);
		g->flags &= ~MC_TIMER_RUNNING;
		g->flags |= MC_LAST_REPORTER;
	}
	ipv6_mc_unlock(idev);
	// Reached whether or not a report was sent, as the references belong to the pending timer. It
	// comes after the unlock because the last put may free the state that holds the lock.
	group_timer_release(g);
}

void mld_change_event(ipv6_dev_state *idev)
{
	if (mld_v1_active(idev))
		return;
	// Set back to the full count on each change, so the newest change gets all its repeats even
	// when an earlier series was under way.
	idev->mc_ifc_count = idev->mc_qrv;
	schedule(idev, &idev->mc_ifc_work, 2);
}

void mld_dad_complete(ipv6_dev_state *idev)
{
	ipv6_mc_lock(idev);
	idev->mc_dad_count = idev->mc_qrv;
	if (idev->mc_dad_count && !mld_v1_active(idev)) {
		// The first report goes out at once and mld_dad_worker sends the rest: a robustness of 2
		// gives one now and one after a random delay.
		mld_dad_report(idev);
		if (--idev->mc_dad_count)
			schedule(idev, &idev->mc_dad_work,
				 get_random_u32_below(unsolicited_interval(idev)) + 2);
	}
	ipv6_mc_unlock(idev);
}

/* A version-1 join: a report now, the next one within the unsolicited interval. */
void mld_join_v1(ipv6_dev_state *idev, ipv6_mc_group *g)
{
	mld_send_v1(&g->addr, idev->dev, MLD_REPORT_V1);
	group_query(idev, g, unsolicited_interval(idev));
	g->flags |= MC_TIMER_RUNNING | MC_LAST_REPORTER;
}

void mld_group_timer_init(ipv6_mc_group *g)
{
	delayed_work_init(&g->report_timer, mld_group_timer_expired);
}

void mld_group_timer_stop(ipv6_mc_group *g)
{
	// The flag goes first, for a handler already running. If the cancel caught the timer while
	// pending, the handler will not run and its references are dropped here; otherwise the handler
	// drops them, so they are released once.
	g->flags &= ~MC_TIMER_RUNNING;
	if (cancel_delayed_work(&g->report_timer))
		group_timer_release(g);
}

void mld_state_init(ipv6_dev_state *idev)
{
	idev->mc_qi = MLD_QI_DEFAULT;
	idev->mc_qri = MLD_QRI_DEFAULT;
	// Reads the device's configuration and version state, which must be filled in before this
	// call.
	idev->mc_maxdelay = unsolicited_interval(idev);
	idev->mc_gq_running = false;
	idev->mc_dad_count = 0;
}

void mld_works_init(ipv6_dev_state *idev)
{
	skb_queue_init(&idev->mc_query_queue);
	skb_queue_init(&idev->mc_report_queue);
	spin_lock_init(&idev->mc_queue_lock);
	delayed_work_init(&idev->mc_query_work, mld_query_worker);
	delayed_work_init(&idev->mc_report_work, mld_report_worker);
	delayed_work_init(&idev->mc_gq_work, mld_gq_worker);
	delayed_work_init(&idev->mc_ifc_work, mld_ifc_worker);
	delayed_work_init(&idev->mc_dad_work, mld_dad_worker);
	// Set last. mld_works_stop tests it and so does nothing for a state whose works and queues
	// were not set up.
	idev->mc_works_ready = true;
}

void mld_works_stop(ipv6_dev_state *idev)
{
	// Must be called without ipv6_mc_lock: the cancels below wait for running workers, and those
	// take that lock.
	if (!idev->mc_works_ready)
		return;
	(void)cancel_delayed_work_sync(&idev->mc_query_work);
	(void)cancel_delayed_work_sync(&idev->mc_report_work);
	(void)cancel_delayed_work_sync(&idev->mc_gq_work);
	(void)cancel_delayed_work_sync(&idev->mc_ifc_work);
	(void)cancel_delayed_work_sync(&idev->mc_dad_work);
	/* The groups stay; their timers stop (one still running finds its flag cleared). */
	ipv6_mc_lock(idev);
	list_head *p;
	list_for_each(p, &idev->mc_list)
	{
		mld_group_timer_stop(list_entry(p, ipv6_mc_group, link));
	}
	ipv6_mc_unlock(idev);
	// The workers have been cancelled by now, so packets still waiting have no one to handle them
	// and are freed here.
	skb_queue_purge_reason(&idev->mc_query_queue, DROP_NOT_SPECIFIED);
	skb_queue_purge_reason(&idev->mc_report_queue, DROP_NOT_SPECIFIED);
}

/* Device events reach listener discovery once start-up registers this. */
static constinit notifier_entry mld_notifier = {
    .callback = mld_device_event, .next = nullptr, .priority = 0};
static constinit bool mld_notifier_registered;

int mld_start(void)
{
	// A second call, or IPv6 disabled at boot, succeeds without making a queue.
	if (mld_wq || ipv6_disabled_at_boot())
		return 0;
	// Ordered with one active item, so the MLD works of all devices run one after another.
	mld_wq =
	    alloc_workqueue_noprof("%s", WQ_UNBOUND | WQ_MEM_RECLAIM | WQ_ORDERED_QUEUE, 1, "mld");
	return mld_wq ? 0 : -ENOMEM;
}

void mld_stop(void)
{
	if (mld_wq)
		destroy_workqueue(mld_wq);
	// Makes later scheduling requests no-ops and lets mld_start build a new queue.
	mld_wq = nullptr;
}

int mld_late_start(void)
{
	// Needs mld_start to have made the queue; without one, device events stay unregistered and the
	// call still succeeds.
	if (mld_notifier_registered || !mld_wq)
		return 0;
	TRY(register_netdevice_notifier(&mld_notifier));
	// Set after registration has succeeded, so that mld_late_stop unregisters just what was
	// registered.
	mld_notifier_registered = true;
	return 0;
}

void mld_late_stop(void)
{
	if (mld_notifier_registered)
		(void)unregister_netdevice_notifier(&mld_notifier);
	mld_notifier_registered = false;
}

} // extern "C"
