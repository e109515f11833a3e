/*
 * The TCP metrics cache: what a connection learnt of its path (RTT, its
 * variation, ssthresh, cwnd, reordering) and what a Fast Open client
 * learnt of its server (MSS, cookie, SYN losses), kept per namespace and
 * address pair in one global table, for the next connection to the same
 * peer. Readers walk the chains under RCU; creation, reuse and removal
 * take the one cache lock; the Fast Open record is read under a sequence
 * counter. A bucket never holds more than six entries: the oldest is
 * reused. Also the generic netlink family "tcp_metrics" that lists,
 * queries and deletes the entries.
 */
#include <norva/errno.h>
#include <norva/genetlink.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/net_namespace.h>
#include <norva/panic.h>
#include <norva/rcupdate.h>
#include <norva/seqcount.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/vmstat.h>

#include <asm/page.h>

#include "tcp_internal.h"

// Keeps a hash table of metrics_addr pairs, chained per bucket by the remote address and the
// namespace. A closing connection's figures flow in through metrics_save and a new one takes them
// up through metrics_load; the metrics_fastopen_ pair does the same for the Fast Open fields.
// These paths reach an entry through metrics_lookup_addrs, which refills values older than an hour
// from the route. The netlink handlers walk the same chains, and removal by request or at
// namespace exit shares metrics_remove. metrics_startup must run before any of this, since the
// bucket array is null until then.
struct metrics_addr {
	u8 bytes[16];
	u16 family;
};

// One cached pair. The key is net, local and remote together; net is a bare pointer, so the entry
// has to go before its namespace does. A value of 0 in vals means unknown, and bit i of lock marks
// vals[i] as fixed by the route, which metrics_save then leaves alone. The fo_ fields are written
// under the table's fo_seq, so read them in its retry loop.
struct tcp_metrics_entry {
	tcp_metrics_entry *next;
	net_namespace *net;
	metrics_addr local;
	metrics_addr remote;
	u32 stamp;
	u32 lock;
	u32 vals[5];
	u16 fo_mss;
	u16 fo_syn_loss : 10;
	u16 fo_try_exp : 2;
	u32 fo_syn_loss_time;
	tfo_cookie fo_cookie;
	rcu_callback rcu;
};

