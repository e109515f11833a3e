/*
 * IPv6 reassembly on the fragment-queue engine: the IPv6 key and queue
 * record, the checks of each fragment (atomic fragments pass at once, a
 * first fragment must hold the whole header chain, lengths must be
 * multiples of 8 but the last), the reassembled packet with its fragment
 * header taken out, the time-out with its Time Exceeded message when the
 * first fragment had come, and the per-namespace limits with their
 * settings. The key of 11 words is hashed as words by the table.
 */
#include <norva/errno.h>
#include <norva/inet_frag.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/net_sysctl.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include "ipv6_internal.h"

namespace
{

struct ipv6_frag_queue {
	frag_queue q;
	int iif;      /* the device of the last fragment */
	u16 nhoffset; /* the next-header byte naming the fragment header, in the first fragment */
	u8 ecn;
};

ipv6_frag_queue *fq_of(frag_queue *q)
{
	return record_of(q, ipv6_frag_queue, q);
}

void ipv6_frag_queue_init(frag_queue *q, const void *key)
{
	q->key.v6 = *static_cast<const frag_v6_key *>(key);
	fq_of(q)->ecn = 0;
}

constinit frag_protocol ip6_frags = {};

/* Gives up the queue: killed, counted, the fragment dropped. */
int frag_discard(ipv6_frag_queue *fq, skbuff *skb, ipv6_dev_state *idev, int *refs)
{
	frag_queue_kill(&fq->q, refs);
	ipv6_count(fq->q.fqdir->net, idev, IP6STAT_REASMFAILS);
	sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
	return -EINVAL;
}

/* Joins the complete queue into skb: 0, or -1 (counted; the queue is killed). */
int frag_reasm(ipv6_frag_queue *fq, skbuff *skb, ipv6_dev_state *idev, int *refs)
{
	net_namespace *net = fq->q.fqdir->net;
	net_device *dev = skb->dev;
	frag_queue_kill(&fq->q, refs);
	skbuff *head = frag_queue_first(&fq->q);
	/* The first fragment's headers up to its data: fixed, unfragmentable, fragment. */
	u32 hdr_len = head ? u32(head->data - skb_network_header(head)) : 0;
	u32 payload = hdr_len - sizeof(ipv6_header) - sizeof(ipv6_frag_header) + fq->q.len;
	u8 ecn = frag_ecn_combine(fq->ecn);
	if (!head || payload >= 65536 || ecn == FRAG_ECN_INVALID ||
	    frag_reasm_join(&fq->q, skb, hdr_len)) {
		ipv6_count(net, idev, IP6STAT_REASMFAILS);
		return -1;
	}
	u8 *nh = skb_network_header(skb);
	u32 frag_at = hdr_len - sizeof(ipv6_frag_header);
	nh[fq->nhoffset] = nh[frag_at];
	memmove(nh + sizeof(ipv6_frag_header), nh, frag_at);
	(void)skb_pull(skb, sizeof(ipv6_frag_header));
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, int(frag_at));
	skb->dev = dev;
	ipv6_header *h = ipv6_hdr(skb);
	h->payload_len = cpu_to_be16(u16(payload));
	h->vtc_flow = cpu_to_be32(be32_to_cpu(h->vtc_flow) | u32(ecn) << 20);
	ipv6_skb_cb *cb = ipv6_cb(skb);
	cb->nhoff = fq->nhoffset;
	cb->flags |= IP6_CB_REASSEMBLED;
	cb->frag_max_size = fq->q.max_size;
	ipv6_count(net, idev, IP6STAT_REASMOKS);
	return 0;
}

/*
 * One fragment (its data at the fragment header) into its queue, under
 * the queue's lock: 1 when it completed the datagram, -EINPROGRESS when
 * queued, else negative; *prob gets the pointer of a parameter problem
 * still to send.
 */
