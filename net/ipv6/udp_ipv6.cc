/*
 * UDP over IPv6: the protocol record "UDPv6" behind IPv6 datagram sockets
 * of protocol 17, in the same table as IPv4's UDP sockets (the IPv6 hash
 * of an IPv4-mapped or unspecified address is the IPv4 one, so dual-stack
 * sockets meet IPv4 datagrams there); binding and rehashing, the IPv6
 * lookup and multicast match, the receive entry of next header 17 with
 * the zero-checksum rule, ICMPv6 errors, the send call (an IPv4-mapped
 * destination hands over to UDP over IPv4) with corking, the receive call
 * with its names and control messages, and /proc/net/udp6.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/ip6_route.h>
#include <norva/ipv6_mcast.h>
#include <norva/kernel.h>
#include <norva/ndisc.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/panic.h>
#include <norva/proc_fs.h>
#include <norva/random.h>
#include <norva/rhash.h>
#include <norva/scm.h>
#include <norva/seg6.h>
#include <norva/seq_file.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <asm/checksum.h>

#include "../ipv4/udp_internal.h"
#include "ipv6_sock.h"

namespace
{

// Object behind a UDPv6 socket: the IPv4 UDP state followed by the IPv6 state. udp6_start
// publishes its size and the offset of v6, so a member added or moved here is picked up there
// without further change.
struct udp6_sock {
	udp_sock udp;
	ipv6_sock_info v6;
};

// Both tables are empty until udp6_start copies the shared ones into them and overrides the IPv6
// entries.
proto udpv6_proto;
socket_family_ops udp6_ops;
// Hash keys of udp6_four_tuple_hash, drawn on first use; 0 means not drawn yet.
constinit u32 udp6_secret_local, udp6_secret_remote;

// Datagrams of up to this many bytes, UDP header included, have their checksum verified in
// udp6_rcv before the socket lookup; for longer ones the sum is only prepared there.
constexpr u32 UDP6_EARLY_VERIFY = 76;
constexpr u8 ICMPV6_PORT_UNREACHABLE = 4;
/* The message flags a send hands on to the datagram builder: zero-copy and spliced data. */
constexpr unsigned SEND_FLAGS_KEPT = SOCK_MSG_ZEROCOPY | SOCK_MSG_SPLICE_PAGES;

// Adds two partial checksums with the carry fed back in, as ones' complement needs. For 0xffffffff
// + 2 the 32-bit sum wraps to 1, which is below a, so the result is 2.
u32 sum_add(u32 a, u32 b)
{
	u32 r = a + b;
	return r + (r < a);
}

// The socket keeps its IPv6 addresses as raw bytes; this views them as an address without copying,
// so the result lives only as long as the socket field.
const in6_addr *v6(const u8 *bytes)
{
	return reinterpret_cast<const in6_addr *>(bytes);
}

// Returns the hash key at s, drawing it on the first call. Zero marks an undrawn key, which is why
// a random 0 is thrown away and drawn again.
u32 secret(u32 *s)
{
	if (!__atomic_load_n(s, __ATOMIC_RELAXED)) {
		u32 v;
		do
			v = get_random_u32();
		while (!v);
		__atomic_store_n(s, v, __ATOMIC_RELAXED);
	}
	return *s;
}

udp_header *udp6_hdr(const skbuff *skb)
{
	return reinterpret_cast<udp_header *>(skb_transport_header(skb));
}

// Writes the IPv4-mapped form of v4: ten zero bytes, two bytes of 0xff, then the IPv4 address. The
// argument is already in network order and is stored as it is.
void set_mapped(in6_addr *a, be32 v4)
{
	*a = {};
	a->words[2] = cpu_to_be32(0x0000ffff);
	a->words[3] = v4;
}

} // namespace

extern "C" {

// Hash of a local address and port for the secondary table. The unspecified address hashes as the
// single word 0 and a mapped one as its IPv4 word alone; other addresses use all four words. Bind,
// rehash and lookup must all use this function, or sockets end up in slots that no lookup visits.
u16 udp6_addr_port_hash(const net_namespace *net, const in6_addr *addr, u16 port)
{
	u32 h;
	if (ipv6_addr_any(addr))
		h = rht_hash_one_word(0, net_hash_mix(net));
	else if (ipv6_addr_v4mapped(addr))
		h = rht_hash_one_word(be32_to_cpu(addr->words[3]), net_hash_mix(net));
	else {
		u32 w[4] = {be32_to_cpu(addr->words[0]), be32_to_cpu(addr->words[1]),
			    be32_to_cpu(addr->words[2]), be32_to_cpu(addr->words[3])};
		h = rht_hash_words(w, 4, net_hash_mix(net));
	}
	// The port is mixed in last by exclusive or, so hashing with port 0 yields the address part
	// alone.
	return u16(h ^ port);
}

// Hash of a whole flow, used to pick a member of a reuseport group, so one flow keeps giving the
// same value. The foreign address is first condensed from four words to one; of the local address
// only the last word enters.
u32 udp6_four_tuple_hash(const net_namespace *net, const in6_addr *laddr, u16 lport,
			 const in6_addr *faddr, be16 fport)
{
	u32 w[4] = {be32_to_cpu(faddr->words[0]), be32_to_cpu(faddr->words[1]),
		    be32_to_cpu(faddr->words[2]), be32_to_cpu(faddr->words[3])};
	// Both ports share one word in host order: local port 53 and foreign port 40000 give
	// 0x00359c40.
	u32 key[3] = {be32_to_cpu(laddr->words[3]),
		      rht_hash_words(w, 4, secret(&udp6_secret_remote)),
		      (u32(lport) << 16) | be16_to_cpu(fport)};
	return rht_hash_three_words(key, secret(&udp6_secret_local) + net_hash_mix(net));
}

// Prepares the two hashes the shared bind needs: the wildcard address with the port, passed as an
// argument, and the socket's own address with port 0, left in addr_port_hash before the call.
int udp6_bind_port(sock *sk, u16 port)
{
	net_namespace *net = sock_net(sk);
	in6_addr any = {};
	u16 wildcard = udp6_addr_port_hash(net, &any, port);
	udp_sk(sk)->addr_port_hash = udp6_addr_port_hash(net, v6(sk->v6_rcv_saddr), 0);
	return udp_bind_port(sk, port, wildcard);
}

// To be called after the socket's local address changes, since its secondary slot depends on that
// address; udp6_disconnect does so when it clears the address of a socket that keeps its port.
void udp6_rehash_sock(sock *sk)
{
	udp_rehash_sock(sk, udp6_addr_port_hash(sock_net(sk), v6(sk->v6_rcv_saddr), sk->num));
}

/* The IPv6 score of sk for a datagram (-1: not a candidate). */
int udp6_score(sock *sk, net_namespace *net, const in6_addr *saddr, be16 sport,
	       const in6_addr *daddr, u16 port, int dif, int sdif)
{
	// port_hash holds the local port in host order here, so it is compared with the converted
	// destination port, while dport and sport are both still in network order.
	if (sock_net(sk) != net || udp_sk(sk)->port_hash != port || sk->family != SOCK_FAMILY_INET6)
		return -1;
	// The local address must match exactly, even when it is unspecified. A wildcard socket is
	// therefore a candidate only when the caller passes the unspecified address as daddr, as the
	// second pass of udp6_lookup does.
	if (!ipv6_addr_equal(v6(sk->v6_rcv_saddr), daddr))
		return -1;
	// A peer port, a peer address and a bound device each add a point when they match and rule the
	// socket out when they differ. With the final point a plain bound socket scores 1, and a
	// connected one bound to the right device scores 4.
	int score = 0;
	if (sk->dport != be16{}) {
		if (sk->dport != sport)
			return -1;
		score++;
	}
	if (!ipv6_addr_any(v6(sk->v6_daddr))) {
		if (!ipv6_addr_equal(v6(sk->v6_daddr), saddr))
			return -1;
		score++;
	}
	if (sk->bound_dev_if) {
		if (sk->bound_dev_if != dif && sk->bound_dev_if != sdif)
			return -1;
		score++;
	}
	/* The incoming-processor mark: always this processor. */
	return score + 1;
}

} // extern "C"