namespace
{

// Compared with the number of entries passed in a failed search: 6 passed is more than 5, so a
// seventh entry is not added and an old one is reused.
constexpr u32 METRICS_RECLAIM_DEPTH = 5;
constexpr u32 METRICS_AGE_LIMIT = 3600 * HZ;
constexpr u32 METRICS_CWND_CLAMP = 0x100000;
constexpr u32 METRICS_FALLBACK_RTO = 3 * HZ;
constexpr u32 METRICS_FALLBACK_RTTVAR = 3000000;

/* The values by index; an entry's lock bit i locks value i. */
enum metric_index : unsigned { MET_RTT, MET_RTTVAR, MET_SSTHRESH, MET_CWND, MET_REORDERING };
// Maps an index of vals to the route's own metric number; the order must match metric_index.
constexpr unsigned METRIC_ROUTE[5] = {RTAX_RTT, RTAX_RTTVAR, RTAX_SSTHRESH, RTAX_CWND,
				      RTAX_REORDERING};

/* The netlink family's commands and attributes. */
constexpr u8 MET_C_GET = 1, MET_C_DEL = 2;
constexpr int MET_A_REMOTE_V4 = 1, MET_A_REMOTE_V6 = 2, MET_A_AGE = 3, MET_A_VALUES = 6,
	      MET_A_FO_MSS = 7, MET_A_FO_SYN_LOSSES = 8, MET_A_FO_LOSS_AGE = 9,
	      MET_A_FO_COOKIE = 10, MET_A_LOCAL_V4 = 11, MET_A_LOCAL_V6 = 12, MET_A_PAD = 13;
/* Nested values: RTT and RTTVAR in ms and raw, then SSTHRESH, CWND, REORDERING as 3, 4, 5. */
constexpr int MET_V_RTT = 1, MET_V_RTTVAR = 2, MET_V_SSTHRESH = 3, MET_V_CWND = 4,
	      MET_V_REORDERING = 5, MET_V_RTT_RAW = 6, MET_V_RTTVAR_RAW = 7;
constexpr u32 METRICS_REPLY_SIZE = 4096;

// One lock and one sequence counter serve all buckets, so a Fast Open write to one entry also
// makes a reader of another entry retry. bucket_bits is the base-2 logarithm of the bucket count.
struct metrics_table {
	tcp_metrics_entry **buckets;
	u32 bucket_bits;
	spinlock lock;
	seqcount fo_seq;
};
metrics_table table = {nullptr, 0, __SPIN_LOCK_UNLOCKED(table.lock), {}};
constinit unsigned long tcpmhash_entries;

// IPv4 uses just the first word, where v4_addr puts the address; IPv6 folds its four words
// together.
u32 addr_hash(const metrics_addr &a)
{
	u32 w[4];
	memcpy(w, a.bytes, sizeof(w));
	return a.family == SOCK_FAMILY_INET ? w[0] : w[0] ^ w[1] ^ w[2] ^ w[3];
}

// Hashes the remote address and the namespace but not the local address, so a query or removal
// that names only the remote needs to walk a single bucket. Adding the local address here would
// break both.
u32 bucket_of(const net_namespace *net, const metrics_addr &remote)
{
	// With a single bucket the shift below would be by 32, which is undefined for a 32-bit value.
	if (!table.bucket_bits)
		return 0;
	// The multiplication mixes towards the high bits, so the top ones are kept: with 13 bucket
	// bits the shift is 19, giving 0 to 8191.
	return ((addr_hash(remote) ^ net_hash_mix(net)) * 0x61C88647u) >> (32 - table.bucket_bits);
}

bool addr_equal(const metrics_addr &a, const metrics_addr &b)
{
	if (a.family != b.family)
		return false;
	return !memcmp(a.bytes, b.bytes, a.family == SOCK_FAMILY_INET ? 4 : 16);
}

metrics_addr v4_addr(be32 a)
{
	metrics_addr m = {};
	memcpy(m.bytes, &a, 4);
	m.family = SOCK_FAMILY_INET;
	return m;
}

/* Seeds e from the route's metrics (none: all unknown); a reused entry loses its Fast Open. */
void fill_from_route(tcp_metrics_entry *e, const dst *d, bool clear_fastopen)
{
	// The fresh stamp makes the entry count as young again, even when there was no route to read
	// from.
	e->stamp = u32(jiffies);
	u32 locks = d ? dst_metric_raw(d, RTAX_LOCK) : 0;
	e->lock = 0;
	for (unsigned i = 0; i < 5; i++) {
		// Translates the route's lock bits, numbered by RTAX_ values, into the entry's own
		// numbering: a locked RTAX_CWND becomes bit 3, the index MET_CWND.
		if (locks & (1u << METRIC_ROUTE[i]))
			e->lock |= 1u << i;
		u32 v = d ? dst_metric_raw(d, METRIC_ROUTE[i]) : 0;
		// The two time values are stored a thousand times finer than the route gives them: 100
		// becomes 100000. The other three are copied unchanged.
		e->vals[i] = i <= MET_RTTVAR ? v * 1000 : v;
	}
	// Needed only when an entry passes to another pair, which must not inherit the former server's
	// cookie. The caller has to hold table.lock here, because a sequence counter does not keep two
	// writers apart. The loss time may stay, as it is reported only with a non-zero loss count.
	if (clear_fastopen) {
		seqcount_write_begin(&table.fo_seq);
		e->fo_mss = 0;
		e->fo_syn_loss = 0;
		e->fo_try_exp = 0;
		e->fo_cookie.len = 0;
		e->fo_cookie.exp = false;
		seqcount_write_end(&table.fo_seq);
	}
}

bool locked(const tcp_metrics_entry *e, metric_index i)
{
	return e->lock & (1u << i);
}

// Runs after a grace period, when no reader that could still have found the entry is left.
void free_entry_rcu(rcu_callback *head)
{
	kfree(record_of(head, tcp_metrics_entry, rcu));
}

/* Walks the bucket for the pair: the entry, or none; *depth counts the ones passed. */
tcp_metrics_entry *find(net_namespace *net, const metrics_addr &local, const metrics_addr &remote,
			u32 *depth)
{
	// The count covers entries of all namespaces and pairs that share the bucket; without a match
	// it is the whole chain length.
	u32 n = 0;
	tcp_metrics_entry *e = rcu_dereference(table.buckets[bucket_of(net, remote)]);
	for (; e; e = rcu_dereference(e->next), n++)
		if (e->net == net && addr_equal(e->local, local) && addr_equal(e->remote, remote))
			break;
	if (depth)
		*depth = n;
	return e;
}

void refresh_if_stale(tcp_metrics_entry *e, const dst *d)
{
	// The unsigned difference stays right when the tick counter wraps: a stamp of 0xFFFFFFF0 seen
	// at 0x10 is 0x20 ticks old. The Fast Open fields survive this refresh.
	if (u32(jiffies) - e->stamp > METRICS_AGE_LIMIT)
		fill_from_route(e, d, false);
}

/* The socket's address pair: IPv6 ones for a connection over IPv6, else IPv4 ones. */
void socket_addrs(const sock *sk, metrics_addr *local, metrics_addr *remote)
{
	if (tcp_over_ipv6(sk)) {
		*local = {};
		*remote = {};
		memcpy(local->bytes, sk->v6_rcv_saddr, 16);
		memcpy(remote->bytes, sk->v6_daddr, 16);
		local->family = remote->family = SOCK_FAMILY_INET6;
		return;
	}
	// A socket not bound to an address has zero in rcv_saddr; the source address kept in the inet
	// part is used then.
	be32 saddr = sk->rcv_saddr != be32{} ? sk->rcv_saddr : inet_sk(sk)->saddr;
	*local = v4_addr(saddr);
	*remote = v4_addr(sk->daddr);
}

/* A route the socket holds, or none. */
dst *socket_route(const sock *sk)
{
	// The result is good only inside the caller's RCU read section.
	return rcu_dereference(sk->dst_cache);
}

} // namespace

