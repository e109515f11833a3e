/*
 * IPv4 reassembly: the IPv4 key and queue record on the fragment-queue
 * engine, the checks and accounting of each fragment, the reassembled
 * header (length, ECN, DF of the largest fragment), the time-out with its
 * ICMP time-exceeded message, the per-namespace limits with their
 * settings, and the entry packet sockets use.
 */
#include <norva/errno.h>
#include <norva/inet_frag.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/rhash.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include "ipv4_internal.h"

namespace
{

// Collects the fragments of an IPv4 datagram in a queue keyed by addresses, protocol,
// identification and user, and joins them once no byte is missing. ip_reasm_fragment finds the
// queue and runs ip_frag_queue under its lock; that checks the fragment's range, stores it and
// calls ip_frag_reasm when the data is complete. A queue that waits too long ends in
// ip_reasm_expire, under the same lock. References given up under the lock are summed in refs and
// put after unlocking. ip_reasm_init sets up the shared protocol record first, because the
// namespaces build their queue directories on it.
struct ipv4_frag_queue {
	frag_queue q;
	// A set of the ECN codes seen, one bit per code: code 2 sets 4 and code 3 sets 8, so a queue
	// that saw both holds 12.
	u8 ecn;
	// Size of the largest fragment that carried DF, IPv4 header included, so that it compares
	// directly with q.max_size.
	u16 max_df_size;
	int iif;
	// The peer's frag_seq as it stood when this queue last took the distance check.
	u32 rid;
	inet_peer *peer;
};

// Works only for queues of ip4_frags, whose qsize makes room for the whole record around q.
ipv4_frag_queue *ipq_of(frag_queue *q)
{
	return record_of(q, ipv4_frag_queue, q);
}

void ip_reasm_queue_init(frag_queue *q, const void *a)
{
	auto *key = static_cast<const frag_v4_key *>(a);
	ipv4_frag_queue *qp = ipq_of(q);
	q->key.v4 = *key;
	qp->ecn = 0;
	frag_namespace_dir *dir = q->fqdir;
	qp->peer = nullptr;
	// The peer is looked up only while the distance check is on. A queue created with max_dist at
	// 0 has no peer and skips the check for life, even if the setting is raised later.
	if (dir->max_dist) {
		fib_net_state *fn = fib_net(dir->net);
		u32 addr = be32_to_cpu(key->saddr);
		if (fn && fn->peers)
			qp->peer = inet_peer_get(fn->peers, &addr, 2);
	}
}

void ip_reasm_queue_release(frag_queue *q)
{
	ipv4_frag_queue *qp = ipq_of(q);
	if (qp->peer)
		inet_peer_release(qp->peer);
	qp->peer = nullptr;
}

void ip_reasm_expire(timer_list *t);

constinit frag_protocol ip4_frags = {};

/* Frees every fragment of the queue and starts it over (the distance check). */
int ip_frag_reinit(ipv4_frag_queue *qp)
{
	// Restarting the timer gives the emptied queue a full time-out again. A zero result means the
	// timer was no longer pending but is now armed once more, so it needs a reference of its own.
	if (!mod_timer(&qp->q.timer, jiffies + unsigned(qp->q.fqdir->timeout))) {
		/* The timer had fired: the queue is on its way out. */
		refcount_inc(&qp->q.refcnt);
		return -ETIMEDOUT;
	}
	frag_queue_flush(&qp->q, DROP_FRAG_TOO_FAR);
	// peer and rid stay as they are: ip_frag_too_far has just moved rid to the current count, from
	// which the next distance is measured.
	qp->q.flags = 0;
	qp->q.len = 0;
	qp->q.meat = 0;
	qp->q.max_size = 0;
	qp->max_df_size = 0;
	qp->iif = 0;
	qp->ecn = 0;
	return 0;
}

/* Whether the queue is too far behind the peer's stream of fragments. */
bool ip_frag_too_far(ipv4_frag_queue *qp)
{
	inet_peer *peer = qp->peer;
	int max = qp->q.fqdir->max_dist;
	if (!peer || !max)
		return false;
	u32 start = qp->rid;
	// The counter is shared by the queues of this source, so end - start is how many of its
	// fragments were counted since this queue's last one. With max at 64, 100 to 164 passes and
	// 100 to 165 is too far. Unsigned subtraction keeps this right when the counter wraps.
	u32 end = __atomic_add_fetch(&peer->frag_seq, 1u, __ATOMIC_RELAXED);
	qp->rid = end;
	// Without a stored fragment there is nothing stale to throw away, so the first fragment passes
	// whatever rid held before.
	return qp->q.fragments_tail && (end - start) > u32(max);
}

/* Joins the complete queue into skb (parent: its predecessor in its run, if any). */
int ip_frag_reasm(ipv4_frag_queue *qp, skbuff *skb, skbuff *parent, int *refs)
{
	net_namespace *net = qp->q.fqdir->net;
	net_device *dev = skb->dev;
	// The queue is killed before anything can fail, so the error returns below need no clean-up of
	// their own.
	frag_queue_kill(&qp->q, refs);
	u8 ecn = frag_ecn_combine(qp->ecn);
	if (ecn == FRAG_ECN_INVALID) {
		ip_count(net, IPSTAT_REASMFAILS);
		return -EINVAL;
	}
	skbuff *head = frag_queue_first(&qp->q);
	u32 ihl = ipv4_header_len(ip_hdr(head));
	// q.len counts payload only. With a 20-byte header, 65515 bytes of payload just fit the 16-bit
	// total length; 65516 do not.
	u32 len = ihl + qp->q.len;
	if (len > 65535) {
		pr_info_ratelimited("IPv4: Oversized IP packet from %pI4\n", &qp->q.key.v4.saddr);
		ip_count(net, IPSTAT_REASMFAILS);
		return -E2BIG;
	}
	skbuff **chain = frag_reasm_prepare(&qp->q, skb, parent);
	if (!chain) {
		pr_notice_ratelimited("IPv4: queue_glue: no memory for gluing queue\n");
		ip_count(net, IPSTAT_REASMFAILS);
		return -ENOMEM;
	}
	/* Only what is delivered here may have its pieces copied together. */
	frag_reasm_finish(&qp->q, skb, chain, qp->q.key.v4.user == 0);
	/* A valid header sums to zero, so a complete checksum needs no change for it. */
	skb->dev = dev;
	ipv4_header *h = ip_hdr(skb);
	ipv4_skb_cb *cb = ipv4_cb(skb);
	cb->frag_max_size = qp->q.max_size > qp->max_df_size ? qp->q.max_size : qp->max_df_size;
	h->tot_len = cpu_to_be16(u16(len));
	h->tos |= ecn;
	// DF is set only if no fragment without DF was larger than the largest one with it. Sizes 1500
	// with DF and 500 without give DF; 1500 without and 500 with do not.
	if (qp->max_df_size == qp->q.max_size) {
		cb->flags |= IPV4_CB_FRAG_DF;
		h->frag_off = cpu_to_be16(IPV4_DF);
	} else {
		h->frag_off = be16{};
	}
	// Must follow the changes to length, TOS and fragment field, since the checksum covers them
	// all.
	ip_send_check(h);
	ip_count(net, IPSTAT_REASMOKS);
	return 0;
}

/* Gives up the queue: killed, counted, the packet dropped. */
int ip_frag_discard(ipv4_frag_queue *qp, skbuff *skb, int err, int *refs)
{
	frag_queue_kill(&qp->q, refs);
	ip_count(qp->q.fqdir->net, IPSTAT_REASMFAILS);
	sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
	return err;
}

/* One fragment into its queue, under the queue's lock. */
int ip_frag_queue(ipv4_frag_queue *qp, skbuff *skb, int *refs)
{
	net_namespace *net = qp->q.fqdir->net;
	// The queue may have been completed or killed between the lookup and taking the lock; such a
	// queue takes no more fragments.
	if (qp->q.flags & FRAG_COMPLETE) {
		sk_skb_reason_drop(nullptr, skb, DROP_DUP_FRAG);
		return -ENOENT;
	}
	if (!(ipv4_cb(skb)->flags & IPV4_CB_FRAG_DONE) && ip_frag_too_far(qp)) {
		ip_count(net, IPSTAT_REASMFAILS);
		// After a successful restart the fragment carries on below as the first one of an empty
		// queue.
		if (ip_frag_reinit(qp)) {
			frag_queue_kill(&qp->q, refs);
			sk_skb_reason_drop(nullptr, skb, DROP_FRAG_TOO_FAR);
			return -ETIMEDOUT;
		}
	}
	ipv4_header *h = ip_hdr(skb);
	u8 ecn = u8(1u << (h->tos & 3));
	u16 field = be16_to_cpu(h->frag_off);
	int offset = int(field & IPV4_OFFSET) * 8;
	u32 ihl = ipv4_header_len(h);
	// Range of the payload in the datagram, end exclusive. A fragment field of 185 with 1480 bytes
	// of payload gives offset 1480 and end 2960.
	int end = offset + int(skb->len) - skb_network_offset(skb) - int(ihl);
	if (!(field & IPV4_MF)) {
		// The last fragment fixes the total length. It may not end before data already seen, nor
		// disagree with an earlier last fragment: after 2960 bytes seen, a last fragment ending at
		// 2000 discards the whole queue.
		if (end < int(qp->q.len) || ((qp->q.flags & FRAG_LAST_IN) && end != int(qp->q.len)))
			return ip_frag_discard(qp, skb, -EINVAL, refs);
		qp->q.flags |= FRAG_LAST_IN;
		qp->q.len = u32(end);
	} else {
		if (end & 7) {
			// Offsets count in units of 8 bytes, so a fragment with more to follow is cut down to
			// a multiple of 8: an end of 1485 becomes 1480. A checksum taken over the longer data
			// no longer fits.
			end &= ~7;
			if (skb->ip_summed != SKB_CSUM_UNNECESSARY)
				skb->ip_summed = SKB_CSUM_NONE;
		}
		if (end > int(qp->q.len)) {
			if (qp->q.flags & FRAG_LAST_IN)
				return ip_frag_discard(qp, skb, -EINVAL, refs);
			qp->q.len = u32(end);
		}
	}
	// No payload is left, possibly because of the rounding above: 5 bytes at offset 0 with MF set
	// round to 0.
	if (end == offset)
		return ip_frag_discard(qp, skb, -EINVAL, refs);
	// Removes everything up to the payload, so that skb->len can be added to meat and the trim
	// below can cut trailing bytes beyond end.
	u32 pull = u32(skb_network_offset(skb)) + ihl;
	if (!pskb_may_pull(skb, pull) || !skb_pull(skb, pull))
		return ip_frag_discard(qp, skb, -ENOMEM, refs);
	if (pskb_trim(skb, u32(end - offset)))
		return ip_frag_discard(qp, skb, -ENOMEM, refs);
	net_device *dev = skb->dev;
	// Read before the insertion moves the tail; ip_frag_reasm passes it on as the predecessor of
	// skb.
	skbuff *prev_tail = qp->q.fragments_tail;
	int r = frag_queue_insert(&qp->q, skb, offset, end);
	// A plain duplicate costs only itself and the queue goes on waiting, whereas an overlap below
	// gives up the whole datagram.
	if (r == FRAG_INSERT_DUP) {
		sk_skb_reason_drop(nullptr, skb, DROP_DUP_FRAG);
		return -EINVAL;
	}
	if (r != FRAG_INSERT_OK) {
		if (r == FRAG_INSERT_OVERLAP)
			ip_count(net, IPSTAT_REASMOVERLAPS);
		return ip_frag_discard(qp, skb, -EINVAL, refs);
	}
	// Only the index is kept, as the device may be gone by the time ip_reasm_expire looks it up.
	if (dev)
		qp->iif = dev->ifindex;
	qp->q.stamp = skb->tstamp;
	qp->q.tstamp_type = skb->tstamp_type;
	qp->q.meat += skb->len;
	qp->ecn |= ecn;
	frag_dir_charge(qp->q.fqdir, int(skb->truesize));
	if (offset == 0)
		qp->q.flags |= FRAG_FIRST_IN;
	u32 fragsize = skb->len + ihl;
	if (fragsize > qp->q.max_size)
		qp->q.max_size = u16(fragsize);
	if ((field & IPV4_DF) && fragsize > qp->max_df_size)
		qp->max_df_size = u16(fragsize);
	// Equality, not a mask test, so that a queue with a further flag set is not joined. Since
	// overlaps are refused, meat reaches len only without gaps: 1480 + 1480 + 40 for a length of
	// 3000.
	if (qp->q.flags == (FRAG_FIRST_IN | FRAG_LAST_IN) && qp->q.meat == qp->q.len) {
		// The route is taken off skb while the pieces are joined and put back whatever the
		// outcome.
		unsigned long saved = skb->dst_ref;
		skb->dst_ref = 0;
		int err = ip_frag_reasm(qp, skb, prev_tail, refs);
		skb->dst_ref = saved;
		if (err) {
			/* The queue was killed; skb is still in it and goes with it. */
			return err;
		}
		return 0;
	}
	// A waiting fragment can outlive the receive call, so it gives up its route and its socket.
	skb_dst_drop(skb);
	skb_orphan(skb);
	return -EINPROGRESS;
}

void ip_reasm_expire(timer_list *t)
{
	frag_queue *q = record_of(t, frag_queue, timer);
	ipv4_frag_queue *qp = ipq_of(q);
	net_namespace *net = q->fqdir->net;
	skbuff *head = nullptr;
	u32 reason = DROP_FRAG_REASM_TIMEOUT;
	int refs = 1; /* the timer's */
	rcu_read_lock();
	spin_lock(&q->lock);
	// Reassembly won the race for the lock; only the timer's reference is left to put.
	if (q->flags & FRAG_COMPLETE)
		goto out;
	q->flags |= FRAG_DROP;
	frag_queue_kill(q, &refs);
	// The directory is being taken down: the fragments are freed without counting a failure or
	// sending a message.
	if (__atomic_load_n(&q->fqdir->dead, __ATOMIC_ACQUIRE)) {
		frag_queue_flush(q, 0);
		goto out;
	}
	ip_count(net, IPSTAT_REASMFAILS);
	ip_count(net, IPSTAT_REASMTIMEOUT);
	// The message quotes the start of the datagram, so without the first fragment none is sent.
	if (!(q->flags & FRAG_FIRST_IN))
		goto out;
	head = frag_queue_pull_head(q);
	if (!head)
		goto out;
	head->dev = __dev_get_by_index(net, qp->iif);
	if (!head->dev)
		goto out;
	{
		u32 user = q->key.v4.user;
		// For these users the message goes out only if the datagram was addressed to this host;
		// user 0, for example, is outside the ranges and gets it regardless.
		bool suppressed = (user >= 2 && user <= 65537) ||
				  (user >= 131074 && user <= 196609) || user == 196613;
		if (suppressed && fib_addr_kind(net, ip_hdr(head)->daddr) != RTN_LOCAL)
			goto out;
	}
	spin_unlock(&q->lock);
	// Sent without the queue's lock, which is possible because head was pulled out of the queue.
	// The RCU section still covers head->dev.
	icmp_send(head, ICMP_TIME_EXCEEDED, 1, be32{});
	goto out_unlocked;
out:
	spin_unlock(&q->lock);
out_unlocked:
	rcu_read_unlock();
	if (head)
		sk_skb_reason_drop(nullptr, head, reason);
	frag_queue_put(q, refs);
}

} // namespace