int frag_queue_add(ipv6_frag_queue *fq, skbuff *skb, ipv6_dev_state *idev, u32 *prob, int *refs)
{
	if (fq->q.flags & FRAG_COMPLETE)
		return frag_discard(fq, skb, idev, refs);
	ipv6_header *h = ipv6_hdr(skb);
	auto *fh = reinterpret_cast<ipv6_frag_header *>(skb->data);
	u16 field = be16_to_cpu(fh->frag_off);
	int offset = field & IPV6_FRAG_OFFSET;
	u32 before = u32(skb->data + sizeof(ipv6_frag_header) - skb_network_header(skb));
	int end = offset + int(be16_to_cpu(h->payload_len)) - int(before - sizeof(ipv6_header));
	if (end > 65535) {
		*prob = u32(reinterpret_cast<u8 *>(&fh->frag_off) - skb_network_header(skb));
		return -1;
	}
	u8 ecn = u8(1u << (ipv6_traffic_class(h) & 3));
	if (!(field & IPV6_FRAG_MORE)) {
		if (end < int(fq->q.len) || ((fq->q.flags & FRAG_LAST_IN) && end != int(fq->q.len)))
			return frag_discard(fq, skb, idev, refs);
		fq->q.flags |= FRAG_LAST_IN;
		fq->q.len = u32(end);
	} else {
		if (end & 7) {
			frag_queue_kill(&fq->q, refs);
			ipv6_count(fq->q.fqdir->net, idev, IP6STAT_REASMFAILS);
			*prob = __builtin_offsetof(ipv6_header, payload_len);
			return -1;
		}
		if (end > int(fq->q.len)) {
			if (fq->q.flags & FRAG_LAST_IN)
				return frag_discard(fq, skb, idev, refs);
			fq->q.len = u32(end);
		}
	}
	if (end == offset)
		return frag_discard(fq, skb, idev, refs);
	ipv6_rcsum_pull(skb, skb->data, sizeof(ipv6_frag_header));
	(void)skb_pull(skb, sizeof(ipv6_frag_header));
	if (ipv6_trim_rcsum(skb, u32(end - offset)))
		return frag_discard(fq, skb, idev, refs);
	net_device *dev = skb->dev;
	int r = frag_queue_insert(&fq->q, skb, offset, end);
	if (r == FRAG_INSERT_DUP) {
		sk_skb_reason_drop(nullptr, skb, DROP_DUP_FRAG);
		return -EINVAL;
	}
	if (r != FRAG_INSERT_OK) {
		if (r == FRAG_INSERT_OVERLAP)
			ipv6_count(fq->q.fqdir->net, nullptr, IP6STAT_REASMOVERLAPS);
		return frag_discard(fq, skb, idev, refs);
	}
	if (dev)
		fq->iif = dev->ifindex;
	fq->q.stamp = skb->tstamp;
	fq->q.tstamp_type = skb->tstamp_type;
	fq->q.meat += skb->len;
	fq->ecn |= ecn;
	frag_dir_charge(fq->q.fqdir, int(skb->truesize));
	u32 fragsize = skb->len + u32(skb->data - skb_network_header(skb));
	if (fragsize > fq->q.max_size)
		fq->q.max_size = u16(fragsize);
	if (offset == 0) {
		fq->nhoffset = ipv6_cb(skb)->nhoff;
		fq->q.flags |= FRAG_FIRST_IN;
	}
	if (fq->q.flags == (FRAG_FIRST_IN | FRAG_LAST_IN) && fq->q.meat == fq->q.len) {
		unsigned long saved = skb->dst_ref;
		skb->dst_ref = 0;
		int err = frag_reasm(fq, skb, idev, refs);
		skb->dst_ref = saved;
		return err ? -1 : 1;
	}
	skb_dst_drop(skb);
	skb_orphan(skb);
	return -EINPROGRESS;
}

/* How many bytes of the upper header a first fragment must hold. */
u32 upper_header_need(u8 nexthdr)
{
	if (nexthdr == NEXTHDR_TCP)
		return 20;
	if (nexthdr == NEXTHDR_UDP || nexthdr == NEXTHDR_ICMP)
		return 8;
	return 1;
}

