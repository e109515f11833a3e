/*
 * The UDP receive path over IPv4 and the reader side: length and checksum
 * checks (short datagrams are checked at once, longer ones while they are
 * copied to the reader), delivery to one socket or to every socket a
 * broadcast or multicast datagram matches, port unreachable for a closed
 * port, ICMP errors for the sender's socket, the memory-accounted hand-off
 * through the producer list into the receive queue, and the reader's two
 * queues with the batched release of receive memory.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/inetdevice.h>
#include <norva/iov_iter.h>
#include <norva/ipv6.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/poll.h>
#include <norva/scm.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>

#include <asm/checksum.h>

#include "udp_internal.h"

namespace
{

constexpr u32 UDP_EARLY_VERIFY = 76;
constexpr unsigned SIOCOUTQ = 0x40047473, SIOCINQ = 0x4004667f;

// Adds the bits above 32 back into the low half, as one's complement sums need. The loop is there
// because that addition can carry again: 0xffffffffffffffff gives 0x1fffffffe first, then
// 0xffffffff.
u32 fold32(u64 acc)
{
	while (acc >> 32)
		acc = (acc & 0xffffffffu) + (acc >> 32);
	return u32(acc);
}

udp_header *udp_hdr(const skbuff *skb)
{
	return reinterpret_cast<udp_header *>(skb_transport_header(skb));
}

// Gives the size udp_enqueue stored in the scratch word, without the flag bit. Releases use this
// number and not truesize, so what is given back equals what was charged. Valid only for a
// datagram that has been through udp_enqueue.
u32 skb_true_size(skbuff *skb)
{
	return *udp_skb_scratch(skb) & ~UDP_SKB_STATELESS;
}

/* A checksum error inside the per-socket path: counted, dropped. */
int csum_error(sock *sk, skbuff *skb)
{
	net_namespace *net = sock_net(sk);
	udp_count_of(net, skb, UDPSTAT_INCSUMERRORS);
	udp_count_of(net, skb, UDPSTAT_INERRORS);
	sock_drops_inc(sk);
	sk_skb_reason_drop(sk, skb, DROP_UDP_CSUM);
	return -1;
}

/* Inlined into the common receive: one call a datagram less. */
__always_inline int udp_queue_one(sock *sk, skbuff *skb)
{
	net_namespace *net = sock_net(sk);
	udp_sock *up = udp_sk(sk);
	// The hook sees only datagrams with a good checksum. A positive answer lets the datagram go on
	// as ordinary UDP; zero or less means the hook dealt with it, and a negative value names a
	// protocol to deliver it to: -4 is returned as 4. A positive result of this function therefore
	// leaves the buffer with the caller, any other has consumed it.
	if (udp_encap_switch_is_on() && up->encap_kind && up->encap_recv) {
		if (udp_checksum_bad(skb))
			return csum_error(sk, skb);
		// Read before the call, as the buffer may be gone once the hook has taken it.
		bool over_ipv6 = skb->protocol == cpu_to_be16(ETH_P_IPV6);
		int r = up->encap_recv(sk, skb);
		if (r <= 0) {
			/* The hook took the packet: counted by the family it had. */
			if (over_ipv6)
				udp6_count(net, UDPSTAT_INDATAGRAMS);
			else
				udp_count(net, UDPSTAT_INDATAGRAMS);
			return -r;
		}
	}
	// With a filter attached the checksum cannot wait for the copy: the filter would otherwise
	// judge unverified bytes.
	if (__atomic_load_n(&sk->filter, __ATOMIC_RELAXED) && udp_checksum_bad(skb))
		return csum_error(sk, skb);
	if (sk_filter_trim_cap(sk, skb, sizeof(udp_header))) {
		udp_count_of(net, skb, UDPSTAT_INERRORS);
		sock_drops_inc(sk);
		sk_skb_reason_drop(sk, skb, DROP_SOCKET_FILTER);
		return -1;
	}
	// The later check sums from skb->data on, which is about to move past the UDP header. The
	// header is added to the running sum here, on top of the pseudo-header; without it each
	// deferred check would miss eight bytes and fail.
	if (!skb->csum_valid && skb->ip_summed == SKB_CSUM_NONE)
		skb->csum = __csum_partial(skb->data, sizeof(udp_header), skb->csum);
	(void)skb_pull(skb, sizeof(udp_header));
	ip_pktinfo_prepare(sk, skb);
	int err = udp_enqueue(sk, skb);
	if (err < 0) {
		// udp_enqueue has already raised the socket's drop count when it returns an error, so only
		// the protocol counters are raised here.
		udp_count_of(net, skb, err == -ENOMEM ? UDPSTAT_RCVBUFERRORS : UDPSTAT_MEMERRORS);
		udp_count_of(net, skb, UDPSTAT_INERRORS);
		sk_skb_reason_drop(sk, skb, err == -ENOMEM ? DROP_SOCKET_RCVBUFF : DROP_PROTO_MEM);
		return -1;
	}
	return 0;
}