/* "ipfrag_time": seconds in the file, jiffies stored. */
static int frag_time_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
			  const sysctl_table_entry *)
{
	if (write) {
		// Keeps the product within an int: with HZ at 1000 the largest value accepted is 2147483
		// seconds.
		if (*lvalp > unsigned(0x7fffffff / HZ))
			return -EINVAL;
		*valp = *negp ? -int(*lvalp * HZ) : int(*lvalp * HZ);
	} else {
		int v = *valp;
		*negp = v < 0;
		*lvalp = unsigned(v < 0 ? -v : v) / HZ;
	}
	return 0;
}

int ipfrag_time_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return proc_dointvec_with_conv(e, write, buf, lenp, ppos, frag_time_conv);
}

namespace
{

constinit int frag_zero = 0;
constinit int ipfrag_secret_interval;

constexpr int IPFRAG_SYSCTLS = 4;

int ip_reasm_net_init(net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	frag_namespace_dir *dir;
	TRY(frag_dir_create(&dir, &ip4_frags, net));
	dir->high_thresh = 4u * 1024 * 1024;
	dir->low_thresh = 3u * 1024 * 1024;
	dir->timeout = 30 * HZ;
	dir->max_dist = 64;
	// The two thresholds bound each other through pointers to the live values, so a write cannot
	// put low above high: with low at 3 MiB, setting high to 2 MiB is refused.
	const sysctl_table_entry t[IPFRAG_SYSCTLS] = {
	    {"ipfrag_high_thresh", &dir->high_thresh, sizeof(unsigned long), 0644,
	     proc_doulongvec_minmax, nullptr, &dir->low_thresh, nullptr},
	    {"ipfrag_low_thresh", &dir->low_thresh, sizeof(unsigned long), 0644,
	     proc_doulongvec_minmax, nullptr, nullptr, &dir->high_thresh},
	    {"ipfrag_time", &dir->timeout, sizeof(int), 0644, ipfrag_time_handler, nullptr, nullptr,
	     nullptr},
	    {"ipfrag_max_dist", &dir->max_dist, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	     &frag_zero, nullptr},
	};
	int err = ipv4_settings_add(net, t, IPFRAG_SYSCTLS, &s->frag_settings);
	if (err) {
		frag_dir_pre_exit(dir);
		frag_dir_exit(dir);
		return err;
	}
	// Stored only once nothing can fail any more.
	s->fqdir = dir;
	return 0;
}

void ip_reasm_net_pre_exit(net_namespace *net)
{
	frag_dir_pre_exit(ipv4_net(net)->fqdir);
}

void ip_reasm_net_exit(net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	// The settings point into the directory, so they must go before it does.
	ipv4_settings_remove(&s->frag_settings);
	frag_dir_exit(s->fqdir);
	s->fqdir = nullptr;
}

constinit pernet_ops ip_reasm_net_ops = {
    .list = {},
    .init = ip_reasm_net_init,
    .pre_exit = ip_reasm_net_pre_exit,
    .exit = ip_reasm_net_exit,
    .id = nullptr,
    .size = 0,
};

constinit sysctl_table_entry ipfrag_secret_table[] = {
    {"ipfrag_secret_interval", &ipfrag_secret_interval, sizeof(int), 0644, ipfrag_time_handler,
     nullptr, nullptr, nullptr},
};

} // namespace