extern "C" {

// Tries without the lock first, so a hit costs no contention, and takes the lock only to create.
// Call it inside an RCU read section and use the result only there, as the entry may be unlinked
// and freed later. It returns null when nothing matches and create is false, or when the
// allocation fails. Do not hold table.lock on entry: the create path takes it.
tcp_metrics_entry *metrics_lookup_addrs(net_namespace *net, be32 saddr, be32 daddr, const dst *d,
					bool create)
{
	metrics_addr local = v4_addr(saddr), remote = v4_addr(daddr);
	u32 depth;
	tcp_metrics_entry *e = find(net, local, remote, &depth);
	if (e || !create) {
		if (e)
			refresh_if_stale(e, d);
		return e;
	}
	spin_lock_bh(&table.lock);
	/* Another processor may have added it meanwhile. */
	e = find(net, local, remote, &depth);
	if (e) {
		refresh_if_stale(e, d);
	} else if (depth > METRICS_RECLAIM_DEPTH) {
		/* A full bucket: the oldest entry is reused in place. */
		tcp_metrics_entry *oldest = table.buckets[bucket_of(net, remote)];
		// The signed difference orders stamps correctly across a wrap of the tick counter,
		// provided they lie less than half its range apart.
		for (tcp_metrics_entry *x = oldest->next; x; x = x->next)
			if (s32(x->stamp - oldest->stamp) < 0)
				oldest = x;
		e = oldest;
		e->net = net;
		e->local = local;
		e->remote = remote;
		fill_from_route(e, d, true);
	} else {
		// The spinlock is held with bottom halves off, so the allocation may not sleep. The zeroed
		// memory also gives an empty Fast Open record, which is why nothing is cleared below.
		e = static_cast<tcp_metrics_entry *>(kzalloc(sizeof(*e), GFP_ATOMIC));
		if (e) {
			e->net = net;
			e->local = local;
			e->remote = remote;
			fill_from_route(e, d, false);
			tcp_metrics_entry **head = &table.buckets[bucket_of(net, remote)];
			// The entry is filled in and linked to the old head before it is published; a reader
			// meeting it earlier could see half a key or lose the rest of the chain.
			e->next = *head;
			rcu_assign_pointer(*head, e);
		}
	}
	spin_unlock_bh(&table.lock);
	return e;
}

tcp_metrics_entry *metrics_lookup(sock *sk, const dst *d, bool create)
{
	metrics_addr local, remote;
	socket_addrs(sk, &local, &remote);
	be32 s, r;
	memcpy(&s, local.bytes, 4);
	memcpy(&r, remote.bytes, 4);
	return metrics_lookup_addrs(sock_net(sk), s, r, d, create);
}

// which is a metric_index value, 0 to 4. The two time values come back in the stored fine unit,
// not in the route's.
u32 metrics_value(const tcp_metrics_entry *e, unsigned which)
{
	return e->vals[which];
}

// Folds the connection's results into its entry, creating one if needed. Times move quickly
// upwards and slowly downwards, so one fast connection does not make the next one time out too
// early. What happens to ssthresh and cwnd depends on the phase the connection ended in.
void metrics_save(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(sock_net(sk));
	rcu_read_lock();
	dst *d = socket_route(sk);
	if (ts->tcp_no_metrics_save || !d) {
		rcu_read_unlock();
		return;
	}
	if (tp->backoff || !tp->srtt) {
		/* A backed-off or unmeasured connection only forgets the RTT. */
		tcp_metrics_entry *e = metrics_lookup(sk, d, false);
		if (e && !locked(e, MET_RTT))
			e->vals[MET_RTT] = 0;
		rcu_read_unlock();
		return;
	}
	tcp_metrics_entry *e = metrics_lookup(sk, d, true);
	if (!e) {
		rcu_read_unlock();
		return;
	}
	// Taken before the RTT is overwritten, because the variation below needs the old difference
	// too. A longer or equal new RTT replaces the stored one; a shorter one pulls it down by an
	// eighth of the gap: stored 8000 and measured 4000 give 8000 - 500 = 7500.
	s32 m = s32(e->vals[MET_RTT] - tp->srtt);
	if (!locked(e, MET_RTT))
		e->vals[MET_RTT] = m <= 0 ? tp->srtt : e->vals[MET_RTT] - u32(m >> 3);
	if (!locked(e, MET_RTTVAR)) {
		// Half the RTT difference counts as variation if it exceeds the measured deviation. A rise
		// is taken at once, a fall by a quarter of the gap: with a difference of 4000, a deviation
		// of 1000 and 4000 stored, v is 2000 and the result 3500. For a new entry with nothing
		// stored the difference is the whole RTT, so v is at least half of it.
		u32 am = u32(m < 0 ? -m : m);
		u32 v = am / 2 > tp->rtt_dev ? am / 2 : tp->rtt_dev;
		u32 s = e->vals[MET_RTTVAR];
		e->vals[MET_RTTVAR] = v >= s ? v : s - (s - v) / 4;
	}
	// Either the namespace setting or a route lock is enough to keep ssthresh from being saved.
	bool ssthresh_save = !ts->tcp_no_ssthresh_metrics_save && !locked(e, MET_SSTHRESH);
	u32 &sst = e->vals[MET_SSTHRESH], &cw = e->vals[MET_CWND];
	// In this phase the connection found no limit, so its window can only raise the stored
	// figures; an unknown ssthresh of 0 stays unknown.
	if (tp->ssthresh >= 0x7fffffff) {
		/* The first slow start never ended. */
		if (ssthresh_save && sst && tp->cwnd / 2 > sst)
			sst = tp->cwnd / 2;
		if (!locked(e, MET_CWND) && tp->cwnd > cw)
			cw = tp->cwnd;
	} else if (tp->cwnd >= tp->ssthresh && tp->ca_state == TCP_CA_OPEN) {
		// Past slow start and without trouble, the window is a fair sample of the path: cwnd is
		// averaged with the stored value, and ssthresh becomes the larger of half the window and
		// the connection's own threshold. A cwnd of 40 with ssthresh 15 saves 20.
		if (ssthresh_save)
			sst = tp->cwnd / 2 > tp->ssthresh ? tp->cwnd / 2 : tp->ssthresh;
		if (!locked(e, MET_CWND))
			cw = (cw + tp->cwnd) / 2;
	} else {
		// Still in slow start or recovering from loss, the current window says little, so ssthresh
		// stands in for it in the average.
		if (!locked(e, MET_CWND))
			cw = (cw + tp->ssthresh) / 2;
		if (ssthresh_save && sst && tp->ssthresh > sst)
			sst = tp->ssthresh;
		// Reordering is only ever raised here, and a degree equal to the namespace default is not
		// stored, as it tells nothing about the path.
		if (!locked(e, MET_REORDERING) && e->vals[MET_REORDERING] < tp->reorder_degree &&
		    tp->reorder_degree != u32(ts->tcp_reordering))
			e->vals[MET_REORDERING] = tp->reorder_degree;
	}
	// Marks the figures as fresh, which also makes this entry the last choice for reuse in its
	// bucket.
	e->stamp = u32(jiffies);
	rcu_read_unlock();
}

void metrics_load(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(sock_net(sk));
	// Reset first, so that a socket with no route, entry or stored threshold starts with no slow
	// start limit.
	tp->ssthresh = 0x7fffffff;
	u32 cached_rtt = 0;
	rcu_read_lock();
	dst *d = socket_route(sk);
	tcp_metrics_entry *e = d ? metrics_lookup(sk, d, false) : nullptr;
	if (e) {
		// An ordinary cached cwnd does not limit the connection; only one locked by the route
		// becomes its clamp. This must come before the ssthresh step, which is cut to the clamp
		// set here.
		if (locked(e, MET_CWND))
			tp->cwnd_clamp = e->vals[MET_CWND] < METRICS_CWND_CLAMP
					     ? e->vals[MET_CWND]
					     : METRICS_CWND_CLAMP;
		if (!ts->tcp_no_ssthresh_metrics_save && e->vals[MET_SSTHRESH])
			tp->ssthresh = e->vals[MET_SSTHRESH] < tp->cwnd_clamp
					   ? e->vals[MET_SSTHRESH]
					   : tp->cwnd_clamp;
		u32 r = e->vals[MET_REORDERING];
		if (r && r != tp->reorder_degree)
			tp->reorder_degree = r;
		cached_rtt = e->vals[MET_RTT];
	}
	u32 rto_min = tp->rto_min;
	// Only a locked route minimum overrides the socket's own. It is read before the RCU section
	// ends, because the route may not be touched afterwards.
	if (d && (dst_metric_raw(d, RTAX_LOCK) & (1u << RTAX_RTO_MIN)))
		rto_min = dst_metric_raw(d, RTAX_RTO_MIN) * HZ / 1000;
	rcu_read_unlock();
	// An unknown cached RTT of 0 cannot pass this test, so an unmeasured connection without a
	// cached value gets the fallback timeout below. If the measured RTT is at least the cached
	// one, the timeout stays as it is.
	if (tp->srtt < cached_rtt) {
		/* The cache knows a longer RTT than the handshake measured. */
		u32 t = cached_rtt / 8000;
		// With a cached value of 160000, t is 20, and a minimum of 200 gives 20 + 200 = 220; with
		// 1600000, t is 200 and the result is 200 + 400 = 600.
		tp->rto = t + (2 * t > rto_min ? 2 * t : rto_min);
	} else if (!tp->srtt) {
		tp->rttvar = tp->rtt_dev = tp->rtt_dev_max = METRICS_FALLBACK_RTTVAR;
		tp->rto = METRICS_FALLBACK_RTO;
	}
}

// Without an entry neither output is touched, so the caller sets its defaults beforehand. With
// one, the cookie is overwritten even if the stored one is empty, while the MSS changes only if
// one is known.
void metrics_fastopen_get(sock *sk, u16 *mss, tfo_cookie *cookie)
{
	rcu_read_lock();
	tcp_metrics_entry *e = metrics_lookup(sk, socket_route(sk), false);
	if (e) {
		u32 seq;
		u16 m;
		u8 hint;
		do {
			// Copies the three fields as one set; if a writer was active meanwhile, the copies may
			// be mixed and are taken again.
			seq = seqcount_read_begin(&table.fo_seq);
			m = e->fo_mss;
			*cookie = e->fo_cookie;
			hint = e->fo_try_exp;
		} while (seqcount_read_retry(&table.fo_seq, seq));
		if (m)
			*mss = m;
		// The hint matters only while no cookie is held.
		if (cookie->len <= 0 && hint == 1)
			cookie->exp = true;
	}
	rcu_read_unlock();
}

void metrics_fastopen_put(sock *sk, u16 mss, const tfo_cookie *cookie, bool syn_lost, u16 try_exp)
{
	rcu_read_lock();
	dst *d = socket_route(sk);
	tcp_metrics_entry *e = d ? metrics_lookup(sk, d, true) : nullptr;
	if (e) {
		// Taken only after the lookup has returned, since that takes the same lock when it creates
		// an entry. Holding it keeps sequence counter writers apart and bottom halves off during
		// the write.
		spin_lock_bh(&table.lock);
		seqcount_write_begin(&table.fo_seq);
		if (mss)
			e->fo_mss = mss;
		// A real cookie replaces the old one. Otherwise the hint may only grow, and only while the
		// entry has neither a cookie nor its exp mark.
		if (cookie && cookie->len > 0)
			e->fo_cookie = *cookie;
		else if (try_exp > e->fo_try_exp && e->fo_cookie.len <= 0 && !e->fo_cookie.exp)
			e->fo_try_exp = try_exp & 3;
		if (syn_lost) {
			// The field has 10 bits, so the count runs from 0 to 1023 and then wraps. A call
			// without a loss sets it back to 0.
			e->fo_syn_loss = (e->fo_syn_loss + 1) & 0x3ff;
			e->fo_syn_loss_time = u32(jiffies);
		} else {
			e->fo_syn_loss = 0;
		}
		seqcount_write_end(&table.fo_seq);
		spin_unlock_bh(&table.lock);
	}
	rcu_read_unlock();
}

/* Removes net's entries (those matching remote and local when given): how many. */
static u32 metrics_remove(net_namespace *net, const metrics_addr *remote, const metrics_addr *local)
{
	u32 removed = 0;
	// A given remote address narrows the work to its one bucket; otherwise the whole table is
	// scanned, which suits a flush.
	u32 first = remote ? bucket_of(net, *remote) : 0;
	u32 last = remote ? first : (1u << table.bucket_bits) - 1;
	for (u32 b = first; b <= last; b++) {
		// A peek without the lock spares taking it for empty buckets.
		if (!load_once(table.buckets[b]))
			continue;
		spin_lock_bh(&table.lock);
		// pp points at the link that leads to the entry, so the head and later links are unlinked
		// the same way. After a removal pp stays put, as it already leads to the next entry.
		for (tcp_metrics_entry **pp = &table.buckets[b]; *pp;) {
			tcp_metrics_entry *e = *pp;
			if (e->net == net && (!remote || addr_equal(e->remote, *remote)) &&
			    (!local || addr_equal(e->local, *local))) {
				// The removed entry keeps its own next pointer, so a reader standing on it can
				// still finish the chain; the memory is freed only after a grace period.
				rcu_assign_pointer(*pp, e->next);
				call_rcu(&e->rcu, free_entry_rcu);
				removed++;
			} else {
				pp = &e->next;
			}
		}
		spin_unlock_bh(&table.lock);
	}
	return removed;
}

void metrics_flush(net_namespace *net)
{
	(void)metrics_remove(net, nullptr, nullptr);
}

// Base 0 lets the number be decimal, octal or hexadecimal. The value takes effect only if set
// before metrics_startup; 0 leaves the choice to the memory size.
int tcpmhash_entries_option(const char *value)
{
	unsigned long n;
	if (!value || kstrtoul(value, 0, &n))
		return 0;
	tcpmhash_entries = n;
	return 1;
}

u32 metrics_bucket_count(void)
{
	return 1u << table.bucket_bits;
}

} // extern "C"