/* A train the socket cannot take is cut here into its datagrams. */
[[gnu::noinline]] int udp_queue_train(sock *sk, skbuff *skb)
{
	// The train is consumed on each path and the result is always 0, so the caller has nothing
	// left to free or to deliver elsewhere.
	const skbuff_shared_info *si = skb_shinfo(skb);
	net_namespace *net = sock_net(sk);
	if (si->gso_type & SKB_GSO_UDP) {
		sock_drops_inc(sk);
		udp_count(net, UDPSTAT_INERRORS);
		sk_skb_reason_drop(sk, skb, DROP_NOT_SPECIFIED);
		return 0;
	}
	// Taken before the cut, so that a failed cut can be counted as that many lost datagrams. A
	// train that does not state its number counts as one.
	u32 segs_count = si->gso_segs ? si->gso_segs : 1;
	// Segmentation needs the lower headers in front of the data again. With a 14-byte link header
	// and a 20-byte IP header before the UDP header, 34 bytes are pushed back; without a link
	// header, only the 20.
	u8 *start =
	    skb_mac_header_was_set(skb) ? skb->head + skb->mac_header : skb_network_header(skb);
	if (start < skb->data)
		(void)skb_push(skb, u32(skb->data - start));
	if (skb->pkt_type == SKB_PKT_LOOPBACK)
		skb->ip_summed = SKB_CSUM_PARTIAL;
	netdev_features features = NETIF_F_SG;
	// Offering the checksum features lets the cut leave the segments' checksums uncomputed. A
	// socket with convert_csum set is not offered them.
	if (!inet_sk(sk)->convert_csum)
		features |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
	skbuff *segs = __skb_gso_segment(skb, features, false);
	if (is_error_or_null(segs)) {
		sock_drops_add(sk, int(segs_count));
		for (u32 i = 0; i < segs_count; i++)
			udp_count(net, UDPSTAT_INERRORS);
		sk_skb_reason_drop(sk, skb, DROP_NOT_SPECIFIED);
		return 0;
	}
	skb_free_now(skb);
	while (segs) {
		// The link is saved and cleared first, because udp_enqueue uses the same next field for
		// the producer list.
		skbuff *seg = segs;
		segs = seg->next;
		seg->next = nullptr;
		(void)skb_pull(seg, u32(skb_transport_header(seg) - seg->data));
		if (seg->ip_summed == SKB_CSUM_NONE)
			seg->csum_valid = 1;
		/* A segment an encapsulation handler hands back goes to the protocol it names,
		 * of its own family. */
		int r = udp_queue_one(sk, seg);
		// Only a positive result leaves the segment in our hands, so its protocol may be read only
		// then.
		if (r > 0 && seg->protocol == cpu_to_be16(ETH_P_IP))
			ip_deliver_protocol(net, seg, u8(r));
		else if (r > 0 && seg->protocol == cpu_to_be16(ETH_P_IPV6))
			ipv6_deliver_upper(net, seg, r, true);
		else if (r > 0)
			skb_free_now(seg);
	}
	return 0;
}

/* A train the socket takes whole, or one datagram, goes to the queue; another train is cut.
 * Inlined into the unicast delivery. */
__always_inline int queue_rcv(sock *sk, skbuff *skb)
{
	const skbuff_shared_info *si = skb_shinfo(skb);
	if (!si->gso_size ||
	    ((si->gso_type & SKB_GSO_UDP_L4) && udp_flag(sk, udp_flag_bit::accept_l4)) ||
	    ((si->gso_type & SKB_GSO_FRAGLIST) && udp_flag(sk, udp_flag_bit::accept_fraglist)))
		return udp_queue_one(sk, skb);
	return udp_queue_train(sk, skb);
}

__always_inline int udp_unicast_deliver(sock *sk, skbuff *skb)
{
	// Turns the positive protocol number back into a negative one for the return value of
	// udp4_rcv. A hook that answered -4 gives 4 in udp_queue_one and -4 here; everything else
	// becomes 0.
	int r = queue_rcv(sk, skb);
	return r > 0 ? -r : 0;
}

/* Every socket a broadcast or multicast datagram matches gets it (clones to all but the
 * first). */
int multicast_deliver(net_namespace *net, skbuff *skb, const ipv4_header *h, const udp_header *uh,
		      int dif)
{
	u16 port = be16_to_cpu(uh->dest);
	udp_hash_table *t = udp_net(net)->table;
	udp_hash_slot *slot = &t->primary[(u32(port) + net_hash_mix(net)) & t->mask];
	udp_hash_slot *walks[2] = {slot, nullptr};
	// The primary chain is picked by port alone and may hold many sockets bound to other
	// addresses. Beyond ten entries the address-and-port chains are walked instead: one for the
	// destination address, one for sockets bound to no address.
	bool by_addr = slot->count > 10;
	if (by_addr) {
		walks[0] = &t->secondary[udp4_addr_port_hash(net, h->daddr, port) & t->mask];
		walks[1] = &t->secondary[udp4_addr_port_hash(net, be32{}, port) & t->mask];
		// Both hashes can land on the same chain. Walking it twice would give each matching socket
		// two copies.
		if (walks[1] == walks[0])
			walks[1] = nullptr;
	}
	sock *first = nullptr;
	for (udp_hash_slot *w : walks) {
		if (!w)
			continue;
		for (hash_list_node *n = w->head.first; n; n = n->next) {
			sock *sk = by_addr ? hash_list_entry(n, sock, bind_node)
					   : hash_list_entry(n, sock, node);
			if (!udp4_mcast_match(net, sk, port, h->daddr, uh->source, h->saddr, dif, 0,
					      port))
				continue;
			// The first match is only remembered. It gets the original after the walk, since
			// delivery gives the buffer away and the clones are made from it; one match thus costs
			// no clone.
			if (!first) {
				first = sk;
				continue;
			}
			udp_queue_clone(net, sk, skb);
		}
	}
	if (first) {
		// A protocol number handed back by a hook is not followed up for these datagrams; the
		// buffer is simply freed.
		if (udp_queue_rcv(first, skb) > 0)
			skb_free_now(skb);
	} else {
		udp_count(net, UDPSTAT_IGNOREDMULTI);
		skb_free_now(skb);
	}
	return 0;
}

// udp_memory_allocated counts pages of 4096 bytes, and the caller passes a multiple of that. Zero
// or a negative amount changes nothing.
void rmem_reclaim(int amt)
{
	if (amt > 0)
		atomic_sub(amt / 4096, &udp_memory_allocated);
}

/* Room in the forward allocation for size bytes, charging whole pages to UDP's memory. */
bool rmem_schedule(sock *sk, u32 size)
{
	// Called under the receive queue's lock, which guards forward_alloc; the caller subtracts size
	// itself. With 1000 bytes left and 5000 wanted, the missing 4000 round up to one page,
	// forward_alloc becomes 5096, and 96 remain after the caller's subtraction.
	if (int(size) <= sk->forward_alloc)
		return true;
	int pages = int((size - u32(sk->forward_alloc) + 4095) / 4096);
	// The counter is shared by all UDP sockets, so the pages are added first and taken back if the
	// total exceeds the limit. On failure forward_alloc is untouched.
	int now = atomic_add_return(pages, &udp_memory_allocated);
	if (now > udp_mem[2]) {
		atomic_sub(pages, &udp_memory_allocated);
		return false;
	}
	sk->forward_alloc += pages * 4096;
	return true;
}