namespace
{

// Best match in one secondary slot. The first callback scores a socket; the second lets a socket
// with reuse bit 0 set hand the choice to its reuseport group, and returns null for other sockets.
sock *lookup_slot6(net_namespace *net, udp_hash_slot *slot, const in6_addr *saddr, be16 sport,
		   const in6_addr *daddr, u16 port, int dif, int sdif)
{
	return udp_slot_best(
	    slot, -1,
	    [&](sock *sk) { return udp6_score(sk, net, saddr, sport, daddr, port, dif, sdif); },
	    [&](sock *sk) {
		    return (sk->reuse & 1)
			       ? reuseport_pick_socket(
				     sk, udp6_four_tuple_hash(net, daddr, port, saddr, sport),
				     nullptr, 0)
			       : nullptr;
	    });
}

} // namespace

extern "C" {

// Finds the receiver in three passes: sockets bound to the exact address, then wildcard sockets,
// then the primary chain of the port. The order makes a specific address win over a wildcard
// whatever the scores are.
sock *udp6_lookup(net_namespace *net, const in6_addr *saddr, be16 sport, const in6_addr *daddr,
		  be16 dport, int dif, int sdif)
{
	u16 port = be16_to_cpu(dport);
	udp_hash_table *t = udp_net(net)->table;
	udp_hash_slot *s2 = &t->secondary[udp6_addr_port_hash(net, daddr, port) & t->mask];
	sock *r = lookup_slot6(net, s2, saddr, sport, daddr, port, dif, sdif);
	// An error pointer from the exact-address pass ends the search with no socket. In the wildcard
	// pass below it only moves the search on to the primary chain.
	if (r)
		return is_error_ptr(r) ? nullptr : r;
	in6_addr any = {};
	udp_hash_slot *w = &t->secondary[udp6_addr_port_hash(net, &any, port) & t->mask];
	r = lookup_slot6(net, w, saddr, sport, &any, port, dif, sdif);
	if (r && !is_error_ptr(r))
		return r;
	/* A socket whose address a connect set before its secondary slot moved. */
	udp_hash_slot *slot = &t->primary[(u32(port) + net_hash_mix(net)) & t->mask];
	sock *best = nullptr;
	// Candidates score at least 1 and the others -1, so starting from 0 accepts the first
	// candidate and leaves best null when there is none. On equal scores the earlier socket in the
	// chain stays.
	int badness = 0;
	for (hash_list_node *n = slot->head.first; n; n = n->next) {
		sock *sk = hash_list_entry(n, sock, node);
		int score = udp6_score(sk, net, saddr, sport, daddr, port, dif, sdif);
		if (score > badness) {
			badness = score;
			best = sk;
		}
	}
	return best;
}

// Lookup for a packet still in receive coalescing. The addresses come from the recorded network
// header offset, entry 1 when encap_mark is set and entry 0 otherwise, not from the packet's own
// header field.
sock *udp6_lookup_for_skb(skbuff *skb, be16 sport, be16 dport)
{
	gro_control_block *cb = gro_control(skb);
	const auto *h = reinterpret_cast<const ipv6_header *>(
	    skb->data + cb->network_offsets[cb->encap_mark ? 1 : 0]);
	return udp6_lookup(dev_net(skb->dev), &h->saddr, sport, &h->daddr, dport, skb->dev->ifindex,
			   0);
}

void udp6_count(net_namespace *net, udp_counter c, u32 n)
{
	/* The Udp6 rows are numbered from 1. */
	ipv6_net_state *s = ipv6_net(net);
	// The sequence count brackets the update so that a reader of the counters can notice a
	// concurrent change and read again.
	seqcount_write_begin(&s->seq);
	s->udp6_mib[c + 1] += n;
	seqcount_write_end(&s->seq);
}

// Attaches a connected socket, and its cached route if still valid, to a packet before routing.
// Every failed test simply returns, leaving the packet unchanged for the full lookup in udp6_rcv.
void udp6_early_demux(skbuff *skb)
{
	if (skb->pkt_type != SKB_PKT_HOST)
		return;
	// The transport header is not necessarily at skb->data yet, so its distance is computed first.
	// The pull may move the packet's data, hence the header pointers are taken only after it.
	u32 off = u32(skb_transport_header(skb) - skb->data);
	if (!pskb_may_pull(skb, off + sizeof(udp_header)))
		return;
	net_namespace *net = dev_net(skb->dev);
	const ipv6_header *h = ipv6_hdr(skb);
	const auto *uh = reinterpret_cast<const udp_header *>(skb->data + off);
	u16 port = be16_to_cpu(uh->dest);
	udp_hash_table *t = udp_net(net)->table;
	udp_hash_slot *slot = &t->secondary[udp6_addr_port_hash(net, &h->daddr, port) & t->mask];
	/* Only the slot's first socket, and only a connected one. */
	hash_list_node *n = slot->head.first;
	// Secondary slots chain sockets through bind_node, primary slots through node; mixing the two
	// would turn the list entry into a wrong socket pointer.
	sock *sk = n ? hash_list_entry(n, sock, bind_node) : nullptr;
	if (!sk || sk->state != UDP_STATE_ESTABLISHED || sock_net(sk) != net ||
	    sk->family != SOCK_FAMILY_INET6 || sk->dport != uh->source ||
	    udp_sk(sk)->port_hash != port || !ipv6_addr_equal(v6(sk->v6_daddr), &h->saddr) ||
	    !ipv6_addr_equal(v6(sk->v6_rcv_saddr), &h->daddr) ||
	    (sk->bound_dev_if && sk->bound_dev_if != skb->dev->ifindex))
		return;
	skb->sk = sk;
	// This destructor marks the socket as prefetched; udp6_rcv recognises the mark, detaches the
	// socket and skips its own lookup.
	skb->destructor = sock_prefetched_release;
	/* The socket's receive route, while its cookie still holds. */
	dst *d = __atomic_load_n(&udp_sk(sk)->rx_dst, __ATOMIC_ACQUIRE);
	if (d && d->ops && d->ops->family == SOCK_FAMILY_INET6 &&
	    (!d->obsolete || dst_check(d, ipv6_sk(sk)->rx_dst_cookie)))
		skb_dst_set_noref(skb, d);
}

// Tells whether a socket wants a multicast datagram. Unlike udp6_score, an unspecified local
// address matches here, because multicast_deliver walks the port's chain once for bound and
// wildcard sockets together.
bool udp6_mcast_match(net_namespace *net, sock *sk, const in6_addr *loc_addr, be16 rmt_port,
		      const in6_addr *rmt_addr, int dif, u16 port)
{
	if (sock_net(sk) != net || udp_sk(sk)->port_hash != port || sk->family != SOCK_FAMILY_INET6)
		return false;
	if (sk->dport != be16{} && sk->dport != rmt_port)
		return false;
	if (!ipv6_addr_any(v6(sk->v6_daddr)) && !ipv6_addr_equal(v6(sk->v6_daddr), rmt_addr))
		return false;
	if (sk->bound_dev_if && sk->bound_dev_if != dif)
		return false;
	if (!ipv6_addr_any(v6(sk->v6_rcv_saddr)) &&
	    !ipv6_addr_equal(v6(sk->v6_rcv_saddr), loc_addr))
		return false;
	// Matching ports and addresses are not enough: the socket's multicast state decides last,
	// given both the group and the sender.
	return ipv6_mc_sock_accepts(sk, loc_addr, rmt_addr);
}

} // extern "C"