extern "C" {

// Returns 0 when skb has become the whole datagram. Otherwise skb is gone, held in a queue or
// dropped, and the caller must not touch it; -EINPROGRESS is the normal answer while pieces are
// missing.
int ip_reasm_fragment(net_namespace *net, skbuff *skb, u32 user)
{
	ip_count(net, IPSTAT_REASMREQDS);
	ipv4_header *h = ip_hdr(skb);
	frag_v4_key key = {h->saddr, h->daddr, user, 0, h->id, h->protocol};
	rcu_read_lock();
	frag_queue *q = frag_queue_find(ipv4_net(net)->fqdir, &key);
	if (!q) {
		rcu_read_unlock();
		ip_count(net, IPSTAT_REASMFAILS);
		sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
		return -ENOMEM;
	}
	int refs = 0;
	spin_lock(&q->lock);
	int ret = ip_frag_queue(ipq_of(q), skb, &refs);
	spin_unlock(&q->lock);
	rcu_read_unlock();
	// Put only after unlocking, because the last reference may free the queue together with its
	// lock.
	frag_queue_put(q, refs);
	return ret;
}

// Returns skb untouched if it is not a well-formed IPv4 fragment, the whole datagram once
// complete, and nullptr when the packet was held or dropped.
skbuff *ip_check_defrag(net_namespace *net, skbuff *skb, u32 user)
{
	if (skb->protocol != cpu_to_be16(ETH_P_IP))
		return skb;
	u32 netoff = u32(skb_network_offset(skb));
	// A copy on the stack, so that a shared or non-linear packet can be examined without changing
	// it.
	ipv4_header h;
	if (skb_copy_bits(skb, netoff, &h, sizeof(h)))
		return skb;
	u32 ihl = ipv4_header_len(&h);
	if (ihl < 20 || (h.version_ihl >> 4) != 4)
		return skb;
	u32 len = be16_to_cpu(h.tot_len);
	if (skb->len < netoff + len || len < ihl)
		return skb;
	if ((h.frag_off & cpu_to_be16(IPV4_MF | IPV4_OFFSET)) == be16{})
		return skb;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	if (!pskb_may_pull(skb, netoff + ihl) || pskb_trim(skb, netoff + len)) {
		skb_free_now(skb);
		return nullptr;
	}
	// ip_frag_queue reads flags from the control block, which may still hold another layer's data
	// here.
	memset(skb->cb, 0, sizeof(skb->cb));
	if (ip_reasm_fragment(net, skb, user))
		return nullptr;
	// The hash was that of a single fragment.
	skb_clear_hash(skb);
	return skb;
}

void ip_reasm_init(void)
{
	ip4_frags.qsize = sizeof(ipv4_frag_queue);
	ip4_frags.constructor = ip_reasm_queue_init;
	ip4_frags.destructor = ip_reasm_queue_release;
	ip4_frags.expire = ip_reasm_expire;
	ip4_frags.frags_cache_name = "ip4-frags";
	ip4_frags.rhash_params.key_len = sizeof(frag_v4_key);
	ip4_frags.rhash_params.key_offset = u16(__builtin_offsetof(frag_queue, key));
	ip4_frags.rhash_params.head_offset = u16(__builtin_offsetof(frag_queue, node));
	ip4_frags.rhash_params.automatic_shrinking = 1;
	// Has to come before the namespace registration, whose init calls frag_dir_create on
	// ip4_frags.
	if (frag_protocol_init(&ip4_frags))
		panic("IP: failed to allocate ip4_frags cache\n");
	(void)net_sysctl_register(&init_net, "net/ipv4", ipfrag_secret_table, 1);
	if (register_pernet_subsys(&ip_reasm_net_ops))
		panic("IP: failed to allocate ip4_frags cache\n");
}

} // extern "C"