/* Appends the whole of from to the tail of to (both locked by the caller). */
void splice_tail(skbuff_queue *from, skbuff_queue *to)
{
	while (skbuff *skb = __skb_dequeue(from))
		__skb_queue_tail(to, skb);
}

} // namespace

const ip_tunnel_encap_handler *ip_tunnel_encap_handlers[IP_TUNNEL_ENCAP_SLOTS];

extern "C" {

u32 udp4_pseudo_sum(be32 saddr, be32 daddr, u32 len)
{
	return fold32(u64(be32_to_cpu(saddr)) + be32_to_cpu(daddr) + IPPROTO_UDP + len);
}

// The sum includes the checksum the sender wrote, so an intact datagram folds to 0xffff. The
// result is not remembered here: a caller that wants to avoid a second pass sets csum_valid
// itself.
bool udp_checksum_bad(skbuff *skb)
{
	if (skb->csum_valid)
		return false;
	return csum_fold_partial(skb_checksum(skb, 0, skb->len, skb->csum)) != 0xffff;
}

int udp_queue_rcv(sock *sk, skbuff *skb)
{
	return queue_rcv(sk, skb);
}

// The original stays with the caller, also when cloning fails; the loss is then counted against
// this socket as a receive buffer error.
void udp_queue_clone(net_namespace *net, sock *sk, skbuff *skb)
{
	skbuff *c = skb_clone(skb, GFP_ATOMIC);
	if (!c) {
		sock_drops_inc(sk);
		udp_count_of(net, skb, UDPSTAT_RCVBUFERRORS);
		udp_count_of(net, skb, UDPSTAT_INERRORS);
		return;
	}
	if (udp_queue_rcv(sk, c) > 0)
		skb_free_now(c);
}

// Producers push onto a lock-free list, and only the one that found it empty takes the receive
// queue's lock and moves the whole batch. On 0 the buffer is no longer the caller's, even if it
// was rejected for lack of memory further down; on -ENOMEM it still is.
int udp_enqueue(sock *sk, skbuff *skb)
{
	udp_sock *up = udp_sk(sk);
	udp_producer_queue *pq = up->producer_queue;
	// Bytes still on the producer list are not yet in rmem_alloc, so both are added to judge how
	// full the socket is.
	u32 rmem =
	    u32(atomic_read(&sk->rmem_alloc)) + __atomic_load_n(&pq->bytes, __ATOMIC_RELAXED);
	u32 rcvbuf = u32(__atomic_load_n(&sk->rcvbuf, __ATOMIC_RELAXED));
	u32 size = skb->truesize;
	// A datagram larger than the whole buffer is still let in when nothing is queued: with rcvbuf
	// 2304 and rmem 0, a size of 4000 passes, and the next one is refused. For buffers above
	// 0x3fffffff bytes this exception does not apply.
	if (rmem + size > rcvbuf && (rcvbuf > 0x3fffffffu || rmem)) {
		sock_drops_inc(sk);
		return -ENOMEM;
	}
	// The datagram may wait long after its receipt, so it keeps neither the device nor the route.
	skb->dev = nullptr;
	skb_dst_drop(skb);
	*udp_skb_scratch(skb) = size | UDP_SKB_STATELESS;
	__atomic_fetch_add(&pq->bytes, size, __ATOMIC_RELAXED);
	skbuff *old = __atomic_load_n(&pq->head, __ATOMIC_RELAXED);
	// A failed exchange loads the current head into old, so the link is set anew on each try. The
	// release order makes the link and the stored size visible to the producer that takes the list
	// with acquire order.
	do
		skb->next = old;
	while (!__atomic_compare_exchange_n(&pq->head, &old, skb, true, __ATOMIC_RELEASE,
					    __ATOMIC_RELAXED));
	// A non-null head means the producer that found the list empty has not taken it yet, so it
	// will take this datagram as well.
	if (old)
		return 0; /* another producer drains */
	u32 dropcount = sock_flag(sk, SOCK_FLAG_RXQ_OVFL) ? sock_drops_read(sk) : 0;
	skbuff_queue *q = &sk->receive_queue;
	unsigned long irq = spin_lock_irqsave_flags(&q->lock);
	// The list is taken only with the lock held. Taken before it, a later batch could win the lock
	// and be queued ahead of an earlier one.
	skbuff *list = __atomic_exchange_n(&pq->head, nullptr, __ATOMIC_ACQUIRE);
	/* Arrival order. */
	skbuff *rev = nullptr;
	// Pushing puts the newest first: datagrams A, B, C arrive here as C, B, A and are turned
	// round.
	while (list) {
		skbuff *next = list->next;
		list->next = rev;
		rev = list;
		list = next;
	}
	skbuff *rejected = nullptr;
	u32 accepted = 0, batch = 0, taken = 0;
	while (rev) {
		skbuff *next = rev->next;
		u32 sz = skb_true_size(rev);
		// Counts rejected datagrams too, since all of them were added to the producer list's byte
		// count.
		batch += sz;
		if (rmem_schedule(sk, sz)) {
			sk->forward_alloc -= int(sz);
			sock_skb_cb(rev)->dropcount = dropcount;
			__skb_queue_tail(q, rev);
			accepted += sz;
			taken++;
		} else {
			// Set aside and freed after the unlock, to keep the locked section short.
			rev->next = rejected;
			rejected = rev;
		}
		rev = next;
	}
	// Charged once for the batch, before the lock is dropped. Releases also subtract under this
	// lock, so no datagram is released before it was charged.
	atomic_add(int(accepted), &sk->rmem_alloc);
	spin_unlock_irqrestore(&q->lock, irq);
	if (!sock_flag(sk, SOCK_FLAG_DEAD))
		for (u32 i = 0; i < taken; i++)
			sk->data_ready(sk);
	u32 nrej = 0;
	while (rejected) {
		skbuff *next = rejected->next;
		rejected->next = nullptr;
		udp_count_of(sock_net(sk), rejected, UDPSTAT_MEMERRORS);
		udp_count_of(sock_net(sk), rejected, UDPSTAT_INERRORS);
		sk_skb_reason_drop(sk, rejected, DROP_PROTO_MEM);
		nrej++;
		rejected = next;
	}
	if (nrej)
		sock_drops_add(sk, int(nrej));
	// Subtracted only after rmem_alloc has been raised: for a moment the batch counts twice, but
	// it is never missing from the check made by other producers.
	__atomic_fetch_sub(&pq->bytes, batch, __ATOMIC_RELAXED);
	return 0;
}

// Expects skb->data at the UDP header. Returns 0 when the datagram is finished with, or a negative
// protocol number when an encapsulation hook wants it delivered to another protocol.
int udp4_rcv(skbuff *skb)
{
	net_namespace *net = dev_net(skb->dev);
	if (!pskb_may_pull(skb, sizeof(udp_header))) {
		udp_count(net, UDPSTAT_INERRORS);
		sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		return 0;
	}
	const ipv4_header *h = ip_hdr(skb);
	udp_header *uh = udp_hdr(skb);
	u32 ulen = be16_to_cpu(uh->len);
	// A zero length is accepted only for a train, whose size then comes from the buffer. Any other
	// datagram with length zero fails the next check.
	if (!ulen && skb_shinfo(skb)->gso_size)
		ulen = skb->len;
	if (ulen < sizeof(udp_header) || ulen > skb->len) {
		udp_count(net, UDPSTAT_INERRORS);
		sk_skb_reason_drop(nullptr, skb, DROP_PKT_TOO_SMALL);
		return 0;
	}
	// Bytes behind the datagram are cut off, as the checksum and the reader both go by skb->len.
	// With 40 bytes present and a length field of 28, the last 12 go.
	if (ulen < skb->len && pskb_trim(skb, ulen)) {
		udp_count(net, UDPSTAT_INERRORS);
		sk_skb_reason_drop(nullptr, skb, DROP_PKT_TOO_SMALL);
		return 0;
	}
	// Trimming may move the headers, so both pointers are fetched again.
	h = ip_hdr(skb);
	uh = udp_hdr(skb);
	/* Checksum: known good, absent, verified now (short datagrams) or at copy time. */
	skb->csum_valid = 0;
	// A zero checksum field means the sender computed none, which UDP over IPv4 permits.
	if (skb->ip_summed == SKB_CSUM_UNNECESSARY || skb->ip_summed == SKB_CSUM_PARTIAL ||
	    uh->check == be16{}) {
		skb->csum_valid = 1;
		skb->ip_summed = SKB_CSUM_NONE;
	} else {
		skb->ip_summed = SKB_CSUM_NONE;
		skb->csum = udp4_pseudo_sum(h->saddr, h->daddr, ulen);
		// The length includes the header, so at most 68 bytes of payload are checked here. Longer
		// datagrams carry the pseudo-header sum in csum until a filter, a hook or the reader needs
		// the answer.
		if (ulen <= UDP_EARLY_VERIFY) {
			if (udp_checksum_bad(skb)) {
				udp_count(net, UDPSTAT_INCSUMERRORS);
				udp_count(net, UDPSTAT_INERRORS);
				sk_skb_reason_drop(nullptr, skb, DROP_UDP_CSUM);
				return 0;
			}
			skb->csum_valid = 1;
		}
	}
	int dif = ipv4_cb(skb)->iif;
	if (skb->sk && skb_sk_is_prefetched(skb)) {
		/* Early demultiplexing found the socket: no lookup, no port-sharing choice among
		 * connected members. */
		sock *sk = skb->sk;
		// udp4_early_demux takes no reference on the socket, so the field and its destructor are
		// cleared without dropping one.
		skb->sk = nullptr;
		skb->destructor = nullptr;
		if (sk->state != UDP_STATE_ESTABLISHED)
			if (sock *m = inet_reuseport_select(
				sk, skb, sizeof(udp_header), net, h->saddr, uh->source, h->daddr,
				be16_to_cpu(uh->dest), udp4_four_tuple_hash))
				sk = m;
		(void)udp_set_rx_route(sk, skb_dst(skb));
		return udp_unicast_deliver(sk, skb);
	}
	if (ipv4_cb(skb)->flags & (IPV4_CB_BROADCAST | IPV4_CB_MULTICAST))
		return multicast_deliver(net, skb, h, uh, dif);
	sock *sk = udp4_lookup(net, h->saddr, uh->source, h->daddr, uh->dest, dif, 0, skb);
	if (sk)
		return udp_unicast_deliver(sk, skb);
	// Verified before answering: a damaged datagram may show a wrong port, and its sender should
	// not be told that a port is closed because of it.
	if (udp_checksum_bad(skb)) {
		udp_count(net, UDPSTAT_INCSUMERRORS);
		udp_count(net, UDPSTAT_INERRORS);
		sk_skb_reason_drop(nullptr, skb, DROP_UDP_CSUM);
		return 0;
	}
	udp_count(net, UDPSTAT_NOPORTS);
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, be32{});
	sk_skb_reason_drop(nullptr, skb, DROP_NO_SOCKET);
	return 0;
}