namespace
{

/* The address of attribute v4 or v6 in the request, or false when absent. */
bool metrics_nl_parse_addr(const genl_request_info *info, int v4, int v6, metrics_addr *a)
{
	*a = {};
	if (const netlink_attr *x = info->attrs[v4]) {
		memcpy(a->bytes, nla_data(x), 4);
		a->family = SOCK_FAMILY_INET;
		return true;
	}
	if (const netlink_attr *x = info->attrs[v6]) {
		memcpy(a->bytes, nla_data(x), 16);
		a->family = SOCK_FAMILY_INET6;
		return true;
	}
	return false;
}

int put_addr(skbuff *msg, const metrics_addr &a, int v4, int v6)
{
	if (a.family == SOCK_FAMILY_INET)
		return nla_put(msg, v4, 4, a.bytes);
	if (a.family == SOCK_FAMILY_INET6)
		return nla_put(msg, v6, 16, a.bytes);
	return -EAFNOSUPPORT;
}

// Appends one entry's attributes to a message whose header the caller has already placed. On an
// error part of them may remain, so the caller must cancel or free the message.
int metrics_nl_fill(skbuff *msg, const tcp_metrics_entry *e)
{
	int err = put_addr(msg, e->remote, MET_A_REMOTE_V4, MET_A_REMOTE_V6);
	if (err)
		return err;
	if (put_addr(msg, e->local, MET_A_LOCAL_V4, MET_A_LOCAL_V6))
		return -EMSGSIZE;
	// The subtraction is done in 32 bits and only then widened, which keeps the age right after
	// the tick counter wraps.
	u64 age = u32(jiffies) - e->stamp;
	if (nla_put_64bit(msg, MET_A_AGE, 8, &age, MET_A_PAD))
		return -EMSGSIZE;
	netlink_attr *nest = nla_nest_start_plain(msg, MET_A_VALUES);
	if (!nest)
		return -EMSGSIZE;
	bool any = false;
	for (unsigned i = 0; i < 5; i++) {
		u32 v = e->vals[i];
		if (!v)
			continue;
		any = true;
		int bad = 0;
		// Times go out twice, raw and divided by 1000. The coarse one is at least 1, so a known
		// value such as 400 does not read as the unknown 0.
		if (i == MET_RTT)
			bad = nla_put_u32(msg, MET_V_RTT_RAW, v) ||
			      nla_put_u32(msg, MET_V_RTT, v / 1000 ? v / 1000 : 1);
		else if (i == MET_RTTVAR)
			bad = nla_put_u32(msg, MET_V_RTTVAR_RAW, v) ||
			      nla_put_u32(msg, MET_V_RTTVAR, v / 1000 ? v / 1000 : 1);
		else
			bad = nla_put_u32(msg,
					  i == MET_SSTHRESH ? MET_V_SSTHRESH
					  : i == MET_CWND   ? MET_V_CWND
							    : MET_V_REORDERING,
					  v);
		if (bad) {
			nla_nest_cancel(msg, nest);
			return -EMSGSIZE;
		}
	}
	// If no value is known the empty nest is taken out of the message again.
	if (any)
		nla_nest_end(msg, nest);
	else
		nla_nest_cancel(msg, nest);
	u32 seq;
	u16 mss, losses;
	u32 loss_time;
	tfo_cookie cookie;
	do {
		seq = seqcount_read_begin(&table.fo_seq);
		mss = e->fo_mss;
		losses = e->fo_syn_loss;
		loss_time = e->fo_syn_loss_time;
		cookie = e->fo_cookie;
	} while (seqcount_read_retry(&table.fo_seq, seq));
	if (mss && nla_put_u16(msg, MET_A_FO_MSS, mss))
		return -EMSGSIZE;
	if (losses) {
		u64 loss_age = u32(jiffies) - loss_time;
		if (nla_put_u16(msg, MET_A_FO_SYN_LOSSES, losses) ||
		    nla_put_64bit(msg, MET_A_FO_LOSS_AGE, 8, &loss_age, MET_A_PAD))
			return -EMSGSIZE;
	}
	if (cookie.len > 0 && nla_put(msg, MET_A_FO_COOKIE, cookie.len, cookie.val))
		return -EMSGSIZE;
	return 0;
}

// Declared ahead because the operations table names the handlers, while the handlers need the
// family that contains that table.
int metrics_nl_get(skbuff *, genl_request_info *info);
int metrics_nl_dump(skbuff *skb, netlink_dump_state *st);
int metrics_nl_del(skbuff *, genl_request_info *info);

// Indexed by attribute number: 1 and 11 are the IPv4 addresses, 2 and 12 the IPv6 ones.
// metrics_nl_parse_addr copies 4 or 16 bytes without looking at the length, so it depends on these
// entries.
constexpr netlink_attr_policy metrics_policy[MET_A_PAD + 1] = {
    {},
    {.kind = NLA_U32},
    {.kind = NLA_BINARY, .validation = NLA_VALIDATE_RANGE, .bounds = {16, 16}},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {.kind = NLA_U32},
    {.kind = NLA_BINARY, .validation = NLA_VALIDATE_RANGE, .bounds = {16, 16}},
    {},
};

// The same command appears twice, once for a single query and once for a dump; only deletion asks
// for administrative rights.
constexpr genl_split_op metrics_ops[] = {
    {.doit = metrics_nl_get,
     .policy = metrics_policy,
     .maxattr = MET_A_PAD,
     .cmd = MET_C_GET,
     .flags = GENL_CMD_CAP_DO,
     .validate = GENL_DONT_VALIDATE_STRICT},
    {.dumpit = metrics_nl_dump,
     .policy = metrics_policy,
     .maxattr = MET_A_PAD,
     .cmd = MET_C_GET,
     .flags = GENL_CMD_CAP_DUMP,
     .validate = GENL_DONT_VALIDATE_DUMP},
    {.doit = metrics_nl_del,
     .policy = metrics_policy,
     .maxattr = MET_A_PAD,
     .cmd = MET_C_DEL,
     .flags = GENL_ADMIN_PERM | GENL_CMD_CAP_DO,
     .validate = GENL_DONT_VALIDATE_STRICT},
};

// The parallel flag lets handlers run at the same time without generic netlink's own lock, so they
// rely on RCU and table.lock alone.
constinit genl_family_desc metrics_family = {
    .name = "tcp_metrics",
    .version = 1,
    .maxattr = MET_A_PAD,
    .flags = GENL_FAMILY_NETNS_OK | GENL_FAMILY_PARALLEL,
    .n_split_ops = ARRAY_SIZE(metrics_ops),
    .split_ops = metrics_ops,
};

// Answers with the first entry for the remote address, in any local pairing unless the request
// names one. The reply is allocated before the RCU section because GFP_KERNEL may sleep.
int metrics_nl_get(skbuff *, genl_request_info *info)
{
	metrics_addr remote, local;
	if (!metrics_nl_parse_addr(info, MET_A_REMOTE_V4, MET_A_REMOTE_V6, &remote))
		return -EAFNOSUPPORT;
	bool with_local = metrics_nl_parse_addr(info, MET_A_LOCAL_V4, MET_A_LOCAL_V6, &local);
	skbuff *msg = __alloc_skb(METRICS_REPLY_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	void *hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &metrics_family, 0,
				info->genlhdr->cmd);
	if (!hdr) {
		skb_free_now(msg);
		return -EMSGSIZE;
	}
	// Stays in place when the walk finds no match, so that the caller gets -ESRCH.
	int err = -ESRCH;
	rcu_read_lock();
	for (tcp_metrics_entry *e = rcu_dereference(table.buckets[bucket_of(info->net, remote)]); e;
	     e = rcu_dereference(e->next)) {
		if (e->net == info->net && addr_equal(e->remote, remote) &&
		    (!with_local || addr_equal(e->local, local))) {
			err = metrics_nl_fill(msg, e);
			break;
		}
	}
	rcu_read_unlock();
	if (err) {
		skb_free_now(msg);
		return err;
	}
	genlmsg_end(msg, hdr);
	err = genl_reply(msg, info);
	return err > 0 ? 0 : err;
}

// Fills one message per call and keeps its place in st->args: the bucket and the position in its
// chain. The position counts entries of all namespaces, so it must advance for skipped ones too.
// Changes between two calls can shift positions, so a dump is not an exact snapshot.
int metrics_nl_dump(skbuff *skb, netlink_dump_state *st)
{
	genl_dump_info *info = genl_dump_info_of(st);
	net_namespace *net = info->info.net;
	long &row_saved = st->args[0], &index_saved = st->args[1];
	u32 rows = 1u << table.bucket_bits;
	long row = row_saved, index = index_saved;
	for (; row < long(rows); row++, index_saved = 0) {
		rcu_read_lock();
		long i = 0;
		for (tcp_metrics_entry *e = rcu_dereference(table.buckets[row]); e;
		     e = rcu_dereference(e->next), i++) {
			if (e->net != net || (row == row_saved && i < index_saved))
				continue;
			void *hdr = genlmsg_put(skb, info->info.snd_portid, st->nlh->seq,
						&metrics_family, NLM_F_MULTI, MET_C_GET);
			if (!hdr || metrics_nl_fill(skb, e)) {
				// Drops the half-written record; the same entry is tried again in the next
				// message.
				if (hdr)
					genlmsg_cancel(skb, hdr);
				rcu_read_unlock();
				row_saved = row;
				index_saved = i;
				return int(skb->len);
			}
			genlmsg_end(skb, hdr);
		}
		rcu_read_unlock();
		row_saved = row;
		index = 0;
	}
	(void)index;
	// Puts the saved place past the end, so the next call adds nothing and its zero length ends
	// the dump.
	row_saved = long(rows);
	index_saved = 0;
	return int(skb->len);
}

// Without a remote address the request empties the namespace and succeeds even if there was
// nothing to remove; with one, no match gives -ESRCH.
int metrics_nl_del(skbuff *, genl_request_info *info)
{
	metrics_addr remote, local;
	if (!metrics_nl_parse_addr(info, MET_A_REMOTE_V4, MET_A_REMOTE_V6, &remote)) {
		metrics_flush(info->net);
		return 0;
	}
	bool with_local = metrics_nl_parse_addr(info, MET_A_LOCAL_V4, MET_A_LOCAL_V6, &local);
	return metrics_remove(info->net, &remote, with_local ? &local : nullptr) ? 0 : -ESRCH;
}

// Entries hold no reference on their namespace, so they must be unlinked before it is freed.
void metrics_net_exit(net_namespace *net)
{
	metrics_flush(net);
}

constinit pernet_ops tcp_net_metrics_ops = {
    .list = {},
    .init = nullptr,
    .pre_exit = nullptr,
    .exit = metrics_net_exit,
    .id = nullptr,
    .size = 0,
};

} // namespace