void ipv6_frag_timeout(timer_list *t)
{
	frag_queue *q = record_of(t, frag_queue, timer);
	ipv6_frag_queue *fq = fq_of(q);
	net_namespace *net = q->fqdir->net;
	skbuff *head = nullptr;
	int refs = 1; /* the timer's */
	rcu_read_lock();
	spin_lock(&q->lock);
	if (q->flags & FRAG_COMPLETE)
		goto out;
	q->flags |= FRAG_DROP;
	frag_queue_kill(q, &refs);
	if (__atomic_load_n(&q->fqdir->dead, __ATOMIC_ACQUIRE)) {
		frag_queue_flush(q, 0);
		goto out;
	}
	{
		net_device *dev = __dev_get_by_index(net, fq->iif);
		if (!dev)
			goto out;
		ipv6_dev_state *idev = ipv6_dev_state_of(dev);
		ipv6_count(net, idev, IP6STAT_REASMFAILS);
		ipv6_count(net, idev, IP6STAT_REASMTIMEOUT);
		if (!(q->flags & FRAG_FIRST_IN))
			goto out;
		head = frag_queue_pull_head(q);
		if (!head)
			goto out;
		head->dev = dev;
	}
	spin_unlock(&q->lock);
	icmp6_send(head, ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, 0, nullptr, ipv6_cb(head));
	goto out_unlocked;
out:
	spin_unlock(&q->lock);
out_unlocked:
	rcu_read_unlock();
	if (head)
		sk_skb_reason_drop(nullptr, head, DROP_FRAG_REASM_TIMEOUT);
	frag_queue_put(q, refs);
}

constinit int ip6frag_secret_interval;

constexpr int IP6FRAG_SETTINGS = 3;

/* The namespace settings (the initial namespace's; others get a copy), their data set when a
 * namespace is made. */
constinit sysctl_table_entry ip6frag_init_table[IP6FRAG_SETTINGS] = {
    {"ip6frag_high_thresh", nullptr, sizeof(unsigned long), 0644, proc_doulongvec_minmax, nullptr,
     nullptr, nullptr},
    {"ip6frag_low_thresh", nullptr, sizeof(unsigned long), 0644, proc_doulongvec_minmax, nullptr,
     nullptr, nullptr},
    {"ip6frag_time", nullptr, sizeof(int), 0644, ipfrag_time_handler, nullptr, nullptr, nullptr},
};

constinit net_sysctl_registration *ip6frag_global_settings;
constinit sysctl_table_entry ip6frag_secret_table[] = {
    {"ip6frag_secret_interval", &ip6frag_secret_interval, sizeof(int), 0644, ipfrag_time_handler,
     nullptr, nullptr, nullptr},
};

int ipv6_frag_net_init(net_namespace *net)
{
	ipv6_net_state *s = ipv6_net(net);
	frag_namespace_dir *dir;
	TRY(frag_dir_create(&dir, &ip6_frags, net));
	dir->high_thresh = 4u * 1024 * 1024;
	dir->low_thresh = 3u * 1024 * 1024;
	dir->timeout = 60 * HZ;
	s->fqdir = dir;
	if (!net->sysctls_ready)
		return 0;
	sysctl_table_entry *table = ip6frag_init_table;
	if (net != &init_net) {
		table = static_cast<sysctl_table_entry *>(
		    kmalloc(sizeof(ip6frag_init_table), GFP_KERNEL));
		if (!table)
			goto fail;
		memcpy(table, ip6frag_init_table, sizeof(ip6frag_init_table));
	}
	/* high >= low: each bounds the other. */
	table[0].data = &dir->high_thresh;
	table[0].range_min = &dir->low_thresh;
	table[1].data = &dir->low_thresh;
	table[1].range_max = &dir->high_thresh;
	table[2].data = &dir->timeout;
	s->frag_settings = net_sysctl_register(net, "net/ipv6", table, IP6FRAG_SETTINGS);
	if (!s->frag_settings) {
		if (table != ip6frag_init_table)
			kfree(table);
		goto fail;
	}
	s->frag_table = table;
	return 0;
fail:
	s->fqdir = nullptr;
	frag_dir_pre_exit(dir);
	frag_dir_exit(dir);
	return -ENOMEM;
}