/* The tunnel an error about a quoted datagram belongs to (the encapsulation switch on): the
 * socket found, kept if its error lookup takes the packet (or it has none); else the socket
 * of the reverse direction when its error lookup takes it. With neither, the handler table
 * may consume the error (*consumed). The headers point at the quoted datagram meanwhile. */
static sock *udp4_tunnel_lookup(skbuff *skb, const ipv4_header *q, const udp_header *uh, sock *sk,
				u32 info, bool *consumed)
{
	// The error lookups and handlers find the quoted packet through these two offsets, so they are
	// pointed at it and put back before returning.
	u16 network = skb->network_header, transport = skb->transport_header;
	skb->network_header = u16(reinterpret_cast<const u8 *>(q) - skb->head);
	skb->transport_header = u16(skb->network_header + ipv4_header_len(q));
	// A non-zero answer from the error lookup means the packet is not this socket's.
	if (sk) {
		if (udp_sk(sk)->encap_error_lookup && udp_sk(sk)->encap_error_lookup(sk, skb))
			sk = nullptr;
	} else {
		sk = udp4_lookup(dev_net(skb->dev), q->daddr, uh->source, q->saddr, uh->dest,
				 skb->dev->ifindex, 0, nullptr);
		if (sk &&
		    (!udp_sk(sk)->encap_error_lookup || udp_sk(sk)->encap_error_lookup(sk, skb)))
			sk = nullptr;
	}
	*consumed = false;
	for (int i = 0; !sk && i < IP_TUNNEL_ENCAP_SLOTS; i++) {
		// Read once, so that the pointer tested is the one called even if the slot changes
		// meanwhile.
		const ip_tunnel_encap_handler *h = load_once(ip_tunnel_encap_handlers[i]);
		if (h && h->err_handler && h->err_handler(skb, info) == 0) {
			*consumed = true;
			break;
		}
	}
	skb->network_header = network;
	skb->transport_header = transport;
	return sk;
}