extern "C" {

// Sizes and allocates the table first and registers with namespaces and netlink afterwards, since
// their callbacks use the buckets. A failure of any step stops the boot.
void metrics_startup(void)
{
	u32 n = u32(tcpmhash_entries);
	if (!n) {
		sysinfo_memory mem = {};
		mm_fill_sysinfo(&mem);
		unsigned long unit = mem.mem_unit ? mem.mem_unit : 1;
		// Memory is counted in pages: from 131072 pages on, which is 512 MiB with 4 KiB pages, the
		// table gets 16384 buckets, below that 8192.
		unsigned long pages = mem.totalram * unit / PAGE_SIZE;
		n = pages >= 131072 ? 16384 : 8192;
	}
	u32 bits = 0;
	// Rounds up to a power of two, as bucket_of works with whole bits: a request for 5000 gives 13
	// bits, or 8192 buckets.
	while ((1u << bits) < n)
		bits++;
	table.bucket_bits = bits;
	table.buckets =
	    static_cast<tcp_metrics_entry **>(kcalloc(1u << bits, sizeof(void *), GFP_KERNEL));
	if (!table.buckets)
		panic("Could not allocate the tcp_metrics hash table\n");
	if (register_pernet_subsys(&tcp_net_metrics_ops))
		panic("Could not register tcp_net_metrics_ops\n");
	if (genl_register_family(&metrics_family))
		panic("Could not register tcp_metrics generic netlink\n");
}

} // extern "C"