void ipv6_frag_net_pre_exit(net_namespace *net)
{
	frag_dir_pre_exit(ipv6_net(net)->fqdir);
}

void ipv6_frag_net_exit(net_namespace *net)
{
	ipv6_net_state *s = ipv6_net(net);
	if (s->frag_settings)
		net_sysctl_unregister(s->frag_settings);
	if (s->frag_table != ip6frag_init_table)
		kfree(s->frag_table);
	s->frag_settings = nullptr;
	s->frag_table = nullptr;
	frag_dir_exit(s->fqdir);
	s->fqdir = nullptr;
}

constinit pernet_ops ipv6_frag_net_ops = {
    .list = {},
    .init = ipv6_frag_net_init,
    .pre_exit = ipv6_frag_net_pre_exit,
    .exit = ipv6_frag_net_exit,
    .id = nullptr,
    .size = 0,
};

constexpr inet6_upper_protocol frag_protocol_record = {ipv6_frag_receive, nullptr,
						       INET6_PROTO_NOPOLICY};

} // namespace

extern "C" {

int ipv6_frag_receive(skbuff *skb)
{
	net_namespace *net = ipv6_skb_net(skb);
	ipv6_skb_cb *cb = ipv6_cb(skb);
	ipv6_dev_state *idev = ipv6_skb_idev(skb);
	/* Behind a layer-3 master the counters are those of the device the packet came in on. */
	if (skb->dev && (skb->dev->priv_flags & NETDEV_PRIV_L3MDEV_MASTER)) {
		net_device *in = netdev_lookup_index_rcu(net, cb->iif);
		idev = in ? ipv6_dev_state_of(in) : nullptr;
	}
	u32 fh_pos = u32(skb_transport_header(skb) - skb_network_header(skb));
	ipv6_header *h;
	ipv6_frag_header *fh;
	if (cb->flags & IP6_CB_REASSEMBLED)
		goto fail_hdr;
	ipv6_count(net, idev, IP6STAT_REASMREQDS);
	if (ipv6_hdr(skb)->payload_len == be16{} ||
	    !pskb_may_pull(skb,
			   u32(skb_transport_header(skb) - skb->data) + sizeof(ipv6_frag_header)))
		goto fail_hdr;
	h = ipv6_hdr(skb);
	fh = reinterpret_cast<ipv6_frag_header *>(skb_transport_header(skb));
	if (!(be16_to_cpu(fh->frag_off) & (IPV6_FRAG_OFFSET | IPV6_FRAG_MORE))) {
		skb->transport_header = u16(skb->transport_header + sizeof(ipv6_frag_header));
		ipv6_count(net, idev, IP6STAT_REASMOKS);
		cb->nhoff = u16(fh_pos);
		cb->flags |= IP6_CB_REASSEMBLED;
		return 1;
	}
	if (!(be16_to_cpu(fh->frag_off) & IPV6_FRAG_OFFSET)) {
		/* A first fragment holds the whole header chain and the upper header's start. */
		u8 nexthdr = h->nexthdr;
		be16 frag_off;
		int start = skb_network_offset(skb) + int(sizeof(ipv6_header));
		int off = ipv6_skip_ext_headers(skb, start, &nexthdr, &frag_off);
		if (off >= 0 && !(be16_to_cpu(frag_off) & IPV6_FRAG_OFFSET) &&
		    u32(off) + upper_header_need(nexthdr) > skb->len) {
			ipv6_count(net, idev, IP6STAT_INHDRERRORS);
			icmp6_send(skb, ICMPV6_PARAMPROB, ICMPV6_HDR_INCOMP, 0, nullptr, cb);
			sk_skb_reason_drop(nullptr, skb, DROP_IP_INHDR);
			return -1;
		}
	}
	{
		/* The data at the fragment header from here on. */
		(void)skb_pull(skb, u32(skb_transport_header(skb) - skb->data));
		frag_v6_key key = {};
		key.saddr = h->saddr;
		key.daddr = h->daddr;
		key.user = 0;
		key.id = fh->identification;
		if (__ipv6_addr_type(&h->daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL))
			key.iif = skb->dev->ifindex;
		rcu_read_lock();
		frag_queue *q = frag_queue_find(ipv6_net(net)->fqdir, &key);
		if (!q) {
			rcu_read_unlock();
			ipv6_count(net, idev, IP6STAT_REASMFAILS);
			sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
			return -1;
		}
		int refs = 0;
		u32 prob = 0;
		spin_lock(&q->lock);
		int ret = frag_queue_add(fq_of(q), skb, idev, &prob, &refs);
		spin_unlock(&q->lock);
		rcu_read_unlock();
		frag_queue_put(q, refs);
		if (prob) {
			ipv6_count(net, idev, IP6STAT_INHDRERRORS);
			icmp6_send(skb, ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, prob, nullptr, cb);
			sk_skb_reason_drop(nullptr, skb, DROP_IP_INHDR);
			return -1;
		}
		return ret;
	}
fail_hdr:
	ipv6_count(net, idev, IP6STAT_INHDRERRORS);
	icmp6_send(skb, ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, fh_pos, nullptr, cb);
	sk_skb_reason_drop(nullptr, skb, DROP_IP_INHDR);
	return -1;
}

int ipv6_frag_start(void)
{
	ip6_frags.qsize = sizeof(ipv6_frag_queue);
	ip6_frags.constructor = ipv6_frag_queue_init;
	ip6_frags.destructor = nullptr;
	ip6_frags.expire = ipv6_frag_timeout;
	ip6_frags.frags_cache_name = "ip6-frags";
	ip6_frags.rhash_params.key_len = sizeof(frag_v6_key);
	ip6_frags.rhash_params.key_offset = u16(__builtin_offsetof(frag_queue, key));
	ip6_frags.rhash_params.head_offset = u16(__builtin_offsetof(frag_queue, node));
	ip6_frags.rhash_params.automatic_shrinking = 1;
	TRY(frag_protocol_init(&ip6_frags));
	if (ipv6_upper_protocol_add(&frag_protocol_record, NEXTHDR_FRAGMENT)) {
		frag_protocol_fini(&ip6_frags);
		return -EEXIST;
	}
	ip6frag_global_settings =
	    net_sysctl_register(&init_net, "net/ipv6", ip6frag_secret_table, 1);
	if (!ip6frag_global_settings) {
		(void)ipv6_upper_protocol_remove(&frag_protocol_record, NEXTHDR_FRAGMENT);
		frag_protocol_fini(&ip6_frags);
		return -ENOMEM;
	}
	int err = register_pernet_subsys(&ipv6_frag_net_ops);
	if (err) {
		net_sysctl_unregister(ip6frag_global_settings);
		ip6frag_global_settings = nullptr;
		(void)ipv6_upper_protocol_remove(&frag_protocol_record, NEXTHDR_FRAGMENT);
		frag_protocol_fini(&ip6_frags);
	}
	return err;
}

void ipv6_frag_stop(void)
{
	/* No fragment arrives once the protocol is gone; then each namespace's queues go. */
	(void)ipv6_upper_protocol_remove(&frag_protocol_record, NEXTHDR_FRAGMENT);
	unregister_pernet_subsys(&ipv6_frag_net_ops);
	net_sysctl_unregister(ip6frag_global_settings);
	ip6frag_global_settings = nullptr;
	frag_protocol_fini(&ip6_frags);
}

} // extern "C"