// Expects skb->data at the ICMP header, followed by the quoted IP header. Returns 0 when the error
// was handled or deliberately ignored, and -ENOENT when no owner was found.
int udp4_err(skbuff *skb, u32 info)
{
	net_namespace *net = dev_net(skb->dev);
	auto *icmp = reinterpret_cast<const icmp_header *>(skb->data);
	auto *q = reinterpret_cast<const ipv4_header *>(skb->data + sizeof(icmp_header));
	u32 qlen = ipv4_header_len(q);
	udp_header quoted;
	if (skb_copy_bits(skb, sizeof(icmp_header) + qlen, &quoted, sizeof(quoted)))
		return -ENOENT;
	sock *sk = udp4_lookup(net, q->daddr, quoted.dest, q->saddr, quoted.source,
			       skb->dev->ifindex, 0, nullptr);
	bool tunnel = false;
	if (!sk || udp_sk(sk)->encap_kind) {
		if (!udp_encap_switch_is_on()) {
			icmp_count(net, ICMPSTAT_INERRORS);
			return -ENOENT;
		}
		bool consumed;
		sk = udp4_tunnel_lookup(skb, q, &quoted, sk, info, &consumed);
		if (!sk)
			return consumed ? 0 : -ENOENT;
		tunnel = true;
	}
	inet_socket_record *inet = inet_sk(sk);
	if ((icmp->type == ICMP_DEST_UNREACH && icmp->code == ICMP_FRAG_NEEDED &&
	     inet->pmtudisc == IP_PMTUDISC_DONT) ||
	    icmp->type == ICMP_SOURCE_QUENCH || icmp->type == ICMP_REDIRECT)
		return 0;
	if (icmp->type == ICMP_DEST_UNREACH && icmp->code == ICMP_FRAG_NEEDED)
		ip4_dgram_pmtu_learnt(sk);
	bool harderr;
	int err = icmp_error_errno(icmp->type, icmp->code, &harderr);
	u8 *payload = const_cast<u8 *>(skb->data) + sizeof(icmp_header) + qlen + sizeof(udp_header);
	// A tunnel learns of the error through its own hook only; sk->err stays as it is.
	if (tunnel) {
		if (udp_sk(sk)->encap_error_recv)
			udp_sk(sk)->encap_error_recv(sk, skb, err, quoted.dest, info, payload);
		return 0;
	}
	// With the option set, each error that gets this far is queued and reported. Without it only a
	// hard error on a connected socket is, since an unconnected one could not tell which
	// destination it concerns.
	if (inet_flag(sk, INET_FLAG_RECVERR)) {
		ip_queue_icmp_error(sk, skb, err, quoted.dest, info, payload);
	} else if (!harderr || sk->state != UDP_STATE_ESTABLISHED) {
		return 0;
	}
	// recv_next looks at the pending error before it looks at the queues, so the next receive call
	// returns it.
	sk->err = err;
	sk->error_report(sk);
	return 0;
}

/* The reader. */

/* The receive queue's lock is taken here unless the caller holds it. */
void udp_release_rmem(sock *sk, u32 size, int partial, bool queue_locked) NO_THREAD_SAFETY_ANALYSIS
{
	udp_sock *up = udp_sk(sk);
	u32 threshold = u32(__atomic_load_n(&sk->rcvbuf, __ATOMIC_RELAXED)) / 4;
	up->release_threshold = threshold;
	// Small releases are saved up until they reach a quarter of the receive buffer or the reader
	// queue runs empty. With rcvbuf 212992 the threshold is 53248: reads of 2304 bytes each
	// release at the 24th. Until then the bytes stay charged in rmem_alloc.
	if (partial) {
		up->release_deficit += size;
		size = up->release_deficit;
		if (size < threshold && !skb_queue_empty(&up->reader_queue))
			return;
	} else {
		size += up->release_deficit;
	}
	up->release_deficit = 0;
	skbuff_queue *q = &sk->receive_queue;
	unsigned long irq = 0;
	if (!queue_locked)
		irq = spin_lock_irqsave_flags(&q->lock);
	// Only whole pages go back to the shared counter; the rest stays in forward_alloc. Subtracting
	// partial keeps one page on an exact fit: with 8192 bytes and forward_alloc 0, a partial
	// release returns 4096 and a full one 8192.
	int amt = (int(size) + sk->forward_alloc - partial) & ~4095;
	sk->forward_alloc += int(size) - amt;
	rmem_reclaim(amt);
	atomic_sub(int(size), &sk->rmem_alloc);
	splice_tail(q, &up->reader_queue);
	if (!queue_locked)
		spin_unlock_irqrestore(&q->lock, irq);
}

void udp_skb_release(sock *sk, skbuff *skb)
{
	udp_release_rmem(sk, skb_true_size(skb), 1, false);
}