namespace
{

/* Delivery to one socket: a zero checksum only where the socket allows it. */
int deliver(sock *sk, skbuff *skb, bool zero_sum)
{
	// The checksum rule depends on the socket, so a datagram without a checksum can be refused
	// only here, after the lookup. The refusal counts as a checksum error and as an input error,
	// and consumes the packet.
	if (zero_sum && !udp_flag(sk, udp_flag_bit::rx_no_check6)) {
		net_namespace *net = sock_net(sk);
		udp6_count(net, UDPSTAT_INCSUMERRORS);
		udp6_count(net, UDPSTAT_INERRORS);
		sock_drops_inc(sk);
		sk_skb_reason_drop(sk, skb, DROP_UDP_CSUM);
		return 0;
	}
	int r = udp_queue_rcv(sk, skb);
	// Only a positive result is passed up to the caller of udp6_rcv; a negative one becomes 0, as
	// the packet has been dealt with either way.
	return r > 0 ? r : 0;
}

// Hands one datagram to every matching socket of the port. It walks the primary chain, which
// depends on the port and namespace alone, so sockets bound to different addresses are met in one
// pass.
int multicast_deliver(net_namespace *net, skbuff *skb, const ipv6_header *h, const udp_header *uh,
		      int dif, bool zero_sum)
{
	u16 port = be16_to_cpu(uh->dest);
	udp_hash_table *t = udp_net(net)->table;
	udp_hash_slot *slot = &t->primary[(u32(port) + net_hash_mix(net)) & t->mask];
	sock *first = nullptr;
	for (hash_list_node *n = slot->head.first; n; n = n->next) {
		sock *sk = hash_list_entry(n, sock, node);
		if (!udp6_mcast_match(net, sk, &h->daddr, uh->source, &h->saddr, dif, port))
			continue;
		if (zero_sum && !udp_flag(sk, udp_flag_bit::rx_no_check6))
			continue;
		// The first match is set aside to receive the original after the walk, and each later one
		// gets a clone. Three matching sockets thus cost two clones, and a single one costs none.
		// The original must go last, as queueing it gives it away.
		if (!first) {
			first = sk;
			continue;
		}
		udp_queue_clone(net, sk, skb);
	}
	if (!first) {
		udp6_count(net, UDPSTAT_IGNOREDMULTI);
		skb_free_now(skb);
		return 0;
	}
	int r = udp_queue_rcv(first, skb);
	return r > 0 ? r : 0;
}

} // namespace

extern "C" {

// Takes ownership of the packet: each path queues, drops or frees it. The steps run from length
// checks through checksum preparation to delivery, by prefetched socket, multicast walk or lookup,
// in that order.
int udp6_rcv(skbuff *skb)
{
	net_namespace *net = dev_net(skb->dev);
	if (!pskb_may_pull(skb, sizeof(udp_header))) {
		udp6_count(net, UDPSTAT_INERRORS);
		sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		return 0;
	}
	skb_reset_transport_header(skb);
	udp_header *uh = udp6_hdr(skb);
	u32 ulen = be16_to_cpu(uh->len);
	/* A length of 0 is a coalesced packet's, or a jumbo payload's (at least a header long);
	 * an ordinary one is short. */
	if (!ulen && (skb_shinfo(skb)->gso_size ||
		      ((ipv6_cb(skb)->flags & IP6_CB_JUMBO) && skb->len >= sizeof(udp_header))))
		ulen = skb->len;
	// The UDP length must cover its own header and fit in the packet. A length of 5 fails the
	// first test, and one of 200 in a packet of 100 bytes the second.
	if (ulen < sizeof(udp_header) || ulen > skb->len) {
		udp6_count(net, UDPSTAT_INERRORS);
		sk_skb_reason_drop(nullptr, skb, DROP_PKT_TOO_SMALL);
		return 0;
	}
	// Bytes past the UDP length are not part of the datagram and must go before the checksum is
	// computed: with a length of 20 in a packet of 26, the last 6 are cut.
	if (ulen < skb->len && pskb_trim(skb, ulen)) {
		udp6_count(net, UDPSTAT_INERRORS);
		sk_skb_reason_drop(nullptr, skb, DROP_PKT_TOO_SMALL);
		return 0;
	}
	// Trimming may move the packet's data, so both headers are fetched again before use.
	const ipv6_header *h = ipv6_hdr(skb);
	uh = udp6_hdr(skb);
	bool zero_sum = uh->check == be16{};
	skb->csum_valid = 0;
	// The sum was already checked, or the packet never had a finished one because it was produced
	// locally; either way it counts as valid from here on.
	if (skb->ip_summed == SKB_CSUM_UNNECESSARY || skb->ip_summed == SKB_CSUM_PARTIAL) {
		skb->csum_valid = 1;
		skb->ip_summed = SKB_CSUM_NONE;
	} else {
		skb->ip_summed = SKB_CSUM_NONE;
		u32 sum = csum_ipv6_magic(&h->saddr, &h->daddr, ulen, IPPROTO_UDP, 0);
		// csum_ipv6_magic returns the complemented sum; undoing the complement leaves the bare
		// pseudo-header sum as the starting value for a later check over the datagram.
		skb->csum = u16(~sum);
		// Short datagrams are verified now, so a corrupt one is dropped before the lookup and
		// charged to no socket.
		if (!zero_sum && ulen <= UDP6_EARLY_VERIFY) {
			if (udp_checksum_bad(skb)) {
				udp6_count(net, UDPSTAT_INCSUMERRORS);
				udp6_count(net, UDPSTAT_INERRORS);
				sk_skb_reason_drop(nullptr, skb, DROP_UDP_CSUM);
				return 0;
			}
			skb->csum_valid = 1;
		}
	}
	if (zero_sum)
		skb->csum_valid = 1; /* nothing to verify: the socket decides */
	int dif = ipv6_cb(skb)->iif;
	if (skb->sk && skb_sk_is_prefetched(skb)) {
		/* Early demultiplexing found the connected socket: no lookup. */
		sock *sk = skb->sk;
		// The packet gives up its early-demultiplexing mark before queueing, so that the prefetch
		// destructor does not run on it later.
		skb->sk = nullptr;
		skb->destructor = nullptr;
		dst *d = skb_dst(skb);
		// The route this packet came with replaces the socket's cached one when they differ. The
		// cookie is stored with it, since udp6_early_demux uses it to tell whether an obsolete
		// route still holds.
		if (d && __atomic_load_n(&udp_sk(sk)->rx_dst, __ATOMIC_ACQUIRE) != d) {
			(void)udp_set_rx_route(sk, d);
			ipv6_sk(sk)->rx_dst_cookie = rt6_cookie(reinterpret_cast<ipv6_route *>(d));
		}
		return deliver(sk, skb, zero_sum);
	}
	if (ipv6_addr_is_multicast(&h->daddr))
		return multicast_deliver(net, skb, h, uh, dif, zero_sum);
	sock *sk = udp6_lookup(net, &h->saddr, uh->source, &h->daddr, uh->dest, dif, 0);
	if (sk)
		return deliver(sk, skb, zero_sum);
	// Without a receiver the checksum is settled first: a datagram with a bad or absent one is
	// counted as an error and draws no ICMPv6 answer. Only a verified one is counted as having no
	// port and answered with port unreachable.
	if (zero_sum || udp_checksum_bad(skb)) {
		udp6_count(net, UDPSTAT_INCSUMERRORS);
		udp6_count(net, UDPSTAT_INERRORS);
		sk_skb_reason_drop(nullptr, skb, DROP_NO_SOCKET);
		return 0;
	}
	udp6_count(net, UDPSTAT_NOPORTS);
	icmp6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACHABLE, 0, nullptr, ipv6_cb(skb));
	sk_skb_reason_drop(nullptr, skb, DROP_NO_SOCKET);
	return 0;
}

/* The tunnel socket an error about a datagram belongs to (the encapsulation switch on): the
 * socket found, kept if its error lookup takes the packet (or it has none), else the socket of
 * the reverse direction when its error lookup takes it. The headers point at the quoted
 * datagram while the lookups run. */
static sock *tunnel_lookup(skbuff *skb, const ipv6_header *q, const in6_addr *daddr,
			   const udp_header *uh, sock *sk, int iif)
{
	// Both header offsets are saved here and put back before returning, on every path, because
	// udp6_err goes on using the packet.
	u16 network = skb->network_header, transport = skb->transport_header;
	skb->network_header = u16(reinterpret_cast<const u8 *>(q) - skb->head);
	skb->transport_header = u16(skb->network_header + (reinterpret_cast<const u8 *>(uh) -
							   reinterpret_cast<const u8 *>(q)));
	if (sk) {
		if (udp_sk(sk)->encap_error_lookup && udp_sk(sk)->encap_error_lookup(sk, skb))
			sk = nullptr;
	} else {
		// The ports are swapped against the first lookup while the local address stays the same.
		// For a quoted datagram from port 40000 to port 5000, udp6_err looked for a local socket
		// on 40000 and this looks for one on 5000.
		sk = udp6_lookup(dev_net(skb->dev), daddr, uh->source, &q->saddr, uh->dest, iif, 0);
		if (sk &&
		    (!udp_sk(sk)->encap_error_lookup || udp_sk(sk)->encap_error_lookup(sk, skb)))
			sk = nullptr;
	}
	skb->network_header = network;
	skb->transport_header = transport;
	return sk;
}

int udp6_err(skbuff *skb, ipv6_skb_cb *opt, u8 type, u8 code, int offset, be32 info)
{
	net_namespace *net = dev_net(skb->dev);
	/* skb->data is the ICMPv6 header; the quoted packet follows it, and offset counts from
	 * the quoted IPv6 header. */
	const auto *q = reinterpret_cast<const ipv6_header *>(skb->data + sizeof(icmp6_header));
	u32 at = u32(sizeof(icmp6_header)) + u32(offset);
	udp_header quoted;
	// The quoted UDP header is copied out because it need not lie in the linear part of the
	// packet. If the quote is too short to contain it, no socket can be named and the error is
	// refused.
	if (skb_copy_bits(skb, at, &quoted, sizeof(quoted)))
		return -ENOENT;
	int iif = skb->dev->ifindex;
	u32 owner = net->user_ns ? net->user_ns->owner.val : 0;
	/* The routes learn of the error first, whoever sent the datagram. */
	if (type == ICMPV6_PKT_TOOBIG) {
		(void)skb_pull(skb, sizeof(icmp6_header)); /* the update reads the quoted header */
		ipv6_pmtu_update(skb, net, info, iif, 0, owner);
		(void)skb_push(skb, sizeof(icmp6_header));
	} else if (type == NDISC_REDIRECT) {
		ipv6_redirect_apply(skb, net, iif, 0, owner);
	}
	/* Past a segment-routing header the datagram went to the list's final segment. */
	in6_addr daddr = q->daddr;
	if (opt && (opt->flags & IP6_CB_SRH_QUOTED)) {
		u32 seg = u32(sizeof(icmp6_header)) + opt->srhoff + u32(sizeof(ipv6_sr_header));
		if (skb_copy_bits(skb, seg, &daddr, sizeof(daddr)))
			daddr = q->daddr;
	}
	// The quoted datagram was sent from here, so its destination plays the remote side and its
	// source the local side, the reverse of a lookup on receive.
	sock *sk = udp6_lookup(net, &daddr, quoted.dest, &q->saddr, quoted.source, iif, 0);
	bool tunnel = false;
	// A plain socket is used directly. A missing one, or one with an encapsulation kind, goes
	// through the tunnel lookup, which is tried only while the encapsulation switch is on.
	if (!sk || udp_sk(sk)->encap_kind) {
		if (!udp_encap_switch_is_on()) {
			icmp6_count_in_error(net, ipv6_skb_idev(skb));
			return -ENOENT;
		}
		/* No tunnel-encapsulation handlers of IPv6 exist to offer the error to. */
		sk = tunnel_lookup(skb, q, &daddr, &quoted, sk, iif);
		if (!sk)
			return -ENOENT;
		tunnel = true;
	}
	int err = 0;
	bool hard = icmp6_error_to_errno(type, code, &err);
	if (type == ICMPV6_PKT_TOOBIG) {
		// The path MTU mode decides what a too-big report does: INTERFACE and OMIT ignore it for
		// the socket, DONT updates the route but keeps the error's own severity, and the other
		// modes also make it a hard error.
		u8 mode = ipv6_sk(sk)->pmtudisc;
		if (mode == IPV6_PMTUDISC_INTERFACE || mode == IPV6_PMTUDISC_OMIT)
			return 0;
		(void)skb_pull(skb, sizeof(icmp6_header));
		ipv6_sock_pmtu_update(skb, sk, info);
		(void)skb_push(skb, sizeof(icmp6_header));
		if (mode != IPV6_PMTUDISC_DONT)
			hard = true;
	}
	// A redirect only changes routes; it ends here and is never reported to the socket as an
	// error.
	if (type == NDISC_REDIRECT) {
		if (tunnel)
			ipv6_redirect_apply(skb, net, sk->bound_dev_if, sk->mark, sk->uid.val);
		else
			ipv6_sock_redirect(skb, sk);
		return 0;
	}
	u8 *payload = const_cast<u8 *>(skb->data) + at + sizeof(udp_header);
	if (tunnel) {
		if (udp_sk(sk)->encap_error_recv)
			udp_sk(sk)->encap_error_recv(sk, skb, err, quoted.dest, be32_to_cpu(info),
						     payload);
		return 0;
	}
	// With RECVERR set, soft errors are queued and reported too. Without it, the application hears
	// only of hard errors, and only on a connected socket, where the peer is known.
	if (ipv6_flag(sk, IPV6_FLAG_RECVERR)) {
		ipv6_errqueue_icmp(sk, skb, err, quoted.dest, be32_to_cpu(info), payload);
	} else if (!hard || sk->state != UDP_STATE_ESTABLISHED) {
		return 0;
	}
	sk->err = err;
	sk->error_report(sk);
	return 0;
}

} // extern "C"