void udp_consume_skb(sock *sk, skbuff *skb, int len)
{
	/* A peek passes a negative length and so moves the offset on. */
	if (udp_sk(sk)->peek_offset_used) {
		int po = __atomic_load_n(&sk->peek_off, __ATOMIC_RELAXED);
		if (po >= 0) {
			// A peek of 100 bytes at offset 20 passes -100 and moves the offset to 120; a read of
			// 150 then gives -30, stored as 0. A negative stored offset means the feature is off
			// and is left alone.
			po -= len;
			__atomic_store_n(&sk->peek_off, po < 0 ? 0 : po, __ATOMIC_RELAXED);
		}
	}
	sk_skb_reason_drop(sk, skb, DROP_CONSUMED);
}

} // extern "C"

namespace
{

/* The next datagram: inlined into the receive call, which every read takes. */
__always_inline skbuff *recv_next(sock *sk, unsigned flags, int *off, int *err)
{
	// Looks in the reader queue first, which producers do not touch, and goes to the contended
	// receive queue only when that yields nothing. Returns null with *err set, where 0 stands for
	// a shut down socket.
	udp_sock *up = udp_sk(sk);
	skbuff_queue *rq = &up->reader_queue, *q = &sk->receive_queue;
	long timeo = sock_rcvtimeo(sk, flags & SOCK_MSG_DONTWAIT);
	for (;;) {
		int e = sock_error(sk);
		if (e) {
			*err = e;
			return nullptr;
		}
		skbuff *last;
		for (;;) {
			if (!skb_queue_empty(rq)) {
				/* A peek steps over whole datagrams before the offset. */
				skbuff *skb = skb_take_datagram(sk, rq, flags, off, err, &last);
				if (skb) {
					// A peeked datagram stays queued and so stays charged.
					if (!(flags & SOCK_MSG_PEEK))
						udp_skb_release(sk, skb);
					return skb;
				}
			}
			if (skb_queue_empty(q)) {
				// last records the tail this reader saw, for the wait below. The tail of an empty
				// queue is the queue head itself.
				last = reinterpret_cast<skbuff *>(q);
				break;
			}
			unsigned long irq = spin_lock_irqsave_flags(&rq->lock);
			spin_lock(&q->lock);
			bool empty = skb_queue_empty(q);
			// Taken before the splice empties the queue.
			last = q->prev;
			splice_tail(q, rq);
			/* A read takes its datagram here, under both locks, and releases its memory
			 * with the receive queue still locked; a peek goes round again. */
			skbuff *skb = nullptr;
			// If the receive queue held anything, the reader queue cannot be empty after the
			// splice, so the dequeue needs no null check.
			if (!empty && !(flags & SOCK_MSG_PEEK)) {
				skb = __skb_dequeue(rq);
				udp_release_rmem(sk, skb_true_size(skb), 1, true);
			}
			spin_unlock(&q->lock);
			spin_unlock_irqrestore(&rq->lock, irq);
			if (skb)
				return skb;
			if (empty)
				break;
		}
		// Tested only once both queues had nothing to offer, so datagrams that arrived before the
		// shutdown can still be read.
		if (sk->shutdown & SOCK_RCV_SHUTDOWN) {
			*err = 0;
			return nullptr;
		}
		*err = -EAGAIN;
		if (!timeo || sock_wait_for_datagram(sk, q, err, &timeo, last))
			return nullptr;
	}
}

} // namespace

extern "C" {

skbuff *__skb_recv_udp(sock *sk, unsigned flags, int *off, int *err)
{
	return recv_next(sk, flags, off, err);
}

// Returns the length of the first datagram with a good checksum, or -1 if there is none; 0 is a
// real answer, for an empty datagram. Damaged ones ahead of it are dropped on the way.
int udp_first_packet_length(sock *sk)
{
	udp_sock *up = udp_sk(sk);
	skbuff_queue *rq = &up->reader_queue;
	u32 total = 0;
	int res = -1;
	unsigned long irq = spin_lock_irqsave_flags(&rq->lock);
	for (;;) {
		skbuff *skb;
		while ((skb = skb_peek(rq)) && udp_checksum_bad(skb)) {
			net_namespace *net = sock_net(sk);
			udp_count_of(net, skb, UDPSTAT_INCSUMERRORS);
			udp_count_of(net, skb, UDPSTAT_INERRORS);
			sock_drops_inc(sk);
			total += skb_true_size(skb);
			__skb_unlink(skb, rq);
			sk_skb_reason_drop(sk, skb, DROP_UDP_CSUM);
		}
		if (skb) {
			res = int(skb->len);
			break;
		}
		// The datagrams moved over may all be damaged too, so the search goes round until the
		// receive queue is found empty.
		spin_lock(&sk->receive_queue.lock);
		bool empty = skb_queue_empty(&sk->receive_queue);
		splice_tail(&sk->receive_queue, rq);
		spin_unlock(&sk->receive_queue.lock);
		if (empty)
			break;
	}
	spin_unlock_irqrestore(&rq->lock, irq);
	if (total)
		udp_release_rmem(sk, total, 1, false);
	return res;
}

int inet_datagram_set_peek_offset(sock *sk, int val)
{
	int err = sock_set_peek_offset(sk, val);
	// Lets udp_consume_skb skip the offset on sockets that never asked for one. A negative value
	// switches it off again.
	if (!err)
		udp_sk(sk)->peek_offset_used = val >= 0;
	return err;
}

int udp_sock_ioctl(sock *sk, int cmd, int *karg)
{
	switch (unsigned(cmd)) {
	case SIOCOUTQ:
		*karg = sk_wmem_alloc_get(sk);
		return 0;
	case SIOCINQ: {
		// No datagram and an empty one both report 0 bytes.
		int n = udp_first_packet_length(sk);
		*karg = n < 0 ? 0 : n;
		return 0;
	}
	default:
		return -ENOIOCTLCMD;
	}
}

u32 udp_sock_poll(file *f, socket *s, poll_registration *reg)
{
	u32 mask = datagram_poll(f, s, reg);
	sock *sk = s->sk;
	// Datagrams already moved to the reader queue have left the receive queue, so they are looked
	// for separately.
	if (!skb_queue_empty(&udp_sk(sk)->reader_queue))
		mask |= POLL_READABLE;
	// A blocking reader told that data is there would hang if all of it were damaged, so a good
	// datagram is looked for first. A non-blocking reader just gets -EAGAIN, and after a shutdown
	// the read returns at once.
	if ((mask & POLL_READABLE) && !(f->flags & SOCKET_FILE_NONBLOCK) &&
	    !(sk->shutdown & SOCK_RCV_SHUTDOWN) && udp_first_packet_length(sk) == -1)
		mask &= ~POLL_READABLE;
	return mask;
}

} // extern "C"

namespace
{

/* The receive call of both families, inlined into each. */
__always_inline int recvmsg_common(sock *sk, sock_message *m, size_t len, unsigned flags,
				   int *addr_len)
{
	net_namespace *net = sock_net(sk);
	bool peeking = flags & SOCK_MSG_PEEK;
	// Goes round again after a damaged datagram, so the caller sees only a good one or an error.
	for (;;) {
		int off = 0;
		if (peeking) {
			int po = __atomic_load_n(&sk->peek_off, __ATOMIC_RELAXED);
			off = po >= 0 ? po : 0;
		}
		int err = 0;
		skbuff *skb = recv_next(sk, flags, &off, &err);
		if (!skb)
			return err;
		u32 ulen = skb->len;
		u32 copied = u32(len);
		// A 1000-byte datagram read into 600 bytes gives copied 600 and sets the truncation flag
		// for the caller.
		if (copied > ulen - u32(off))
			copied = ulen - u32(off);
		else if (copied < ulen)
			m->flags |= SOCK_MSG_TRUNC;
		bool bad = false;
		if (!skb->csum_valid) {
			/* Verified over the whole datagram before any byte is given out. */
			bad = udp_checksum_bad(skb);
			if (!bad)
				skb->csum_valid = 1;
		}
		if (bad) {
			bool removed = false;
			if (peeking) {
				unsigned long irq =
				    spin_lock_irqsave_flags(&udp_sk(sk)->reader_queue.lock);
				// Another reader may have taken the peeked datagram meanwhile; a non-null next
				// shows it is still queued. Only the one that removes it counts the error, so it
				// is counted once.
				if (skb->next) {
					__skb_unlink(skb, &udp_sk(sk)->reader_queue);
					removed = true;
				}
				spin_unlock_irqrestore(&udp_sk(sk)->reader_queue.lock, irq);
				if (removed)
					udp_skb_release(sk, skb);
			}
			if (removed || !peeking) {
				udp_count_of(net, skb, UDPSTAT_INCSUMERRORS);
				udp_count_of(net, skb, UDPSTAT_INERRORS);
				sock_drops_inc(sk);
			}
			// Drops the reference the queue held; the drop that follows is for the peeker's own.
			if (removed)
				sk_skb_reason_drop(sk, skb, DROP_UDP_CSUM);
			sk_skb_reason_drop(sk, skb, DROP_NOT_SPECIFIED);
			// The flag belonged to the discarded datagram and must not stick to the next one.
			m->flags &= ~SOCK_MSG_TRUNC;
			continue;
		}
		err = skb_copy_datagram_iter(skb, off, &m->iter, int(copied));
		if (err) {
			// A read has already taken the datagram off the queue, so a failed copy loses it and
			// is counted. After a failed peek it is still there.
			if (!peeking) {
				sock_drops_inc(sk);
				udp_count_of(net, skb, UDPSTAT_INERRORS);
			}
			sk_skb_reason_drop(sk, skb, DROP_NOT_SPECIFIED);
			return err;
		}
		if (!peeking)
			udp_count_of(net, skb, UDPSTAT_INDATAGRAMS);
		__sock_recv_cmsgs(m, sk, skb);
		if (sk->family == SOCK_FAMILY_INET6)
			udp6_recv_name_and_cmsgs(sk, m, skb, addr_len);
		else if (m->name) {
			// The header pointers still work although the data start has moved past the UDP
			// header, as they come from stored offsets. The structure is zeroed first, so its
			// unused bytes carry nothing over.
			auto *sin = static_cast<sockaddr_inet *>(m->name);
			*sin = {};
			sin->family = SOCK_FAMILY_INET;
			sin->port = udp_hdr(skb)->source;
			sin->addr = ip_hdr(skb)->saddr;
			*addr_len = int(sizeof(*sin));
		}
		if (udp_flag(sk, udp_flag_bit::gro_on) && skb_shinfo(skb)->gso_size) {
			// The segment size lets the reader split the train back into its datagrams.
			int seg = skb_shinfo(skb)->gso_size;
			(void)put_cmsg(m, IPPROTO_UDP, UDP_OPT_COALESCE, sizeof(seg), &seg);
		}
		/* An IPv6 socket may ask for them too: only IPv4 datagrams have them. */
		if ((inet_sk(sk)->flags & INET_CMSG_MASK) && skb->protocol == cpu_to_be16(ETH_P_IP))
			ip_recv_control_messages(m, sk, skb);
		// A caller passing the truncation flag gets the full length: 1000 in the example of a
		// 600-byte buffer, not 600.
		int result = (flags & SOCK_MSG_TRUNC) ? int(ulen - u32(off)) : int(copied);
		udp_consume_skb(sk, skb, peeking ? -result : result);
		return result;
	}
}

} // namespace