namespace
{

constexpr inet6_upper_protocol udp6_protocol = {
    .handler = udp6_rcv,
    .err_handler = udp6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

} // namespace

extern "C" {

// Fills in the sender's name and the control messages of a received datagram. A dual-stack socket
// may hold IPv4 datagrams, so the protocol of the packet, not of the socket, decides which header
// is read.
void udp6_recv_name_and_cmsgs(sock *sk, sock_message *m, skbuff *skb, int *addr_len)
{
	bool over_ipv4 = skb->protocol == cpu_to_be16(ETH_P_IP);
	if (m->name) {
		auto *sin = static_cast<sockaddr_inet6 *>(m->name);
		*sin = {};
		sin->family = SOCK_FAMILY_INET6;
		sin->port = udp6_hdr(skb)->source;
		if (over_ipv4) {
			set_mapped(&sin->addr, ip_hdr(skb)->saddr);
		} else {
			sin->addr = ipv6_hdr(skb)->saddr;
			// The scope is derived from the address and the arrival interface, so the name can be
			// used again as a destination.
			sin->scope_id = ipv6_scope_id_for(&sin->addr, ipv6_cb(skb)->iif);
		}
		*addr_len = int(sizeof(*sin));
	}
	ipv6_sock_info *np = ipv6_sk(sk);
	if (!np->rxopt)
		return;
	if (!over_ipv4) {
		ipv6_recv_cmsgs(sk, m, skb);
		return;
	}
	/* An IPv4 datagram on a dual-stack socket: of the IPv6 messages only its packet
	 * information, with the destination as an IPv4-mapped address; the IPv4 messages asked
	 * for come with the IPv4 options. */
	if (np->rxopt & RXOPT_RXINFO) {
		in6_pktinfo pi = {};
		set_mapped(&pi.addr, ip_hdr(skb)->daddr);
		pi.ifindex = ipv4_cb(skb)->iif;
		(void)put_cmsg(m, SOL_IPV6, IPV6_PKTINFO, sizeof(pi), &pi);
	}
}

// Drops corked data. cork_family says which family built the queue, and that family must take it
// apart; the state is cleared so that the next send starts a new datagram.
void udp6_flush_pending(sock *sk)
{
	udp_sock *up = udp_sk(sk);
	if (up->cork_family == SOCK_FAMILY_INET) {
		udp_flush_pending(sk);
		return;
	}
	up->cork_len = 0;
	up->cork_family = 0;
	ipv6_flush_corked(sk);
}

} // extern "C"

namespace
{

/* Whether a datagram of ulen bytes may leave in segments of seg bytes: 0, -EINVAL or
 * -EMSGSIZE. */
int segment_size_check(sock *sk, u32 ulen, u16 seg)
{
	ipv6_cork *cork = &ipv6_sk(sk)->cork;
	// The headers before the payload are the IPv6 header plus both option parts, if any; they
	// reduce what fits into the route's MTU for each segment.
	u32 hs = u32(sizeof(ipv6_header)) +
		 (cork->opt ? u32(cork->opt->opt_flen + cork->opt->opt_nflen) : 0);
	return udp_segments_check(hs, dst_mtu(cork->route), ulen - u32(sizeof(udp_header)), seg,
				  udp_flag(sk, udp_flag_bit::tx_no_check6));
}

/* Builds the corked datagram and sends it as one train of datagrams of seg bytes each. */
int push_train(sock *sk, u32 ulen, u16 seg)
{
	skbuff *skb = ipv6_build_corked(sk, &sk->write_queue, &ipv6_sk(sk)->cork);
	if (!skb)
		return 0;
	(void)udp_mark_train(skb, ulen - u32(sizeof(udp_header)), seg);
	return ipv6_send_built(skb);
}

} // namespace

extern "C" {

// Finishes the corked datagram: fills in the UDP header, settles the checksum and sends. Called
// with the socket locked. The cork state is cleared on success and on failure alike, so a failed
// datagram is not retried.
int udp6_push_pending(sock *sk)
{
	udp_sock *up = udp_sk(sk);
	if (up->cork_family == SOCK_FAMILY_INET)
		return udp4_push_pending(sk);
	if (!up->cork_family)
		return 0;
	net_namespace *net = sock_net(sk);
	ipv6_flow_key *fl = &ipv6_sk(sk)->cork.fl;
	skbuff *first = skb_peek(&sk->write_queue);
	u32 ulen = up->cork_len;
	int err = 0;
	u16 seg = ipv6_sk(sk)->cork.gso_size;
	if (first && seg) {
		// A segment size that cannot be honoured discards the queued data; the error skips the
		// sending part and is returned after the cork state is reset.
		err = segment_size_check(sk, ulen, seg);
		if (err) {
			ipv6_flush_corked(sk);
			first = nullptr;
		}
	}
	if (first) {
		auto *uh = reinterpret_cast<udp_header *>(skb_transport_header(first));
		uh->source = inet_sk(sk)->sport;
		uh->dest = fl->dport;
		uh->len = cpu_to_be16(u16(ulen > 0xffff ? 0 : ulen));
		uh->check = be16{};
		// Only a payload longer than one segment needs cutting. With seg 1200, a payload of 3000
		// leaves as 1200, 1200 and 600, while one of exactly 1200 goes out as an ordinary
		// datagram.
		bool train = seg && ulen - sizeof(udp_header) > seg;
		// A deferred checksum covers one buffer only; data spread over several queued buffers must
		// be summed here.
		bool one_buffer = !skb_peek_next(first, &sk->write_queue);
		if (udp_flag(sk, udp_flag_bit::tx_no_check6)) {
			first->ip_summed = SKB_CSUM_NONE;
		} else if ((first->ip_summed == SKB_CSUM_PARTIAL || train) && one_buffer) {
			/* The device finishes the sum from the pseudo-header's; a train's cutter
			 * finishes each segment's. */
			first->ip_summed = SKB_CSUM_PARTIAL;
			first->csum_start = first->transport_header;
			first->csum_offset = offsetof(udp_header, check);
			uh->check = cpu_to_be16(
			    u16(~csum_ipv6_magic(&fl->saddr, &fl->daddr, ulen, IPPROTO_UDP, 0)));
		} else {
			u32 sum = 0;
			// Sums every queued buffer from its transport offset. The first one includes the UDP
			// header, whose checksum field was zeroed above so that it adds nothing.
			for (skbuff *b = first; b; b = skb_peek_next(b, &sk->write_queue)) {
				u32 off = u32(skb_transport_header(b) - b->data);
				sum = sum_add(sum, skb_checksum(b, off, b->len - off, 0));
			}
			u16 c = csum_ipv6_magic(&fl->saddr, &fl->daddr, ulen, IPPROTO_UDP, sum);
			// A sum that comes out as 0 is sent as 0xffff, its equal in ones' complement, because
			// 0 on the wire means that there is no checksum.
			uh->check = cpu_to_be16(c ? c : 0xffff);
			first->ip_summed = SKB_CSUM_NONE;
		}
		if (train)
			err = push_train(sk, ulen, seg);
		else
			err = ipv6_push_corked(sk);
		// Lack of buffers is returned as an error only to a socket with RECVERR set; for others it
		// is counted and the send succeeds.
		if (err == -ENOBUFS && !ipv6_flag(sk, IPV6_FLAG_RECVERR)) {
			udp6_count(net, UDPSTAT_SNDBUFERRORS);
			err = 0;
		}
		if (!err)
			udp6_count(net, UDPSTAT_OUTDATAGRAMS);
	}
	up->cork_len = 0;
	up->cork_family = 0;
	return err;
}

} // extern "C"

namespace
{

/* A send to an IPv4 peer through an IPv4-mapped destination (or an IPv4 name): IPv4's. */
int send_over_ipv4(sock *sk, sock_message *m, size_t len, const sockaddr_inet6 *to)
{
	// A socket restricted to IPv6 has no way to reach an IPv4 peer.
	if (sk->ipv6only)
		return -ENETUNREACH;
	sockaddr_inet sin = {};
	sin.family = SOCK_FAMILY_INET;
	// An IPv4 name is shorter than the IPv6 structure it is viewed through, so only the IPv4 size
	// is copied; the caller has checked that much is there.
	if (to->family == SOCK_FAMILY_INET) {
		memcpy(&sin, to, sizeof(sin));
	} else {
		sin.port = to->port;
		sin.addr = to->addr.words[3];
	}
	// The message's name is pointed at the local sin for the call and restored afterwards, since
	// sin ends with this function and the caller still owns the message.
	void *name = m->name;
	int name_len = m->name_len;
	m->name = &sin;
	m->name_len = sizeof(sin);
	int r = udp4_sendmsg(sk, m, len);
	m->name = name;
	m->name_len = name_len;
	return r;
}

/* A send; a leased flow label it names stays held in *lease and the options it used in *opts,
 * for the caller to release. */
static int udp6_send(sock *sk, sock_message *m, size_t len, flowlabel_entry **lease,
		     ipv6_send_options *opts)
{
	udp_sock *up = udp_sk(sk);
	ipv6_sock_info *np = ipv6_sk(sk);
	net_namespace *net = sock_net(sk);
	bool corkreq = udp_flag(sk, udp_flag_bit::cork_on) || (m->flags & SOCK_MSG_MORE);
	const auto *to = static_cast<const sockaddr_inet6 *>(m->name);
	in6_addr daddr = {};
	be16 dport = {};
	if (to) {
		// The family field takes two bytes and must be present before it is read; the full length
		// is checked per family below.
		if (m->name_len < 2)
			return -EINVAL;
		if (to->family == SOCK_FAMILY_INET) {
			if (m->name_len < int(sizeof(sockaddr_inet)))
				return -EINVAL;
			return send_over_ipv4(sk, m, len, to);
		}
		if (to->family == SOCK_FAMILY_UNSPEC) {
			to = nullptr;
		} else if (to->family != SOCK_FAMILY_INET6) {
			return -EINVAL;
		} else {
			if (m->name_len < SOCKADDR_INET6_OLD_LEN)
				return -EINVAL;
			daddr = to->addr;
			// A socket bound to a mapped address that sends to the unspecified one means this host
			// in IPv4, so the destination becomes the mapped IPv4 loopback address.
			if (ipv6_addr_any(&daddr) && ipv6_addr_v4mapped(v6(sk->v6_rcv_saddr)))
				set_mapped(&daddr, cpu_to_be32(0x7f000001));
			if (ipv6_addr_v4mapped(&daddr)) {
				sockaddr_inet6 mapped = *to;
				mapped.addr = daddr;
				return send_over_ipv4(sk, m, len, &mapped);
			}
		}
	}
	// A send without a name needs a connected peer, unless it continues a corked datagram whose
	// destination is already fixed.
	if (!to && !up->cork_family) {
		if (sk->state != UDP_STATE_ESTABLISHED)
			return -EDESTADDRREQ;
		if (ipv6_addr_v4mapped(v6(sk->v6_daddr)))
			return udp4_sendmsg(sk, m, len);
	}
	// The byte count is returned as an int, so the payload plus the header must stay within
	// 0x7fffffff.
	if (len > 0x7fffffff - sizeof(udp_header))
		return -EMSGSIZE;
	if (m->flags & SOCK_MSG_OOB)
		return -EOPNOTSUPP;
	// cork_family is read without the lock first and tested again under it. If the other holder
	// finished the datagram in between, the lock is dropped and this send starts a new one.
	if (up->cork_family) {
		if (up->cork_family == SOCK_FAMILY_INET)
			return udp4_sendmsg(sk, m, len);
		lock_sock_nested(sk, 0);
		if (up->cork_family) {
			ipv6_flow_key *fl = &np->cork.fl;
			ipv6_send_params ipc;
			ipv6_send_params_init(&ipc, sk);
			up->cork_len = u16(up->cork_len + len);
			// Continues the pending datagram on its stored flow and route. The transport header
			// length is 0, as the first append already made room for the UDP header.
			int err = ipv6_append(
			    sk, ipv6_copy_from_message, m, u32(len), 0, &ipc, fl, np->cork.route,
			    (m->flags & SEND_FLAGS_KEPT) | (corkreq ? SOCK_MSG_MORE : 0));
			if (err)
				udp6_flush_pending(sk);
			else if (!corkreq)
				err = udp6_push_pending(sk);
			release_sock(sk);
			return err ? err : int(len);
		}
		release_sock(sk);
	}
	ipv6_flow_key fl = {};
	// Becomes true only for a send without a name, and is cleared again by further control
	// messages, a default multicast interface or a routing header, since the flow may then differ
	// from the connected one.
	bool connected = false;
	if (to) {
		dport = to->port;
		if (dport == be16{})
			return -EINVAL;
		// Keeps the traffic class and flow label, 28 bits, and drops the version bits on top.
		if (ipv6_flag(sk, IPV6_FLAG_SNDFLOW))
			fl.flowlabel = to->flowinfo & cpu_to_be32(0x0fffffff);
		// The older, shorter address form ends before scope_id, so the length is checked before
		// that field is read. The scope selects the interface only for addresses that have a
		// scope.
		if (m->name_len >= int(sizeof(sockaddr_inet6)) && to->scope_id &&
		    ipv6_scope_id_for(&daddr, 1))
			fl.oif = int(to->scope_id);
	} else {
		daddr = *v6(sk->v6_daddr);
		dport = sk->dport;
		fl.flowlabel = np->flow_label;
		connected = true;
	}
	// The output interface is taken from the first source that names one: the scope of the name,
	// the bound device, then the sticky interface. The multicast or unicast default is used only
	// if control messages leave it open too.
	if (!fl.oif)
		fl.oif = sk->bound_dev_if;
	if (!fl.oif)
		fl.oif = np->sticky_ifindex;
	ipv6_send_params ipc;
	ipv6_send_params_init(&ipc, sk);
	u16 seg = up->seg_size;
	if (m->control_len) {
		// The socket's segment size is the default and a control message may override it. A
		// positive result means that the control data also has to go through the IPv6 parser.
		int r = udp_cmsg_segment_size(sk, m, &seg);
		if (r > 0) {
			r = ipv6_dgram_send_cmsgs(net, sk, m, &fl, &opts->own, &ipc);
			connected = false;
		}
		if (r < 0)
			return r;
	}
	/* The label, from the name, the control data or the connection, must be held; a held
	 * one brings its options. */
	TRY(flowlabel_send_check(sk, fl.flowlabel, lease));
	ipc.opt = ipv6_send_options_pick(sk, opts, *lease);
	ipc.gso_size = seg;
	fl.proto = IPPROTO_UDP;
	fl.mark = ipc.mark;
	if (ipv6_addr_any(&fl.saddr))
		fl.saddr = np->saddr;
	if (ipv6_addr_any(&daddr))
		daddr.s6_addr[15] = 1; /* :: names this host */
	fl.daddr = daddr;
	fl.sport = inet_sk(sk)->sport;
	fl.dport = dport;
	fl.uid = sk->uid.val;
	if (!fl.oif) {
		if (ipv6_addr_is_multicast(&daddr)) {
			fl.oif = np->mcast_oif;
			connected = false;
		} else {
			fl.oif = np->ucast_oif;
		}
	}
	/* A routing header sends the datagram to its first hop; the destination stays last. */
	in6_addr orig;
	const in6_addr *final = ipv6_flow_first_hop(&fl, ipc.opt, &orig);
	if (final)
		connected = false;
	else
		final = &daddr;
	// The traffic class sits above the 20-bit flow label: a class of 0x10 adds 0x01000000. A class
	// from the control data takes precedence over the socket's.
	fl.flowlabel |= cpu_to_be32(u32(ipc.tclass >= 0 ? ipc.tclass : np->tclass) << 20);
	dst *d = ipv6_route_flow_sock(sk, &fl, final, connected);
	if (is_error_ptr(d))
		return int(ptr_error(d));
	// A negative value means that the message did not set the field. The hop limit then comes from
	// the multicast setting for groups, otherwise from the socket, and from the route when the
	// socket has none.
	if (ipc.hlimit < 0)
		ipc.hlimit = ipv6_addr_is_multicast(&fl.daddr)
				 ? np->mcast_hops
				 : (np->hop_limit >= 0 ? np->hop_limit : ipv6_route_hop_limit(d));
	if (ipc.tclass < 0)
		ipc.tclass = np->tclass;
	if (ipc.dontfrag < 0)
		ipc.dontfrag = ipv6_flag(sk, IPV6_FLAG_DONTFRAG);
	// An empty probe wants only the route resolved; its reference is dropped and nothing is sent.
	if ((m->flags & SOCK_MSG_PROBE) && !len) {
		dst_release(d);
		return 0;
	}
	lock_sock_nested(sk, 0);
	// The route was looked up without the lock, so another thread may have started a corked
	// datagram meanwhile. This one cannot be merged into it and is refused.
	if (up->cork_family) {
		release_sock(sk);
		dst_release(d);
		return -EINVAL;
	}
	// Set before the append, so that a failure is flushed by the IPv6 side.
	up->cork_family = SOCK_FAMILY_INET6;
	// The length counts the UDP header once: 100 bytes corked first give 108, and 50 more make it
	// 158.
	up->cork_len = u16(len + sizeof(udp_header));
	int err = ipv6_append(sk, ipv6_copy_from_message, m, u32(len + sizeof(udp_header)),
			      sizeof(udp_header), &ipc, &fl, d,
			      (m->flags & (SOCK_MSG_DONTWAIT | SEND_FLAGS_KEPT)) |
				  (corkreq ? SOCK_MSG_MORE : 0));
	// A failed append drops the whole datagram, and an uncorked one is sent at once. A corked send
	// that queued nothing leaves no cork behind.
	if (err)
		udp6_flush_pending(sk);
	else if (!corkreq)
		err = udp6_push_pending(sk);
	else if (skb_queue_empty(&sk->write_queue))
		up->cork_family = 0;
	release_sock(sk);
	dst_release(d);
	if (err == -ENOBUFS)
		udp6_count(net, UDPSTAT_SNDBUFERRORS);
	return err ? err : int(len);
}

// Owns the flow label lease and the send options around udp6_send, so that its many early returns
// need no cleanup of their own.
int udp6_sendmsg(sock *sk, sock_message *m, size_t len)
{
	flowlabel_entry *lease = nullptr;
	ipv6_send_options opts;
	ipv6_send_options_init(&opts);
	int ret = udp6_send(sk, m, len, &lease, &opts);
	ipv6_send_options_release(sk, &opts);
	if (lease)
		flowlabel_release(lease);
	return ret;
}

// Requests for the error queue and a pending path MTU notice are answered first; otherwise the
// shared UDP receive runs, which suits both families as the sockets share one queue format.
int udp6_recvmsg(sock *sk, sock_message *m, size_t len, unsigned flags, int *addr_len)
{
	if (flags & SOCK_MSG_ERRQUEUE)
		return ipv6_errqueue_read(sk, m, int(len), addr_len);
	ipv6_sock_info *np = ipv6_sk(sk);
	if ((np->rxopt & RXOPT_RXPMTU) && __atomic_load_n(&np->rxpmtu, __ATOMIC_RELAXED))
		return ipv6_pathmtu_read(sk, m, int(len), addr_len);
	return udp_recvmsg_common(sk, m, len, flags, addr_len);
}

// Checks only that the address is long enough for its family, and that an IPv4 address is not
// given to an IPv6-only socket; the connection itself is made in udp6_connect.
int udp6_pre_connect_check(sock *sk, const void *addr, int len)
{
	if (len < 2)
		return -EINVAL;
	if (static_cast<const sockaddr_inet6 *>(addr)->family == SOCK_FAMILY_INET) {
		if (sk->ipv6only)
			return -EAFNOSUPPORT;
		return len < int(sizeof(sockaddr_inet)) ? -EINVAL : 0;
	}
	return len < SOCKADDR_INET6_OLD_LEN ? -EINVAL : 0;
}

int udp6_connect(sock *sk, const void *addr, int len)
{
	lock_sock_nested(sk, 0);
	int err = ipv6_dgram_connect_locked(sk, addr, len);
	if (!err) {
		udp_hash_table *t = udp_net(sock_net(sk))->table;
		udp_hash_slot *slot =
		    &t->primary[(u32(udp_sk(sk)->port_hash) + net_hash_mix(sock_net(sk))) &
				t->mask];
		// The reuseport group is told of the connection under the lock of the port's primary slot,
		// with the socket lock held outside it; keep this order.
		spin_lock_bh(&slot->lock);
		reuseport_mark_connected(sk);
		spin_unlock_bh(&slot->lock);
	}
	release_sock(sk);
	return err;
}

int udp6_disconnect(sock *sk, int flags)
{
	int err = udp_sock_disconnect(sk, flags);
	memset(sk->v6_daddr, 0, 16);
	ipv6_sk(sk)->flow_label = be32{};
	// A local address the user bound explicitly survives the disconnect; one chosen by connect is
	// cleared. If the port is kept, the socket must move to the slot of the now unspecified
	// address or lookups would miss it.
	if (!(sk->userlocks & SOCK_BINDADDR_LOCK)) {
		memset(sk->v6_rcv_saddr, 0, 16);
		ipv6_sk(sk)->saddr = in6_addr{};
		if (sk->userlocks & SOCK_BINDPORT_LOCK)
			udp6_rehash_sock(sk);
	}
	return err;
}

void udp6_sock_destruct(sock *sk)
{
	ipv6_sock_cleanup(sk);
	udp_sock_destruct(sk);
}

int udp6_sock_init(sock *sk)
{
	int err = udp_sock_init(sk);
	// Set after the shared initialisation so that this destructor is the one in force; it releases
	// the IPv6 state and then calls the shared one.
	sk->destruct = udp6_sock_destruct;
	return err;
}

void udp6_sock_destroy(sock *sk)
{
	// Corked data is dropped first, while the socket's cork state still tells which family built
	// it.
	udp6_flush_pending(sk);
	udp_sock_destroy(sk);
}

int udp6_setsockopt(sock *sk, int level, int optname, sockopt_pointer optval, unsigned optlen)
{
	// Socket-level options go through the UDP handler as well. The push function is passed along
	// so that pending data is finished by the IPv6 side, which itself hands IPv4 corks back.
	if (level == IPPROTO_UDP || level == SOL_SOCKET)
		return udp_setsockopt_common(sk, level, optname, optval, optlen, udp6_push_pending);
	return ipv6_set_option(sk, level, optname, optval, optlen);
}

int udp6_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level == IPPROTO_UDP)
		return udp_getsockopt_common(sk, optname, optval, optlen);
	if (level == SOL_SOCKET)
		return sock_generic_getsockopt(sk->sk_socket, level, optname, optval, optlen);
	return ipv6_get_option(sk, level, optname, optval, optlen);
}