extern "C" {

int udp4_recvmsg(sock *sk, sock_message *m, size_t len, unsigned flags, int *addr_len)
{
	if (flags & SOCK_MSG_ERRQUEUE)
		return ip_recv_error_queue(sk, m, int(len), addr_len);
	return recvmsg_common(sk, m, len, flags, addr_len);
}

int udp_recvmsg_common(sock *sk, sock_message *m, size_t len, unsigned flags, int *addr_len)
{
	return recvmsg_common(sk, m, len, flags, addr_len);
}

/* The owner's release: the socket reference the owner took. */
void udp_owner_release(skbuff *skb)
{
	sock_put(skb->sk);
}

// Never blocks. The actor is called for at most one datagram, and its result is returned; with
// none waiting the error from the receive is.
int udp_read_one_skb(sock *sk, skb_read_actor actor)
{
	for (;;) {
		int err = 0, off = 0;
		skbuff *skb = __skb_recv_udp(sk, SOCK_MSG_DONTWAIT, &off, &err);
		if (!skb)
			return err;
		if (udp_checksum_bad(skb)) {
			udp_count_of(sock_net(sk), skb, UDPSTAT_INCSUMERRORS);
			udp_count_of(sock_net(sk), skb, UDPSTAT_INERRORS);
			sock_drops_inc(sk);
			sk_skb_reason_drop(sk, skb, DROP_UDP_CSUM);
			continue;
		}
		/* The datagram leaves owned by the socket: a reference, dropped when it is freed.
		 */
		if (skb->destructor)
			skb->destructor(skb);
		skb->destructor = nullptr;
		skb->sk = nullptr;
		// If the count had already reached zero no reference can be taken, and the datagram is
		// passed on without an owner.
		if (WARN_ON_ONCE(!refcount_inc_not_zero(&sk->refcnt)))
			return actor(sk, skb);
		skb->sk = sk;
		skb->destructor = udp_owner_release;
		return actor(sk, skb);
	}
}

// Must run only when no producer can reach the socket any more, since udp_enqueue uses
// producer_queue without testing it.
void udp_purge_queues(sock *sk)
{
	udp_sock *up = udp_sk(sk);
	skbuff_queue *rq = &up->reader_queue;
	u32 total = 0;
	unsigned long irq = spin_lock_irqsave_flags(&sk->receive_queue.lock);
	spin_lock(&rq->lock);
	splice_tail(&sk->receive_queue, rq);
	while (skbuff *skb = __skb_dequeue(rq)) {
		// Read before the drop, which may free the buffer.
		total += skb_true_size(skb);
		sk_skb_reason_drop(sk, skb, DROP_SOCKET_CLOSE);
	}
	spin_unlock(&rq->lock);
	// A full release: it also settles the saved-up deficit and keeps no spare page. The receive
	// queue's lock is already held here.
	udp_release_rmem(sk, total, 0, true);
	spin_unlock_irqrestore(&sk->receive_queue.lock, irq);
	if (up->producer_queue) {
		kfree(up->producer_queue);
		up->producer_queue = nullptr;
	}
}

void udp_sock_destruct(sock *sk)
{
	udp_purge_queues(sk);
	inet_sock_final_free(sk);
}

// Works ahead of the real lookup, with skb->data at the IP header. It always returns DROP_NONE: a
// miss just leaves the search to udp4_rcv.
u32 udp4_early_demux(skbuff *skb)
{
	if (!pskb_may_pull(skb, ipv4_header_len(ip_hdr(skb)) + sizeof(udp_header)))
		return DROP_NONE;
	net_namespace *net = dev_net(skb->dev);
	const ipv4_header *h = ip_hdr(skb);
	const udp_header *uh = udp_hdr(skb);
	u16 port = be16_to_cpu(uh->dest);
	int dif = skb->dev->ifindex;
	udp_hash_table *t = udp_net(net)->table;
	sock *found = nullptr;
	if (skb->pkt_type == SKB_PKT_MULTICAST) {
		ipv4_dev_state *st = devinet_state_of(skb->dev);
		if (!st || !igmp_device_has_group(st, h->daddr, h->saddr, IPPROTO_UDP))
			return DROP_NONE;
		udp_hash_slot *slot = &t->primary[(u32(port) + net_hash_mix(net)) & t->mask];
		// A long chain is not worth walking here; the ordinary delivery handles it.
		if (slot->count > 10)
			return DROP_NONE;
		for (hash_list_node *n = slot->head.first; n; n = n->next) {
			sock *sk = hash_list_entry(n, sock, node);
			if (!udp4_mcast_match(net, sk, port, h->daddr, uh->source, h->saddr, dif, 0,
					      port))
				continue;
			if (found)
				return DROP_NONE; /* two match: which one is ambiguous */
			found = sk;
		}
	} else if (skb->pkt_type == SKB_PKT_HOST) {
		udp_hash_slot *slot =
		    &t->secondary[udp4_addr_port_hash(net, h->daddr, port) & t->mask];
		// Only the first socket on the chain is tried, and only an exact connected match on both
		// addresses and both ports counts.
		hash_list_node *n = slot->head.first;
		sock *sk = n ? hash_list_entry(n, sock, bind_node) : nullptr;
		if (sk && sock_net(sk) == net && sk->daddr == h->saddr &&
		    sk->rcv_saddr == h->daddr && sk->dport == uh->source &&
		    udp_sk(sk)->port_hash == port && (!sk->bound_dev_if || sk->bound_dev_if == dif))
			found = sk;
	}
	if (!found)
		return DROP_NONE;
	skb->sk = found;
	skb->destructor = sock_prefetched_release;
	dst *d = __atomic_load_n(&udp_sk(found)->rx_dst, __ATOMIC_ACQUIRE);
	// The cached route is used only if it is an IPv4 one, still passes its own check, and a
	// reference to it can be taken.
	if (d && d->ops->family == 2 && d->ops->check(d, 0) && dst_hold_safe(d))
		skb_dst_set(skb, d);
	return DROP_NONE;
}

bool udp_early_demux_enabled(net_namespace *net)
{
	return udp_net(net)->early_demux;
}

// Returns true only if the cached route changed. The reference is taken before the route is
// published, so other readers of the cache never find one without it.
bool udp_set_rx_route(sock *sk, dst *d)
{
	udp_sock *up = udp_sk(sk);
	/* The route already cached needs no second reference; a dead socket caches nothing, as
	 * its destruction has released the cache already. */
	if (!d || __atomic_load_n(&up->rx_dst, __ATOMIC_ACQUIRE) == d ||
	    sock_flag(sk, SOCK_FLAG_DEAD) || !dst_hold_safe(d))
		return false;
	// The exchange hands over the reference the cache held, so of two callers at once each
	// releases exactly what it took out. If the other one stored the same route in between, the
	// surplus reference is dropped and the result is false.
	dst *old = __atomic_exchange_n(&up->rx_dst, d, __ATOMIC_ACQ_REL);
	if (old)
		dst_release(old);
	return old != d;
}

} // extern "C"