// Ends a splice by sending what it left corked, unless the user set the cork option. The first
// test avoids taking the lock when nothing is pending; the second repeats it because the state may
// have changed before the lock was held.
void udp6_splice_end(socket *s)
{
	sock *sk = s->sk;
	udp_sock *up = udp_sk(sk);
	if (!__atomic_load_n(&up->cork_family, __ATOMIC_RELAXED) ||
	    udp_flag(sk, udp_flag_bit::cork_on))
		return;
	lock_sock_nested(sk, 0);
	if (up->cork_family && !udp_flag(sk, udp_flag_bit::cork_on))
		(void)udp6_push_pending(sk);
	release_sock(sk);
}

// Prints one row per IPv6 socket of the namespace. The table can hold sockets of IPv4 and of other
// namespaces, so both are filtered, and each slot is locked only while it is walked.
int udp6_proc_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	seq_printf(seq,
		   "  sl  local_address                         remote_address                "
		   "        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
		   "pointer drops\n");
	udp_hash_table *t = udp_net(net)->table;
	for (u32 b = 0; b <= t->mask; b++) {
		udp_hash_slot *slot = &t->primary[b];
		if (!slot->head.first)
			continue;
		spin_lock_bh(&slot->lock);
		for (hash_list_node *n = slot->head.first; n; n = n->next) {
			sock *sk = hash_list_entry(n, sock, node);
			if (sock_net(sk) != net || sk->family != SOCK_FAMILY_INET6)
				continue;
			// The receive queue column leaves out release_deficit, memory still charged to the
			// socket although its data was already consumed. The row number is the slot index, so
			// sockets in one slot share it.
			ipv6_dgram_seq_row(seq, sk, sk->num, be16_to_cpu(sk->dport),
					   sk_rmem_alloc_get(sk) - int(udp_sk(sk)->release_deficit),
					   int(b));
		}
		spin_unlock_bh(&slot->lock);
	}
	return 0;
}

int udp6_net_init(net_namespace *net)
{
	if (net->proc_net &&
	    !proc_net_create_single_show("udp6", 0444, net->proc_net, udp6_proc_show, net))
		return -ENOMEM;
	return 0;
}

void udp6_net_exit(net_namespace *net)
{
	if (net->proc_net)
		(void)remove_proc_entry("udp6", net->proc_net);
}

constinit pernet_ops udp6_net_ops = {
    .list = {},
    .init = udp6_net_init,
    .pre_exit = nullptr,
    .exit = udp6_net_exit,
    .id = nullptr,
    .size = 0,
};

} // namespace

extern "C" {

// Builds the protocol record and registers it in steps: record, receive handler, socket switch
// entry, namespace hooks. The tables must be complete before the first registration, as they can
// be used from then on.
int udp6_start(void)
{
	// Starts from a full copy of the IPv4 record, so an operation not overridden below is shared;
	// a new one added there applies here too.
	udpv6_proto = udp_proto;
	udpv6_proto.pre_connect = udp6_pre_connect_check;
	udpv6_proto.connect = udp6_connect;
	udpv6_proto.disconnect = udp6_disconnect;
	udpv6_proto.init = udp6_sock_init;
	udpv6_proto.destroy = udp6_sock_destroy;
	udpv6_proto.setsockopt = udp6_setsockopt;
	udpv6_proto.getsockopt = udp6_getsockopt;
	udpv6_proto.sendmsg = udp6_sendmsg;
	udpv6_proto.recvmsg = udp6_recvmsg;
	udpv6_proto.splice_eof = udp6_splice_end;
	udpv6_proto.bind = nullptr; /* the family's bind, with scopes and mapped addresses */
	udpv6_proto.release_cb = ipv6_dgram_release_cb;
	udpv6_proto.rehash = udp6_rehash_sock;
	udpv6_proto.get_port = udp6_bind_port;
	// The size must be that of the larger object, and the offset tells the generic code where the
	// IPv6 part lies in it.
	udpv6_proto.obj_size = sizeof(udp6_sock);
	udpv6_proto.ipv6_offset = __builtin_offsetof(udp6_sock, v6);
	// The copy brought along the IPv4 record's slab and list links; they are cleared because this
	// record needs its own.
	udpv6_proto.slab = nullptr;
	udpv6_proto.node = {};
	memcpy(udpv6_proto.name, "UDPv6", 6);
	udp6_ops = ipv6_raw_ops;
	udp6_ops.poll = udp_sock_poll;
	int err = proto_register(&udpv6_proto, true);
	if (err)
		return err;
	err = ipv6_upper_protocol_add(&udp6_protocol, IPPROTO_UDP);
	if (err)
		goto out_proto;
	err =
	    ipv6_switch_register_entry(SOCK_TYPE_DGRAM, IPPROTO_UDP, &udpv6_proto, &udp6_ops, 0x2);
	if (err)
		goto out_protocol;
	err = register_pernet_subsys(&udp6_net_ops);
	if (err)
		goto out_switch;
	return 0;
// Each label undoes the steps that had succeeded, in reverse order: a failure of the namespace
// hooks falls through all three, a failure of the receive handler undoes only the record.
out_switch:
	ipv6_switch_withdraw(SOCK_TYPE_DGRAM, IPPROTO_UDP);
out_protocol:
	(void)ipv6_upper_protocol_remove(&udp6_protocol, IPPROTO_UDP);
out_proto:
	proto_unregister(&udpv6_proto);
	return err;
}

// Withdraws everything in the reverse order of udp6_start; the protocol record goes last because
// the switch entry refers to it.
void udp6_stop(void)
{
	unregister_pernet_subsys(&udp6_net_ops);
	ipv6_switch_withdraw(SOCK_TYPE_DGRAM, IPPROTO_UDP);
	(void)ipv6_upper_protocol_remove(&udp6_protocol, IPPROTO_UDP);
	proto_unregister(&udpv6_proto);
}

} // extern "C"
